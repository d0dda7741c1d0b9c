#include "orv_sdk_ssooidc/client.hpp"

#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime/client/orchestrator.hpp"
#include "orv_kestro_runtime/client/orchestrator/http.hpp"
#include "orv_kestro_runtime/client/stalled_stream_protection.hpp"
#include "orv_kestro_runtime/fast_rand.hpp"
#include "orv_kestro_runtime_api/client/auth_option.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/auth/sigv4.hpp"
#include "orv_sdk_keyvorav2/client_template/classifiers.hpp"
#include "orv_sdk_keyvorav2/client_template/client.hpp"
#include "orv_sdk_keyvorav2/client_template/downcast_params.hpp"
#include "orv_sdk_ssooidc/config/endpoint.hpp"
#include "orv_types/endpoint_config.hpp"
#include "orv_types/region.hpp"

namespace orv_sdk_ssooidc {
namespace {

namespace api = orv_kestro_runtime_api::client;
namespace tmpl = orv_sdk_keyvorav2::client_template;
namespace tracing = orv_kestro_types::tracing;
using orv_kestro_types::config_bag::ConfigBag;

constexpr std::string_view kOperation = "CreateToken";
constexpr std::string_view kService = "SSO OIDC";
constexpr std::string_view kCreateTokenSendTarget = "orv_sdk_ssooidc::operation::create_token";

api::auth::AuthSchemeOption oidc_auth_option(api::auth::AuthSchemeId id) {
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
    service_defaults_.push_back(oidc_auth_option(orv_runtime::auth::sigv4::scheme_id()));
    const auto no_auth = orv_kestro_runtime::client::auth::no_auth::no_auth_scheme_id();
    for (const char* op : {"CreateToken", "RegisterClient", "StartDeviceAuthorization"})
        operation_overrides_[op].push_back(oidc_auth_option(no_auth));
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
    if (typed == nullptr)
        co_return std::unexpected(orv_kestro_types::box_message("params of expected type was not present"));
    if (auto it = operation_overrides_.find(typed->operation_name); it != operation_overrides_.end())
        co_return it->second;
    co_return service_defaults_;
}

}  // namespace config::auth

namespace client {

using OidcEndpointResolver =
    tmpl::DowncastParams<config::endpoint::DefaultResolver, config::endpoint::Params>;

ServiceRuntimePlugin::ServiceRuntimePlugin() : config_(tmpl::service_config_layer("ORVSSOOIDCService")) {
    tmpl::add_service_components(
        runtime_components_,
        api::auth::SharedAuthSchemeOptionResolver(config::auth::DefaultAuthSchemeResolver()),
        api::endpoint::SharedEndpointResolver(OidcEndpointResolver(config::endpoint::DefaultResolver())));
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
        conf, api::runtime_plugin::SharedRuntimePlugin(ServiceRuntimePlugin()), "ssooidc", "orv-sdk-ssooidc");
    return Client(std::make_shared<const Handle>(Handle{std::move(copy), std::move(plugins)}));
}

}  // namespace client

// ---- CreateToken

namespace operation::create_token {

api::Fallible CreateTokenEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context, ConfigBag& cfg) const {
    if (context.input().downcast_ref<CreateTokenInput>() == nullptr)
        return std::unexpected(orv_kestro_types::box_message("failed to downcast to CreateTokenInput"));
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

std::optional<orv_kestro_types::config_bag::FrozenLayer> CreateToken::config() const {
    orv_kestro_types::config_bag::Layer layer{std::string(kOperation)};
    layer.put(api::ser_de::SharedRequestSerializer(CreateTokenRequestSerializer()));
    layer.put(api::ser_de::SharedResponseDeserializer(CreateTokenResponseDeserializer()));
    layer.put(api::auth::AuthSchemeOptionResolverParams(config::auth::Params{std::string(kOperation)}));
    layer.put(orv_kestro_runtime::client::orchestrator::http::SensitiveOutput{});
    layer.put(orv_kestro_runtime::client::metrics::Metadata{std::string(kOperation), std::string(kService)});
    return std::move(layer).freeze();
}

api::runtime_plugin::BuilderRef CreateToken::runtime_components(
    const api::runtime_components::RuntimeComponentsBuilder&) const {
    api::runtime_components::RuntimeComponentsBuilder c{kOperation};
    c.add_interceptor(api::interceptors::SharedInterceptor(
        orv_kestro_runtime::client::stalled_stream_protection::StalledStreamProtectionInterceptor()));
    c.add_interceptor(api::interceptors::SharedInterceptor(CreateTokenEndpointParamsInterceptor()));
    c.add_retry_classifier(
        api::retries::SharedRetryClassifier(tmpl::TransientErrorClassifier<CreateTokenError>()));
    c.add_retry_classifier(
        api::retries::SharedRetryClassifier(tmpl::ModeledAsRetryableClassifier<CreateTokenError>()));
    c.add_retry_classifier(
        api::retries::SharedRetryClassifier(tmpl::OrvErrorCodeClassifier<CreateTokenError>()));
    return c;
}

api::runtime_plugin::RuntimePlugins CreateToken::operation_runtime_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, const config::Config&,
    std::optional<config::Builder> config_override) {
    client_plugins.add_operation_plugin(api::runtime_plugin::SharedRuntimePlugin(CreateToken()));
    if (config_override) {
        for (const auto& p : config_override->runtime_plugins()) client_plugins.add_operation_plugin(p);
        config_override->runtime_plugins().clear();
        client_plugins.add_operation_plugin(api::runtime_plugin::SharedRuntimePlugin(
            config::ConfigOverrideRuntimePlugin(std::move(*config_override))));
    }
    return client_plugins;
}

boost::asio::awaitable<std::expected<CreateTokenOutput, CreateTokenSdkError>> CreateTokenFluentBuilder::run(
    std::shared_ptr<const client::Handle> handle, CreateTokenInput input,
    std::optional<config::Builder> config_override) {
    auto plugins = CreateToken::operation_runtime_plugins(handle->runtime_plugins, handle->conf,
                                                          std::move(config_override));
    auto span = ORV_SPAN(
        tracing::Level::Debug, kCreateTokenSendTarget, "SSO OIDC.CreateToken",
        tracing::field("rpc.service", kService), tracing::field("rpc.method", kOperation),
        tracing::field("sdk_invocation_id",
                       std::to_string(1000000 + orv_kestro_runtime::fast_rand::next_u64() % 9000000)),
        tracing::field("rpc.system", "orv-api"));
    orv_kestro_types::type_erasure::TypeErasedBox boxed(std::move(input));
    auto out = co_await orv_kestro_runtime::client::orchestrator::invoke(kService, kOperation,
                                                                         std::move(boxed), plugins);
    if (!out)
        co_return std::unexpected(
            api::orchestrator::downcast_service_error<CreateTokenError>(std::move(out.error())));
    co_return api::orchestrator::downcast_output<CreateTokenOutput>(std::move(*out));
}

}  // namespace operation::create_token

}  // namespace orv_sdk_ssooidc
