/*
 * Opens the byte streams that HTTP requests travel on: plain TCP, TLS over TCP, or TLS inside a
 * proxy's CONNECT tunnel. InnerConnector checks the scheme, resolves the host, races the address
 * families and wraps the winning socket in a TcpStream, adding a TLS handshake for https.
 * HttpsTunnelConnector asks its matcher for a proxy and goes direct, dials the proxy or tunnels
 * through it, while TimeoutConnector bounds an inner call. Ordinary failures come back as values,
 * but a cancellation noticed while resolving, connecting or opening a tunnel is thrown, so it is
 * not taken for a failed attempt.
 */
#include "connect.hpp"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "orv_kestro_http_client/client/error.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_async/timeout.hpp"
#include "orv_kestro_http_client/timeout.hpp"

namespace orv_kestro_http_client::client::stream {

namespace {

// Gives StreamError values a category of their own, so they can travel in the same error_code as
// socket errors.
class StreamCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "stream"; }
    std::string message(int value) const override {
        return static_cast<StreamError>(value) == StreamError::Truncated ? "stream truncated"
                                                                         : "stream error";
    }
};

}  // namespace

const boost::system::error_category& stream_category() noexcept {
    // One static instance serves all callers, because error codes compare equal only when their
    // categories are the same.
    static const StreamCategory category;
    return category;
}

boost::system::error_code make_error_code(StreamError e) noexcept {
    return {static_cast<int>(e), stream_category()};
}

}  // namespace orv_kestro_http_client::client::stream

namespace orv_kestro_http_client::client::connect {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using error::IoError;
using orv_kestro_runtime_api::http::Uri;
using orv_kestro_types::BoxError;
using stream::ConnectResult;

// With this token an operation's error arrives as the first element of a tuple instead of being
// thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kFallbackDelay = std::chrono::milliseconds(300);

// Reports cancellation as an exception, which passes through the loops and error mappings that
// would otherwise try the next address or replace the error with a text.
[[noreturn]] void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

stream::SocketAddr socket_addr(const tcp::endpoint& ep) {
    return stream::SocketAddr{ep.address().to_string(), ep.port()};
}

// Owns a connected socket and offers it as a Stream. The endpoints are read once at construction,
// so facts() still answers after the socket is closed.
class TcpStream final : public stream::Stream {
public:
    explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
        boost::system::error_code e1, e2;
        const tcp::endpoint remote = socket_.remote_endpoint(e1);
        const tcp::endpoint local = socket_.local_endpoint(e2);
        // The addresses are recorded as a pair or not at all, for instance when the peer has
        // already gone and the remote endpoint cannot be read.
        if (!e1 && !e2) facts_.http_info = stream::HttpInfo{socket_addr(remote), socket_addr(local)};
    }
    ~TcpStream() override { close(); }

    asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
        std::span<char> into) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
        // The end of the stream is reported as a successful read of 0 bytes, so callers must test
        // for 0 as well as for an error.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return std::unexpected(ec);
        co_return n;
    }

    // Sends the pieces in order as one gathered write that completes when all bytes are out or an
    // error occurs. The buffers only point at the caller's text, which must stay alive until then.
    asio::awaitable<boost::system::error_code> write_all(std::span<const std::string_view> pieces) override {
        std::array<asio::const_buffer, 4> small;
        std::vector<asio::const_buffer> large;
        // Up to four pieces use the fixed array in the coroutine frame; a fifth makes the call
        // fall through to the vector below.
        if (pieces.size() <= small.size()) {
            for (std::size_t i = 0; i < pieces.size(); ++i)
                small[i] = asio::buffer(pieces[i].data(), pieces[i].size());
            // The span is cut to pieces.size(), so with two pieces the two unused array slots are
            // not passed on.
            auto [ec, n] = co_await asio::async_write(
                socket_, std::span<const asio::const_buffer>(small.data(), pieces.size()), kTuple);
            co_return ec;
        }
        for (std::string_view p : pieces) large.push_back(asio::buffer(p.data(), p.size()));
        auto [ec, n] = co_await asio::async_write(socket_, large, kTuple);
        co_return ec;
    }

    void close() noexcept override {
        boost::system::error_code ignored;
        if (socket_.is_open()) socket_.close(ignored);
    }

    // Only the descriptor is read, which a close alone changes.
    void abort() noexcept override {
        // Shutting down both directions wakes pending reads and writes but keeps the descriptor
        // open, so its number cannot be reused while others still refer to it.
        if (socket_.is_open()) (void)::shutdown(socket_.native_handle(), SHUT_RDWR);
    }

    // A best effort that neither blocks nor raises SIGPIPE. The result is dropped, so the bytes
    // may go out in part or not at all, and callers must not rely on their arrival.
    void send_now(std::string_view bytes) noexcept override {
        if (!socket_.is_open()) return;
        (void)::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    stream::ConnectionFacts facts() const override { return facts_; }

    // Tells whether a connection at rest can no longer be used. A healthy one has nothing to read,
    // so only a receive that would block counts as good.
    bool idle_unusable() override {
        if (!socket_.is_open()) return true;
        char byte;
        // Peeking leaves the byte in the socket's queue. A result of 0 means the peer closed, and
        // 1 means data nobody asked for.
        const ssize_t r = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        return true;  // closed by the peer, unasked bytes, or a socket error
    }

    // Waits once for the socket to become readable, which includes the peer's close, without
    // consuming any bytes. Another event needs another call.
    void watch_idle(std::function<void()> on_event) override {
        socket_.async_wait(tcp::socket::wait_read, [cb = std::move(on_event)](boost::system::error_code ec) {
            // A cancelled or failed wait does not reach the callback.
            if (!ec) cb();
        });
    }

    void unwatch() noexcept override {
        boost::system::error_code ignored;
        // Cancels all pending asynchronous operations on the socket, not just the idle wait, so no
        // read or write should be in progress.
        socket_.cancel(ignored);
    }

private:
    tcp::socket socket_;
    stream::ConnectionFacts facts_;
};

