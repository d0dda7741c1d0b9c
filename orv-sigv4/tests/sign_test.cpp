#include "orv_sigv4/http_request/sign.hpp"

#include <gtest/gtest.h>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/credentials_identity.hpp"

namespace orv_sigv4::http_request {
namespace {

using orv_credential_types::Credentials;
using orv_kestro_runtime_api::client::identity::Identity;
using namespace std::chrono_literals;

constexpr std::string_view kBody = R"({"Filters":{"clusterIds":["cluster-abcd"]}})";
// 2024-01-01T12:00:00Z
const sign::v4::SystemTime kTime = sign::v4::SystemTime{} + 1704110400s;

Identity identity(std::optional<std::string_view> token = std::nullopt) {
    return orv_credential_types::into_identity(
        Credentials("TESTKEYID0001", "testsecret/abc+123", token, std::nullopt, "test"));
}

std::vector<std::pair<std::string, std::string>> known_headers() {
    return {{"content-type", "application/x-vlr-json-1.1"},
            {"x-vlr-target", "TovinApiService.DescribeClusters"},
            {"content-length", "43"},
            {"x-vlr-user-agent",
             "orv-sdk-cpp/1.3.14 ua/2.1 api/keyvorav2/1.99.0 os/linux lang/cpp/20 m/E md/http#asio-1.x"}};
}

SignableRequest request(std::vector<std::pair<std::string, std::string>> headers = known_headers(),
                        std::string body = std::string(kBody), std::string uri = "https://127.0.0.1:8443/") {
    auto r = SignableRequest::create("POST", uri, std::move(headers), SignableBody::bytes(std::move(body)));
    EXPECT_TRUE(r.has_value());
    return *std::move(r);
}

SigningParams params(const Identity& id, SigningSettings settings = {}) {
    return SigningParams{&id, "xx-test-1", "keyvora", kTime, std::move(settings)};
}

TEST(KnownAnswer, SignsTheDescribeClustersRequest) {
    const auto id = identity();
    const auto p = params(id);
    EXPECT_EQ(sign::v4::sha256_hex_string(kBody),
              "d42fa9bc288df912ae62fa8f028464b79d044867e3794095a78a2fc2c2d3b392");
    const auto key = sign::v4::generate_signing_key("testsecret/abc+123", kTime, "xx-test-1", "keyvora");
    EXPECT_EQ(sign::v4::hex_lower(key.bytes().data(), 32),
              "35cbf91c773b1cbde1088577ca0d79b7de715d5b787f7489112d9a972ef72aa4");

    const auto canonical = CanonicalRequest::from_request(request(), p);
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(canonical->signed_headers().formatted,
              "content-length;content-type;host;x-vlr-date;x-vlr-target;x-vlr-user-agent");
    EXPECT_EQ(sign::v4::sha256_hex_string(canonical->text()),
              "2729caefc7c5e4b6e5921279214beff2a9ae66be4c14f9d270eab954c191037d");

    const auto signed_ = sign(request(), p);
    ASSERT_TRUE(signed_.has_value());
    EXPECT_EQ(signed_->signature, "40568e978dc410b59d3cdad158824cf0399e84fb4362adedaebf418669842571");
}

}  // namespace
}  // namespace orv_sigv4::http_request
