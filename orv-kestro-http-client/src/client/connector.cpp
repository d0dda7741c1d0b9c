/*
 * Assembles a connector from the inside out: TCP and TLS, the proxy step, the connect time-out,
 * the pooling HTTP client and, outermost, the adapter with the read time-out. new_connector
 * translates the run time's settings into a ConnectorBuilder and passes it to build_connector,
 * which supplies defaults for what is absent. The layers are shared as pointers to const, and each
 * one takes over the layer beneath it by move, so a local is spent once the next layer exists.
 */
#include "orv_kestro_http_client/client/connector.hpp"

#include "adapter.hpp"
#include "connect.hpp"
#include "http1.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_http_client::client::connector {

void Connector::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Connector").field("adapter", *adapter_).finish();
}

// A TLS handshake set in the builder wins; tls_context is read only without one.
Connector build_connector(ConnectorBuilder builder) {
    connect::TcpSettings tcp;
    tcp.nodelay = builder.enable_tcp_nodelay;
    tcp.interface = builder.interface;
    tcp.dns = builder.dns;
    // The fallbacks end in a timer-based sleep, so TCP has a sleep here in any case and the first
    // address family gets its head start.
    tcp.sleep = builder.sleep_impl ? *builder.sleep_impl
                                   : orv_kestro_async::sleep::default_async_sleep().value_or(
                                         SharedAsyncSleep(orv_kestro_async::sleep::TimerSleep()));
    const proxy::ProxyConfig proxy_config =
        builder.proxy_config ? *builder.proxy_config : proxy::ProxyConfig::disabled();
    // One TLS configuration serves direct connections, proxies and tunnels: ALPN is per connection.
    std::shared_ptr<const stream::TlsHandshake> tls =
        builder.tls ? builder.tls : tls::tls_handshake(tls::tls_client_config(builder.tls_context));
    auto inner = std::make_shared<const connect::InnerConnector>(std::move(tcp), std::move(tls));
    // Stays null when proxies are disabled; the tunnel connector is part of the chain either way.
    std::shared_ptr<const proxy::ProxyMatcher> tunnel_matcher;
    if (proxy_config.kind() != proxy::ProxyConfig::Kind::Disabled) {
        tunnel_matcher =
            std::make_shared<const proxy::ProxyMatcher>(proxy::ProxyMatcher::from_config(proxy_config));
    }
    auto proxied =
        std::make_shared<const connect::HttpsTunnelConnector>(std::move(tunnel_matcher), std::move(inner));

    // A supplied client_builder replaces the pool settings as a whole: pool_idle_timeout is then
    // ignored.
    const ClientBuilder client_builder = builder.client_builder
                                             ? *builder.client_builder
                                             : ClientBuilder::with_idle_timeout(builder.pool_idle_timeout);
    // Resolved a second time because tcp, with its own sleep, was moved into the inner connector
    // above.
    SharedAsyncSleep sleep = builder.sleep_impl
                                 ? *builder.sleep_impl
                                 : orv_kestro_async::sleep::default_async_sleep().value_or(
                                       SharedAsyncSleep(orv_kestro_async::sleep::TimerSleep()));
    std::optional<connect::TimeoutConnector::Limit> connect_limit;
    if (builder.connector_settings && builder.connector_settings->connect_timeout) {
        connect_limit.emplace(sleep, *builder.connector_settings->connect_timeout);
    }
    // The time-out wraps the proxy step, so the limit spans TCP, tunnel and TLS together. The
    // client calls this chain only for new connections; a request on a pooled one never meets the
    // limit.
    auto timed =
        std::make_shared<const connect::TimeoutConnector>(std::move(proxied), std::move(connect_limit));
    http1::Client client(
        std::move(timed),
        http1::PoolSettings{client_builder.pool_idle_timeout, client_builder.max_idle_per_host,
                            client_builder.http2_only, http2::IdleClock{builder.time_source, sleep}});

    std::optional<adapter::Adapter::Limit> read_limit;
    if (builder.connector_settings && builder.connector_settings->read_timeout) {
        // The last use of sleep, hence the move; the connect limit and the idle clock took their
        // copies before.
        read_limit.emplace(std::move(sleep), *builder.connector_settings->read_timeout);
    }
    std::shared_ptr<const proxy::ProxyMatcher> adapter_matcher;
    // Tests the builder's option, not the resolved proxy_config: a configuration explicitly set to
    // disabled gives a matcher here, while tunnel_matcher stays null.
    if (builder.proxy_config) {
        adapter_matcher = std::make_shared<const proxy::ProxyMatcher>(
            proxy::ProxyMatcher::from_config(*builder.proxy_config));
    }
    return Connector(std::make_shared<const adapter::Adapter>(std::move(client), std::move(read_limit),
                                                              std::move(adapter_matcher)));
}

Connector new_connector(
    std::uint8_t behavior_version_index, const std::optional<HttpConnectorSettings>& settings,
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents* components,
    SharedDnsResolver dns, proxy::EnvLookup env) {
    ConnectorBuilder builder;
    builder.dns = std::move(dns);
    builder.connector_settings = settings;
    if (components != nullptr) {
        // Idle ages stay on the monotonic clock: the components' time source is a wall clock.
        if (auto sleep = components->sleep_impl()) builder.sleep_impl = std::move(*sleep);
    }
    // Index 2 still disables proxies; from 3 on they come from the environment, read through env.
    builder.proxy_config = behavior_version_index <= 2 ? proxy::ProxyConfig::disabled()
                                                       : proxy::ProxyConfig::from_environment(std::move(env));
    return build_connector(std::move(builder));
}

}  // namespace orv_kestro_http_client::client::connector
