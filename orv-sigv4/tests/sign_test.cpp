#include "orv_sigv4/http_request/sign.hpp"

#include <gtest/gtest.h>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/credentials_identity.hpp"
#include "orv_kestro_types/tracing.hpp"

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

TEST(KnownAnswer, SessionTokenIsSignedAndAdded) {
    const auto id = identity("tok/en+1==");
    const auto signed_ = sign(request(), params(id));
    ASSERT_TRUE(signed_.has_value());
    EXPECT_EQ(signed_->signature, "a9dfb223ace0083feaea4edef9d4ee0cf0126466169dcecbea666a375055118e");
    const auto& headers = signed_->additions.headers;
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].name, "x-vlr-date");
    EXPECT_EQ(headers[0].value, "20240101T120000Z");
    EXPECT_EQ(headers[1].name, "authorization");
    EXPECT_EQ(headers[1].value,
              "ORV4-HMAC-SHA256 Credential=TESTKEYID0001/20240101/xx-test-1/keyvora/orv4_request, "
              "SignedHeaders=content-length;content-type;host;x-vlr-date;x-vlr-security-token;x-vlr-target;"
              "x-vlr-user-agent, Signature=a9dfb223ace0083feaea4edef9d4ee0cf0126466169dcecbea666a375055118e");
    EXPECT_FALSE(headers[1].sensitive);
    EXPECT_EQ(headers[2].name, "x-vlr-security-token");
    EXPECT_EQ(headers[2].value, "tok/en+1==");
    EXPECT_TRUE(headers[2].sensitive);
    EXPECT_TRUE(signed_->additions.params.empty());
}

TEST(KnownAnswer, ExcludedHeadersDoNotCountAndEverySignedByteDoes) {
    const auto id = identity();
    const std::string expected = "40568e978dc410b59d3cdad158824cf0399e84fb4362adedaebf418669842571";
    for (const char* name :
         {"user-agent", "authorization", "x-vlrn-trace-id", "transfer-encoding", "Authorization"}) {
        auto headers = known_headers();
        headers.emplace_back(name, "anything at all");
        const auto signed_ = sign(request(headers), params(id));
        ASSERT_TRUE(signed_.has_value());
        EXPECT_EQ(signed_->signature, expected) << name;
    }
    // Each signed header value, one body byte, the host and the path move the signature.
    std::vector<std::vector<std::pair<std::string, std::string>>> variants;
    for (std::size_t i = 0; i < known_headers().size(); ++i) {
        auto headers = known_headers();
        headers[i].second += "x";
        variants.push_back(headers);
    }
    for (const auto& headers : variants) {
        const auto signed_ = sign(request(headers), params(id));
        ASSERT_TRUE(signed_.has_value());
        EXPECT_NE(signed_->signature, expected) << headers.front().second;
    }
    std::string body(kBody);
    body[10] ^= 1;
    EXPECT_NE(sign(request(known_headers(), body), params(id))->signature, expected);
    EXPECT_NE(
        sign(request(known_headers(), std::string(kBody), "https://127.0.0.1:8444/"), params(id))->signature,
        expected);
    EXPECT_NE(
        sign(request(known_headers(), std::string(kBody), "https://127.0.0.1:8443/x"), params(id))->signature,
        expected);
}

std::string canonical_path_of(std::string uri, SigningSettings settings = {}) {
    const auto id = identity();
    auto r = SignableRequest::create("GET", uri, {}, SignableBody::unsigned_payload());
    EXPECT_TRUE(r.has_value()) << uri;
    auto c = CanonicalRequest::from_request(*r, params(id, settings));
    EXPECT_TRUE(c.has_value());
    return c->path();
}

