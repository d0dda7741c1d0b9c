/*
 * Plugs two Quelt operations, AssumeRole and AssumeRoleWithWebIdentity, into the shared client
 * templates. A client handle is made from a config and one service plugin, which carries the
 * default auth scheme resolver and the endpoint resolver. Each operation is itself a runtime
 * plugin: one method gives its config layer with serializer and deserializer, another its error
 * type and the interceptor that stores endpoint parameters. A call starts in a fluent builder's
 * run, which hands the handle, input and optional override config to send_operation.
 */
#include "orv_sdk_quelt/client.hpp"

#include "orv_sdk_keyvorav2/client_template/client.hpp"
#include "orv_sdk_keyvorav2/client_template/downcast_params.hpp"
#include "orv_sdk_keyvorav2/client_template/operation.hpp"
#include "orv_sdk_quelt/config/endpoint.hpp"

namespace orv_sdk_quelt {
namespace {

namespace api = orv_kestro_runtime_api::client;
namespace tmpl = orv_sdk_keyvorav2::client_template;
using orv_kestro_types::config_bag::ConfigBag;

}  // namespace

// ---- client

namespace client {

using QueltEndpointResolver =
    tmpl::DowncastParams<config::endpoint::DefaultResolver, config::endpoint::Params>;

// DefaultResolver is written against this service's own Params type, so it goes through the
// DowncastParams adapter before being stored as a shared resolver.
ServiceRuntimePlugin::ServiceRuntimePlugin()
    : ServicePlugin(
          "ORVQueltV20110615",
          api::auth::SharedAuthSchemeOptionResolver(config::auth::DefaultAuthSchemeResolver()),
          api::endpoint::SharedEndpointResolver(QueltEndpointResolver(config::endpoint::DefaultResolver()))) {
}

// Delegates to from_conf, so a client made from the general SDK config gets the same service
// plugin as one made from a Quelt config.
Client::Client(const orv_types::sdk_config::SdkConfig& config)
    : Client(from_conf(config::Builder::from(config).build())) {}

// Takes the config by value and moves it into the handle, so the caller's object is left untouched
// unless it was moved in.
Client Client::from_conf(config::Config conf) {
    return Client(tmpl::client_handle(std::move(conf),
                                      api::runtime_plugin::SharedRuntimePlugin(ServiceRuntimePlugin())));
}

}  // namespace client

// ---- AssumeRole

namespace operation::assume_role {

namespace {
// The response deserializer in query_de.cpp spells out this same text as its own literal, so a
// change here has to be repeated there.
constexpr std::string_view kAssumeRoleTarget = "orv_sdk_quelt::operation::assume_role";
}

// Receives the input before it is serialized and leaves the endpoint parameters in the config bag;
// a failure goes back to the caller through the returned Fallible.
api::Fallible AssumeRoleEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context, ConfigBag& cfg) const {
    return tmpl::store_endpoint_params<AssumeRoleInput, config::endpoint::ParamsBuilder>(context, cfg,
                                                                                         "AssumeRoleInput");
}

// Marks the output as sensitive and asks for SigV4 signing, then attaches the pair of converters
// that belong to this input and output type.
std::optional<orv_kestro_types::config_bag::FrozenLayer> AssumeRole::config() const {
    return tmpl::operation_layer(
        {.operation = "AssumeRole", .service = "Quelt", .sensitive_output = true, .sigv4_signing = true},
        api::ser_de::SharedRequestSerializer(AssumeRoleRequestSerializer()),
        api::ser_de::SharedResponseDeserializer(AssumeRoleResponseDeserializer()));
}

// The builder passed in is not consulted: the components depend only on the error type, the
// operation name and the interceptor.
api::runtime_plugin::BuilderRef AssumeRole::runtime_components(
    const api::runtime_components::RuntimeComponentsBuilder&) const {
    return tmpl::operation_components<AssumeRoleError>(
        "AssumeRole", api::interceptors::SharedInterceptor(AssumeRoleEndpointParamsInterceptor()));
}

// Ownership of the client plugins and the override moves on to call_plugins; the config parameter
// is unused.
api::runtime_plugin::RuntimePlugins AssumeRole::operation_runtime_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, const config::Config&,
    std::optional<config::Builder> config_override) {
    return tmpl::call_plugins<config::QueltService>(std::move(client_plugins),
                                                    api::runtime_plugin::SharedRuntimePlugin(AssumeRole()),
                                                    std::move(config_override));
}

