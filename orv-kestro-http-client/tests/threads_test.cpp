// One client used by calls on several threads at once: one io_context run by four threads (eight
// where sessions retire under the calls), each call on a strand of its own (where its cancellation
// is emitted too). Both stacks, HTTP/1.1 over TLS 1.3 and 1.2 (a libssl server), HTTP/2 and
// HTTP/1.1 over TLS and plain HTTP/1.1 (nginx), HTTP/2 over plain TCP (scripted peers). Every reply
// comes whole to the request it answers; a call cancelled at any step ends cancelled and the client
// answers the next ones; a call whose HTTP/2 session retires before it opens its stream goes on
// another connection; and once the connector goes, the event loop's threads end by themselves, also
// while a session's peer reads nothing. Built as a program of its own, so that the thread-sanitizer
// run builds only this.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "counting_server.hpp"
#include "harness.hpp"
#include "nginx.hpp"

namespace orv_kestro_http_client::test {
namespace {

namespace asio = boost::asio;
using orv_kestro_types::display_chain;

constexpr int kThreads = 4;
// The watchdog's bound for one round of calls (generous: the thread sanitizer slows everything).
constexpr auto kRoundLimit = std::chrono::seconds(90);

// The io_context and the threads that run it. A round that does not end within its bound fails
// the test; so do threads whose run() does not return once the test lets go of the loop. Either
// way the loop is stopped and set aside (never destroyed, so nothing of the stuck calls runs again),
// and the program goes on.
class ThreadedLoop {
public:
    explicit ThreadedLoop(int threads = kThreads)
        : io_(new asio::io_context(threads)), work_(asio::make_work_guard(*io_)), count_(threads) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                io_->run();
                const std::lock_guard lock(mutex_);
                ++returned_;
                changed_.notify_all();
            });
        }
    }
    ThreadedLoop(const ThreadedLoop&) = delete;
    ~ThreadedLoop() {
        if (!threads_.empty()) abandon();
    }

    asio::io_context& io() { return *io_; }

    /// Waits until `count` reaches `n` (a call's handler counts and notifies through done()).
    bool wait_for(std::size_t n, std::string_view what) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, kRoundLimit, [&] { return done_ >= n; })) return true;
        lock.unlock();
        ADD_FAILURE() << what << ": " << (n - done_) << " of the calls did not end";
        abandon();
        return false;
    }
    /// A call ended (from its strand).
    void done() {
        const std::lock_guard lock(mutex_);
        ++done_;
        changed_.notify_all();
    }
    std::size_t ended() {
        const std::lock_guard lock(mutex_);
        return done_;
    }
    bool stuck() const noexcept { return threads_.empty() && stuck_; }

    /// Lets go of the loop: its threads must end by themselves once the test's objects are gone.
    void finish() {
        if (threads_.empty()) return;
        work_.reset();
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kRoundLimit, [&] { return returned_ == count_; })) {
            lock.unlock();
            ADD_FAILURE() << "io_context::run() did not return after the last call";
            abandon();
            return;
        }
        lock.unlock();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void abandon() {
        stuck_ = true;
        io_->stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        // Set aside: destroying it would run the destructors of calls that never ended.
        (void)io_.release();
    }

    std::unique_ptr<asio::io_context> io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    int count_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t done_ = 0;
    int returned_ = 0;
    bool stuck_ = false;
};

// How one call ended, written on its strand and read by the test once the call has counted itself.
struct Outcome {
    bool cancelled = false;
    std::string failure;  // anything else that went wrong
    std::string reply;    // the whole body of a response
    int status = 0;
};

asio::awaitable<Outcome> call(std::shared_ptr<const Connector> connector, Request req) {
    Outcome out;
    auto sent = co_await connector->call(std::move(req));
    if (!sent) {
        out.failure = display_chain(sent.error());
        co_return out;
    }
    out.status = sent->status().as_u16();
    auto collected = co_await orv_kestro_types::collect(sent->body());
    if (!collected) {
        out.failure = "body: " + display_chain(*collected.error());
        co_return out;
    }
    out.reply = std::string(std::move(*collected).into_bytes().view());
    co_return out;
}

