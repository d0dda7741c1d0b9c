// The connector layers beneath the pool: TCP with name resolution, the inner connector (per URI
// scheme), the proxy step and the connect time-out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_http_client/client/proxy.hpp"
#include "orv_kestro_http_client/client/stream.hpp"
#include "orv_kestro_runtime_api/client/dns.hpp"

namespace orv_kestro_http_client::client::connect {

struct TcpSettings {
    bool nodelay = false;
    std::optional<std::string> interface;
    /// Absent: the run time's own resolver.
    std::optional<orv_kestro_runtime_api::client::dns::SharedDnsResolver> dns;
    /// Times the 300 ms head start of the first address family (absent: one address at a time).
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep;
};

/// "http" over TCP; "https" over TCP and the TLS step (an error without one); any other scheme
/// fails with "unsupported scheme {}", a URI without one with "missing scheme".
class InnerConnector final : public stream::Connect {
public:
    InnerConnector(TcpSettings tcp, std::shared_ptr<const stream::TlsHandshake> tls)
        : tcp_(std::move(tcp)), tls_(std::move(tls)) {}
    /// TLS offers "h2" then "http/1.1".
    boost::asio::awaitable<stream::ConnectResult> call(
        const orv_kestro_runtime_api::http::Uri& uri) const override;
    /// TLS offers exactly `alpn` (none when empty).
    boost::asio::awaitable<stream::ConnectResult> connect(const orv_kestro_runtime_api::http::Uri& uri,
                                                          std::vector<std::string> alpn) const;
    const std::shared_ptr<const stream::TlsHandshake>& tls() const noexcept { return tls_; }

private:
    TcpSettings tcp_;
    std::shared_ptr<const stream::TlsHandshake> tls_;
};

/// The proxy step: a destination the matcher sends through a proxy is connected to the proxy
/// (plain "http" destinations), or reached through a CONNECT tunnel opened on it ("https"
/// destinations), with a TLS session to the destination inside the tunnel.
class HttpsTunnelConnector final : public stream::Connect {
public:
    HttpsTunnelConnector(std::shared_ptr<const proxy::ProxyMatcher> matcher,
                         std::shared_ptr<const InnerConnector> inner)
        : matcher_(std::move(matcher)), inner_(std::move(inner)) {}
    boost::asio::awaitable<stream::ConnectResult> call(
        const orv_kestro_runtime_api::http::Uri& uri) const override;

private:
    std::shared_ptr<const proxy::ProxyMatcher> matcher_;
    std::shared_ptr<const InnerConnector> inner_;
};

/// Longest tunnel reply head accepted.
inline constexpr std::size_t kTunnelHeadLimit = 8192;

/// The connect time-out ("HTTP connect") around every new connection.
class TimeoutConnector final : public stream::Connect {
public:
    using Limit = std::pair<orv_kestro_async::sleep::SharedAsyncSleep, std::chrono::nanoseconds>;
    TimeoutConnector(std::shared_ptr<const stream::Connect> inner, std::optional<Limit> limit)
        : inner_(std::move(inner)), limit_(std::move(limit)) {}
    boost::asio::awaitable<stream::ConnectResult> call(
        const orv_kestro_runtime_api::http::Uri& uri) const override;
    bool has_limit() const noexcept { return limit_.has_value(); }

private:
    std::shared_ptr<const stream::Connect> inner_;
    std::optional<Limit> limit_;
};

}  // namespace orv_kestro_http_client::client::connect
