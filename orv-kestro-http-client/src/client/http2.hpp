// HTTP/2 connections of the pool: a client session over a connected stream, carrying any number
// of requests at once, from any thread. The connection's background tasks (on a strand of the
// session's own) read and write frames; each request waits for its own response head on its own
// executor, and its body streams from the frames that arrive, the flow-control window reopening as
// the body is read. A GOAWAY, a stream reset and a broken connection reach the waiting request as
// the transport's error facts. One lock per session guards the nghttp2 session and its streams.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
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
class Reservation;

using SendResult = std::expected<orv_kestro_runtime_api::http::NativeResponse, orv_kestro_types::BoxError>;

/// Where the pool reads the time when it judges how long a connection has been idle, and what an
/// idle HTTP/2 session's timer sleeps on. By default the monotonic clock and the run time's timer.
/// Only differences between the time source's readings count, so its epoch does not matter.
struct IdleClock {
    std::optional<orv_kestro_async::time::SharedTimeSource> time_source;
    orv_kestro_async::sleep::SharedAsyncSleep sleep{orv_kestro_async::sleep::TimerSleep()};
    /// The current reading, as time since the source's epoch.
    std::chrono::nanoseconds now() const;
};

/// A new stream a connection promised to one request (Connection::reserve): while it is held the
/// connection does not close for idleness, and the pool letting go of it does not close it either.
/// Dropped unused, the promise lapses. Holding one counts as using the connection.
class Reservation {
public:
    Reservation(Reservation&& other) noexcept : session_(std::move(other.session_)) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();

private:
    friend class Connection;
    friend class Session;
    friend boost::asio::awaitable<std::optional<SendResult>> send(
        Reservation reservation, orv_kestro_runtime_api::http::NativeRequest& request,
        std::function<void()> submitted);
    explicit Reservation(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    std::shared_ptr<Session> session_;  // null once moved from or taken up by send
};

class Connection {
public:
    /// Sends the connection preface and settings and starts the background task. A connection
    /// without open (or promised) streams for `idle_timeout` (slept on `clock`) closes (GOAWAY, then
    /// the socket) when that time runs out; without a time-out it stays open. (A pooled idle HTTP/1.1
    /// connection has no timer: the pool closes it when it finds it too old as it would hand it
    /// out, or when the connector is dropped.) Once nothing holds the connection any longer (this
    /// handle, a reservation, a request under way or a response body), it closes at once: the frames
    /// due go out only as far as the socket takes them without waiting, and a write under way (which
    /// never ends when the peer stopped reading) is given up. Memory that nghttp2 or the background
    /// task cannot have fails the attempt with std::bad_alloc, the stream closed.
    struct Started;
    static boost::asio::awaitable<Started> start(
        std::unique_ptr<stream::Stream> io, stream::ConnectionFacts facts,
        std::optional<std::chrono::nanoseconds> idle_timeout = std::nullopt, IdleClock clock = {});
    ~Connection();

    /// False once the connection is closed, refused new streams (GOAWAY), was poisoned or is
    /// spent (`stream::Stream::spent`: over TLS, an alert either way or a renegotiation request
    /// after the handshake), and while it has been idle for its whole idle time-out (also before
    /// its timer has run). The pool lets go of such a session when it next looks for one for its
    /// destination; it closes once its open streams are done.
    bool takes_new_streams() const;
    /// Promises a new stream to the next request when the connection takes new streams; nothing
    /// otherwise. Safe from any thread, also under the pool's lock (the session's lock comes after it).
    std::optional<Reservation> reserve();
    /// The pool lets go of the connection: it closes once its open and promised streams are done.
    void retire();

    const stream::ConnectionFacts& facts() const noexcept;
    /// Streams currently open (sent and not yet finished on both sides).
    std::size_t open_streams() const;

private:
    explicit Connection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
    // The connection and the first stream's promise, over a session whose loops run.
    static Started users_of(std::shared_ptr<Session> session);
    std::shared_ptr<Session> session_;
};

/// A new connection, and its first stream promised to the request it was made for: its idle clock
/// starts only once that promise is used up or dropped.
struct Connection::Started {
    std::shared_ptr<Connection> connection;
    Reservation first;
};

/// Sends one request on the stream `reservation` promised; completes with the response head, the
/// body streaming. A CaptureMarker in the request's extensions receives the connection. When the
/// connection no longer takes the stream (it received a GOAWAY, failed, was poisoned or is spent
/// since the promise, or nghttp2 dropped its HEADERS unsent because a GOAWAY came in first),
/// completes with nothing and nothing of the request written: the request is left to go on another
/// connection (with its body afresh when some of it was read; a body that cannot be read again
/// fails the request instead, with the GOAWAY's error). Otherwise the request is used up.
/// `submitted`, when given, runs once the stream is opened (its HEADERS queued first of the streams
/// opened after it), before anything of the request is written, with no lock held. `request` must
/// outlive the awaitable; pass the reservation in a statement of its own.
boost::asio::awaitable<std::optional<SendResult>> send(Reservation reservation,
                                                       orv_kestro_runtime_api::http::NativeRequest& request,
                                                       std::function<void()> submitted = {});

}  // namespace orv_kestro_http_client::client::http2
