// HTTPS connections against python3 ssl servers of the test CA: server identity (SNI for names
// only, certificate checks for names and addresses), the ALPN offer, session resumption, and
// CONNECT tunnels through a scripted proxy and tinyproxy: the exact tunnel request, every reply
// and its reason, no ALPN inside a tunnel, the proxy as the connection's remote address.
//
// The client context here is libssl over OpenSSL's default provider in a library context of the
// test's own: it exercises the TLS glue of the connector independently of the crypto provider.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "../../orv-kestro-runtime-api/tests/runtime_components_fixture.hpp"
#include "harness.hpp"
#include "nginx.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_http_client/legacy.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"
#include "tls_support.hpp"

namespace orv_kestro_http_client::test {
namespace {

using namespace std::chrono_literals;
using orv_kestro_types::display_chain;
namespace tls = client::tls;

tls::SharedTlsClientConfig reference_config(const std::string& ca_file) {
    SSL_CTX* ctx = SSL_CTX_new_ex(openssl_default_context(), nullptr, TLS_client_method());
    EXPECT_NE(ctx, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    EXPECT_EQ(SSL_CTX_load_verify_file(ctx, ca_file.c_str()), 1);
    return std::make_shared<const tls::TlsClientConfig>(ctx);
}

// A python3 ssl server (tests/tlspeer.py) with one leaf of the test CA.
// Its report lines: "CONN ...", "FAIL ...", "REQ ...".
class TlsPeer : public ScriptedPeer {
public:
    TlsPeer(std::string_view leaf, std::string_view alpn = "", std::string_view host = "127.0.0.1")
        : ScriptedPeer("tlspeer.py",
                       {test_certs().path(std::string(leaf) + ".pem"),
                        test_certs().path(std::string(leaf) + ".key"), std::string(alpn), std::string(host)},
                       "TLS peer") {}
};

// The scripted CONNECT proxy (tests/tunnelpeer.py).
class TunnelPeer : public ScriptedPeer {
public:
    explicit TunnelPeer(std::string_view mode)
        : ScriptedPeer("tunnelpeer.py", {std::string(mode)}, "tunnel peer") {}
    std::string head() {
        const std::string line = next();
        return line.rfind("HEAD ", 0) == 0 ? unhex(line.substr(5)) : "(nothing)";
    }
};

struct TlsFixture {
    boost::asio::io_context io;
    ManualClock clock;
    tls::SharedTlsClientConfig config = reference_config(test_certs().path("ca.pem"));

    std::shared_ptr<const Connector> connector(
        std::optional<client::proxy::ProxyConfig> proxy = std::nullopt) {
        ConnectorBuilder b;
        b.sleep_impl = clock.async_sleep();
        b.tls = tls::tls_handshake(config);
        b.proxy_config = std::move(proxy);
        return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    }
    // The body, or "error: " and the failure's chain.
    std::string get(const std::shared_ptr<const Connector>& c, const std::string& uri,
                    const api::client::connection::CaptureKestroConnection* capture = nullptr) {
        Request req = request(uri);
        if (capture != nullptr) req.add_extension(*capture);
        auto r = run(io, send_on(c, std::move(req)));
        if (!r) return "error: " + display_chain(r.error());
        return run(io, body_text(std::move(*r)));
    }
};

client::proxy::ProxyConfig proxy_at(std::uint16_t port, bool credentials = true) {
    client::proxy::ExplicitProxy p{*Uri::parse("http://127.0.0.1:" + std::to_string(port)), std::nullopt,
                                   std::nullopt, std::nullopt};
    if (credentials) {
        p.user = "user";
        p.password = orv_kestro_types::WipingText("pass");
    }
    return client::proxy::ProxyConfig::https(std::move(p));
}

TEST(Tls, ServerIdentityAndCertificateChecks) {
    struct Case {
        const char* name;
        const char* leaf;
        const char* listen;
        const char* host;
        std::string want_body;  // or the start of the error chain
        const char* want_report;
    };
    const Case cases[] = {
        {"DNS name: SNI sent", "p256", "127.0.0.1", "localhost", "tls", "CONN sni=localhost alpn=-"},
        {"IPv4 literal: no SNI, address checked", "rsa", "127.0.0.1", "127.0.0.1", "tls",
         "CONN sni=- alpn=-"},
        {"IPv6 literal: no SNI, address checked", "ed25519", "::1", "[::1]", "tls", "CONN sni=- alpn=-"},
        {"untrusted CA", "untrusted", "127.0.0.1", "localhost",
         "error: io error: error trying to connect: error:0A000086:SSL routines::certificate verify failed: "
         "unable to get local issuer certificate",
         "FAIL"},
        {"wrong name", "wrong-name", "127.0.0.1", "localhost",
         "error: io error: error trying to connect: error:0A000086:SSL routines::certificate verify failed: "
         "hostname mismatch",
         "FAIL"},
        {"certificate without the address", "wrong-name", "127.0.0.1", "127.0.0.1",
         "error: io error: error trying to connect: error:0A000086:SSL routines::certificate verify failed: "
         "IP address mismatch",
         "FAIL"},
    };
    Ipv6Rows ipv6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.listen) == "::1" && !ipv6.runs(c.name)) continue;
        TlsFixture f;
        TlsPeer peer(c.leaf, "", c.listen);
        auto connector = f.connector();
        EXPECT_EQ(
            f.get(connector, std::string("https://") + c.host + ":" + std::to_string(peer.port()) + "/"),
            c.want_body);
        EXPECT_EQ(peer.next().substr(0, std::strlen(c.want_report)), c.want_report);
    }
    if (!ipv6.skipped().empty()) GTEST_SKIP() << ipv6.skipped();
}

TEST(Tls, AlpnOfferAndResumption) {
    TlsFixture f;
    // A server that speaks only h2 picks it: the client offered it.
    TlsPeer h2_only("p256", "h2");
    const std::string h2_uri = "https://localhost:" + std::to_string(h2_only.port()) + "/";
    (void)f.get(f.connector(), h2_uri);
    EXPECT_EQ(h2_only.next().substr(0, 30), "CONN sni=localhost alpn=h2 ver");
    // One that speaks only http/1.1 picks that, and the request goes over HTTP/1.1.
    TlsPeer h1_only("p256", "http/1.1");
    const std::string uri = "https://localhost:" + std::to_string(h1_only.port()) + "/";
    EXPECT_EQ(f.get(f.connector(), uri), "tls");
    EXPECT_EQ(h1_only.next(), "CONN sni=localhost alpn=http/1.1 version=TLSv1.3 resumed=0");
    EXPECT_EQ(h1_only.next(), "REQ GET / HTTP/1.1");
    // A second connection (another connector over the same configuration) resumes the session.
    EXPECT_EQ(f.get(f.connector(), uri), "tls");
    EXPECT_EQ(h1_only.next(), "CONN sni=localhost alpn=http/1.1 version=TLSv1.3 resumed=1");
}

