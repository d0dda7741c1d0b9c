#include "orv_sdk_keyvorav2/operation/describe_clusters.hpp"

#include "orv_kestro_json/serialize.hpp"
#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime/client/orchestrator.hpp"
#include "orv_kestro_runtime/client/stalled_stream_protection.hpp"
#include "orv_kestro_runtime/fast_rand.hpp"
#include "orv_kestro_runtime_api/client/auth_option.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/auth.hpp"
#include "orv_sdk_keyvorav2/client.hpp"
#include "orv_sdk_keyvorav2/client_template/classifiers.hpp"
#include "orv_sdk_keyvorav2/config/endpoint.hpp"
#include "orv_types/endpoint_config.hpp"
#include "orv_types/region.hpp"
#include "orv_types/request_id.hpp"

namespace orv_sdk_keyvorav2::operation::describe_clusters {
namespace {

namespace http = orv_kestro_runtime_api::http;
using orv_kestro_types::BoxError;
constexpr std::string_view kOperationTarget = "orv_sdk_keyvorav2::operation::describe_clusters";

}  // namespace

void DescribeClustersInput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("DescribeClustersInput")
        .field("filters", filters)
        .field("next_token", next_token)
        .field("max_results", max_results)
        .finish();
}

std::string serialize_describe_clusters_input(const DescribeClustersInput& input) {
    std::string out;
    orv_kestro_json::serialize::JsonObjectWriter object(out);
    if (input.filters) {
        auto filters = object.key("Filters").start_object();
        for (const auto& [key, values] : *input.filters) {
            auto array = filters.key(key).start_array();
            for (const auto& v : values) array.value().string(v);
            array.finish();
        }
        filters.finish();
    }
    if (input.next_token) object.key("NextToken").string(*input.next_token);
    if (input.max_results) {
        const std::int64_t v = *input.max_results;
        object.key("MaxResults")
            .number(v < 0 ? orv_kestro_types::Number::neg_int(v)
                          : orv_kestro_types::Number::pos_int(static_cast<std::uint64_t>(v)));
    }
    object.finish();
    return out;
}

std::expected<http::Request, BoxError> DescribeClustersRequestSerializer::serialize_input(
    api::ser_de::Input input, orv_kestro_types::config_bag::ConfigBag&) const {
    auto typed = std::move(input).downcast<DescribeClustersInput>();
    if (!typed) orv_kestro_types::fatal("correct type");
    auto uri = http::Uri::parse("/");
    if (!uri) return std::unexpected(orv_kestro_types::box_message("invalid request URI"));
    std::string body = serialize_describe_clusters_input(*typed);
    const std::string length = std::to_string(body.size());
    http::Request request(http::Method::post(), std::move(*uri),
                          orv_kestro_types::SdkBody::from_string(std::move(body)));
    auto& headers = request.headers();
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{"content-type", "application/x-vlr-json-1.1"},
          {"x-vlr-target", "TovinApiService.DescribeClusters"},
          {"content-length", length}}) {
        if (headers.contains_key(name)) continue;
        if (auto r = headers.insert(name, value); !r) orv_kestro_types::fatal("valid request");
    }
    return request;
}

api::ser_de::OutputOrError DescribeClustersResponseDeserializer::deserialize_nonstreaming(
    const http::Response& response) const {
    auto request_id = orv_types::request_id::request_id_from_headers(response.headers());
    ORV_DEBUG(kOperationTarget, "",
              orv_kestro_types::tracing::field(
                  "request_id",
                  request_id ? "Some(" + orv_kestro_types::debug::quoted(*request_id) + ")" : "None"));
    const auto* bytes = response.body().bytes();
    if (bytes == nullptr) orv_kestro_types::fatal("the response body is loaded before it is read");
    const std::string_view body = bytes->view();
    const auto status = response.status().as_u16();
    if (status >= 200 && status <= 299) {
        auto out = parse_describe_clusters_output(body, response.headers());
        if (out) return orv_kestro_types::type_erasure::TypeErasedBox(std::move(*out));
        return std::unexpected(api::orchestrator::OrchestratorError::operation(
            orv_kestro_types::type_erasure::TypeErasedError(std::move(out.error()))));
    }
    return std::unexpected(
        api::orchestrator::OrchestratorError::operation(orv_kestro_types::type_erasure::TypeErasedError(
            read_describe_clusters_error(status, response.headers(), body))));
}