// One call on a strand of its own; with `cancel_after`, cancelled on that strand that many turns of
// its queue after the request took its connection (unless it has ended).
class Caller {
public:
    Caller(ThreadedLoop& loop, std::shared_ptr<const Connector> connector, Request req,
           std::optional<int> cancel_after)
        : state_(std::make_shared<State>()), strand_(asio::make_strand(loop.io())) {
        const auto& strand = strand_;
        const api::client::connection::CaptureKestroConnection capture;
        req.add_extension(capture);
        auto state = state_;
        asio::co_spawn(strand, call(std::move(connector), std::move(req)),
                       asio::bind_cancellation_slot(
                           state->signal.slot(), [state, &loop](std::exception_ptr e, Outcome o) {
                               state->ended = true;
                               state->outcome = std::move(o);
                               if (e) {
                                   try {
                                       std::rethrow_exception(e);
                                   } catch (const boost::system::system_error& x) {
                                       if (x.code() == asio::error::operation_aborted)
                                           state->outcome.cancelled = true;
                                       else
                                           state->outcome.failure = x.what();
                                   } catch (const std::exception& x) {
                                       state->outcome.failure = x.what();
                                   }
                               }
                               loop.done();
                           }));
        if (cancel_after) asio::co_spawn(strand, cancel_later(capture, *cancel_after, state), asio::detached);
    }
    const Outcome& outcome() const { return state_->outcome; }
    /// Cancels the call on its strand (unless it has ended).
    void cancel() {
        asio::post(strand_, [state = state_] {
            if (!state->ended) state->signal.emit(asio::cancellation_type::terminal);
        });
    }

private:
    struct State {
        asio::cancellation_signal signal;
        bool ended = false;
        Outcome outcome;
    };

    static asio::awaitable<void> cancel_later(api::client::connection::CaptureKestroConnection capture,
                                              int turns, std::shared_ptr<State> state) {
        const auto ex = co_await asio::this_coro::executor;
        while (!state->ended && !capture.get()) co_await asio::post(ex, asio::use_awaitable);
        for (int i = 0; i < turns && !state->ended; ++i) co_await asio::post(ex, asio::use_awaitable);
        if (!state->ended) state->signal.emit(asio::cancellation_type::terminal);
    }

    std::shared_ptr<State> state_;
    asio::strand<asio::io_context::executor_type> strand_;
};

// Where the calls go, and what the server answers a request for `target` with a body of `size`.
struct Server {
    std::string name;
    std::string origin;  // scheme, host and port
    std::string prefix;  // of every request's path
    // The libssl server answers "<target> <body size>"; nginx's "/echo/" the target alone.
    bool counting = false;
    std::string reply(const std::string& target, std::size_t size) const {
        return counting ? target + " " + std::to_string(size) : target;
    }
};

// The bodies of the calls: none, in memory at once, after three turns of the queue, or 1 MiB (more
// than a TLS record, the socket buffers and nginx's HTTP/2 window take at once).
enum class BodyKind { None, AtOnce, AfterTurns, Large };
orv_kestro_types::SdkBody body_of(BodyKind kind, const std::string& text) {
    if (kind == BodyKind::None) return orv_kestro_types::SdkBody();
    if (kind == BodyKind::AfterTurns)
        return orv_kestro_types::SdkBody::from_body(std::make_unique<LateBody>(text, 3));
    return pieces({text});
}
std::string text_of(BodyKind kind, int n) {
    if (kind == BodyKind::None) return {};
    if (kind == BodyKind::Large) return std::string(1 << 20, static_cast<char>('a' + n % 26));
    return "body of call " + std::to_string(n);
}

// The servers: libssl of TLS 1.3 and 1.2 (HTTP/1.1), and nginx over TLS with HTTP/2 and without,
// and (with `plain`) over plain HTTP.
template <class F>
void for_each_server(bool plain, F&& body) {
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        CountingServer server(version, true);
        body(
            Server{version == TLS1_3_VERSION ? "libssl TLS 1.3" : "libssl TLS 1.2", server.base(), "", true});
    }
    if (!Nginx::available()) {
        ADD_FAILURE() << "nginx is not installed (scripts/setup.sh installs it)";
        return;
    }
    for (const bool http2 : {true, false}) {
        Nginx nginx(http2);
        body(Server{http2 ? "nginx HTTP/2" : "nginx HTTP/1.1 over TLS",
                    "https://127.0.0.1:" + std::to_string(nginx.port()), "/echo", false});
        if (plain && !http2) {
            body(Server{"nginx plain HTTP/1.1", "http://127.0.0.1:" + std::to_string(nginx.plain_port()),
                        "/echo", false});
        }
    }
}

