/*
 * Builds the client that callers hold and wires CreateToken into the shared client templates.
 * Either way of making a client ends in `from_conf`, which pairs the configuration with the
 * service's runtime plugin in one handle. A sent fluent builder reaches `run`, which passes that
 * handle, the input and any override to `send_operation` with `CreateToken` as the operation type.
 * `CreateToken` supplies the layer, components and plugin list for the call, and its interceptor
 * stores the endpoint parameters that the service's endpoint resolver needs.
 */
#include "orv_sdk_ssooidc/client.hpp"

#include "orv_sdk_keyvorav2/client_template/client.hpp"
#include "orv_sdk_keyvorav2/client_template/downcast_params.hpp"
#include "orv_sdk_keyvorav2/client_template/operation.hpp"
#include "orv_sdk_ssooidc/config/endpoint.hpp"

namespace orv_sdk_ssooidc {
namespace {

namespace api = orv_kestro_runtime_api::client;
namespace tmpl = orv_sdk_keyvorav2::client_template;
using orv_kestro_types::config_bag::ConfigBag;

constexpr std::string_view kOperation = "CreateToken";
constexpr std::string_view kService = "SSO OIDC";
constexpr std::string_view kCreateTokenSendTarget = "orv_sdk_ssooidc::operation::create_token";

}  // namespace

// ---- client

namespace client {

using OidcEndpointResolver =
    tmpl::DowncastParams<config::endpoint::DefaultResolver, config::endpoint::Params>;

// The endpoint resolver is wrapped in `DowncastParams` because the runtime hands over type-erased
// parameters. The type named there must stay the one that the interceptor's `ParamsBuilder`
// builds.
ServiceRuntimePlugin::ServiceRuntimePlugin()
    : ServicePlugin(
          "ORVSSOOIDCService",
          api::auth::SharedAuthSchemeOptionResolver(config::auth::DefaultAuthSchemeResolver()),
          api::endpoint::SharedEndpointResolver(OidcEndpointResolver(config::endpoint::DefaultResolver()))) {}

Client::Client(const orv_types::sdk_config::SdkConfig& config)
    : Client(from_conf(config::Builder::from(config).build())) {}

Client Client::from_conf(config::Config conf) {
    return Client(tmpl::client_handle(std::move(conf),
                                      api::runtime_plugin::SharedRuntimePlugin(ServiceRuntimePlugin())));
}

}  // namespace client

// ---- CreateToken

namespace operation::create_token {

// Reads the settings from the bag and writes the parameters back to it, so it has to run before
// the endpoint is resolved. A failure goes back to the caller as the `Fallible`.
api::Fallible CreateTokenEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context, ConfigBag& cfg) const {
    return tmpl::store_endpoint_params<CreateTokenInput, config::endpoint::ParamsBuilder>(context, cfg,
                                                                                          "CreateTokenInput");
}

// Pairs the serializer and deserializer that agree on `CreateTokenInput` and `CreateTokenOutput`;
// replacing one alone would break the downcasts between them.
std::optional<orv_kestro_types::config_bag::FrozenLayer> CreateToken::config() const {
    return tmpl::operation_layer({.operation = kOperation, .service = kService, .sensitive_output = true},
                                 api::ser_de::SharedRequestSerializer(CreateTokenRequestSerializer()),
                                 api::ser_de::SharedResponseDeserializer(CreateTokenResponseDeserializer()));
}

api::runtime_plugin::BuilderRef CreateToken::runtime_components(
    const api::runtime_components::RuntimeComponentsBuilder&) const {
    return tmpl::operation_components<CreateTokenError>(
        kOperation, api::interceptors::SharedInterceptor(CreateTokenEndpointParamsInterceptor()));
}

api::runtime_plugin::RuntimePlugins CreateToken::operation_runtime_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, const config::Config&,
    std::optional<config::Builder> config_override) {
    return tmpl::call_plugins<config::SsoOidcService>(std::move(client_plugins),
                                                      api::runtime_plugin::SharedRuntimePlugin(CreateToken()),
                                                      std::move(config_override));
}

// Not a coroutine itself: it moves its three arguments straight into `send_operation` and returns
// that awaitable, so nothing refers back to the builder.
boost::asio::awaitable<std::expected<CreateTokenOutput, CreateTokenSdkError>> CreateTokenFluentBuilder::run(
    std::shared_ptr<const client::Handle> handle, CreateTokenInput input,
    std::optional<config::Builder> config_override) {
    return tmpl::send_operation<CreateToken, CreateTokenOutput, CreateTokenError>(
        std::move(handle), std::move(input), std::move(config_override), kCreateTokenSendTarget, kService,
        kOperation);
}

}  // namespace operation::create_token

}  // namespace orv_sdk_ssooidc
