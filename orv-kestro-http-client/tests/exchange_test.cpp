// Exchanges with the scripted peer: exact bytes in both directions for every framing, the
// failures and their kinds, connection reuse and poisoning.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "harness.hpp"
#include "orv_kestro_async/timeout.hpp"
#include "orv_kestro_http_client/client/error.hpp"
#include "orv_kestro_runtime_api/http/error.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::test {
namespace {

using namespace std::chrono_literals;
using api::client::result::ConnectorError;
using orv_kestro_types::display_chain;

std::string with_port(std::string_view text, std::uint16_t port) {
    std::string out(text);
    for (std::size_t at; (at = out.find("{port}")) != std::string::npos;)
        out.replace(at, 6, std::to_string(port));
    return out;
}

struct Fixture {
    boost::asio::io_context io;
    ManualClock clock;
    Peer peer;

    ConnectorResult call(const std::shared_ptr<const Connector>& c, Request req) {
        return run(io, send_on(c, std::move(req)));
    }
    std::string body(Response response) { return run(io, body_text(std::move(response))); }
    // GET base + path, body read to its end; the body text.
    std::string get(const std::shared_ptr<const Connector>& c, std::string_view path) {
        auto r = call(c, request(peer.base() + std::string(path)));
        if (!r) return "error: " + display_chain(r.error());
        return body(std::move(*r));
    }
    int last_connection() { return peer.requests().back().connection; }
};

const std::string kOk = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

TEST(Exchange, EveryFramingCarriesExactBytes) {
    struct Case {
        const char* name;
        Method method;
        std::function<orv_kestro_types::SdkBody()> body;
        std::vector<std::string> headers;  // name, value pairs
        std::string path;
        std::vector<std::string> steps;
        std::string want_request;  // "{port}" stands for the peer's port
        int want_status;
        std::string want_body;
    };
    const std::string big(9 * 1024 * 1024, 'x');  // past the 8 MiB some parsers default to
    const Case cases[] = {
        {"length-delimited response",
         Method::get(),
         [] { return orv_kestro_types::SdkBody(); },
         {"x-trace", "t1"},
         "/len?q=1",
         {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 5\r\nx-a: b\r\n\r\nhello")},
         "GET /len?q=1 HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\nx-trace: t1\r\n\r\n",
         200,
         "hello"},
        {"in-memory request, chunked response",
         Method::post(),
         [] { return orv_kestro_types::SdkBody::from_text("abc"); },
         {"content-type", "text/plain"},
         "/chunked",
         {Peer::send("HTTP/1.1 200 OK\r\ntransfer-encoding: "
                     "chunked\r\n\r\n3;ext=1\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n")},
         "POST /chunked HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\ncontent-type: text/plain\r\ncontent-length: "
         "3\r\n\r\nabc",
         200,
         "abcdefg"},
        {"streamed request of unknown length, response read to close",
         Method::put(),
         [] {
             return pieces({"ab", "", "cde"});
         },
         {},
         "/close",
         {Peer::send("HTTP/1.1 200 OK\r\n\r\nuntil close"), "close"},
         "PUT /close HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\ntransfer-encoding: "
         "chunked\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n",
         200,
         "until close"},
        {"empty POST states its length",
         Method::post(),
         [] { return orv_kestro_types::SdkBody(); },
         {},
         "/empty",
         {Peer::send(kOk)},
         "POST /empty HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\ncontent-length: 0\r\n\r\n",
         200,
         "ok"},
        {"HEAD ignores the length",
         Method::head(),
         [] { return orv_kestro_types::SdkBody(); },
         {},
         "/head",
         {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n")},
         "HEAD /head HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\n\r\n",
         200,
         ""},
        {"204",
         Method::get(),
         [] { return orv_kestro_types::SdkBody(); },
         {},
         "/204",
         {Peer::send("HTTP/1.1 204 No Content\r\n\r\n")},
         "GET /204 HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\n\r\n",
         204,
         ""},
        {"304 with a length",
         Method::get(),
         [] { return orv_kestro_types::SdkBody(); },
         {},
         "/304",
         {Peer::send("HTTP/1.1 304 Not Modified\r\ncontent-length: 9\r\n\r\n")},
         "GET /304 HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\n\r\n",
         304,
         ""},
        {"1xx heads before the final one",
         Method::get(),
         [] { return orv_kestro_types::SdkBody(); },
         {},
         "/1xx",
         {Peer::send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n"
                     "HTTP/1.1 201 Created\r\ncontent-length: 2\r\n\r\nok")},
         "GET /1xx HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\n\r\n",
         201,
         "ok"},
        {"body beyond 8 MiB",
         Method::get(),
         [] { return orv_kestro_types::SdkBody(); },
         {},
         "/big",
         {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n"),
          "fill:" + std::to_string(big.size())},
         "GET /big HTTP/1.1\r\nhost: 127.0.0.1:{port}\r\n\r\n",
         200,
         big},
    };
    Fixture f;
    auto connector = std::make_shared<const Connector>(make_connector(f.clock));
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.peer.script(c.path.substr(0, c.path.find('?')), c.steps);
        Request req = request(f.peer.base() + c.path, c.method, c.body());
        for (std::size_t i = 0; i + 1 < c.headers.size(); i += 2)
            ASSERT_TRUE(req.headers().insert(c.headers[i], c.headers[i + 1]));
        auto response = f.call(connector, std::move(req));
        ASSERT_TRUE(response.has_value()) << display_chain(response.error());
        EXPECT_EQ(response->status().as_u16(), c.want_status);
        if (c.path == "/len?q=1") {
            EXPECT_EQ(response->headers().get("x-a"), "b");
        }
        const std::string got = f.body(std::move(*response));
        EXPECT_TRUE(got == c.want_body) << got.substr(0, 200);
        ASSERT_TRUE(f.peer.await_requests(f.io, ++seen));
        EXPECT_EQ(f.peer.requests().back().bytes, with_port(c.want_request, f.peer.port()));
    }
}

TEST(Exchange, BodyFailingMidSendIsUserErrorAndItsConnectionGoes) {
    Fixture f;
    f.peer.script("/ok", {Peer::send(kOk)});
    auto connector = std::make_shared<const Connector>(make_connector(f.clock));
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    auto failed = f.call(connector, request(f.peer.base() + "/ok", Method::post(), pieces({"ab"}, true)));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is_user()) << display_chain(failed.error());
    EXPECT_EQ(display_chain(failed.error()), "user error: error from the request body: body source broke");
    ASSERT_TRUE(f.peer.await_closed(f.io, 1));
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 2);
}