std::string stack_name(bool legacy_stack) { return legacy_stack ? "legacy stack, " : "current stack, "; }

// Many calls at once through one connector, each with a target of its own, some with bodies; every
// reply is whole and its own. From nginx some of them also fetch 256 KiB of a known text.
TEST(ClientOnThreads, ManyCallsAtOnceEachGetTheirOwnWholeReply) {
    constexpr int kCalls = 16;
    constexpr int kRounds = 2;
    const BodyKind kinds[] = {BodyKind::None, BodyKind::AtOnce, BodyKind::AfterTurns};
    for (const bool legacy_stack : {false, true}) {
        for_each_server(true, [&](const Server& server) {
            SCOPED_TRACE(stack_name(legacy_stack) + server.name);
            ManualClock clock;
            ThreadedLoop loop;
            auto connector = stack_connector(legacy_stack, clock);
            std::size_t expected = 0;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::unique_ptr<Caller>> calls;
                std::vector<std::string> want;
                for (int i = 0; i < kCalls; ++i) {
                    const int n = round * kCalls + i;
                    const bool blob = !server.counting && i % 6 == 5;
                    const BodyKind kind = blob ? BodyKind::None : kinds[i % 3];
                    const std::string text = text_of(kind, n);
                    const std::string target =
                        blob ? std::string("/blob")
                             : server.prefix + "/call-" + std::to_string(n) + "?n=" + std::to_string(n);
                    calls.push_back(std::make_unique<Caller>(
                        loop, connector,
                        request(server.origin + target,
                                kind == BodyKind::None ? Method::get() : Method::post(), body_of(kind, text)),
                        std::nullopt));
                    want.push_back(blob ? Nginx::blob_text() : server.reply(target, text.size()));
                }
                expected += calls.size();
                if (!loop.wait_for(expected, "round " + std::to_string(round))) return;
                for (std::size_t i = 0; i < calls.size(); ++i) {
                    const Outcome& o = calls[i]->outcome();
                    SCOPED_TRACE("call " + std::to_string(i) + " of round " + std::to_string(round));
                    EXPECT_FALSE(o.cancelled);
                    EXPECT_EQ(o.failure, "");
                    EXPECT_EQ(o.status, 200);
                    EXPECT_TRUE(o.reply == want[i])
                        << "the reply: " << o.reply.substr(0, 80) << " (" << o.reply.size()
                        << " bytes), wanted " << want[i].substr(0, 80) << " (" << want[i].size() << " bytes)";
                }
            }
            connector.reset();
            loop.finish();
        });
    }
}

