// The instance-metadata client over a scripted service: the session token's request, reply reading,
// cache and retries; the metadata request's results and failures; the endpoint resolution.
#include <gtest/gtest.h>

#include "imds_fake.hpp"
#include "orv_config/imds/client.hpp"
#include "orv_config/imds/client/token.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_types/fs.hpp"

namespace orv_config::imds::client {
namespace {

namespace api = orv_kestro_runtime_api;
using error::ImdsError;
using error::TokenError;
using orv_kestro_test_util::block_on;
using orv_kestro_test_util::ManualClock;
using std::chrono::seconds;
using testing_fake::FakeImds;
using testing_fake::FakeReply;
using SystemTime = std::chrono::system_clock::time_point;

// The manual clocks below all start at this fixed instant, so expiries can be worked out exactly:
// a token read at the start with a lifetime of 21600 s expires at 1700021600.
constexpr SystemTime kStart{seconds(1700000000)};
constexpr std::string_view kRegionPath = "/latest/meta-data/placement/region";

// Each call builds a separate client with an empty token cache. Two clients over one fake still
// draw on the same scripts and add to the same record of requests.
Client client_over(const FakeImds& imds, const ManualClock& clock, orv_types::env::Env::Map env = {}) {
    return Client::builder().configure(testing_fake::config_over(imds, clock, std::move(env))).build();
}

// Runs one metadata request to its end through drive, which moves the clock on by 100 ms whenever
// the task is not yet done, so back-offs pass without real waiting and the clock may stand later
// after the call. A failure is flattened to the text of its whole error chain, so that both
// outcomes compare as strings.
std::expected<std::string, std::string> get(const ManualClock& clock, const Client& client,
                                            std::string_view path = kRegionPath) {
    auto out = testing_fake::drive(clock, client.get(std::string(path)));
    if (!out) return std::unexpected(orv_kestro_types::display_chain(out.error()));
    return std::move(*out).into_string();
}

// Runs every handler that is ready, and those they make ready, until all that is left waits on the
// manual clock. Everything here (the fake service, its held replies, the time-outs) lives on this
// event loop and that clock, so this is exact, however slowly the machine runs it.
void run_ready(boost::asio::io_context& io) {
    // An io_context that has run out of work is stopped, and poll would then return without
    // running anything; restart clears that state.
    io.restart();
    io.poll();
}

// A ttl of nullopt builds a reply without the header, while an empty string builds one whose
// header is empty; the reader tells the two apart. The status must be one that try_from accepts,
// since its result is dereferenced directly.
api::http::Response reply(std::uint16_t status, std::string body, std::optional<std::string> ttl) {
    api::http::Response r(*api::http::StatusCode::try_from(status),
                          orv_kestro_types::SdkBody::from_string(std::move(body)));
    if (ttl) {
        EXPECT_TRUE(r.headers().insert("X-Orv-Brenn-Metadata-Token-Ttl-Seconds", *ttl).has_value());
    }
    return r;
}

// The first get sends the PUT and then its GET; the second finds the token cached and sends a GET
// alone. The two headers exclude each other: the PUT asks for a lifetime and has no token, the
// GETs carry the token and ask for no lifetime.
TEST(ImdsToken, RequestCarriesTheLifetimeAndNoTokenThenEveryGetCarriesTheToken) {
    const ManualClock clock(kStart);
    FakeImds imds;
    // The space and the equals signs check that the token comes back unchanged in the header of
    // the GETs.
    imds.on_token(FakeReply::token("AQAE tok=="));
    imds.on(std::string(kRegionPath), FakeReply::text("xx-meta-1"));
    imds.on(std::string(kRegionPath), FakeReply::text("xx-meta-1"));
    const Client client = client_over(imds, clock);
    EXPECT_EQ(get(clock, client), "xx-meta-1");
    EXPECT_EQ(get(clock, client), "xx-meta-1");
    EXPECT_EQ(imds.lines(),
              (std::vector<std::string>{"PUT /latest/api/token", "GET " + std::string(kRegionPath),
                                        "GET " + std::string(kRegionPath)}));
    const auto& requests = imds.state()->requests;
    // The configuration names neither an endpoint nor a mode, so this is the default IPv4
    // endpoint.
    EXPECT_EQ(requests[0].uri, "http://169.254.169.254/latest/api/token");
    EXPECT_EQ(requests[0].header("x-orv-brenn-metadata-token-ttl-seconds"), "21600");
    EXPECT_EQ(requests[0].header("x-orv-brenn-metadata-token"), std::nullopt);
    const auto ua = requests[0].header("x-vlr-user-agent");
    ASSERT_TRUE(ua.has_value());
    // The spaces on both sides make the search match a whole item of the user agent, not the
    // beginning of a longer version number.
    EXPECT_NE(ua->find(" api/imds/1.8.15 "), std::string::npos) << *ua;
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(requests[i].header("x-orv-brenn-metadata-token"), "AQAE tok==");
        EXPECT_EQ(requests[i].header("x-orv-brenn-metadata-token-ttl-seconds"), std::nullopt);
    }
}

// Feeds single replies straight to read_token_reply, with no client in between. The rows also fix
// the order of the checks: 400 and 403 are decided by the status alone, then a missing TTL is
// reported (a 404 without one gives NoTtl), and another failing status with a valid TTL, such as
// 503 or 301, gives InvalidToken.
TEST(ImdsToken, ReplyReadingTable) {
    using K = TokenError::Kind;
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string body;
        // With status 200, nullopt leaves the header out and gives NoTtl, while an empty string
        // sends an empty header and gives InvalidTtl.
        std::optional<std::string> ttl;
        // A number means that a token must come out with that lifetime in seconds; a kind means
        // that reading must fail with it.
        std::variant<std::uint64_t, K> expected;
    };
    // The lifetime is a whole unsigned 64-bit number with an optional plus sign.
    // 18446744073709551615 is the largest that fits; one more must be refused, not wrap round to
    // 0. The text must be a number to its last character, so "6O" is not read as 6.
    const Case cases[] = {
        {"plain", 200, "tok", "21600", std::uint64_t{21600}},
        {"a plus sign", 200, "tok", "+60", std::uint64_t{60}},
        {"zero", 200, "tok", "0", std::uint64_t{0}},
        {"the largest", 200, "tok", "18446744073709551615", std::uint64_t{18446744073709551615ULL}},
        {"negative", 200, "tok", "-1", K::InvalidTtl},
        {"a sign alone", 200, "tok", "+", K::InvalidTtl},
        {"empty", 200, "tok", "", K::InvalidTtl},
        {"letter O", 200, "tok", "6O", K::InvalidTtl},
        {"two to the 64", 200, "tok", "18446744073709551616", K::InvalidTtl},
        {"spaces", 200, "tok", " 60", K::InvalidTtl},
        {"line feed in the body", 200, "abc\n", "60", K::InvalidToken},
        {"DEL in the body", 200, "a\x7f", "60", K::InvalidToken},
        {"no TTL", 200, "tok", std::nullopt, K::NoTtl},
        {"400 beats a valid reply", 400, "tok", "60", K::InvalidParameters},
        {"403 beats a valid reply", 403, "tok", "60", K::Forbidden},
        {"404 without a TTL", 404, "not found", std::nullopt, K::NoTtl},
        {"an error page with a TTL is no token", 503, "busy", "60", K::InvalidToken},
        {"a redirect with a TTL is no token", 301, "moved", "60", K::InvalidToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = token::read_token_reply(reply(c.status, c.body, c.ttl));
        if (const auto* ttl = std::get_if<std::uint64_t>(&c.expected)) {
            // An ASSERT, because the checks after it read the value, which a failed result does
            // not have.
            ASSERT_TRUE(out.has_value()) << out.error().display();
            EXPECT_EQ(out->ttl_seconds, *ttl);
            EXPECT_EQ(out->value.bytes(), c.body);
            EXPECT_TRUE(out->value.is_sensitive());
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().kind(), std::get<K>(c.expected));
        }
    }
    // A tab and bytes above 0x7f are kept as they are.
    const auto tab = token::read_token_reply(reply(200, "a\tb\xc3\xa9", "60"));
    ASSERT_TRUE(tab.has_value());
    EXPECT_EQ(tab->value.bytes(), "a\tb\xc3\xa9");
    // The debug text keeps the lifetime readable but replaces the token, so a printed reply does
    // not reveal it.
    EXPECT_EQ(orv_kestro_types::debug::to_string(*tab), "TtlToken { value: \"** redacted **\", ttl: 60s }");
}

