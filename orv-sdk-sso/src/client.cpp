#include "orv_sdk_sso/client.hpp"

#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime/client/orchestrator/http.hpp"
#include "orv_kestro_runtime_api/client/auth_option.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_runtime/auth/sigv4.hpp"
#include "orv_sdk_keyvorav2/client_template/client.hpp"
#include "orv_sdk_keyvorav2/client_template/downcast_params.hpp"
#include "orv_sdk_keyvorav2/client_template/operation.hpp"
#include "orv_sdk_sso/config/endpoint.hpp"

namespace orv_sdk_sso {
namespace {

namespace api = orv_kestro_runtime_api::client;
namespace tmpl = orv_sdk_keyvorav2::client_template;
using orv_kestro_types::config_bag::ConfigBag;

api::auth::AuthSchemeOption sso_auth_option(api::auth::AuthSchemeId id) {
    auto option = api::auth::AuthSchemeOption::builder();
    option.scheme_id(id);
    auto built = std::move(option).build();
    if (!built) orv_kestro_types::fatal("required fields set");
    return std::move(*built);
}

}  // namespace

// ---- configuration and client

namespace config::auth {

DefaultAuthSchemeResolver::DefaultAuthSchemeResolver() {
    service_defaults_.push_back(sso_auth_option(orv_runtime::auth::sigv4::scheme_id()));
    const auto no_auth = orv_kestro_runtime::client::auth::no_auth::no_auth_scheme_id();
    for (const char* operation : {"GetRoleCredentials", "ListAccountRoles", "ListAccounts", "Logout"}) {
        operation_overrides_[operation].push_back(sso_auth_option(no_auth));
    }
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

using SsoEndpointResolver = tmpl::DowncastParams<config::endpoint::DefaultResolver, config::endpoint::Params>;

ServiceRuntimePlugin::ServiceRuntimePlugin() : config_(tmpl::service_config_layer("SWBPortalService")) {
    tmpl::add_service_components(
        runtime_components_,
        api::auth::SharedAuthSchemeOptionResolver(config::auth::DefaultAuthSchemeResolver()),
        api::endpoint::SharedEndpointResolver(SsoEndpointResolver(config::endpoint::DefaultResolver())));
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
        conf, api::runtime_plugin::SharedRuntimePlugin(ServiceRuntimePlugin()), "sso", "orv-sdk-sso");
    return Client(std::make_shared<const Handle>(Handle{std::move(copy), std::move(plugins)}));
}

}  // namespace client

// ---- GetRoleCredentials

namespace operation::get_role_credentials {

api::Fallible GetRoleCredentialsEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context, ConfigBag& cfg) const {
    return tmpl::store_endpoint_params<GetRoleCredentialsInput>(context, cfg, "GetRoleCredentialsInput");
}

std::optional<orv_kestro_types::config_bag::FrozenLayer> GetRoleCredentials::config() const {
    orv_kestro_types::config_bag::Layer layer{"GetRoleCredentials"};
    layer.put(api::ser_de::SharedRequestSerializer(GetRoleCredentialsRequestSerializer()));
    layer.put(api::ser_de::SharedResponseDeserializer(GetRoleCredentialsResponseDeserializer()));
    layer.put(api::auth::AuthSchemeOptionResolverParams(config::auth::Params{"GetRoleCredentials"}));
    layer.put(orv_kestro_runtime::client::orchestrator::http::SensitiveOutput{});
    layer.put(orv_kestro_runtime::client::metrics::Metadata{"GetRoleCredentials", "SSO"});
    return std::move(layer).freeze();
}

api::runtime_plugin::BuilderRef GetRoleCredentials::runtime_components(
    const api::runtime_components::RuntimeComponentsBuilder&) const {
    return tmpl::operation_components<GetRoleCredentialsError>(
        "GetRoleCredentials",
        api::interceptors::SharedInterceptor(GetRoleCredentialsEndpointParamsInterceptor()));
}

api::runtime_plugin::RuntimePlugins GetRoleCredentials::operation_runtime_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, const config::Config&,
    std::optional<config::Builder> config_override) {
    return tmpl::call_plugins<config::SsoService>(
        std::move(client_plugins), api::runtime_plugin::SharedRuntimePlugin(GetRoleCredentials()),
        std::move(config_override));
}

boost::asio::awaitable<SendResult> GetRoleCredentialsFluentBuilder::run(
    std::shared_ptr<const client::Handle> handle, GetRoleCredentialsInput input,
    std::optional<config::Builder> config_override) {
    auto plugins = GetRoleCredentials::operation_runtime_plugins(handle->runtime_plugins, handle->conf,
                                                                 std::move(config_override));
    orv_kestro_types::type_erasure::TypeErasedBox boxed(std::move(input));
    auto step = tmpl::orchestrate<GetRoleCredentialsOutput, GetRoleCredentialsError>(
        kOperationTarget, "SSO", "GetRoleCredentials", std::move(plugins), std::move(boxed));
    auto out = co_await std::move(step);
    co_return out;
}

}  // namespace operation::get_role_credentials

}  // namespace orv_sdk_sso