// A body whose in-memory contents are kept through a streaming wrapper (as the upload throughput
// log wraps every request body) is read through the wrapper to its end, so the wrapper sees the
// upload complete; the bytes on the wire are the same.
TEST(Exchange, WrappedInMemoryBodyIsReadThroughItsWrapperToTheEnd) {
    Fixture f;
    f.peer.script("/up", {Peer::send(kOk)});
    auto connector = std::make_shared<const Connector>(make_connector(f.clock));
    bool ended = false;
    auto body = orv_kestro_types::SdkBody::from_text("abc").map_keeping_contents(
        [&ended](orv_kestro_types::SdkBody inner) {
            return orv_kestro_types::SdkBody::from_body(
                std::make_unique<EndRecordingBody>(std::move(inner), &ended));
        });
    auto r = f.call(connector, request(f.peer.base() + "/up", Method::post(), std::move(body)));
    ASSERT_TRUE(r.has_value()) << display_chain(r.error());
    EXPECT_EQ(f.body(std::move(*r)), "ok");
    EXPECT_TRUE(ended);
    ASSERT_FALSE(f.peer.requests().empty());
    const std::string& sent = f.peer.requests().back().bytes;
    EXPECT_NE(sent.find("content-length: 3\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.substr(sent.size() - 3), "abc");
}

TEST(Exchange, HeadTooLongIsOther) {
    Fixture f;
    f.peer.script("/long",
                  {Peer::send("HTTP/1.1 200 OK\r\nx-long: " + std::string(70000, 'a') + "\r\n\r\n")});
    auto connector = std::make_shared<const Connector>(make_connector(f.clock));
    auto r = f.call(connector, request(f.peer.base() + "/long"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_other());
    EXPECT_EQ(r.error().other_kind(), std::nullopt);
    EXPECT_EQ(display_chain(r.error()), "other: invalid HTTP response (response head too large)");
}

TEST(Failures, ReadTimeoutCoversOnlyTheHead) {
    Fixture f;
    HttpConnectorSettings settings;
    settings.read_timeout = 1s;
    auto connector = std::make_shared<const Connector>(make_connector(f.clock, settings));

    // The head is held: the read time-out ends the call.
    f.peer.script("/held", {"hold"});
    Spawned<ConnectorResult> held(f.io, send_on(connector, request(f.peer.base() + "/held")));
    ASSERT_TRUE(f.peer.await_requests(f.io, 1));
    f.clock.advance(1s);
    ASSERT_TRUE(run_until(f.io, [&] { return held.done(); }));
    ASSERT_FALSE(held.get().has_value());
    EXPECT_TRUE(held.get().error().is_timeout());
    EXPECT_EQ(held.get().error().source()->display(), "HTTP read timeout occurred after 1s");

    // The head comes at once and the body trickles on past the limit: success.
    f.peer.script("/trickle", {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nabc"), "wait:rest",
                               Peer::send("def")});
    auto response = f.call(connector, request(f.peer.base() + "/trickle"));
    ASSERT_TRUE(response.has_value());
    f.clock.advance(5s);
    Spawned<std::string> body(f.io, body_text(std::move(*response)));
    f.io.poll();
    f.clock.advance(5s);
    f.peer.release("rest");
    ASSERT_TRUE(run_until(f.io, [&] { return body.done(); }));
    EXPECT_EQ(body.get(), "abcdef");
}

// Connects sockets to a listener of backlog 0 that never accepts, and runs `io` until the first of
// them is in its accept queue: the queue is full then, so a later connect to it stays under way
// until something gives up on it.
void fill_accept_queue(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& listener,
                       std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>>& fillers) {
    auto connected = std::make_shared<int>(0);
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
        fillers.back()->async_connect(listener.local_endpoint(), [connected](boost::system::error_code e) {
            if (!e) ++*connected;
        });
    }
    ASSERT_TRUE(run_until(io, [&] { return *connected > 0; }));
}

// A listener that never accepts, its queue filled by connections that wait: a connect to it stays
// under way until something gives up on it.
class FullAcceptQueue {
public:
    explicit FullAcceptQueue(boost::asio::io_context& io)
        : listener_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), true) {
        listener_.listen(0);
        fill_accept_queue(io, listener_, fillers_);
    }
    std::string base() const {
        return "http://127.0.0.1:" + std::to_string(listener_.local_endpoint().port());
    }

private:
    boost::asio::ip::tcp::acceptor listener_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> fillers_;
};

