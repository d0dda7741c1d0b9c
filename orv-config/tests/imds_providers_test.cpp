// The instance-metadata region and credentials providers over a scripted metadata service.
#include <gtest/gtest.h>

#include "imds_fake.hpp"
#include "orv_config/imds/credentials.hpp"
#include "orv_config/imds/region.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::imds {
namespace {

using credentials::ImdsCredentialsProvider;
using orv_credential_types::CredentialFeature;
using orv_credential_types::Credentials;
using orv_credential_types::ProviderErrorKind;
using orv_kestro_test_util::ManualClock;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using std::chrono::seconds;
using testing_fake::FakeImds;
using testing_fake::FakeReply;
using SystemTime = std::chrono::system_clock::time_point;

// This is 2023-11-14T22:13:20Z. The documents below are dated against it: 2023-11-15T00:00:00Z
// lies 6400 seconds ahead, while 22:00:00Z on the same day lies 800 seconds back and so has
// expired.
constexpr SystemTime kNow{seconds(1700000000)};
const std::string kRegionPath(region::kRegionPath);
const std::string kRolePath(credentials::kProfilePath);
// The credentials path is the role path with the role name appended, which is also how the
// provider forms its second GET from the body of the first. The three constants are initialised in
// the order written here, so this one must stay below kRolePath.
const std::string kCredsPath = kRolePath + "role-a";

// Builds a complete credentials reply. Both arguments are pasted into the JSON without escaping,
// so they must not contain quotes or backslashes.
std::string document(std::string_view expiration, std::string_view code = "Success") {
    return "{\"Code\":\"" + std::string(code) +
           "\",\"LastUpdated\":\"2023-11-14T22:00:00Z\",\"Type\":\"ORV-HMAC\",\"AccessKeyId\":\"AKIDMETA\","
           "\"SecretAccessKey\":\"metasecret\",\"Token\":\"metatoken\",\"Expiration\":\"" +
           std::string(expiration) + "\",\"AccountId\":\"123456789012\"}";
}

// Runs one lookup to its end on the manual clock and copies the name out. A provider that is
// switched off and one whose request failed both come back as nullopt, so callers tell them apart
// by the log or by the requests sent.
std::optional<std::string> ask_region(const ManualClock& clock, const region::ImdsRegionProvider& provider) {
    auto r = testing_fake::drive(clock, provider.region().get());
    return r ? std::optional<std::string>(std::string(r->name())) : std::nullopt;
}

// ---- region -------------------------------------------------------------------------------------

TEST(ImdsRegionProvider, TheSwitchOffVariable) {
    struct Case {
        const char* value;
        bool asks;
    };
    // Only the word true switches the service off, in whatever letter case. Nothing is trimmed and
    // no other spelling counts, so "true " with its trailing space, "1", "yes" and the empty
    // string all leave it on.
    for (const Case c : {Case{"TRUE", false}, Case{"True", false}, Case{"tRuE", false}, Case{"false", true},
                         Case{"1", true}, Case{"", true}, Case{"true ", true}, Case{"yes", true}}) {
        SCOPED_TRACE(c.value);
        const ManualClock clock(kNow);
        FakeImds imds;
        imds.on(kRegionPath, FakeReply::text("xx-meta-1"));
        const auto provider =
            region::ImdsRegionProvider::builder()
                .configure(testing_fake::config_over(imds, clock, {{"ORV_BRENN_METADATA_DISABLED", c.value}}))
                .build();
        // Debug is needed here because the message about being disabled is looked for in this
        // capture. The subscriber is declared before its guard so that the guard is destroyed
        // first.
        CapturingSubscriber sub(Level::Debug);
        ScopedSubscriber guard(sub);
        EXPECT_EQ(ask_region(clock, provider),
                  c.asks ? std::optional<std::string>("xx-meta-1") : std::nullopt);
        // Two requests are the token PUT and the region GET. None at all when switched off means
        // that not even a token is fetched.
        EXPECT_EQ(imds.state()->requests.size(), c.asks ? 2u : 0u);
        EXPECT_EQ(sub.contains("not using IMDS to load region, IMDS is disabled"), !c.asks);
    }
}

// Pins what counts as an answer: the body is passed on untouched, trailing newline included, and
// an empty body gives an empty name rather than no region. Failures give no region plus a warning,
// and a refused token ends the lookup before the region is asked for.
TEST(ImdsRegionProvider, AnswersAndFailures) {
    struct Case {
        const char* name;
        // Left empty, the fake keeps its own token reply, which lets the lookup go on to the GET.
        std::optional<FakeReply> token;
        FakeReply region;
        std::optional<std::string> expected;
        std::vector<std::string> requests;
        // The expected start of the warning's err field; empty means that no warning may be
        // logged.
        std::optional<std::string> warning;
    };
    const std::vector<Case> cases = {
        {"the text as sent",
         {},
         FakeReply::text("xx-meta-1\n"),
         "xx-meta-1\n",
         {"PUT /latest/api/token", "GET " + kRegionPath},
         {}},
        {"an empty body is an empty name",
         {},
         FakeReply::text(""),
         "",
         {"PUT /latest/api/token", "GET " + kRegionPath},
         {}},
        {"404",
         {},
         FakeReply::status_only(404),
         std::nullopt,
         {"PUT /latest/api/token", "GET " + kRegionPath},
         "error response from IMDS (code: 404). "},
        {"the token refused",
         FakeReply::status_only(403),
         FakeReply::text("never"),
         std::nullopt,
         {"PUT /latest/api/token"},
         "failed to load IMDS session token: service error: request forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ManualClock clock(kNow);
        FakeImds imds;
        if (c.token) imds.on_token(*c.token);
        imds.on(kRegionPath, c.region);
        const auto provider =
            region::ImdsRegionProvider::builder().configure(testing_fake::config_over(imds, clock)).build();
        CapturingSubscriber sub(Level::Warn);
        ScopedSubscriber guard(sub);
        EXPECT_EQ(ask_region(clock, provider), c.expected);
        // The exact list also rules out retries: a second attempt after the 404 or the 403 would
        // show up as one more line.
        EXPECT_EQ(imds.lines(), c.requests);
        const auto warnings = sub.find("failed to load region from IMDS");
        // This must be an ASSERT, since warnings[0] is read below and would be out of range if
        // nothing had been logged.
        ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u);
        if (c.warning) {
            EXPECT_TRUE(warnings[0].field("err")->starts_with(*c.warning)) << *warnings[0].field("err");
        }
    }
}

// The clock is not moved between the lookups, so the token from the first is still good for the
// second: one PUT serves two GETs.
TEST(ImdsRegionProvider, TwoLookupsShareOneTokenAndTheDebugFormHidesTheClient) {
    const ManualClock clock(kNow);
    FakeImds imds;
    // Replies for the same path queue up, so the first lookup gets a and the second gets b.
    // Differing bodies also prove that the region is asked for again and not cached along with the
    // token.
    imds.on(kRegionPath, FakeReply::text("a")).on(kRegionPath, FakeReply::text("b"));
    const auto provider = region::ImdsRegionProvider::builder()
                              .configure(testing_fake::config_over(imds, clock, {{"ORV_REGION", "x"}}))
                              .build();
    EXPECT_EQ(ask_region(clock, provider), "a");
    EXPECT_EQ(ask_region(clock, provider), "b");
    EXPECT_EQ(imds.count("PUT"), 1u);
    EXPECT_EQ(imds.count("GET"), 2u);
    // The client is replaced by a fixed text, while the environment is printed in full; ORV_REGION
    // is set above merely to have something to show there.
    EXPECT_EQ(orv_kestro_types::debug::to_string(provider),
              R"(ImdsRegionProvider { client: "IMDS client truncated for readability", env: )"
              R"(Env(Fake({"ORV_REGION": "x"})) })");
}

// ---- credentials --------------------------------------------------------------------------------

struct Outcome {
    // Set on success, with kind and chain left empty. On failure it is empty and the other two are
    // filled, so a test can print chain whenever credentials are missing.
    std::optional<Credentials> credentials;
    std::optional<ProviderErrorKind> kind;
    std::string chain;
};

// Drives one load to its end and flattens the result, turning the error and its causes into a
// single line of text that the tables can compare.
Outcome load(const ManualClock& clock, const ImdsCredentialsProvider& provider) {
    auto out = testing_fake::drive(clock, provider.provide_credentials().get());
    if (out) return Outcome{*out, std::nullopt, {}};
    return Outcome{std::nullopt, out.error().kind(), orv_kestro_types::display_chain(out.error())};
}

// The provider starts without stored credentials, so a failing load has nothing to fall back on.
// With the default empty environment the disabling variable is unset.
ImdsCredentialsProvider provider_over(const FakeImds& imds, const ManualClock& clock,
                                      orv_types::env::Env::Map env = {}) {
    return ImdsCredentialsProvider::builder()
        .configure(testing_fake::config_over(imds, clock, std::move(env)))
        .build();
}

// Follows one provider from empty, through a good load, to a failing one. The good load fills the
// stored copy; the failing one must then answer with that copy instead of an error.
TEST(ImdsCredentialsProvider, SuccessCarriesTheDocumentsKeysAndItsFeatureOnlyOnTheFreshCopy) {
    const ManualClock clock(kNow);
    FakeImds imds;
    imds.on(kRolePath, FakeReply::text("role-a"))
        .on(kCredsPath, FakeReply::text(document("2023-11-15T00:00:00Z")));
    const auto provider = provider_over(imds, clock);
    EXPECT_EQ(provider.fallback_credentials(), std::nullopt);
    { auto dropped = provider.provide_credentials(); }
    EXPECT_TRUE(imds.state()->requests.empty()) << "an answer never awaited sends nothing";
    const Outcome out = load(clock, provider);
    ASSERT_TRUE(out.credentials) << out.chain;
    const Credentials& c = *out.credentials;
    EXPECT_EQ(c.access_key_id(), "AKIDMETA");
    EXPECT_EQ(c.secret_access_key(), "metasecret");
    EXPECT_EQ(c.session_token(), "metatoken");
    EXPECT_EQ(c.provider_name(), "IMDSv2");
    EXPECT_EQ(c.account_id(), std::nullopt) << "the document's account id is not used";
    // kNow plus 6400 seconds. The document is still valid, so its own expiration is kept and no
    // extension is applied.
    EXPECT_EQ(c.expiry(), SystemTime(seconds(1700006400)));
    ASSERT_NE(c.credential_features(), nullptr);
    EXPECT_EQ(*c.credential_features(), std::vector<CredentialFeature>{CredentialFeature::CredentialsImds});
    // The full exchange is a token, then the role name, then that role's document. The dropped
    // answer above left no trace in it.
    EXPECT_EQ(imds.lines(),
              (std::vector<std::string>{"PUT /latest/api/token", "GET " + kRolePath, "GET " + kCredsPath}));

    // Every later failure answers the stored copy, which carries no feature.
    imds.on_token(FakeReply::status_only(403));
    const Outcome failed = load(clock, provider);
    ASSERT_TRUE(failed.credentials);
    // The fallback is the very record handed out before, not a second parse of the document. The
    // feature mark sits outside that shared record, which is why it can be missing here while the
    // keys are the same.
    EXPECT_TRUE(failed.credentials->shares_record_with(c));
    EXPECT_EQ(failed.credentials->credential_features(), nullptr);
    const auto fallback = provider.fallback_credentials();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->access_key_id(), "AKIDMETA");
}