TEST(CanonicalRequest, Paths) {
    struct Case {
        std::string_view path;
        std::string_view normalized;
    };
    const Case cases[] = {
        {"", "/"},
        {"a/b", "/a/b"},
        {"/a/b/../c/./d", "/a/c/d"},
        {"/a//b/", "/a/b/"},
        {"/a/b/.", "/a/b/"},
        {"/a/..", "/"},
        {"/..", "/"},
        {"/a/..b", "/a/..b"},
        {"/file.txt", "/file.txt"},
        {"/a/%2E/b", "/a/%2E/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_path_segments(c.path), c.normalized) << c.path;

    SigningSettings disabled;
    disabled.uri_path_normalization_mode = UriPathNormalizationMode::Disabled;
    EXPECT_EQ(canonical_path_of("https://h/a/./b", disabled), "/a/./b");
    EXPECT_EQ(canonical_path_of("https://h/a/../b"), "/b");
    EXPECT_EQ(canonical_path_of("https://h"), "/");

    SigningSettings single;
    single.percent_encoding_mode = PercentEncodingMode::Single;
    EXPECT_EQ(canonical_path_of("https://h/x%2Fy"), "/x%252Fy");
    EXPECT_EQ(canonical_path_of("https://h/a:b"), "/a%3Ab");
    EXPECT_EQ(canonical_path_of("https://h/x%2Fy", single), "/x%2Fy");
    EXPECT_EQ(canonical_path_of("https://h/a:b", single), "/a:b");
}

std::optional<std::string> canonical_query_of(std::string uri) {
    const auto id = identity();
    auto r = SignableRequest::create("GET", uri, {}, SignableBody::unsigned_payload());
    EXPECT_TRUE(r.has_value()) << uri;
    auto c = CanonicalRequest::from_request(*r, params(id));
    EXPECT_TRUE(c.has_value());
    return c->query();
}

TEST(CanonicalRequest, QuerySortingAndEncoding) {
    struct Case {
        std::string_view query;
        std::string_view canonical;
    };
    const Case cases[] = {
        {"b=2&a=1", "a=1&b=2"},     {"a=2&a=10", "a=10&a=2"}, {"B=1&a=1", "B=1&a=1"},   {"x=a+b", "x=a%20b"},
        {"x=%7e", "x=~"},           {"flag", "flag="},        {"a=1&&b=2", "a=1&b=2"},  {"=v", "=v"},
        {"k=a/b;c", "k=a%2Fb%3Bc"}, {"k=%ZZ", "k=%25ZZ"},     {"k=%ff", "k=%EF%BF%BD"}, {"k=a=b", "k=a%3Db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_query_of("https://h/?" + std::string(c.query)),
                  std::optional<std::string>(c.canonical))
            << c.query;
    }
    EXPECT_EQ(canonical_query_of("https://h/?"), std::nullopt);
    EXPECT_EQ(canonical_query_of("https://h/"), std::nullopt);

    const auto id = identity();
    auto bare = SignableRequest::create("GET", "https://h/?", {}, SignableBody::unsigned_payload());
    auto c = CanonicalRequest::from_request(*bare, params(id));
    EXPECT_TRUE(c->text().starts_with("GET\n/\n\nhost:h\n"));
}

TEST(CanonicalRequest, HeaderValuesAreTrimmedAndMerged) {
    const auto id = identity();
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string_view line;  // the canonical line of x-foo, or empty for a failure
    };
    const Case cases[] = {
        {{{"x-foo", "  a   b  "}}, "x-foo:a b"},
        {{{"x-foo", "a\t\tb"}}, "x-foo:a\t\tb"},
        {{{"x-foo", "\xc3\xa9\xff"}}, "x-foo:\xc3\xa9\xff"},
        {{{"X-Foo", "1"}, {"x-foo", "2"}}, "x-foo:1,2"},
        {{{"x-foo", "a\nb"}}, ""},
        {{{"x-foo", "a\x7f"}}, ""},
    };
    for (const auto& c : cases) {
        auto r = SignableRequest::create("GET", "https://h/", c.headers, SignableBody::unsigned_payload());
        auto canonical = CanonicalRequest::from_request(*r, params(id));
        if (c.line.empty()) {
            ASSERT_FALSE(canonical.has_value());
            EXPECT_EQ(canonical.error().display(), "invalid header value");
            ASSERT_NE(canonical.error().source(), nullptr);
            continue;
        }
        ASSERT_TRUE(canonical.has_value());
        EXPECT_NE(canonical->text().find("\n" + std::string(c.line) + "\n"), std::string::npos) << c.line;
    }
    auto bad_name =
        SignableRequest::create("GET", "https://h/", {{"bad name", "v"}}, SignableBody::unsigned_payload());
    auto failed = sign(*std::move(bad_name), params(id));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(orv_kestro_types::display_chain(failed.error()),
              "failed to create canonical request: invalid header name: invalid HTTP header name");
}

TEST(CanonicalRequest, HostComesFromTheAuthorityWithoutUserInformation) {
    const auto id = identity();
    struct Case {
        std::string_view uri;
        std::string_view host;
    };
    const Case cases[] = {
        {"https://example.com:443/", "example.com"},
        {"https://example.com:8443/", "example.com:8443"},
        {"http://example.com/", "example.com"},
        {"http://example.com:80/", "example.com"},
        {"http://example.com:443/", "example.com:443"},
        {"https://user:pw@example.com:8443/", "example.com:8443"},
        {"https://user:pw@example.com:443/", "example.com"},
        {"https://[::1]:443/", "[::1]"},
        {"https://[::1]:9000/", "[::1]:9000"},
    };
    for (const auto& c : cases) {
        auto r = SignableRequest::create("GET", c.uri, {}, SignableBody::unsigned_payload());
        auto canonical = CanonicalRequest::from_request(*r, params(id));
        ASSERT_TRUE(canonical.has_value());
        ASSERT_EQ(canonical->headers().at("host").size(), 1u);
        EXPECT_EQ(canonical->headers().at("host")[0].text, c.host) << c.uri;
    }
    // A Host header on the request wins.
    auto r = SignableRequest::create("GET", "https://example.com/", {{"Host", "other"}},
                                     SignableBody::unsigned_payload());
    EXPECT_EQ(CanonicalRequest::from_request(*r, params(id))->headers().at("host")[0].text, "other");
}

TEST(CanonicalRequest, SessionTokenIncludedOrExcluded) {
    const auto id = identity("tok/en+1==");
    SigningSettings exclude;
    exclude.session_token_mode = SessionTokenMode::Exclude;
    SigningSettings renamed;
    renamed.session_token_name_override = "x-custom-token";
    SigningSettings with_hash;
    with_hash.payload_checksum_kind = PayloadChecksumKind::XVlrSha256;
    struct Case {
        const char* name;
        SigningSettings settings;
        std::string_view signed_list;
        std::vector<std::string_view> added;
    };
    const Case cases[] = {
        {"include",
         SigningSettings::defaults(),
         "host;x-vlr-date;x-vlr-security-token",
         {"x-vlr-date", "authorization", "x-vlr-security-token"}},
        {"exclude", exclude, "host;x-vlr-date", {"x-vlr-date", "authorization", "x-vlr-security-token"}},
        {"renamed",
         renamed,
         "host;x-custom-token;x-vlr-date",
         {"x-vlr-date", "authorization", "x-custom-token"}},
        {"payload hash",
         with_hash,
         "host;x-vlr-content-sha256;x-vlr-date;x-vlr-security-token",
         {"x-vlr-date", "authorization", "x-vlr-content-sha256", "x-vlr-security-token"}},
    };
    for (const auto& c : cases) {
        auto r = SignableRequest::create("GET", "https://h/", {}, SignableBody::bytes(""));
        auto result = sign(*std::move(r), params(id, c.settings));
        ASSERT_TRUE(result.has_value()) << c.name;
        std::vector<std::string_view> names;
        for (const auto& h : result->additions.headers) {
            names.push_back(h.name);
            EXPECT_EQ(h.sensitive, h.name == c.added.back()) << c.name << " " << h.name;
        }
        EXPECT_EQ(names, c.added) << c.name;
        EXPECT_NE(
            result->additions.headers[1].value.find("SignedHeaders=" + std::string(c.signed_list) + ", "),
            std::string::npos)
            << c.name;
    }
    // The payload hash of an empty body is that of zero bytes.
    auto r = SignableRequest::create("GET", "https://h/", {}, SignableBody::bytes(""));
    auto result = sign(*std::move(r), params(id, with_hash));
    EXPECT_EQ(result->additions.headers[2].value,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CanonicalRequest, QueryPlacement) {
    const auto id = identity("tok/en+1==");
    SigningSettings presign;
    presign.signature_location = SignatureLocation::QueryParams;
    presign.expires_in = std::chrono::milliseconds(300900);
    auto headers = known_headers();
    headers.emplace_back("x-vlr-date", "must stay as sent");
    auto r =
        SignableRequest::create("GET", "https://h/p?z=1", headers, SignableBody::precomputed("not-a-hash"));
    const auto canonical = CanonicalRequest::from_request(*r, params(id, presign));
    ASSERT_TRUE(canonical.has_value());
    EXPECT_EQ(canonical->signed_headers().formatted,
              "content-length;content-type;host;x-vlr-date;x-vlr-target");
    EXPECT_EQ(canonical->headers().at("x-vlr-date")[0].text, "must stay as sent");
    EXPECT_EQ(canonical->query(),
              "X-Vlr-Algorithm=ORV4-HMAC-SHA256&X-Vlr-Credential=TESTKEYID0001%2F20240101%2Fxx-test-1%"
              "2Fkeyvora%2Forv4_"
              "request&X-Vlr-Date=20240101T120000Z&X-Vlr-Expires=300&X-Vlr-Security-Token=tok%2Fen%2B1%3D%3D&"
              "X-Vlr-SignedHeaders=content-length%3Bcontent-type%3Bhost%3Bx-vlr-date%3Bx-vlr-target&z=1");
    EXPECT_TRUE(canonical->text().ends_with("\nnot-a-hash"));

    auto result = sign(*std::move(r), params(id, presign));
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->additions.headers.empty());
    std::vector<std::string> names, values;
    for (const auto& [n, v] : result->additions.params) {
        names.emplace_back(n);
        values.push_back(v);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"X-Vlr-Algorithm", "X-Vlr-Credential", "X-Vlr-Date", "X-Vlr-Expires",
                                        "X-Vlr-SignedHeaders", "X-Vlr-Signature", "X-Vlr-Security-Token"}));
    EXPECT_EQ(values[1], "TESTKEYID0001/20240101/xx-test-1/keyvora/orv4_request");
    EXPECT_EQ(values[3], "300");
    EXPECT_EQ(values[5], result->signature);
    EXPECT_EQ(values[6], "tok/en+1==");

    // Excluded from the signature, the token parameter is still handed back.
    presign.session_token_mode = SessionTokenMode::Exclude;
    auto r2 = SignableRequest::create("GET", "https://h/p", {}, SignableBody::unsigned_payload());
    const auto excluded = CanonicalRequest::from_request(*r2, params(id, presign));
    EXPECT_EQ(excluded->query()->find("Security-Token"), std::string::npos);
    EXPECT_EQ(sign(*std::move(r2), params(id, presign))->additions.params.size(), 7u);
}