TEST(Failures, ConnectTimeoutOnAFullAcceptQueue) {
    Fixture f;
    FullAcceptQueue stalled(f.io);
    HttpConnectorSettings settings;
    settings.connect_timeout = 1s;
    auto connector = std::make_shared<const Connector>(make_connector(f.clock, settings));
    Spawned<ConnectorResult> call(f.io, send_on(connector, request(stalled.base() + "/")));
    ASSERT_TRUE(run_until(f.io, [&] { return f.clock.waiting() > 0; }));
    f.clock.advance(1s);
    ASSERT_TRUE(run_until(f.io, [&] { return call.done(); }));
    ASSERT_FALSE(call.get().has_value());
    EXPECT_TRUE(call.get().error().is_timeout());
    EXPECT_EQ(display_chain(call.get().error()),
              "timeout: error trying to connect: HTTP connect timeout occurred after 1s: timed out");
}

// A resolver that fails every lookup.
class FailingResolver final : public api::client::dns::ResolveDns {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FailingResolver"); }
    boost::asio::awaitable<api::client::dns::DnsResult> resolve_dns(std::string_view) const override {
        co_return std::unexpected(
            api::client::dns::ResolveDnsError(orv_kestro_types::box_message("no such host")));
    }
};

TEST(Failures, KindsOfBrokenExchanges) {
    Fixture f;
    auto connector = std::make_shared<const Connector>(make_connector(f.clock));
    f.peer.script("/cut-head", {Peer::send("HTTP/1.1 200 OK\r\ncontent-le"), "close"});
    f.peer.script("/short", {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc"), "close"});
    f.peer.script("/ff", {Peer::send("HTTP/1.1 200 OK\r\nx-bad: a\xff\r\ncontent-length: 0\r\n\r\n")});
    const ClosedPort closed;
    const std::uint16_t closed_port = closed.port();

    // Connection closed before a full head: other, transient.
    auto cut = f.call(connector, request(f.peer.base() + "/cut-head"));
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().is_other());
    EXPECT_EQ(cut.error().other_kind(), orv_kestro_types::retry::ErrorKind::TransientError);

    // A body shorter than its length: the head arrives, the body read fails.
    auto shorter = f.call(connector, request(f.peer.base() + "/short"));
    ASSERT_TRUE(shorter.has_value());
    EXPECT_EQ(f.body(std::move(*shorter)), "error: connection closed before message completed");

    // A header byte 0xFF: other, with NonUtf8Header.
    auto ff = f.call(connector, request(f.peer.base() + "/ff"));
    ASSERT_FALSE(ff.has_value());
    EXPECT_TRUE(ff.error().is_other());
    EXPECT_EQ(ff.error().other_kind(), std::nullopt);
    const auto* http_error = ff.error().source()->downcast<api::http::HttpError>();
    ASSERT_NE(http_error, nullptr);
    EXPECT_EQ(http_error->kind(), api::http::HttpErrorKind::NonUtf8Header);

    // Refused and unresolvable: io.
    auto refused = f.call(connector, request("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is_io()) << display_chain(refused.error());
    ConnectorBuilder b;
    b.dns = api::client::dns::SharedDnsResolver(FailingResolver());
    auto unresolvable = std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    auto nxdomain = f.call(unresolvable, request("http://nowhere.invalid/"));
    ASSERT_FALSE(nxdomain.has_value());
    EXPECT_TRUE(nxdomain.error().is_io());
    EXPECT_EQ(display_chain(nxdomain.error()),
              "io error: error trying to connect: failed to perform DNS lookup: no such host");

    // A scheme the connector does not speak: refused. https to a peer that speaks no TLS: the
    // handshake waits for an answer until the connect time-out; nothing is ever sent plainly.
    auto ftp = f.call(connector, request("ftp://127.0.0.1:" + std::to_string(f.peer.port()) + "/"));
    ASSERT_FALSE(ftp.has_value());
    EXPECT_EQ(display_chain(ftp.error()), "io error: error trying to connect: unsupported scheme ftp");
    HttpConnectorSettings limited;
    limited.connect_timeout = 1s;
    auto timed = std::make_shared<const Connector>(make_connector(f.clock, limited));
    Spawned<ConnectorResult> https(
        f.io, send_on(timed, request("https://127.0.0.1:" + std::to_string(f.peer.port()) + "/")));
    ASSERT_TRUE(run_until(f.io, [&] { return f.clock.waiting() > 0; }));
    f.io.run_for(std::chrono::milliseconds(50));
    f.clock.advance(1s);
    ASSERT_TRUE(run_until(f.io, [&] { return https.done(); }));
    ASSERT_FALSE(https.get().has_value());
    EXPECT_EQ(display_chain(https.get().error()),
              "timeout: error trying to connect: HTTP connect timeout occurred after 1s: timed out");
    EXPECT_EQ(f.peer.requests().size(), 3U);
}

TEST(Reuse, WhatKeepsAndWhatDropsAConnection) {
    Fixture f;
    f.peer.script("/ok", {Peer::send(kOk)});
    f.peer.script("/close-after",
                  {Peer::send("HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 2\r\n\r\nok")});
    f.peer.script("/http10",
                  {Peer::send("HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 2\r\n\r\nok")});
    f.peer.script("/idle-close", {Peer::send(kOk), "wait:drop", "close"});
    f.peer.script("/held", {"hold"});
    auto connector = std::make_shared<const Connector>(make_connector(f.clock));

    // Two requests share one connection.
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 1);

    // A body left unread: the next request needs a new connection.
    {
        auto unread = f.call(connector, request(f.peer.base() + "/ok"));
        ASSERT_TRUE(unread.has_value());
    }
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 2);

    // "Connection: close" from the server, and HTTP/1.0.
    EXPECT_EQ(f.get(connector, "/close-after"), "ok");
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 3);
    EXPECT_EQ(f.get(connector, "/http10"), "ok");
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 4);

    // "Connection: close" from the request.
    Request closing = request(f.peer.base() + "/ok");
    ASSERT_TRUE(closing.headers().insert("connection", "close"));
    auto closed = f.call(connector, std::move(closing));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(f.body(std::move(*closed)), "ok");
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 5);

    // The peer closes an idle connection: it is never handed out again.
    EXPECT_EQ(f.get(connector, "/idle-close"), "ok");
    EXPECT_EQ(f.last_connection(), 5);
    f.peer.release("drop");
    ASSERT_TRUE(f.peer.await_closed(f.io, 5));
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 6);

    // A cancelled call closes its connection.
    const std::size_t before = f.peer.requests().size();
    Spawned<std::expected<ConnectorResult, orv_kestro_async::timeout::TimedOut>> cancelled(
        f.io, orv_kestro_async::timeout::race(send_on(connector, request(f.peer.base() + "/held")),
                                              f.clock.sleep(1s)));
    ASSERT_TRUE(f.peer.await_requests(f.io, before + 1));
    f.clock.advance(1s);
    ASSERT_TRUE(run_until(f.io, [&] { return cancelled.done(); }));
    EXPECT_FALSE(cancelled.get().has_value());
    ASSERT_TRUE(f.peer.await_closed(f.io, 6));
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 7);
}

