// A request cancelled at any moment ends as a cancelled request: its caller's cancellation comes back
// to the caller as operation_aborted, and under the SDK's time-out the call ends with the time-out's
// error; the process goes on, the connection the request had is closed rather than pooled, and the
// client answers its next request. Against a libssl server of TLS 1.3 and of TLS 1.2, on both
// stacks, for bodies whose first data is there at once, after a few turns of the run time's queue,
// or large. The cancellation lands a given number of queue turns after the request took its
// connection, so each row cancels at the same step on every run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "counting_server.hpp"
#include "harness.hpp"
#include "orv_kestro_http_client/client/caching.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_http_client/legacy.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "tls_support.hpp"

namespace orv_kestro_http_client::test {
namespace {

using namespace std::chrono_literals;
using orv_kestro_types::display_chain;

// How a cancelled call ended.
struct CallEnd {
    bool cancelled = false;            // operation_aborted came back to the canceller
    std::optional<std::string> reply;  // or the call had its response first: the response's body
    std::uint16_t local_port = 0;      // of the connection the request took
};

struct CancelState {
    boost::asio::cancellation_signal signal;
    bool done = false;
    bool canceller_done = false;
    std::exception_ptr error;
    std::optional<ConnectorResult> result;
};

boost::asio::awaitable<std::optional<ConnectorResult>> send_as_optional(std::shared_ptr<const Connector> c,
                                                                        Request req) {
    co_return co_await c->call(std::move(req));
}

// Waits until the request has taken its connection, then `turns` turns more, and cancels the call
// unless it has ended.
boost::asio::awaitable<void> cancel_later(api::client::connection::CaptureKestroConnection capture, int turns,
                                          std::shared_ptr<CancelState> state) {
    const auto ex = co_await boost::asio::this_coro::executor;
    while (!state->done && !capture.get()) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    for (int i = 0; i < turns && !state->done; ++i)
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
    if (!state->done) state->signal.emit(boost::asio::cancellation_type::terminal);
    state->canceller_done = true;
}

CallEnd send_and_cancel(boost::asio::io_context& io, const std::shared_ptr<const Connector>& connector,
                        Request req, int turns) {
    const api::client::connection::CaptureKestroConnection capture;
    req.add_extension(capture);
    auto state = std::make_shared<CancelState>();
    boost::asio::co_spawn(
        io, send_as_optional(connector, std::move(req)),
        boost::asio::bind_cancellation_slot(state->signal.slot(),
                                            [state](std::exception_ptr e, std::optional<ConnectorResult> r) {
                                                state->done = true;
                                                state->error = e;
                                                state->result = std::move(r);
                                            }));
    boost::asio::co_spawn(io, cancel_later(capture, turns, state), boost::asio::detached);
    CallEnd end;
    if (!run_until(io, [&] { return state->done && state->canceller_done; })) return end;
    if (const auto facts = capture.get(); facts && facts->local_addr())
        end.local_port = facts->local_addr()->port;
    if (state->error) {
        try {
            std::rethrow_exception(state->error);
        } catch (const boost::system::system_error& e) {
            end.cancelled = e.code() == boost::asio::error::operation_aborted;
            EXPECT_TRUE(end.cancelled) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the call ended with " << e.what();
        }
        return end;
    }
    if (!state->result || !*state->result) {
        ADD_FAILURE() << "the call failed: "
                      << (state->result ? display_chain(state->result->error()) : std::string("no result"));
        return end;
    }
    end.reply = run(io, body_text(std::move(**state->result)));
    return end;
}

// Rows: both stacks, TLS 1.3 and 1.2, three bodies, the cancellation 0 to 7 turns after the request
// took its connection (while the body's first data is read and the handshake's last flight may go
// out, while the request is written, while its response is awaited).
TEST(CancelledRequest, EndsCancelledAtEveryTurnAndTheClientAnswersTheNextRequest) {
    enum class BodyKind { AtOnce, AfterTurns, Large };
    const std::pair<BodyKind, const char*> bodies[] = {
        {BodyKind::AtOnce, "first data at once"},
        {BodyKind::AfterTurns, "first data after 3 turns"},
        {BodyKind::Large, "4 MiB at once"},
    };
    constexpr int kLastTurn = 7;
    boost::asio::io_context io;
    ManualClock clock;
    int row = 0;
    for (const bool legacy_stack : {false, true}) {
        for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
            CountingServer server(version, true);
            for (const auto& [kind, body_name] : bodies) {
                int cancelled = 0;
                for (int turns = 0; turns <= kLastTurn; ++turns) {
                    ++row;
                    SCOPED_TRACE(std::string(legacy_stack ? "legacy stack, " : "current stack, ") +
                                 (version == TLS1_3_VERSION ? "TLS 1.3, " : "TLS 1.2, ") + body_name +
                                 ", cancelled " + std::to_string(turns) + " turns after taking a connection");
                    const std::string text = kind == BodyKind::Large
                                                 ? std::string(4 << 20, static_cast<char>('a' + row % 26))
                                                 : "body of row " + std::to_string(row);
                    auto body =
                        kind == BodyKind::AfterTurns
                            ? orv_kestro_types::SdkBody::from_body(std::make_unique<LateBody>(text, 3))
                            : pieces({text});
                    const std::string path = "/cancelled-" + std::to_string(row);
                    auto connector = stack_connector(legacy_stack, clock);
                    const std::size_t ends_before = server.ends();
                    const CallEnd end = send_and_cancel(
                        io, connector, request(server.base() + path, Method::post(), std::move(body)), turns);
                    if (end.cancelled) {
                        ++cancelled;
                        // Its connection is closed, not kept for the next request.
                        EXPECT_TRUE(run_until(io, [&] { return server.ended(end.local_port, ends_before); }))
                            << "the cancelled request's connection stayed open";
                    } else {
                        ASSERT_TRUE(end.reply.has_value());
                        EXPECT_EQ(*end.reply, path + " " + std::to_string(text.size()));
                    }
                    if (turns == 0) {
                        EXPECT_TRUE(end.cancelled) << "cancelled before any response could come";
                    }

                    // The next request on the same client is answered, and arrives whole.
                    const std::string next_path = "/next-" + std::to_string(row);
                    const std::string next_text = "next request of row " + std::to_string(row);
                    auto next = run(io, send_on(connector, request(server.base() + next_path, Method::post(),
                                                                   pieces({next_text}))));
                    ASSERT_TRUE(next.has_value()) << display_chain(next.error());
                    EXPECT_EQ(run(io, body_text(std::move(*next))),
                              next_path + " " + std::to_string(next_text.size()));
                    const auto seen = server.seen(next_path);
                    ASSERT_TRUE(seen.has_value());
                    EXPECT_EQ(seen->body, next_text);
                    if (end.cancelled) {
                        EXPECT_NE(seen->client_port, end.local_port);
                    }
                }
                EXPECT_GT(cancelled, 0);
            }
        }
    }
}

// A libssl server on 127.0.0.1 of one TLS version, a thread for each connection, that keeps no
// session to resume (every handshake is a full one). A connection accepted while a hold is set
// stops when it reads the given handshake message of the client's (its ClientHello, or the
// Finished that ends a TLS 1.2 client's second flight) and sends nothing more until released; it
// selects h2 when told to and the client offers it. Every other connection selects http/1.1 when
// offered. Past its handshake a connection answers HTTP/1.1 requests with their path, or relays
// the plain bytes both ways to `relay_to` (the TLS front of a CONNECT proxy). Each connection's
// end is noted.
class HeldHandshakeServer {
public:
    explicit HeldHandshakeServer(int version, std::uint16_t relay_to = 0)
        : ctx_(SSL_CTX_new_ex(openssl_default_context(), nullptr, TLS_server_method())),
          relay_to_(relay_to),
          connections_("held handshake server") {
        const bool ok = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_, version) == 1 &&
                        SSL_CTX_set_max_proto_version(ctx_, version) == 1 && use_p256_leaf(ctx_);
        EXPECT_TRUE(ok) << "server context";
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_msg_callback(ctx_, &HeldHandshakeServer::on_message);
        SSL_CTX_set_alpn_select_cb(ctx_, &HeldHandshakeServer::select_protocol, nullptr);
        // A connection keeps the hold that was set when it was accepted.
        connections_.start([this](int fd, std::uint16_t client_port) -> std::function<void()> {
            std::lock_guard lock(mutex_);
            return [this, fd, client_port, hold_at = hold_at_, h2 = select_h2_] {
                serve(fd, client_port, hold_at, h2);
            };
        });
    }
    HeldHandshakeServer(const HeldHandshakeServer&) = delete;
    ~HeldHandshakeServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        connections_.stop();
        SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const { return connections_.port(); }
    /// The next connection stops at the client's handshake message of this type.
    void hold(int message, bool select_h2) {
        std::lock_guard lock(mutex_);
        hold_at_ = message;
        select_h2_ = select_h2;
        held_port_.reset();
        released_ = false;
    }
    /// The client port of the connection that has stopped, once one has.
    std::optional<std::uint16_t> held() const {
        std::lock_guard lock(mutex_);
        return held_port_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_at_ = 0;
            select_h2_ = false;
            released_ = true;
        }
        changed_.notify_all();
    }
    bool ended(std::uint16_t client_port) const {
        std::lock_guard lock(mutex_);
        return std::find(ended_.begin(), ended_.end(), client_port) != ended_.end();
    }