TEST(Tls, TunnelRepliesAndTheirReasons) {
    TlsPeer destination("p256", "h2,http/1.1");
    const std::string port = std::to_string(destination.port());
    const std::string connect_head = "CONNECT localhost:" + port + " HTTP/1.1\r\nHost: localhost:" + port +
                                     "\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n";
    struct Case {
        const char* mode;
        std::string want;
    };
    const std::string failed =
        "error: io error: error trying to connect: CONNECT tunnel failed: tunnel error: ";
    const Case cases[] = {
        {"ok", "tls"},
        {"ok10", "tls"},
        {"bytewise", "tls"},
        {"403", failed + "unsuccessful"},
        {"407", failed + "proxy authorization required"},
        {"long", failed + "proxy response headers too long"},
        {"close", failed + "unexpected end of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TlsFixture f;
        TunnelPeer proxy(c.mode);
        auto connector = f.connector(proxy_at(proxy.port()));
        const api::client::connection::CaptureKestroConnection capture;
        EXPECT_EQ(f.get(connector, "https://localhost:" + port + "/", &capture), c.want);
        EXPECT_EQ(proxy.head(), connect_head);
        if (c.want == "tls") {
            // No ALPN inside the tunnel, the origin form, and the proxy as remote address.
            EXPECT_EQ(destination.next().substr(0, 31), "CONN sni=localhost alpn=- versi");
            EXPECT_EQ(destination.next(), "REQ GET / HTTP/1.1");
            auto meta = capture.get();
            ASSERT_TRUE(meta.has_value());
            EXPECT_TRUE(meta->is_proxied());
            EXPECT_EQ(meta->remote_addr(), (api::client::connection::SocketAddr{"127.0.0.1", proxy.port()}));
        }
    }
}

TEST(Tls, TunnelRequestLines) {
    TlsFixture f;
    Ipv6Rows ipv6;
    {
        // Without credentials there is no Proxy-Authorization line; without a port, 443.
        TunnelPeer proxy("403");
        (void)f.get(f.connector(proxy_at(proxy.port(), false)), "https://localhost/x");
        EXPECT_EQ(proxy.head(), "CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n");
    }
    if (ipv6.runs("an IPv6 literal")) {
        // An IPv6 literal keeps its brackets on the CONNECT line and loses them as identity.
        TlsPeer destination("p256", "", "::1");
        TunnelPeer proxy("ok");
        const std::string authority = "[::1]:" + std::to_string(destination.port());
        EXPECT_EQ(f.get(f.connector(proxy_at(proxy.port(), false)), "https://" + authority + "/"), "tls");
        EXPECT_EQ(proxy.head(), "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        EXPECT_EQ(destination.next().substr(0, 24), "CONN sni=- alpn=- versio");
    }
    {
        // No listener at the proxy's address.
        const ClosedPort closed;
        EXPECT_EQ(
            f.get(f.connector(proxy_at(closed.port())), "https://localhost/"),
            "error: io error: error trying to connect: CONNECT tunnel failed: tunnel error: failed to create "
            "underlying connection");
    }
    if (!ipv6.skipped().empty()) GTEST_SKIP() << ipv6.skipped();
}

TEST(Tls, TunnelsThroughTinyproxy) {
    if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    TinyProxy proxy;
    TlsPeer destination("p256");
    TlsFixture f;
    const std::string uri = "https://localhost:" + std::to_string(destination.port()) + "/";
    EXPECT_EQ(f.get(f.connector(proxy_at(proxy.port())), uri), "tls");
    // A wrong password: tinyproxy answers "HTTP/1.0 407", which is no 407 of HTTP/1.1.
    client::proxy::ExplicitProxy wrong{*Uri::parse("http://127.0.0.1:" + std::to_string(proxy.port())),
                                       "user", orv_kestro_types::WipingText("wrong"), std::nullopt};
    EXPECT_EQ(f.get(f.connector(client::proxy::ProxyConfig::https(std::move(wrong))), uri),
              "error: io error: error trying to connect: CONNECT tunnel failed: tunnel error: unsuccessful");
}

// `openssl s_server` limited to one suite or version, on a free port. It listens at one address,
// the first that the name localhost names, by which the tests reach it.
class SServer {
public:
    explicit SServer(std::vector<std::string> limits) {
        const int family = localhost_family();
        ports_ = start_listening(
            child_, 1, {family},
            [&](const std::vector<std::uint16_t>& ports) {
                std::vector<std::string> argv{"openssl",
                                              "s_server",
                                              "-quiet",
                                              "-accept",
                                              bracketed(family) + ":" + std::to_string(ports[0]),
                                              "-cert",
                                              test_certs().path("p256.pem"),
                                              "-key",
                                              test_certs().path("p256.key")};
                argv.insert(argv.end(), limits.begin(), limits.end());
                child_.emplace(std::move(argv));
            },
            "s_server");
    }
    ~SServer() {
        if (child_) ::kill(child_->pid(), SIGTERM);
    }
    std::uint16_t port() const noexcept { return ports_.ports.empty() ? 0 : ports_.ports[0]; }

private:
    PeerPorts ports_;
    std::optional<Child> child_;
};

// Takes ports first, as another process on the machine may between a peer's pick and its bind, or
// while the peer runs: it listens on each at 127.0.0.1 or ::1 (SO_REUSEADDR, as servers bind) and
// answers every connection with a plain HTTP reply "racer". A port it cannot take is counted with
// the reason (errno).
class PortTaker {
public:
    PortTaker() = default;
    PortTaker(const PortTaker&) = delete;
    ~PortTaker() {
        for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : threads_) t.join();
        for (const int fd : fds_) ::close(fd);
    }
    void take(std::uint16_t port, int family = AF_INET) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            refusals_.push_back(errno);
            return;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(port);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port);
        const int bound = family == AF_INET6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                                             : ::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
        if (bound != 0 || ::listen(fd, 16) != 0) {
            refusals_.push_back(errno);
            ::close(fd);
            return;
        }
        taken_.push_back(port);
        fds_.push_back(fd);
        threads_.emplace_back([fd] {
            for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) {
                static constexpr std::string_view reply =
                    "HTTP/1.1 200 OK\r\ncontent-length: 5\r\nconnection: close\r\n\r\nracer";
                [[maybe_unused]] const auto n = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        });
    }
    const std::vector<std::uint16_t>& taken() const noexcept { return taken_; }
    /// The reason of each port it could not take.
    const std::vector<int>& refusals() const noexcept { return refusals_; }

private:
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::vector<std::uint16_t> taken_;
    std::vector<int> refusals_;
};