// The key id goes into the authorization header and the token into its own: a value no header can
// carry (a control byte, or bytes that are not UTF-8) fails the signing. In the query string both
// are percent-encoded and sign.
TEST(Sign, KeyIdsAndTokensNoHeaderCanCarry) {
    struct Case {
        const char* name;
        std::string_view key_id;
        std::optional<std::string_view> token;
    };
    const Case cases[] = {
        {"key id with a line feed", "AKID\n", std::nullopt},
        {"key id with a carriage return", "AK\rID", "token"},
        {"key id with 0x01", "\001AKID", std::nullopt},
        {"key id with DEL", "AK\177ID", std::nullopt},
        {"key id that is not UTF-8", "AK\xffID", std::nullopt},
        {"token that is not UTF-8", "AKID", "tok\xff"},
    };
    SigningSettings presign;
    presign.signature_location = SignatureLocation::QueryParams;
    presign.expires_in = std::chrono::seconds(60);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Identity id = orv_credential_types::into_identity(
            Credentials(std::string(c.key_id), "secret", c.token, std::nullopt, "test"));
        const auto in_headers = sign(request(), params(id));
        ASSERT_FALSE(in_headers.has_value());
        EXPECT_EQ(orv_kestro_types::display_chain(in_headers.error()),
                  "failed to create canonical request: invalid header value: failed to parse header value");
        const auto in_query = sign(request(), params(id, presign));
        ASSERT_TRUE(in_query.has_value());
        EXPECT_EQ(in_query->additions.params[1].second,
                  std::string(c.key_id) + "/20240101/xx-test-1/keyvora/orv4_request");
    }
}

