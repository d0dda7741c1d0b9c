// The single sign-on credentials provider over a scripted portal: which token each profile form
// sends and how often it reads the cache file, the credentials it builds from the answer, and the
// errors (and their printed chains) of every step.
#include <gtest/gtest.h>

#include "orv_config/profile/credentials.hpp"
#include "orv_config/sso/cache.hpp"
#include "orv_config/sso/credentials.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"

namespace orv_config::sso_credentials_test {
namespace {

using orv_credential_types::CredentialFeature;
using orv_credential_types::ProviderErrorKind;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using orv_kestro_runtime::test_support::SeenRequest;
using orv_kestro_test_util::block_on;
using orv_types::env::Env;
using orv_types::fs::Fs;
using sso::credentials::SsoCredentialsProvider;
using sso::credentials::SsoProviderConfig;
using namespace std::chrono_literals;

// The manual clock starts here and the fixtures are dated around it: the session token, expiring
// at 13:00, has an hour left, while the legacy token ran out a day earlier. Moving this time
// changes which tokens count as valid.
const auto kNow = std::chrono::system_clock::time_point{} + 1704110400s;  // 2024-01-01T12:00:00Z
constexpr std::string_view kStartUrl = "https://d-abc.portal.example/start";
// The two profile forms look in different cache files: one path is derived from the session name,
// the other from the start URL. Both are computed for home "/h", so they match the provider's own
// lookup only while HOME is "/h".
const std::string kSessionFile = sso::cache::cached_token_path("dev", "/h");
const std::string kLegacyFile = sso::cache::cached_token_path(kStartUrl, "/h");
// The expiration is in milliseconds and ends in 123 so that a conversion that dropped the fraction
// of a second would show up in the expiry check.
const std::string kPortalOk =
    R"({"roleCredentials":{"accessKeyId":"ASIAPORTAL","secretAccessKey":"portal/secret",)"
    R"("sessionToken":"portal-token",)"
    R"("expiration":1700000000123}})";

// The arguments are spliced into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string token_file(std::string_view token, std::string_view expires_at) {
    return R"({"accessToken":")" + std::string(token) + R"(","expiresAt":")" + std::string(expires_at) +
           R"("})";
}

std::string header(const SeenRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

// Builds a provider over a fake file system, clock and HTTP client, and keeps handles to them so a
// test can look at the traffic and file reads afterwards. Member order matters: sleep is
// constructed from clock, so clock has to be declared first.
struct SsoRig {
    orv_kestro_test_util::ManualClock clock{kNow};
    orv_kestro_test_util::InstantSleep sleep{clock};
    FakeHttpClient http;
    Fs fs;
    // Optional because the provider can only be built in the constructor body, once the
    // configuration has been assembled from the other members.
    std::optional<SsoCredentialsProvider> provider;

    // The session argument picks the profile form: a name selects the session form, nullopt the
    // older one keyed by start URL. The files always sit under "/h", so passing another HOME makes
    // the lookup miss them.
    SsoRig(std::vector<ScriptedReply> replies, std::optional<std::string> session,
           Env env = Env::from_map({{"HOME", "/h"}}))
        : http(std::move(replies)),
          fs(Fs::from_map({{kSessionFile, token_file("tok-session", "2024-01-01T13:00:00Z")},
                           // The older form's token expired yesterday; it is sent all the same.
                           {kLegacyFile, token_file("tok-legacy", "2023-12-31T12:00:00Z")}})) {
        // The region here, us-north-1, differs on purpose from the eu-west-1 given to the SSO
        // settings below. The request URL therefore reveals which of the two the provider used.
        auto pc = provider_config::ProviderConfig::init(clock.time_source(), sleep.async_sleep())
                      .with_fs(fs)
                      .with_env(std::move(env))
                      .with_http_client(orv_kestro_runtime_api::client::http_client::SharedHttpClient(http))
                      .with_region(orv_types::region::Region("us-north-1"));
        provider.emplace(pc, SsoProviderConfig{"123456789012", "Admin", std::string(kStartUrl),
                                               orv_types::region::Region("eu-west-1"), std::move(session)});
    }
    auto load() { return block_on(provider->provide_credentials().get()); }
    const std::vector<SeenRequest>& requests() const { return http.state()->requests; }
    std::size_t reads_of(std::string_view path) const { return fs.map_fs()->reads_of(path); }
};

TEST(SsoCredentials, SessionFormSendsTheSessionTokenAndReadsTheFileOnceWhileValid) {
    // One reply is scripted per load, because the role credentials are fetched from the portal
    // again on the second call; what is reused between calls is the token.
    SsoRig rig({ScriptedReply::response(200, kPortalOk), ScriptedReply::response(200, kPortalOk)}, "dev");
    for (int call = 0; call < 2; ++call) {
        auto creds = rig.load();
        ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
        EXPECT_EQ(creds->access_key_id(), "ASIAPORTAL");
        EXPECT_EQ(creds->secret_access_key(), "portal/secret");
        EXPECT_EQ(creds->session_token(), "portal-token");
        EXPECT_EQ(creds->account_id(), "123456789012");
        EXPECT_EQ(creds->provider_name(), "SSO");
        ASSERT_NE(creds->credential_features(), nullptr);
        // Just the last feature is checked, so others may come before it in the list.
        EXPECT_EQ(creds->credential_features()->back(), CredentialFeature::CredentialsSso);
        // 1700000000123 ms splits into 1700000000 s and 123 ms. That moment lies before the rig's
        // clock, so this also shows that the provider hands back the portal's expiry as it stands
        // instead of rejecting the answer.
        EXPECT_EQ(creds->expiry(), std::chrono::system_clock::time_point{} + 1700000000s + 123ms);
    }
    ASSERT_EQ(rig.requests().size(), 2u);
    for (const auto& r : rig.requests()) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(
            r.uri,
            "https://portal.sso.eu-west-1.orvcloud.example/federation/credentials?role_name=Admin&account_id="
            "123456789012");
        EXPECT_EQ(header(r, "x-vlr-sso_bearer_token"), "tok-session");
        // The bearer token is the sole proof of identity here; the portal request carries no
        // signature.
        EXPECT_EQ(r.count("authorization"), 0u);
    }
    // Two loads but one read: the token is still valid at 12:00, so the second call takes it from
    // memory.
    EXPECT_EQ(rig.reads_of(kSessionFile), 1u);
    EXPECT_EQ(rig.reads_of(kLegacyFile), 0u);
}

