// A signed request reaches a service that checks its signature from the bytes it received: the host
// the signer signed (no user information, no default port) is the Host header, or HTTP/2's
// ":authority", that goes on the wire, for every way an endpoint may write its port, over HTTP/1.1
// and HTTP/2, plain and TLS, on both stacks. The service (tests/sigpeer.py) listens on a loopback
// address of its own at ports 80, 443, 8080 and 8443; binding 80 and 443 needs root.
#include <gtest/gtest.h>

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

constexpr std::string_view kAddress = "127.0.80.1";
constexpr std::string_view kSecret = "wire/secret+key";
constexpr std::string_view kBody = R"({"Filters":{"clusterIds":["c-1"]}})";

class SignaturePeer {
public:
    SignaturePeer()
        : child_(python_script("sigpeer.py", {std::string(kAddress), test_certs().path("p256.pem"),
                                              test_certs().path("p256.key"), std::string(kSecret)})) {
        auto line = child_.read_line(kPeerStartWait);
        if (!line || !line->starts_with("READY ")) {
            ADD_FAILURE() << "signature peer did not start";
            return;
        }
        privileged_ = *line == "READY all";
    }
    bool privileged() const noexcept { return privileged_; }
    // The ALPN protocol its TLS ports select from now on.
    void select(std::string_view protocol) {
        child_.write_line("MODE " + std::string(protocol));
        auto ack = child_.read_line(3s);
        if (!ack || *ack != "OK") ADD_FAILURE() << "signature peer did not take the mode";
    }

private:
    Child child_;
    bool privileged_ = false;
};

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
    struct Case {
        std::string_view endpoint;  // scheme and authority as the user wrote them
        bool http2;
        bool privileged;        // the peer's port is 80 or 443
        std::string_view host;  // what the service must receive
        bool proxied = false;   // sent to the peer's port 8080 as an HTTP proxy (current stack only)
    };
    const Case cases[] = {
        {"http://127.0.80.1:80", false, true, "127.0.80.1"},
        {"http://127.0.80.1", false, true, "127.0.80.1"},
        {"http://127.0.80.1:8080", false, false, "127.0.80.1:8080"},
        {"https://127.0.80.1:443", false, true, "127.0.80.1"},
        {"https://127.0.80.1", false, true, "127.0.80.1"},
        {"https://127.0.80.1:8443", false, false, "127.0.80.1:8443"},
        {"http://127.0.80.1:80", true, true, "127.0.80.1"},
        {"http://127.0.80.1", true, true, "127.0.80.1"},
        {"http://127.0.80.1:8080", true, false, "127.0.80.1:8080"},
        {"https://127.0.80.1:443", true, true, "127.0.80.1"},
        {"https://127.0.80.1", true, true, "127.0.80.1"},
        {"https://127.0.80.1:8443", true, false, "127.0.80.1:8443"},
        // The request line keeps the URI as written; Host follows the rule.
        {"http://127.0.80.1:80", false, false, "127.0.80.1", true},
        {"http://127.0.80.1:8080", false, false, "127.0.80.1:8080", true},
    };
    SignaturePeer peer;
    std::vector<std::string> not_run;
    for (const bool legacy : {false, true}) {
        for (const Case& c : cases) {
            const std::string uri = std::string(c.endpoint) + "/sig?b=2&a=1";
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
                    b.proxy_config = client::proxy::ProxyConfig::http(client::proxy::ExplicitProxy{
                        *Uri::parse("http://127.0.80.1:8080"), std::nullopt, std::nullopt, std::nullopt});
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
                              (c.proxied ? "via proxy " : "") + std::string(c.host));
            }
        }
    }
    if (!not_run.empty()) GTEST_SKIP() << not_run.size() << " rows need ports 80 and 443 (root)";
}

}  // namespace
}  // namespace orv_kestro_http_client::test
