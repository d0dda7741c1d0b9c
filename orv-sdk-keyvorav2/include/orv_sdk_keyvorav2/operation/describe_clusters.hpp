// DescribeClusters: its input, the fluent builder a caller sends, the operation's runtime plugin,
// the JSON 1.1 request writer, the reply reader and the endpoint-parameters interceptor.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_sdk_keyvorav2/config.hpp"
#include "orv_sdk_keyvorav2/operation/describe_clusters_error.hpp"
#include "orv_sdk_keyvorav2/types.hpp"

namespace orv_sdk_keyvorav2::client {
using Handle = orv_sdk_keyvorav2::client_template::ClientHandle<config::Config>;
}

namespace orv_sdk_keyvorav2::operation::describe_clusters {

namespace api = orv_kestro_runtime_api::client;
using Filters = std::unordered_map<std::string, std::vector<std::string>>;
using types::DescribeClustersOutput;
using SdkError = api::result::ServiceCallError<DescribeClustersError, orv_kestro_runtime_api::http::Response>;
using SendResult = std::expected<DescribeClustersOutput, SdkError>;

struct DescribeClustersInput {
    std::optional<Filters> filters;
    std::optional<std::string> next_token;
    std::optional<std::int32_t> max_results;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// The request body: the members that are set, as compact JSON.
std::string serialize_describe_clusters_input(const DescribeClustersInput& input);

/// The success reader; any reading failure is Unhandled with the reader's error as source.
std::expected<DescribeClustersOutput, DescribeClustersError> parse_describe_clusters_output(
    std::string_view body, const orv_kestro_runtime_api::http::Headers& headers);

class DescribeClustersRequestSerializer final : public api::ser_de::SerializeRequest {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("DescribeClustersRequestSerializer");
    }
    std::expected<orv_kestro_runtime_api::http::Request, orv_kestro_types::BoxError> serialize_input(
        api::ser_de::Input input, orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

class DescribeClustersResponseDeserializer final : public api::ser_de::DeserializeResponse {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("DescribeClustersResponseDeserializer");
    }
    api::ser_de::OutputOrError deserialize_nonstreaming(
        const orv_kestro_runtime_api::http::Response& response) const override;
};

/// Stores the endpoint parameters (region, switches, explicit endpoint) from the bag.
class DescribeClustersEndpointParamsInterceptor final : public api::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("DescribeClustersEndpointParamsInterceptor");
    }
    std::string_view name() const override { return "DescribeClustersEndpointParamsInterceptor"; }
    api::Fallible read_before_execution(const api::interceptors::BeforeSerializationView& context,
                                        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

/// The operation, and its runtime plugin: the serializers, auth parameters, metadata and signing
/// options; the stalled-stream and endpoint-parameter interceptors and the three classifiers.
class DescribeClusters final : public api::runtime_plugin::RuntimePlugin {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("DescribeClusters"); }
    api::runtime_plugin::PluginOrder order() const override {
        return api::runtime_plugin::PluginOrder::Overrides;
    }
    std::optional<orv_kestro_types::config_bag::FrozenLayer> config() const override;
    api::runtime_plugin::BuilderRef runtime_components(
        const api::runtime_components::RuntimeComponentsBuilder& current) const override;

    /// The call's plugins: the client's lists with this operation and, given an override, the
    /// override's own plugins and its ConfigOverrideRuntimePlugin as operation plugins.
    static api::runtime_plugin::RuntimePlugins operation_runtime_plugins(
        api::runtime_plugin::RuntimePlugins client_plugins, const config::Config& client_config,
        std::optional<config::Builder> config_override);
    static boost::asio::awaitable<SendResult> orchestrate(api::runtime_plugin::RuntimePlugins plugins,
                                                          DescribeClustersInput input);
};

class DescribeClustersFluentBuilder {
public:
    explicit DescribeClustersFluentBuilder(std::shared_ptr<const client::Handle> handle)
        : handle_(std::move(handle)) {}
    DescribeClustersFluentBuilder&& set_filters(std::optional<Filters> filters) && {
        inner_.filters = std::move(filters);
        return std::move(*this);
    }
    DescribeClustersFluentBuilder&& set_next_token(std::optional<std::string> token) && {
        inner_.next_token = std::move(token);
        return std::move(*this);
    }
    DescribeClustersFluentBuilder&& set_max_results(std::optional<std::int32_t> max) && {
        inner_.max_results = max;
        return std::move(*this);
    }
    /// Settings for this call only.
    DescribeClustersFluentBuilder&& config_override(config::Builder builder) && {
        config_override_ = std::move(builder);
        return std::move(*this);
    }
    const DescribeClustersInput& input() const noexcept { return inner_; }
    /// Runs the operation when first awaited; the builder is moved into the coroutine.
    static boost::asio::awaitable<SendResult> send(DescribeClustersFluentBuilder builder);

private:
    std::shared_ptr<const client::Handle> handle_;
    DescribeClustersInput inner_;
    std::optional<config::Builder> config_override_;
};

}  // namespace orv_sdk_keyvorav2::operation::describe_clusters