// Each peer the tests start meets the test on its own port, reached through the name localhost,
// which may resolve to ::1 before 127.0.0.1, or to ::1 alone, although another process took the
// first port picked for it (each of nginx's two in turn), or tried to, before the peer started or
// while it runs; a port held closed stays closed to the same racer at both addresses. The racer
// comes where the test let the port go for the peer to bind it there: it takes the port, or finds
// it taken already by a process outside the test, and the peer, started again on another port, is
// never met on that one. At an address where the test holds the peer's port from its pick on (::1
// where localhost does not name it; for `openssl s_server`, which listens at one address, the
// other one), the racer is refused. (Where localhost names 127.0.0.1 alone, a racer at ::1 reaches
// nobody; it must still find the port held.) The rows at ::1 need the machine to have that
// address.
TEST(TestPeers, APeerMeetsTheTestWhenAnotherProcessTookItsFirstPort) {
    struct Case {
        const char* peer;
        std::size_t port;  // which of the peer's first ports is taken
        int family;        // at which address
    };
    const Case cases[] = {
        {"tinyproxy", 0, AF_INET}, {"s_server", 0, AF_INET},   {"nginx", 0, AF_INET},
        {"nginx", 1, AF_INET},     {"tinyproxy", 0, AF_INET6}, {"s_server", 0, AF_INET6},
        {"nginx", 0, AF_INET6},    {"nginx", 1, AF_INET6},     {"TLS peer", 0, AF_INET6},
    };
    Ipv6Rows ipv6;
    for (const Case& c : cases) {
        const bool v6 = c.family == AF_INET6;
        const std::string row =
            std::string(c.peer) + " " + std::to_string(c.port) + (v6 ? " at ::1" : " at 127.0.0.1");
        SCOPED_TRACE(row);
        if (v6 && !ipv6.runs(row)) continue;
        const std::string_view peer = c.peer;
        if (peer == "tinyproxy" && !TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
        if (peer == "nginx" && !Nginx::available()) GTEST_SKIP() << "nginx is not installed";
        PortTaker racer;
        std::optional<std::uint16_t> raced;  // the port the racer came for
        bool let_go = false;                 // whether the test had let it go there for the peer
        ports_picked = [&](const std::vector<std::uint16_t>& ports, const std::vector<int>& families) {
            if (raced) return;
            raced = ports.at(c.port);
            let_go = std::find(families.begin(), families.end(), c.family) != families.end();
            racer.take(*raced, c.family);
        };
        TlsFixture f;
        std::vector<std::uint16_t> met;
        if (peer == "tinyproxy") {
            TinyProxy proxy;
            ports_picked = nullptr;
            TlsPeer destination("p256");
            met = {proxy.port()};
            client::proxy::ExplicitProxy by_name{
                *Uri::parse("http://localhost:" + std::to_string(proxy.port())), "user",
                orv_kestro_types::WipingText("pass"), std::nullopt};
            EXPECT_EQ(f.get(f.connector(client::proxy::ProxyConfig::https(std::move(by_name))),
                            "https://localhost:" + std::to_string(destination.port()) + "/"),
                      "tls");
        } else if (peer == "s_server") {
            SServer server({"-tls1_3", "-www"});
            ports_picked = nullptr;
            met = {server.port()};
            const std::string page =
                f.get(f.connector(), "https://localhost:" + std::to_string(server.port()) + "/");
            EXPECT_NE(page.find("TLSv1.3"), std::string::npos) << page.substr(0, 200);
        } else if (peer == "nginx") {
            Nginx nginx(false);
            ports_picked = nullptr;
            met = {nginx.port(), nginx.plain_port()};
            EXPECT_EQ(f.get(f.connector(), "https://localhost:" + std::to_string(nginx.port()) + "/"),
                      "nginx");
            EXPECT_EQ(f.get(f.connector(), "http://localhost:" + std::to_string(nginx.plain_port()) + "/"),
                      "nginx");
        } else {
            // A peer that picks its own port and listens on it: the racer comes once it runs.
            ports_picked = nullptr;
            TlsPeer server("p256");
            raced = server.port();
            racer.take(server.port(), c.family);
            EXPECT_EQ(f.get(f.connector(), "https://localhost:" + std::to_string(server.port()) + "/"),
                      "tls");
        }
        ports_picked = nullptr;
        ASSERT_TRUE(raced.has_value()) << "the racer never came";
        if (let_go) {
            // Taken by the racer or by a process outside the test before it: the peer went on.
            EXPECT_TRUE(racer.refusals().empty() || racer.refusals() == std::vector<int>{EADDRINUSE})
                << "racer refused with errno " << racer.refusals().front();
            for (const std::uint16_t port : met) EXPECT_NE(port, *raced);
        } else {
            // The peer's port is its own at that address from its pick on.
            EXPECT_EQ(racer.refusals(), std::vector<int>{EADDRINUSE});
            EXPECT_TRUE(racer.taken().empty());
        }
    }
    {
        SCOPED_TRACE("closed port");
        const ClosedPort closed;
        PortTaker racer;
        racer.take(closed.port(), AF_INET);
        if (ipv6.runs("closed port at ::1")) racer.take(closed.port(), AF_INET6);
        EXPECT_TRUE(racer.taken().empty());
        for (const int error : racer.refusals()) EXPECT_EQ(error, EADDRINUSE);
        TlsFixture f;
        EXPECT_EQ(f.get(f.connector(), "http://localhost:" + std::to_string(closed.port()) + "/"),
                  "error: io error: error trying to connect: Connection refused");
    }
    if (!ipv6.skipped().empty()) GTEST_SKIP() << ipv6.skipped();
}

// Two tinyproxy peers of one process each keep a folder of their own: the one that ends first takes
// only its own with it.
TEST(TestPeers, EachTinyproxyOwnsItsFolder) {
    if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
    TinyProxy first;
    {
        TinyProxy second;
        EXPECT_NE(first.dir(), second.dir());
    }
    EXPECT_TRUE(std::filesystem::exists(first.dir() / "tinyproxy.conf"));
}

// The connector's own configuration: our crypto provider, roots from SSL_CERT_FILE.
struct OwnTls {
    client::tls::roots::NativeRootCertificates native;
    explicit OwnTls(std::string bundle)
        : native([bundle](std::string_view name) -> std::optional<std::string> {
              if (name == "SSL_CERT_FILE") return bundle;
              return std::nullopt;
          }) {}
    std::shared_ptr<const Connector> connector(TlsFixture& f) {
        ConnectorBuilder b;
        b.sleep_impl = f.clock.async_sleep();
        b.tls = tls::tls_handshake(tls::tls_client_config({}, native));
        return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    }
};

TEST(TlsOnOurProvider, LeavesNamesAndTrust) {
    struct Case {
        const char* leaf;
        const char* listen;
        const char* host;
        bool trusted;  // the bundle holds the test CA
        std::string want;
    };
    const std::string refused =
        "error: io error: error trying to connect: error:0A000086:SSL routines::certificate "
        "verify failed: ";
    const Case cases[] = {
        {"rsa", "127.0.0.1", "localhost", true, "tls"},
        {"p256", "127.0.0.1", "127.0.0.1", true, "tls"},
        {"ed25519", "::1", "[::1]", true, "tls"},
        {"untrusted", "127.0.0.1", "localhost", true, refused + "unable to get local issuer certificate"},
        {"wrong-name", "127.0.0.1", "localhost", true, refused + "hostname mismatch"},
        // A bundle that cannot be read: the connector is built, every server fails verification.
        {"p256", "127.0.0.1", "localhost", false, refused + "unable to get local issuer certificate"},
    };
    Ipv6Rows ipv6;
    for (const Case& c : cases) {
        const std::string name = std::string(c.leaf) + " " + c.host;
        SCOPED_TRACE(name);
        if (std::string_view(c.listen) == "::1" && !ipv6.runs(name)) continue;
        TlsFixture f;
        OwnTls own(c.trusted ? test_certs().path("ca.pem") : test_certs().path("missing.pem"));
        TlsPeer peer(c.leaf, "", c.listen);
        EXPECT_EQ(f.get(own.connector(f),
                        std::string("https://") + c.host + ":" + std::to_string(peer.port()) + "/"),
                  c.want);
    }
    if (!ipv6.skipped().empty()) GTEST_SKIP() << ipv6.skipped();
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The verifier asks the store for issuers by subject: the right anchor is found among the
// system's roots and a decoy with the same subject, and an anchor's name constraints still bind.
TEST(TlsOnOurProvider, AnchorsFoundBySubjectAmongManyKeepTheirConstraints) {
    const auto dir = std::filesystem::temp_directory_path() / ("anchors-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string bundle = (dir / "bundle.pem").string();
    std::ofstream(bundle, std::ios::binary)
        << file_text(tls::roots::kDefaultCertFile) << file_text(test_certs().path("decoy-ca.pem"))
        << file_text(test_certs().path("constrained-ca.pem")) << file_text(test_certs().path("ca.pem"))
        << file_text(tls::roots::kDefaultCertFile);
    const std::string refused =
        "error: io error: error trying to connect: error:0A000086:SSL routines::certificate "
        "verify failed: ";
    struct Case {
        const char* leaf;
        std::string want;
    };
    const Case cases[] = {
        {"p256", "tls"},
        {"rsa", "tls"},
        {"in-bounds", "tls"},
        {"out-of-bounds", refused + "permitted subtree violation"},
        {"untrusted", refused + "unable to get local issuer certificate"},
    };
    TlsFixture f;
    OwnTls own(bundle);
    auto connector = own.connector(f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leaf);
        TlsPeer peer(c.leaf);
        // Two connections to each peer: the second finds the anchor already in the store.
        for (int i = 0; i < 2; ++i) {
            auto fresh = own.connector(f);
            EXPECT_EQ(f.get(fresh, "https://localhost:" + std::to_string(peer.port()) + "/"), c.want);
        }
    }
    std::filesystem::remove_all(dir);
}

// What the TCP stream beneath TLS is asked to write: each write_all is one socket write.
class WriteCountingStream final : public client::stream::Stream {
public:
    WriteCountingStream(std::unique_ptr<client::stream::Stream> inner, std::vector<std::size_t>* writes)
        : inner_(std::move(inner)), writes_(writes) {}
    boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
        std::span<char> into) override {
        co_return co_await inner_->read_some(into);
    }
    boost::asio::awaitable<boost::system::error_code> write_all(
        std::span<const std::string_view> pieces) override {
        std::size_t n = 0;
        for (const auto p : pieces) n += p.size();
        writes_->push_back(n);
        co_return co_await inner_->write_all(pieces);
    }
    void close() noexcept override { inner_->close(); }
    void abort() noexcept override { inner_->abort(); }
    void send_now(std::string_view bytes) noexcept override { inner_->send_now(bytes); }
    client::stream::ConnectionFacts facts() const override { return inner_->facts(); }
    bool idle_unusable() override { return inner_->idle_unusable(); }
    void watch_idle(std::function<void()> on_event) override { inner_->watch_idle(std::move(on_event)); }
    void unwatch() noexcept override { inner_->unwatch(); }

private:
    std::unique_ptr<client::stream::Stream> inner_;
    std::vector<std::size_t>* writes_;
};

// Counts the socket writes of the request only, or with `with_handshake` those of the handshake too.
class WriteCountingHandshake final : public client::stream::TlsHandshake {
public:
    WriteCountingHandshake(std::shared_ptr<const client::stream::TlsHandshake> inner,
                           std::vector<std::size_t>* writes, bool with_handshake = false)
        : inner_(std::move(inner)), writes_(writes), with_handshake_(with_handshake) {}
    boost::asio::awaitable<std::expected<std::unique_ptr<client::stream::Stream>, orv_kestro_types::BoxError>>
    handshake(std::unique_ptr<client::stream::Stream> io, std::string server_name, std::uint16_t port,
              std::vector<std::string> alpn) const override {
        auto counted = std::make_unique<WriteCountingStream>(std::move(io), writes_);
        auto done =
            co_await inner_->handshake(std::move(counted), std::move(server_name), port, std::move(alpn));
        if (!with_handshake_) writes_->clear();  // from here on, only what requests write
        co_return done;
    }

private:
    std::shared_ptr<const client::stream::TlsHandshake> inner_;
    std::vector<std::size_t>* writes_;
    bool with_handshake_;
};

// A small request whose body goes through a streaming wrapper (as every upload does, through the
// throughput guard) leaves in one socket write: head and body together, so no-delay being off
// costs no wait for the server's delayed acknowledgement. The wrapper still reads the body's end.
TEST(TlsOnOurProvider, SmallRequestLeavesInOneSocketWrite) {
    TlsFixture f;
    OwnTls own(test_certs().path("ca.pem"));
    TlsPeer peer("p256");
    const std::string uri = "https://127.0.0.1:" + std::to_string(peer.port()) + "/up";
    // Two connections, two requests on each.
    for (int connection = 0; connection < 2; ++connection) {
        std::vector<std::size_t> writes;
        ConnectorBuilder b;
        b.sleep_impl = f.clock.async_sleep();
        b.tls = std::make_shared<const WriteCountingHandshake>(
            tls::tls_handshake(tls::tls_client_config({}, own.native)), &writes);
        auto connector = std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("connection " + std::to_string(connection) + ", request " + std::to_string(i));
            writes.clear();
            bool ended = false;
            const std::string text = "{\"n\":" + std::to_string(connection * 2 + i) + "}";
            auto body = orv_kestro_types::SdkBody::from_text(text).map_keeping_contents(
                [&ended](orv_kestro_types::SdkBody inner) {
                    return orv_kestro_types::SdkBody::from_body(
                        std::make_unique<EndRecordingBody>(std::move(inner), &ended));
                });
            auto r = run(f.io, send_on(connector, request(uri, Method::post(), std::move(body))));
            ASSERT_TRUE(r.has_value()) << display_chain(r.error());
            EXPECT_EQ(run(f.io, body_text(std::move(*r))), "tls");
            EXPECT_TRUE(ended);
            EXPECT_EQ(writes.size(), 1u) << "socket writes of the request";
            if (i == 0) {
                EXPECT_EQ(peer.next().rfind("CONN ", 0), 0u);
            }
            EXPECT_EQ(peer.next(), "REQ POST /up HTTP/1.1");
            EXPECT_EQ(peer.next(), "BODY " + text);
        }
    }
}

