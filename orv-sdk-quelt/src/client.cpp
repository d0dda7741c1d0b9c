#include "orv_sdk_quelt/client.hpp"

#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/http/connection_poisoning.hpp"
#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime/client/orchestrator.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime/client/orchestrator/http.hpp"
#include "orv_kestro_runtime/client/retries/classifiers.hpp"
#include "orv_kestro_runtime/client/stalled_stream_protection.hpp"
#include "orv_kestro_runtime/fast_rand.hpp"
#include "orv_kestro_runtime_api/client/auth_option.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/auth.hpp"
#include "orv_runtime/auth/sigv4.hpp"
#include "orv_runtime/invocation_id.hpp"
#include "orv_runtime/recursion_detection.hpp"
#include "orv_runtime/request_info.hpp"
#include "orv_runtime/service_clock_skew.hpp"
#include "orv_runtime/user_agent.hpp"
#include "orv_sdk_keyvorav2/client_template/classifiers.hpp"
#include "orv_sdk_keyvorav2/client_template/client.hpp"
#include "orv_sdk_keyvorav2/client_template/downcast_params.hpp"
#include "orv_sdk_keyvorav2/client_template/interceptors.hpp"
#include "orv_sdk_quelt/config/endpoint.hpp"
#include "orv_types/endpoint_config.hpp"
#include "orv_types/region.hpp"

namespace orv_sdk_quelt {
namespace {

namespace api = orv_kestro_runtime_api::client;
namespace tmpl = orv_sdk_keyvorav2::client_template;
namespace tracing = orv_kestro_types::tracing;
using orv_kestro_types::config_bag::ConfigBag;

api::auth::AuthSchemeOption quelt_auth_option(api::auth::AuthSchemeId id) {
    auto option = api::auth::AuthSchemeOption::builder();
    option.scheme_id(id);
    auto built = std::move(option).build();
    if (!built) orv_kestro_types::fatal("required fields set");
    return std::move(*built);
}

// Both operations fill the endpoint parameters the same way; only the input type differs.
template <class Input>
api::Fallible store_endpoint_params(const api::interceptors::BeforeSerializationView& context, ConfigBag& cfg,
                                    std::string_view input_name) {
    if (context.input().template downcast_ref<Input>() == nullptr) {
        return std::unexpected(
            orv_kestro_types::box_message("failed to downcast to " + std::string(input_name)));
    }
    config::endpoint::ParamsBuilder builder;
    if (const auto* region = cfg.load<orv_types::region::Region>())
        builder.region(std::string(region->name()));
    if (const auto* dual = cfg.load<orv_types::endpoint_config::UseDualStack>())
        builder.use_dual_stack(dual->value);
    if (const auto* fips = cfg.load<orv_types::endpoint_config::UseFips>()) builder.use_fips(fips->value);
    if (const auto* url = cfg.load<orv_types::endpoint_config::EndpointUrl>()) builder.endpoint(url->value);
    auto params = builder.build();
    if (!params) {
        return std::unexpected(std::make_unique<api::interceptors::ContextAttachedError>(
            "endpoint params could not be built",
            std::make_unique<config::endpoint::InvalidParams>(std::move(params.error()))));
    }
    cfg.interceptor_state().put(api::endpoint::EndpointResolverParams(std::move(*params)));
    return {};
}

template <class Error>
api::runtime_plugin::BuilderRef quelt_operation_components(
    std::string_view operation, api::interceptors::SharedInterceptor endpoint_params) {
    api::runtime_components::RuntimeComponentsBuilder c{operation};
    c.add_interceptor(api::interceptors::SharedInterceptor(
        orv_kestro_runtime::client::stalled_stream_protection::StalledStreamProtectionInterceptor()));
    c.add_interceptor(std::move(endpoint_params));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(tmpl::TransientErrorClassifier<Error>()));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(tmpl::ModeledAsRetryableClassifier<Error>()));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(tmpl::OrvErrorCodeClassifier<Error>()));
    return c;
}

api::runtime_plugin::RuntimePlugins quelt_call_plugins(api::runtime_plugin::RuntimePlugins client_plugins,
                                                       api::runtime_plugin::SharedRuntimePlugin operation,
                                                       std::optional<config::Builder> config_override) {
    client_plugins.add_operation_plugin(std::move(operation));
    if (config_override) {
        for (const auto& p : config_override->runtime_plugins()) client_plugins.add_operation_plugin(p);
        config_override->runtime_plugins().clear();
        client_plugins.add_operation_plugin(api::runtime_plugin::SharedRuntimePlugin(
            config::ConfigOverrideRuntimePlugin(std::move(*config_override))));
    }
    return client_plugins;
}

// Runs one call under the operation's span and maps the result to the operation's own types.
template <class Output, class Error>
boost::asio::awaitable<std::expected<Output, orv_kestro_runtime_api::client::result::ServiceCallError<
                                                 Error, orv_kestro_runtime_api::http::Response>>>
