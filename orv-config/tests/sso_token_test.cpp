// The single sign-on token provider against the scripted token service (python, on 127.0.0.1,
// reached through ORV_ENDPOINT_URL_SSO_OIDC), with the manual clock and a counting map file system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orv_config/sso/token.hpp"
#include "orv_credential_types/token.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/env_config.hpp"
#include "token_service.hpp"

namespace orv_config::sso::token {
namespace {

using namespace std::chrono_literals;
using orv_kestro_test_util::block_on;
using orv_kestro_types::display_chain;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;

// The tests run the single sign-on token provider against a local token service and check what it
// returns, sends, saves and logs. A Rig joins one cache file, a manual clock and a provider; a
// test queues replies, asks for a token, then counts file reads and requests. The service is
// shared by the whole program, so replies must be queued before the call that uses them and each
// Rig counts from where it began. Two times recur: a token within 300 s of expiry is reloaded and,
// if possible, refreshed, and a recorded refresh attempt holds off the next for 30 s.
const SystemTime kNow = SystemTime(std::chrono::seconds(1704110400));  // 2024-01-01T12:00:00Z
// The cache file of the session "dev".
constexpr std::string_view kPath = "/home/u/.orv/sso/cache/34c6fceca75e456f25e7e99531e2425c6c1de443.json";
// The exact body of a refresh, built from the values File writes: client "c", secret "s", refresh
// token "r". Its size is also the expected content-length.
constexpr std::string_view kRequestBody =
    R"({"clientId":"c","clientSecret":"s","grantType":"refresh_token","refreshToken":"r"})";

// The time format of the cache file and of the expected records: kNow gives 2024-01-01T12:00:00Z.
std::string rfc3339(SystemTime t) {
    return orv_kestro_types::DateTime::from_system_time(t)
        .fmt(orv_kestro_types::TimestampFormat::Rfc3339)
        .value();
}

/// A cache file: the access token "old", its expiry, and the refresh registration unless left out.
struct File {
    // Counted from kNow, so a negative value is an expired token. The default of an hour lies
    // outside the 300 s buffer and causes no refresh.
    std::chrono::seconds expires_in = 3600s;
    bool refresh_token = true, client_id = true, client_secret = true;
    // Also counted from kNow; the default gives 2024-01-02T12:00:00Z. With nullopt the field is
    // left out of the file, which is a different case from an expired registration.
    std::optional<std::chrono::seconds> registration = 86400s;

    std::string json() const {
        // The raw string ends inside an open JSON string, so the closing quote is added after the
        // time.
        std::string out = R"({"accessToken":"old","expiresAt":")" + rfc3339(kNow + expires_in) + "\"";
        if (refresh_token) out += R"(,"refreshToken":"r")";
        if (client_id) out += R"(,"clientId":"c")";
        if (client_secret) out += R"(,"clientSecret":"s")";
        if (registration) out += R"(,"registrationExpiresAt":")" + rfc3339(kNow + *registration) + "\"";
        // Region and start URL differ from those the Rig gives the provider, so a saved record
        // shows which of the two was written.
        return out + R"(,"region":"file-region","startUrl":"https://file"})";
    }
};

// The lifetime is signed so that a test can send a negative one. Without a refresh argument the
// field is absent, not empty.
std::string reply_body(std::string_view access_token, int expires_in,
                       std::optional<std::string_view> refresh = {}) {
    std::string out = R"({"accessToken":")" + std::string(access_token) +
                      R"(","tokenType":"Bearer","expiresIn":)" + std::to_string(expires_in);
    if (refresh) out += R"(,"refreshToken":")" + std::string(*refresh) + "\"";
    return out + "}";
}

/// The requests the service received since this view was made.
struct ServiceView {
    sso_test::TokenService& service = sso_test::shared_token_service();
    // Calling requests() first takes in what the service has already reported, so late reports
    // from earlier tests are not counted here. It uses the member above, which therefore has to be
    // declared first.
    std::size_t first = service.requests().size();

    const std::string& url() const { return service.url(); }
    void reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
        service.reply(status, std::move(body), std::move(headers));
    }
    std::vector<sso_test::TokenService::Request> requests() const {
        // The list holds the requests of all tests so far; the result is a copy of the part from
        // first on.
        const auto& all = service.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
    }
};