// Drives whole requests whose token cannot be had. The number of PUTs tells the failures that are
// retried (401 and 503, four attempts) from those that end at once (403, 404 and a refused
// connection).
TEST(ImdsToken, FailuresReachTheCallerWithTheirChainAndRetriesFollowTheClassifier) {
    struct Case {
        const char* name;
        FakeReply token_reply;
        std::size_t puts;
        // The messages of the error and its sources, from the outermost inwards, joined by a colon
        // and a space.
        std::string chain;
    };
    // The 404 and the 401 end in the same text, as both lack a TTL, yet only the 401 is retried.
    // The decision to retry therefore cannot rest on the kind of token error alone.
    const Case cases[] = {
        {"403 once", FakeReply::status_only(403), 1,
         "failed to load IMDS session token: service error: request forbidden: IMDS is disabled or the "
         "caller "
         "has insufficient permissions."},
        {"404 once, without a TTL", FakeReply::status_only(404), 1,
         "failed to load IMDS session token: service error: token response did not contain a TTL header"},
        {"persistent 401", FakeReply::status_only(401), 4,
         "failed to load IMDS session token: service error: token response did not contain a TTL header"},
        {"persistent 503 with a TTL",
         FakeReply{503, "busy", {{"x-orv-brenn-metadata-token-ttl-seconds", "60"}}}, 4,
         "failed to load IMDS session token: service error: invalid token"},
        {"refused connection", FakeReply::connection_refused(), 1,
         "failed to load IMDS session token: dispatch failure: io error: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ManualClock clock(kStart);
        FakeImds imds;
        // Six replies are more than the four attempts made at most. If the script ran out, the
        // fake would issue a valid token of its own and the failure under test would disappear.
        for (int i = 0; i < 6; ++i) imds.on_token(c.token_reply);
        const Client client = Client::builder().configure(testing_fake::config_over(imds, clock)).build();
        auto out = testing_fake::drive(clock, client.get(std::string(kRegionPath)));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), ImdsError::Kind::FailedToLoadToken);
        EXPECT_EQ(orv_kestro_types::display_chain(out.error()), c.chain);
        EXPECT_EQ(imds.count("PUT"), c.puts);
        EXPECT_EQ(imds.count("GET"), 0u) << "never sent without a token";
    }
}

