// Proxy rules on an injected environment, and requests through a proxy: the peer posing as one,
// and tinyproxy with Basic authentication in front of the peer.
#include <gtest/gtest.h>

#include <map>

#include "harness.hpp"
#include "orv_kestro_http_client/client/proxy.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::test {
namespace {

using client::proxy::ProxyConfig;
using client::proxy::ProxyIntercept;
using client::proxy::ProxyMatcher;
using Vars = std::map<std::string, std::string>;

client::proxy::EnvLookup env_of(Vars vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// "none", or the proxy's URI and its authentication: "-", "Basic ...", or "raw user/password".
std::string describe(const std::optional<ProxyIntercept>& p) {
    if (!p) return "none";
    std::string out(p->uri.as_string());
    if (const auto* basic = p->basic_auth()) return out + " " + std::string(basic->expose());
    if (const auto* raw = std::get_if<client::proxy::RawCredentials>(&p->auth)) {
        return out + " raw " + raw->user + "/" + std::string(raw->password.expose());
    }
    return out + " -";
}

std::string b64_basic(std::string_view pair);

TEST(ProxyMatcher, FromTheEnvironment) {
    struct Case {
        const char* name;
        Vars vars;
        std::string_view uri;
        std::string want;
    };
    const Case cases[] = {
        {"https falls back to the all-proxy",
         {{"ALL_PROXY", "http://all:3128"}},
         "https://svc.example/",
         "http://all:3128/ -"},
        {"an unparsable http proxy falls back too",
         {{"HTTP_PROXY", "http://[oops"}, {"all_proxy", "http://all:1"}},
         "http://svc.example/",
         "http://all:1/ -"},
        {"an empty upper-case variable hides the lower-case one",
         {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
         "http://svc.example/",
         "none"},
        {"the lower-case variable serves alone",
         {{"http_proxy", "http://low:1"}},
         "http://svc.example/",
         "http://low:1/ -"},
        {"REQUEST_METHOD switches every proxy off",
         {{"REQUEST_METHOD", ""}, {"HTTPS_PROXY", "http://p:1"}},
         "https://svc.example/",
         "none"},
        {"no scheme means http",
         {{"HTTP_PROXY", "proxy.local:3128"}},
         "http://svc.example/",
         "http://proxy.local:3128/ -"},
        {"an unknown scheme is ignored",
         {{"HTTP_PROXY", "ftp://proxy.local:21"}},
         "http://svc.example/",
         "none"},
        {"a proxy without host is ignored", {{"HTTP_PROXY", "http://:8080"}}, "http://svc.example/", "none"},
        {"escaped '@' and ':' in credentials",
         {{"HTTP_PROXY", "http://us%40er:pa%3Ass:w@p:1"}},
         "http://svc.example/",
         "http://p:1/ " + b64_basic("us@er:pa:ss:w")},
        {"credentials end at the last '@'",
         {{"HTTP_PROXY", "http://u:p@ss@h:3128"}},
         "http://svc.example/",
         "http://h:3128/ " + b64_basic("u:p@ss")},
        {"decoded bytes go into the value unchanged",
         {{"HTTP_PROXY", "http://u:%FF%FE@h:1"}},
         "http://svc.example/",
         "http://h:1/ " + b64_basic("u:\xff\xfe")},
        {"a malformed escape stays",
         {{"HTTP_PROXY", "http://u:%zz@h:1"}},
         "http://svc.example/",
         "http://h:1/ " + b64_basic("u:%zz")},
        {"a user without password",
         {{"HTTP_PROXY", "http://u@h:1"}},
         "http://svc.example/",
         "http://h:1/ " + b64_basic("u:")},
        {"SOCKS keeps the raw pair",
         {{"ALL_PROXY", "socks5h://u:p@s:1080"}},
         "https://svc.example/",
         "socks5h://s:1080/ raw u/p"},
        {"other schemes are never proxied", {{"ALL_PROXY", "http://p:1"}}, "ftp://svc.example/", "none"},
        {"leading-dot entry: the domain itself",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
         "http://example.com/",
         "none"},
        {"leading-dot entry: names below",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", " .example.com ,x"}},
         "http://a.b.example.com/",
         "none"},
        {"plain entry: names below",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
         "http://a.example.com/",
         "none"},
        {"plain entry: not a mere suffix",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
         "http://badexample.com/",
         "http://p:1/ -"},
        {"entries ignore ASCII case",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "Example.COM"}},
         "http://api.example.com/",
         "none"},
        {"'*' excludes every name",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
         "http://any.where/",
         "none"},
        {"'*' excludes an IPv4 literal",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
         "http://169.254.170.2/creds",
         "none"},
        {"'*' excludes an IPv6 literal",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
         "https://[fd00:db8::23]:8443/",
         "none"},
        {"'*' among address entries still excludes every host",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8, *"}},
         "http://127.0.0.1:8080/",
         "none"},
        {"a network excludes its addresses",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
         "http://10.1.2.3:8080/",
         "none"},
        {"a network does not exclude others",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
         "http://11.0.0.1/",
         "http://p:1/ -"},
        {"a prefix off a byte boundary",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "172.16.0.0/12"}},
         "http://172.31.255.255/",
         "none"},
        {"just outside that prefix",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "172.16.0.0/12"}},
         "http://172.32.0.1/",
         "http://p:1/ -"},
        {"an IPv6 entry matches the bracketed host",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "::1"}},
         "http://[::1]:8080/",
         "none"},
        {"an IPv4 host never matches IPv6 entries",
         {{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "::/0"}},
         "http://127.0.0.1/",
         "http://p:1/ -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyMatcher m = ProxyMatcher::from_config(ProxyConfig::from_environment(env_of(c.vars)));
        EXPECT_EQ(describe(m.intercept(*Uri::parse(c.uri))), c.want);
    }
}