TEST(SigningKey, DatesAndKeyChain) {
    const auto before = sign::v4::SystemTime{} + 1704153599s + 999ms;  // 2024-01-01T23:59:59.999Z
    EXPECT_EQ(sign::v4::format_date(before), "20240101");
    EXPECT_EQ(sign::v4::format_date_time(before), "20240101T235959Z");
    const auto next = sign::v4::SystemTime{} + 1704153600s;
    EXPECT_EQ(sign::v4::format_date(next), "20240102");
    EXPECT_EQ(sign::v4::format_date_time(next), "20240102T000000Z");
    EXPECT_EQ(sign::v4::format_date_time(sign::v4::SystemTime{} - 1s), "19691231T235959Z");

    const auto key_before = sign::v4::generate_signing_key("s", before, "r", "n");
    const auto key_same_day =
        sign::v4::generate_signing_key("s", sign::v4::SystemTime{} + 1704067200s, "r", "n");
    const auto key_next = sign::v4::generate_signing_key("s", next, "r", "n");
    EXPECT_EQ(key_before.bytes(), key_same_day.bytes());
    EXPECT_NE(key_before.bytes(), key_next.bytes());

    const auto signature = sign::v4::calculate_signature(key_before, "");
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SigningKey, LongSecretsAreHashedFirst) {
    // Values from tests/known_answers.py: a 60-byte secret fills the block exactly, a 61-byte one
    // is hashed before use.
    const std::string sixty(60, 'k'), sixty_one(61, 'k');
    EXPECT_EQ(sign::v4::hex_lower(
                  sign::v4::generate_signing_key(sixty, kTime, "xx-test-1", "keyvora").bytes().data(), 32),
              "6456e505edece48e7e98afd98fac23ef958ef6f38c2ed42a06a20e7607220375");
    EXPECT_EQ(
        sign::v4::hex_lower(
            sign::v4::generate_signing_key(sixty_one, kTime, "xx-test-1", "keyvora").bytes().data(), 32),
        "b43354bacdc129b5852f9239781f4683c10960398b2d5f50dc7fdbea0230be67");
}

