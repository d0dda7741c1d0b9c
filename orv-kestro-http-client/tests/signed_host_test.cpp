// A signed request reaches a service that checks its signature from the bytes it received: the host
// the signer signed (no user information, no default port) is the Host header, or HTTP/2's
// ":authority", that goes on the wire, for every way an endpoint may write its port, over HTTP/1.1
// and HTTP/2, plain and TLS, on both stacks. The service (tests/sigpeer.py) listens on this test
// process's own loopback address (own_loopback_address) at a plain and a TLS port that the system
// picks, and at ports 80 and 443, which an endpoint without a port reaches; binding those needs root.
#include <gtest/gtest.h>

#include <cstdio>

#include "harness.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/credentials_identity.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_http_client/legacy.hpp"
#include "orv_sigv4/http_request/sign.hpp"
#include "tls_support.hpp"

namespace orv_kestro_http_client::test {
namespace {

using namespace std::chrono_literals;
namespace sigv4 = orv_sigv4::http_request;

constexpr std::string_view kSecret = "wire/secret+key";
constexpr std::string_view kBody = R"({"Filters":{"clusterIds":["c-1"]}})";

class SignaturePeer {
public:
    explicit SignaturePeer(std::string address)
        : address_(std::move(address)),
          child_(python_script("sigpeer.py", {address_, test_certs().path("p256.pem"),
                                              test_certs().path("p256.key"), std::string(kSecret)})) {
        // "READY PLAIN TLS all|unprivileged"
        auto line = child_.read_line(kPeerStartWait);
        char scope[16] = {};
        if (!line || std::sscanf(line->c_str(), "READY %hu %hu %15s", &plain_, &tls_, scope) != 3) {
            ADD_FAILURE() << "signature peer did not start (" << (line ? *line : child_.end()) << ")";
            return;
        }
        started_ = true;
        privileged_ = std::string_view(scope) == "all";
    }
    bool started() const noexcept { return started_; }
    bool privileged() const noexcept { return privileged_; }
    const std::string& address() const noexcept { return address_; }
    std::uint16_t plain_port() const noexcept { return plain_; }
    std::uint16_t tls_port() const noexcept { return tls_; }
    // The ALPN protocol its TLS ports select from now on.
    void select(std::string_view protocol) {
        child_.write_line("MODE " + std::string(protocol));
        auto ack = child_.read_line(kPeerStartWait);
        if (!ack || *ack != "OK")
            ADD_FAILURE() << "signature peer did not take the mode (" << child_.end() << ")";
    }

private:
    std::string address_;
    Child child_;
    bool started_ = false;
    bool privileged_ = false;
    std::uint16_t plain_ = 0;
    std::uint16_t tls_ = 0;
};

// `text` with {A} the peer's address, {P} its plain port and {T} its TLS port.
std::string expand(std::string_view text, const SignaturePeer& peer) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i).starts_with("{A}")) {
            out += peer.address();
        } else if (text.substr(i).starts_with("{P}")) {
            out += std::to_string(peer.plain_port());
        } else if (text.substr(i).starts_with("{T}")) {
            out += std::to_string(peer.tls_port());
        } else {
            out += text[i];
            continue;
        }
        i += 2;
    }
    return out;
}

// The request signed as the SDK signs it: method, URI as written, headers and body.
Request signed_request(const std::string& uri) {
    const auto identity = orv_credential_types::into_identity(orv_credential_types::Credentials(
        "WIREKEYID", std::string(kSecret), std::nullopt, std::nullopt, "test"));
    const sigv4::SigningParams params{
        &identity, "xx-test-1", "keyvora", orv_sigv4::sign::v4::SystemTime{} + 1704110400s, {}};
    std::vector<std::pair<std::string, std::string>> headers = {
        {"content-type", "application/x-vlr-json-1.1"}, {"x-vlr-target", "Service.Describe"}};
    auto signable =
        sigv4::SignableRequest::create("POST", uri, headers, sigv4::SignableBody::bytes(std::string(kBody)));
    EXPECT_TRUE(signable.has_value());
    auto signed_ = sigv4::sign(std::move(*signable), params);
    EXPECT_TRUE(signed_.has_value());
    Request req = request(uri, Method::post(), orv_kestro_types::SdkBody::from_string(std::string(kBody)));
    for (const auto& [name, value] : headers) EXPECT_TRUE(req.headers().insert(name, value));
    for (const auto& added : signed_->additions.headers)
        EXPECT_TRUE(req.headers().insert(added.name, added.value));
    return req;
}