// Not a coroutine itself: it returns the awaitable made by send_operation, and its own parameters
// end with this call. That is why they are moved onward, while the names passed along point at
// literals that outlive any suspension.
boost::asio::awaitable<std::expected<AssumeRoleOutput, AssumeRoleSdkError>> AssumeRoleFluentBuilder::run(
    std::shared_ptr<const client::Handle> handle, AssumeRoleInput input,
    std::optional<config::Builder> config_override) {
    return tmpl::send_operation<AssumeRole, AssumeRoleOutput, AssumeRoleError>(
        std::move(handle), std::move(input), std::move(config_override), kAssumeRoleTarget, "Quelt",
        "AssumeRole");
}

}  // namespace operation::assume_role

// ---- AssumeRoleWithWebIdentity

namespace operation::assume_role_with_web_identity {

namespace {
// Must match the literal given to deserialize_reply for this operation in query_de.cpp.
constexpr std::string_view kWebIdentityTarget = "orv_sdk_quelt::operation::assume_role_with_web_identity";
}

api::Fallible AssumeRoleWithWebIdentityEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context, ConfigBag& cfg) const {
    return tmpl::store_endpoint_params<AssumeRoleWithWebIdentityInput, config::endpoint::ParamsBuilder>(
        context, cfg, "AssumeRoleWithWebIdentityInput");
}

// Unlike AssumeRole, this leaves sigv4_signing at its default; the caller's proof travels in the
// body as WebIdentityToken.
std::optional<orv_kestro_types::config_bag::FrozenLayer> AssumeRoleWithWebIdentity::config() const {
    return tmpl::operation_layer(
        {.operation = "AssumeRoleWithWebIdentity", .service = "Quelt", .sensitive_output = true},
        api::ser_de::SharedRequestSerializer(AssumeRoleWithWebIdentityRequestSerializer()),
        api::ser_de::SharedResponseDeserializer(AssumeRoleWithWebIdentityResponseDeserializer()));
}

api::runtime_plugin::BuilderRef AssumeRoleWithWebIdentity::runtime_components(
    const api::runtime_components::RuntimeComponentsBuilder&) const {
    return tmpl::operation_components<AssumeRoleWithWebIdentityError>(
        "AssumeRoleWithWebIdentity",
        api::interceptors::SharedInterceptor(AssumeRoleWithWebIdentityEndpointParamsInterceptor()));
}

api::runtime_plugin::RuntimePlugins AssumeRoleWithWebIdentity::operation_runtime_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, const config::Config&,
    std::optional<config::Builder> config_override) {
    return tmpl::call_plugins<config::QueltService>(
        std::move(client_plugins), api::runtime_plugin::SharedRuntimePlugin(AssumeRoleWithWebIdentity()),
        std::move(config_override));
}

// Follows the same ownership rule as the AssumeRole run: everything the awaitable needs is moved
// in or has static lifetime.
boost::asio::awaitable<std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentitySdkError>>
AssumeRoleWithWebIdentityFluentBuilder::run(std::shared_ptr<const client::Handle> handle,
                                            AssumeRoleWithWebIdentityInput input,
                                            std::optional<config::Builder> config_override) {
    return tmpl::send_operation<AssumeRoleWithWebIdentity, AssumeRoleWithWebIdentityOutput,
                                AssumeRoleWithWebIdentityError>(
        std::move(handle), std::move(input), std::move(config_override), kWebIdentityTarget, "Quelt",
        "AssumeRoleWithWebIdentity");
}

}  // namespace operation::assume_role_with_web_identity

}  // namespace orv_sdk_quelt
