// What every operation of a service client does the same way: its endpoint-parameter step over the
// four standard parameters, its per-call components, the call's plugin lists with an optional
// override, and the run under the operation's span. Include only in sources: it pulls in the
// orchestrator.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime/client/orchestrator.hpp"
#include "orv_kestro_runtime/client/orchestrator/http.hpp"
#include "orv_kestro_runtime/client/stalled_stream_protection.hpp"
#include "orv_kestro_runtime/fast_rand.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/auth.hpp"
#include "orv_sdk_keyvorav2/client_template/classifiers.hpp"
#include "orv_sdk_keyvorav2/client_template/config.hpp"
#include "orv_sdk_keyvorav2/client_template/service_client.hpp"
#include "orv_sdk_keyvorav2/config/endpoint.hpp"
#include "orv_types/endpoint_config.hpp"
#include "orv_types/region.hpp"

namespace orv_sdk_keyvorav2::client_template {

/// Fills the standard endpoint parameters (region, dual stack, FIPS, endpoint URL) from the bag,
/// newest layer first, and stores them for the endpoint step. The input must be an `Input`
/// ("failed to downcast to {input_name}" otherwise); a refused region fails with "endpoint params
/// could not be built". `ParamsBuilder` is the service's builder of its endpoint parameters.
template <class Input, class ParamsBuilder = config::endpoint::ParamsBuilder>
api::Fallible store_endpoint_params(const api::interceptors::BeforeSerializationView& context,
                                    orv_kestro_types::config_bag::ConfigBag& cfg,
                                    std::string_view input_name) {
    if (context.input().template downcast_ref<Input>() == nullptr) {
        return std::unexpected(
            orv_kestro_types::box_message("failed to downcast to " + std::string(input_name)));
    }
    ParamsBuilder builder;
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
            std::make_unique<std::remove_cvref_t<decltype(params.error())>>(std::move(params.error()))));
    }
    cfg.interceptor_state().put(api::endpoint::EndpointResolverParams(std::move(*params)));
    return {};
}

/// What sets one operation's layer apart from another's.
struct OperationLayer {
    std::string_view operation;
    std::string_view service;
    /// Its replies carry secrets: an error's raw reply prints its body redacted.
    bool sensitive_output = false;
    /// Signed with SigV4: the service's signing options (double URI encoding, normalised path, the
    /// session token signed, no payload hash header).
    bool sigv4_signing = false;
};

/// An operation plugin's layer, named after the operation: its serializer and deserializer, its
/// auth-option parameters, the sensitive-output mark, its metrics metadata and its signing options.
inline orv_kestro_types::config_bag::FrozenLayer operation_layer(
    const OperationLayer& spec, api::ser_de::SharedRequestSerializer serializer,
    api::ser_de::SharedResponseDeserializer deserializer) {
    orv_kestro_types::config_bag::Layer layer{std::string(spec.operation)};
    layer.put(std::move(serializer));
    layer.put(std::move(deserializer));
    layer.put(api::auth::AuthSchemeOptionResolverParams(AuthParams{std::string(spec.operation)}));
    if (spec.sensitive_output) layer.put(orv_kestro_runtime::client::orchestrator::http::SensitiveOutput{});
    layer.put(orv_kestro_runtime::client::metrics::Metadata{std::string(spec.operation),
                                                            std::string(spec.service)});
    if (spec.sigv4_signing) {
        orv_runtime::auth::SigV4OperationSigningConfig signing;
        signing.signing_options.double_uri_encode = true;
        signing.signing_options.content_sha256_header = false;
        signing.signing_options.normalize_uri_path = true;
        signing.signing_options.omit_session_token = false;
        layer.put(std::move(signing));
    }
    return std::move(layer).freeze();
}