struct Rig {
    // Made anew with each Rig, so posts() starts at 0 although the service has served other tests.
    ServiceView service;
    // Starts at kNow, the time File counts its offsets from; the two must agree for the expiry
    // cases to hold.
    orv_kestro_test_util::ManualClock clock{kNow};
    Env env;
    Fs fs;
    // Optional because it is built at the end of the constructor, once the environment and the
    // configuration exist.
    std::optional<SsoTokenProvider> provider;

    explicit Rig(const File& file) : Rig(Fs::from_map({{std::string(kPath), file.json()}})) {}
    explicit Rig(Fs files) : fs(std::move(files)) {
        // HOME and the session name "dev" together lead to kPath; the second variable sends the
        // refresh call to the local service.
        env = Env::from_slice({{"HOME", "/home/u"}, {"ORV_ENDPOINT_URL_SSO_OIDC", service.url()}});
        // Real sleeps (the transport's time-outs must not fire at once) with back-offs of a
        // millisecond; the decisions run on the manual clock.
        orv_kestro_types::RetryConfig retry;
        // Keeps the test that goes through three failing attempts short, since the back-off really
        // sleeps.
        retry.initial_backoff = 1ms;
        retry.max_backoff = 1ms;
        auto sdk = orv_types::sdk_config::SdkConfig::builder()
                       .time_source(clock.time_source())
                       .behavior_version(orv_kestro_types::BehaviorVersion::latest())
                       .retry_config(retry)
                       .build();
        auto with_services = sdk.to_builder();
        // This service configuration carries the endpoint variable to the client. The profile
        // sections are empty, so no setting comes from there.
        with_services.set_service_config(std::make_shared<const orv_runtime::env_config::EnvServiceConfig>(
            env, std::make_shared<const orv_runtime::env_config::section::EnvConfigSections>()));
        provider = SsoTokenProvider::builder()
                       .configure(std::move(with_services).build())
                       .session_name("dev")
                       .start_url("https://provider-start")
                       .region(orv_types::region::Region("us-west-9"))
                       .build(env, fs);
    }

    /// The access token, or the error's printed chain.
    std::string token() {
        // The time source passed here decides about expiry and waiting; one test passes an earlier
        // one to the same provider.
        auto result = block_on(provider->resolve_token(clock.time_source()));
        return result ? "token " + std::string(result->access_token.expose()) : display_chain(result.error());
    }
    std::size_t posts() { return service.requests().size(); }
    // Counts reads of any file in the map, failed ones included.
    std::size_t reads() const { return fs.map_fs()->reads(); }
    // For a Rig over the map file system; the test on a real directory reads its file itself.
    std::string file() const { return fs.map_fs()->contents(kPath).value_or("<none>"); }
};

// Expected when the token has expired and a refresh is impossible or still held off after a recent
// attempt.
constexpr std::string_view kExpired =
    "an error occurred while loading an access token: the SSO token has expired and cannot be refreshed";

TEST(SsoTokenProvider, ValidTokenIsReadOnceAndServedFromMemoryUntilTheBuffer) {
    Rig rig(File{.expires_in = 3600s});
    EXPECT_EQ(rig.token(), "token old");
    // Leaves 301 s until expiry, one second outside the buffer, so the token still comes from
    // memory.
    rig.clock.advance(3600s - 300s - 1s);
    EXPECT_EQ(rig.token(), "token old");
    EXPECT_EQ(rig.reads(), 1u);
    rig.clock.advance(1s);  // within 300 s of expiry: read again (and refreshed, being refreshable)
    // The reload finds the same old token, now with exactly 300 s left, and refreshes it. The new
    // lifetime counts from the moved clock, not from kNow.
    rig.service.reply(200, reply_body("new", 3600));
    EXPECT_EQ(rig.token(), "token new");
    EXPECT_EQ(rig.reads(), 2u);
    EXPECT_EQ(rig.posts(), 1u);

    // provide_token hands out the same record as an access token with its expiry.
    auto token = block_on(rig.provider->provide_token().get());
    ASSERT_TRUE(token);
    EXPECT_EQ(token->token(), "new");
    // The clock has not moved since the refresh, so the expiry is exactly the 3600 s of the reply
    // from now.
    EXPECT_EQ(token->expiration(), rig.clock.time_source().now() + 3600s);
}