// Calls cancelled at assorted steps while others run beside them: each round starts four calls at
// once, three of them cancelled 0 to 11 turns of their strand's queue after their request took its
// connection (while the body's first data is read and the handshake's last flight may go out, while
// the request is written, while its response is awaited), with bodies of each kind; then four more
// calls. A cancelled call ends cancelled (never otherwise failed); one that ended first has its
// reply; and every call of the second half of the round gets its 200 and its own reply.
TEST(ClientOnThreads, CallsCancelledAtEveryStepEndCancelledAndTheNextOnesAreAnswered) {
    constexpr int kRounds = 4;
    const BodyKind kinds[] = {BodyKind::AtOnce, BodyKind::AfterTurns, BodyKind::Large, BodyKind::None};
    for (const bool legacy_stack : {false, true}) {
        for_each_server(false, [&](const Server& server) {
            SCOPED_TRACE(stack_name(legacy_stack) + server.name);
            ManualClock clock;
            ThreadedLoop loop;
            auto connector = stack_connector(legacy_stack, clock);
            std::size_t expected = 0;
            int cancelled = 0;
            for (int round = 0; round < kRounds; ++round) {
                for (const bool cancelling : {true, false}) {
                    std::vector<std::unique_ptr<Caller>> calls;
                    std::vector<std::string> want;
                    for (int i = 0; i < 4; ++i) {
                        const int n = round * 8 + (cancelling ? 0 : 4) + i;
                        const BodyKind kind = cancelling ? kinds[(round + i) % 4] : BodyKind::AtOnce;
                        const std::string text = text_of(kind, n);
                        const std::string target = server.prefix + "/call-" + std::to_string(n);
                        std::optional<int> turns;
                        if (cancelling && i < 3) turns = (round * 3 + i) % 12;
                        calls.push_back(std::make_unique<Caller>(
                            loop, connector,
                            request(server.origin + target,
                                    kind == BodyKind::None ? Method::get() : Method::post(),
                                    body_of(kind, text)),
                            turns));
                        want.push_back(server.reply(target, text.size()));
                    }
                    expected += calls.size();
                    if (!loop.wait_for(expected, "round " + std::to_string(round))) return;
                    for (std::size_t i = 0; i < calls.size(); ++i) {
                        const Outcome& o = calls[i]->outcome();
                        SCOPED_TRACE("call " + std::to_string(i) + " of round " + std::to_string(round) +
                                     (cancelling ? ", cancelling" : ", the next ones"));
                        if (o.cancelled) {
                            EXPECT_TRUE(cancelling && i < 3) << "cancelled without being cancelled";
                            ++cancelled;
                            continue;
                        }
                        EXPECT_EQ(o.failure, "");
                        EXPECT_EQ(o.status, 200);
                        EXPECT_EQ(o.reply, want[i]);
                    }
                }
            }
            EXPECT_GT(cancelled, 0);
            connector.reset();
            loop.finish();
        });
    }
}

// Calls at once through a CONNECT proxy (tinyproxy) to the libssl server: each tunnel carries a TLS
// session of its own, and every reply is its own call's.
TEST(ClientOnThreads, CallsThroughAConnectProxyEachGetTheirOwnReply) {
    if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    TinyProxy proxy;
    CountingServer server(TLS1_3_VERSION, true);
    ManualClock clock;
    ThreadedLoop loop;
    ConnectorBuilder b;
    b.sleep_impl = clock.async_sleep();
    b.tls = client::tls::tls_handshake(client::tls::tls_client_config({}, cancel_test_roots()));
    b.proxy_config = client::proxy::ProxyConfig::all(
        client::proxy::ExplicitProxy{*Uri::parse("http://127.0.0.1:" + std::to_string(proxy.port())), "user",
                                     orv_kestro_types::WipingText("pass"), std::nullopt});
    auto connector = std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    std::size_t expected = 0;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<Caller>> calls;
        std::vector<std::string> want;
        for (int i = 0; i < 8; ++i) {
            const int n = round * 8 + i;
            const std::string text = text_of(BodyKind::AtOnce, n);
            const std::string target = "/tunnelled-" + std::to_string(n);
            calls.push_back(std::make_unique<Caller>(
                loop, connector,
                request(server.base() + target, Method::post(), body_of(BodyKind::AtOnce, text)),
                std::nullopt));
            want.push_back(target + " " + std::to_string(text.size()));
        }
        expected += calls.size();
        if (!loop.wait_for(expected, "round " + std::to_string(round))) return;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i) + " of round " + std::to_string(round));
            EXPECT_EQ(calls[i]->outcome().failure, "");
            EXPECT_EQ(calls[i]->outcome().reply, want[i]);
        }
    }
    connector.reset();
    loop.finish();
}

// A connector of either stack over the test CA with the pool settings given, on the run time's own
// timers (an idle time of zero ends at once).
std::shared_ptr<const Connector> pooled_connector(bool legacy_stack,
                                                  client::connector::ClientBuilder settings) {
    if (legacy_stack) {
        return std::make_shared<const Connector>(legacy::build_legacy_connector(
            legacy::LegacyConnectorBuilder{settings, std::nullopt, std::nullopt},
            legacy::legacy_tls_client_config(cancel_test_ca())));
    }
    ConnectorBuilder b;
    b.client_builder = settings;
    b.tls = client::tls::tls_handshake(client::tls::tls_client_config({}, cancel_test_roots()));
    return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
}

