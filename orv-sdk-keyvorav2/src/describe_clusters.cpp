/*
 * Defines the DescribeClusters operation, from typed input to typed result. Sending builds the
 * plugin list from the client's handle and any override, then boxes the input and awaits the
 * shared orchestration. The serializer and deserializer that the operation places in its
 * configuration layer do the work at the two ends: one takes the input back out of its box and
 * writes a JSON POST, the other offers the reply to a success reader and an error reader. Boxing,
 * serializer and interceptor must all name the same input type.
 */
#include "orv_sdk_keyvorav2/operation/describe_clusters.hpp"

#include "orv_kestro_json/serialize.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sdk_keyvorav2/client.hpp"
#include "orv_sdk_keyvorav2/client_template/operation.hpp"
#include "orv_sdk_keyvorav2/client_template/reply.hpp"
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

// Absent members are left out rather than written as null. With only next_token "a" and
// max_results 5 set, the result is {"NextToken":"a","MaxResults":5}.
std::string serialize_describe_clusters_input(const DescribeClustersInput& input) {
    std::string out;
    orv_kestro_json::serialize::JsonObjectWriter object(out);
    // A present but empty map is still written, as an empty object, so it differs on the wire from
    // an absent one.
    if (input.filters) {
        auto filters = object.key("Filters").start_object();
        for (const auto& [key, values] : *input.filters) {
            // Nested writers add to the same output string, so each one is finished before its
            // parent writes again; otherwise the closing brackets would land in the wrong place.
            auto array = filters.key(key).start_array();
            for (const auto& v : values) array.value().string(v);
            array.finish();
        }
        filters.finish();
    }
    if (input.next_token) object.key("NextToken").string(*input.next_token);
    if (input.max_results) {
        const std::int64_t v = *input.max_results;
        // The sign is tested before the cast, because -1 cast to an unsigned 64-bit value would be
        // sent as 18446744073709551615. Zero takes the pos_int path.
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
    // DescribeClusters::orchestrate boxed the input as this very type, so a mismatch is a
    // programming error and ends in fatal instead of a returned error.
    if (!typed) orv_kestro_types::fatal("correct type");
    auto uri = http::Uri::parse("/");
    if (!uri) return std::unexpected(orv_kestro_types::box_message("invalid request URI"));
    std::string body = serialize_describe_clusters_input(*typed);
    // The size has to be read before the body is moved into the request, and the string must live
    // until the header loop ends, because the loop holds a view of it.
    const std::string length = std::to_string(body.size());
    http::Request request(http::Method::post(), std::move(*uri),
                          orv_kestro_types::SdkBody::from_string(std::move(body)));
    auto& headers = request.headers();
    for (const auto& [name, value] :
         {std::pair<std::string_view, std::string_view>{"content-type", "application/x-vlr-json-1.1"},
          {"x-vlr-target", "TovinApiService.DescribeClusters"},
          {"content-length", length}}) {
        // A header already present is kept, so these three values act as defaults.
        if (headers.contains_key(name)) continue;
        if (auto r = headers.insert(name, value); !r) orv_kestro_types::fatal("valid request");
    }
    return request;
}

api::ser_de::OutputOrError DescribeClustersResponseDeserializer::deserialize_nonstreaming(
    const http::Response& response) const {
    // The lambda drops the status code and swaps the other two arguments, since
    // parse_describe_clusters_output takes the body first. The error reader already has the
    // expected parameter order and is passed as it is.
    return client_template::deserialize_reply(
        response, kOperationTarget,
        [](std::uint16_t, const http::Headers& headers, std::string_view body) {
            return parse_describe_clusters_output(body, headers);
        },
        read_describe_clusters_error);
}

api::Fallible DescribeClustersEndpointParamsInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView& context,
    orv_kestro_types::config_bag::ConfigBag& cfg) const {
    // The template argument has to match the type that orchestrate boxes.
    return client_template::store_endpoint_params<DescribeClustersInput>(context, cfg,
                                                                         "DescribeClustersInput");
}

std::optional<orv_kestro_types::config_bag::FrozenLayer> DescribeClusters::config() const {
    // Carries the serializer and deserializer as shared objects, which is how the general
    // orchestration code reaches the typed code above.
    return client_template::operation_layer(
        {.operation = "DescribeClusters", .service = "Keyvora V2", .sigv4_signing = true},
        api::ser_de::SharedRequestSerializer(DescribeClustersRequestSerializer()),
        api::ser_de::SharedResponseDeserializer(DescribeClustersResponseDeserializer()));
}

api::runtime_plugin::BuilderRef DescribeClusters::runtime_components(
    const api::runtime_components::RuntimeComponentsBuilder&) const {
    return client_template::operation_components<DescribeClustersError>(
        "DescribeClusters",
        api::interceptors::SharedInterceptor(DescribeClustersEndpointParamsInterceptor()));
}

api::runtime_plugin::RuntimePlugins DescribeClusters::operation_runtime_plugins(
    api::runtime_plugin::RuntimePlugins client_plugins, const config::Config&,
    std::optional<config::Builder> config_override) {
    // client_plugins is this call's own copy, because send passes the handle's list by value; it
    // can therefore be moved from here.
    return client_template::call_plugins<config::Keyvorav2Service>(
        std::move(client_plugins), api::runtime_plugin::SharedRuntimePlugin(DescribeClusters()),
        std::move(config_override));
}

boost::asio::awaitable<SendResult> DescribeClusters::orchestrate(api::runtime_plugin::RuntimePlugins plugins,
                                                                 DescribeClustersInput input) {
    // Erases the input's type for the general orchestration; serialize_input later recovers it by
    // downcast.
    orv_kestro_types::type_erasure::TypeErasedBox boxed(std::move(input));
    auto step = client_template::orchestrate<DescribeClustersOutput, DescribeClustersError>(
        kOperationTarget, "Keyvora V2", "DescribeClusters", std::move(plugins), std::move(boxed));
    // An awaitable is move-only and used up by awaiting it, hence the std::move on a named object.
    auto out = co_await std::move(step);
    co_return out;
}

// The builder is taken by value so that it lives in the coroutine frame; a reference could dangle
// if the caller's object went away while the call is suspended. Its override and input are moved
// out, so it serves one send.
boost::asio::awaitable<SendResult> DescribeClustersFluentBuilder::send(
    DescribeClustersFluentBuilder builder) {
    auto plugins = DescribeClusters::operation_runtime_plugins(
        builder.handle_->runtime_plugins, builder.handle_->conf, std::move(builder.config_override_));
    co_return co_await DescribeClusters::orchestrate(std::move(plugins), std::move(builder.inner_));
}

}  // namespace orv_sdk_keyvorav2::operation::describe_clusters