// Covers each field a refresh needs by leaving it out or letting it expire. Whether the caller
// still gets the old token then depends on its own expiry alone: 100 s left is served, 0 s left
// counts as expired.
TEST(SsoTokenProvider, ExpiredOrUnrefreshableTokensMakeNoCall) {
    struct Case {
        const char* name;
        File file;
        std::string outcome;
    };
    const Case cases[] = {
        {"expiring exactly now, no refresh token",
         {.expires_in = 0s, .refresh_token = false},
         std::string(kExpired)},
        {"expired, no client id", {.expires_in = -1s, .client_id = false}, std::string(kExpired)},
        {"expired, no client secret", {.expires_in = -1s, .client_secret = false}, std::string(kExpired)},
        {"expired, no registration expiry",
         {.expires_in = -1s, .registration = std::nullopt},
         std::string(kExpired)},
        {"expired, registration expiring exactly now",
         {.expires_in = -1s, .registration = 0s},
         std::string(kExpired)},
        {"expiring soon, not refreshable: returned as it is",
         {.expires_in = 100s, .refresh_token = false},
         "token old"},
        {"expiring soon, registration expired: returned as it is",
         {.expires_in = 100s, .registration = -5s},
         "token old"},
    };
    for (const auto& c : cases) {
        Rig rig(c.file);
        EXPECT_EQ(rig.token(), c.outcome) << c.name;
        // No reply was queued, and none may be needed: the provider has to decide from the file
        // without asking the service.
        EXPECT_EQ(rig.posts(), 0u) << c.name;
    }
}

// Checks both sides of a successful refresh: the request on the wire and the record written back,
// the latter byte for byte, so field order and time format count.
TEST(SsoTokenProvider, RefreshSendsCreateTokenAndSavesTheNewRecord) {
    struct Case {
        const char* name;
        std::chrono::seconds expires_in;
        std::optional<std::string_view> new_refresh;
        std::string saved;
    };
    const std::string tail =
        R"(,"clientId":"c","clientSecret":"s","registrationExpiresAt":"2024-01-02T12:00:00Z",)"
        R"("region":"us-west-9","startUrl":"https://provider-start"})";
    // The reply grants 900 s, so both records expire at 12:15:00. The first case sits on the edge
    // of the buffer: exactly 300 s left already refreshes.
    const Case cases[] = {
        {"expiring exactly 300 s from now; a rotated refresh token replaces the old one", 300s, "r2",
         R"({"accessToken":"new","expiresAt":"2024-01-01T12:15:00Z","refreshToken":"r2")" + tail},
        {"expiring soon; a reply without refresh token keeps the old one", 10s, std::nullopt,
         R"({"accessToken":"new","expiresAt":"2024-01-01T12:15:00Z","refreshToken":"r")" + tail},
    };
    for (const auto& c : cases) {
        Rig rig(File{.expires_in = c.expires_in});
        rig.service.reply(200, reply_body("new", 900, c.new_refresh), {{"x-vlrn-requestid", "req-1"}});
        EXPECT_EQ(rig.token(), "token new") << c.name;
        EXPECT_EQ(rig.file(), c.saved) << c.name;
        const auto requests = rig.service.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        const auto& r = requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/token");
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("content-length"), std::to_string(kRequestBody.size()));
        EXPECT_EQ(r.body, kRequestBody);
        // The call is sent without an authorization header; the client id and secret travel in the
        // body.
        EXPECT_EQ(r.header("authorization"), "<none>");
        // Names the version of the client's API, so this line has to follow when that version
        // changes.
        EXPECT_NE(r.header("x-vlr-user-agent").find("api/ssooidc/1.98.0"), std::string::npos)
            << r.header("x-vlr-user-agent");
        // The refreshed record is served from memory until its own buffer time.
        EXPECT_EQ(rig.token(), "token new");
        // The new token has 900 s left, outside the buffer, so the second call needs neither the
        // file nor the service.
        EXPECT_EQ(rig.reads(), 1u);
    }
}

