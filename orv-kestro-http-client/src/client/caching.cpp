/*
 * Keeps one connector per distinct set of connector settings and hands out shared handles to it.
 * build packs the DNS resolver into a factory, and http_connector runs that factory the first time
 * some settings are asked for, then answers from the cache. The cache is guarded by a shared
 * mutex: lookups and debug output take it shared, a build takes it exclusively. Validation of the
 * base configuration runs the same factory once without touching the cache.
 */
#include "orv_kestro_http_client/client/caching.hpp"

#include <mutex>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::client::caching {

namespace {

constexpr std::string_view kCachingTarget = "orv_kestro_http_client::client::caching";
constexpr std::string_view kMachineryName = "orv-http1";

// The result depends on the order of the calls, so swapping the connect and read time-outs
// normally gives another hash.
std::size_t mix(std::size_t seed, std::size_t v) noexcept {
    return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A set time-out always hashes to an odd number and an absent one to 0, so a time-out of zero
// length (0 * 2 + 1 = 1 where the integer hash is the identity) stays distinct from none.
std::size_t hash_timeout(const std::optional<std::chrono::nanoseconds>& t) noexcept {
    return t ? std::hash<std::int64_t>()(t->count()) * 2 + 1 : 0;
}

}  // namespace

std::size_t CachingHttpClient::KeyHash::operator()(const HttpConnectorSettings& s) const noexcept {
    return mix(mix(0, hash_timeout(s.connect_timeout)), hash_timeout(s.read_timeout));
}

SharedHttpClient CachingHttpClient::build(HttpClientBuilder builder, std::uint8_t behavior_version_index,
                                          orv_kestro_runtime_api::client::dns::SharedDnsResolver dns) {
    connector::ClientBuilder client_builder =
        builder.client_builder ? *builder.client_builder
                               : connector::ClientBuilder::with_idle_timeout(builder.pool_idle_timeout);
    // The resolver is captured by value, so connectors built later, long after build has returned,
    // still share it.
    ConnectorFactory factory =
        [dns = std::move(dns)](
            std::uint8_t index, const std::optional<HttpConnectorSettings>& settings,
            const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents* components) {
            return connector::new_connector(index, settings, components, dns);
        };
    return SharedHttpClient(std::make_shared<const CachingHttpClient>(
        std::move(client_builder), behavior_version_index, std::move(factory)));
}

void CachingHttpClient::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // Reading the size needs the lock because another thread may be inserting a connector.
    std::shared_lock lock(mutex_);
    f.debug_struct("CachingHttpClient")
        .field("connector_cache", std::to_string(cache_.size()) + " connectors")
        .field("client_builder", std::string_view("ClientBuilder"))
        .finish();
}

// The cache key is the settings alone: the components are used only when a connector is built, and
// later callers with equal settings receive that same connector.
SharedHttpConnector CachingHttpClient::http_connector(
    const HttpConnectorSettings& settings,
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components) const {
    const HttpConnectorSettings key = settings;
    {
        // The common case, a connector that already exists, lets callers proceed side by side.
        std::shared_lock lock(mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    // Looked up again because another thread may have inserted the connector between the release
    // of the shared lock and this exclusive one.
    if (cache_.find(key) == cache_.end()) {
        const auto time_source = components.time_source();
        std::optional<orv_kestro_async::time::SystemTime> start;
        if (time_source) start = time_source->now();
        // Runs under the exclusive lock, so equal settings are built once while other callers
        // wait. If the factory throws, nothing has been cached and the next call tries again.
        connector::Connector built = factory_(index_, key, &components);
        if (time_source && start) {
            const auto end = time_source->now();
            // A system clock can be set back during the build; the duration is then not logged.
            if (end >= *start) {
                ORV_DEBUG(kCachingTarget,
                          "new connector created in " +
                              orv_kestro_types::debug::duration_text(
                                  std::chrono::duration_cast<std::chrono::nanoseconds>(end - *start)));
            }
        }
        cache_.emplace(key,
                       SharedHttpConnector(std::make_shared<const connector::Connector>(std::move(built))));
    }
    auto it = cache_.find(key);
    if (it == cache_.end()) orv_kestro_types::fatal("cache populated above");
    return it->second;
}

orv_kestro_runtime_api::client::Fallible CachingHttpClient::validate_base_client_config(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder&,
    const orv_kestro_types::config_bag::ConfigBag&) const {
    // Builds (and drops) one connector, so everything a build reads is read at client construction.
    (void)factory_(index_, std::nullopt, nullptr);
    return {};
}

orv_kestro_runtime_api::client::Fallible CachingHttpClient::validate_final_config(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&,
    const orv_kestro_types::config_bag::ConfigBag&) const {
    return {};
}

std::optional<ConnectorMetadata> CachingHttpClient::connector_metadata() const {
    return ConnectorMetadata{std::string(kMachineryName), std::string("1.x")};
}

SharedHttpClient new_default_http_client(std::uint8_t behavior_version_index,
                                         orv_kestro_runtime_api::client::dns::SharedDnsResolver dns) {
    ORV_TRACE(kCachingTarget, "creating a new default HTTP client of the current generation");
    return CachingHttpClient::build(HttpClientBuilder{}, behavior_version_index, std::move(dns));
}

}  // namespace orv_kestro_http_client::client::caching