// HTTP/2 sessions that stop taking streams while calls are on their way to them. With an idle time
// of zero a session retires the moment its last stream ends; the scripted server sends a GOAWAY
// (that refuses no stream) after three answers. Either way a call that took a session from the pool
// may find it retired before it opens its stream there. Eight threads, eight calls at once per
// round: every call gets its 200 and its own reply, on another connection when the first one
// refused it.
TEST(ClientOnThreads, CallsWhoseSessionRetiresBeforeTheirStreamOpensGoToAnotherConnection) {
    constexpr int kLoopThreads = 8;
    constexpr int kCalls = 8;
    constexpr int kRounds = 24;
    if (!Nginx::available()) {
        ADD_FAILURE() << "nginx is not installed (scripts/setup.sh installs it)";
        return;
    }
    Nginx nginx(true);
    H2Peer peer;
    struct Row {
        std::string name;
        std::string origin;
        std::string prefix;  // the servers answer with the request's path
        bool http2_only;
        std::optional<std::chrono::nanoseconds> idle;
    };
    const Row rows[] = {
        {"nginx HTTP/2 over TLS, idle time 0", "https://127.0.0.1:" + std::to_string(nginx.port()), "/echo",
         false, std::chrono::nanoseconds(0)},
        {"scripted HTTP/2, idle time 0", peer.base(), "/graceful/0", true, std::chrono::nanoseconds(0)},
        {"scripted HTTP/2, a GOAWAY after 3 answers", peer.base(), "/graceful/3", true, std::nullopt},
    };
    for (const bool legacy_stack : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(stack_name(legacy_stack) + row.name);
            client::connector::ClientBuilder settings;
            settings.pool_idle_timeout = row.idle;
            settings.http2_only = row.http2_only;
            ThreadedLoop loop(kLoopThreads);
            auto connector = pooled_connector(legacy_stack, settings);
            std::size_t expected = 0;
            int failed = 0;
            std::string first_failure;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::unique_ptr<Caller>> calls;
                std::vector<std::string> want;
                for (int i = 0; i < kCalls; ++i) {
                    const std::string target = row.prefix + "/call-" + std::to_string(round * kCalls + i);
                    calls.push_back(std::make_unique<Caller>(loop, connector, request(row.origin + target),
                                                             std::nullopt));
                    want.push_back(target);
                }
                expected += calls.size();
                if (!loop.wait_for(expected, "round " + std::to_string(round))) return;
                for (std::size_t i = 0; i < calls.size(); ++i) {
                    const Outcome& o = calls[i]->outcome();
                    if (!o.cancelled && o.failure.empty() && o.status == 200 && o.reply == want[i]) continue;
                    if (failed++ == 0) {
                        first_failure = "call " + std::to_string(i) + " of round " + std::to_string(round) +
                                        ": status " + std::to_string(o.status) + ", reply \"" + o.reply +
                                        "\", failure \"" + o.failure + "\"" +
                                        (o.cancelled ? ", cancelled" : "");
                    }
                }
            }
            EXPECT_EQ(failed, 0) << "of " << kRounds * kCalls << " calls; the first: " << first_failure;
            connector.reset();
            loop.finish();
        }
    }
}