/// An operation plugin's components: stalled-stream protection, the operation's endpoint-parameter
/// interceptor, then the transient, modelled-retryable and error-code classifiers for `Error`.
/// `operation` names the builder and must outlive it (a constant).
template <class Error>
api::runtime_plugin::BuilderRef operation_components(std::string_view operation,
                                                     api::interceptors::SharedInterceptor endpoint_params) {
    api::runtime_components::RuntimeComponentsBuilder c{operation};
    c.add_interceptor(api::interceptors::SharedInterceptor(
        orv_kestro_runtime::client::stalled_stream_protection::StalledStreamProtectionInterceptor()));
    c.add_interceptor(std::move(endpoint_params));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(TransientErrorClassifier<Error>()));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(ModeledAsRetryableClassifier<Error>()));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(OrvErrorCodeClassifier<Error>()));
    return c;
}

/// The plugin lists of one call: the client's, the operation's plugin and, given an override, the
/// override's own plugins and its ConfigOverrideRuntimePlugin, all as operation plugins.
template <class Service>
api::runtime_plugin::RuntimePlugins call_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, api::runtime_plugin::SharedRuntimePlugin operation,
    std::optional<ServiceConfigBuilder<Service>> config_override) {
    client_plugins.add_operation_plugin(std::move(operation));
    if (config_override) {
        for (const auto& p : config_override->runtime_plugins()) client_plugins.add_operation_plugin(p);
        config_override->runtime_plugins().clear();
        client_plugins.add_operation_plugin(api::runtime_plugin::SharedRuntimePlugin(
            ConfigOverrideRuntimePlugin<Service>(std::move(*config_override))));
    }
    return client_plugins;
}

/// Runs one call through the orchestrator under the debug span "{service}.{operation}" and takes
/// the output and the service error back as the operation's own types.
template <class Output, class Error>
boost::asio::awaitable<
    std::expected<Output, api::result::ServiceCallError<Error, orv_kestro_runtime_api::http::Response>>>
orchestrate(std::string_view target, std::string_view service, std::string_view operation,
            api::runtime_plugin::RuntimePlugins plugins,
            orv_kestro_types::type_erasure::TypeErasedBox input) {
    namespace tracing = orv_kestro_types::tracing;
    auto span = ORV_SPAN(
        tracing::Level::Debug, target, std::string(service) + "." + std::string(operation),
        tracing::field("rpc.service", std::string(service)),
        tracing::field("rpc.method", std::string(operation)),
        tracing::field("sdk_invocation_id",
                       std::to_string(1000000 + orv_kestro_runtime::fast_rand::next_u64() % 9000000)),
        tracing::field("rpc.system", "orv-api"));
    auto out = co_await orv_kestro_runtime::client::orchestrator::invoke(service, operation, std::move(input),
                                                                         plugins);
    if (!out)
        co_return std::unexpected(api::orchestrator::downcast_service_error<Error>(std::move(out.error())));
    co_return api::orchestrator::downcast_output<Output>(std::move(*out));
}

/// One call of `Operation` for a client's handle: the call's plugin lists (the operation's
/// `operation_runtime_plugins` over the client's, with the per-call override), then the run under the
/// span "{service}.{operation}".
template <class Operation, class Output, class Error, class Handle, class Input, class ConfigOverride>
boost::asio::awaitable<
    std::expected<Output, api::result::ServiceCallError<Error, orv_kestro_runtime_api::http::Response>>>
send_operation(std::shared_ptr<const Handle> handle, Input input, ConfigOverride config_override,
               std::string_view target, std::string_view service, std::string_view operation) {
    auto plugins = Operation::operation_runtime_plugins(handle->runtime_plugins, handle->conf,
                                                        std::move(config_override));
    orv_kestro_types::type_erasure::TypeErasedBox boxed(std::move(input));
    auto step = orchestrate<Output, Error>(target, service, operation, std::move(plugins), std::move(boxed));
    auto out = co_await std::move(step);
    co_return out;
}

}  // namespace orv_sdk_keyvorav2::client_template