TEST(Reuse, PooledConnectionIgnoresTheConnectTimeout) {
    Fixture f;
    f.peer.script("/ok", {Peer::send(kOk)});
    HttpConnectorSettings settings;
    settings.connect_timeout = std::chrono::nanoseconds(1);
    auto connector = std::make_shared<const Connector>(make_connector(f.clock, settings));
    EXPECT_EQ(f.get(connector, "/ok"), "ok");  // the clock stands still, so this connect completes
    // Each call below sees the clock move past the limit as soon as it has started.
    auto clock_moves = [&](const std::string& uri) {
        Spawned<ConnectorResult> call(f.io, send_on(connector, request(uri)));
        f.io.poll();
        f.clock.advance(1s);
        run_until(f.io, [&] { return call.done(); });
        return std::move(call.get());
    };
    auto pooled = clock_moves(f.peer.base() + "/ok");
    ASSERT_TRUE(pooled.has_value()) << display_chain(pooled.error());
    EXPECT_EQ(f.body(std::move(*pooled)), "ok");
    EXPECT_EQ(f.last_connection(), 1);
    // Another destination needs a new connection, which the limit does cover (one that cannot
    // complete, so that it is still under way when the clock moves).
    FullAcceptQueue stalled(f.io);
    Spawned<ConnectorResult> fresh(f.io, send_on(connector, request(stalled.base() + "/ok")));
    ASSERT_TRUE(run_until(f.io, [&] { return f.clock.waiting() > 0; }));
    f.clock.advance(1s);
    ASSERT_TRUE(run_until(f.io, [&] { return fresh.done(); }));
    ASSERT_FALSE(fresh.get().has_value());
    EXPECT_TRUE(fresh.get().error().is_timeout());
}

