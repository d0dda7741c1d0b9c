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