TEST(SigningParams, FirstMissingFieldDecides) {
    const auto id = identity();
    using Builder = sign::v4::SigningParamsBuilder<SigningSettings>;
    EXPECT_EQ(Builder().build().error().display(), "identity is required");
    EXPECT_EQ(Builder().identity(id).build().error().display(), "region is required");
    EXPECT_EQ(Builder().identity(id).name("n").build().error().display(), "region is required");
    EXPECT_EQ(Builder().identity(id).region("r").build().error().display(), "name is required");
    EXPECT_EQ(Builder().identity(id).region("r").name("n").build().error().display(), "time is required");
    EXPECT_EQ(Builder().identity(id).region("r").name("n").time(kTime).build().error().display(),
              "settings are required");
    EXPECT_TRUE(Builder().identity(id).region("r").name("n").time(kTime).settings({}).build().has_value());
}

TEST(Sign, OnlyCredentialsAreSigned) {
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber guard(events);
    const Identity token_identity(std::string("bearer"), std::nullopt);
    const auto result = sign(request(), params(token_identity));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "only 'ORV credentials' are supported for signing");
    ASSERT_EQ(events.events().size(), 1u);
    EXPECT_EQ(events.events()[0].message, "signing request");
}

TEST(Sign, LoggedEventsHoldNoSecret) {
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber guard(events);
    const auto id = identity("tok/en+1==");
    auto headers = known_headers();
    headers.emplace_back("x-vlr-security-token", "tok/en+1==");
    ASSERT_TRUE(
        sign(request(headers, std::string(kBody), "https://us%3Aer:p4ss@127.0.0.1:8443/"), params(id)));
    SigningSettings presign;
    presign.signature_location = SignatureLocation::QueryParams;
    presign.expires_in = std::chrono::seconds(60);
    ASSERT_TRUE(sign(request(headers, std::string(kBody), "https://us%3Aer:p4ss@127.0.0.1:8443/"),
                     params(id, presign)));
    ASSERT_EQ(events.events().size(), 4u);
    for (const auto& e : events.events()) {
        for (const auto& f : e.fields) {
            for (std::string_view secret : {"tok/en+1==", "tok%2Fen", "testsecret", "p4ss", "us%3Aer"}) {
                EXPECT_EQ(f.value.find(secret), std::string::npos) << f.name << ": " << f.value;
            }
        }
    }
    EXPECT_NE(events.events()[1].field("canonical_request")->find("x-vlr-security-token:** redacted **"),
              std::string::npos);
}