// The handshake flight that completes a connection leaves with its first request, in one socket
// write: the ClientHello, then (full TLS 1.2 handshake only) the key exchange flight, then the
// client's Finished and the request. A resumed TLS 1.2 session ends with the client's flight; sent
// on its own, it held the request back until the server's delayed acknowledgement.
TEST(TlsOnOurProvider, LastHandshakeFlightLeavesWithTheFirstRequest) {
    for (const char* version : {"-tls1_3", "-tls1_2"}) {
        const bool tls13 = std::string_view(version) == "-tls1_3";
        SCOPED_TRACE(version);
        TlsFixture f;
        SServer server({version, "-www"});
        const auto tls = tls::tls_handshake(f.config);
        const std::string uri = "https://localhost:" + std::to_string(server.port()) + "/";
        for (const bool resumed : {false, true, true}) {
            std::vector<std::size_t> writes;
            ConnectorBuilder b;
            b.sleep_impl = f.clock.async_sleep();
            b.tls = std::make_shared<const WriteCountingHandshake>(tls, &writes, true);
            const std::string page = f.get(
                std::make_shared<const Connector>(client::connector::build_connector(std::move(b))), uri);
            EXPECT_NE(
                page.find(std::string(resumed ? "\nReused, " : "\nNew, ") + (tls13 ? "TLSv1.3" : "TLSv1.2")),
                std::string::npos)
                << page.substr(0, 300);
            EXPECT_EQ(writes.size(), !tls13 && !resumed ? 3u : 2u) << "socket writes, resumed " << resumed;
        }
    }
}

TEST(TlsOnOurProvider, ServersOutsideTheOfferFail) {
    const std::vector<std::vector<std::string>> servers = {
        {"-tls1_3", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
        {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"-tls1_1", "-cipher", "ALL:@SECLEVEL=0"},
    };
    for (const auto& limits : servers) {
        SCOPED_TRACE(limits.back());
        TlsFixture f;
        OwnTls own(test_certs().path("ca.pem"));
        SServer server(limits);
        const std::string got =
            f.get(own.connector(f), "https://localhost:" + std::to_string(server.port()) + "/");
        EXPECT_EQ(got.rfind("error: io error: error trying to connect: error:0A", 0), 0u) << got;
    }
    // The same server with the suite we prefer is met.
    TlsFixture f;
    OwnTls own(test_certs().path("ca.pem"));
    SServer server({"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384", "-www"});
    const std::string got =
        f.get(own.connector(f), "https://localhost:" + std::to_string(server.port()) + "/");
    EXPECT_NE(got.find("TLS_AES_256_GCM_SHA384"), std::string::npos) << got.substr(0, 200);
}

// What a ClientHello offers, read from its bytes.
struct Hello {
    std::vector<std::uint16_t> suites;
    std::vector<std::uint16_t> groups;
    std::vector<std::string> alpn;
    std::optional<std::string> sni;
};

std::uint16_t be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) |
                                      static_cast<unsigned char>(b[at + 1]));
}

Hello parse_hello(std::string_view rec) {
    Hello h;
    std::size_t at = 5 + 4 + 2 + 32;                // record header, handshake header, version, random
    at += 1 + static_cast<unsigned char>(rec[at]);  // session id
    const std::size_t suites_end = at + 2 + be16(rec, at);
    for (at += 2; at < suites_end; at += 2) h.suites.push_back(be16(rec, at));
    at += 1 + static_cast<unsigned char>(rec[at]);  // compression methods
    const std::size_t ext_end = at + 2 + be16(rec, at);
    for (at += 2; at < ext_end;) {
        const std::uint16_t type = be16(rec, at), len = be16(rec, at + 2);
        const std::string_view data = rec.substr(at + 4, len);
        if (type == 0) h.sni = std::string(data.substr(5, be16(data, 3)));
        if (type == 10) {
            for (std::size_t i = 2; i < 2U + be16(data, 0); i += 2) h.groups.push_back(be16(data, i));
        }
        if (type == 16) {
            for (std::size_t i = 2; i < data.size();) {
                const std::size_t n = static_cast<unsigned char>(data[i]);
                h.alpn.emplace_back(data.substr(i + 1, n));
                i += 1 + n;
            }
        }
        at += 4 + len;
    }
    return h;
}

// Accepts one connection and keeps the first TLS record it receives.
boost::asio::awaitable<void> capture_hello(boost::asio::ip::tcp::acceptor& listener, std::string& out) {
    auto socket = co_await listener.async_accept(boost::asio::use_awaitable);
    std::string buf(1 << 16, '\0');
    std::string got;
    while (got.size() < 5 || got.size() < 5U + be16(got, 3)) {
        const std::size_t n =
            co_await socket.async_read_some(boost::asio::buffer(buf), boost::asio::use_awaitable);
        got.append(buf.data(), n);
    }
    out = got;
    socket.close();
}