client::proxy::EnvLookup bundle_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return test_certs().path("ca.pem");
        return std::nullopt;
    };
}

TEST(SignedHost, TheServiceVerifiesTheHostItReceivedForEveryPortForm) {
    // {A}: the peer's address; {P} and {T}: its plain and TLS ports, picked by the system.
    struct Case {
        std::string_view endpoint;  // scheme and authority as the user wrote them
        bool http2;
        bool privileged;        // the peer's port is 80 or 443
        std::string_view host;  // what the service must receive
        bool proxied = false;   // sent to the peer's plain port as an HTTP proxy (current stack only)
    };
    const Case cases[] = {
        {"http://{A}:80", false, true, "{A}"},
        {"http://{A}", false, true, "{A}"},
        {"http://{A}:{P}", false, false, "{A}:{P}"},
        {"https://{A}:443", false, true, "{A}"},
        {"https://{A}", false, true, "{A}"},
        {"https://{A}:{T}", false, false, "{A}:{T}"},
        {"http://{A}:80", true, true, "{A}"},
        {"http://{A}", true, true, "{A}"},
        {"http://{A}:{P}", true, false, "{A}:{P}"},
        {"https://{A}:443", true, true, "{A}"},
        {"https://{A}", true, true, "{A}"},
        {"https://{A}:{T}", true, false, "{A}:{T}"},
        // The request line keeps the URI as written; Host follows the rule. The proxy is asked for
        // the endpoint, which is never connected to.
        {"http://{A}:80", false, false, "{A}", true},
        {"http://{A}:8080", false, false, "{A}:8080", true},
    };
    SignaturePeer peer(own_loopback_address());
    ASSERT_TRUE(peer.started());
    std::vector<std::string> not_run;
    for (const bool legacy : {false, true}) {
        for (const Case& c : cases) {
            const std::string uri = expand(c.endpoint, peer) + "/sig?b=2&a=1";
            SCOPED_TRACE(std::string(legacy ? "legacy stack, " : "current stack, ") + (c.http2 ? "h2 " : "") +
                         (c.proxied ? "via proxy " : "") + uri);
            if (c.proxied && legacy) continue;  // the legacy stack has no proxies
            if (c.privileged && !peer.privileged()) {
                not_run.push_back(uri);
                continue;
            }
            peer.select(c.http2 ? "h2" : "http/1.1");
            boost::asio::io_context io;
            ManualClock clock;
            // Plain HTTP/2 is spoken by prior knowledge; over TLS the peer's ALPN choice decides.
            std::optional<client::connector::ClientBuilder> settings;
            if (c.http2 && c.endpoint.starts_with("http:")) {
                settings.emplace();
                settings->http2_only = true;
            }
            client::tls::roots::NativeRootCertificates native(bundle_env());
            std::shared_ptr<const Connector> connector;
            if (legacy) {
                connector = std::make_shared<const Connector>(legacy::build_legacy_connector(
                    legacy::LegacyConnectorBuilder{settings, std::nullopt, clock.async_sleep()},
                    legacy::legacy_tls_client_config(bundle_env())));
            } else {
                ConnectorBuilder b;
                b.sleep_impl = clock.async_sleep();
                b.tls = client::tls::tls_handshake(client::tls::tls_client_config({}, native));
                b.client_builder = settings;
                if (c.proxied) {
                    b.proxy_config = client::proxy::ProxyConfig::http(
                        client::proxy::ExplicitProxy{*Uri::parse(expand("http://{A}:{P}", peer)),
                                                     std::nullopt, std::nullopt, std::nullopt});
                }
                connector =
                    std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
            }
            // Two requests: the second goes over the pooled connection (or the HTTP/2 session).
            for (int round = 0; round < 2; ++round) {
                auto response = run(io, send_on(connector, signed_request(uri)));
                ASSERT_TRUE(response.has_value()) << orv_kestro_types::display_chain(response.error());
                EXPECT_EQ(run(io, body_text(std::move(*response))),
                          std::string("verified ") + (c.http2 ? "h2 " : "http/1.1 ") +
                              (c.proxied ? "via proxy " : "") + expand(c.host, peer));
            }
        }
    }
    if (!not_run.empty()) GTEST_SKIP() << not_run.size() << " rows need ports 80 and 443 (root)";
}

}  // namespace
}  // namespace orv_kestro_http_client::test
