/*
 * Signs a fixed request and compares the result with known answers. A request, an identity and a
 * config bag go into the signer, and the tests read what it wrote off the request's headers or
 * URI. The bag carries the operation's stored record and optional extras such as name, region,
 * payload override, token header hook or senders for follow-up signers. Later tests call the steps
 * beneath directly: merging endpoint properties with bag and record, deriving settings, and
 * writing signing output to a request. The expected signatures hold only while the shared request,
 * credentials, clock, name and region stay as they are.
 */
#include <gtest/gtest.h>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/credentials_identity.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/document.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/auth/sigv4.hpp"
#include "runtime_components_fixture.hpp"

namespace orv_runtime::auth::sigv4 {
namespace {

using orv_credential_types::Credentials;
using orv_kestro_types::document::Document;
using namespace std::chrono_literals;
namespace http = orv_kestro_runtime_api::http;

// These 43 bytes match the fixed content-length in known_request, and their hash is expected in
// PayloadPrecedence. Changing one character also changes the expected signatures.
constexpr std::string_view kBody = R"({"Filters":{"clusterIds":["cluster-abcd"]}})";
const auto kTime = std::chrono::system_clock::time_point{} + 1704110400s;  // 2024-01-01T12:00:00Z

// Key and secret are constants so that signatures repeat. The token changes the expected
// signature; the expiry matters to the presigning warning.
Identity identity(std::optional<std::string_view> token = std::nullopt,
                  std::optional<std::chrono::system_clock::time_point> expiry = std::nullopt) {
    return orv_credential_types::into_identity(
        Credentials("TESTKEYID0001", "testsecret/abc+123", token, expiry, "test"));
}

// Swapping the body leaves the headers alone, content-length 43 included, so such tests vary
// nothing else.
http::Request known_request(orv_kestro_types::SdkBody body = orv_kestro_types::SdkBody::from_text(kBody)) {
    http::Request r(http::Method::post(), *http::Uri::parse("https://127.0.0.1:8443/"), std::move(body));
    EXPECT_TRUE(r.headers().insert("content-type", "application/x-vlr-json-1.1"));
    EXPECT_TRUE(r.headers().insert("x-vlr-target", "TovinApiService.DescribeClusters"));
    EXPECT_TRUE(r.headers().insert("content-length", "43"));
    EXPECT_TRUE(r.headers().insert(
        "x-vlr-user-agent",
        "orv-sdk-cpp/1.3.14 ua/2.1 api/keyvorav2/1.99.0 os/linux lang/cpp/20 m/E md/http#asio-1.x"));
    return r;
}

/// The operation's stored configuration as the cluster service stores it, name and region beside it.
ConfigBag bag_with(std::optional<SigV4OperationSigningConfig> config = SigV4OperationSigningConfig{},
                   bool name_and_region = true) {
    ConfigBag bag;
    // Passing nullopt leaves the record out, which is how FailureOrder reaches the missing-config
    // error. A default record has no region or name of its own, so those must come from the two
    // entries below.
    if (config) bag.interceptor_state().put(*config);
    if (name_and_region) {
        bag.interceptor_state().put(SigningName{"keyvora"});
        bag.interceptor_state().put(SigningRegion{"xx-test-1"});
    }
    return bag;
}

// Signing through this fixture stamps kTime, so the date is 20240101T120000Z and signatures
// repeat. Tests that compare a signature need it, because without a time source the signer uses
// the current time.
testing_fixture::Fixture fixed_clock() {
    return testing_fixture::components([](auto& b) {
        b.set_time_source(
            orv_kestro_async::time::SharedTimeSource(orv_kestro_async::time::StaticTimeSource(kTime)));
    });
}

// Success gives an empty string, so comparing with a message also fails when signing unexpectedly
// succeeds.
std::string error_text(const Fallible& r) { return r ? "" : orv_kestro_types::display_chain(*r.error()); }

TEST(SigV4Signer, KnownAnswerThroughTheScheme) {
    const SigV4AuthScheme scheme;
    EXPECT_EQ(scheme.scheme_id().text(), "sigv4");
    EXPECT_EQ(orv_kestro_types::debug::to_string(scheme), "SigV4AuthScheme { signer: SigV4Signer }");
    const auto fixture = fixed_clock();
    for (const auto& [token, signature] :
         {std::pair<std::optional<std::string_view>, std::string_view>{
              std::nullopt, "40568e978dc410b59d3cdad158824cf0399e84fb4362adedaebf418669842571"},
          {"tok/en+1==", "a9dfb223ace0083feaea4edef9d4ee0cf0126466169dcecbea666a375055118e"}}) {
        auto request = known_request();
        // Values a previous signing left behind are replaced, not added to.
        ASSERT_TRUE(request.headers().append("x-vlr-date", "old"));
        // HandsChainedSignersOver signs the same request without these leftovers and expects the
        // same signature as the tokenless pass here, so old date and authorization values must not
        // enter what is signed.
        ASSERT_TRUE(request.headers().append("authorization", "old 1"));
        ASSERT_TRUE(request.headers().append("authorization", "old 2"));
        const auto bag = bag_with();
        ASSERT_TRUE(scheme.signer().sign_http_request(request, identity(token), {}, fixture.components, bag));
        EXPECT_EQ(request.headers().get_all("x-vlr-date"), std::vector<std::string_view>{"20240101T120000Z"});
        const auto auth = request.headers().get_all("authorization");
        ASSERT_EQ(auth.size(), 1u);
        EXPECT_TRUE(auth[0].ends_with("Signature=" + std::string(signature))) << auth[0];
        // The payload hash is part of what is signed, but its header is written only when
        // `content_sha256_header` is set, and the default record leaves that off.
        EXPECT_FALSE(request.headers().contains_key("x-vlr-content-sha256"));
        EXPECT_EQ(request.uri().as_string(), "https://127.0.0.1:8443/");
        if (token) {
            EXPECT_EQ(request.headers().get("x-vlr-security-token"), "tok/en+1==");
            // The token has to be on the request yet stay out of its debug text, so the signer
            // must mark that header as sensitive.
            EXPECT_EQ(request.debug().find("tok/en"), std::string::npos) << "sensitive on the request";
        }
    }
}

// Where several things are wrong at once, the error shows which check comes first: identity type,
// stored record, region, then name. The first case pairs a wrong identity with an empty bag, so
// getting the identity error shows that the missing record is not reported before it.
TEST(SigV4Signer, FailureOrder) {
    const SigV4Signer signer;
    const auto fixture = fixed_clock();
    const Identity bearer(std::string("a bearer token"), std::nullopt);
    SigV4OperationSigningConfig no_name_region;
    struct Case {
        const char* name;
        const Identity* id;
        ConfigBag bag;
        std::string_view error;
    };
    const auto creds = identity();
    Case cases[] = {
        {"bearer token before any bag lookup", &bearer, ConfigBag(),
         "wrong identity type for SigV4/sigV4a. Expected ORV credentials but got `Identity { data: \"a "
         "bearer "
         "token\", expiration: None }`"},
        {"no stored configuration", &creds, bag_with(std::nullopt), "missing operation signing config"},
        {"neither region nor name", &creds, bag_with(no_name_region, false), "missing signing region"},
    };
    for (auto& c : cases) {
        auto request = known_request();
        EXPECT_EQ(error_text(signer.sign_http_request(request, *c.id, {}, fixture.components, c.bag)),
                  c.error)
            << c.name;
        EXPECT_FALSE(request.headers().contains_key("authorization")) << c.name;
    }
    // With neither value set, the region was reported; adding just the region moves the failure on
    // to the name.
    ConfigBag only_region = bag_with(no_name_region, false);
    only_region.interceptor_state().put(SigningRegion{"r"});
    auto request = known_request();
    EXPECT_EQ(error_text(signer.sign_http_request(request, creds, {}, fixture.components, only_region)),
              "missing signing name");

    // A failing session-token name hook: its error, and no signature on the request.
    ConfigBag hooked = bag_with();
    hooked.interceptor_state().put(SessionTokenNameHook{std::make_shared<const SessionTokenNameHook::Fn>(
        [](const SigningSettings&,
           const ConfigBag&) -> std::expected<std::optional<std::string_view>, orv_kestro_types::BoxError> {
            return std::unexpected(orv_kestro_types::box_message("hook says no"));
        })});
    auto hooked_request = known_request();
    EXPECT_EQ(
        error_text(signer.sign_http_request(hooked_request, identity("t"), {}, fixture.components, hooked)),
        "hook says no");
    // The date header is absent too: the hook's failure comes before any signing output reaches
    // the request.
    EXPECT_FALSE(hooked_request.headers().contains_key("x-vlr-date"));
}

// The name the hook returns takes the place of the default one, so the token is sent under
// x-other-token and not under both names.
TEST(SigV4Signer, SessionTokenNameHookRenamesTheHeader) {
    const auto fixture = fixed_clock();
    ConfigBag hooked = bag_with();
    hooked.interceptor_state().put(SessionTokenNameHook{std::make_shared<const SessionTokenNameHook::Fn>(
        [](const SigningSettings&,
           const ConfigBag&) -> std::expected<std::optional<std::string_view>, orv_kestro_types::BoxError> {
            return std::optional<std::string_view>("x-other-token");
        })});
    auto request = known_request();
    ASSERT_TRUE(SigV4Signer().sign_http_request(request, identity("t"), {}, fixture.components, hooked));
    EXPECT_EQ(request.headers().get("x-other-token"), "t");
    EXPECT_FALSE(request.headers().contains_key("x-vlr-security-token"));
}

// The payload value is picked in this order: bag override, the record's `payload_override`, then
// the body, which is hashed if in memory and otherwise gives UNSIGNED-PAYLOAD. The fourth case
// sets both overrides and expects `from-bag`.
TEST(SigV4Signer, PayloadPrecedence) {
    const auto fixture = fixed_clock();
    SigV4OperationSigningConfig hashed;
    // Makes the signer write the chosen payload value into x-vlr-content-sha256, where the loop
    // can read it. It has to be set before the copy below, since `precomputed` relies on it too.
    hashed.signing_options.content_sha256_header = true;
    SigV4OperationSigningConfig precomputed = hashed;
    precomputed.signing_options.payload_override = SignableBody::precomputed("from-options");
    struct Case {
        const char* name;
        bool in_memory;
        SigV4OperationSigningConfig config;
        std::optional<PayloadOverride> forced;
        std::string_view hash;
    };
    const Case cases[] = {
        {"in-memory body", true, hashed, std::nullopt,
         "d42fa9bc288df912ae62fa8f028464b79d044867e3794095a78a2fc2c2d3b392"},
        {"body not in memory", false, hashed, std::nullopt, "UNSIGNED-PAYLOAD"},
        {"options override", true, precomputed, std::nullopt, "from-options"},
        {"bag override wins", true, precomputed, PayloadOverride::precomputed("from-bag"), "from-bag"},
        {"bag streaming override", false, hashed, PayloadOverride::streaming_signed_payload_trailer(),
         "STREAMING-ORV4-HMAC-SHA256-PAYLOAD-TRAILER"},
    };
    for (const auto& c : cases) {
        // New for each case, so an event from an earlier one cannot affect the check. The guard is
        // declared second and so is destroyed before the subscriber it was given.
        orv_kestro_types::tracing::CapturingSubscriber events;
        orv_kestro_types::tracing::ScopedSubscriber guard(events);
        auto bag = bag_with(c.config);
        if (c.forced) bag.interceptor_state().put(*c.forced);
        auto request = known_request(c.in_memory ? orv_kestro_types::SdkBody::from_text(kBody)
                                                 : orv_kestro_types::SdkBody::taken());
        ASSERT_TRUE(SigV4Signer().sign_http_request(request, identity(), {}, fixture.components, bag))
            << c.name;
        EXPECT_EQ(request.headers().get("x-vlr-content-sha256"), c.hash) << c.name;
        // The event is expected for a bag override alone. An override in the options changes the
        // payload without it, and cases with nothing forced search for the bare message prefix and
        // must not find it.
        EXPECT_EQ(events.contains("payload signing was overridden, now set to " +
                                  (c.forced ? orv_kestro_types::debug::to_string(*c.forced) : std::string())),
                  c.forced.has_value())
            << c.name;
    }
}

// No clock is set, so the signer falls back to the current time. The exact date cannot be
// predicted; the test checks that it is not kTime and has the 16 characters of YYYYMMDDTHHMMSSZ (8
// + 1 + 6 + 1).
TEST(SigV4Signer, WallClockWithoutATimeSource) {
    const auto fixture = testing_fixture::components();
    auto request = known_request();
    const auto bag = bag_with();
    ASSERT_TRUE(SigV4Signer().sign_http_request(request, identity(), {}, fixture.components, bag));
    const auto date = request.headers().get("x-vlr-date");
    ASSERT_TRUE(date.has_value());
    EXPECT_NE(*date, "20240101T120000Z");
    EXPECT_EQ(date->size(), 16u);
}

TEST(SigV4Signer, PresigningWarnsWhenCredentialsExpireFirst) {
    const auto fixture = fixed_clock();
    SigV4OperationSigningConfig presign;
    presign.signing_options.signature_type = SignaturePlacement::HttpRequestQueryParams;
    presign.signing_options.expires_in = 1h;
    // The URL is meant to last 1h. Credentials that end after 10 minutes cut that short, so one
    // warning is due; with 2 hours left they outlast it and there is none. Signing succeeds either
    // way.
    for (const auto& [expiry, warned] : {std::pair{kTime + 10min, true}, std::pair{kTime + 2h, false}}) {
        orv_kestro_types::tracing::CapturingSubscriber events;
        orv_kestro_types::tracing::ScopedSubscriber guard(events);
        auto request = known_request();
        const auto bag = bag_with(presign);
        ASSERT_TRUE(SigV4Signer().sign_http_request(request, identity(std::nullopt, expiry), {},
                                                    fixture.components, bag));
        EXPECT_EQ(
            events
                .find("Presigned request will expire before the given `expires_in` duration because the "
                      "credentials used to sign it will expire first.")
                .size(),
            warned ? 1u : 0u);
        EXPECT_FALSE(request.headers().contains_key("authorization"));
        // Slashes in the credential scope become %2F, and 1h becomes 3600 seconds. The match stops
        // before the signed header names, so the signature itself is not compared here.
        EXPECT_NE(
            request.uri().as_string().find("?X-Vlr-Algorithm=ORV4-HMAC-SHA256&X-Vlr-Credential=TESTKEYID0001%"
                                           "2F20240101%2Fxx-test-1%2Fkeyvora%2Forv4_request&X-Vlr-Date="
                                           "20240101T120000Z&X-Vlr-Expires=3600&X-Vlr-SignedHeaders="),
            std::string::npos)
            << request.uri().as_string();
    }
}

// The senders go into the bag and the receivers stay here. Signing the request creates a follow-up
// signer for each sender and sends it, so try_recv has to come after sign_http_request and finds
// the value waiting.
TEST(SigV4Signer, HandsChainedSignersOver) {
    const auto fixture = fixed_clock();
    auto [chunk_sender, chunk_receiver] = api::client::deferred_signer::deferred_signer<
        std::unique_ptr<orv_sigv4::chunk_signing::ChunkSigner>>();
    auto [message_sender, message_receiver] = api::client::deferred_signer::deferred_signer<
        std::unique_ptr<orv_sigv4::event_stream::MessageSigner>>();
    auto bag = bag_with();
    bag.interceptor_state().put(chunk_sender);
    bag.interceptor_state().put(message_sender);
    auto request = known_request();
    const auto id = identity();
    ASSERT_TRUE(SigV4Signer().sign_http_request(request, id, {}, fixture.components, bag));
    // Same request, key and time as the tokenless pass of KnownAnswerThroughTheScheme, hence the
    // same signature. Both follow-up signers must start from it, because their signatures form a
    // chain that begins with the request's.
    const std::string signature = "40568e978dc410b59d3cdad158824cf0399e84fb4362adedaebf418669842571";

    auto chunk_signer = chunk_receiver.try_recv();
    ASSERT_TRUE(chunk_signer.has_value());
    const auto* chunks = dynamic_cast<const orv_sigv4::chunk_signing::SigV4ChunkSigner*>(chunk_signer->get());
    ASSERT_NE(chunks, nullptr);
    // Compared before any chunk is signed, so this is still the request's own signature.
    EXPECT_EQ(chunks->running_signature(), signature);
    // Signed with the request's time: the first chunk of the hashlib chain.
    EXPECT_EQ((*chunk_signer)->sign_chunk("hello"),
              "696505ccc472f0fdb517ddab78647b2d563386c9630e01a44d1aa08e9104c556");

    auto message_signer = message_receiver.try_recv();
    ASSERT_TRUE(message_signer.has_value());
    const auto* messages =
        dynamic_cast<const orv_sigv4::event_stream::SigV4MessageSigner*>(message_signer->get());
    ASSERT_NE(messages, nullptr);
    // The chunk signed above has not moved this value: the two signers share a starting signature
    // but no running state.
    EXPECT_EQ(messages->running_signature(), signature);
}

// Endpoint properties win over bag values, and bag values over the stored record. The choice is
// made field by field, so an endpoint that sets one option leaves the stored region and name in
// force.
TEST(OperationSigningConfig, PrecedenceAndWrongTypes) {
    SigV4OperationSigningConfig stored;
    stored.region = SigningRegion{"stored-region"};
    stored.name = SigningName{"stored-name"};
    // Differs from the default of true, so a true result can only come from the endpoint. The
    // endpoint property has the opposite sense: `disableDoubleEncoding` false turns double
    // encoding on.
    stored.signing_options.double_uri_encode = false;
    using Object = Document::Object;
    struct Case {
        const char* name;
        std::optional<Document> props;
        bool bag_values;
        std::string_view region, signing_name;
        // Expected results, not inputs. Rows with an error leave them unread, because the loop
        // moves on after comparing the message.
        bool double_encode, normalize;
        std::string_view error;
    };
    // Properties that are not an object count as absent, but an object member of the wrong type is
    // an error. In `name read first` both members are wrong and the message names signingName, so
    // the name is checked before the region.
    const Case cases[] = {
        {"stored record alone", std::nullopt, false, "stored-region", "stored-name", false, true, ""},
        {"bag values over the record", std::nullopt, true, "bag-region", "bag-name", false, true, ""},
        {"endpoint over the bag", Object{{"signingRegion", "ep-region"}, {"signingName", "ep-name"}}, true,
         "ep-region", "ep-name", false, true, ""},
        {"array ignored", Document(Document::Array{Document("x")}), false, "stored-region", "stored-name",
         false, true, ""},
        {"string ignored", Document("signingName"), false, "stored-region", "stored-name", false, true, ""},
        {"empty object ignored", Object{}, true, "bag-region", "bag-name", false, true, ""},
        {"disableDoubleEncoding false", Object{{"disableDoubleEncoding", false}}, false, "stored-region",
         "stored-name", true, true, ""},
        {"only disableNormalizePath", Object{{"disableNormalizePath", true}}, false, "stored-region",
         "stored-name", false, false, ""},
        {"name read first",
         Object{{"signingName", Document(orv_kestro_types::number::Number::pos_int(1))},
                {"signingRegion", true}},
         false, "", "", false, false, "unexpected type for `signingName` in endpoint auth scheme config"},
        {"bad region", Object{{"signingRegion", true}}, false, "", "", false, false,
         "unexpected type for `signingRegion` in endpoint auth scheme config"},
        {"bad option", Object{{"disableNormalizePath", "yes"}}, false, "", "", false, false,
         "unexpected type for `disableNormalizePath` in endpoint auth scheme config"},
    };
    for (const auto& c : cases) {
        ConfigBag bag;
        bag.interceptor_state().put(stored);
        if (c.bag_values) {
            bag.interceptor_state().put(SigningRegion{"bag-region"});
            bag.interceptor_state().put(SigningName{"bag-name"});
        }
        const auto resolved = resolve_operation_signing_config(c.props ? &*c.props : nullptr, bag);
        if (!c.error.empty()) {
            ASSERT_FALSE(resolved.has_value()) << c.name;
            EXPECT_EQ(resolved.error().display(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(resolved.has_value()) << c.name;
        EXPECT_EQ(resolved->region->value, c.region) << c.name;
        EXPECT_EQ(resolved->name->value, c.signing_name) << c.name;
        EXPECT_EQ(resolved->signing_options.double_uri_encode, c.double_encode) << c.name;
        EXPECT_EQ(resolved->signing_options.normalize_uri_path, c.normalize) << c.name;
    }
    EXPECT_EQ(
        orv_kestro_types::debug::to_string(stored),
        "SigV4OperationSigningConfig { region: Some(SigningRegion(\"stored-region\")), region_set: None, "
        "name: "
        "Some(SigningName(\"stored-name\")), signing_options: SigningOptions { double_uri_encode: false, "
        "content_sha256_header: false, normalize_uri_path: true, omit_session_token: false, "
        "payload_override: "
        "None, signature_type: HttpRequestHeaders, signing_optional: false, expires_in: None } }");
}

TEST(OperationSigningConfig, SettingsFollowTheOptions) {
    namespace hr = orv_sigv4::http_request;
    SigV4OperationSigningConfig c;
    auto s = signing_settings_for(c);
    EXPECT_EQ(s.percent_encoding_mode, hr::PercentEncodingMode::Double);
    EXPECT_EQ(s.payload_checksum_kind, hr::PayloadChecksumKind::NoHeader);
    EXPECT_EQ(s.uri_path_normalization_mode, hr::UriPathNormalizationMode::Enabled);
    EXPECT_EQ(s.session_token_mode, hr::SessionTokenMode::Include);
    EXPECT_EQ(s.signature_location, hr::SignatureLocation::Headers);
    // Filled by position, in the order the debug text in the test above lists the fields: double
    // encoding off, hash header on, normalization off, token omitted, no payload override, query
    // placement, signing optional, 5s expiry. Inserting or moving a field shifts these values.
    c.signing_options = {false, true, false, true, std::nullopt, SignaturePlacement::HttpRequestQueryParams,
                         true,  5s};
    s = signing_settings_for(c);
    EXPECT_EQ(s.percent_encoding_mode, hr::PercentEncodingMode::Single);
    EXPECT_EQ(s.payload_checksum_kind, hr::PayloadChecksumKind::XVlrSha256);
    EXPECT_EQ(s.uri_path_normalization_mode, hr::UriPathNormalizationMode::Disabled);
    EXPECT_EQ(s.session_token_mode, hr::SessionTokenMode::Exclude);
    EXPECT_EQ(s.signature_location, hr::SignatureLocation::QueryParams);
    EXPECT_EQ(s.expires_in, std::chrono::nanoseconds(5s));
    // Pins just the number of excluded headers, so a change to that list that alters its length
    // has to be matched here.
    EXPECT_EQ(s.excluded_headers->size(), 4u);
}

TEST(ApplySigningOutput, HeadersReplaceAndParamsAppend) {
    namespace hr = orv_sigv4::http_request;
    http::Request request(http::Method::get(), *http::Uri::parse("https://h/p?a=1"));
    ASSERT_TRUE(request.headers().append("x-vlr-date", "1"));
    ASSERT_TRUE(request.headers().append("x-vlr-date", "2"));
    hr::SigningAdditions headers_only;
    headers_only.headers.push_back({"x-vlr-date", "3", false});
    // The third member marks the value as sensitive, which is why `secret` must not appear in the
    // debug text below.
    headers_only.headers.push_back({"x-vlr-security-token", "secret", true});
    ASSERT_TRUE(apply_signing_output(headers_only, request));
    EXPECT_EQ(request.headers().get_all("x-vlr-date"), std::vector<std::string_view>{"3"});
    EXPECT_EQ(request.uri().as_string(), "https://h/p?a=1");
    EXPECT_EQ(request.debug().find("secret"), std::string::npos);

    hr::SigningAdditions params;
    // Values are given raw and encoded on the way into the URI: `/` becomes %2F and `;` becomes
    // %3B. The existing `a=1` stays first and the new pairs follow in the order added.
    params.params.emplace_back("X-Vlr-Credential", "K/20240101/r/n/orv4_request");
    params.params.emplace_back("X-Vlr-SignedHeaders", "host;x-a");
    ASSERT_TRUE(apply_signing_output(params, request));
    EXPECT_EQ(request.uri().as_string(),
              "https://h/"
              "p?a=1&X-Vlr-Credential=K%2F20240101%2Fr%2Fn%2Forv4_request&X-Vlr-SignedHeaders=host%3Bx-a");
}

}  // namespace
}  // namespace orv_runtime::auth::sigv4