// The token is fetched at kStart for 21600 s and is given up 120 s before it expires. At 21479 s
// it is still used; at exactly 21480 s a new one is requested, so the edge itself already counts
// as expired.
TEST(ImdsToken, CachedUntilTwoMinutesBeforeItsExpiryCountedFromTheReply) {
    const ManualClock clock(kStart);
    FakeImds imds;
    // One reply for each of the four gets below, since a path with no replies left answers 404.
    for (int i = 0; i < 4; ++i) imds.on(std::string(kRegionPath), FakeReply::text("r"));
    const Client client = client_over(imds, clock);
    ASSERT_TRUE(get(clock, client));
    clock.set_time(kStart + seconds(21600 - 121));
    ASSERT_TRUE(get(clock, client));
    EXPECT_EQ(imds.count("PUT"), 1u);
    clock.set_time(kStart + seconds(21600 - 120));
    ASSERT_TRUE(get(clock, client));
    EXPECT_EQ(imds.count("PUT"), 2u);
    // The last request is the GET that followed the renewal. No token is scripted here, so the
    // fake numbers its own, and "token-2" shows that the GET carried the new one.
    EXPECT_EQ(imds.state()->requests.back().header("x-orv-brenn-metadata-token"), "token-2");
    // A second client never shares the first one's token.
    const Client other = client_over(imds, clock);
    ASSERT_TRUE(get(clock, other));
    // The count goes from 2 to 3 because the record belongs to the fake, which both clients use,
    // while the cached token belongs to one client.
    EXPECT_EQ(imds.count("PUT"), 3u);
}

