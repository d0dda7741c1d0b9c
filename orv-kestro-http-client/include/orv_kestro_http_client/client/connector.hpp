// Building a connector: the TCP connector with name resolution, the inner connector ("http", and
// "https" through the TLS configuration), the proxy step with its CONNECT tunnels, the connect time-out, the
// pooled HTTP/1 client and the read time-out, assembled into the Adapter that sends one request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_http_client/client/proxy.hpp"
#include "orv_kestro_http_client/client/stream.hpp"
#include "orv_kestro_http_client/client/tls/roots.hpp"
#include "orv_kestro_runtime_api/client/dns.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"

namespace orv_kestro_http_client::client::connector {

using orv_kestro_async::sleep::SharedAsyncSleep;
using orv_kestro_async::time::SharedTimeSource;
using orv_kestro_runtime_api::client::dns::SharedDnsResolver;
using orv_kestro_runtime_api::client::http_client::ConnectorResult;
using orv_kestro_runtime_api::client::http_client::HttpConnector;
using orv_kestro_runtime_api::client::http_client::HttpConnectorSettings;

/// Idle time-out of pooled connections: unset keeps the 90-second default.
/// Thread safety: an immutable value. Distinct objects: safe. Shared objects: safe.
class PoolIdleTimeout {
public:
    static PoolIdleTimeout unset() { return PoolIdleTimeout(State::Unset, {}); }
    static PoolIdleTimeout disabled() { return PoolIdleTimeout(State::Disabled, {}); }
    static PoolIdleTimeout set(std::chrono::nanoseconds d) { return PoolIdleTimeout(State::Set, d); }
    /// The effective time-out (nothing: idle connections never expire).
    std::optional<std::chrono::nanoseconds> effective() const noexcept {
        if (state_ == State::Disabled) return std::nullopt;
        if (state_ == State::Set) return value_;
        return std::chrono::seconds(90);
    }

private:
    enum class State { Unset, Disabled, Set };
    PoolIdleTimeout(State s, std::chrono::nanoseconds v) : state_(s), value_(v) {}
    State state_;
    std::chrono::nanoseconds value_{};
};

/// The settings of the pooled HTTP client.
/// Thread safety: a plain value. Distinct objects: safe. Shared objects: unsafe while one is
/// changed; reading one from several threads is safe.
struct ClientBuilder {
    /// Idle connections past this age are closed instead of reused.
    std::optional<std::chrono::nanoseconds> pool_idle_timeout = std::chrono::seconds(90);
    /// Idle connections kept per destination (nothing: unlimited).
    std::optional<std::size_t> max_idle_per_host;
    /// Speak HTTP/2 on every connection without negotiating it (prior knowledge); off by default,
    /// when HTTP/2 is used exactly where the TLS handshake selected "h2".
    bool http2_only = false;
    /// The client builder of a default client, with the given idle time-out.
    static ClientBuilder with_idle_timeout(PoolIdleTimeout idle) {
        ClientBuilder b;
        b.pool_idle_timeout = idle.effective();
        return b;
    }
};

/// What `build_connector` assembles a connector from.
/// Thread safety: a plain value. Distinct objects: safe. Shared objects: unsafe while one is
/// changed; reading one from several threads is safe. The handles it holds (sleep, time source,
/// resolver, TLS step) must be safe to share, as the ones of this system are.
class ConnectorBuilder {
public:
    std::optional<ClientBuilder> client_builder;
    std::optional<proxy::ProxyConfig> proxy_config;
    /// Trust anchors of the TLS configuration (the operating system's roots by default).
    tls::roots::TrustStore tls_context;
    /// A TLS step to use instead of the one made from `tls_context` (tests over another context).
    std::shared_ptr<const stream::TlsHandshake> tls;
    /// Network interface outgoing sockets are bound to.
    std::optional<std::string> interface;
    PoolIdleTimeout pool_idle_timeout = PoolIdleTimeout::unset();
    std::optional<HttpConnectorSettings> connector_settings;
    /// The sleep of the connect and read time-outs, of the other address family's head start and of
    /// the timers of idle HTTP/2 sessions (absent: the run time's timer).
    std::optional<SharedAsyncSleep> sleep_impl;
    /// Where the pool reads the time when it judges how long a connection has been idle (absent:
    /// the monotonic clock). Only differences between its readings count: a test's manual clock
    /// can stand in, together with its sleep as `sleep_impl`.
    std::optional<SharedTimeSource> time_source;
    bool enable_tcp_nodelay = false;
    /// Host-name resolution (absent: the run time's own resolver).
    std::optional<SharedDnsResolver> dns;
};

/// The built connector: every call goes to its adapter.
/// Thread safety: distinct objects: safe. Shared objects: safe; copies of its adapter share one
/// pool, and calls on several threads may use it at once. The connector and its connections belong
/// to the io_context they were made on and must be dropped before it.
class Connector final : public HttpConnector {
public:
    explicit Connector(std::shared_ptr<const HttpConnector> adapter) : adapter_(std::move(adapter)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    /// Sends one request. Run the call in a coroutine whose executor never runs two of
    /// its handlers at once (a strand of its own, or an event loop one thread runs): its own work runs
    /// there, and its cancellation must be emitted there.
    boost::asio::awaitable<ConnectorResult> call(
        orv_kestro_runtime_api::http::Request request) const override {
        return adapter_->call(std::move(request));
    }
    const HttpConnector& adapter() const noexcept { return *adapter_; }

private:
    std::shared_ptr<const HttpConnector> adapter_;
};

/// Assembles the layers in their fixed order.
Connector build_connector(ConnectorBuilder builder);

/// The connector factory of the caching client: time-outs from `settings`, the sleep of the
/// components, proxies from the environment for behaviour-version index 3 and up (none below).
Connector new_connector(
    std::uint8_t behavior_version_index, const std::optional<HttpConnectorSettings>& settings,
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents* components,
    SharedDnsResolver dns, proxy::EnvLookup env = proxy::process_env());

}  // namespace orv_kestro_http_client::client::connector
