// HTTP/2 connections of the pool: a client session over a connected stream, carrying any number
// of requests at once, from any thread. The connection's background tasks (on a strand of the
// session's own) read and write frames; each request waits for its own response head on its own
// executor, and its body streams from the frames that arrive, the flow-control window reopening as
// the body is read. A GOAWAY, a stream reset and a broken connection reach the waiting request as
// the transport's error facts. One lock per session guards the nghttp2 session and its streams.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_http_client/client/connection.hpp"
#include "orv_kestro_http_client/client/stream.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"

namespace orv_kestro_http_client::client::http2 {

class Session;

/// Where the pool reads the time when it judges how long a connection has been idle, and what an
/// idle HTTP/2 session's timer sleeps on. By default the monotonic clock and the run time's timer.
/// Only differences between the time source's readings count, so its epoch does not matter.
struct IdleClock {
    std::optional<orv_kestro_async::time::SharedTimeSource> time_source;
    orv_kestro_async::sleep::SharedAsyncSleep sleep{orv_kestro_async::sleep::TimerSleep()};
    /// The current reading, as time since the source's epoch.
    std::chrono::nanoseconds now() const;
};

class Connection {
public:
    /// Sends the connection preface and settings and starts the background task. A connection
    /// without open streams for `idle_timeout` (slept on `clock`) closes (GOAWAY, then the socket)
    /// when that time runs out; without a time-out it stays open. (A pooled idle HTTP/1.1
    /// connection has no timer: the pool closes it when it finds it too old as it would hand it
    /// out, or when the connector is dropped.) Memory that nghttp2 or the background task cannot
    /// have fails the attempt with std::bad_alloc, the stream closed.
    static boost::asio::awaitable<std::shared_ptr<Connection>> start(
        std::unique_ptr<stream::Stream> io, stream::ConnectionFacts facts,
        std::optional<std::chrono::nanoseconds> idle_timeout = std::nullopt, IdleClock clock = {});
    ~Connection();

    /// False once the connection is closed, refused new streams (GOAWAY), was poisoned or is
    /// spent (`stream::Stream::spent`: over TLS, an alert either way or a renegotiation request
    /// after the handshake), and while it has been idle for its whole idle time-out (also before
    /// its timer has run). The pool lets go of such a session when it next looks for one for its
    /// destination; it closes once its open streams are done.
    bool takes_new_streams() const;
    /// The pool lets go of the connection: it closes once its open streams are done.
    void retire();
    /// Sends one request on a new stream; completes with the response head, the body streaming.
    /// A CaptureMarker in the request's extensions receives this connection.
    boost::asio::awaitable<
        std::expected<orv_kestro_runtime_api::http::NativeResponse, orv_kestro_types::BoxError>>
    send(orv_kestro_runtime_api::http::NativeRequest request);

    const stream::ConnectionFacts& facts() const noexcept;
    /// Streams currently open (sent and not yet finished on both sides).
    std::size_t open_streams() const;

private:
    explicit Connection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    std::shared_ptr<Session> session_;
};

}  // namespace orv_kestro_http_client::client::http2