private:
    struct Connection {
        HeldHandshakeServer* server;
        std::uint16_t client_port;
        int hold_at;
        bool select_h2;
    };

    static void on_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl,
                           void*) {
        auto* c = static_cast<Connection*>(SSL_get_app_data(ssl));
        if (c == nullptr || write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len == 0 ||
            static_cast<const unsigned char*>(buf)[0] != c->hold_at)
            return;
        HeldHandshakeServer& s = *c->server;
        std::unique_lock lock(s.mutex_);
        s.held_port_ = c->client_port;
        s.changed_.wait(lock, [&] { return s.released_ || s.stopping_; });
    }

    static int select_protocol(SSL* ssl, const unsigned char** out, unsigned char* out_len,
                               const unsigned char* in, unsigned in_len, void*) {
        const auto* c = static_cast<const Connection*>(SSL_get_app_data(ssl));
        for (const std::string_view wanted : {std::string_view("h2"), std::string_view("http/1.1")}) {
            if (wanted == "h2" && !c->select_h2) continue;
            for (unsigned i = 0; i < in_len; i += 1u + in[i]) {
                if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == wanted) {
                    *out = in + i + 1;
                    *out_len = in[i];
                    return SSL_TLSEXT_ERR_OK;
                }
            }
        }
        return SSL_TLSEXT_ERR_NOACK;
    }

    void serve(int fd, std::uint16_t client_port, int hold_at, bool select_h2) {
        Connection c{this, client_port, hold_at, select_h2};
        SSL* ssl = SSL_new(ctx_);
        SSL_set_app_data(ssl, &c);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (relay_to_ != 0) {
                relay(ssl, fd);
            } else {
                answer(ssl);
            }
        }
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        ended_.push_back(c.client_port);
    }

    // Answers each request (a head without a body) with its path.
    static void answer(SSL* ssl) {
        std::string in;
        for (;;) {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                char buf[4096];
                std::size_t n = 0;
                if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return;
                in.append(buf, n);
            }
            const std::size_t from = in.find(' ') + 1;
            const std::string path = in.substr(from, in.find(' ', from) - from);
            in.erase(0, end + 4);
            const std::string reply =
                "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
            std::size_t written = 0;
            if (SSL_write_ex(ssl, reply.data(), reply.size(), &written) != 1) return;
        }
    }

    // Relays the session's plain bytes to 127.0.0.1:relay_to and back, until either side ends.
    void relay(SSL* ssl, int fd) {
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(relay_to_);
        if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            if (up >= 0) ::close(up);
            return;
        }
        char buf[16384];
        for (bool open = true; open;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
            if (SSL_pending(ssl) == 0 && ::poll(p, 2, 20) <= 0) {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                continue;
            }
            if (SSL_pending(ssl) > 0 || p[0].revents != 0) {
                std::size_t n = 0;
                open = SSL_read_ex(ssl, buf, sizeof buf, &n) == 1 &&
                       ::send(up, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
            }
            if (open && p[1].revents != 0) {
                const ssize_t n = ::recv(up, buf, sizeof buf, 0);
                std::size_t written = 0;
                open = n > 0 && SSL_write_ex(ssl, buf, static_cast<std::size_t>(n), &written) == 1;
            }
        }
        ::close(up);
    }

    SSL_CTX* ctx_;
    std::uint16_t relay_to_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    int hold_at_ = 0;
    bool select_h2_ = false;
    bool released_ = false;
    std::optional<std::uint16_t> held_port_;
    std::vector<std::uint16_t> ended_;
    // Last: its threads use the members above, and it is stopped first.
    ConnectionThreads connections_;
};