// The three gets run at the same clock time, so only the lifetime decides how many tokens are
// fetched. With 120 s or less the margin uses up the whole lifetime and each get needs its own
// PUT; 121 s leaves one second, enough for all three. A token that is already inside the margin
// still serves the get that fetched it.
TEST(ImdsToken, ShortAndHugeLifetimes) {
    struct Case {
        const char* ttl;
        std::size_t puts_for_three_gets;
    };
    for (const Case c : {Case{"0", 3}, Case{"120", 3}, Case{"121", 1}, Case{"18446744073709551615", 1}}) {
        SCOPED_TRACE(c.ttl);
        const ManualClock clock(kStart);
        FakeImds imds;
        for (int i = 0; i < 3; ++i) {
            imds.on_token(FakeReply::token("t", c.ttl));
            imds.on(std::string(kRegionPath), FakeReply::text("r"));
        }
        const Client client = client_over(imds, clock);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(clock, client));
        EXPECT_EQ(imds.count("PUT"), c.puts_for_three_gets);
    }
    // A lifetime that would carry the sum beyond the clock's range gives the latest time there is,
    // instead of overflowing to a wrong expiry.
    EXPECT_EQ(token::token_expiry(kStart, 18446744073709551615ULL), SystemTime::max());
    EXPECT_EQ(token::token_expiry(kStart, 60), kStart + seconds(60));
}

// In the first half the second get starts while the token request is still open and must wait for
// that one instead of sending its own. In the second half a 403 fails one get, and the next must
// ask again rather than be given the stored failure.
TEST(ImdsToken, TwoGetsTogetherShareOneTokenRequestAndAFailureIsNotRemembered) {
    const ManualClock clock(kStart);
    // The fake waits on this sleep to hold a reply; a held reply without it ends in a fatal error.
    FakeImds imds(clock.async_sleep());
    imds.on_token(FakeReply::token("slow").held(seconds(1)));
    imds.on(std::string(kRegionPath), FakeReply::text("a"));
    imds.on(std::string(kRegionPath), FakeReply::text("b"));
    const Client client = client_over(imds, clock);
    // The loop is run by hand because both gets must be under way at once, and drive runs a single
    // task.
    boost::asio::io_context io;
    orv_kestro_test_util::Spawned first(io, client.get(std::string(kRegionPath)));
    orv_kestro_test_util::Spawned second(io, client.get(std::string(kRegionPath)));
    run_ready(io);  // both gets are waiting: one on the held token reply, one on that request
    EXPECT_EQ(imds.count("PUT"), 1u);
    // One second is exactly how long the token reply is held. The run after it lets the reply
    // arrive and both GETs finish.
    clock.advance(seconds(1));
    run_ready(io);
    ASSERT_TRUE(first.done() && second.done());
    EXPECT_TRUE(first.get().has_value());
    EXPECT_TRUE(second.get().has_value());
    EXPECT_EQ(imds.count("PUT"), 1u);
    EXPECT_EQ(imds.count("GET"), 2u);

    FakeImds failing;
    // Just one failure is scripted, so the second PUT is answered with a fresh token from the
    // fake. The reply "c" is still there for the second get, as the first one fails before any GET
    // is sent.
    failing.on_token(FakeReply::status_only(403));
    failing.on(std::string(kRegionPath), FakeReply::text("c"));
    const Client again = client_over(failing, clock);
    EXPECT_FALSE(get(clock, again));
    EXPECT_EQ(get(clock, again), "c");
    EXPECT_EQ(failing.count("PUT"), 2u);
}