// A refused refresh is not an error for the caller that triggered it: it gets the loaded token,
// even an expired one. The attempt is recorded, and calls in the next 30 s are decided from the
// file alone.
TEST(SsoTokenProvider, FailedRefreshKeepsTheLoadedTokenAndWaitsThirtySeconds) {
    struct Case {
        const char* name;
        std::chrono::seconds expires_in;
        std::string first, meanwhile;
    };
    const Case cases[] = {
        {"still valid: returned again on every reload", 100s, "token old", "token old"},
        {"already expired: returned once, then refused", -10s, "token old", std::string(kExpired)},
    };
    for (const auto& c : cases) {
        Rig rig(File{.expires_in = c.expires_in});
        // The 400 reply is not retried, so one call makes one request and a single queued reply is
        // enough.
        rig.service.reply(400, R"({"error":"invalid_grant","Message":"nope"})",
                          {{"x-vlrn-errortype", "InvalidGrantException"}});
        EXPECT_EQ(rig.token(), c.first) << c.name;
        EXPECT_EQ(rig.posts(), 1u) << c.name;
        rig.clock.advance(29s);
        // At 29 s the attempt still holds off a refresh. The token that had 100 s now has 71 s and
        // is returned; the other expired 39 s ago and is refused.
        EXPECT_EQ(rig.token(), c.meanwhile) << c.name;
        EXPECT_EQ(rig.posts(), 1u) << c.name;
        EXPECT_EQ(rig.reads(), 2u) << c.name;  // reloaded, not served from memory
        // Exactly 30 s after the attempt a refresh is allowed again, so the wait ends on the edge
        // itself.
        rig.clock.advance(1s);
        rig.service.reply(200, reply_body("new", 900));
        EXPECT_EQ(rig.token(), "token new") << c.name;
        EXPECT_EQ(rig.posts(), 2u) << c.name;
    }
}

TEST(SsoTokenProvider, RepliesThatYieldNoUsableToken) {
    {  // no access token: the loaded token stays, the attempt counts
        Rig rig(File{.expires_in = 100s});
        rig.service.reply(200, R"({"expiresIn":900})");
        EXPECT_EQ(rig.token(), "token old");
        // 10 s is within the 30 s wait and the token still has 90 s, so the old one is served
        // without a second request.
        rig.clock.advance(10s);
        EXPECT_EQ(rig.token(), "token old");
        EXPECT_EQ(rig.posts(), 1u);
    }
    {  // a negative lifetime fails, saves nothing and records no attempt: the next call asks again
        Rig rig(File{.expires_in = 100s});
        // Kept to show that a rejected reply leaves the stored record untouched.
        const std::string before = rig.file();
        rig.service.reply(200, reply_body("neg", -1));
        EXPECT_EQ(
            rig.token(),
            "an error occurred while loading an access token: SSO OIDC responded with a negative expiration "
            "duration");
        EXPECT_EQ(rig.file(), before);
        // The clock has not moved since the failure; the second request can go out because that
        // failure did not start the 30 s wait.
        rig.service.reply(200, reply_body("new", 900));
        EXPECT_EQ(rig.token(), "token new");
        EXPECT_EQ(rig.posts(), 2u);
    }
    {  // a zero lifetime: returned once, expired on the next call
        Rig rig(File{.expires_in = 100s});
        // The new token expires at the very moment it is issued. The call that obtained it still
        // returns it; the next one finds it expired and may not refresh yet.
        rig.service.reply(200, reply_body("zero", 0));
        EXPECT_EQ(rig.token(), "token zero");
        EXPECT_EQ(rig.token(), std::string(kExpired));  // the saved zero-lifetime token, within 30 s
    }
}