TEST(TlsOnOurProvider, ClientHelloOffer) {
    std::vector<std::uint16_t> groups;
    for (const auto* g : orv_lc_rs::tls_provider::default_crypto_provider().kx_groups) {
        groups.push_back(static_cast<std::uint16_t>(g->name()));
    }
    const std::vector<std::uint16_t> suites(client::tls::ALLOWED_CIPHER_SUITES.begin(),
                                            client::tls::ALLOWED_CIPHER_SUITES.end());
    struct Case {
        const char* host;
        int family;  // where the server listens
        std::optional<std::string> sni;
    };
    const Case cases[] = {
        {"localhost", localhost_family(), "localhost"},
        {"127.0.0.1", AF_INET, std::nullopt},
        {"[::1]", AF_INET6, std::nullopt},
    };
    Ipv6Rows ipv6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        if (std::string_view(c.host) == "[::1]" && !ipv6.runs(c.host)) continue;
        TlsFixture f;
        OwnTls own(test_certs().path("ca.pem"));
        namespace ip = boost::asio::ip;
        const bool v6 = c.family == AF_INET6;
        LoopbackPort port(16, c.family);
        ASSERT_GE(port.fd(), 0) << "no port at " << loopback_address(c.family);
        ip::tcp::acceptor listener(f.io, v6 ? ip::tcp::v6() : ip::tcp::v4(), port.release());
        std::string record;
        Spawned<void> server(f.io, capture_hello(listener, record));
        auto connector = own.connector(f);
        Spawned<ConnectorResult> call(
            f.io, send_on(connector, request(std::string("https://") + c.host + ":" +
                                             std::to_string(listener.local_endpoint().port()) + "/")));
        ASSERT_TRUE(run_until(f.io, [&] { return server.done() && call.done(); }));
        ASSERT_GT(record.size(), 5u);
        const Hello hello = parse_hello(record);
        // The seven suites in order (libssl adds the renegotiation SCSV), the provider's groups.
        std::vector<std::uint16_t> offered = hello.suites;
        std::erase(offered, 0x00FF);
        EXPECT_EQ(offered, suites);
        EXPECT_EQ(hello.groups, groups);
        EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
        EXPECT_EQ(hello.sni, c.sni);
    }
    if (!ipv6.skipped().empty()) GTEST_SKIP() << ipv6.skipped();
}

// The legacy stack over its own configuration, roots from the bundle SSL_CERT_FILE names.
client::proxy::EnvLookup legacy_env(std::string bundle) {
    return [bundle](std::string_view name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return bundle;
        return std::nullopt;
    };
}

std::shared_ptr<const Connector> legacy_connector(TlsFixture& f, const std::string& bundle) {
    return std::make_shared<const Connector>(legacy::build_legacy_connector(
        legacy::LegacyConnectorBuilder{std::nullopt, std::nullopt, f.clock.async_sleep()},
        legacy::legacy_tls_client_config(legacy_env(bundle))));
}

// A python3 ssl server (tests/deadlinepeer.py) of one TLS version and one ALPN protocol that fails
// every handshake left waiting for the client for two seconds. Its report lines: "CONN ...",
// "FAIL ...", "REQ ...", "BODY ...".
class DeadlinePeer : public ScriptedPeer {
public:
    DeadlinePeer(std::string_view version, std::string_view alpn)
        : ScriptedPeer("deadlinepeer.py",
                       {test_certs().path("p256.pem"), test_certs().path("p256.key"), std::string(version),
                        std::string(alpn), "2000"},
                       "deadline peer") {}
    /// The next report line, running `io` until it comes; "(nothing)" when none comes in time.
    std::string next_on(boost::asio::io_context& io) {
        std::optional<std::string> line;
        run_until(io, [&] { return (line = child_.read_line(std::chrono::milliseconds(0))).has_value(); });
        return line.value_or("(nothing)");
    }
};

// Opened by the test; a request body's first frame waits for it.
struct Gate {
    bool open = false;
    std::shared_ptr<boost::asio::steady_timer> waiting;
    void release() {
        open = true;
        if (waiting) waiting->cancel();
    }
    boost::asio::awaitable<void> pass() {
        while (!open) {
            waiting = std::make_shared<boost::asio::steady_timer>(
                co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await waiting->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            waiting.reset();
            if (ec && !open) throw boost::system::system_error(ec);  // cancelled from outside
        }
    }
};

// A streaming request body (its contents not in memory) whose one frame waits until the test
// opens the gate.
class GatedBody final : public orv_kestro_types::StreamingBody {
public:
    GatedBody(std::string text, std::shared_ptr<Gate> gate)
        : text_(std::move(text)), gate_(std::move(gate)) {}
    boost::asio::awaitable<orv_kestro_types::FrameResult> poll_frame() override {
        if (sent_) co_return std::optional<orv_kestro_types::Frame>();
        co_await gate_->pass();
        sent_ = true;
        co_return orv_kestro_types::Frame::data(orv_kestro_types::Bytes(std::move(text_)));
    }

private:
    std::string text_;
    std::shared_ptr<Gate> gate_;
    bool sent_ = false;
};

// A wrapper that keeps an in-memory body's contents (map_keeping_contents) and hands on its first
// frame only once the test opens the gate.
class GatedWrapper final : public orv_kestro_types::StreamingBody {
public:
    GatedWrapper(orv_kestro_types::SdkBody inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    boost::asio::awaitable<orv_kestro_types::FrameResult> poll_frame() override {
        co_await gate_->pass();
        co_return co_await orv_kestro_types::poll_frame(inner_);
    }
    bool is_end_of_stream() const override { return inner_.is_end_of_stream(); }
    orv_kestro_types::SizeHint size_hint() const override { return inner_.size_hint(); }

private:
    orv_kestro_types::SdkBody inner_;
    std::shared_ptr<Gate> gate_;
};

// The flight that ends a handshake never waits for a request body: against a server that fails a
// handshake left waiting for two seconds, a request whose body has its first data only once the
// server has reported its handshake complete is answered with its body intact, after a TLS 1.3
// handshake, a full and a resumed TLS 1.2 one, over HTTP/1.1 and HTTP/2, on both stacks; and so is
// one whose contents are in memory but behind a wrapper that waits before its first data (after a
// resumed TLS 1.3 or TLS 1.2 handshake, which end with the client's flight).
TEST(TlsOnOurProvider, TheLastHandshakeFlightDoesNotWaitForTheRequestBody) {
    TlsFixture f;
    OwnTls own(test_certs().path("ca.pem"));
    DeadlinePeer tls13("1.3", "http/1.1"), tls12("1.2", "http/1.1"), h2("1.3", "h2");
    struct Row {
        const char* name;
        DeadlinePeer* peer;
        const char* handshake;  // as the peer reports it
        bool in_memory;         // the body's contents, behind a waiting wrapper
    };
    const Row rows[] = {
        {"TLS 1.3", &tls13, "CONN version=TLSv1.3 resumed=0 alpn=http/1.1", false},
        {"full TLS 1.2", &tls12, "CONN version=TLSv1.2 resumed=0 alpn=http/1.1", false},
        {"resumed TLS 1.2", &tls12, "CONN version=TLSv1.2 resumed=1 alpn=http/1.1", false},
        {"TLS 1.3, HTTP/2", &h2, "CONN version=TLSv1.3 resumed=0 alpn=h2", false},
        {"resumed TLS 1.3, in memory", &tls13, "CONN version=TLSv1.3 resumed=1 alpn=http/1.1", true},
        {"resumed TLS 1.2, in memory", &tls12, "CONN version=TLSv1.2 resumed=1 alpn=http/1.1", true},
    };
    int n = 0;
    for (const bool legacy : {false, true}) {
        // One connector for every row: the resumed rows take the session of an earlier one.
        auto connector = legacy ? legacy_connector(f, test_certs().path("ca.pem")) : own.connector(f);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(legacy ? "legacy stack, " : "current stack, ") + row.name);
            const std::string text = "streamed body " + std::to_string(++n);
            auto gate = std::make_shared<Gate>();
            auto body = row.in_memory
                            ? orv_kestro_types::SdkBody::from_text(text).map_keeping_contents(
                                  [gate](orv_kestro_types::SdkBody inner) {
                                      return orv_kestro_types::SdkBody::from_body(
                                          std::make_unique<GatedWrapper>(std::move(inner), gate));
                                  })
                            : orv_kestro_types::SdkBody::from_body(std::make_unique<GatedBody>(text, gate));
            Request req = request("https://127.0.0.1:" + std::to_string(row.peer->port()) + "/up",
                                  Method::post(), std::move(body));
            Spawned<ConnectorResult> call(f.io, send_on(connector, std::move(req)));
            EXPECT_EQ(row.peer->next_on(f.io), row.handshake);
            gate->release();
            ASSERT_TRUE(run_until(f.io, [&] { return call.done(); }));
            auto response = std::move(call.get());
            ASSERT_TRUE(response.has_value()) << display_chain(response.error());
            EXPECT_EQ(run(f.io, body_text(std::move(*response))), text);
            EXPECT_EQ(row.peer->next_on(f.io), "REQ POST /up");
            EXPECT_EQ(row.peer->next_on(f.io), "BODY " + text);
        }
    }
}