TEST(SignableBody, DebugFormFollowsLogSignableBody) {
    const auto print = [](const SignableBody& b) { return orv_kestro_types::debug::to_string(b); };
    const std::string redacted =
        "Bytes(\"** REDACTED **. To print 3 bytes of raw data, set environment variable "
        "`LOG_SIGNABLE_BODY=true`\")";
    struct Case {
        const char* value;  // null: unset
        bool shows;
    };
    for (const Case c : {Case{nullptr, false}, Case{"1", false}, Case{"yes", false}, Case{"TRUE", true},
                         Case{"true", true}, Case{"tRuE", true}}) {
        if (c.value == nullptr) {
            unsetenv("LOG_SIGNABLE_BODY");
        } else {
            setenv("LOG_SIGNABLE_BODY", c.value, 1);
        }
        EXPECT_EQ(print(SignableBody::bytes("abc")), c.shows ? "Bytes([97, 98, 99])" : redacted)
            << (c.value ? c.value : "unset");
    }
    unsetenv("LOG_SIGNABLE_BODY");
    EXPECT_EQ(print(SignableBody::bytes("")),
              "Bytes(\"** REDACTED **. To print 0 bytes of raw data, set environment variable "
              "`LOG_SIGNABLE_BODY=true`\")");
    EXPECT_EQ(print(SignableBody::unsigned_payload()), "UnsignedPayload");
    EXPECT_EQ(print(SignableBody::precomputed("h")), "Precomputed(\"h\")");
    EXPECT_EQ(print(SignableBody(SignableBody::StreamingSignedPayloadTrailer{})),
              "StreamingSignedPayloadTrailer");
}

TEST(SignableRequest, UnparsableUriFails) {
    auto r = SignableRequest::create("GET", "https://exa mple/", {}, SignableBody::unsigned_payload());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "failed to create canonical request");
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->display(), "the uri was invalid");
}

}  // namespace
}  // namespace orv_sigv4::http_request
