// The connection seam: a connected byte stream (plain TCP or TLS) with the facts the pool
// and the connection metadata read, and the connector interface that makes one for a URI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "orv_kestro_runtime_api/client/connection.hpp"
#include "orv_kestro_runtime_api/http/uri.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_http_client::client::stream {

using orv_kestro_runtime_api::client::connection::SocketAddr;

/// The protocol the connection speaks (HTTP/2 only when a TLS handshake negotiated "h2").
enum class Protocol { Http1, Http2 };

/// Both socket addresses of a TCP connection (recorded only when both could be read).
struct HttpInfo {
    SocketAddr remote_addr;
    SocketAddr local_addr;
};

/// Thread safety of HttpInfo and ConnectionFacts: plain values. Distinct objects: safe. Shared
/// objects: unsafe while one is changed; reading one from several threads is safe.
struct ConnectionFacts {
    bool is_proxied = false;
    std::optional<HttpInfo> http_info;
    Protocol protocol = Protocol::Http1;
};

/// A stream's own failures, besides the operating system's.
enum class StreamError {
    /// The peer's side ended without the end its protocol requires (a TLS session closed by the
    /// transport, without close_notify): what came before may be cut short.
    Truncated = 1,
};
const boost::system::error_category& stream_category() noexcept;
boost::system::error_code make_error_code(StreamError e) noexcept;

/// A connected byte stream. Operations complete with an error code; a cancelled wait throws
/// operation_aborted like every other wait.
/// Thread safety: distinct objects: safe. Shared objects: unsafe; one user at a time, and one
/// operation of each direction at a time (a read and a write may wait together). The pool keeps to
/// that: an HTTP/1.1 connection is used by one request at a time, on that request's executor, and
/// only under the pool's lock while it is idle; an HTTP/2 session uses its stream only from the
/// loops and timer on its own strand. `spent` alone may be asked from any thread meanwhile. Each
/// waiting operation runs on the awaiting coroutine's executor, which never runs two of its
/// handlers at once, and its cancellation is emitted there. `watch_idle`'s callback may run on any
/// thread that runs the stream's io_context.
class Stream {
public:
    virtual ~Stream() = default;
    /// Reads at least one byte; 0 bytes means the peer closed its side. A TLS stream whose peer
    /// closed without close_notify fails with StreamError::Truncated instead.
    virtual boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
        std::span<char> into) = 0;
    /// Writes every byte of every piece, in order, after whatever the stream still holds back (a
    /// TLS stream: the flight that ended its handshake); with no pieces, only that.
    virtual boost::asio::awaitable<boost::system::error_code> write_all(
        std::span<const std::string_view> pieces) = 0;
    /// Closes the connection (both directions); further operations fail.
    virtual void close() noexcept = 0;
    /// Ends both directions of the connection at once, from any thread, also while an operation is
    /// under way on another: what waits (a write the peer does not read, a read) fails or ends. The
    /// stream still has to be closed; a close must not run meanwhile.
    virtual void abort() noexcept {}
    /// Writes what the connection takes at once, without waiting (a closing alert); the rest is lost.
    virtual void send_now(std::string_view bytes) noexcept { (void)bytes; }
    virtual ConnectionFacts facts() const = 0;
    /// For an idle connection: true when the peer closed it or sent something unasked, so it must
    /// not carry another request (a TLS stream: also once an alert went either way or a
    /// renegotiation request came after its handshake). Never waits.
    virtual bool idle_unusable() = 0;
    /// True once the connection must carry no new request, whatever it carries now (a TLS stream:
    /// an alert went either way, or a renegotiation request came, after its handshake). Reads
    /// nothing and never waits, so it may be asked while requests are under way.
    virtual bool spent() const { return false; }
    /// For an idle connection: calls `on_event` once when the peer closes it or sends something
    /// (not when `unwatch` stopped the watch first). The callback may run after the stream is gone.
    virtual void watch_idle(std::function<void()> on_event) = 0;
    virtual void unwatch() noexcept = 0;
    /// What lies behind the last failed read or write when the stream knows more than its error
    /// code (a TLS stream: libssl's reason); null otherwise. Taking it clears it.
    virtual orv_kestro_types::BoxError take_failure() { return nullptr; }
};

/// What a connector hands back: the stream and whether it leads through a proxy (a value, owned by
/// one user).
struct ConnectedStream {
    std::unique_ptr<Stream> io;
    bool is_proxied = false;
};

using ConnectResult = std::expected<ConnectedStream, orv_kestro_types::BoxError>;

/// Makes a connection for a URI (the connector the pool calls for every new connection).
/// Thread safety: distinct objects: safe. Shared objects: safe; `call` is const, and the pool calls
/// one connector from requests on several threads at once (every implementation here is safe so).
class Connect {
public:
    virtual ~Connect() = default;
    /// Run the call in a coroutine whose executor never runs two of
    /// its handlers at once (a strand of its own, or an event loop one thread runs): its own work
    /// runs there, and its cancellation must be emitted there.
    /// A cancelled call closes the connection it was making.
    virtual boost::asio::awaitable<ConnectResult> call(
        const orv_kestro_runtime_api::http::Uri& uri) const = 0;
};

/// The TLS step of the inner connector: a client session over `stream` for the server identity
/// (a DNS name or an IP address) offering the ALPN protocols in order. The port tells servers on
/// one host apart (a session is resumed only with the server that issued it).
/// Thread safety: distinct objects: safe. Shared objects: safe; `handshake` is const and serves the
/// connections of several threads at once (the TLS configuration's own state is locked).
class TlsHandshake {
public:
    virtual ~TlsHandshake() = default;
    /// Run the call in a coroutine whose executor never runs two of
    /// its handlers at once (a strand of its own, or an event loop one thread runs): its own work
    /// runs there, and its cancellation must be emitted there.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<Stream>, orv_kestro_types::BoxError>>
    handshake(std::unique_ptr<Stream> stream, std::string server_name, std::uint16_t port,
              std::vector<std::string> alpn) const = 0;
};

}  // namespace orv_kestro_http_client::client::stream

template <>
struct boost::system::is_error_code_enum<orv_kestro_http_client::client::stream::StreamError>
    : std::true_type {};