// Uses a real directory, because file replacement, permissions and leftover files cannot be seen
// in the map file system. The first part makes the save fail, the second lets it succeed on the
// same, still unchanged file.
TEST(SsoTokenProvider, FailedSaveKeepsTheIssuedTokenWithoutLeakingIt) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "orv_sso_token_XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable buffer and not the path
    // itself.
    std::string tmpl = dir.string();
    dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir / ".orv/sso/cache");
    const auto file = dir / ".orv/sso/cache/34c6fceca75e456f25e7e99531e2425c6c1de443.json";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the provider reads it.
    std::ofstream(file) << File{.expires_in = 100s}.json();
    // Opens the path anew on each call, so it also sees a file that was put in place of the old
    // one.
    auto contents = [&] {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string before = contents();
    {
        // The hook that returns false makes the save fail; the test directory stands for /home/u,
        // the HOME of the Rig.
        Rig rig(
            Fs::from_test_dir(dir.string(), "/home/u").with_write_faults({nullptr, [] { return false; }}));
        // Must be in place before the token is requested, since the warning is logged during that
        // call.
        CapturingSubscriber events;
        ScopedSubscriber guard(events);
        rig.service.reply(200, reply_body("issued-secret", 900, "rotated-secret"));
        EXPECT_EQ(rig.token(), "token issued-secret");
        EXPECT_EQ(contents(), before);
        // One entry means that the failed save left no partial or temporary file beside the cache
        // file.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / ".orv/sso/cache"), {}), 1);
        // Kept in memory: no second call, no second read.
        EXPECT_EQ(rig.token(), "token issued-secret");
        EXPECT_EQ(rig.posts(), 1u);
        const auto warnings =
            events.find("failed to save the refreshed SSO token; it is used from memory only");
        ASSERT_EQ(warnings.size(), 1u);
        // Both new tokens contain "secret", so one search over message and field values covers the
        // access token and the refresh token in every event.
        for (const auto& e : events.events()) {
            std::string all = e.message;
            for (const auto& f : e.fields) all += f.value;
            EXPECT_EQ(all.find("secret"), std::string::npos) << e.message;
        }
    }
    {  // without faults the file is replaced (a new inode), private, and nothing else is left
        struct stat old_st {};
        ::stat(file.c_str(), &old_st);
        Rig rig(Fs::from_test_dir(dir.string(), "/home/u"));
        rig.service.reply(200, reply_body("new", 900));
        EXPECT_EQ(rig.token(), "token new");
        struct stat new_st {};
        ::stat(file.c_str(), &new_st);
        // A different inode shows that a new file took the place of the old one instead of the old
        // one being overwritten.
        EXPECT_NE(new_st.st_ino, old_st.st_ino);
        // The mask drops the file type bits; what remains must be read and write for the owner
        // alone.
        EXPECT_EQ(new_st.st_mode & 0777, 0600u);
        EXPECT_EQ(contents().rfind(R"({"accessToken":"new",)", 0), 0u);
        // Here the single entry shows that the replacement also cleans up after itself.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / ".orv/sso/cache"), {}), 1);
    }
    std::filesystem::remove_all(dir);
}

TEST(SsoTokenProvider, RefreshFailureEventShowsNoReplyBody) {
    // A success reply with new tokens but an unreadable lifetime: the call fails, and the event
    // prints the error chain with debug forms, which hold the raw reply.
    Rig rig(File{.expires_in = 100s});
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    rig.service.reply(200,
                      R"({"accessToken":"leaked-access","refreshToken":"leaked-refresh","expiresIn":1.5})");
    // A reply that cannot be parsed counts as a failed refresh, so the caller keeps the loaded
    // token.
    EXPECT_EQ(rig.token(), "token old");
    std::vector<std::string> failures;
    for (const auto& e : events.events())
        if (e.message.rfind("call to SSO OIDC CreateToken for SSO token refresh failed: ", 0) == 0)
            failures.push_back(e.message);
    ASSERT_EQ(failures.size(), 1u);
    // Offset 75 is where 1.5 begins in the reply above; changing the length of that reply changes
    // the number expected here.
    EXPECT_NE(failures[0].find("service error: unhandled error: Error at offset 75: invalid number"),
              std::string::npos)
        << failures[0];
    // The body stays in the printed error as a placeholder, so the redaction is checked and not
    // merely the absence of the field.
    EXPECT_NE(failures[0].find("body: \"*** Sensitive Data Redacted ***\""), std::string::npos)
        << failures[0];
    // Looks through all captured events, not just the failure, since another event could print the
    // reply as well.
    for (const auto& e : events.events()) {
        std::string all = e.message;
        for (const auto& f : e.fields) all += f.value;
        EXPECT_EQ(all.find("leaked"), std::string::npos) << e.message;
    }
}

// The 30 s wait applies to attempts in the past. If a recorded time ahead of the current one
// counted as recent, a clock set back could block refreshes for longer than intended.
TEST(SsoTokenProvider, AnAttemptAfterTheDecisionTimeDoesNotHoldOffARefresh) {
    Rig rig(File{.expires_in = 100s});
    rig.service.reply(500, "");
    rig.service.reply(500, "");
    rig.service.reply(500, "");
    // A 500 reply is retried, unlike the 400 above, so one call uses up all three queued replies.
    EXPECT_EQ(rig.token(), "token old");  // three attempts of one call, then the loaded token
    EXPECT_EQ(rig.posts(), 3u);
    // The wall clock stepped back 10 s: the recorded attempt lies in the future.
    rig.service.reply(200, reply_body("new", 900));
    // Reads 10 s before kNow, when the failed attempt was recorded. The token then has 110 s left,
    // still inside the buffer, so a refresh is due.
    auto earlier =
        orv_kestro_async::time::SharedTimeSource(orv_kestro_async::time::StaticTimeSource(kNow - 10s));
    auto result = block_on(rig.provider->resolve_token(earlier));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->access_token.expose(), "new");
    EXPECT_EQ(rig.posts(), 4u);
}