TEST(SsoCredentials, OlderFormReadsTheStartUrlFileEveryCallAndSendsAnExpiredToken) {
    SsoRig rig({ScriptedReply::response(200, kPortalOk), ScriptedReply::response(200, kPortalOk)},
               std::nullopt);
    ASSERT_TRUE(rig.load().has_value());
    ASSERT_TRUE(rig.load().has_value());
    ASSERT_EQ(rig.requests().size(), 2u);
    for (const auto& r : rig.requests()) EXPECT_EQ(header(r, "x-vlr-sso_bearer_token"), "tok-legacy");
    // The read count equals the number of loads, since this form keeps no token between calls.
    EXPECT_EQ(rig.reads_of(kLegacyFile), 2u);
    EXPECT_EQ(rig.reads_of(kSessionFile), 0u);
}

TEST(SsoCredentials, IncompleteAnswers) {
    // Each answer arrives with status 200, so the failures come from its content. The access key
    // id is checked before the secret key, which is why an answer lacking both reports the id. The
    // 9000000000000000000 expiration still fits in a signed 64-bit integer, so it parses and fails
    // only when turned into a time.
    const struct {
        const char* name;
        std::string body;
        std::string chain;  // "ok" for credentials
    } cases[] = {
        {"no role credentials", "{}", "unexpected credentials error: SSO did not return credentials"},
        {"null role credentials", R"({"roleCredentials":null})",
         "unexpected credentials error: SSO did not return credentials"},
        {"neither key: the access key id is reported", R"({"roleCredentials":{"sessionToken":"t"}})",
         "unexpected credentials error: no access key id in response"},
        {"no secret key", R"({"roleCredentials":{"accessKeyId":"A"}})",
         "unexpected credentials error: no secret key in response"},
        {"an expiry the clock cannot hold",
         R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"S","expiration":9000000000000000000}})",
         "unexpected credentials error: expiration could not be converted into a system time: overflow "
         "occurred "
         "when adding duration to UNIX_EPOCH"},
        {"no session token is fine", R"({"roleCredentials":{"accessKeyId":"A","secretAccessKey":"S"}})",
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case keeps a cached token or leftover reply from reaching the next one.
        SsoRig rig({ScriptedReply::response(200, c.body)}, "dev");
        auto creds = rig.load();
        if (c.chain == "ok") {
            ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
            EXPECT_EQ(creds->session_token(), std::nullopt);
            // An absent expiration is treated as 0 ms, which gives the epoch itself and not an
            // empty expiry.
            EXPECT_EQ(creds->expiry(), std::chrono::system_clock::time_point{});
            continue;
        }
        ASSERT_FALSE(creds.has_value());
        // A reply that arrived but cannot be used is Unhandled, whereas failing to get a token or
        // a successful reply is a ProviderError, as the failures test below expects.
        EXPECT_EQ(creds.error().kind(), ProviderErrorKind::Unhandled);
        EXPECT_EQ(orv_kestro_types::display_chain(creds.error()), c.chain);
    }
}