// An HTTP/2 peer that opens its windows wide (SETTINGS and a WINDOW_UPDATE for the connection)
// and then reads nothing, over TLS ("h2" chosen by ALPN) or plain TCP (prior knowledge). It gives
// the client's socket (found among the process's descriptors by its port) a small send buffer of
// fixed size (its own receive buffer is small too), so that once full it stays full, notes when
// that socket no longer takes bytes, and returns once the client has ended the connection or the
// peer stops.
class StalledH2Peer {
public:
    explicit StalledH2Peer(bool tls) : connections_("stalled HTTP/2 peer", 4 * 1024) {
        if (tls) {
            ctx_ = SSL_CTX_new_ex(openssl_default_context(), nullptr, TLS_server_method());
            EXPECT_TRUE(ctx_ != nullptr && use_p256_leaf(ctx_)) << "server context";
            SSL_CTX_set_alpn_select_cb(
                ctx_,
                [](SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                   unsigned in_len, void*) -> int {
                    static const unsigned char h2[] = {2, 'h', '2'};
                    return SSL_select_next_proto(const_cast<unsigned char**>(out), out_len, h2, sizeof h2, in,
                                                 in_len) == OPENSSL_NPN_NEGOTIATED
                               ? SSL_TLSEXT_ERR_OK
                               : SSL_TLSEXT_ERR_ALERT_FATAL;
                },
                nullptr);
        }
        connections_.start([this](int fd, std::uint16_t client_port) -> std::function<void()> {
            return [this, fd, client_port] { serve(fd, client_port); };
        });
    }
    StalledH2Peer(const StalledH2Peer&) = delete;
    ~StalledH2Peer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        connections_.stop();
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    }

    std::string origin() const {
        return std::string(ctx_ != nullptr ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(connections_.port());
    }
    /// The client's socket takes no more bytes: a write of the client's waits (for ever).
    bool client_blocked() const {
        std::lock_guard lock(mutex_);
        return client_blocked_;
    }

private:
    void serve(int fd, std::uint16_t client_port) {
        // SETTINGS: the largest initial stream window; then the connection's window opened as far.
        const unsigned char frames[] = {0,    0, 6, 0x4, 0,   0, 0, 0, 0, 0, 0x4,  0x7F, 0xFF, 0xFF,
                                        0xFF, 0, 0, 4,   0x8, 0, 0, 0, 0, 0, 0x7F, 0xFE, 0x00, 0x00};
        SSL* ssl = nullptr;
        bool ready = false;
        if (ctx_ != nullptr) {
            ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            std::size_t written = 0;
            ready = SSL_accept(ssl) == 1 && SSL_write_ex(ssl, frames, sizeof frames, &written) == 1;
        } else {
            ready = ::send(fd, frames, sizeof frames, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frames);
        }
        if (ready) hold(fd, client_port);
        if (ssl != nullptr) SSL_free(ssl);
    }

    static int client_socket(std::uint16_t port) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            const int fd = std::atoi(it->path().filename().c_str());
            sockaddr_in address{};
            socklen_t len = sizeof address;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0 &&
                address.sin_family == AF_INET && ntohs(address.sin_port) == port)
                return fd;
        }
        return -1;
    }

    void hold(int fd, std::uint16_t client_port) {
        const int client = client_socket(client_port);
        const int small = 16 * 1024;
        if (client >= 0) ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            if (pollfd out{client, POLLOUT, 0}; client >= 0 && ::poll(&out, 1, 0) == 0) {
                std::lock_guard lock(mutex_);
                client_blocked_ = true;
            }
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
        }
    }

    SSL_CTX* ctx_ = nullptr;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool client_blocked_ = false;
    // Last: its threads use the members above, and it is stopped first.
    ConnectionThreads connections_;
};

// A call whose body the HTTP/2 peer does not read (its windows open, its socket unread) leaves the
// session's write loop waiting on a full socket. The caller cancels the call and drops the
// connector: the session gives up its write and closes, so the loop's threads end by themselves.
TEST(ClientOnThreads, DroppingTheClientEndsASessionWhosePeerStoppedReading) {
    for (const bool legacy_stack : {false, true}) {
        for (const bool tls : {true, false}) {
            SCOPED_TRACE(stack_name(legacy_stack) + (tls ? "HTTP/2 over TLS" : "HTTP/2 over plain TCP"));
            StalledH2Peer peer(tls);
            ThreadedLoop loop;
            client::connector::ClientBuilder settings;
            settings.http2_only = !tls;
            auto connector = pooled_connector(legacy_stack, settings);
            Caller call(
                loop, connector,
                request(peer.origin() + "/upload", Method::post(), pieces({std::string(16 << 20, 'u')})),
                std::nullopt);
            const auto limit = std::chrono::steady_clock::now() + kPeerStartWait;
            while (!peer.client_blocked() && std::chrono::steady_clock::now() < limit && loop.ended() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(peer.client_blocked()) << "the client's socket kept taking bytes";
            call.cancel();
            if (!loop.wait_for(1, "the cancelled call")) return;
            EXPECT_TRUE(call.outcome().cancelled) << "failure: " << call.outcome().failure;
            connector.reset();
            loop.finish();
        }
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::test