// The protocols offered on direct TLS connections: HTTP/2 first, HTTP/1.1 as fallback.
std::vector<std::string> direct_alpn() { return {"h2", "http/1.1"}; }

// Turns "[::1]" into "::1" and leaves other hosts as they are. The result is a view into the
// argument, so it must not outlive that text.
std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Turns a host into addresses. A configured resolver gets every host, IP literals included;
// otherwise literals are parsed here and the rest goes to the system's resolver.
asio::awaitable<std::expected<std::vector<asio::ip::address>, BoxError>> resolve(const TcpSettings& settings,
                                                                                 std::string host) {
    if (settings.dns) {
        auto found = co_await settings.dns->resolve_dns(host);
        if (!found)
            co_return std::unexpected(std::make_unique<orv_kestro_runtime_api::client::dns::ResolveDnsError>(
                std::move(found.error())));
        co_return std::move(*found);
    }
    boost::system::error_code literal_error;
    // The host must come without brackets, since a bracketed IPv6 literal would fail to parse and
    // be looked up as a name.
    const auto literal = asio::ip::make_address(host, literal_error);
    if (!literal_error) co_return std::vector<asio::ip::address>{literal};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The service is left empty because only the addresses are kept; the port is added when
    // connecting.
    auto [ec, results] = co_await resolver.async_resolve(host, "", kTuple);
    if (ec == asio::error::operation_aborted) throw_cancelled();
    if (ec) co_return std::unexpected(std::make_unique<IoError>(ec));
    std::vector<asio::ip::address> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
    co_return out;
}

// Tries the addresses one after another; the last failure when none connects.
asio::awaitable<std::expected<std::unique_ptr<tcp::socket>, boost::system::error_code>> connect_each(
    const TcpSettings& settings, std::vector<asio::ip::address> addresses, std::uint16_t port) {
    const auto ex = co_await asio::this_coro::executor;
    // This is the error returned when the list is empty and no attempt replaces it.
    boost::system::error_code last = asio::error::host_not_found;
    for (const asio::ip::address& address : addresses) {
        const tcp::endpoint endpoint(address, port);
        // Each address gets a fresh socket; on a failure the pointer goes out of scope and closes
        // it before the next attempt.
        auto socket = std::make_unique<tcp::socket>(ex);
        // Opened explicitly, since the device binding below needs a descriptor before the connect
        // begins.
        socket->open(endpoint.protocol(), last);
        if (last) continue;
        if (settings.interface) {
            const std::string& name = *settings.interface;
            if (::setsockopt(socket->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                             static_cast<socklen_t>(name.size())) != 0) {
                // errno is read right after the failed call, before anything else can change it.
                // An address that cannot be bound to the interface is skipped like one that
                // refuses the connection.
                last = boost::system::error_code(errno, boost::system::system_category());
                continue;
            }
        }
        auto [ec] = co_await socket->async_connect(endpoint, kTuple);
        // Without this check a cancelled attempt would merely move on to the next address.
        if (ec == asio::error::operation_aborted) throw_cancelled();
        if (ec) {
            last = ec;
            continue;
        }
        co_return std::move(socket);
    }
    co_return std::unexpected(last);
}