// An idle connection is handed out again only while it has been idle for less than the pool's idle
// time-out, counted from its last exchange's end; the age is read from the connector's time source.
TEST(Reuse, AConnectionIdlePastTheTimeOutIsNotHandedOutAgain) {
    Fixture f;
    f.peer.script("/ok", {Peer::send(kOk)});
    const auto connector_with = [&](std::optional<std::chrono::nanoseconds> idle_timeout) {
        ConnectorBuilder b;
        b.sleep_impl = f.clock.async_sleep();
        b.time_source = f.clock.time_source();
        client::connector::ClientBuilder cb;
        cb.pool_idle_timeout = idle_timeout;
        b.client_builder = cb;
        return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    };
    auto connector = connector_with(1s);
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    f.clock.advance(999ms);
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 1) << "idle for less than the time-out";
    f.clock.advance(999ms);
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 1) << "idle since the last exchange, not since the first";
    f.clock.advance(1s);
    EXPECT_EQ(f.get(connector, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 2) << "idle for the whole time-out";
    ASSERT_TRUE(f.peer.await_closed(f.io, 1)) << "the old connection is closed, not left open";
    // Without a time-out a connection is never too old.
    auto unlimited = connector_with(std::nullopt);
    EXPECT_EQ(f.get(unlimited, "/ok"), "ok");
    f.clock.advance(24h);
    EXPECT_EQ(f.get(unlimited, "/ok"), "ok");
    EXPECT_EQ(f.last_connection(), 3);
}

