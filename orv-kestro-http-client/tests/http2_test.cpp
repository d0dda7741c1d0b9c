// HTTP/2 connections against a scripted python3 server (prior knowledge over loopback TCP):
// multiplexing on one pooled connection, bodies in both directions past the flow-control windows,
// the failure facts (GOAWAY, resets, held heads) and their classification, and poisoning.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::test {
namespace {

using namespace std::chrono_literals;
using orv_kestro_types::display_chain;
namespace tracing = orv_kestro_types::tracing;

struct H2Fixture {
    boost::asio::io_context io;
    ManualClock clock;
    H2Peer peer;

    // Time-outs and idle ages on the manual clock; idle sessions' timers too unless `timers` is given.
    std::shared_ptr<const Connector> connector(
        std::optional<HttpConnectorSettings> settings = std::nullopt,
        std::optional<std::chrono::nanoseconds> pool_idle_timeout = std::chrono::seconds(90),
        const ManualClock* timers = nullptr) {
        ConnectorBuilder b;
        b.sleep_impl = (timers != nullptr ? *timers : clock).async_sleep();
        b.time_source = clock.time_source();
        b.connector_settings = settings;
        client::connector::ClientBuilder cb;
        cb.http2_only = true;
        cb.pool_idle_timeout = pool_idle_timeout;
        b.client_builder = cb;
        return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    }
    ConnectorResult call(const std::shared_ptr<const Connector>& c, Request req) {
        return run(io, send_on(c, std::move(req)));
    }
    std::string get(const std::shared_ptr<const Connector>& c, std::string_view path) {
        auto r = call(c, request(peer.base() + std::string(path)));
        if (!r) return "error: " + display_chain(r.error());
        return run(io, body_text(std::move(*r)));
    }
};

TEST(Http2, ConcurrentRequestsShareOneConnection) {
    H2Fixture f;
    auto connector = f.connector();
    // The server answers only once all twenty streams are open on one connection.
    std::vector<std::unique_ptr<Spawned<ConnectorResult>>> calls;
    for (int i = 0; i < 20; ++i) {
        calls.push_back(std::make_unique<Spawned<ConnectorResult>>(
            f.io, send_on(connector, request(f.peer.base() + "/gather/20"))));
    }
    ASSERT_TRUE(run_until(f.io, [&] {
        return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->done(); });
    }));
    for (auto& c : calls) {
        ASSERT_TRUE(c->get().has_value()) << display_chain(c->get().error());
        EXPECT_EQ(c->get()->status().as_u16(), 200);
        EXPECT_EQ(run(f.io, body_text(std::move(*c->get()))), "conn=1");
    }
    // And the next request still goes on that connection.
    EXPECT_EQ(f.get(connector, "/ok"), "conn=1");
}

TEST(Http2, BodiesPastTheWindowsInBothDirections) {
    H2Fixture f;
    auto connector = f.connector();
    // 5 MiB down: more than the stream and connection windows, so they must reopen as it is read.
    const std::size_t big = 5 * 1024 * 1024 + 7;
    EXPECT_EQ(f.get(connector, "/big/" + std::to_string(big)), std::string(big, 'x'));
    // Up: an in-memory body and a streamed one of unknown length, larger than the peer's window.
    const std::string payload(200 * 1024, 'p');
    auto echoed = f.call(connector, request(f.peer.base() + "/echo", Method::post(),
                                            orv_kestro_types::SdkBody::from_text(payload)));
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(run(f.io, body_text(std::move(*echoed))), payload);
    std::vector<std::string> parts;
    for (int i = 0; i < 10; ++i) parts.push_back(std::string(20 * 1024, static_cast<char>('a' + i)));
    std::string joined;
    for (const auto& p : parts) joined += p;
    auto streamed = f.call(connector, request(f.peer.base() + "/echo", Method::put(), pieces(parts)));
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(run(f.io, body_text(std::move(*streamed))), joined);
    // A failing request body is the caller's failure, and the connection carries on.
    auto broken = f.call(connector, request(f.peer.base() + "/echo", Method::put(), pieces({"abc"}, true)));
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().is_user());
    EXPECT_EQ(f.get(connector, "/ok"), "conn=1");
}