// The fake issues a good token in every case, so what varies is the GET. The single PUT at the end
// of each case shows that retries reuse the cached token, even after a 401.
TEST(ImdsGet, RepliesAndFailures) {
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        // The body, or the text of the whole error chain. An empty error text means that the call
        // must fail but its text is not compared.
        std::expected<std::string, std::string> expected;
        std::size_t gets;
    };
    // Bodies pass through unchanged, line feed included, as long as they are valid UTF-8; the byte
    // 0xff can never occur in UTF-8. A 500 uses up four attempts and a 401 is tried again, whereas
    // a 404, a refused connection and a body that is not UTF-8 end after one GET.
    const std::vector<Case> cases = {
        {"text kept as sent", {FakeReply::text("xx-meta-1\n")}, "xx-meta-1\n", 1},
        {"empty body", {FakeReply::text("")}, "", 1},
        {"not UTF-8",
         {FakeReply::text("\xff")},
         std::unexpected("an unexpected error occurred communicating with IMDS: IMDS returned invalid UTF-8"),
         1},
        {"404 once",
         {FakeReply::status_only(404, "nope")},
         std::unexpected(
             // The "get" operation's output is sensitive, so its raw reply prints the body redacted.
             "error response from IMDS (code: 404). Response { status: StatusCode(404), headers: "
             "Headers { headers: {} }, body: \"*** Sensitive Data Redacted ***\", extensions: Extensions }"),
         1},
        {"500 four times", std::vector<FakeReply>(4, FakeReply::status_only(500)),
         std::unexpected(std::string()), 4},
        {"401 then success", {FakeReply::status_only(401), FakeReply::text("ok")}, "ok", 2},
        {"the connection fails",
         {FakeReply::connection_refused()},
         std::unexpected("an unexpected error occurred communicating with IMDS: connection refused"),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ManualClock clock(kStart);
        FakeImds imds;
        for (const auto& r : c.replies) imds.on(std::string(kRegionPath), r);
        const Client client = Client::builder().configure(testing_fake::config_over(imds, clock)).build();
        const auto out = get(clock, client);
        if (c.expected) {
            EXPECT_EQ(out, c.expected);
        } else {
            ASSERT_FALSE(out.has_value());
            if (!c.expected.error().empty()) {
                EXPECT_EQ(out.error(), c.expected.error());
            }
        }
        EXPECT_EQ(imds.count("GET"), c.gets);
        EXPECT_EQ(imds.count("PUT"), 1u);
    }
}

// The reply is held for 5 s but an attempt may last only 2 s, so the time-out comes first. With a
// single attempt allowed, that time-out is the final result instead of leading to a retry.
TEST(ImdsGet, AnAttemptHeldPastItsTimeOutIsAnIoError) {
    const ManualClock clock(kStart);
    FakeImds imds(clock.async_sleep());
    imds.on(std::string(kRegionPath), FakeReply::text("late").held(seconds(5)));
    const Client client = Client::builder()
                              .configure(testing_fake::config_over(imds, clock))
                              .operation_attempt_timeout(seconds(2))
                              .max_attempts(1)
                              .build();
    // Stepping by hand puts the clock exactly on the 2 s of the time-out, while the reply is still
    // 3 s away.
    boost::asio::io_context io;
    orv_kestro_test_util::Spawned call(io, client.get(std::string(kRegionPath)));
    run_ready(io);  // the attempt is waiting on the held reply and its time-out
    clock.advance(seconds(2));
    run_ready(io);
    // This makes 5 s in all, when the held reply would be due; the call must still report the
    // time-out.
    clock.advance(seconds(3));
    run_ready(io);
    ASSERT_TRUE(call.done());
    auto out = std::move(call.get());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), ImdsError::Kind::IoError);
    EXPECT_TRUE(orv_kestro_types::display_chain(out.error())
                    .starts_with("an IO error occurred communicating with IMDS: request has timed out"))
        << orv_kestro_types::display_chain(out.error());
}