// A TLS 1.3 server of libssl as it comes on 127.0.0.1 (the test CA's P-256 leaf) for one
// connection: it answers the ClientHello with its whole flight, up to its Finished, and, once the
// test asks, resets the connection (an RST) without reading anything more.
class FlightThenResetServer {
public:
    FlightThenResetServer() : ctx_(SSL_CTX_new_ex(openssl_default_context(), nullptr, TLS_server_method())) {
        const bool ok = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION) == 1 &&
                        use_p256_leaf(ctx_);
        EXPECT_TRUE(ok) << "server context";
        held_ = LoopbackPort(4);
        listener_ = held_.release();
        port_ = held_.port();
        if (listener_ < 0) ADD_FAILURE() << "server did not start";
        thread_ = std::thread([this] { serve(); });
    }
    FlightThenResetServer(const FlightThenResetServer&) = delete;
    ~FlightThenResetServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);  // ends a waiting accept
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const noexcept { return port_; }
    // Resets the connection once the server's flight is out; returns once the RST has been sent.
    // False when the handshake did not get that far.
    bool reset() {
        std::unique_lock lock(mutex_);
        reset_asked_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return reset_done_ || failed_; });
        return reset_done_;
    }

private:
    static void note_finished(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                              void* arg) {
        if (write_p != 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
            static_cast<const unsigned char*>(buf)[0] == SSL3_MT_FINISHED) {
            *static_cast<bool*>(arg) = true;
        }
    }

    void serve() {
        const int fd = ::accept(listener_, nullptr, nullptr);
        bool flight_out = false;
        if (fd >= 0) {
            SSL* ssl = SSL_new(ctx_);
            bool finished = false;
            SSL_set_msg_callback(ssl, &note_finished);
            SSL_set_msg_callback_arg(ssl, &finished);
            BIO* in = BIO_new(BIO_s_mem());
            BIO* out = BIO_new(BIO_s_mem());
            SSL_set_bio(ssl, in, out);
            SSL_set_accept_state(ssl);
            while (!finished) {
                char buf[16384];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                BIO_write(in, buf, static_cast<int>(n));
                const int r = SSL_do_handshake(ssl);
                if (r != 1 && SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
                std::string flight;
                int m;
                while ((m = BIO_read(out, buf, sizeof buf)) > 0)
                    flight.append(buf, static_cast<std::size_t>(m));
                if (::send(fd, flight.data(), flight.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(flight.size()))
                    break;
            }
            flight_out = finished;
            SSL_free(ssl);
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return reset_asked_ || stopping_; });
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(fd);
        }
        {
            std::lock_guard lock(mutex_);
            reset_done_ = flight_out;
            failed_ = !flight_out;
        }
        changed_.notify_all();
    }

    SSL_CTX* ctx_;
    LoopbackPort held_;  // the port at ::1
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reset_asked_ = false;
    bool reset_done_ = false;
    bool failed_ = false;
    bool stopping_ = false;
};