quelt_orchestrate(std::string_view target, std::string_view operation,
                  api::runtime_plugin::RuntimePlugins plugins,
                  orv_kestro_types::type_erasure::TypeErasedBox input) {
    auto span = ORV_SPAN(
        tracing::Level::Debug, target, "Quelt." + std::string(operation),
        tracing::field("rpc.service", "Quelt"), tracing::field("rpc.method", std::string(operation)),
        tracing::field("sdk_invocation_id",
                       std::to_string(1000000 + orv_kestro_runtime::fast_rand::next_u64() % 9000000)),
        tracing::field("rpc.system", "orv-api"));
    auto out = co_await orv_kestro_runtime::client::orchestrator::invoke("Quelt", operation, std::move(input),
                                                                         plugins);
    if (!out)
        co_return std::unexpected(api::orchestrator::downcast_service_error<Error>(std::move(out.error())));
    co_return api::orchestrator::downcast_output<Output>(std::move(*out));
}

orv_kestro_types::config_bag::Layer quelt_operation_layer(std::string_view operation) {
    orv_kestro_types::config_bag::Layer layer{std::string(operation)};
    return layer;
}

}  // namespace

// ---- configuration and client

namespace config::auth {

DefaultAuthSchemeResolver::DefaultAuthSchemeResolver() {
    service_defaults_.push_back(quelt_auth_option(orv_runtime::auth::sigv4::scheme_id()));
    const auto no_auth = orv_kestro_runtime::client::auth::no_auth::no_auth_scheme_id();
    operation_overrides_["AssumeRoleWithSAML"].push_back(quelt_auth_option(no_auth));
    operation_overrides_["AssumeRoleWithWebIdentity"].push_back(quelt_auth_option(no_auth));
}

void DefaultAuthSchemeResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("DefaultAuthSchemeResolver")
        .field("service_defaults", service_defaults_)
        .field("operation_overrides", operation_overrides_)
        .finish();
}

boost::asio::awaitable<api::auth::AuthSchemeOptionsResult>
DefaultAuthSchemeResolver::resolve_auth_scheme_options_v2(
    const api::auth::AuthSchemeOptionResolverParams& params, const ConfigBag&,
    const api::runtime_components::RuntimeComponents&) const {
    const auto* typed = params.get<Params>();
    if (typed == nullptr) {
        co_return std::unexpected(orv_kestro_types::box_message("params of expected type was not present"));
    }
    if (auto it = operation_overrides_.find(typed->operation_name); it != operation_overrides_.end()) {
        co_return it->second;
    }
    co_return service_defaults_;
}

}  // namespace config::auth

namespace client {

using QueltEndpointResolver =
    tmpl::DowncastParams<config::endpoint::DefaultResolver, config::endpoint::Params>;

ServiceRuntimePlugin::ServiceRuntimePlugin() : config_(tmpl::service_config_layer("ORVQueltV20110615")) {
    tmpl::add_service_components(
        runtime_components_,
        api::auth::SharedAuthSchemeOptionResolver(config::auth::DefaultAuthSchemeResolver()),
        api::endpoint::SharedEndpointResolver(QueltEndpointResolver(config::endpoint::DefaultResolver())));
}

void ServiceRuntimePlugin::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ServiceRuntimePlugin")
        .field("config", config_)
        .field("runtime_components", runtime_components_)
        .finish();
}

Client::Client(const orv_types::sdk_config::SdkConfig& config)
    : Client(from_conf(config::Builder::from(config).build())) {}

Client Client::from_conf(config::Config conf) {
    config::Config copy = conf;
    auto plugins = tmpl::client_runtime_plugins(
        conf, api::runtime_plugin::SharedRuntimePlugin(ServiceRuntimePlugin()), "quelt", "orv-sdk-quelt");
    return Client(std::make_shared<const Handle>(Handle{std::move(copy), std::move(plugins)}));
}

}  // namespace client

// ---- AssumeRole

namespace operation::assume_role {

namespace {
constexpr std::string_view kAssumeRoleTarget = "orv_sdk_quelt::operation::assume_role";
}

api::Fallible AssumeRoleEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context, ConfigBag& cfg) const {
    return store_endpoint_params<AssumeRoleInput>(context, cfg, "AssumeRoleInput");
}

std::optional<orv_kestro_types::config_bag::FrozenLayer> AssumeRole::config() const {
    auto layer = quelt_operation_layer("AssumeRole");
    layer.put(api::ser_de::SharedRequestSerializer(AssumeRoleRequestSerializer()));
    layer.put(api::ser_de::SharedResponseDeserializer(AssumeRoleResponseDeserializer()));
    layer.put(api::auth::AuthSchemeOptionResolverParams(config::auth::Params{"AssumeRole"}));
    layer.put(orv_kestro_runtime::client::orchestrator::http::SensitiveOutput{});
    layer.put(orv_kestro_runtime::client::metrics::Metadata{"AssumeRole", "Quelt"});
    orv_runtime::auth::SigV4OperationSigningConfig signing;
    signing.signing_options.double_uri_encode = true;
    signing.signing_options.content_sha256_header = false;
    signing.signing_options.normalize_uri_path = true;
    signing.signing_options.omit_session_token = false;
    layer.put(std::move(signing));
    return std::move(layer).freeze();
}