// Rows: a call cancelled while its TLS handshake waits for the server's flight, on both stacks, TLS
// 1.3 and 1.2, straight to the server (h2 and http/1.1 offered; before a TLS 1.2 client's second
// flight the server has picked one of them), inside a CONNECT tunnel, and in the handshake with an
// https proxy. The server holds the client's flight; the cancellation is emitted once every handler
// ready on the client's side has run, so the client waits for the server's answer alone. The call
// ends cancelled, its connection is closed, and the next request is answered.
TEST(CancelledRequest, EndsCancelledDuringTheTlsHandshakeAndTheClientAnswersTheNextRequest) {
    enum class Route { Direct, Tunnel, HttpsProxy };
    struct Row {
        bool legacy_stack;
        int version;
        Route route;
        int held_at;  // the client's handshake message the server holds
        bool h2;      // the server picks h2 (it is offered straight to the server only)
    };
    std::vector<Row> rows;
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        // A TLS 1.3 client's Finished ends its handshake: nothing is awaited after it.
        std::vector<int> messages{SSL3_MT_CLIENT_HELLO};
        if (version == TLS1_2_VERSION) messages.push_back(SSL3_MT_FINISHED);
        for (const int message : messages) {
            for (const bool legacy_stack : {false, true}) {
                rows.push_back({legacy_stack, version, Route::Direct, message, false});
                if (message == SSL3_MT_FINISHED)
                    rows.push_back({legacy_stack, version, Route::Direct, message, true});
            }
            rows.push_back({false, version, Route::Tunnel, message, false});  // the legacy stack has no proxy
            rows.push_back({false, version, Route::HttpsProxy, message, false});
        }
    }
    boost::asio::io_context io;
    ManualClock clock;
    ScriptedPeer tunnel("tunnelpeer.py", {"ok"}, "tunnel peer");
    ASSERT_NE(tunnel.port(), 0);
    std::map<int, std::pair<std::unique_ptr<HeldHandshakeServer>, std::unique_ptr<HeldHandshakeServer>>>
        servers;
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        servers[version] = {std::make_unique<HeldHandshakeServer>(version),
                            std::make_unique<HeldHandshakeServer>(version, tunnel.port())};
    }
    int number = 0;
    for (const Row& row : rows) {
        ++number;
        SCOPED_TRACE(
            std::string(row.legacy_stack ? "legacy stack, " : "current stack, ") +
            (row.version == TLS1_3_VERSION ? "TLS 1.3, " : "TLS 1.2, ") +
            (row.route == Route::Direct   ? "direct, "
             : row.route == Route::Tunnel ? "inside a CONNECT tunnel, "
                                          : "with an https proxy, ") +
            (row.held_at == SSL3_MT_CLIENT_HELLO ? "the ClientHello held" : "the client's Finished held") +
            (row.h2 ? ", h2 picked" : ""));
        HeldHandshakeServer& origin = *servers[row.version].first;
        HeldHandshakeServer& proxy_front = *servers[row.version].second;
        std::shared_ptr<const Connector> connector;
        if (row.route == Route::Direct) {
            connector = stack_connector(row.legacy_stack, clock);
        } else {
            ConnectorBuilder b;
            b.sleep_impl = clock.async_sleep();
            b.tls = client::tls::tls_handshake(client::tls::tls_client_config({}, cancel_test_roots()));
            const std::string proxy = row.route == Route::Tunnel
                                          ? "http://127.0.0.1:" + std::to_string(tunnel.port())
                                          : "https://127.0.0.1:" + std::to_string(proxy_front.port());
            b.proxy_config = client::proxy::ProxyConfig::all(
                client::proxy::ExplicitProxy{*Uri::parse(proxy), std::nullopt, std::nullopt, std::nullopt});
            connector = std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
        }
        HeldHandshakeServer& held = row.route == Route::HttpsProxy ? proxy_front : origin;
        held.hold(row.held_at, row.h2);
        const std::string base = "https://127.0.0.1:" + std::to_string(origin.port());

        auto state = std::make_shared<CancelState>();
        boost::asio::co_spawn(
            io, send_as_optional(connector, request(base + "/cancelled-" + std::to_string(number))),
            boost::asio::bind_cancellation_slot(
                state->signal.slot(), [state](std::exception_ptr e, std::optional<ConnectorResult> r) {
                    state->done = true;
                    state->error = e;
                    state->result = std::move(r);
                }));
        ASSERT_TRUE(run_until(io, [&] { return state->done || held.held(); }));
        ASSERT_FALSE(state->done) << "the call ended before the server held its handshake";
        if (io.stopped()) io.restart();
        while (io.poll() > 0) {}  // the client is left waiting for the server's flight
        state->signal.emit(boost::asio::cancellation_type::terminal);
        ASSERT_TRUE(run_until(io, [&] { return state->done; }));
        held.release();
        if (state->error == nullptr) {
            ADD_FAILURE() << "the call ended with "
                          << (state->result && !*state->result ? display_chain(state->result->error())
                                                               : std::string("a reply"));
        } else {
            try {
                std::rethrow_exception(state->error);
            } catch (const boost::system::system_error& e) {
                EXPECT_EQ(e.code(), boost::asio::error::operation_aborted) << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the call ended with " << e.what();
            }
        }
        EXPECT_TRUE(run_until(io, [&] { return held.ended(*held.held()); }))
            << "the cancelled handshake's connection stayed open";

        const std::string next_path = "/next-" + std::to_string(number);
        auto next = run(io, send_on(connector, request(base + next_path)));
        ASSERT_TRUE(next.has_value()) << display_chain(next.error());
        EXPECT_EQ(run(io, body_text(std::move(*next))), next_path);
    }
}

