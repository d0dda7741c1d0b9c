// The SDK's default HTTP client: one connector (and so one connection pool) per distinct
// connector settings, built on first use and kept for the client's life.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "orv_kestro_http_client/client/connector.hpp"
#include "orv_kestro_runtime_api/client/dns.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"

namespace orv_kestro_http_client::client::caching {

using orv_kestro_runtime_api::client::http_client::ConnectorMetadata;
using orv_kestro_runtime_api::client::http_client::HttpConnectorSettings;
using orv_kestro_runtime_api::client::http_client::SharedHttpClient;
using orv_kestro_runtime_api::client::http_client::SharedHttpConnector;

/// The settings a default client is made from.
/// Thread safety: a plain value. Distinct objects: safe. Shared objects: unsafe while one is
/// changed; reading one from several threads is safe.
struct HttpClientBuilder {
    std::optional<connector::ClientBuilder> client_builder;
    connector::PoolIdleTimeout pool_idle_timeout = connector::PoolIdleTimeout::unset();
};

/// Builds a connector for (behaviour-version index, settings, components).
using ConnectorFactory = std::function<connector::Connector(
    std::uint8_t, const std::optional<HttpConnectorSettings>&,
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents*)>;

/// Thread safety: distinct objects: safe. Shared objects: safe; calls on several threads at once
/// (one io_context run by several threads) share it, its connectors and their pools. The connector
/// cache is under a shared mutex: `http_connector` finds a connector under the shared lock and
/// builds a missing one under the exclusive lock (the factory runs there). A connector's `call`
/// carries the executor rule stated at `connector::Connector`.
class CachingHttpClient final : public orv_kestro_runtime_api::client::http_client::HttpClient {
public:
    /// The factory is new_connector over `dns` and the process environment.
    static SharedHttpClient build(HttpClientBuilder builder, std::uint8_t behavior_version_index,
                                  orv_kestro_runtime_api::client::dns::SharedDnsResolver dns);
    CachingHttpClient(connector::ClientBuilder client_builder, std::uint8_t behavior_version_index,
                      ConnectorFactory factory)
        : client_builder_(std::move(client_builder)),
          index_(behavior_version_index),
          factory_(std::move(factory)) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    SharedHttpConnector http_connector(
        const HttpConnectorSettings& settings,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components)
        const override;
    orv_kestro_runtime_api::client::Fallible validate_base_client_config(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder& components,
        const orv_kestro_types::config_bag::ConfigBag& cfg) const override;
    orv_kestro_runtime_api::client::Fallible validate_final_config(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
        const orv_kestro_types::config_bag::ConfigBag& cfg) const override;
    std::optional<ConnectorMetadata> connector_metadata() const override;

    const connector::ClientBuilder& client_builder() const noexcept { return client_builder_; }

private:
    struct KeyHash {
        std::size_t operator()(const HttpConnectorSettings& s) const noexcept;
    };
    mutable std::shared_mutex mutex_;
    mutable std::unordered_map<HttpConnectorSettings, SharedHttpConnector, KeyHash> cache_;
    connector::ClientBuilder client_builder_;
    std::uint8_t index_;
    ConnectorFactory factory_;
};

/// A new default client of the current HTTP stack with an empty cache.
SharedHttpClient new_default_http_client(std::uint8_t behavior_version_index,
                                         orv_kestro_runtime_api::client::dns::SharedDnsResolver dns);

}  // namespace orv_kestro_http_client::client::caching
