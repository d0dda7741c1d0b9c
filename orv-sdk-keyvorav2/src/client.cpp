#include "orv_sdk_keyvorav2/client.hpp"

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
#include "orv_sdk_keyvorav2/client_template/downcast_params.hpp"
#include "orv_sdk_keyvorav2/client_template/interceptors.hpp"
#include "orv_sdk_keyvorav2/config/endpoint.hpp"

namespace orv_sdk_keyvorav2 {

namespace config::auth {

DefaultAuthSchemeResolver::DefaultAuthSchemeResolver() {
    auto option = orv_kestro_runtime_api::client::auth::AuthSchemeOption::builder();
    option.scheme_id(orv_runtime::auth::sigv4::scheme_id());
    auto built = std::move(option).build();
    if (!built) orv_kestro_types::fatal("required fields set");
    service_defaults_.push_back(std::move(*built));
}

void DefaultAuthSchemeResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("DefaultAuthSchemeResolver")
        .field("service_defaults", service_defaults_)
        .field("operation_overrides", operation_overrides_)
        .finish();
}

boost::asio::awaitable<orv_kestro_runtime_api::client::auth::AuthSchemeOptionsResult>
DefaultAuthSchemeResolver::resolve_auth_scheme_options_v2(
    const orv_kestro_runtime_api::client::auth::AuthSchemeOptionResolverParams& params,
    const orv_kestro_types::config_bag::ConfigBag&,
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&) const {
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

using endpoint_resolver =
    client_template::DowncastParams<config::endpoint::DefaultResolver, config::endpoint::Params>;

ServiceRuntimePlugin::ServiceRuntimePlugin()
    : config_(client_template::service_config_layer("TovinApiService")) {
    client_template::add_service_components(
        runtime_components_,
        api::auth::SharedAuthSchemeOptionResolver(config::auth::DefaultAuthSchemeResolver()),
        api::endpoint::SharedEndpointResolver(endpoint_resolver(config::endpoint::DefaultResolver())));
}

void ServiceRuntimePlugin::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ServiceRuntimePlugin")
        .field("config", config_)
        .field("runtime_components", runtime_components_)
        .finish();
}

Client Client::from_conf(config::Config conf) {
    config::Config copy = conf;
    auto plugins = client_template::client_runtime_plugins(
        conf, api::runtime_plugin::SharedRuntimePlugin(ServiceRuntimePlugin()), "keyvorav2",
        "orv-sdk-keyvorav2");
    return Client(std::make_shared<const Handle>(Handle{std::move(copy), std::move(plugins)}));
}

}  // namespace client
}  // namespace orv_sdk_keyvorav2