// Builds the errors directly, without a client. Calling display gives an error's own message
// alone, and each source leads one step further in, here from the load failure through the service
// error to the TokenError. The ASSERTs keep a missing source from being dereferenced.
TEST(ImdsErrors, TextsAndDebugForms) {
    const ImdsError forbidden = ImdsError::failed_to_load_token(error::TokenFailure::service_error(
        TokenError(TokenError::Kind::Forbidden), reply(403, "", std::nullopt)));
    EXPECT_EQ(forbidden.display(), "failed to load IMDS session token");
    ASSERT_NE(forbidden.source(), nullptr);
    ASSERT_NE(forbidden.source()->source(), nullptr);
    EXPECT_EQ(forbidden.source()->source()->display(),
              "request forbidden: IMDS is disabled or the caller has insufficient permissions.");
    EXPECT_EQ(forbidden.source()->source()->debug(), "TokenError { kind: Forbidden }");

    const auto mode = error::BuildError::invalid_endpoint_mode(error::InvalidEndpointMode("ipv5"));
    // The outer message does not contain the rejected value; that appears only in the source's
    // text, so a caller who wants it must print the chain.
    EXPECT_EQ(mode.display(), "failed to build IMDS client: invalid endpoint mode");
    EXPECT_EQ(mode.source()->display(),
              "`ipv5` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]");
    EXPECT_EQ(mode.source()->debug(), "InvalidEndpointMode { mode: \"ipv5\" }");
    // This debug form is the bare name of the kind, unlike TokenError, which prints a struct
    // around it.
    EXPECT_EQ(error::InnerImdsError(error::InnerImdsError::Kind::InvalidUtf8).debug(), "InvalidUtf8");
    EXPECT_EQ(orv_kestro_types::debug::to_string(SensitiveString("secret")),
              "SensitiveString(\"** redacted **\")");
}

// ---- endpoint resolution ------------------------------------------------------------------------

struct ResolveCase {
    const char* name;
    orv_types::env::Env::Map env;
    // Lines placed under [default] in the configuration file; empty for a profile that sets
    // nothing.
    std::string profile;
    // When this is set, env and profile play no part, because the source is given this URI instead
    // of the configuration.
    std::optional<std::string> explicit_endpoint;
    std::optional<EndpointMode> mode_override;
    // The resolved URL, or the beginning of the error chain. Rows that end in a colon and a space
    // leave the wording of the URI error open.
    std::expected<std::string, std::string> expected;
    std::size_t warnings = 0;
};

