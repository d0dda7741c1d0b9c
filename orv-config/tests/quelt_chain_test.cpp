// Role profiles and web identity through the token service client, over a scripted HTTP client:
// the requests each hop sends, the keys it signs with, and what the chain hands back.
#include <gtest/gtest.h>

#include "orv_config/profile/credentials.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::quelt_chain_test {
namespace {

using orv_credential_types::CredentialFeature;
using orv_credential_types::ProviderErrorKind;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using orv_kestro_runtime::test_support::SeenRequest;
using orv_kestro_test_util::block_on;
using orv_types::env::Env;
using orv_types::fs::Fs;
using namespace std::chrono_literals;

// The milliseconds matter: session names end in the time in milliseconds, here 1704110400123. The
// date also gives the 20240101 in the signing scope, and the replies expire at 13:00, an hour
// later.
const auto kNow = std::chrono::system_clock::time_point{} + 1704110400s + 123ms;  // 2024-01-01T12:00:00.123Z

// Builds a successful role reply. Values are inserted without XML escaping, so pass plain text
// only. An empty secret gives an empty element, which a failure case below relies on, and the
// account appears only inside the ARN, from which the credentials' account id has to come.
std::string role_reply(std::string_view key, std::string_view secret, std::string_view token,
                       std::string_view account = "123456789012") {
    return "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>" + std::string(key) +
           "</AccessKeyId><SecretAccessKey>" + std::string(secret) + "</SecretAccessKey><SessionToken>" +
           std::string(token) +
           "</SessionToken><Expiration>2024-01-01T13:00:00Z</Expiration></Credentials><AssumedRoleUser>"
           "<AssumedRoleId>AROA:s</AssumedRoleId><Arn>arn:orv:quelt::" +
           std::string(account) +
           ":assumed-role/r/s</Arn></AssumedRoleUser></AssumeRoleResult></AssumeRoleResponse>";
}

std::string header(const SeenRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

// Holds one profile provider with its scripted HTTP client, clock and files. Member order matters:
// `sleep` is built from `clock`, so the clock must come first, and `provider`, declared last, is
// destroyed before the things it was configured with.
struct ChainRig {
    orv_kestro_test_util::ManualClock clock{kNow};
    orv_kestro_test_util::InstantSleep sleep{clock};
    FakeHttpClient http;
    Fs fs;
    std::optional<profile::credentials::ProfileFileCredentialsProvider> provider;

    // Replies are handed out in the order given, one per request. The token file is present in
    // every rig, though only a web identity profile reads it; its trailing newline is deliberate
    // and shows up in the request body.
    ChainRig(std::vector<ScriptedReply> replies, std::string config, std::string profile)
        : http(std::move(replies)),
          fs(Fs::from_map({{"/h/.orv/config", std::move(config)}, {"/tok", "eyJ.tok\n"}})) {
        // The client is handed over as a copy, yet requests() reads the log through the rig's own
        // `http`, so the two must share their state. The profile is chosen through ORV_PROFILE,
        // and HOME leads to the configuration file.
        auto pc = provider_config::ProviderConfig::init(clock.time_source(), sleep.async_sleep())
                      .with_fs(fs)
                      .with_env(Env::from_map({{"HOME", "/h"}, {"ORV_PROFILE", profile}}))
                      .with_http_client(orv_kestro_runtime_api::client::http_client::SharedHttpClient(http))
                      .with_region(orv_types::region::Region("us-north-1"));
        // Built in the constructor body because it needs the finished configuration, which is why
        // the member is an optional.
        provider.emplace(
            profile::credentials::ProfileFileCredentialsProvider::Builder().configure(pc).build());
    }
    auto load() { return block_on(provider->provide_credentials().get()); }
    // Returns a reference into the live log. Take references to its elements only after the last
    // load, since a further request may grow the vector and invalidate them.
    const std::vector<SeenRequest>& requests() const { return http.state()->requests; }
};

// A takes its source keys from B and B from C, which has static keys. The chain therefore runs
// from the end: assume B with C's keys, then assume A with the keys received for B.
const std::string kAbc =
    "[profile A]\nrole_arn = arn:orv:iam::1:role/A\nsource_profile = B\n"
    "[profile B]\nrole_arn = arn:orv:iam::1:role/B\nsource_profile = C\n"
    "[profile C]\norv_access_key_id = KC\norv_secret_access_key = SC\n";

TEST(QueltRoleChain, TwoHopsEachSignedWithThePreviousKeys) {
    // The first reply answers the request for role B and the second the one for role A. They carry
    // different accounts, so the final account id shows which reply it came from.
    ChainRig rig({ScriptedReply::response(200, role_reply("ASIAB", "SB", "TB")),
                  ScriptedReply::response(200, role_reply("ASIAA", "SA", "TA", "210987654321"))},
                 kAbc, "A");
    auto creds = rig.load();
    ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
    ASSERT_EQ(rig.requests().size(), 2u);
    const auto& b = rig.requests()[0];
    const auto& a = rig.requests()[1];
    EXPECT_EQ(b.uri, "https://quelt.us-north-1.orvcloud.example/");
    // The body is form-encoded, so ':' becomes %3A and '/' becomes %2F. The session name ends in
    // the clock's starting time, 1704110400 seconds and 123 milliseconds.
    EXPECT_EQ(b.body,
              "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aorv%3Aiam%3A%3A1%3Arole%2FB"
              "&RoleSessionName=assume-role-from-profile-1704110400123");
    // The second hop names its session when it runs: the time on the manual clock by then.
    const std::string a_prefix =
        "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aorv%3Aiam%3A%3A1%3Arole%2FA"
        "&RoleSessionName=assume-role-from-profile-";
    // This has to stop the test on a mismatch: with a shorter body, substr below could throw
    // instead of reporting what was sent.
    ASSERT_TRUE(a.body.starts_with(a_prefix)) << a.body;
    const std::string millis = a.body.substr(a_prefix.size());
    EXPECT_EQ(millis.size(), 13u) << a.body;
    EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << a.body;
    // A string comparison, which agrees with numeric order only because both sides are 13 digits,
    // as the two checks above establish.
    EXPECT_GE(millis, "1704110400123");
    EXPECT_TRUE(
        header(b, "authorization").starts_with("ORV4-HMAC-SHA256 Credential=KC/20240101/us-north-1/quelt/"))
        << header(b, "authorization");
    // C's keys are static and have no session token, so the header must be absent altogether. The
    // second hop signs with temporary keys and must send the token that came with them, TB.
    EXPECT_EQ(b.count("x-vlr-security-token"), 0u);
    EXPECT_TRUE(header(a, "authorization")
                    .starts_with("ORV4-HMAC-SHA256 Credential=ASIAB/20240101/us-north-1/quelt/"))
        << header(a, "authorization");
    EXPECT_EQ(header(a, "x-vlr-security-token"), "TB");

    // The caller gets the keys of the last hop, role A; those of B serve only to sign the second
    // request.
    EXPECT_EQ(creds->access_key_id(), "ASIAA");
    EXPECT_EQ(creds->session_token(), "TA");
    EXPECT_EQ(creds->account_id(), "210987654321");
    EXPECT_EQ(creds->provider_name(), "AssumeRoleProvider");
    ASSERT_NE(creds->credential_features(), nullptr);
    const auto& features = *creds->credential_features();
    // Looks for one feature in the list, so others recorded along the way do not break the test.
    EXPECT_NE(std::find(features.begin(), features.end(), CredentialFeature::CredentialsProfile),
              features.end());
}

TEST(QueltRoleChain, WebIdentityProfileIsSentUnsignedWithItsToken) {
    const std::string web =
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>ASIAW"
        "</AccessKeyId><SecretAccessKey>SW</SecretAccessKey><SessionToken>TW</SessionToken><Expiration>"
        "2024-01-01T13:00:00Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
        "</AssumeRoleWithWebIdentityResponse>";
    ChainRig rig({ScriptedReply::response(200, web)},
                 "[profile W]\nrole_arn = arn:orv:iam::1:role/W\nweb_identity_token_file = /tok\n", "W");
    auto creds = rig.load();
    ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
    ASSERT_EQ(rig.requests().size(), 1u);
    const auto& r = rig.requests()[0];
    // The token goes out exactly as read: the file's "eyJ.tok" plus newline becomes eyJ.tok%0A,
    // untrimmed.
    EXPECT_EQ(r.body,
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Aorv%3Aiam%3A%3A1%3Arole%2FW"
              "&RoleSessionName=web-identity-token-profile-1704110400123&WebIdentityToken=eyJ.tok%0A");
    // The token itself proves the identity, so no keys are needed and the profile names none. A
    // signature here would mean keys had been picked up from somewhere else.
    EXPECT_EQ(r.count("authorization"), 0u);
    EXPECT_EQ(creds->access_key_id(), "ASIAW");
    EXPECT_EQ(creds->provider_name(), "WebIdentityToken");
    ASSERT_NE(creds->credential_features(), nullptr);
    const auto& features = *creds->credential_features();
    EXPECT_NE(
        std::find(features.begin(), features.end(), CredentialFeature::CredentialsProfileQueltWebIdToken),
        features.end());
}

// The profile provider assumes every role again on each request.
TEST(QueltRoleChain, EachRequestAssumesEveryRoleAgain) {
    // Replies come in pairs, B then A, for each load. The second pair has its own keys, so reuse
    // from the first load would be visible.
    ChainRig rig({ScriptedReply::response(200, role_reply("ASIAB", "SB", "TB")),
                  ScriptedReply::response(200, role_reply("ASIAA", "SA", "TA")),
                  ScriptedReply::response(200, role_reply("ASIAB2", "SB2", "TB2")),
                  ScriptedReply::response(200, role_reply("ASIAA2", "SA2", "TA2"))},
                 kAbc, "A");
    auto first = rig.load();
    auto second = rig.load();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    // Two loads of two hops each make four requests, even though the first load's credentials are
    // valid for another hour on this clock.
    EXPECT_EQ(rig.requests().size(), 4u);
    EXPECT_EQ(second->access_key_id(), "ASIAA2");
    // The last request carries the token from the second load's own B reply, not TB from the
    // first.
    EXPECT_EQ(header(rig.requests()[3], "x-vlr-security-token"), "TB2");
}

TEST(QueltRoleChain, FailuresReachTheCallerAsProviderErrors) {
    const std::string expired =
        "<ErrorResponse><Error><Code>ExpiredTokenException</Code><Message>M</Message></Error></"
        "ErrorResponse>";
    const std::string no_credentials = "<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>";
    // One row per way the chain can break. `in_chain` is text to find somewhere in the error's
    // chain of causes, and `requests` is the exact number sent: 1 means the failure was neither
    // retried nor followed by the next hop.
    const struct {
        const char* name;
        std::vector<ScriptedReply> replies;
        ProviderErrorKind kind;
        std::string in_chain;
        std::size_t requests;
    } cases[] = {
        {"the service refuses the first hop",
         {ScriptedReply::response(400, expired)},
         ProviderErrorKind::ProviderError,
         "ExpiredTokenException: M",
         1},
        {"the second hop fails after the first succeeded",
         {ScriptedReply::response(200, role_reply("ASIAB", "SB", "TB")),
          ScriptedReply::response(400, expired)},
         ProviderErrorKind::ProviderError,
         "ExpiredTokenException: M",
         2},
        {"a reply without credentials",
         {ScriptedReply::response(200, no_credentials)},
         ProviderErrorKind::ProviderError,
         "QUELT credentials must be defined",
         1},
        {"a reply without a secret key",
         {ScriptedReply::response(200, role_reply("ASIAB", "", "TB"))},
         ProviderErrorKind::ProviderError,
         "QUELT credentials must be defined",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew for each case so that its count starts at zero, and installed before the
        // rig so that it is in place for the whole load.
        orv_kestro_types::tracing::CapturingSubscriber sub;
        orv_kestro_types::tracing::ScopedSubscriber guard(sub);
        ChainRig rig(c.replies, kAbc, "A");
        auto creds = rig.load();
        // A failure here leaves the whole test, not just this case, because error() below must not
        // be called on a successful result.
        ASSERT_FALSE(creds.has_value());
        EXPECT_EQ(creds.error().kind(), c.kind);
        // The service's code and message lie in a nested cause, so the full chain is searched
        // rather than the outer message alone.
        const std::string chain = orv_kestro_types::display_chain(creds.error());
        EXPECT_NE(chain.find(c.in_chain), std::string::npos) << chain;
        EXPECT_EQ(rig.requests().size(), c.requests);
        // One event per failed load, whichever hop broke and however many requests came before it.
        EXPECT_EQ(sub.find("failed to load assume role credentials").size(), 1u);
    }
}

}  // namespace
}  // namespace orv_config::quelt_chain_test