TEST(Http2, FailuresAndTheirKinds) {
    struct Case {
        const char* path;
        const char* want_kind;
        std::string want_chain;
        bool want_warning;
    };
    const Case cases[] = {
        {"/goaway", "io", "io error: http2 error: connection refused by GOAWAY, code 0x0", false},
        {"/refused", "io", "io error: http2 error: stream reset, code 0x7", false},
        {"/internal", "other", "other: http2 error: stream reset, code 0x2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        H2Fixture f;
        auto connector = f.connector();
        tracing::CapturingSubscriber sub;
        tracing::ScopedSubscriber scope(sub);
        auto r = f.call(connector, request(f.peer.base() + c.path));
        ASSERT_FALSE(r.has_value());
        const auto& e = r.error();
        const std::string kind = e.is_io()        ? "io"
                                 : e.is_other()   ? "other"
                                 : e.is_timeout() ? "timeout"
                                                  : "user";
        EXPECT_EQ(kind, c.want_kind);
        EXPECT_EQ(display_chain(e), c.want_chain);
        EXPECT_EQ(
            sub.contains(
                "HTTP machinery error not recognized; if this error should be retried, please file an issue"),
            c.want_warning);
        // The connector stays usable: a refused or reset stream leaves its connection working, a
        // GOAWAY sends the next request to a new one.
        EXPECT_EQ(f.get(connector, "/ok"),
                  std::string("conn=") + (std::string(c.path) == "/goaway" ? "2" : "1"));
    }
}

TEST(Http2, HeldHeadEndsWithTheReadTimeoutAndResetsOnlyItsStream) {
    H2Fixture f;
    HttpConnectorSettings settings;
    settings.read_timeout = 1s;
    auto connector = f.connector(settings);
    EXPECT_EQ(f.get(connector, "/ok"), "conn=1");
    // The held request's read time-out has its deadline once a sleep of 1s was asked for (the idle
    // session's timer sleeps on the clock too, so a sleeper alone shows nothing).
    const auto read_sleeps = [&] {
        return std::ranges::count(f.clock.requested(), std::chrono::nanoseconds(1s));
    };
    const auto before = read_sleeps();
    Spawned<ConnectorResult> held(f.io, send_on(connector, request(f.peer.base() + "/hold")));
    ASSERT_TRUE(run_until(f.io, [&] { return read_sleeps() > before; }));
    f.clock.advance(1s);
    ASSERT_TRUE(run_until(f.io, [&] { return held.done(); }));
    ASSERT_FALSE(held.get().has_value());
    EXPECT_TRUE(held.get().error().is_timeout());
    EXPECT_EQ(held.get().error().source()->display(), "HTTP read timeout occurred after 1s");
    EXPECT_EQ(f.get(connector, "/ok"), "conn=1");
}

TEST(Http2, PoisonedConnectionTakesNoNewStream) {
    H2Fixture f;
    auto connector = f.connector();
    const api::client::connection::CaptureKestroConnection capture;
    Request req = request(f.peer.base() + "/ok");
    req.add_extension(capture);
    auto first = f.call(connector, std::move(req));
    ASSERT_TRUE(first.has_value());
    const auto meta = capture.get();
    ASSERT_TRUE(meta.has_value());
    EXPECT_FALSE(meta->is_proxied());
    meta->poison();
    // The stream already running reads to its end; the next request opens another connection.
    EXPECT_EQ(run(f.io, body_text(std::move(*first))), "conn=1");
    EXPECT_EQ(f.get(connector, "/ok"), "conn=2");
    EXPECT_EQ(f.get(connector, "/ok"), "conn=2");
}

// The pool hands a session out again only while it has been idle for less than the pool's idle
// time-out, counted from its last stream's end. Ages are read from the connector's time source (the
// fixture's clock) when a session is asked for; the sessions' idle timers sleep on a clock of their
// own here, so each shows alone: the age check turns a session away before its timer has run, and
// the timer closes a session whose age still reads as young.
TEST(Http2, ASessionIdlePastTheTimeOutIsNotHandedOutAgain) {
    H2Fixture f;
    const ManualClock timers;
    auto connector = f.connector(std::nullopt, 1s, &timers);
    EXPECT_EQ(f.get(connector, "/ok"), "conn=1");
    f.clock.advance(999ms);
    EXPECT_EQ(f.get(connector, "/ok"), "conn=1") << "idle for less than the time-out";
    f.clock.advance(999ms);
    EXPECT_EQ(f.get(connector, "/ok"), "conn=1") << "idle since the last stream, not since the first";
    f.clock.advance(1s);
    EXPECT_EQ(f.get(connector, "/ok"), "conn=2") << "idle for the whole time-out, its timer not run";
    EXPECT_EQ(f.get(connector, "/ok"), "conn=2");

    tracing::CapturingSubscriber sub;
    tracing::ScopedSubscriber scope(sub);
    timers.advance(1s);
    ASSERT_TRUE(run_until(
        f.io, [&] { return sub.contains("HTTP/2 connection idle past the pool's idle time-out"); }));
    EXPECT_EQ(f.get(connector, "/ok"), "conn=3") << "closed by its timer";

    // Without a time-out a session is never too old, and has no timer.
    auto unlimited = f.connector(std::nullopt, std::nullopt, &timers);
    EXPECT_EQ(f.get(unlimited, "/ok"), "conn=4");
    const std::size_t timers_set = timers.requested().size();
    f.clock.advance(24h);
    EXPECT_EQ(f.get(unlimited, "/ok"), "conn=4");
    EXPECT_EQ(timers.requested().size(), timers_set);
}

TEST(Http2, DroppedBodiesGiveTheirWindowBack) {
    H2Fixture f;
    auto connector = f.connector();
    // Unread bodies that together fill more than the connection's window: each is cancelled and
    // the data it received (or receives later) is handed back, or the connection would stall.
    for (int i = 0; i < 3; ++i) {
        auto r = f.call(connector, request(f.peer.base() + "/big/" + std::to_string(4 * 1024 * 1024)));
        ASSERT_TRUE(r.has_value());
        f.io.run_for(30ms);
    }
    EXPECT_EQ(f.get(connector, "/big/" + std::to_string(3 * 1024 * 1024)).size(), 3u * 1024 * 1024);
    EXPECT_EQ(f.get(connector, "/ok"), "conn=1");
}

}  // namespace
}  // namespace orv_kestro_http_client::test
