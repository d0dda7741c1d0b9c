/*
 * Drives request interceptors by hand and checks the headers they write or the state they leave
 * behind, without sending a request. A test puts its inputs into a ConfigBag, wraps a Hook's
 * request and response in a view, calls the hook and then reads the result back. Where two hooks
 * work as a pair, both get the same bag and view and must run in order: the invocation id is made
 * before the retry loop and sent before transmit, and the user agent is prepared after
 * serialization and written before signing. The business metric tests call the id and display
 * functions directly.
 */
#include <gtest/gtest.h>

#include "orv_credential_types/credential_feature.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime/client/retries/request_attempts.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/client/runtime_feature.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/invocation_id.hpp"
#include "orv_runtime/recursion_detection.hpp"
#include "orv_runtime/request_info.hpp"
#include "orv_runtime/service_clock_skew.hpp"
#include "orv_runtime/user_agent.hpp"
#include "runtime_components_fixture.hpp"

namespace orv_runtime {
namespace {

namespace api = orv_kestro_runtime_api;
namespace ctx = api::client::interceptors::context;
using api::client::ConfigBag;
using orv_types::env::Env;
using namespace std::chrono_literals;

// A fixed clock lets the ttl and skew cases below expect exact values.
const auto kNoon = std::chrono::system_clock::time_point{} + 1704110400s;  // 2024-01-01T12:00:00Z

/// A request (and optionally a response) in the slots a hook sees.
struct Hook {
    // The request is there from the start, while the response stays empty until a test emplaces
    // one.
    std::optional<api::http::Request> request = api::http::Request();
    std::optional<api::http::Response> response;
    // The slots point into this Hook, so it must outlive each view built from them.
    ctx::ContextSlots slots() { return ctx::ContextSlots{nullptr, &request, &response, nullptr}; }
};

// Builds components whose clock stands still at now. With nullopt no time source is set here,
// which is how tests reach the errors about a missing one.
testing_fixture::Fixture at(std::optional<std::chrono::system_clock::time_point> now) {
    return testing_fixture::components([&](auto& b) {
        if (now) {
            b.set_time_source(
                orv_kestro_async::time::SharedTimeSource(orv_kestro_async::time::StaticTimeSource(*now)));
        }
    });
}

// Success maps to an empty string, so a single comparison checks both outcomes and prints the
// whole cause chain when it fails.
std::string error_text(const api::client::Fallible& r) {
    return r ? "" : orv_kestro_types::display_chain(*r.error());
}

// ---- request info ----------------------------------------------------------------------------

TEST(RequestInfoInterceptor, HeaderValues) {
    using orv_kestro_runtime::client::retries::RequestAttempts;
    using orv_kestro_types::timeout::TimeoutConfig;
    // An empty optional means that the item is not put into the bag at all, which is not the same
    // as storing a zero.
    struct Case {
        const char* name;
        std::optional<std::uint32_t> attempt, max;
        std::optional<std::chrono::nanoseconds> read_timeout, skew;
        std::string_view header;
    };
    // A missing attempt counter is sent as attempt=0, while a missing retry config leaves max out.
    // The ttl appears only when read time-out and skew are both known: 12:00:00.9 plus 5 s plus
    // 2.5 s is 12:00:08.4, written as 120008Z.
    const Case cases[] = {
        {"first attempt of three", 1, 3, std::nullopt, std::nullopt, "attempt=1; max=3"},
        {"no attempt counter", std::nullopt, 3, std::nullopt, std::nullopt, "attempt=0; max=3"},
        {"no retry config", 2, std::nullopt, std::nullopt, std::nullopt, "attempt=2"},
        {"one attempt allowed", 1, 1, std::nullopt, std::nullopt, "attempt=1; max=1"},
        {"read time-out but no skew yet", 1, 3, 5s, std::nullopt, "attempt=1; max=3"},
        {"skew but no read time-out", 2, 3, std::nullopt, 2500ms, "attempt=2; max=3"},
        {"ttl", 2, 3, 5s, 2500ms, "ttl=20240101T120008Z; attempt=2; max=3"},
    };
    // The extra 900 ms shows that the fraction is dropped after adding. Cutting the clock to whole
    // seconds first would give 12:00:07.5 and a ttl ending in 07.
    const auto fixture = at(kNoon + 900ms);
    const request_info::RequestInfoInterceptor interceptor;
    for (const auto& c : cases) {
        ConfigBag bag;
        if (c.attempt) bag.interceptor_state().put(RequestAttempts{*c.attempt});
        if (c.max) {
            orv_kestro_types::RetryConfig retry;
            retry.max_attempts = *c.max;
            bag.interceptor_state().put(retry);
        }
        if (c.read_timeout) {
            // Starting from the disabled config leaves the read time-out as the one setting that
            // is on.
            auto timeouts = TimeoutConfig::disabled();
            timeouts.read_timeout = orv_kestro_types::timeout::TimeoutSetting::set(*c.read_timeout);
            bag.interceptor_state().put(timeouts);
        }
        if (c.skew) bag.interceptor_state().put(service_clock_skew::ServiceClockSkew{*c.skew});
        Hook hook;
        // Simulates a retry that reuses the request. The hook must replace this value; appending
        // would leave two and fail the comparison with a one-element list below.
        ASSERT_TRUE(hook.request->headers().insert("vlr-sdk-request", "from an earlier attempt"));
        ctx::BeforeTransmitViewMut view(hook.slots());
        ASSERT_TRUE(interceptor.modify_before_transmit(view, fixture.components, bag)) << c.name;
        EXPECT_EQ(hook.request->headers().get_all("vlr-sdk-request"), std::vector<std::string_view>{c.header})
            << c.name;
    }
    // Without a time source nothing is added, read time-out or not.
    const auto no_clock = at(std::nullopt);
    ConfigBag bag;
    Hook hook;
    ctx::BeforeTransmitViewMut view(hook.slots());
    // The bag is empty too, so the error comes from the missing clock alone and does not depend on
    // a configured time-out.
    EXPECT_EQ(error_text(interceptor.modify_before_transmit(view, no_clock.components, bag)),
              "A timesource must be provided");
    EXPECT_FALSE(hook.request->headers().contains_key("vlr-sdk-request"));
    // The hyphens and colons go, while the T and Z stay, which gives the compact form used in the
    // ttl.
    EXPECT_EQ(request_info::remove_date_separators("2024-01-01T12:00:08Z"), "20240101T120008Z");
}

// ---- invocation id ---------------------------------------------------------------------------

TEST(InvocationId, VersionFourIdsThatDiffer) {
    const auto generator = invocation_id::DefaultInvocationIdGenerator();
    std::set<std::string> seen;
    // Takes all ids from one generator, so the set also shows that successive calls do not repeat
    // within this run.
    for (int i = 0; i < 64; ++i) {
        const std::string id(generator.next().value.as_str());
        // Thirty-two hex digits and four hyphens. This has to hold before the fixed positions
        // below are indexed, hence the assert.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[13], '-');
        EXPECT_EQ(id[18], '-');
        EXPECT_EQ(id[23], '-');
        // Index 14 is the first digit of the third group and carries the version.
        EXPECT_EQ(id[14], '4') << id;
        // The top two bits of this byte are fixed to binary 10, which leaves 8, 9, a or b as its
        // first hex digit.
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    // Bytes 0-7 are the first draw little-endian, 8-15 the second.
    const auto fixed = invocation_id::DefaultInvocationIdGenerator::with_seed(0).next();
    // The same seed replays the generator's draws, so the expected id can be worked out from the
    // raw numbers.
    orv_kestro_runtime::fast_rand::Rng rng(0);
    // The two initializers run from left to right, so a is the first draw and b the second.
    // Swapping them would exchange the halves of the id.
    const std::uint64_t a = rng.next_u64(), b = rng.next_u64();
    // Room for 36 characters and the terminating null.
    char expected[37];
    // Byte 6 keeps its low four bits and gets 0x40 for the version, so 0xff would become 0x4f.
    // Byte 8 keeps its low six bits and gets 0x80 for the variant, so 0xff would become 0xbf. The
    // remaining bytes pass through unchanged.
    std::snprintf(expected, sizeof expected,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", unsigned(a & 0xff),
                  unsigned(a >> 8 & 0xff), unsigned(a >> 16 & 0xff), unsigned(a >> 24 & 0xff),
                  unsigned(a >> 32 & 0xff), unsigned(a >> 40 & 0xff), unsigned((a >> 48 & 0x0f) | 0x40),
                  unsigned(a >> 56 & 0xff), unsigned((b & 0x3f) | 0x80), unsigned(b >> 8 & 0xff),
                  unsigned(b >> 16 & 0xff), unsigned(b >> 24 & 0xff), unsigned(b >> 32 & 0xff),
                  unsigned(b >> 40 & 0xff), unsigned(b >> 48 & 0xff), unsigned(b >> 56 & 0xff));
    EXPECT_EQ(fixed.value.as_str(), expected);
}

// A generator that never yields an id. Depending on fail it returns an error or a success holding
// nullopt, two outcomes the interceptor has to treat differently.
struct ScriptedGenerator final : invocation_id::InvocationIdGenerator {
    bool fail = false;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ScriptedGenerator"); }
    std::expected<std::optional<invocation_id::InvocationId>, orv_kestro_types::BoxError> generate()
        const override {
        if (fail) return std::unexpected(orv_kestro_types::box_message("no ids today"));
        return std::nullopt;
    }
};

TEST(InvocationIdInterceptor, BagGeneratorDecides) {
    const auto fixture = at(kNoon);
    const invocation_id::InvocationIdInterceptor interceptor;
    {
        // With no generator in the bag an id is still produced, and the header must appear exactly
        // once.
        ConfigBag bag;
        Hook hook;
        ctx::BeforeTransmitViewMut view(hook.slots());
        // This hook has to come first: it obtains the id, and the transmit hook then writes it.
        // Both get the same bag and view.
        ASSERT_TRUE(interceptor.modify_before_retry_loop(view, fixture.components, bag));
        ASSERT_TRUE(interceptor.modify_before_transmit(view, fixture.components, bag));
        EXPECT_EQ(hook.request->headers().get_all("vlr-sdk-invocation-id").size(), 1u);
    }
    for (const bool fail : {false, true}) {
        ConfigBag bag;
        ScriptedGenerator g;
        // Must be set before the next statement, because make_shared copies g and later changes
        // would not reach the copy.
        g.fail = fail;
        bag.interceptor_state().put(
            invocation_id::SharedInvocationIdGenerator(std::make_shared<const ScriptedGenerator>(g)));
        Hook hook;
        ctx::BeforeTransmitViewMut view(hook.slots());
        // An error from the generator surfaces here unchanged, whereas a generator that declines
        // to give an id is no error.
        EXPECT_EQ(error_text(interceptor.modify_before_retry_loop(view, fixture.components, bag)),
                  fail ? "no ids today" : "");
        // Even after a failed first hook the second one succeeds and leaves the header out, so the
        // lack of an id does not fail transmission.
        ASSERT_TRUE(interceptor.modify_before_transmit(view, fixture.components, bag));
        EXPECT_FALSE(hook.request->headers().contains_key("vlr-sdk-invocation-id"));
    }
}

// ---- recursion detection ---------------------------------------------------------------------

TEST(RecursionDetectionInterceptor, TraceHeader) {
    const auto fixture = at(kNoon);
    // The optional existing is a header already on the request before the hook runs. For sent,
    // nullopt means that the header must be absent, not empty.
    struct Case {
        const char* name;
        Env env;
        std::optional<std::string_view> existing;
        std::optional<std::string_view> sent;
    };
    // Both variables must be set before a header is added. Spaces, semicolons and equals signs
    // pass unchanged, while control and non-ASCII bytes are percent-encoded one at a time: a line
    // feed becomes %0A, and the two bytes c3 a9 become %C3%A9. A header already present wins over
    // the environment.
    const Case cases[] = {
        {"only the trace id", Env::from_slice({{"_X_VLRN_TRACE_ID", "Root=1"}}), std::nullopt, std::nullopt},
        {"only the function", Env::from_slice({{"ORV_TARVEL_FUNCTION_NAME", "f"}}), std::nullopt,
         std::nullopt},
        {"printable ASCII unchanged",
         Env::from_slice({{"ORV_TARVEL_FUNCTION_NAME", "f"}, {"_X_VLRN_TRACE_ID", "Root=1-5; Parent=a b"}}),
         std::nullopt, "Root=1-5; Parent=a b"},
        {"line feed encoded",
         Env::from_slice({{"ORV_TARVEL_FUNCTION_NAME", "f"}, {"_X_VLRN_TRACE_ID", "a\nb\x7f"}}), std::nullopt,
         "a%0Ab%7F"},
        {"non-ASCII encoded",
         Env::from_slice({{"ORV_TARVEL_FUNCTION_NAME", "f"}, {"_X_VLRN_TRACE_ID", "\xc3\xa9"}}), std::nullopt,
         "%C3%A9"},
        {"existing header stays",
         Env::from_slice({{"ORV_TARVEL_FUNCTION_NAME", "f"}, {"_X_VLRN_TRACE_ID", "from env"}}),
         "already there", "already there"},
    };
    for (const auto& c : cases) {
        // The environment is given at construction, so each case needs its own interceptor.
        const recursion_detection::RecursionDetectionInterceptor interceptor(c.env);
        ConfigBag bag;
        Hook hook;
        if (c.existing) {
            ASSERT_TRUE(hook.request->headers().insert("x-vlrn-trace-id", *c.existing));
        }
        ctx::BeforeTransmitViewMut view(hook.slots());
        ASSERT_TRUE(interceptor.modify_before_signing(view, fixture.components, bag)) << c.name;
        EXPECT_EQ(hook.request->headers().get("x-vlrn-trace-id"), c.sent) << c.name;
        // Comparing one value with get would not reveal a second header of the same name, so the
        // count is checked separately.
        EXPECT_LE(hook.request->headers().get_all("x-vlrn-trace-id").size(), 1u);
    }
}

// ---- service clock skew ----------------------------------------------------------------------

TEST(ServiceClockSkewInterceptor, OneSidedEstimate) {
    const auto fixture = at(kNoon);
    const service_clock_skew::ServiceClockSkewInterceptor interceptor;
    struct Case {
        const char* name;
        std::optional<std::string_view> date;
        std::optional<std::chrono::nanoseconds> stored;
    };
    // The estimate is the response date minus the local noon, never below zero: 12:00:05 gives 5
    // s, and 11:59:00 gives 0 s instead of minus 60 s. The year 2500 is 476 years away, beyond the
    // roughly 292 years that 64-bit nanoseconds can hold, so the result stops at the maximum.
    const Case cases[] = {
        {"five seconds ahead", "Mon, 01 Jan 2024 12:00:05 GMT", 5s},
        {"behind", "Mon, 01 Jan 2024 11:59:00 GMT", 0s},
        {"centuries ahead saturates", "Fri, 01 Jan 2500 00:00:00 GMT", std::chrono::nanoseconds::max()},
        {"no date keeps the earlier value", std::nullopt, 7s},
        {"unreadable date keeps the earlier value", "yesterday", 7s},
    };
    for (const auto& c : cases) {
        orv_kestro_types::tracing::CapturingSubscriber events;
        orv_kestro_types::tracing::ScopedSubscriber guard(events);
        ConfigBag bag;
        // Seeds a value that no date in the table would produce. A stored 7 s afterwards therefore
        // proves that the hook left the entry alone, and 0 s proves that it wrote one.
        bag.interceptor_state().put(service_clock_skew::ServiceClockSkew{7s});
        Hook hook;
        // The hook reads response headers, and a new Hook has no response yet.
        hook.response.emplace(*api::http::StatusCode::try_from(200));
        if (c.date) {
            ASSERT_TRUE(hook.response->headers().insert("date", *c.date));
        }
        ctx::BeforeDeserializationViewMut view(hook.slots());
        // A missing or unreadable date must not fail the request, so success is required in every
        // case.
        ASSERT_TRUE(interceptor.modify_before_deserialization(view, fixture.components, bag)) << c.name;
        EXPECT_EQ(bag.load<service_clock_skew::ServiceClockSkew>()->inner, c.stored) << c.name;
        // The ignored problem is still recorded as an event, which is the only trace it leaves.
        if (!c.date) {
            EXPECT_TRUE(
                events.contains("failed to calculate clock skew of service from response: Response from "
                                "server does not include a `date` header. Ignoring this error..."));
        }
    }
    ConfigBag bag;
    Hook hook;
    hook.response.emplace(*api::http::StatusCode::try_from(200));
    ctx::BeforeDeserializationViewMut view(hook.slots());
    // Unlike a bad date, a missing clock is returned as an error. The temporary fixture lives
    // until the end of the full expression, so its components remain valid during the call.
    EXPECT_EQ(error_text(interceptor.modify_before_deserialization(view, at(std::nullopt).components, bag)),
              "a time source is required (service clock skew)");
}

// ---- user agent ------------------------------------------------------------------------------

using namespace user_agent;
// Built from the compiler's own version macros, so the expected headers follow whichever compiler
// builds the tests.
const std::string kLangToken = "lang/cpp/" + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) +
                               "." + std::to_string(__GNUC_PATCHLEVEL__);

// Appears in the full header as api/keyvorav2/1.99.0.
ApiMetadata api_metadata() { return ApiMetadata{"keyvorav2", "1.99.0"}; }

TEST(BusinessMetrics, IdsKeepTheirPositions) {
    struct Case {
        BusinessMetric metric;
        std::size_t position;
        std::string_view id;
    };
    // The id follows from the enumerator's position: upper-case letters from 0, lower-case from
    // 26, digits from 52, and two letters from 64 on. So 29 is three past "a" and gives "d", and
    // 67 is three past "AA" and gives "AD". Inserting an enumerator in the middle would shift the
    // ids of those after it, and the reserved entries hold their places for that reason.
    const Case cases[] = {
        {BusinessMetric::ResourceModel, 0, "A"},
        {BusinessMetric::RetryModeStandard, 4, "E"},
        {BusinessMetric::EndpointOverride, 13, "N"},
        {BusinessMetric::ReservedObjectMapper, 29, "d"},
        {BusinessMetric::CredentialsEnvVars, 32, "g"},
        {BusinessMetric::CredentialsProfile, 39, "n"},
        {BusinessMetric::ReservedForeignConfigFile, 49, "x"},
        {BusinessMetric::ReservedExternalStore, 50, "y"},
        {BusinessMetric::CredentialsImds, 52, "0"},
        {BusinessMetric::ReservedFederatedIdentity, 60, "8"},
        {BusinessMetric::ReservedToolDebugMode, 63, "-"},
        {BusinessMetric::LoginSameDevice, 64, "AA"},
        {BusinessMetric::CredentialsLogin, 67, "AD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::size_t>(c.metric), c.position) << name(c.metric);
        EXPECT_EQ(id(c.metric), c.id) << name(c.metric);
    }
    // Every credential feature has its metric of the same name.
    for (std::uint8_t i = 0;
         i <= static_cast<std::uint8_t>(orv_credential_types::CredentialFeature::CredentialsLogin); ++i) {
        // The loop ends at CredentialsLogin inclusive. A feature numbered after it is covered only
        // once the bound is moved.
        const auto feature = static_cast<orv_credential_types::CredentialFeature>(i);
        bool found = false;
        for (std::size_t k = 0; k < kBusinessMetricCount; ++k) {
            // Matches by name because the two enums are separate types, and equal numbers would
            // prove nothing.
            found = found || name(static_cast<BusinessMetric>(k)) == orv_credential_types::name(feature);
        }
        EXPECT_TRUE(found) << orv_credential_types::name(feature);
    }
}

TEST(BusinessMetrics, LongListsAreCutAtAComma) {
    BusinessMetrics metrics;
    metrics.metrics.assign(600, BusinessMetric::ResourceModel);  // "A,A,...": 1199 bytes
    const std::string shown = metrics.display();
    // The 2 counts the leading "m/". The list keeps 512 ids with 511 commas, 1023 bytes, since one
    // more id and its comma would need 1025.
    EXPECT_EQ(shown.size(), 2u + 1023u);
    // The cut falls between ids, so the text ends in a whole id and not in a comma.
    EXPECT_TRUE(shown.ends_with(",A"));
    metrics.metrics.assign(512, BusinessMetric::ResourceModel);  // exactly 1023 bytes: kept whole
    EXPECT_EQ(metrics.display().size(), 2u + 1023u);
    metrics.metrics.assign(400, BusinessMetric::CredentialsLogin);  // "AD,AD,...": 1199 bytes
    // A list of n two-letter ids takes 3n - 1 bytes: 341 ids need 1022 and 342 would need 1025.
    // The result is one byte shorter than before because no id is split to fill the space.
    EXPECT_EQ(metrics.display().size(), 2u + 1022u);
}

// When a hook fails, error holds its cause chain and the other members stay empty, because the run
// returns before the headers are read.
struct UserAgentRun {
    std::string full, legacy;
    std::vector<orv_kestro_types::tracing::Event> events;
    std::string error;
};

/// Runs both hooks over a bag the test fills.
UserAgentRun run_user_agent(
    Env env, const std::function<void(ConfigBag&)>& fill,
    std::optional<api::client::http_client::ConnectorMetadata> connector = std::nullopt) {
    // A client that exists only to report connector metadata to the interceptor.
    struct Client final : api::client::http_client::HttpClient {
        std::optional<api::client::http_client::ConnectorMetadata> meta;
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("Client"); }
        api::client::http_client::SharedHttpConnector http_connector(
            const api::client::http_client::HttpConnectorSettings&,
            const api::client::runtime_components::RuntimeComponents&) const override {
            // The hooks under test have no need of a connection, so asking for a connector ends
            // the run with a fatal error.
            orv_kestro_types::fatal("not called");
        }
        std::optional<api::client::http_client::ConnectorMetadata> connector_metadata() const override {
            return meta;
        }
    };
    Client client;
    // An empty optional here leads to a header without an md/ token.
    client.meta = connector;
    const auto fixture = testing_fixture::components(
        [&](auto& b) { b.set_http_client(api::client::http_client::SharedHttpClient(client)); });
    orv_kestro_types::tracing::CapturingSubscriber events;
    // Installed before the interceptor is built, so events from its construction and from both
    // hooks are captured.
    orv_kestro_types::tracing::ScopedSubscriber guard(events);
    const UserAgentInterceptor interceptor(std::move(env));
    ConfigBag bag;
    // The state must be in the bag before the first hook, which already reads the API metadata.
    fill(bag);
    Hook hook;
    ctx::BeforeTransmitViewMut view(hook.slots());
    UserAgentRun run;
    if (auto r = interceptor.read_after_serialization(view, fixture.components, bag); !r) {
        run.error = orv_kestro_types::display_chain(*r.error());
        return run;
    }
    // Runs only after the first hook has succeeded, with the same bag, and puts the two headers on
    // the request.
    if (auto r = interceptor.modify_before_signing(view, fixture.components, bag); !r) {
        run.error = orv_kestro_types::display_chain(*r.error());
        return run;
    }
    // Each header must occur exactly once. The lines below take the single value of each.
    EXPECT_EQ(hook.request->headers().get_all("user-agent").size(), 1u);
    EXPECT_EQ(hook.request->headers().get_all("x-vlr-user-agent").size(), 1u);
    run.full = std::string(*hook.request->headers().get("x-vlr-user-agent"));
    run.legacy = std::string(*hook.request->headers().get("user-agent"));
    // Copied out because the subscriber ends with this function.
    run.events = events.events();
    return run;
}

TEST(UserAgentInterceptor, HeaderValues) {
    using api::client::runtime_feature::RuntimeFeature;
    using orv_credential_types::CredentialFeature;
    const std::string base = "orv-sdk-cpp/1.3.14 ua/2.1 api/keyvorav2/1.99.0 os/linux " + kLangToken;
    // Every case without a stored user agent needs this, since the first hook fails when the API
    // metadata is missing.
    const auto with_api = [](ConfigBag& bag) { bag.interceptor_state().put(api_metadata()); };
    struct Case {
        const char* name;
        Env env;
        std::function<void(ConfigBag&)> fill;
        std::string full;
    };
    // Optional tokens follow the five fixed ones. An execution environment that is set but empty
    // still yields "exec-env/", so it is kept apart from an unset one.
    const Case cases[] = {
        {"five tokens", Env::from_slice({}), with_api, base},
        {"application name last", Env::from_slice({}),
         [&](ConfigBag& bag) {
             with_api(bag);
             bag.interceptor_state().put(*orv_types::app_name::AppName::create("my-app"));
         },
         base + " app/my-app"},
        {"empty execution environment", Env::from_slice({{"ORV_EXECUTION_ENV", ""}}), with_api,
         base + " exec-env/"},
        {"execution environment", Env::from_slice({{"ORV_EXECUTION_ENV", "Runner_1"}}), with_api,
         base + " exec-env/Runner_1"},
        {"retry mode, then credentials in recording order", Env::from_slice({}),
         [&](ConfigBag& bag) {
             with_api(bag);
             orv_kestro_types::config_bag::Layer older("older");
             older.append(RuntimeFeature::RetryModeStandard);
             // The same feature now sits in a frozen older layer and in the interceptor state.
             // Features are gathered across layers, and the repeated one must come out once as E.
             bag.push_frozen_layer(std::move(older).freeze());
             bag.interceptor_state().append(RuntimeFeature::RetryModeStandard);  // listed once
             // Credential features keep the order in which they were appended, giving g before n.
             bag.interceptor_state().append(CredentialFeature::CredentialsEnvVars);
             bag.interceptor_state().append(CredentialFeature::CredentialsProfile);
         },
         base + " m/E,g,n"},
        {"runtime features newest first", Env::from_slice({}),
         [&](ConfigBag& bag) {
             with_api(bag);
             // Waiter is B and Paginator is C. The later one is listed first, the reverse of the
             // credential features.
             bag.interceptor_state().append(RuntimeFeature::Waiter);
             bag.interceptor_state().append(RuntimeFeature::Paginator);
         },
         base + " m/C,B"},
        {"sdk features after runtime features", Env::from_slice({}),
         [&](ConfigBag& bag) {
             with_api(bag);
             // Appended before the runtime feature on purpose: the output E,N,0 shows that the
             // groups come in a fixed order of runtime, sdk and credentials, whatever the order of
             // appending.
             bag.interceptor_state().append(SdkFeature::EndpointOverride);
             bag.interceptor_state().append(RuntimeFeature::RetryModeStandard);
             bag.interceptor_state().append(CredentialFeature::CredentialsImds);
         },
         base + " m/E,N,0"},
        {"a stored user agent is used as it stands", Env::from_slice({{"ORV_EXECUTION_ENV", "ignored"}}),
         [&](ConfigBag& bag) {
             // A stored user agent replaces the one built from the environment, so no API metadata
             // is needed and ORV_EXECUTION_ENV has no effect. Features from the bag are still
             // added, hence m/B.
             bag.interceptor_state().put(
                 OrvUserAgent::new_from_environment(Env::from_slice({}), ApiMetadata{"other", "2.0"}));
             bag.interceptor_state().append(RuntimeFeature::Waiter);
         },
         "orv-sdk-cpp/1.3.14 ua/2.1 api/other/2.0 os/linux " + kLangToken + " m/B"},
    };
    for (const auto& c : cases) {
        const auto run = run_user_agent(c.env, c.fill);
        EXPECT_EQ(run.error, "") << c.name;
        EXPECT_EQ(run.full, c.full) << c.name;
        // The shorter header has the same text in every case: API metadata, metrics, application
        // name and execution environment do not enter it.
        EXPECT_EQ(run.legacy, "orv-sdk-cpp/1.3.14 os/linux " + kLangToken) << c.name;
    }
}

TEST(UserAgentInterceptor, ExecutionEnvironmentThatWouldBreakTheHeaderIsLeftOut) {
    // A space separates tokens, so the second value would otherwise add a forged m/ token. The
    // other two contain control characters.
    for (const std::string_view value : {"a\nb", "a m/injected", "tab\there"}) {
        const auto run = run_user_agent(Env::from_map({{"ORV_EXECUTION_ENV", std::string(value)}}),
                                        [](ConfigBag& bag) { bag.interceptor_state().put(api_metadata()); });
        EXPECT_EQ(run.error, "") << value;
        // The whole exec-env token is dropped, not escaped or shortened, and the request goes on
        // with the five fixed tokens.
        EXPECT_EQ(run.full, "orv-sdk-cpp/1.3.14 ua/2.1 api/keyvorav2/1.99.0 os/linux " + kLangToken) << value;
        std::size_t warnings = 0;
        // The comparison yields true or false, which adds one or zero to the count.
        for (const auto& e : run.events) warnings += e.level == orv_kestro_types::tracing::Level::Warn;
        EXPECT_EQ(warnings, 1u) << value;
    }
}

TEST(UserAgentInterceptor, ConnectorMetadataAndFailures) {
    const auto with_api = [](ConfigBag& bag) { bag.interceptor_state().put(api_metadata()); };
    // Name and version are joined by a hyphen into md/http#asio-1.x at the end of the header.
    auto run = run_user_agent(Env::from_slice({}), with_api,
                              api::client::http_client::ConnectorMetadata{"asio", "1.x"});
    EXPECT_EQ(run.full,
              "orv-sdk-cpp/1.3.14 ua/2.1 api/keyvorav2/1.99.0 os/linux " + kLangToken + " md/http#asio-1.x");
    // The space makes the name invalid. In contrast to a bad execution environment, this fails the
    // hook instead of leaving the token out.
    run = run_user_agent(Env::from_slice({}), with_api,
                         api::client::http_client::ConnectorMetadata{"bad name", std::nullopt});
    EXPECT_EQ(
        run.error,
        "OrvUserAgent generated an invalid metadata value. This is a bug. Please file an issue.: User agent "
        "metadata can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  '&' |  '\\'' "
        "|  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'");
    // An empty bag has neither API metadata nor a stored user agent, so the run stops with an
    // error.
    run = run_user_agent(Env::from_slice({}), [](ConfigBag&) {});
    EXPECT_EQ(
        run.error,
        "The UserAgentInterceptor requires ApiMetadata to be set before the request is made. This is a bug. "
        "Please file an issue.");
    EXPECT_FALSE(AdditionalMetadata::create("a b").has_value());
    // Only the characters are checked, so an empty value passes.
    EXPECT_TRUE(AdditionalMetadata::create("").has_value());
    // Holds each permitted symbol once along with samples of letters and digits, so narrowing the
    // accepted set by one symbol would show up here.
    EXPECT_TRUE(AdditionalMetadata::create("!#$%&'*+-.^_`|~aZ09").has_value());
}

}  // namespace
}  // namespace orv_runtime