// Resolves every name to 127.0.0.1; the first lookup completes once the manual clock has moved
// ten seconds.
class SlowResolver final : public api::client::dns::ResolveDns {
public:
    explicit SlowResolver(ManualClock clock) : clock_(std::move(clock)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("SlowResolver"); }
    boost::asio::awaitable<api::client::dns::DnsResult> resolve_dns(std::string_view) const override {
        if ((*lookups_)++ == 0) co_await clock_.sleep(10s);
        co_return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address("127.0.0.1")};
    }

private:
    ManualClock clock_;
    std::shared_ptr<int> lookups_ = std::make_shared<int>(0);
};

TEST(ConnectionMetadata, CapturedAfterConnectAndPoisonable) {
    Fixture f;
    f.peer.script("/ok", {Peer::send(kOk)});
    ConnectorBuilder b;
    b.sleep_impl = f.clock.async_sleep();
    b.dns = api::client::dns::SharedDnsResolver(SlowResolver(f.clock));
    auto connector = std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    const std::string base = "http://peer.test:" + std::to_string(f.peer.port());

    const api::client::connection::CaptureKestroConnection capture;
    Request req = request(base + "/ok");
    req.add_extension(capture);
    Spawned<ConnectorResult> call(f.io, send_on(connector, std::move(req)));
    f.io.poll();
    EXPECT_FALSE(capture.get().has_value());  // still resolving: no connection yet
    f.clock.advance(10s);
    ASSERT_TRUE(run_until(f.io, [&] { return call.done(); }));
    ASSERT_TRUE(call.get().has_value());

    const auto first = capture.get();
    const auto second = capture.get();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_FALSE(first->is_proxied());
    EXPECT_EQ(first->remote_addr(), (api::client::connection::SocketAddr{"127.0.0.1", f.peer.port()}));
    ASSERT_TRUE(first->local_addr().has_value());
    EXPECT_EQ(first->local_addr()->port, f.peer.requests().back().client_port);
    first->poison();
    second->poison();                                 // a second poison changes nothing
    EXPECT_EQ(f.body(std::move(*call.get())), "ok");  // the running exchange reads to its end
    const std::size_t before = f.peer.requests().size();
    auto next = f.call(connector, request(base + "/ok"));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(f.body(std::move(*next)), "ok");
    ASSERT_TRUE(f.peer.await_requests(f.io, before + 1));
    EXPECT_EQ(f.last_connection(), 2);
}

// Resolves every name to these addresses, in this order.
class ListResolver final : public api::client::dns::ResolveDns {
public:
    explicit ListResolver(std::vector<std::string> list) : list_(std::move(list)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ListResolver"); }
    boost::asio::awaitable<api::client::dns::DnsResult> resolve_dns(std::string_view) const override {
        std::vector<boost::asio::ip::address> out;
        for (const auto& a : list_) out.push_back(boost::asio::ip::make_address(a));
        co_return out;
    }

private:
    std::vector<std::string> list_;
};

// Answers one request on the acceptor with kOk and keeps the connection open.
boost::asio::awaitable<void> answer_once(boost::asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<boost::asio::ip::tcp::socket> keep) {
    *keep = co_await acceptor.async_accept(boost::asio::use_awaitable);
    std::string got;
    char chunk[1024];
    while (got.find("\r\n\r\n") == std::string::npos) {
        got.append(chunk,
                   co_await keep->async_read_some(boost::asio::buffer(chunk), boost::asio::use_awaitable));
    }
    co_await boost::asio::async_write(*keep, boost::asio::buffer(kOk), boost::asio::use_awaitable);
}

TEST(DualStack, TheOtherFamilyStartsAfterItsHeadStartOrAtOnceOnFailure) {
    namespace ip = boost::asio::ip;
    Fixture f;
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) here";
    f.peer.script("/ok", {Peer::send(kOk)});
    auto connector_over = [&](std::vector<std::string> addresses) {
        ConnectorBuilder b;
        b.sleep_impl = f.clock.async_sleep();
        b.dns = api::client::dns::SharedDnsResolver(ListResolver(std::move(addresses)));
        return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    };