// The rows fix what wins. An endpoint, whether explicit or from the environment, beats the mode
// override, and the environment's endpoint beats the profile's. Without an endpoint the override
// decides the mode, even over an invalid variable, and with nothing set the result is IPv4.
TEST(ImdsEndpoint, ResolutionTable) {
    const std::string ipv4 = "http://169.254.169.254/";
    const std::string ipv6 = "http://[fd00:a9fe:a9fe::254]/";
    const std::string bad_mode = "failed to build IMDS client: invalid endpoint mode";
    const std::string bad_uri = "failed to build IMDS client: invalid URI";
    const std::vector<ResolveCase> cases = {
        {"nothing set", {}, "", {}, {}, ipv4},
        {"mode IPv6 in any case", {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT_MODE", "iPv6"}}, "", {}, {}, ipv6},
        {"unknown mode",
         {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT_MODE", "ipv5"}},
         "",
         {},
         {},
         std::unexpected(bad_mode +
                         ": `ipv5` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]")},
        {"mode with a leading space",
         {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT_MODE", " IPv4"}},
         "",
         {},
         {},
         std::unexpected(bad_mode +
                         ": ` IPv4` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]")},
        {"override wins over a bad variable",
         {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT_MODE", "bogus"}},
         "",
         {},
         EndpointMode::IpV6,
         ipv6},
        {"profile mode", {}, "brenn_metadata_service_endpoint_mode = IPv6\n", {}, {}, ipv6},
        {"variable beats the profile",
         {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT", "http://10.1.1.1:8080"}},
         "brenn_metadata_service_endpoint = http://10.2.2.2\n",
         {},
         {},
         "http://10.1.1.1:8080/"},
        {"profile endpoint",
         {},
         "brenn_metadata_service_endpoint = http://10.2.2.2/base\n",
         {},
         {},
         "http://10.2.2.2/base"},
        {"an empty variable is no URI and no fallback",
         {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT", ""}},
         "brenn_metadata_service_endpoint = http://10.2.2.2\n",
         {},
         {},
         std::unexpected(bad_uri + ": ")},
        {"environment endpoint ignores the override silently",
         {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT", "https://meta.example"}},
         "",
         {},
         EndpointMode::IpV6,
         "https://meta.example/"},
        {"explicit endpoint with an override warns",
         {},
         "",
         "http://127.0.0.1:9",
         EndpointMode::IpV6,
         "http://127.0.0.1:9/",
         1},
        {"a relative URI is refused",
         {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT", "/latest"}},
         "",
         {},
         {},
         std::unexpected(bad_uri + ": ")},
        {"an authority alone is refused",
         {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT", "10.0.0.1:80"}},
         "",
         {},
         {},
         std::unexpected(bad_uri + ": ")},
        {"another scheme is refused",
         {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT", "ftp://10.0.0.1"}},
         "",
         {},
         {},
         std::unexpected(bad_uri + ": ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orv_types::env::Env::Map env = c.env;
        // HOME leads the profile lookup to /h/.orv/config, the one file in the in-memory file
        // system. The row's map is copied first because the rows are const.
        env.emplace("HOME", "/h");
        const auto config =
            provider_config::ProviderConfig()
                .with_env(orv_types::env::Env::from_map(env))
                .with_fs(orv_types::fs::Fs::from_map({{"/h/.orv/config", "[default]\n" + c.profile}}));
        auto source = std::make_shared<EndpointSource>();
        if (c.explicit_endpoint) {
            source->explicit_uri = *c.explicit_endpoint;
        } else {
            source->config = config;
        }
        const ImdsEndpointResolver resolver(source, c.mode_override);
        // The resolver is built before this capture starts, so an expected warning has to come
        // from resolve itself. The subscriber is declared ahead of the guard so that it outlives
        // it.
        orv_kestro_types::tracing::CapturingSubscriber sub(orv_kestro_types::tracing::Level::Warn);
        orv_kestro_types::tracing::ScopedSubscriber guard(sub);
        const auto out = block_on(resolver.resolve());
        if (c.expected) {
            ASSERT_TRUE(out.has_value()) << orv_kestro_types::display_chain(out.error());
            EXPECT_EQ(out->url(), *c.expected);
            EXPECT_TRUE(out->headers().empty() && out->properties().empty());
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_TRUE(orv_kestro_types::display_chain(out.error()).starts_with(c.expected.error()))
                << orv_kestro_types::display_chain(out.error());
        }
        // Checked for every row, so the rows that expect 0 prove silence too, such as the
        // environment endpoint combined with an override.
        EXPECT_EQ(sub.events().size(), c.warnings);
        if (c.warnings) {
            EXPECT_EQ(
                sub.events()[0].message,
                "Endpoint mode override was set in combination with an explicit endpoint. The mode override "
                "will be ignored.");
        }
    }
}

// The endpoint is resolved only when a request needs it, so build succeeds with a bad mode and the
// get reports it. The empty record shows that not even the token request was sent.
TEST(ImdsEndpoint, ABadEndpointFailsTheRequestNotTheBuild) {
    const ManualClock clock(kStart);
    FakeImds imds;
    const Client client = client_over(imds, clock, {{"ORV_BRENN_METADATA_SERVICE_ENDPOINT_MODE", "ipv5"}});
    const auto out = get(clock, client);
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().find("failed to build IMDS client: invalid endpoint mode"), std::string::npos)
        << out.error();
    EXPECT_TRUE(imds.state()->requests.empty());
}

// With false, one refused PUT ends the call. With true, the token request is repeated, and the
// metadata request around it may start the whole round again, so the test sets only a lower limit
// of four.
TEST(ImdsRetryClassifier, AFailedConnectionIsRetriedOnlyWhenAsked) {
    for (const bool retry_connect : {false, true}) {
        SCOPED_TRACE(retry_connect);
        const ManualClock clock(kStart);
        FakeImds imds;
        // Should the retries use up all six refusals, the fake issues a good token, but no
        // metadata reply is scripted, so the GET gets a 404 and the call still fails.
        for (int i = 0; i < 6; ++i) imds.on_token(FakeReply::connection_refused());
        const Client client = Client::builder()
                                  .configure(testing_fake::config_over(imds, clock))
                                  .retry_classifier(api::client::retries::SharedRetryClassifier(
                                      ImdsResponseRetryClassifier(retry_connect)))
                                  .build();
        EXPECT_FALSE(get(clock, client).has_value());
        // Asked to, the token request is retried, and so is the metadata request that needed it.
        if (retry_connect) {
            EXPECT_GE(imds.count("PUT"), 4u);
        } else {
            EXPECT_EQ(imds.count("PUT"), 1u);
        }
    }
}

}  // namespace
}  // namespace orv_config::imds::client