// The error kind depends on the step that failed, not just on the status. A 404 for the role name
// means that no role is attached and gives NotLoaded, whereas a 404 for the document of a role
// just named gives ProviderError. A token request that could not connect is NotLoaded, but one
// answered with 403 is ProviderError.
TEST(ImdsCredentialsProvider, FailuresWithoutStoredCredentials) {
    struct Case {
        const char* name;
        std::optional<FakeReply> token;
        // Replies by path, queued in this order. A path without a reply answers 404, which is how
        // the first two cases get theirs without scripting it.
        std::vector<std::pair<std::string, FakeReply>> replies;
        ProviderErrorKind kind;
        std::string chain;
    };
    const std::vector<Case> cases = {
        {"404 on the role name",
         {},
         {},
         ProviderErrorKind::NotLoaded,
         "the credential provider was not enabled: received 404 from IMDS"},
        {"404 on the credentials",
         {},
         {{kRolePath, FakeReply::text("role-a")}},
         ProviderErrorKind::ProviderError,
         "an error occurred while loading credentials: error response from IMDS (code: 404). "},
        {"the token request never sent",
         FakeReply::connection_refused(),
         {},
         ProviderErrorKind::NotLoaded,
         "the credential provider was not enabled: could not communicate with IMDS: dispatch failure: io "
         "error: "
         "connection refused"},
        {"the token refused",
         FakeReply::status_only(403),
         {},
         ProviderErrorKind::ProviderError,
         "an error occurred while loading credentials: failed to load IMDS session token: service error: "
         "request "
         "forbidden"},
        {"500 on the role name, every attempt",
         {},
         std::vector<std::pair<std::string, FakeReply>>(4, {kRolePath, FakeReply::status_only(500)}),
         ProviderErrorKind::ProviderError,
         "an error occurred while loading credentials: error response from IMDS (code: 500)"},
        {"the role has no trust relationship",
         {},
         {{kRolePath, FakeReply::text("role-a")},
          {kCredsPath,
           FakeReply::text(R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"not trusted"})")}},
         ProviderErrorKind::InvalidConfiguration,
         "the credentials provider was not properly configured: Incorrect IMDS/IAM configuration: "
         "[AssumeRoleUnauthorizedAccess] not trusted. Hint: Does this role have a trust relationship with "
         "BRENN?"},
        {"another code",
         {},
         {{kRolePath, FakeReply::text("role-a")},
          {kCredsPath, FakeReply::text(R"({"Code":"Throttled","Message":"slow"})")}},
         ProviderErrorKind::ProviderError,
         "an error occurred while loading credentials: Error retrieving credentials from IMDS: Throttled "
         "slow"},
        {"not a document",
         {},
         {{kRolePath, FakeReply::text("role-a")}, {kCredsPath, FakeReply::text("<html>")}},
         ProviderErrorKind::Unhandled,
         "unexpected credentials error: invalid JSON in response"},
        {"a role name that is no path",
         {},
         {{kRolePath, FakeReply::text("role a#b")}},
         ProviderErrorKind::ProviderError,
         "an error occurred while loading credentials: an unexpected error occurred communicating with IMDS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ManualClock clock(kNow);
        FakeImds imds;
        if (c.token) imds.on_token(*c.token);
        // The 500 case queues four replies on one path so that each attempt finds a 500. Its
        // expected text names code 500, so the last attempt must have received one as well.
        for (const auto& [path, reply] : c.replies) imds.on(path, reply);
        CapturingSubscriber sub(Level::Warn);
        ScopedSubscriber guard(sub);
        // A new provider for each case matters: one that had loaded before would answer its stored
        // copy and hide the failure. The temporary lives until the end of this full statement, by
        // which time the load has finished.
        const Outcome out = load(clock, provider_over(imds, clock));
        ASSERT_FALSE(out.credentials);
        EXPECT_EQ(out.kind, c.kind);
        // Only the start is compared, because some chains go on with the text of deeper causes,
        // such as the JSON parser's.
        EXPECT_TRUE(out.chain.starts_with(c.chain)) << out.chain;
        // The hint about a missing role belongs to the 404 on the role name alone. The case is
        // recognised by its name, so renaming it in the table means changing the string here too.
        EXPECT_EQ(
            sub.contains("received 404 from IMDS when loading profile information. Hint: This instance may "
                         "not have an IAM role associated."),
            std::string_view(c.name) == "404 on the role name");
    }
}

TEST(ImdsCredentialsProvider, TheSwitchOffVariableAndTheRoleOverride) {
    struct Case {
        const char* value;
        bool asks;
    };
    for (const Case c : {Case{"TRUE", false}, Case{"tRuE", false}, Case{"true ", true}, Case{"1", true},
                         Case{"yes", true}}) {
        SCOPED_TRACE(c.value);
        const ManualClock clock(kNow);
        FakeImds imds;
        // No replies are scripted, so the values that leave the service on end in NotLoaded as
        // well, by way of a 404 on the role name. The kind therefore cannot tell the two apart;
        // the chain text and the list of requests do.
        const Outcome out =
            load(clock, provider_over(imds, clock, {{"ORV_BRENN_METADATA_DISABLED", c.value}}));
        EXPECT_EQ(out.kind, ProviderErrorKind::NotLoaded);
        if (!c.asks) {
            EXPECT_EQ(
                out.chain,
                "the credential provider was not enabled: IMDS disabled by ORV_BRENN_METADATA_DISABLED env "
                "var set to `true`");
        }
        EXPECT_EQ(imds.state()->requests.empty(), !c.asks);
    }
    const ManualClock clock(kNow);
    FakeImds imds;
    // Only the document is scripted. With the role given to the builder the role name is not asked
    // for, so the exchange shrinks to the token and one GET.
    imds.on(kCredsPath, FakeReply::text(document("2023-11-15T00:00:00Z")));
    const auto provider = ImdsCredentialsProvider::builder()
                              .configure(testing_fake::config_over(imds, clock))
                              .profile("role-a")
                              .build();
    EXPECT_TRUE(load(clock, provider).credentials);
    EXPECT_EQ(imds.lines(), (std::vector<std::string>{"PUT /latest/api/token", "GET " + kCredsPath}));
}

// Credentials that arrive already expired are still handed out, with a new expiry counted from the
// current time and not from the date in the document. The length is drawn from the clock's second,
// which makes it predictable here.
TEST(ImdsCredentialsProvider, ExpiredCredentialsAreExtendedByTenToFifteenMinutes) {
    // The second date equals kNow, which pins the boundary: an expiry equal to the current time
    // already counts as expired.
    for (const std::string expiration :
         {"2023-11-14T22:00:00Z", "2023-11-14T22:13:20Z"}) {  // before, equal to now
        SCOPED_TRACE(expiration);
        const ManualClock clock(kNow);
        FakeImds imds;
        // Two rounds of replies, one for each of the two loads below.
        for (int i = 0; i < 2; ++i)
            imds.on(kRolePath, FakeReply::text("role-a"))
                .on(kCredsPath, FakeReply::text(document(expiration)));
        const auto provider = provider_over(imds, clock);
        CapturingSubscriber sub(Level::Warn);
        ScopedSubscriber guard(sub);
        const Outcome first = load(clock, provider);
        ASSERT_TRUE(first.credentials) << first.chain;
        const auto extension = *first.credentials->expiry() - kNow;
        EXPECT_GE(extension, seconds(600));
        EXPECT_LE(extension, seconds(900));
        // The seed is the current time in whole seconds, so the test can compute the same draw.
        EXPECT_EQ(extension, credentials::expiration_extension(1700000000));
        // Checked before the second load, which may log a warning of its own.
        ASSERT_EQ(sub.events().size(), 1u);
        const std::string message = sub.events()[0].message;
        const std::string prefix =
            "Attempting credential expiration extension due to a credential service availability issue. A "
            "refresh "
            "of these credentials will be attempted again within the next ";
        ASSERT_TRUE(message.starts_with(prefix)) << message;
        char expected[32];
        // The message gives minutes with two decimals: 600 seconds read "10.00 minutes." and 754
        // seconds would read "12.57 minutes.". The longest text in the range has 14 characters,
        // well within the buffer.
        std::snprintf(expected, sizeof expected, "%.2f minutes.",
                      static_cast<double>(std::chrono::duration_cast<seconds>(extension).count()) / 60.0);
        EXPECT_EQ(message.substr(prefix.size()), expected);
        // Within the same second the extension is the same.
        clock.advance(std::chrono::milliseconds(900));
        // The clock now stands at 1700000000.9, still the same whole second and so the same seed.
        // The length stays equal while the expiry itself moves on by 900 milliseconds.
        const Outcome second = load(clock, provider);
        ASSERT_TRUE(second.credentials);
        EXPECT_EQ(*second.credentials->expiry() - (kNow + std::chrono::milliseconds(900)), extension);
    }
    // The draw covers the range and stays in it.
    std::set<std::int64_t> seen;
    // The seeds are fixed, so this loop gives the same result on each run. Counting whole seconds
    // from 600 to 900 with both ends included gives 301 values, and the set being sorted puts the
    // smallest first and the largest last.
    for (std::uint64_t seed = 0; seed < 5000; ++seed)
        seen.insert(credentials::expiration_extension(seed).count());
    EXPECT_EQ(*seen.begin(), 600);
    EXPECT_EQ(*seen.rbegin(), 900);
    EXPECT_EQ(seen.size(), 301u);
}

TEST(ImdsCredentialsProvider, TheDisabledSwitchAlsoAnswersTheStoredCredentials) {
    const ManualClock clock(kNow);
    FakeImds imds;
    imds.on(kRolePath, FakeReply::text("role-a"))
        .on(kCredsPath, FakeReply::text(document("2023-11-15T00:00:00Z")));
    const auto provider =
        ImdsCredentialsProvider::builder().configure(testing_fake::config_over(imds, clock)).build();
    // This load fills the stored copy that fallback_credentials() hands to the second provider
    // below; without it there would be nothing to dereference.
    ASSERT_TRUE(load(clock, provider).credentials);
    // The same provider with the switch on: a fresh provider shares nothing, so seed it instead.
    const auto seeded =
        ImdsCredentialsProvider::builder()
            .configure(testing_fake::config_over(imds, clock, {{"ORV_BRENN_METADATA_DISABLED", "true"}}))
            .last_retrieved_credentials(*provider.fallback_credentials())
            .build();
    const Outcome out = load(clock, seeded);
    ASSERT_TRUE(out.credentials);
    EXPECT_EQ(out.credentials->access_key_id(), "AKIDMETA");
    // Both providers talk to the same fake. The three requests are the token, role and document of
    // the first load, so the switched-off provider sent none.
    EXPECT_EQ(imds.state()->requests.size(), 3u);
}

}  // namespace
}  // namespace orv_config::imds
