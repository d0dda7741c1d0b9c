// The registrations every service plugin makes and the auth options every service offers, written
// once for all service clients.
#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/http/connection_poisoning.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime/client/retries/classifiers.hpp"
#include "orv_runtime/auth/sigv4.hpp"
#include "orv_runtime/invocation_id.hpp"
#include "orv_runtime/recursion_detection.hpp"
#include "orv_runtime/request_info.hpp"
#include "orv_runtime/service_clock_skew.hpp"
#include "orv_runtime/user_agent.hpp"
#include "orv_sdk_keyvorav2/client_template/client.hpp"
#include "orv_sdk_keyvorav2/client_template/interceptors.hpp"
#include "orv_sdk_keyvorav2/client_template/service_client.hpp"
#include "orv_types/env.hpp"

namespace orv_sdk_keyvorav2::client_template {

// Builds the frozen layer that ServicePlugin holds as its config. The orchestration marker is its
// only entry, and the name is chosen by the service.
orv_kestro_types::config_bag::FrozenLayer service_config_layer(std::string name) {
    orv_kestro_types::config_bag::Layer layer(std::move(name));
    layer.put(orv_kestro_runtime::client::orchestrator::auth::AuthSchemeAndEndpointOrchestrationV2{});
    return std::move(layer).freeze();
}

// The two resolvers come from the caller because they differ between services; everything else
// registered here is built without service input.
void add_service_components(api::runtime_components::RuntimeComponentsBuilder& c,
                            api::auth::SharedAuthSchemeOptionResolver auth_options,
                            api::endpoint::SharedEndpointResolver endpoint_resolver) {
    using api::interceptors::SharedInterceptor;
    c.set_auth_scheme_option_resolver(std::move(auth_options));
    c.set_endpoint_resolver(std::move(endpoint_resolver));
    c.add_interceptor(SharedInterceptor(orv_kestro_runtime::client::http::ConnectionPoisoningInterceptor()));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(
        orv_kestro_runtime::client::retries::classifiers::HttpStatusCodeClassifier()));
    c.add_interceptor(SharedInterceptor(RetryModeFeatureTrackerInterceptor()));
    c.add_interceptor(SharedInterceptor(orv_runtime::service_clock_skew::ServiceClockSkewInterceptor()));
    c.add_interceptor(SharedInterceptor(orv_runtime::request_info::RequestInfoInterceptor()));
    c.add_interceptor(SharedInterceptor(orv_runtime::user_agent::UserAgentInterceptor()));
    c.add_interceptor(SharedInterceptor(orv_runtime::invocation_id::InvocationIdInterceptor()));
    // The real process environment is handed over when the interceptor is constructed, once per
    // plugin.
    c.add_interceptor(SharedInterceptor(
        orv_runtime::recursion_detection::RecursionDetectionInterceptor(orv_types::env::Env::real())));
    // Backs the SigV4 id that OperationAuthSchemeResolver offers by default. The no-auth id it can
    // also offer has no scheme registered by this function.
    c.add_auth_scheme(api::auth::SharedAuthScheme(orv_runtime::auth::sigv4::SigV4AuthScheme()));
    c.add_interceptor(SharedInterceptor(EndpointOverrideFeatureTrackerInterceptor()));
    c.add_interceptor(SharedInterceptor(ObservabilityFeatureTrackerInterceptor()));
}

namespace {

// Only the scheme id is set. A failed build would mean a programming mistake rather than bad
// input, so it ends the program instead of giving callers an error to handle.
api::auth::AuthSchemeOption auth_option_for(api::auth::AuthSchemeId id) {
    auto option = api::auth::AuthSchemeOption::builder();
    option.scheme_id(id);
    auto built = std::move(option).build();
    if (!built) orv_kestro_types::fatal("required fields set");
    return std::move(*built);
}

}  // namespace

// Unlisted operations get SigV4, so an empty list means SigV4 for every operation. Listed ones get
// an entry of their own that holds no-auth alone. A name given twice would hold the no-auth option
// twice, since each occurrence appends.
OperationAuthSchemeResolver::OperationAuthSchemeResolver(
    std::initializer_list<std::string_view> no_auth_operations) {
    service_defaults_.push_back(auth_option_for(orv_runtime::auth::sigv4::scheme_id()));
    const auto no_auth = orv_kestro_runtime::client::auth::no_auth::no_auth_scheme_id();
    for (auto operation : no_auth_operations) {
        operation_overrides_[std::string(operation)].push_back(auth_option_for(no_auth));
    }
}

void OperationAuthSchemeResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // The printed name differs from the class name, so search debug output for this string.
    f.debug_struct("DefaultAuthSchemeResolver")
        .field("service_defaults", service_defaults_)
        .field("operation_overrides", operation_overrides_)
        .finish();
}

boost::asio::awaitable<api::auth::AuthSchemeOptionsResult>
OperationAuthSchemeResolver::resolve_auth_scheme_options_v2(
    const api::auth::AuthSchemeOptionResolverParams& params, const orv_kestro_types::config_bag::ConfigBag&,
    const api::runtime_components::RuntimeComponents&) const {
    // The parameters arrive type-erased; get yields null when they hold something other than
    // AuthParams, which becomes an error result instead of a crash.
    const auto* typed = params.get<AuthParams>();
    if (typed == nullptr) {
        co_return std::unexpected(orv_kestro_types::box_message("params of expected type was not present"));
    }
    // An override replaces the defaults rather than adding to them, so an operation listed as
    // no-auth is not offered SigV4. The name must match exactly, and nothing is awaited on any
    // path.
    if (auto it = operation_overrides_.find(typed->operation_name); it != operation_overrides_.end()) {
        co_return it->second;
    }
    co_return service_defaults_;
}

// The config layer is complete and frozen before the body runs; the body then fills the component
// builder, which is already constructed as a member by that time. Both resolvers are moved on into
// that builder.
ServicePlugin::ServicePlugin(std::string layer_name, api::auth::SharedAuthSchemeOptionResolver auth_options,
                             api::endpoint::SharedEndpointResolver endpoint_resolver)
    : config_(service_config_layer(std::move(layer_name))) {
    add_service_components(runtime_components_, std::move(auth_options), std::move(endpoint_resolver));
}

void ServicePlugin::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ServiceRuntimePlugin")
        .field("config", config_)
        .field("runtime_components", runtime_components_)
        .finish();
}

}  // namespace orv_sdk_keyvorav2::client_template