// The TLS step, after which the test's clock moves on by `advance` (none: it stays).
class ClockAfterHandshake final : public client::stream::TlsHandshake {
public:
    ClockAfterHandshake(std::shared_ptr<const client::stream::TlsHandshake> inner, ManualClock clock,
                        std::optional<std::chrono::nanoseconds> advance)
        : inner_(std::move(inner)), clock_(std::move(clock)), advance_(advance) {}
    boost::asio::awaitable<std::expected<std::unique_ptr<client::stream::Stream>, orv_kestro_types::BoxError>>
    handshake(std::unique_ptr<client::stream::Stream> io, std::string server_name, std::uint16_t port,
              std::vector<std::string> alpn) const override {
        auto done = co_await inner_->handshake(std::move(io), std::move(server_name), port, std::move(alpn));
        if (advance_) clock_.advance(*advance_);
        co_return done;
    }

private:
    std::shared_ptr<const client::stream::TlsHandshake> inner_;
    ManualClock clock_;
    std::optional<std::chrono::nanoseconds> advance_;
};

// An operation of the SDK with a one-second attempt time-out, a connect time-out that does not run
// out and the upload's stall guard posts a streamed 8 MiB body to a server that takes the handshake
// and reads nothing more.
// Whether the time-out runs out as the connection's handshake completes (the request about to be
// written) or while the body's write waits for the server, the call ends with the time-out's error,
// and the connection is closed.
TEST(CancelledRequest, TheSdkTimeOutEndsTheCallWithItsError) {
    namespace rt = orv_kestro_runtime;
    namespace rp = api::client::runtime_plugin;
    for (const bool at_handshake : {true, false}) {
        SCOPED_TRACE(at_handshake ? "as the handshake completes" : "while the body is written");
        boost::asio::io_context io;
        ManualClock clock;
        CountingServer server(TLS1_3_VERSION, false);
        const auto handshake = std::make_shared<const ClockAfterHandshake>(
            client::tls::tls_handshake(client::tls::tls_client_config({}, cancel_test_roots())), clock,
            at_handshake ? std::optional<std::chrono::nanoseconds>(2s) : std::nullopt);
        client::caching::ConnectorFactory factory =
            [handshake, clock](std::uint8_t, const std::optional<HttpConnectorSettings>& s,
                               const api::client::runtime_components::RuntimeComponents*) {
                ConnectorBuilder b;
                b.sleep_impl = clock.async_sleep();
                b.tls = handshake;
                b.connector_settings = s;
                return client::connector::build_connector(std::move(b));
            };

        rt::test_support::TestOperation op;
        op.sleep = clock.async_sleep();
        op.time_source = clock.time_source();
        op.endpoint = server.base();
        op.streaming_body = true;
        op.stalled_stream_protection.emplace();  // the upload's guard races the call, as by default
        op.with_http_client = false;
        op.timeouts.connect_timeout = orv_kestro_types::timeout::TimeoutSetting::set(30s);
        op.timeouts.operation_attempt_timeout = orv_kestro_types::timeout::TimeoutSetting::set(1s);
        auto plugins = op.plugins();
        api::client::runtime_components::RuntimeComponentsBuilder real("the client under test");
        real.set_http_client(api::client::http_client::SharedHttpClient(
            std::make_shared<const client::caching::CachingHttpClient>(client::connector::ClientBuilder{}, 0,
                                                                       std::move(factory))));
        plugins.add_operation_plugin(
            rp::SharedRuntimePlugin(rp::StaticRuntimePlugin().with_runtime_components(std::move(real))));

        auto call = rt::client::orchestrator::invoke(
            "svc", "op", orv_kestro_types::type_erasure::TypeErasedBox(std::string(8 << 20, 'x')), plugins);
        Spawned<std::expected<rt::client::orchestrator::Output, rt::client::orchestrator::SdkError>> run_op(
            io, std::move(call));
        if (!at_handshake) {
            ASSERT_TRUE(run_until(io, [&] { return server.stalled() || run_op.done(); }));
            ASSERT_FALSE(run_op.done());
            clock.advance(2s);
        }
        ASSERT_TRUE(run_until(io, [&] { return run_op.done(); }));
        ASSERT_EQ(run_op.error(), nullptr) << "the call ended with an exception";
        const auto& out = run_op.get();
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(display_chain(out.error()),
                  "request has timed out: operation attempt timeout (single attempt) occurred after 1s");
        EXPECT_TRUE(run_until(io, [&] { return server.ends() == 1; })) << "the connection stayed open";
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::test