// One reply is queued for two overlapping calls, and both must end with the new token from a
// single load and a single request.
TEST(SsoTokenProvider, ConcurrentCallersShareOneLoadAndOneRefresh) {
    Rig rig(File{.expires_in = 100s});
    rig.service.reply(200, reply_body("new", 900));
    boost::asio::io_context io;
    // The second caller goes through a copy of the provider, so sharing has to work across copies
    // and not just within one object.
    const SsoTokenProvider copy = *rig.provider;  // copies share the cache
    orv_kestro_test_util::Spawned first(io, rig.provider->resolve_token(rig.clock.time_source()));
    orv_kestro_test_util::Spawned second(io, copy.resolve_token(rig.clock.time_source()));
    orv_kestro_http_client::test::run_until(io, [&] { return first.done() && second.done(); });
    // Checked before the tokens are read below, as a failed result holds no token.
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(first.get()->access_token.expose(), "new");
    EXPECT_EQ(second.get()->access_token.expose(), "new");
    EXPECT_EQ(rig.reads(), 1u);
    EXPECT_EQ(rig.posts(), 1u);
}

// A missing cache file is reported with its whole cause chain, and the failure is not remembered:
// the next call looks again.
TEST(SsoTokenProvider, LoadFailuresAreProviderErrorsAndNotCached) {
    Rig rig(Fs::from_map({}));
    auto missing = block_on(rig.provider->resolve_token(rig.clock.time_source()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), orv_credential_types::ProviderErrorKind::ProviderError);
    EXPECT_EQ(display_chain(missing.error()),
              "an error occurred while loading an access token: failed to load the cached SSO token: failed "
              "to read `" +
                  std::string(kPath) + "`: No such file or directory (os error 2)");
    // The default record is valid for an hour, so once the file exists the token is served without
    // a request to the service.
    rig.fs.map_fs()->write(kPath, File{}.json());
    EXPECT_EQ(rig.token(), "token old");
    // The failed read counts as one, the successful one as the second.
    EXPECT_EQ(rig.reads(), 2u);
}

TEST(SsoTokenProvider, DebugFormsShowNoSecret) {
    Rig rig(File{.expires_in = 3600s});
    // Loads the token first, so that the cache has a record to print and the redaction below is
    // put to use.
    EXPECT_EQ(rig.token(), "token old");
    const std::string text = orv_kestro_types::debug::to_string(*rig.provider);
    EXPECT_EQ(text.rfind("SsoTokenProvider { inner: Inner { env: ", 0), 0u) << text;
    EXPECT_NE(text.find("session_name: \"dev\""), std::string::npos) << text;
    // The token was valid and no refresh was tried, so no attempt is recorded.
    EXPECT_NE(text.find("last_refresh_attempt: None"), std::string::npos) << text;
    EXPECT_NE(text.find("token_cache: ExpiringCache { buffer_time: 300s"), std::string::npos) << text;
    EXPECT_NE(text.find("CachedSsoToken { access_token: \"** redacted **\""), std::string::npos) << text;
    // Searches for the token with its quotes, as a debug form would print the string.
    EXPECT_EQ(text.find("\"old\""), std::string::npos) << text;

    EXPECT_EQ(SsoTokenProviderError::expired_token().debug(), "ExpiredToken");
    EXPECT_EQ(SsoTokenProviderError::bad_expiration_time_from_sso_oidc().debug(),
              "BadExpirationTimeFromSsoOidc");
    // Wraps the cause in the way a load does, to check that the debug form and the message chain
    // both show it.
    const auto failed =
        SsoTokenProviderError::failed_to_load_token(std::make_unique<cache::CachedSsoTokenError>(
            cache::CachedSsoTokenError::missing_field("accessToken")));
    EXPECT_EQ(failed.debug(), "FailedToLoadToken { source: MissingField(\"accessToken\") }");
    EXPECT_EQ(display_chain(failed),
              "failed to load the cached SSO token: missing field `accessToken` in cached SSO token file");
    // An expired token has no underlying cause, so its printed chain ends with its own message.
    EXPECT_EQ(SsoTokenProviderError::expired_token().source(), nullptr);
}

}  // namespace
}  // namespace orv_config::sso::token
