// The pooled HTTP client beneath the adapter: HTTP/1.1, or HTTP/2 on connections that negotiated
// it (http2.hpp), one HTTP/2 connection per destination carrying every request at once. Connections are
// pooled per destination (scheme, host, port); idle ones are watched, and one the peer closed is never handed
// out. A connection goes back to the pool only after its response body was read to the end, and never after
// "Connection: close", HTTP/1.0, a poison or bytes that followed the response.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http2.hpp"
#include "orv_kestro_http_client/client/stream.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"

namespace orv_kestro_http_client::client::http1 {

struct PoolSettings {
    std::optional<std::chrono::nanoseconds> idle_timeout;
    std::optional<std::size_t> max_idle_per_host;
    /// Every connection speaks HTTP/2 from its first byte (prior knowledge), TLS or not.
    bool http2_only = false;
    /// The time idle ages are read from, and the sleep of an idle HTTP/2 session's timer.
    http2::IdleClock clock;
};

/// Longest response head accepted (status line and fields), and likewise the longest chunk-size
/// line (with its extensions) and trailer section of a chunked body.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

class Pool;

/// A handle on the pool and the connector; copies share both, and may send from any thread at once
/// (the pool is locked; each caller's own work runs on its executor, which must not run two of its
/// handlers at once: a strand, or an event loop that one thread runs).
class Client {
public:
    Client(std::shared_ptr<const stream::Connect> connector, PoolSettings settings);
    /// Sends the request on a pooled or new connection and completes once the response head has
    /// arrived; the response body streams from the connection. A CaptureMarker in the request's
    /// extensions receives the connection.
    boost::asio::awaitable<
        std::expected<orv_kestro_runtime_api::http::NativeResponse, orv_kestro_types::BoxError>>
    send(orv_kestro_runtime_api::http::NativeRequest request) const;
    /// Idle connections currently pooled (all destinations).
    std::size_t idle_count() const;
    /// HTTP/2 connections currently pooled (all destinations).
    std::size_t http2_count() const;

private:
    std::shared_ptr<const stream::Connect> connector_;
    PoolSettings settings_;
    std::shared_ptr<Pool> pool_;
};

}  // namespace orv_kestro_http_client::client::http1
