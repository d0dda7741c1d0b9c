/*
 * Wires the portal client from the shared client templates. A configuration becomes a handle
 * carrying the service plugin, and sending a GetRoleCredentials builder hands that handle, the
 * input and the optional override to the shared send routine. The operation plugin brings its
 * serializer and deserializer in a config layer and its endpoint-parameter interceptor in its
 * runtime components. Request writing and reply reading are reached only through those two
 * serializer objects.
 */
#include "orv_sdk_sso/client.hpp"

#include "orv_sdk_keyvorav2/client_template/client.hpp"
#include "orv_sdk_keyvorav2/client_template/downcast_params.hpp"
#include "orv_sdk_keyvorav2/client_template/operation.hpp"
#include "orv_sdk_sso/config/endpoint.hpp"

namespace orv_sdk_sso {
namespace {

namespace api = orv_kestro_runtime_api::client;
namespace tmpl = orv_sdk_keyvorav2::client_template;
using orv_kestro_types::config_bag::ConfigBag;

}  // namespace

namespace client {

using SsoEndpointResolver = tmpl::DowncastParams<config::endpoint::DefaultResolver, config::endpoint::Params>;

ServiceRuntimePlugin::ServiceRuntimePlugin()
    : ServicePlugin(
          "SWBPortalService",
          api::auth::SharedAuthSchemeOptionResolver(config::auth::DefaultAuthSchemeResolver()),
          api::endpoint::SharedEndpointResolver(SsoEndpointResolver(config::endpoint::DefaultResolver()))) {}

Client::Client(const orv_types::sdk_config::SdkConfig& config)
    : Client(from_conf(config::Builder::from(config).build())) {}

// Both ways of construction end here: the SdkConfig constructor builds a Config and delegates, so
// either client gets the same service plugin in its handle.
Client Client::from_conf(config::Config conf) {
    return Client(tmpl::client_handle(std::move(conf),
                                      api::runtime_plugin::SharedRuntimePlugin(ServiceRuntimePlugin())));
}

}  // namespace client

// ---- GetRoleCredentials

namespace operation::get_role_credentials {

api::Fallible GetRoleCredentialsEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context, ConfigBag& cfg) const {
    return tmpl::store_endpoint_params<GetRoleCredentialsInput>(context, cfg, "GetRoleCredentialsInput");
}

std::optional<orv_kestro_types::config_bag::FrozenLayer> GetRoleCredentials::config() const {
    // The output is marked sensitive because a reply body carries the secret key and the session
    // token; a debug form of a failed call then prints the body redacted.
    return tmpl::operation_layer(
        {.operation = "GetRoleCredentials", .service = "SSO", .sensitive_output = true},
        api::ser_de::SharedRequestSerializer(GetRoleCredentialsRequestSerializer()),
        api::ser_de::SharedResponseDeserializer(GetRoleCredentialsResponseDeserializer()));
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
    // The client's configuration is not consulted; only its plugin list and the override shape the
    // call.
    return tmpl::call_plugins<config::SsoService>(
        std::move(client_plugins), api::runtime_plugin::SharedRuntimePlugin(GetRoleCredentials()),
        std::move(config_override));
}

boost::asio::awaitable<SendResult> GetRoleCredentialsFluentBuilder::run(
    std::shared_ptr<const client::Handle> handle, GetRoleCredentialsInput input,
    std::optional<config::Builder> config_override) {
    // Not a coroutine itself: it returns the template's awaitable and moves the three values into
    // it, so nothing refers back to the builder.
    return tmpl::send_operation<GetRoleCredentials, GetRoleCredentialsOutput, GetRoleCredentialsError>(
        std::move(handle), std::move(input), std::move(config_override), kOperationTarget, "SSO",
        "GetRoleCredentials");
}

}  // namespace operation::get_role_credentials

}  // namespace orv_sdk_sso