std::string b64_basic(std::string_view pair) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "Basic ";
    std::size_t i = 0;
    for (; i + 2 < pair.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(pair[i]) << 16) |
                           (static_cast<unsigned char>(pair[i + 1]) << 8) |
                           static_cast<unsigned char>(pair[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
    }
    if (const std::size_t rest = pair.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(pair[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(pair[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += rest == 2 ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

TEST(ProxyMatcher, ExplicitConfigurations) {
    auto explicit_proxy = [](std::optional<std::string> no_proxy) {
        client::proxy::ExplicitProxy p{*Uri::parse("http://proxy.local:3128"), "us:er",
                                       orv_kestro_types::WipingText("p@ss/w"), std::move(no_proxy)};
        return p;
    };
    const std::string via = "http://proxy.local:3128/ " + b64_basic("us:er:p@ss/w");
    const ProxyMatcher http = ProxyMatcher::from_config(ProxyConfig::http(explicit_proxy(std::nullopt)));
    EXPECT_EQ(describe(http.intercept(*Uri::parse("http://a/"))), via);
    EXPECT_EQ(describe(http.intercept(*Uri::parse("https://a/"))), "none");
    const ProxyMatcher https = ProxyMatcher::from_config(ProxyConfig::https(explicit_proxy(std::nullopt)));
    EXPECT_EQ(describe(https.intercept(*Uri::parse("http://a/"))), "none");
    EXPECT_EQ(describe(https.intercept(*Uri::parse("https://a/"))), via);
    const ProxyMatcher all = ProxyMatcher::from_config(ProxyConfig::all(explicit_proxy("a")));
    EXPECT_EQ(describe(all.intercept(*Uri::parse("https://b/"))), via);
    EXPECT_EQ(describe(all.intercept(*Uri::parse("https://a/"))), "none");
    EXPECT_EQ(
        describe(ProxyMatcher::from_config(ProxyConfig::disabled()).intercept(*Uri::parse("http://a/"))),
        "none");
    // REQUEST_METHOD only concerns the environment.
    EXPECT_EQ(describe(http.intercept(*Uri::parse("http://a/"))), via);
    // Credentials never show in debug output.
    EXPECT_EQ(http.intercept(*Uri::parse("http://a/"))->debug(),
              "ProxyIntercept { uri: \"http://proxy.local:3128/\", auth: Basic(** redacted **) }");
}

struct ProxyFixture {
    boost::asio::io_context io;
    ManualClock clock;
    Peer peer;
    std::shared_ptr<const Connector> through(Vars vars) {
        return std::make_shared<const Connector>(
            make_connector(clock, std::nullopt, ProxyConfig::from_environment(env_of(std::move(vars)))));
    }
};

TEST(Proxy, PlainRequestsGoToTheProxyInAbsoluteFormWithOneBasicHeader) {
    ProxyFixture f;
    f.peer.script("/x", {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")});
    auto connector = f.through({{"HTTP_PROXY", "http://u:p@127.0.0.1:" + std::to_string(f.peer.port())},
                                {"HTTPS_PROXY", "http://u:p@127.0.0.1:" + std::to_string(f.peer.port())}});
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber guard(events);

    const api::client::connection::CaptureKestroConnection capture;
    Request req = request("http://origin.test:8080/x?y=1");
    req.add_extension(capture);
    auto response = run(f.io, send_on(connector, std::move(req)));
    ASSERT_TRUE(response.has_value()) << orv_kestro_types::display_chain(response.error());
    EXPECT_EQ(run(f.io, body_text(std::move(*response))), "ok");
    ASSERT_TRUE(f.peer.await_requests(f.io, 1));
    EXPECT_EQ(
        f.peer.requests().back().bytes,
        "GET http://origin.test:8080/x?y=1 HTTP/1.1\r\nhost: origin.test:8080\r\nproxy-authorization: Basic "
        "dTpw\r\n\r\n");
    EXPECT_TRUE(events.contains("added proxy authentication header for http://origin.test:8080/x?y=1"));
    const auto metadata = capture.get();
    ASSERT_TRUE(metadata.has_value());
    EXPECT_TRUE(metadata->is_proxied());
    EXPECT_EQ(metadata->remote_addr()->port, f.peer.port());

    // A header of the request's own stays, alone.
    Request own = request("http://origin.test:8080/x");
    ASSERT_TRUE(own.headers().insert("proxy-authorization", "Basic b3duOmhlYWRlcg=="));
    auto second = run(f.io, send_on(connector, std::move(own)));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(run(f.io, body_text(std::move(*second))), "ok");
    ASSERT_TRUE(f.peer.await_requests(f.io, 2));
    EXPECT_EQ(
        f.peer.requests().back().bytes,
        "GET http://origin.test:8080/x HTTP/1.1\r\nhost: origin.test:8080\r\nproxy-authorization: Basic "
        "b3duOmhlYWRlcg==\r\n\r\n");

    // https through a proxy goes through a tunnel: the proxy gets a CONNECT (port 443 by default),
    // never the request itself; this peer answers it with 404.
    auto https = run(f.io, send_on(connector, request("https://origin.test/x")));
    ASSERT_FALSE(https.has_value());
    EXPECT_EQ(orv_kestro_types::display_chain(https.error()),
              "io error: error trying to connect: CONNECT tunnel failed: tunnel error: unsuccessful");
    ASSERT_EQ(f.peer.requests().size(), 3U);
    EXPECT_EQ(f.peer.requests().back().bytes.substr(0, 55),
              "CONNECT origin.test:443 HTTP/1.1\r\nHost: origin.test:443");
}

// The request line a plain proxy receives names the destination without the URI's user
// information (nor does the Host header, nor does it become proxy credentials); the port stays as
// written.
TEST(Proxy, AbsoluteFormTargetLeavesOutUserInformation) {
    ProxyFixture f;
    f.peer.script("/x", {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")});
    auto connector = f.through({{"HTTP_PROXY", "http://pu:pp@127.0.0.1:" + std::to_string(f.peer.port())}});
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber guard(events);
    // The request line and host header the proxy receives, and the URI the debug event shows.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"http://user:secret@origin.test:8080/x?y=1",
         "GET http://origin.test:8080/x?y=1 HTTP/1.1\r\nhost: origin.test:8080\r\n",
         "http://origin.test:8080/x?y=1"},
        {"http://user@origin.test/x", "GET http://origin.test/x HTTP/1.1\r\nhost: origin.test\r\n",
         "http://origin.test/x"},
        {"http://u%40x:p%3Ay@origin.test:80/x",
         "GET http://origin.test:80/x HTTP/1.1\r\nhost: origin.test\r\n", "http://origin.test:80/x"},
        {"http://:@[::1]:8080/x", "GET http://[::1]:8080/x HTTP/1.1\r\nhost: [::1]:8080\r\n",
         "http://[::1]:8080/x"},
        {"http://origin.test:8080/x", "GET http://origin.test:8080/x HTTP/1.1\r\nhost: origin.test:8080\r\n",
         "http://origin.test:8080/x"},
    };
    std::size_t seen = 0;
    for (const auto& [uri, head, shown] : cases) {
        SCOPED_TRACE(uri);
        auto response = run(f.io, send_on(connector, request(uri)));
        ASSERT_TRUE(response.has_value()) << orv_kestro_types::display_chain(response.error());
        EXPECT_EQ(run(f.io, body_text(std::move(*response))), "ok");
        ASSERT_TRUE(f.peer.await_requests(f.io, ++seen));
        EXPECT_EQ(f.peer.requests().back().bytes,
                  std::string(head) + "proxy-authorization: Basic cHU6cHA=\r\n\r\n");
        EXPECT_TRUE(events.contains(std::string("added proxy authentication header for ") + shown));
    }
    for (const auto& event : events.events())
        for (const char* secret : {"user", "secret", "u%40x"})
            EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
}

TEST(Proxy, ThroughTinyproxyWithBasicAuthentication) {
    if (!TinyProxy::available()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup.sh installs it)";
    ProxyFixture f;
    TinyProxy proxy;
    f.peer.script("/origin", {Peer::send("HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\norigin")});
    const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy.port());

    auto fetch = [&](const Vars& vars, const api::client::connection::CaptureKestroConnection& capture) {
        Request req = request(f.peer.base() + "/origin");
        req.add_extension(capture);
        auto response = run(f.io, send_on(f.through(vars), std::move(req)));
        if (!response) return "error: " + orv_kestro_types::display_chain(response.error());
        const int status = response->status().as_u16();
        return std::to_string(status) + " " + run(f.io, body_text(std::move(*response)));
    };

    const api::client::connection::CaptureKestroConnection good;
    EXPECT_EQ(fetch({{"HTTP_PROXY", "http://user:pass@" + proxy_at}}, good), "200 origin");
    ASSERT_TRUE(good.get().has_value());
    EXPECT_TRUE(good.get()->is_proxied());
    EXPECT_EQ(good.get()->remote_addr()->port, proxy.port());

    // Refusals come back as the proxy's responses and never reach the origin: 407 without
    // credentials; a wrong password gets 401 from tinyproxy 1.11 (407 from others).
    const std::size_t reached = f.peer.requests().size();
    const api::client::connection::CaptureKestroConnection none, wrong;
    EXPECT_EQ(fetch({{"HTTP_PROXY", "http://" + proxy_at}}, none).substr(0, 4), "407 ");
    const std::string refused = fetch({{"HTTP_PROXY", "http://user:wrong@" + proxy_at}}, wrong).substr(0, 4);
    EXPECT_TRUE(refused == "407 " || refused == "401 ") << refused;
    EXPECT_EQ(f.peer.requests().size(), reached);

    const api::client::connection::CaptureKestroConnection direct;
    const std::size_t before = f.peer.requests().size();
    EXPECT_EQ(fetch({{"HTTP_PROXY", "http://user:pass@" + proxy_at}, {"NO_PROXY", "127.0.0.1"}}, direct),
              "200 origin");
    ASSERT_TRUE(direct.get().has_value());
    EXPECT_FALSE(direct.get()->is_proxied());
    ASSERT_TRUE(f.peer.await_requests(f.io, before + 1));
    EXPECT_EQ(f.peer.requests().back().client_port, direct.get()->local_addr()->port);
    EXPECT_EQ(f.peer.requests().back().bytes,
              "GET /origin HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(f.peer.port()) + "\r\n\r\n");
}

}  // namespace
}  // namespace orv_kestro_http_client::test