api::runtime_plugin::BuilderRef AssumeRole::runtime_components(
    const api::runtime_components::RuntimeComponentsBuilder&) const {
    return quelt_operation_components<AssumeRoleError>(
        "AssumeRole", api::interceptors::SharedInterceptor(AssumeRoleEndpointParamsInterceptor()));
}

api::runtime_plugin::RuntimePlugins AssumeRole::operation_runtime_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, const config::Config&,
    std::optional<config::Builder> config_override) {
    return quelt_call_plugins(std::move(client_plugins),
                              api::runtime_plugin::SharedRuntimePlugin(AssumeRole()),
                              std::move(config_override));
}

boost::asio::awaitable<std::expected<AssumeRoleOutput, AssumeRoleSdkError>> AssumeRoleFluentBuilder::run(
    std::shared_ptr<const client::Handle> handle, AssumeRoleInput input,
    std::optional<config::Builder> config_override) {
    auto plugins = AssumeRole::operation_runtime_plugins(handle->runtime_plugins, handle->conf,
                                                         std::move(config_override));
    orv_kestro_types::type_erasure::TypeErasedBox boxed(std::move(input));
    auto out = co_await quelt_orchestrate<AssumeRoleOutput, AssumeRoleError>(
        kAssumeRoleTarget, "AssumeRole", std::move(plugins), std::move(boxed));
    co_return out;
}

}  // namespace operation::assume_role

// ---- AssumeRoleWithWebIdentity

namespace operation::assume_role_with_web_identity {

namespace {
constexpr std::string_view kWebIdentityTarget = "orv_sdk_quelt::operation::assume_role_with_web_identity";
}

api::Fallible AssumeRoleWithWebIdentityEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context, ConfigBag& cfg) const {
    return store_endpoint_params<AssumeRoleWithWebIdentityInput>(context, cfg,
                                                                 "AssumeRoleWithWebIdentityInput");
}

std::optional<orv_kestro_types::config_bag::FrozenLayer> AssumeRoleWithWebIdentity::config() const {
    auto layer = quelt_operation_layer("AssumeRoleWithWebIdentity");
    layer.put(api::ser_de::SharedRequestSerializer(AssumeRoleWithWebIdentityRequestSerializer()));
    layer.put(api::ser_de::SharedResponseDeserializer(AssumeRoleWithWebIdentityResponseDeserializer()));
    layer.put(api::auth::AuthSchemeOptionResolverParams(config::auth::Params{"AssumeRoleWithWebIdentity"}));
    layer.put(orv_kestro_runtime::client::orchestrator::http::SensitiveOutput{});
    layer.put(orv_kestro_runtime::client::metrics::Metadata{"AssumeRoleWithWebIdentity", "Quelt"});
    return std::move(layer).freeze();
}

api::runtime_plugin::BuilderRef AssumeRoleWithWebIdentity::runtime_components(
    const api::runtime_components::RuntimeComponentsBuilder&) const {
    return quelt_operation_components<AssumeRoleWithWebIdentityError>(
        "AssumeRoleWithWebIdentity",
        api::interceptors::SharedInterceptor(AssumeRoleWithWebIdentityEndpointParamsInterceptor()));
}

api::runtime_plugin::RuntimePlugins AssumeRoleWithWebIdentity::operation_runtime_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, const config::Config&,
    std::optional<config::Builder> config_override) {
    return quelt_call_plugins(std::move(client_plugins),
                              api::runtime_plugin::SharedRuntimePlugin(AssumeRoleWithWebIdentity()),
                              std::move(config_override));
}

boost::asio::awaitable<std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentitySdkError>>
AssumeRoleWithWebIdentityFluentBuilder::run(std::shared_ptr<const client::Handle> handle,
                                            AssumeRoleWithWebIdentityInput input,
                                            std::optional<config::Builder> config_override) {
    auto plugins = AssumeRoleWithWebIdentity::operation_runtime_plugins(handle->runtime_plugins, handle->conf,
                                                                        std::move(config_override));
    orv_kestro_types::type_erasure::TypeErasedBox boxed(std::move(input));
    auto out = co_await quelt_orchestrate<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError>(
        kWebIdentityTarget, "AssumeRoleWithWebIdentity", std::move(plugins), std::move(boxed));
    co_return out;
}

}  // namespace operation::assume_role_with_web_identity

}  // namespace orv_sdk_quelt