TEST(SsoCredentials, ExpiryIsFloorDivisionWithANonNegativeRemainder) {
    using std::chrono::nanoseconds;
    // Rounding goes toward negative infinity, so the nanoseconds never turn negative. For example,
    // -1001 ms becomes -2 s plus 999000000 ns, where truncation would give -1 s and a remainder of
    // -1 ms.
    const struct {
        std::int64_t millis;
        std::int64_t seconds;
        std::int64_t nanos;
    } cases[] = {
        {1700000000123, 1700000000, 123000000},
        {-1, -1, 999000000},
        {-1000, -1, 0},
        {-1001, -2, 999000000},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        auto expiry = sso::credentials::expiry_from_millis(c.millis);
        ASSERT_TRUE(expiry.has_value()) << c.millis;
        EXPECT_EQ(expiry->time_since_epoch(), std::chrono::seconds(c.seconds) + nanoseconds(c.nanos))
            << c.millis;
    }
    // Both ends of the integer range must come back as errors and not wrap around to a plausible
    // time.
    for (const std::int64_t millis :
         {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        auto expiry = sso::credentials::expiry_from_millis(millis);
        ASSERT_FALSE(expiry.has_value()) << millis;
        EXPECT_EQ(expiry.error().kind(), ProviderErrorKind::Unhandled);
        // The fixed text belongs to the source error, one level below the provider error, and the
        // comparison stops at the colon because the rest depends on the way the conversion failed.
        EXPECT_TRUE(expiry.error().source()->display().starts_with(
            "expiration could not be converted into a system time: "))
            << expiry.error().source()->display();
    }
}

TEST(SsoCredentials, FailuresAreProviderErrorsWithTheirChains) {
    // The first three cases script no replies because they fail before any request is sent. The
    // session form's chain is longer than the older form's for the same missing home, since its
    // token provider adds layers of its own.
    const struct {
        const char* name;
        std::optional<std::string> session;
        Env env;
        std::vector<ScriptedReply> replies;
        std::string chain;
    } cases[] = {
        {"session form without a home directory",
         "dev",
         Env::from_map({}),
         {},
         "an error occurred while loading credentials: an error occurred while loading an access token: "
         "failed to "
         "load the cached SSO token: couldn't resolve a home directory"},
        {"older form without a home directory",
         std::nullopt,
         Env::from_map({}),
         {},
         "an error occurred while loading credentials: couldn't resolve a home directory"},
        {"older form without its cache file",
         std::nullopt,
         Env::from_map({{"HOME", "/elsewhere"}}),
         {},
         "an error occurred while loading credentials: failed to read `" +
             sso::cache::cached_token_path(kStartUrl, "/elsewhere") + "`: "},
        {"the portal refuses the token",
         "dev",
         Env::from_map({{"HOME", "/h"}}),
         {ScriptedReply::response(
             403, R"({"__type":"UnauthorizedException","message":"Session token not found or invalid"})")},
         "an error occurred while loading credentials: service error: UnauthorizedException: Session token "
         "not found "
         "or invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SsoRig rig(c.replies, c.session, c.env);
        auto creds = rig.load();
        ASSERT_FALSE(creds.has_value());
        EXPECT_EQ(creds.error().kind(), ProviderErrorKind::ProviderError);
        const std::string chain = orv_kestro_types::display_chain(creds.error());
        // A prefix match, because the missing-file case ends with the file system's own reason,
        // which the table leaves out.
        EXPECT_TRUE(chain.starts_with(c.chain)) << chain;
        // Both fixture tokens start with "tok-", so this one search covers either of them leaking
        // into the message.
        EXPECT_EQ(chain.find("tok-"), std::string::npos);
        EXPECT_EQ(creds.error().debug().find("tok-"), std::string::npos) << creds.error().debug();
    }
}

TEST(SsoCredentials, DebugFormListsItsFieldsAndNoSecret) {
    SsoRig rig({ScriptedReply::response(200, kPortalOk)}, "dev");
    // Loading first puts a token in the provider's memory, so the search for it at the end has
    // something to find if the debug form were to print it.
    ASSERT_TRUE(rig.load().has_value());
    const std::string text = orv_kestro_types::debug::to_string(*rig.provider);
    // Each search starts where the previous piece was found, so the loop checks the order of the
    // fields as well as their presence.
    std::size_t at = 0;
    for (const char* field :
         {"SsoCredentialsProvider { fs: ", ", env: ",
          ", sso_provider_config: SsoProviderConfig { account_id: \"123456789012\", role_name: "
          "\"Admin\", start_url: \"https://d-abc.portal.example/start\", ",
          ", sdk_config: ", ", token_provider: Some(SsoTokenProvider { ", ", time_source: "}) {
        const auto found = text.find(field, at);
        ASSERT_NE(found, std::string::npos) << field << "\n" << text;
        at = found;
    }
    EXPECT_EQ(text.find("tok-session"), std::string::npos) << text;
}

TEST(SsoCredentials, ARoleProfileOverASigningOnSourceAssumesTheRoleWithThePortalKeys) {
    orv_kestro_test_util::ManualClock clock{kNow};
    orv_kestro_test_util::InstantSleep sleep{clock};
    // The replies are used in order: the portal's JSON answers the first request and the role
    // service's XML the second.
    FakeHttpClient http(
        {ScriptedReply::response(200, kPortalOk),
         ScriptedReply::response(
             200,
             "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE</AccessKeyId>"
             "<SecretAccessKey>rs</SecretAccessKey><SessionToken>rt</SessionToken><Expiration>"
             "2024-01-01T13:00:00Z</Expiration></Credentials><AssumedRoleUser><AssumedRoleId>A:s"
             "</AssumedRoleId><Arn>arn:orv:quelt::210987654321:assumed-role/r/s</Arn>"
             "</AssumedRoleUser></AssumeRoleResult></AssumeRoleResponse>")});
    // Resolution runs from profile role through source_profile to profile sso, and from there to
    // the session named dev. That name leads to the cached token file, so it must match the one
    // used for kSessionFile.
    const std::string config =
        "[profile role]\nrole_arn = arn:orv:iam::210987654321:role/r\nsource_profile = sso\n"
        "[profile sso]\nsso_session = dev\nsso_account_id = 123456789012\nsso_role_name = Admin\n"
        "[sso-session dev]\nsso_start_url = https://d-abc.portal.example/start\nsso_region = eu-west-1\n";
    auto pc = provider_config::ProviderConfig::init(clock.time_source(), sleep.async_sleep())
                  .with_fs(Fs::from_map({{"/h/.orv/config", config},
                                         {kSessionFile, token_file("tok-session", "2024-01-01T13:00:00Z")}}))
                  .with_env(Env::from_map({{"HOME", "/h"}, {"ORV_PROFILE", "role"}}))
                  .with_http_client(orv_kestro_runtime_api::client::http_client::SharedHttpClient(http))
                  .with_region(orv_types::region::Region("us-north-1"));
    auto provider = profile::credentials::ProfileFileCredentialsProvider::Builder().configure(pc).build();
    auto creds = block_on(provider.provide_credentials().get());
    ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
    // The caller gets the role's keys; the portal's keys serve only as the intermediate step
    // checked below.
    EXPECT_EQ(creds->access_key_id(), "ASIAROLE");
    const auto& requests = http.state()->requests;
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(header(requests[0], "x-vlr-sso_bearer_token"), "tok-session");
    // The credential scope and signature after the slash are left out of the comparison; the key
    // id alone shows that the portal's credentials signed this request.
    EXPECT_TRUE(header(requests[1], "authorization").starts_with("ORV4-HMAC-SHA256 Credential=ASIAPORTAL/"))
        << header(requests[1], "authorization");
    // Temporary keys need their session token sent along with the signature, so the portal's token
    // has to travel with its key id.
    EXPECT_EQ(header(requests[1], "x-vlr-security-token"), "portal-token");
}

}  // namespace
}  // namespace orv_config::sso_credentials_test