// The TLS step, after which the server resets the connection: the stream is handed on once the
// reset has reached the socket beneath, so the first write the request makes meets it.
class ResetAfterHandshake final : public client::stream::TlsHandshake {
public:
    ResetAfterHandshake(std::shared_ptr<const client::stream::TlsHandshake> inner,
                        FlightThenResetServer* server)
        : inner_(std::move(inner)), server_(server) {}
    boost::asio::awaitable<std::expected<std::unique_ptr<client::stream::Stream>, orv_kestro_types::BoxError>>
    handshake(std::unique_ptr<client::stream::Stream> io, std::string server_name, std::uint16_t port,
              std::vector<std::string> alpn) const override {
        client::stream::Stream* beneath = io.get();  // owned by the TLS stream from here on
        auto done = co_await inner_->handshake(std::move(io), std::move(server_name), port, std::move(alpn));
        if (!done || !server_->reset()) co_return done;
        // The reset makes the socket readable, which the idle watch reports.
        auto arrived = std::make_shared<boost::asio::steady_timer>(
            co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
        beneath->watch_idle([arrived] { arrived->cancel(); });
        boost::system::error_code ignored;
        co_await arrived->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        beneath->unwatch();
        co_return done;
    }

private:
    std::shared_ptr<const client::stream::TlsHandshake> inner_;
    FlightThenResetServer* server_;
};

// When the flight that ends the handshake is sent on its own (the body's first data is not there)
// and that write fails, the request fails with the write's error at once: the wait for the body is
// cancelled, for a streaming body and for contents in memory behind a wrapper that waits alike.
TEST(TlsOnOurProvider, AFailedHandshakeFlightEndsTheWaitForTheRequestBody) {
    TlsFixture f;
    OwnTls own(test_certs().path("ca.pem"));
    for (const bool in_memory : {false, true}) {
        SCOPED_TRACE(in_memory ? "in memory behind a waiting wrapper" : "streaming");
        FlightThenResetServer server;
        ConnectorBuilder b;
        b.sleep_impl = f.clock.async_sleep();
        b.tls = std::make_shared<const ResetAfterHandshake>(
            tls::tls_handshake(tls::tls_client_config({}, own.native)), &server);
        auto connector = std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
        auto gate = std::make_shared<Gate>();
        auto body =
            in_memory ? orv_kestro_types::SdkBody::from_text("never sent")
                            .map_keeping_contents([gate](orv_kestro_types::SdkBody inner) {
                                return orv_kestro_types::SdkBody::from_body(
                                    std::make_unique<GatedWrapper>(std::move(inner), gate));
                            })
                      : orv_kestro_types::SdkBody::from_body(std::make_unique<GatedBody>("never sent", gate));
        Request req = request("https://127.0.0.1:" + std::to_string(server.port()) + "/up", Method::post(),
                              std::move(body));
        Spawned<ConnectorResult> call(f.io, send_on(connector, std::move(req)));
        const bool ended = run_until(f.io, [&] { return call.done(); });
        EXPECT_TRUE(ended) << "the request waited for its body";
        if (!ended) {
            gate->release();
            ASSERT_TRUE(run_until(f.io, [&] { return call.done(); }));
        }
        EXPECT_FALSE(gate->open);
        ASSERT_FALSE(call.get().has_value());
        EXPECT_TRUE(call.get().error().is_io());
        EXPECT_EQ(display_chain(call.get().error()), "io error: connection error: Connection reset by peer");
    }
}

TEST(TlsOnOurProvider, NginxSpeaksHttp2WhenItOffersIt) {
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    // Both stacks offer "h2" and "http/1.1" and speak what nginx picks.
    for (const bool legacy : {false, true}) {
        for (const bool http2 : {true, false}) {
            SCOPED_TRACE(std::string(legacy ? "legacy stack, " : "current stack, ") +
                         (http2 ? "http2" : "http/1.1 only"));
            TlsFixture f;
            OwnTls own(test_certs().path("ca.pem"));
            Nginx nginx(http2);
            auto connector = legacy ? legacy_connector(f, test_certs().path("ca.pem")) : own.connector(f);
            const std::string uri = "https://localhost:" + std::to_string(nginx.port()) + "/x";
            EXPECT_EQ(f.get(connector, uri), "nginx");
            EXPECT_EQ(f.get(connector, uri), "nginx");
            const std::string log = nginx.access_log(2);
            const std::string want = http2 ? "\"GET /x HTTP/2.0\"" : "\"GET /x HTTP/1.1\"";
            std::size_t n = 0;
            for (std::size_t at = 0; (at = log.find(want, at)) != std::string::npos; ++at) ++n;
            EXPECT_EQ(n, 2u) << log;
        }
    }
}

// An HTTP/2 session with no stream open closes once the pool's idle time-out has run on the
// connector's clock: nginx counts it gone, and the next request opens a new connection. (An idle
// HTTP/1.1 connection has no timer of its own: the pool closes it when it would hand it out past
// the time-out, or when the connector is dropped.)
TEST(TlsOnOurProvider, AnIdleHttp2SessionClosesAfterThePoolIdleTimeout) {
    if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    TlsFixture f;
    Nginx nginx(true);
    const std::string base = "https://localhost:" + std::to_string(nginx.port());
    ConnectorBuilder b;
    b.sleep_impl = f.clock.async_sleep();
    b.time_source = f.clock.time_source();
    b.tls = tls::tls_handshake(f.config);
    client::connector::ClientBuilder settings;
    settings.pool_idle_timeout = 1500ms;
    b.client_builder = settings;
    const auto connector =
        std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    // nginx's count, asked over a connection of its own that goes with its connector.
    const auto active = [&] {
        const std::string status = f.get(f.connector(), base + "/status");
        return status.substr(0, status.find('\n'));
    };
    const auto wait = [&](std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        run_until(f.io, [&] { return std::chrono::steady_clock::now() >= until; });
    };

    const std::string first = f.get(connector, base + "/conn");
    EXPECT_EQ(f.get(connector, base + "/conn"), first) << "busy within the time-out: the same session";
    EXPECT_EQ(active(), "Active connections: 2 ");
    f.clock.advance(200ms);
    EXPECT_EQ(f.get(connector, base + "/conn"), first) << "idle for less than the time-out";

    f.clock.advance(1500ms);
    // nginx, a process of its own, is asked until it has seen the close (for at most kPeerStartWait).
    std::string seen;
    for (int poll = 0; poll < kPeerStartWait / 50ms && (seen = active()) != "Active connections: 1 "; ++poll)
        wait(50ms);
    EXPECT_EQ(seen, "Active connections: 1 ") << "the idle session is still open";
    const std::string second = f.get(connector, base + "/conn");
    EXPECT_NE(second, first) << "a new connection after the idle time-out";
    EXPECT_FALSE(second.starts_with("error")) << second;
}

// An https proxy: a python3 TLS relay (test-CA leaf, ALPN as given) before tinyproxy.
class HttpsProxy : public ScriptedPeer {
public:
    HttpsProxy(std::uint16_t tinyproxy_port, std::string_view alpn)
        : ScriptedPeer("tlsrelay.py",
                       {test_certs().path("p256.pem"), test_certs().path("p256.key"), std::string(alpn),
                        std::to_string(tinyproxy_port)},
                       "TLS relay") {}
};

TEST(TlsOnOurProvider, HttpsProxyCarriesHttpAndHttpsDestinations) {
    if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    TinyProxy tinyproxy;
    TlsFixture f;
    OwnTls own(test_certs().path("ca.pem"));
    const auto through = [&](std::uint16_t port) {
        ConnectorBuilder b;
        b.sleep_impl = f.clock.async_sleep();
        b.tls = tls::tls_handshake(tls::tls_client_config({}, own.native));
        b.proxy_config = client::proxy::ProxyConfig::all(
            client::proxy::ExplicitProxy{*Uri::parse("https://localhost:" + std::to_string(port)), "user",
                                         orv_kestro_types::WipingText("pass"), std::nullopt});
        return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    };
    {
        // An https destination: the proxy prefers h2, yet the session that carries the CONNECT
        // offers http/1.1 only, and the destination's session inside offers nothing.
        HttpsProxy proxy(tinyproxy.port(), "h2,http/1.1");
        TlsPeer destination("rsa", "h2,http/1.1");
        EXPECT_EQ(
            f.get(through(proxy.port()), "https://localhost:" + std::to_string(destination.port()) + "/"),
            "tls");
        EXPECT_EQ(proxy.next(), "CONN alpn=http/1.1");
        EXPECT_EQ(destination.next().substr(0, 31), "CONN sni=localhost alpn=- versi");
    }
    {
        // A plain http destination: the request goes to the proxy inside its TLS session.
        HttpsProxy proxy(tinyproxy.port(), "http/1.1");
        Peer origin;
        origin.script("/plain", {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nplain")});
        EXPECT_EQ(f.get(through(proxy.port()), origin.base() + "/plain"), "plain");
        EXPECT_EQ(proxy.next(), "CONN alpn=http/1.1");
    }
}

TEST(LegacyStack, ClientHelloOffersTheClassicalGroups) {
    TlsFixture f;
    namespace ip = boost::asio::ip;
    // Reached by the name localhost: it listens at the first address that name names.
    LoopbackPort port(16, localhost_family());
    ASSERT_GE(port.fd(), 0) << "no loopback port";
    ip::tcp::acceptor listener(f.io, localhost_family() == AF_INET6 ? ip::tcp::v6() : ip::tcp::v4(),
                               port.release());
    std::string record;
    Spawned<void> server(f.io, capture_hello(listener, record));
    auto connector = legacy_connector(f, test_certs().path("ca.pem"));
    Spawned<ConnectorResult> call(
        f.io,
        send_on(connector,
                request("https://localhost:" + std::to_string(listener.local_endpoint().port()) + "/")));
    ASSERT_TRUE(run_until(f.io, [&] { return server.done() && call.done(); }));
    ASSERT_GT(record.size(), 5u);
    const Hello hello = parse_hello(record);
    std::vector<std::uint16_t> offered = hello.suites;
    std::erase(offered, 0x00FF);
    EXPECT_EQ(offered, std::vector<std::uint16_t>(client::tls::ALLOWED_CIPHER_SUITES.begin(),
                                                  client::tls::ALLOWED_CIPHER_SUITES.end()));
    EXPECT_EQ(hello.groups, (std::vector<std::uint16_t>{0x001D, 0x0017, 0x0018}));
    EXPECT_EQ(hello.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    EXPECT_EQ(hello.sni, std::optional<std::string>("localhost"));
}

// Proxy variables are never read: each connection goes straight to the request's host, and the
// certificate checks are those of the current stack.
TEST(LegacyStack, GoesStraightToTheHostWhateverTheProxyVariables) {
    struct Saved {
        std::vector<std::pair<std::string, std::optional<std::string>>> values;
        Saved() {
            for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy"}) {
                const char* v = std::getenv(name);
                values.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
                ::setenv(name, "http://user:pass@127.0.0.1:1", 1);
            }
        }
        ~Saved() {
            for (const auto& [name, v] : values) {
                if (v) {
                    ::setenv(name.c_str(), v->c_str(), 1);
                } else {
                    ::unsetenv(name.c_str());
                }
            }
        }
    } saved;
    const std::string refused =
        "error: io error: error trying to connect: error:0A000086:SSL routines::certificate verify failed: ";
    struct Case {
        const char* leaf;
        const char* host;
        std::string want;
    };
    const Case cases[] = {
        {"p256", "localhost", "tls"},
        {"rsa", "127.0.0.1", "tls"},
        {"ed25519", "localhost", "tls"},
        {"untrusted", "localhost", refused + "unable to get local issuer certificate"},
        {"wrong-name", "localhost", refused + "hostname mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " " + c.host);
        TlsFixture f;
        TlsPeer peer(c.leaf);
        EXPECT_EQ(f.get(legacy_connector(f, test_certs().path("ca.pem")),
                        std::string("https://") + c.host + ":" + std::to_string(peer.port()) + "/"),
                  c.want);
    }
    {
        // An http endpoint is reached over plain TCP, though HTTP_PROXY names a proxy; the request
        // is in origin form and carries no proxy authorization.
        TlsFixture f;
        Peer origin;
        origin.script("/plain", {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nplain")});
        EXPECT_EQ(f.get(legacy_connector(f, test_certs().path("ca.pem")), origin.base() + "/plain"), "plain");
        ASSERT_EQ(origin.requests().size(), 1u);
        std::string sent = origin.requests()[0].bytes;
        EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "GET /plain HTTP/1.1");
        std::transform(sent.begin(), sent.end(), sent.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        EXPECT_EQ(sent.find("proxy-authorization"), std::string::npos) << sent;
    }
}

// Where the current stack only warns, root certificate problems end the process.
TEST(LegacyStackDeathTest, RootProblemsEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each death-test child runs this body again in a process of its own. The parent makes a
    // directory of its own (another copy of the program runs this test beside it) and writes the
    // files; it names the directory in the environment, which the children inherit, and removes it
    // at the end.
    static constexpr const char* kDirVariable = "ORV_TEST_LEGACY_ROOTS_DIR";
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    struct Dir {
        std::filesystem::path path;
        bool owned = false;
        ~Dir() {
            if (!owned) return;
            ::unsetenv(kDirVariable);
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } dir;
    if (child) {
        const char* inherited = std::getenv(kDirVariable);
        ASSERT_NE(inherited, nullptr) << kDirVariable << " is not set in the death-test child";
        dir.path = inherited;
    } else {
        dir.path = make_temp_directory("legacy-roots-");
        ASSERT_FALSE(dir.path.empty());
        dir.owned = true;
        ::setenv(kDirVariable, dir.path.c_str(), 1);
    }
    const std::string not_a_certificate = (dir.path / "not-a-certificate.pem").string();
    const std::string empty = (dir.path / "empty.pem").string();
    if (!child) {
        std::ofstream(not_a_certificate)
            << "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n";
        std::ofstream(empty) << "";
    }
    struct Case {
        std::string bundle;
        const char* message;
    };
    const Case cases[] = {
        {(dir.path / "missing.pem").string(), "could not load platform certs: \\[CertificateError \\{"},
        {not_a_certificate, "no CA certificates found"},
        {empty, "no CA certificates found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        EXPECT_DEATH(legacy::legacy_tls_client_config(legacy_env(c.bundle)), c.message);
    }
}

// The client: "0.x", one connector per distinct time-outs over the one TLS configuration.
TEST(LegacyStack, ClientCachesConnectorsPerTimeouts) {
    auto config = legacy::legacy_tls_client_config(legacy_env(test_certs().path("ca.pem")));
    const auto http = legacy::build_legacy_http_client(std::nullopt, config);
    EXPECT_EQ(http.connector_metadata()->display(), "http#orv-http1-0.x");
    const auto components = testing_fixture::components().components;
    api::client::http_client::HttpConnectorSettings one;
    one.read_timeout = 1s;
    api::client::http_client::HttpConnectorSettings two;
    two.read_timeout = 2s;
    const auto a = http.http_connector(one, components);
    const auto b = http.http_connector(one, components);
    const auto c = http.http_connector(two, components);
    // References: this test, the client, and the TLS step of each of the two connectors built.
    EXPECT_EQ(config.use_count(), 1 + 1 + 2);
}

// ---- sessions, ends of responses, libssl's reasons, on both stacks ----------------------------

// One TLS configuration of a stack (our provider, the test CA as the only root) and a new
// connector over it for every connection, so that each request opens a connection of its own.
struct StackUnderTest {
    bool legacy;
    OwnTls own{test_certs().path("ca.pem")};
    tls::SharedTlsClientConfig config =
        legacy ? legacy::legacy_tls_client_config(legacy_env(test_certs().path("ca.pem")))
               : tls::tls_client_config({}, own.native);

    explicit StackUnderTest(bool legacy_stack) : legacy(legacy_stack) {}
    const char* name() const { return legacy ? "legacy stack" : "current stack"; }
    std::shared_ptr<const Connector> connector(TlsFixture& f) const {
        if (legacy) {
            return std::make_shared<const Connector>(legacy::build_legacy_connector(
                legacy::LegacyConnectorBuilder{std::nullopt, std::nullopt, f.clock.async_sleep()}, config));
        }
        ConnectorBuilder b;
        b.sleep_impl = f.clock.async_sleep();
        b.tls = tls::tls_handshake(config);
        return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    }
};

// The session of a first connection comes back on the second and third, over TLS 1.3 (a ticket and
// the PSK binder, computed in our library context) and TLS 1.2, to `openssl s_server` (whose page
// says "New" or "Reused") and to nginx (whose log says "." or "r").
TEST(TlsOnOurProvider, LaterConnectionsResumeTheSession) {
    const bool have_nginx = Nginx::available();
    for (const bool legacy : {false, true}) {
        for (const char* version : {"-tls1_3", "-tls1_2"}) {
            const bool tls13 = std::string_view(version) == "-tls1_3";
            const std::string protocol = tls13 ? "TLSv1.3" : "TLSv1.2";
            SCOPED_TRACE(std::string(legacy ? "legacy stack " : "current stack ") + protocol);
            {
                TlsFixture f;
                StackUnderTest stack(legacy);
                SServer server({version, "-www"});
                const std::string uri = "https://localhost:" + std::to_string(server.port()) + "/";
                for (const char* want : {"New, ", "Reused, ", "Reused, "}) {
                    const std::string page = f.get(stack.connector(f), uri);
                    EXPECT_NE(page.find(std::string("\n") + want + protocol), std::string::npos)
                        << page.substr(0, 300);
                }
            }
            if (!have_nginx) {
                ADD_FAILURE() << "nginx is not installed (scripts/setup.sh installs it)";
                continue;
            }
            TlsFixture f;
            StackUnderTest stack(legacy);
            Nginx nginx(false, protocol);
            const std::string uri = "https://localhost:" + std::to_string(nginx.port()) + "/x";
            for (int i = 0; i < 3; ++i) EXPECT_EQ(f.get(stack.connector(f), uri), "nginx");
            const std::string line = "\"GET /x HTTP/1.1\" " + protocol + " reused=";
            EXPECT_EQ(nginx.access_log(3), line + ".\n" + line + "r\n" + line + "r\n");
        }
    }
}

// A python3 peer that ends each response as its path says (tests/endpeer.py).
class EndPeer : public ScriptedPeer {
public:
    EndPeer()
        : ScriptedPeer("endpeer.py", {test_certs().path("p256.pem"), test_certs().path("p256.key")},
                       "end peer") {}
    std::string uri(std::string_view path) const {
        return "https://localhost:" + std::to_string(port()) + std::string(path);
    }
};

// A body that only the connection's end delimits is whole only when that end is a close_notify; a
// FIN without one (between records or inside one) fails the body with the truncation. Bodies that
// their framing ends are whole however the connection ends afterwards.
TEST(TlsOnOurProvider, EndWithoutCloseNotifyFailsOnlyACloseDelimitedBody) {
    const std::string body = "the whole body, first half / second half";
    const std::string truncated = "error: connection error: stream truncated";
    const std::pair<const char*, std::string> cases[] = {
        {"/fin", truncated}, {"/midrecord", truncated}, {"/notify", body},
        {"/length", body},   {"/chunked", body},
    };
    for (const bool legacy : {false, true}) {
        TlsFixture f;
        StackUnderTest stack(legacy);
        EndPeer peer;
        for (const auto& [path, want] : cases) {
            SCOPED_TRACE(std::string(stack.name()) + " " + path);
            EXPECT_EQ(f.get(stack.connector(f), peer.uri(path)), want);
            EXPECT_EQ(peer.next(), std::string("SENT ") + path);
        }
    }
}

// A record that fails after the handshake reports libssl's reason beneath the I/O error.
TEST(TlsOnOurProvider, RecordFailuresKeepLibsslsReason) {
    const std::string aborted = "error: connection error: Software caused connection abort: error:0A";
    const std::pair<const char*, const char*> cases[] = {
        {"/badmac", "decryption failed or bad record mac"},
        {"/oversized", "packet length too long"},
    };
    for (const bool legacy : {false, true}) {
        TlsFixture f;
        StackUnderTest stack(legacy);
        EndPeer peer;
        for (const auto& [path, reason] : cases) {
            SCOPED_TRACE(std::string(stack.name()) + " " + path);
            const std::string got = f.get(stack.connector(f), peer.uri(path));
            EXPECT_EQ(got.rfind(aborted, 0), 0u) << got;
            EXPECT_NE(got.find(reason), std::string::npos) << got;
            EXPECT_EQ(peer.next(), std::string("SENT ") + path);
        }
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::test