// One address family's attempt inside the race; a failure travels as this exception, which is
// how the parallel group tells success from failure.
struct FamilyFailed : std::exception {
    explicit FamilyFailed(boost::system::error_code c) : code(c) {}
    boost::system::error_code code;
};

// Lets the other family start before its delay is over.
struct FallbackSignal {
    explicit FallbackSignal(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool fired = false;
    void fire() {
        // The flag covers a signal given before anyone waits: cancelling a timer wakes only waits
        // that are already pending.
        fired = true;
        timer.cancel();
    }
};

// Returns at once if the signal has been given, otherwise sleeps until it is. Taking the shared
// pointer by value keeps the timer alive during the wait.
asio::awaitable<void> wait_for(std::shared_ptr<FallbackSignal> signal) {
    if (signal->fired) co_return;
    boost::system::error_code ignored;
    co_await signal->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<std::unique_ptr<tcp::socket>> primary_family(const TcpSettings& settings,
                                                             std::vector<asio::ip::address> addresses,
                                                             std::uint16_t port,
                                                             std::shared_ptr<FallbackSignal> signal) {
    auto connected = co_await connect_each(settings, std::move(addresses), port);
    if (!connected) {
        // Fired before the throw, so the other family starts now instead of sitting out the rest
        // of its delay.
        signal->fire();
        throw FamilyFailed(connected.error());
    }
    co_return std::move(*connected);
}

// Holds back until the signal fires or the delay ends, whichever is first, then tries its own
// addresses in order.
asio::awaitable<std::unique_ptr<tcp::socket>> fallback_family(const TcpSettings& settings,
                                                              std::vector<asio::ip::address> addresses,
                                                              std::uint16_t port,
                                                              std::shared_ptr<FallbackSignal> signal,
                                                              orv_kestro_async::sleep::Sleep delay) {
    (void)co_await orv_kestro_async::timeout::race(wait_for(signal), std::move(delay));
    auto connected = co_await connect_each(settings, std::move(addresses), port);
    if (!connected) throw FamilyFailed(connected.error());
    co_return std::move(*connected);
}

// The pointer must not be null, as rethrowing a null one is undefined. connect_racing meets this
// by asking only after both success cases have returned.
bool is_cancellation(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

boost::system::error_code family_error(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const FamilyFailed& failed) {
        return failed.code;
    } catch (...) {
        // An exception other than FamilyFailed carries no connect error, so a general fault code
        // stands in for it.
        return asio::error::fault;
    }
}

// Dual-stack connection racing (RFC 6555): the family of the first address goes first; the
// other family starts 300 ms later, or at once when the first has failed; the first connection
// made wins and the other attempt is cancelled.
asio::awaitable<std::expected<std::unique_ptr<tcp::socket>, boost::system::error_code>> connect_racing(
    const TcpSettings& settings, const std::vector<asio::ip::address>& addresses, std::uint16_t port) {
    // The relative order within each family is kept: v6a, v4a, v6b becomes primary {v6a, v6b} and
    // fallback {v4a}.
    std::vector<asio::ip::address> primary, fallback;
    for (const auto& a : addresses)
        (a.is_v4() == addresses.front().is_v4() ? primary : fallback).push_back(a);
    // With a single family there is nothing to race, and without a sleep source the delay cannot
    // be timed; the addresses are then tried one by one in their given order.
    if (fallback.empty() || !settings.sleep) co_return co_await connect_each(settings, addresses, port);

    const auto ex = co_await asio::this_coro::executor;
    auto signal = std::make_shared<FallbackSignal>(ex);
    // The group completes only when both attempts have ended, so passing settings by reference is
    // sound: this coroutine keeps waiting while they run.
    auto [order, first_error, first, second_error, second] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, primary_family(settings, std::move(primary), port, signal), asio::deferred),
            asio::co_spawn(ex,
                           fallback_family(settings, std::move(fallback), port, signal,
                                           settings.sleep->sleep(kFallbackDelay)),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
    // If both attempts connected before the cancellation took effect, the first family is
    // preferred and the spare socket closes with its pointer.
    if (!first_error && first) co_return std::move(first);
    if (!second_error && second) co_return std::move(second);
    // Without a success nothing in the race cancels an attempt: a cancelled one is the caller's
    // cancellation, which travels on whatever the other attempt ended with.
    if (is_cancellation(first_error) || is_cancellation(second_error)) throw_cancelled();
    // Both failed: the error of the attempt that ended last.
    co_return std::unexpected(family_error(order[1] == 0 ? first_error : second_error));
}

// Goes from host name to connected stream: resolve, race, set options, wrap. Errors are boxed as
// IoError here, except the resolver's, which are passed on as they came.
asio::awaitable<std::expected<std::unique_ptr<stream::Stream>, BoxError>> tcp_connect(
    const TcpSettings& settings, std::string_view host, std::uint16_t port) {
    auto addresses = co_await resolve(settings, std::string(without_brackets(host)));
    if (!addresses) co_return std::unexpected(std::move(addresses.error()));
    if (addresses->empty()) co_return std::unexpected(std::make_unique<IoError>(asio::error::host_not_found));
    auto connected = co_await connect_racing(settings, *addresses, port);
    if (!connected) co_return std::unexpected(std::make_unique<IoError>(connected.error()));
    // A failure to set the option is ignored because the connection works without it.
    if (settings.nodelay) {
        boost::system::error_code ignored;
        (*connected)->set_option(tcp::no_delay(true), ignored);
    }
    co_return std::make_unique<TcpStream>(std::move(**connected));
}

}  // namespace

asio::awaitable<ConnectResult> InnerConnector::call(const Uri& uri) const {
    co_return co_await connect(uri, direct_alpn());
}

// Opens a stream to the URI's own host, without regard to any proxy. The scheme and the TLS client
// are checked first, so an unusable URI fails before any lookup or connect.
asio::awaitable<ConnectResult> InnerConnector::connect(const Uri& uri, std::vector<std::string> alpn) const {
    const std::string_view scheme = uri.scheme();
    if (scheme.empty()) co_return std::unexpected(orv_kestro_types::box_message("missing scheme"));
    if (scheme != "http" && scheme != "https") {
        co_return std::unexpected(orv_kestro_types::box_message("unsupported scheme " + std::string(scheme)));
    }
    if (scheme == "https" && !tls_) {
        co_return std::unexpected(
            orv_kestro_types::box_message("https is unavailable: this connector has no TLS client"));
    }
    // An explicit port wins; otherwise https gives 443 and http gives 80.
    const std::uint16_t port = uri.port().value_or(scheme == "https" ? 443 : 80);
    auto connected = co_await tcp_connect(tcp_, uri.host(), port);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    if (scheme == "http") co_return stream::ConnectedStream{std::move(*connected), false};
    // The handshake takes ownership of the TCP stream, and the name is passed without brackets to
    // match a bare IPv6 address.
    auto step = tls_->handshake(std::move(*connected), std::string(without_brackets(uri.host())), port,
                                std::move(alpn));
    auto secured = co_await std::move(step);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
    co_return stream::ConnectedStream{std::move(*secured), false};
}

namespace {

BoxError tunnel_failed(std::string_view reason) {
    return orv_kestro_types::box_message("CONNECT tunnel failed: tunnel error: " + std::string(reason));
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Opens the tunnel: the proxy's stream, or the reason it failed.
asio::awaitable<std::expected<std::unique_ptr<stream::Stream>, std::string>> open_tunnel(
    const InnerConnector& inner, const proxy::ProxyIntercept& via, const Uri& destination) {
    // A proxy that carries a CONNECT speaks HTTP/1.1 to us, whatever else it could.
    std::vector<std::string> alpn(1, "http/1.1");
    // Also works for a proxy reached over https: the connector then does a TLS handshake with the
    // proxy first. The detailed error is replaced by a fixed reason.
    auto connected = co_await inner.connect(via.uri, std::move(alpn));
    if (!connected) co_return std::unexpected(std::string("failed to create underlying connection"));
    std::unique_ptr<stream::Stream> io = std::move(connected->io);
    if (destination.host().empty()) co_return std::unexpected(std::string("missing destination host"));
    // The host keeps its IPv6 brackets here, as the authority form needs them to set off the port.
    // A host "db" without a port gives "db:443".
    const std::string authority =
        std::string(destination.host()) + ":" + std::to_string(destination.port().value_or(443));
    std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (const auto* basic = via.basic_auth()) {
        head += "Proxy-Authorization: ";
        head += basic->expose();
        head += "\r\n";
    }
    head += "\r\n";
    const std::string_view pieces[] = {head};
    // The request head goes out in full before any reply is read.
    if (auto ec = co_await io->write_all(pieces); ec) {
        if (ec == asio::error::operation_aborted) throw_cancelled();
        co_return std::unexpected(std::string("io error establishing tunnel"));
    }
    std::string reply;
    std::string buf(kTunnelHeadLimit, '\0');
    for (;;) {
        // Limits each read to what is left of the allowance, so the reply never grows past
        // kTunnelHeadLimit.
        const std::size_t room = kTunnelHeadLimit - reply.size();
        auto n = co_await io->read_some(std::span<char>(buf.data(), room));
        // A truncated stream is treated like a regular end, so both give the same "unexpected end
        // of file".
        if (!n && n.error() == stream::StreamError::Truncated) n = std::size_t{0};
        if (!n) {
            if (n.error() == asio::error::operation_aborted) throw_cancelled();
            co_return std::unexpected(std::string("io error establishing tunnel"));
        }
        if (*n == 0) co_return std::unexpected(std::string("unexpected end of file"));
        reply.append(buf.data(), *n);
        // The status is judged once its 12 characters are there.
        if (reply.size() < 12) continue;
        if (starts_with(reply, "HTTP/1.1 200") || starts_with(reply, "HTTP/1.0 200")) {
            // The stream is handed on only when the blank line is the last thing read, so no bytes
            // meant for the TLS handshake are left behind in reply.
            if (reply.ends_with("\r\n\r\n")) co_return std::move(io);
            // Checked before looping, since a full reply would leave no room and the empty read
            // would look like the end of the stream.
            if (reply.size() >= kTunnelHeadLimit)
                co_return std::unexpected(std::string("proxy response headers too long"));
            continue;
        }
        if (starts_with(reply, "HTTP/1.1 407"))
            co_return std::unexpected(std::string("proxy authorization required"));
        co_return std::unexpected(std::string("unsuccessful"));
    }
}

// Opens the tunnel and then runs the destination's TLS handshake inside it, so the proxy relays
// only encrypted traffic. The shared pointer, proxy and URI are held by value, which keeps them
// valid across the waits.
asio::awaitable<ConnectResult> https_connect(std::shared_ptr<const InnerConnector> inner,
                                             proxy::ProxyIntercept via, Uri destination) {
    ORV_TRACE("orv_kestro_http_client::client::connect", "tunneling HTTPS over proxy");
    auto tunnel = co_await open_tunnel(*inner, via, destination);
    if (!tunnel) co_return std::unexpected(tunnel_failed(tunnel.error()));
    const std::string_view host = destination.host();
    if (host.empty())
        co_return std::unexpected(orv_kestro_types::box_message("missing host in URI for TLS handshake"));
    // An IPv6 literal's brackets belong to the URI, not to the server's identity.
    const std::string name(without_brackets(host));
    // The name is checked before the handshake, and the tunnel is closed explicitly because it
    // will not be used.
    if (!tls::server_identity(name)) {
        (*tunnel)->close();
        co_return std::unexpected(
            orv_kestro_types::box_message("invalid server name for TLS handshake: invalid dns name"));
    }
    if (!inner->tls()) {
        (*tunnel)->close();
        co_return std::unexpected(
            orv_kestro_types::box_message("https is unavailable: this connector has no TLS client"));
    }
    // Inside the tunnel no protocol is offered: requests there use HTTP/1.1.
    const std::uint16_t port = destination.port().value_or(443);
    // The handshake takes the tunnel over, and the port is the destination's, not the proxy's.
    auto step = inner->tls()->handshake(std::move(*tunnel), name, port, std::vector<std::string>());
    auto secured = co_await std::move(step);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
    co_return stream::ConnectedStream{std::move(*secured), true};
}

}  // namespace

// Chooses the route: no matching proxy goes direct, https goes through a tunnel, and plain http
// connects to the proxy's own address.
asio::awaitable<ConnectResult> HttpsTunnelConnector::call(const Uri& uri) const {
    std::optional<proxy::ProxyIntercept> via;
    if (matcher_) via = matcher_->intercept(uri);
    if (!via) co_return co_await inner_->call(uri);
    if (uri.scheme() == "https") {
        auto step = https_connect(inner_, std::move(*via), uri);
        co_return co_await std::move(step);
    }
    auto connected = co_await inner_->call(via->uri);
    if (!connected) co_return connected;
    // The inner connector has no notion of a proxy and reports false, so the flag is corrected
    // here for a stream that ends at the proxy.
    connected->is_proxied = true;
    co_return connected;
}

// Bounds the whole inner call, whatever steps it takes, with one limit; without a limit the call
// is passed straight through.
asio::awaitable<ConnectResult> TimeoutConnector::call(const Uri& uri) const {
    if (!limit_) co_return co_await inner_->call(uri);
    auto outcome =
        co_await timeout::connect_timeout_wrapper(inner_->call(uri), limit_->first, limit_->second);
    // The outer result fails only on a time-out; an ordinary connect error sits in the inner
    // result and is returned unchanged below.
    if (!outcome) co_return std::unexpected(std::make_unique<timeout::HttpTimeoutError>(outcome.error()));
    co_return std::move(*outcome);
}

}  // namespace orv_kestro_http_client::client::connect
