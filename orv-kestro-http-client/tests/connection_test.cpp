// One HTTP/1.1 connection on both stacks, plain and through TLS: what may follow a response and
// what that does to the connection, the bound on what the parser holds back after the head, and
// the TCP options of the sockets.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "harness.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_http_client/legacy.hpp"
#include "tls_support.hpp"

namespace orv_kestro_http_client::test {
namespace {

using orv_kestro_types::display_chain;
namespace tls = client::tls;

// A TLS front on 127.0.0.1 (tests/tlsrelay.py, offering http/1.1) for the scripted peer: every TLS
// connection is one plain connection to the peer, which numbers and reports it.
class TlsRelay : public ScriptedPeer {
public:
    explicit TlsRelay(std::uint16_t target)
        : ScriptedPeer("tlsrelay.py",
                       {test_certs().path("p256.pem"), test_certs().path("p256.key"), "http/1.1",
                        std::to_string(target)},
                       "TLS relay") {}
};

client::proxy::EnvLookup test_ca_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return test_certs().path("ca.pem");
        return std::nullopt;
    };
}

// Both stacks over the test CA, each with the connector options it is built with by default.
struct Stacks {
    ManualClock clock;
    tls::roots::NativeRootCertificates native{test_ca_env()};

    std::shared_ptr<const Connector> current(bool nodelay = false) {
        ConnectorBuilder b;
        b.sleep_impl = clock.async_sleep();
        b.tls = tls::tls_handshake(tls::tls_client_config({}, native));
        b.enable_tcp_nodelay = nodelay;
        return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    }
    std::shared_ptr<const Connector> legacy() {
        return std::make_shared<const Connector>(legacy::build_legacy_connector(
            legacy::LegacyConnectorBuilder{std::nullopt, std::nullopt, clock.async_sleep()},
            legacy::legacy_tls_client_config(test_ca_env())));
    }
    std::shared_ptr<const Connector> of(bool legacy_stack) { return legacy_stack ? legacy() : current(); }
};

struct ConnectionFixture {
    boost::asio::io_context io;
    Peer peer;
    Stacks stacks;

    std::string get(const std::shared_ptr<const Connector>& c, const std::string& uri) {
        auto r = run(io, send_on(c, request(uri)));
        if (!r) return "error: " + display_chain(r.error());
        return run(io, body_text(std::move(*r)));
    }
    // The peer's number of the connection that carried the last request.
    int last_connection() {
        if (peer.requests().empty()) return 0;
        return peer.requests().back().connection;
    }
};

const std::string kPlainOk = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