api::Fallible DescribeClustersEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context,
    orv_kestro_types::config_bag::ConfigBag& cfg) const {
    const auto& input = context.input();
    if (input.downcast_ref<DescribeClustersInput>() == nullptr) {
        return std::unexpected(orv_kestro_types::box_message("failed to downcast to DescribeClustersInput"));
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

std::optional<orv_kestro_types::config_bag::FrozenLayer> DescribeClusters::config() const {
    orv_kestro_types::config_bag::Layer layer("DescribeClusters");
    layer.put(api::ser_de::SharedRequestSerializer(DescribeClustersRequestSerializer()));
    layer.put(api::ser_de::SharedResponseDeserializer(DescribeClustersResponseDeserializer()));
    layer.put(api::auth::AuthSchemeOptionResolverParams(config::auth::Params{"DescribeClusters"}));
    layer.put(orv_kestro_runtime::client::metrics::Metadata{"DescribeClusters", "Keyvora V2"});
    orv_runtime::auth::SigV4OperationSigningConfig signing;
    signing.signing_options.double_uri_encode = true;
    signing.signing_options.content_sha256_header = false;
    signing.signing_options.normalize_uri_path = true;
    signing.signing_options.omit_session_token = false;
    layer.put(std::move(signing));
    return std::move(layer).freeze();
}

api::runtime_plugin::BuilderRef DescribeClusters::runtime_components(
    const api::runtime_components::RuntimeComponentsBuilder&) const {
    api::runtime_components::RuntimeComponentsBuilder c("DescribeClusters");
    c.add_interceptor(api::interceptors::SharedInterceptor(
        orv_kestro_runtime::client::stalled_stream_protection::StalledStreamProtectionInterceptor()));
    c.add_interceptor(api::interceptors::SharedInterceptor(DescribeClustersEndpointParamsInterceptor()));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(
        client_template::TransientErrorClassifier<DescribeClustersError>()));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(
        client_template::ModeledAsRetryableClassifier<DescribeClustersError>()));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(
        client_template::OrvErrorCodeClassifier<DescribeClustersError>()));
    return c;
}

api::runtime_plugin::RuntimePlugins DescribeClusters::operation_runtime_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, const config::Config&,
    std::optional<config::Builder> config_override) {
    client_plugins.add_operation_plugin(api::runtime_plugin::SharedRuntimePlugin(DescribeClusters()));
    if (config_override) {
        for (const auto& p : config_override->runtime_plugins()) client_plugins.add_operation_plugin(p);
        config_override->runtime_plugins().clear();
        client_plugins.add_operation_plugin(api::runtime_plugin::SharedRuntimePlugin(
            config::ConfigOverrideRuntimePlugin(std::move(*config_override))));
    }
    return client_plugins;
}

boost::asio::awaitable<SendResult> DescribeClusters::orchestrate(api::runtime_plugin::RuntimePlugins plugins,
                                                                 DescribeClustersInput input) {
    auto span =
        ORV_SPAN(orv_kestro_types::tracing::Level::Debug, kOperationTarget, "Keyvora V2.DescribeClusters",
                 orv_kestro_types::tracing::field("rpc.service", "Keyvora V2"),
                 orv_kestro_types::tracing::field("rpc.method", "DescribeClusters"),
                 orv_kestro_types::tracing::field(
                     "sdk_invocation_id",
                     std::to_string(1000000 + orv_kestro_runtime::fast_rand::next_u64() % 9000000)),
                 orv_kestro_types::tracing::field("rpc.system", "orv-api"));
    auto out = co_await orv_kestro_runtime::client::orchestrator::invoke(
        "Keyvora V2", "DescribeClusters", orv_kestro_types::type_erasure::TypeErasedBox(std::move(input)),
        plugins);
    if (!out)
        co_return std::unexpected(
            api::orchestrator::downcast_service_error<DescribeClustersError>(std::move(out.error())));
    co_return api::orchestrator::downcast_output<DescribeClustersOutput>(std::move(*out));
}

boost::asio::awaitable<SendResult> DescribeClustersFluentBuilder::send(
    DescribeClustersFluentBuilder builder) {
    auto plugins = DescribeClusters::operation_runtime_plugins(
        builder.handle_->runtime_plugins, builder.handle_->conf, std::move(builder.config_override_));
    co_return co_await DescribeClusters::orchestrate(std::move(plugins), std::move(builder.inner_));
}

}  // namespace orv_sdk_keyvorav2::operation::describe_clusters