    // The first family is refused (nothing on [::1] at the peer's port): the other goes at once,
    // though the clock never moves.
    const api::client::connection::CaptureKestroConnection refused_first;
    Request req = request("http://dual.test:" + std::to_string(f.peer.port()) + "/ok");
    req.add_extension(refused_first);
    auto r = f.call(connector_over({"::1", "127.0.0.1"}), std::move(req));
    ASSERT_TRUE(r.has_value()) << display_chain(r.error());
    EXPECT_EQ(f.body(std::move(*r)), "ok");
    EXPECT_EQ(refused_first.get()->remote_addr()->ip, "127.0.0.1");

    // The first family hangs (a full accept queue): the other starts once 300 ms have passed.
    ip::tcp::acceptor v4(f.io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0), true);
    v4.listen(0);
    std::vector<std::unique_ptr<ip::tcp::socket>> fillers;
    fill_accept_queue(f.io, v4, fillers);
    const std::uint16_t port = v4.local_endpoint().port();
    boost::system::error_code v6;
    ip::tcp::acceptor v6_listener(f.io);
    v6_listener.open(ip::tcp::v6());
    v6_listener.bind(ip::tcp::endpoint(ip::make_address("::1"), port), v6);
    if (v6) GTEST_SKIP() << "port taken on [::1]";
    v6_listener.listen();
    auto server_side = std::make_shared<ip::tcp::socket>(f.io);
    Spawned<void> server(f.io, answer_once(v6_listener, server_side));

    const api::client::connection::CaptureKestroConnection hung_first;
    Request slow = request("http://dual.test:" + std::to_string(port) + "/");
    slow.add_extension(hung_first);
    Spawned<ConnectorResult> call(f.io, send_on(connector_over({"127.0.0.1", "::1"}), std::move(slow)));
    ASSERT_TRUE(run_until(f.io, [&] { return f.clock.waiting() > 0; }));
    f.io.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(call.done());
    f.clock.advance(300ms);
    ASSERT_TRUE(run_until(f.io, [&] { return call.done(); }));
    ASSERT_TRUE(call.get().has_value()) << display_chain(call.get().error());
    EXPECT_EQ(f.body(std::move(*call.get())), "ok");
    EXPECT_EQ(hung_first.get()->remote_addr()->ip, "::1");
}

// A caller that cancels the call once the first family has been refused, while the other
// family's attempt is under way (to a full accept queue), gets its cancellation back, not the
// refusal as a connect error.
TEST(DualStack, ACancelledCallEndsCancelledAfterTheFirstFamilyFailed) {
    Fixture f;
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback (::1) here";
    FullAcceptQueue stalled(f.io);  // nothing listens on [::1] at its port
    ConnectorBuilder b;
    b.sleep_impl = f.clock.async_sleep();
    b.dns = api::client::dns::SharedDnsResolver(ListResolver({"::1", "127.0.0.1"}));
    auto connector = std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    const std::string port = stalled.base().substr(stalled.base().rfind(':') + 1);

    boost::asio::cancellation_signal signal;
    bool done = false;
    std::exception_ptr error;
    std::optional<ConnectorResult> result;
    auto call = [](std::shared_ptr<const Connector> c,
                   Request req) -> boost::asio::awaitable<std::optional<ConnectorResult>> {
        co_return co_await c->call(std::move(req));
    };
    boost::asio::co_spawn(f.io, call(connector, request("http://dual.test:" + port + "/")),
                          boost::asio::bind_cancellation_slot(
                              signal.slot(), [&](std::exception_ptr e, std::optional<ConnectorResult> r) {
                                  done = true;
                                  error = e;
                                  result = std::move(r);
                              }));
    // The refusal has come in once the other family's head start (a sleep on the test's clock, which
    // never moves) has been made and has ended: only the first family's failure ends it early. The
    // ready handlers then run, bringing the other family's attempt to its wait.
    ASSERT_TRUE(run_until(f.io, [&] {
        return done || (std::ranges::count(f.clock.requested(), std::chrono::nanoseconds(300ms)) == 1 &&
                        f.clock.waiting() == 0);
    })) << "the first family's refusal did not come in";
    if (f.io.stopped()) f.io.restart();
    while (f.io.poll() > 0) {}
    ASSERT_FALSE(done) << (result && !*result ? display_chain(result->error()) : std::string());
    signal.emit(boost::asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(f.io, [&] { return done; }));
    ASSERT_NE(error, nullptr) << (result && !*result ? display_chain(result->error())
                                                     : std::string("a reply"));
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::test