// Whatever follows a complete response, in the read that completed it or in a later one, leaves
// the body whole; the connection it came on is closed rather than pooled, and the next request
// goes out on a new one. With nothing after the response, the next request reuses the connection.
TEST(ReplyEnd, BytesAfterACompleteResponseCloseItsConnection) {
    struct Framing {
        const char* name;
        std::string head_part;  // the head and the body's first half
        std::string end_part;   // the body's second half, with its end
    };
    const Framing framings[] = {
        {"content-length", "HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\nhello", " world"},
        {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n",
         "6\r\n world\r\n0\r\n\r\n"},
    };
    const std::pair<const char*, std::string> extras[] = {
        {"nothing", ""},
        {"CRLF", "\r\n"},
        {"50 stray bytes", std::string(50, 'z')},
        {"a second response", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nextra"},
    };
    // When the extra bytes come: in the read that carries the head (and the whole response), in
    // the read that ends the body, or after the body was read to its end.
    enum class When { WithTheHead, WithTheBodysEnd, AfterTheBody };
    const std::pair<When, const char*> times[] = {
        {When::WithTheHead, "with the head"},
        {When::WithTheBodysEnd, "with the body's end"},
        {When::AfterTheBody, "after the body"},
    };
    ConnectionFixture f;
    TlsRelay relay(f.peer.port());
    f.peer.script("/next", {Peer::send(kPlainOk)});
    int row = 0;
    for (const bool over_tls : {false, true}) {
        for (const bool legacy : {false, true}) {
            auto connector = f.stacks.of(legacy);
            const std::string base =
                over_tls ? "https://127.0.0.1:" + std::to_string(relay.port()) : f.peer.base();
            for (const Framing& framing : framings) {
                for (const auto& [extra_name, extra] : extras) {
                    for (const auto& [when, when_name] : times) {
                        SCOPED_TRACE(std::string(over_tls ? "TLS, " : "plain, ") +
                                     (legacy ? "legacy stack, " : "current stack, ") + framing.name + ", " +
                                     extra_name + " " + when_name);
                        const std::string path = "/r" + std::to_string(++row);
                        const std::string gate = "g" + std::to_string(row);
                        std::vector<std::string> steps;
                        switch (when) {
                            case When::WithTheHead:
                                steps = {Peer::send(framing.head_part + framing.end_part + extra)};
                                break;
                            case When::WithTheBodysEnd:
                                steps = {Peer::send(framing.head_part), "wait:" + gate,
                                         Peer::send(framing.end_part + extra)};
                                break;
                            case When::AfterTheBody:
                                steps = {Peer::send(framing.head_part + framing.end_part), "wait:" + gate,
                                         Peer::send(extra)};
                                break;
                        }
                        f.peer.script(path, steps);
                        auto response = run(f.io, send_on(connector, request(base + path)));
                        ASSERT_TRUE(response.has_value()) << display_chain(response.error());
                        EXPECT_EQ(response->status().as_u16(), 200);
                        if (when == When::WithTheBodysEnd) f.peer.release(gate);
                        EXPECT_EQ(run(f.io, body_text(std::move(*response))), "hello world");
                        if (when == When::AfterTheBody) f.peer.release(gate);
                        const int first = f.last_connection();
                        if (!extra.empty()) {
                            ASSERT_TRUE(f.peer.await_closed(f.io, first));
                        }
                        EXPECT_EQ(f.get(connector, base + "/next"), "ok");
                        if (extra.empty()) {
                            EXPECT_EQ(f.last_connection(), first);
                        } else {
                            EXPECT_GT(f.last_connection(), first);
                        }
                    }
                }
            }
        }
    }
}

// After the head, the parser holds back a chunk-size line with its extensions, or the last chunk
// with the trailer section, until their end arrives: each may take what a head may (64 KiB), and
// one that grows past that fails the body with the parse error and closes the connection.
TEST(ReplyEnd, ChunkLinesAndTrailersAreBoundLikeTheHead) {
    const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    const std::string too_large =
        "error: invalid HTTP response (chunk size line or trailer section too large)";
    const std::string trailer = "x-trailer: value\r\n";  // 18 bytes
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::string want;
    };
    const Case cases[] = {
        {"extension within the limit",
         {Peer::send(head + "5;"), "fill:60000", Peer::send("\r\nhello\r\n0\r\n\r\n")},
         "hello"},
        {"extension past the limit",
         {Peer::send(head + "5;"), "fill:70000", Peer::send("\r\nhello\r\n0\r\n\r\n")},
         too_large},
        {"extension of many megabytes",
         {Peer::send(head + "5;"), "fill:8000000", Peer::send("\r\nhello\r\n0\r\n\r\n")},
         too_large},
        {"extension of a later chunk past the limit",
         {Peer::send(head + "5\r\nhello\r\n3;"), "fill:70000", Peer::send("\r\nabc\r\n0\r\n\r\n")},
         too_large},
        {"extension of the last chunk past the limit",
         {Peer::send(head + "5\r\nhello\r\n0;"), "fill:70000", Peer::send("\r\n\r\n")},
         too_large},
        {"trailer section within the limit",
         {Peer::send(head + "5\r\nhello\r\n0\r\n"), "repeat:3000:" + hex(trailer), Peer::send("\r\n")},
         "hello"},
        {"trailer section past the limit",
         {Peer::send(head + "5\r\nhello\r\n0\r\n"), "repeat:50000:" + hex(trailer), Peer::send("\r\n")},
         too_large},
    };
    ConnectionFixture f;
    f.peer.script("/next", {Peer::send(kPlainOk)});
    int row = 0;
    for (const bool legacy : {false, true}) {
        auto connector = f.stacks.of(legacy);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(legacy ? "legacy stack, " : "current stack, ") + c.name);
            const std::string path = "/c" + std::to_string(++row);
            f.peer.script(path, c.steps);
            const std::string got = f.get(connector, f.peer.base() + path);
            EXPECT_EQ(got.substr(0, 200), c.want);
            const int first = f.last_connection();
            if (got == too_large) {
                ASSERT_TRUE(f.peer.await_closed(f.io, first));
            }
            EXPECT_EQ(f.get(connector, f.peer.base() + "/next"), "ok");
            if (got == too_large) {
                EXPECT_GT(f.last_connection(), first);
            }
        }
    }
}

// TCP_NODELAY of this process's IPv4 socket bound to the local port; nothing when there is none.
std::optional<bool> nodelay_of_local_port(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
            ntohs(addr.sin_port) != port) {
            continue;
        }
        int on = 0;
        socklen_t size = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) continue;
        return on != 0;
    }
    return std::nullopt;
}

// The legacy stack's sockets have no-delay on, for "http" and "https" alike (a resumed TLS 1.2
// session ends its handshake with the client's flight, and the request follows it at once); the
// current stack's are as its builder option says, off unless asked for.
TEST(TcpOptions, NoDelayOnTheLegacyStackAndAsConfiguredOnTheCurrentOne) {
    ConnectionFixture f;
    TlsRelay relay(f.peer.port());
    f.peer.script("/ok", {Peer::send(kPlainOk)});
    struct Case {
        const char* name;
        std::function<std::shared_ptr<const Connector>()> connector;
        bool want;
    };
    const Case cases[] = {
        {"legacy stack", [&] { return f.stacks.legacy(); }, true},
        {"current stack, default", [&] { return f.stacks.current(); }, false},
        {"current stack, no-delay asked for", [&] { return f.stacks.current(true); }, true},
    };
    for (const Case& c : cases) {
        for (const bool over_tls : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (over_tls ? ", TLS" : ", plain"));
            const std::string base =
                over_tls ? "https://127.0.0.1:" + std::to_string(relay.port()) : f.peer.base();
            const api::client::connection::CaptureKestroConnection capture;
            Request req = request(base + "/ok");
            req.add_extension(capture);
            auto connector = c.connector();
            auto response = run(f.io, send_on(connector, std::move(req)));
            ASSERT_TRUE(response.has_value()) << display_chain(response.error());
            const auto metadata = capture.get();
            ASSERT_TRUE(metadata.has_value() && metadata->local_addr().has_value());
            EXPECT_EQ(nodelay_of_local_port(metadata->local_addr()->port), c.want);
            EXPECT_EQ(run(f.io, body_text(std::move(*response))), "ok");
        }
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::test
