// The client end to end through the scripted HTTP client (the request on the wire, its signature,
// retries by the classifiers, replies and errors), the plugin lists, the auth options and the
// endpoint rules.
#include <gtest/gtest.h>

#include <mutex>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/service_client.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sdk_keyvorav2/endpoint_lib/partition.hpp"
#include "orv_sdk_quelt/client.hpp"
#include "orv_sdk_quelt/config/endpoint.hpp"

namespace orv_sdk_quelt::client_test {
namespace {

namespace api = orv_kestro_runtime_api::client;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using orv_kestro_runtime::test_support::SeenRequest;
using orv_kestro_test_util::failure_text;
using orv_kestro_test_util::header_of;
using namespace std::chrono_literals;

// The signing scopes expected below carry the date 20240101, which comes from this instant through
// the rig's clock.
const auto kStart = std::chrono::system_clock::time_point{} + 1704110400s;  // 2024-01-01T12:00:00Z

// Holds every member the AssumeRole tests read. The expiration is one hour after kStart.
const std::string kAssumeRoleOk =
    "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAROLE</AccessKeyId>"
    "<SecretAccessKey>rolesecret</SecretAccessKey><SessionToken>roletoken</SessionToken>"
    "<Expiration>2024-01-01T13:00:00Z</Expiration></Credentials><AssumedRoleUser>"
    "<AssumedRoleId>AROA:s</AssumedRoleId><Arn>arn:orv:quelt::123456789012:assumed-role/r/s</Arn>"
    "</AssumedRoleUser></AssumeRoleResult></AssumeRoleResponse>";
// Carries only the access key id: the reader takes credentials with absent members, so this is
// enough for a successful call.
const std::string kWebIdentityOk =
    "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
    "<AccessKeyId>ASIAWEB</AccessKeyId></Credentials></AssumeRoleWithWebIdentityResult>"
    "</AssumeRoleWithWebIdentityResponse>";

// The code goes in verbatim, so a case can vary its letter case. The message is always M, which is
// where the M in "service: ExpiredTokenException: M" comes from.
std::string error_body(std::string_view code) {
    return "<ErrorResponse><Error><Type>Sender</Type><Code>" + std::string(code) +
           "</Code><Message>M</Message></Error><RequestId>r</RequestId></ErrorResponse>";
}

// A client wired to scripted replies, a manual clock and a sleep that only records its waits, so
// retries run without real delay. The member order matters: sleep is constructed from clock, so
// clock must be declared before it, and client comes last so that it is destroyed first.
struct QueltRig {
    orv_kestro_test_util::ManualClock clock{kStart};
    orv_kestro_test_util::InstantSleep sleep{clock};
    FakeHttpClient http;
    std::optional<Client> client;

    // An absent endpoint leaves the host to the endpoint rules. An empty string is different: it
    // is passed on as a set value and makes the call fail.
    explicit QueltRig(std::vector<ScriptedReply> replies,
                      std::vector<orv_kestro_test_util::ReplyHeaders::Headers> headers = {},
                      std::optional<std::string> endpoint = std::nullopt)
        : http(std::move(replies)) {
        config::Builder b;
        b.set_region(orv_types::region::Region("us-north-1"));
        b.set_endpoint_url(endpoint);
        // The session token given here is what signed calls must send as x-vlr-security-token. The
        // unsigned operation runs with the same provider configured, so its missing headers are
        // due to the operation and not to missing credentials.
        b.set_credentials_provider(
            orv_credential_types::SharedCredentialsProvider(orv_credential_types::Credentials(
                "TESTKEYID0001", "testsecret", std::string("basetoken"), std::nullopt, "test")));
        // The client gets a copy of http while the rig keeps its own. Copies share one state,
        // which is how requests() can read what the client sent.
        orv_kestro_test_util::wire_test_client(b, api::http_client::SharedHttpClient(http), clock, sleep,
                                               std::move(headers));
        client = Client::from_conf(std::move(b).build());
    }
    // One entry per attempt, not per call: a call retried once leaves two requests here.
    const std::vector<SeenRequest>& requests() const { return http.state()->requests; }

    // Blocks until the call has ended, with its retries included, so requests() and the recorded
    // waits are complete when it returns.
    auto assume_role() {
        return orv_kestro_test_util::block_on(
            client->assume_role().role_arn("arn:r").role_session_name("s").send());
    }
    // The token ends in a newline on purpose. It must reach the wire as tok%0A, which shows that
    // the value is encoded and not trimmed.
    auto web_identity() {
        return orv_kestro_test_util::block_on(client->assume_role_with_web_identity()
                                                  .role_arn("arn:r")
                                                  .role_session_name("s")
                                                  .web_identity_token("tok\n")
                                                  .send());
    }
};

const Client& client_of(const QueltRig& rig) { return *rig.client; }

// Follows one call from the builder to the wire and back: the form body, the headers added on the
// way, the signature's scope, and the output read from the reply.
TEST(QueltCall, AssumeRoleIsASignedFormPost) {
    QueltRig rig({ScriptedReply::response(200, kAssumeRoleOk)});
    auto out = rig.assume_role();
    ASSERT_TRUE(out.has_value()) << failure_text(out);
    // Checked with ASSERT because the next line indexes the first request.
    ASSERT_EQ(rig.requests().size(), 1u);
    const auto& r = rig.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.uri, "https://quelt.us-north-1.orvcloud.example/");
    // Action and Version lead, followed by the members that were set. The colon of arn:r is
    // percent-encoded as %3A, and members left unset do not appear at all.
    EXPECT_EQ(r.body, "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Ar&RoleSessionName=s");
    EXPECT_EQ(header_of(r, "content-type"), "application/x-www-form-urlencoded");
    // Compared with the body's real size and not with a constant, so the check holds when the body
    // above changes.
    EXPECT_EQ(header_of(r, "content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(header_of(r, "x-vlr-security-token"), "basetoken");
    // The scope reads date, region, service and a fixed ending. The date is that of the manual
    // clock; signing by the wall clock would give another date and fail here. Only the start is
    // compared, because the signature after it depends on every signed byte.
    EXPECT_TRUE(header_of(r, "authorization")
                    .starts_with(
                        "ORV4-HMAC-SHA256 Credential=TESTKEYID0001/20240101/us-north-1/quelt/orv4_request, "))
        << header_of(r, "authorization");
    // The spaces on both sides make this match a whole token, so a longer name or version that
    // merely contains the text does not pass.
    EXPECT_TRUE(header_of(r, "x-vlr-user-agent").find(" api/quelt/1.100.0 ") != std::string::npos)
        << header_of(r, "x-vlr-user-agent");
    // Stops the test before the dereferences below if the reply held no credentials.
    ASSERT_TRUE(out->credentials);
    EXPECT_EQ(out->credentials->access_key_id, "ASIAROLE");
    EXPECT_EQ(out->credentials->session_token.expose(), "roletoken");
    EXPECT_EQ(out->assumed_role_user->arn, "arn:orv:quelt::123456789012:assumed-role/r/s");
}

// Uses a custom endpoint as well, so it also covers the URL being taken from the configuration
// instead of the region.
TEST(QueltCall, WebIdentityIsSentUnsigned) {
    QueltRig rig({ScriptedReply::response(200, kWebIdentityOk)}, {}, "http://127.0.0.1:9");
    auto out = rig.web_identity();
    ASSERT_TRUE(out.has_value()) << failure_text(out);
    const auto& r = rig.requests().at(0);
    // The endpoint is configured without a path; the request still goes out with the root path.
    EXPECT_EQ(r.uri, "http://127.0.0.1:9/");
    EXPECT_EQ(r.body,
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=arn%3Ar&RoleSessionName=s"
              "&WebIdentityToken=tok%0A");
    // The rig has a credentials provider with a session token, yet neither the signature nor the
    // token may be sent: the caller proves who it is with the web identity token in the body.
    EXPECT_EQ(r.count("authorization"), 0u);
    EXPECT_EQ(r.count("x-vlr-security-token"), 0u);
    EXPECT_EQ(out->credentials->access_key_id, "ASIAWEB");
}

// Each row scripts the replies and states how the call ends and how many attempts it took. Error
// codes are matched by exact case, so Throttling is retried and throttling is not. What counts as
// retryable also depends on the operation: IDPCommunicationError is modelled for web identity
// only. With status 200 the body goes to the output reader, which fails without extracting a code,
// so the Throttling inside it is not acted on.
TEST(QueltCall, RetriesFollowTheClassifiers) {
    const struct {
        const char* name;
        // Chooses the operation, because the same reply can be retryable for one and final for the
        // other.
        bool web_identity;
        // Consumed in order, one per attempt. Rows that end after one attempt script only one
        // reply.
        std::vector<ScriptedReply> replies;
        // Extra response headers; in the retry-after row the single set belongs to the first
        // reply.
        std::vector<orv_kestro_test_util::ReplyHeaders::Headers> headers;
        // The text failure_text gives for the outcome, which is "<ok>" when the call succeeded.
        std::string failure;
        // Attempts sent, the first included, so 2 means one retry.
        std::size_t requests;
    } cases[] = {
        {"throttled with retry-after, then success",
         false,
         {ScriptedReply::response(400, error_body("Throttling")),
          ScriptedReply::response(200, kAssumeRoleOk)},
         {{{"x-vlr-retry-after", "250"}}},
         "<ok>",
         2},
        {"503 then success",
         false,
         {ScriptedReply::response(503), ScriptedReply::response(200, kAssumeRoleOk)},
         {},
         "<ok>",
         2},
        {"503 with Throttling then success",
         false,
         {ScriptedReply::response(503, error_body("Throttling")),
          ScriptedReply::response(200, kAssumeRoleOk)},
         {},
         "<ok>",
         2},
        {"a listed code in other case is not retried",
         false,
         {ScriptedReply::response(400, error_body("throttling"))},
         {},
         "service: unhandled error (throttling)",
         1},
        {"an expired token is final",
         false,
         {ScriptedReply::response(400, error_body("ExpiredTokenException"))},
         {},
         "service: ExpiredTokenException: M",
         1},
        {"the identity provider failing is retried for web identity",
         true,
         {ScriptedReply::response(400, error_body("IDPCommunicationError")),
          ScriptedReply::response(200, kWebIdentityOk)},
         {},
         "<ok>",
         2},
        {"and is an unhandled, final error for AssumeRole",
         false,
         {ScriptedReply::response(400, error_body("IDPCommunicationError"))},
         {},
         "service: unhandled error (IDPCommunicationError)",
         1},
        {"an error document with a success status is final",
         false,
         {ScriptedReply::response(200, error_body("Throttling"))},
         {},
         "service: unhandled error",
         1},
        {"request timeouts are transient",
         true,
         {ScriptedReply::response(400, error_body("RequestTimeoutException")),
          ScriptedReply::response(200, kWebIdentityOk)},
         {},
         "<ok>",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row keeps the request count, the clock and any retry state from
        // carrying over into the next one.
        QueltRig rig(c.replies, c.headers);
        if (c.web_identity) {
            EXPECT_EQ(failure_text(rig.web_identity()), c.failure);
        } else {
            EXPECT_EQ(failure_text(rig.assume_role()), c.failure);
        }
        // Needed besides the outcome: a final error that was retried anyway could end in the same
        // text and would show up only in this count.
        EXPECT_EQ(rig.requests().size(), c.requests);
    }
}

// The wait before the second attempt of a throttled call: the retry-after header in whole
// milliseconds when it holds one (capped at the largest back-off), else the strategy's own back-off,
// which is below its one-second base.
TEST(QueltCall, RetryAfterSetsTheWaitBeforeTheNextAttempt) {
    // An empty wait means that the header value is refused and the strategy's back-off applies. A
    // leading plus is accepted, a minus, a fraction, letters and an empty value are not.
    // 18446744073709551615 is the largest unsigned 64-bit number, so it parses and is then capped
    // to 20 s; one more no longer fits, so the header is ignored instead of capped.
    const struct {
        const char* value;
        std::optional<std::chrono::nanoseconds> wait;
    } cases[] = {
        {"1500", 1500ms},
        {"+250", 250ms},
        {"18446744073709551615", 20s},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // A throttled first reply forces exactly one retry, and the second reply ends the call.
        QueltRig rig({ScriptedReply::response(400, error_body("Throttling")),
                      ScriptedReply::response(200, kAssumeRoleOk)},
                     {{{"x-vlr-retry-after", c.value}}});
        ASSERT_EQ(failure_text(rig.assume_role()), "<ok>");
        EXPECT_EQ(rig.requests().size(), 2u);
        // The body guards sleep too (a 5 s grace and 100 ms checks); the retry's wait is the rest.
        std::vector<std::chrono::nanoseconds> waits;
        // The filter goes by duration alone, so a new row must not expect a wait of exactly 5 s or
        // 100 ms: it would be dropped here as a guard's sleep.
        for (const auto w : rig.sleep.requested())
            if (w != 5s && w != 100ms) waits.push_back(w);
        // Two attempts have one gap between them. The check also protects the index below.
        ASSERT_EQ(waits.size(), 1u);
        if (c.wait) {
            // A wait taken from the header is exact, with nothing random added: 1500 gives 1500
            // ms.
            EXPECT_EQ(waits[0], *c.wait);
        } else {
            // The strategy's own wait is not a fixed number, so only its upper bound can be
            // checked.
            EXPECT_LT(waits[0], 1s);
        }
    }
}

// An error must keep three things for the caller: its typed kind, the request id from the response
// headers, and the raw response itself.
TEST(QueltCall, AnExpiredTokenKeepsItsMetadataAndRawResponse) {
    QueltRig rig({ScriptedReply::response(400, error_body("ExpiredTokenException"))},
                 {{{"x-vlr-request-id", "rid-1"}}});
    auto out = rig.assume_role();
    ASSERT_FALSE(out.has_value());
    // Null when the failure is of another sort, such as a dispatch failure, so it has to be
    // checked before use.
    const auto* service = out.error().as_service_error();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->kind(), error::AssumeRoleError::Kind::ExpiredTokenException);
    // The header x-vlr-request-id comes back under another name, as the extra orv_request_id.
    EXPECT_EQ(service->meta().extra("orv_request_id"), "rid-1");
    EXPECT_EQ(out.error().raw_response()->status().as_u16(), 400);
}

/// Records every span entered, with its level, target and fields.
struct SpanRecorder final : orv_kestro_types::tracing::CapturingSubscriber {
    using CapturingSubscriber::CapturingSubscriber;
    // Passes the span to the base class first, so the capturing that class does goes on as before.
    // The lock is taken after that call and covers only the push into spans.
    void enter_span(const orv_kestro_types::tracing::SpanData& span) override {
        CapturingSubscriber::enter_span(span);
        std::lock_guard lock(mutex);
        spans.push_back(span);
    }
    // Returns copies made under the lock, in the order the spans were entered, so the caller can
    // read them while other spans are still being recorded. An unknown name gives an empty list.
    std::vector<orv_kestro_types::tracing::SpanData> named(std::string_view name) {
        std::lock_guard lock(mutex);
        std::vector<orv_kestro_types::tracing::SpanData> out;
        for (const auto& s : spans)
            if (s.name == name) out.push_back(s);
        return out;
    }
    // Guards spans; both methods above take it.
    std::mutex mutex;
    std::vector<orv_kestro_types::tracing::SpanData> spans;
};

// Checks the span each operation opens: its name, level and target, its fields in order, and that
// the orchestrator's events are recorded inside it.
TEST(QueltCall, EachCallRunsUnderItsOperationSpan) {
    namespace tracing = orv_kestro_types::tracing;
    // The target names the operation's own module, so it differs between the rows along with the
    // span name and the rpc.method field.
    const struct {
        bool web_identity;
        const char* name;
        const char* target;
        const char* method;
    } cases[] = {
        {false, "Quelt.AssumeRole", "orv_sdk_quelt::operation::assume_role", "AssumeRole"},
        {true, "Quelt.AssumeRoleWithWebIdentity", "orv_sdk_quelt::operation::assume_role_with_web_identity",
         "AssumeRoleWithWebIdentity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before its guard and so destroyed after it: the recorder is still alive for as
        // long as the guard is.
        SpanRecorder recorder;
        tracing::ScopedSubscriber guard(recorder);
        // Built while the recorder is already installed, so the spans of the call below cannot be
        // missed.
        QueltRig rig({ScriptedReply::response(200, c.web_identity ? kWebIdentityOk : kAssumeRoleOk)});
        ASSERT_TRUE(c.web_identity ? rig.web_identity().has_value() : rig.assume_role().has_value());
        const auto spans = recorder.named(c.name);
        // Exactly one span per call. The index below relies on it too.
        ASSERT_EQ(spans.size(), 1u);
        EXPECT_EQ(spans[0].level, tracing::Level::Debug);
        EXPECT_EQ(spans[0].target, c.target);
        // The fields are then compared by position, so a changed order fails as well as a changed
        // value.
        ASSERT_EQ(spans[0].fields.size(), 4u);
        EXPECT_EQ(spans[0].fields[0], (tracing::Field{"rpc.service", "Quelt"}));
        EXPECT_EQ(spans[0].fields[1], (tracing::Field{"rpc.method", c.method}));
        EXPECT_EQ(spans[0].fields[2].name, "sdk_invocation_id");
        const std::string& id = spans[0].fields[2].value;
        // Seven digits of which the first is not zero, so the id lies between 1000000 and 9999999.
        // The value itself changes from call to call, so only its form is checked.
        EXPECT_EQ(id.size(), 7u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
        EXPECT_NE(id[0], '0') << id;
        EXPECT_EQ(spans[0].fields[3], (tracing::Field{"rpc.system", "orv-api"}));
        // The orchestrator's events of the call are labelled with the operation span, outermost.
        const auto events = recorder.events();
        // Counts the events examined. Without it the loop would pass when no orchestrator event
        // had been captured at all.
        std::size_t inside = 0;
        for (const auto& e : events) {
            // Events from other targets are left out, as nothing here requires them to lie inside
            // the operation span.
            if (e.target.starts_with("orv_kestro_runtime::client::orchestrator")) {
                ASSERT_FALSE(e.spans.empty()) << e.message;
                // The front of the list is the outermost span, so spans opened further in may
                // follow it.
                EXPECT_EQ(e.spans.front(), c.name) << e.message;
                ++inside;
            }
        }
        EXPECT_GT(inside, 0u);
    }
    // Below debug level no span is made.
    SpanRecorder info(tracing::Level::Info);
    tracing::ScopedSubscriber guard(info);
    QueltRig rig({ScriptedReply::response(200, kAssumeRoleOk)});
    ASSERT_TRUE(rig.assume_role().has_value());
    EXPECT_TRUE(info.named("Quelt.AssumeRole").empty());
}

// A configuration override reaches the wire: its region names the host and the signing scope, its
// endpoint the target; without them the client's own settings stay.
TEST(QueltCall, AConfigurationOverrideReachesTheWire) {
    // An absent region or endpoint means that the override leaves it alone. The last two rows show
    // that the two settings act separately: the endpoint decides the host, while the region still
    // decides the signing scope, even when it is not part of the host.
    const struct {
        const char* name;
        std::optional<std::string> region;
        std::optional<std::string> endpoint;
        std::string uri;
        std::string scope;
    } cases[] = {
        {"no override settings", std::nullopt, std::nullopt, "https://quelt.us-north-1.orvcloud.example/",
         "/20240101/us-north-1/quelt/orv4_request"},
        {"region", "eu-west-9", std::nullopt, "https://quelt.eu-west-9.orvcloud.example/",
         "/20240101/eu-west-9/quelt/orv4_request"},
        {"endpoint", std::nullopt, "http://127.0.0.1:9", "http://127.0.0.1:9/",
         "/20240101/us-north-1/quelt/orv4_request"},
        {"both", "eu-west-9", "http://127.0.0.1:9", "http://127.0.0.1:9/",
         "/20240101/eu-west-9/quelt/orv4_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueltRig rig({ScriptedReply::response(200, kAssumeRoleOk)});
        // Starts empty and receives only the settings the row names, so the first row passes an
        // override that sets neither.
        config::Builder override_builder;
        if (c.region) override_builder.set_region(orv_types::region::Region(*c.region));
        if (c.endpoint) override_builder.set_endpoint_url(*c.endpoint);
        // Written out instead of using the rig's helper, because the override has to be given to
        // the call's own builder.
        auto out = orv_kestro_test_util::block_on(client_of(rig)
                                                      .assume_role()
                                                      .role_arn("arn:r")
                                                      .role_session_name("s")
                                                      .config_override(std::move(override_builder))
                                                      .send());
        ASSERT_TRUE(out.has_value()) << failure_text(out);
        ASSERT_EQ(rig.requests().size(), 1u);
        EXPECT_EQ(rig.requests()[0].uri, c.uri);
        // The key id is part of the search text, which shows that the client's credentials are
        // still used when the region comes from the override.
        EXPECT_NE(header_of(rig.requests()[0], "authorization").find("Credential=TESTKEYID0001" + c.scope),
                  std::string::npos)
            << header_of(rig.requests()[0], "authorization");
    }
}

// An empty endpoint URL comes from configuration (an empty variable): the call fails and nothing is
// sent. The failure names the request without its body, which for web identity holds the token.
TEST(QueltCall, AnEmptyEndpointUrlFailsTheCallWithoutShowingTheBody) {
    // The empty pair of backticks is the empty endpoint. The uri is still / because the request is
    // printed before an endpoint was applied to it. The text names no operation, so both calls
    // must give the same one.
    const std::string expected =
        "other: dispatch failure: other: failed to apply endpoint `` to request `Request { method: POST, "
        "uri: /, "
        "body: ** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true }`: endpoint is not a valid URI: "
        "empty "
        "string";
    for (const bool web_identity : {false, true}) {
        SCOPED_TRACE(web_identity);
        // A good reply is scripted although none should be used: if the empty URL were ignored the
        // call would succeed, and the comparison below would show it.
        QueltRig rig({ScriptedReply::response(200, kAssumeRoleOk)}, {}, "");
        EXPECT_EQ(web_identity ? failure_text(rig.web_identity()) : failure_text(rig.assume_role()),
                  expected);
        // Confirms that the failure comes before dispatch and not from the fake client.
        EXPECT_TRUE(rig.requests().empty());
    }
}

// Builds the operation's plugin list without and with a configuration override, then applies the
// plugins by hand to see which retry classifiers the finished components hold.
TEST(QueltPlugins, OperationListsAndClassifierOrder) {
    // No replies are needed, since this test only builds lists and components and sends nothing.
    QueltRig rig({});
    using operation::assume_role::AssumeRole;
    // Reduces each plugin's debug text to a short label, so that the lists can be compared without
    // the plugins' contents.
    auto names = [](const api::runtime_plugin::RuntimePlugins& p) {
        std::vector<std::string> out;
        for (const auto& plugin : p.operation_plugins()) {
            const auto text = orv_kestro_types::debug::to_string(plugin);
            // Static plugins share one type name, so they are told apart by their order instead. A
            // text that does not show the Defaults order is labelled as Overrides.
            if (text.starts_with("SharedRuntimePlugin(StaticRuntimePlugin")) {
                out.push_back(text.find("order: Some(Defaults)") != std::string::npos ? "Static(Defaults)"
                                                                                      : "Static(Overrides)");
            } else {
                // The search starts after the first opening bracket and stops at a space, brace or
                // closing bracket. A text such as "SharedRuntimePlugin(Name { .. })" is cut to
                // "SharedRuntimePlugin(Name", which is why the expected labels have no closing
                // bracket.
                out.push_back(text.substr(0, text.find_first_of(" {)", text.find('(') + 1)));
            }
        }
        return out;
    };
    // Without an override the operation contributes a single plugin.
    auto plain = AssumeRole::operation_runtime_plugins(rig.client->runtime_plugins(), rig.client->config(),
                                                       std::nullopt);
    EXPECT_EQ(names(plain), (std::vector<std::string>{"SharedRuntimePlugin(AssumeRole"}));
    // The two static plugins are empty and differ only in their order, so their places in the
    // result depend on that order alone.
    config::Builder override_builder;
    override_builder.push_runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
        api::runtime_plugin::StaticRuntimePlugin().with_order(api::runtime_plugin::PluginOrder::Defaults)));
    override_builder.push_runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
        api::runtime_plugin::StaticRuntimePlugin().with_order(api::runtime_plugin::PluginOrder::Overrides)));
    auto overridden = AssumeRole::operation_runtime_plugins(rig.client->runtime_plugins(),
                                                            rig.client->config(), override_builder);
    // The Defaults plugin comes before the operation's own plugin and the Overrides plugin after
    // it. The plugin that carries the override's settings is last, behind those the override
    // pushed.
    EXPECT_EQ(
        names(overridden),
        (std::vector<std::string>{"Static(Defaults)", "SharedRuntimePlugin(AssumeRole", "Static(Overrides)",
                                  "SharedRuntimePlugin(ConfigOverrideRuntimePlugin"}));

    // One bag serves both steps below, so what the client's plugins put into it is there when the
    // operation's plugins are applied.
    orv_kestro_types::config_bag::ConfigBag bag;
    auto components = plain.apply_client_configuration(bag);
    ASSERT_TRUE(components.has_value());
    auto operation_components = plain.apply_operation_configuration(bag);
    ASSERT_TRUE(operation_components.has_value());
    // The operation's components name their origin for as long as they live.
    const std::string origins = orv_kestro_types::debug::to_string(*operation_components);
    EXPECT_NE(origins.find("_origin: \"AssumeRole\", value: SharedInterceptor { interceptor: "
                           "AssumeRoleEndpointParamsInterceptor"),
              std::string::npos)
        << origins;
    // The retry classifiers can come from either side, so the operation's components are merged
    // into the client's before building. The result has to be built from the merged set.
    components->merge_from(*operation_components);
    // Moves the components into the build, so they must not be used after this line.
    auto built = std::move(*components).build();
    ASSERT_TRUE(built.has_value());
    // Compares the sequence and not just the set, so adding or moving a classifier fails here.
    EXPECT_EQ(orv_kestro_test_util::classifier_names(*built),
              (std::vector<std::string_view>{"HTTP Status Code", "ORV Error Code",
                                             "Errors Modeled As Retryable", "Retryable Kestro Errors"}));
}

// Checks the end of the client's own plugin list, and how the region enters the retry partition
// and the signing configuration.
TEST(QueltPlugins, ClientListAndRetryPartition) {
    for (const bool with_region : {true, false}) {
        SCOPED_TRACE(with_region);
        config::Builder b;
        // The client is built without a region in the second round, which must work: a missing
        // region is an error only when an endpoint is resolved.
        if (with_region) b.set_region(orv_types::region::Region("us-north-1"));
        b.set_behavior_version(orv_kestro_types::BehaviorVersion::latest());
        // The fake client has no replies, as building a client sends nothing.
        b.set_http_client(api::http_client::SharedHttpClient(FakeHttpClient({})));
        const Client client = Client::from_conf(std::move(b).build());
        std::vector<std::string> names;
        for (const auto& p : client.runtime_plugins().client_plugins()) {
            std::string text = orv_kestro_types::debug::to_string(p);
            // Drops the common wrapper; the next line then cuts at the first space, bracket or
            // brace, which leaves the bare type name.
            text = text.substr(std::string_view("SharedRuntimePlugin(").size());
            names.push_back(text.substr(0, text.find_first_of(" ({)")));
        }
        // Needed before the iterator arithmetic below, since end() - 5 on a shorter list would be
        // undefined behaviour.
        ASSERT_GE(names.size(), 5u);
        // Only the last five are fixed. Plugins before them may change without breaking this test.
        EXPECT_EQ(
            std::vector<std::string>(names.end() - 5, names.end()),
            (std::vector<std::string>{"ServiceRuntimePlugin", "EnforceContentLengthRuntimePlugin",
                                      "StaticRuntimePlugin", "NoAuthRuntimePlugin", "MetricsRuntimePlugin"}))
            << orv_kestro_types::debug::to_string(names);
        const std::string all = orv_kestro_types::debug::to_string(client.runtime_plugins());
        // The partition name is the service name, joined to the region by a hyphen when there is
        // one: quelt-us-north-1, or plain quelt.
        const std::string partition = with_region ? "RetryPartition { inner: Default(\"quelt-us-north-1\") }"
                                                  : "RetryPartition { inner: Default(\"quelt\") }";
        // The partition has to appear in two places that are set separately: as a stored
        // configuration value here and as a default_partition field below.
        EXPECT_NE(all.find("Set(" + partition + ")"), std::string::npos);
        EXPECT_NE(all.find("default_partition: " + partition), std::string::npos);
        // Compares positions in the text. With a region, the first SigningRegion has to be the one
        // for us-north-1, so no other may precede it. Without a region both sides are npos,
        // meaning that none was stored.
        EXPECT_EQ(all.find("SigningRegion("),
                  with_region ? all.find("SigningRegion(\"us-north-1\")") : std::string::npos);
    }
}

// The options are chosen by operation name alone: AssumeRole is signed, while the two operations
// that bring their own proof of identity ask for no authentication.
TEST(QueltAuth, SchemeOptionsPerOperation) {
    const config::auth::DefaultAuthSchemeResolver resolver;
    orv_kestro_types::config_bag::ConfigBag bag;
    const api::runtime_components::RuntimeComponents* none = nullptr;
    (void)none;
    const std::pair<std::string, std::string> cases[] = {
        {"AssumeRole", "sigv4"}, {"AssumeRoleWithWebIdentity", "noAuth"}, {"AssumeRoleWithSAML", "noAuth"}};
    // Built with nothing in it, which is enough because the choice does not depend on any
    // component.
    auto components = api::runtime_components::RuntimeComponentsBuilder("t").build();
    for (const auto& [operation, scheme] : cases) {
        auto options = orv_kestro_test_util::block_on(resolver.resolve_auth_scheme_options_v2(
            api::auth::AuthSchemeOptionResolverParams(config::auth::Params{operation}), bag, *components));
        ASSERT_TRUE(options.has_value());
        // One option and no second: a signed operation must not fall back to noAuth, nor the other
        // way round.
        ASSERT_EQ(options->size(), 1u);
        EXPECT_EQ(options->at(0).scheme_id().text(), scheme) << operation;
    }
}

// ---- endpoint rules

std::string resolve(const config::endpoint::Params& params,
                    const orv_sdk_keyvorav2::endpoint_lib::PartitionResolver& p) {
    // The rules require somewhere to write their diagnostics. They are dropped here, so a lookup's
    // note is not part of the returned text.
    orv_sdk_keyvorav2::endpoint_lib::EndpointDiagnostics diagnostics;
    auto out = config::endpoint::resolve_endpoint_rules(params, diagnostics, p);
    if (!out) return "error: " + out.error();
    std::string text = out->url();
    // Properties are added only when there are some, so an ordinary endpoint compares as a bare
    // URL and unexpected properties make a row fail.
    if (!out->properties().empty()) text += " " + orv_kestro_types::debug::to_string(out->properties());
    return text;
}

// Fills the parameters directly instead of through ParamsBuilder, so the host label check on the
// region does not run and the rules see the value as given.
config::endpoint::Params params(std::optional<std::string> region, bool fips = false, bool dual = false,
                                std::optional<std::string> endpoint = std::nullopt) {
    // The struct takes dual stack before FIPS, the opposite of this helper's argument order, so
    // the two flags are swapped here. The last value is use_global_endpoint, which stays off.
    return config::endpoint::Params{std::move(region), dual, fips, std::move(endpoint), false};
}

// Runs the rules with the built-in partitions, with no client involved.
TEST(QueltEndpoint, RulesOverTheBuiltInTable) {
    auto table = config::endpoint::load_partitions();
    ASSERT_TRUE(table.has_value());
    // FIPS changes the service part to quelt-fips and dual stack puts api before the domain, but
    // us-gov-west-1 keeps the plain host even with FIPS. The region orv-global has a host without
    // a region and signs for us-north-1; with FIPS it is treated like an ordinary region. A custom
    // endpoint needs no region but refuses both flags, and FIPS is reported first when both are
    // set.
    const std::pair<config::endpoint::Params, std::string> cases[] = {
        {params("us-north-1"), "https://quelt.us-north-1.orvcloud.example"},
        {params("us-north-1", true), "https://quelt-fips.us-north-1.orvcloud.example"},
        {params("us-north-1", false, true), "https://quelt.us-north-1.api.orvcloud.example"},
        {params("us-north-1", true, true), "https://quelt-fips.us-north-1.api.orvcloud.example"},
        {params("us-gov-west-1", true), "https://quelt.us-gov-west-1.orvcloud.example"},
        {params("cn-north-1"), "https://quelt.cn-north-1.orvcloud.example.cn"},
        {params("orv-global"),
         "https://quelt.orvcloud.example {\"authSchemes\": Array([Object({\"name\": String(\"sigv4\"), "
         "\"signingName\": String(\"quelt\"), \"signingRegion\": String(\"us-north-1\")})])}"},
        {params("orv-global", true), "https://quelt-fips.orv-global.orvcloud.example"},
        {params("US-NORTH-1"), "https://quelt.US-NORTH-1.orvcloud.example"},
        {params(std::nullopt, false, false, "http://x:1"), "http://x:1"},
        {params(std::nullopt, true, true, "http://x:1"),
         "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
        {params(std::nullopt, false, true, "http://x:1"),
         "error: Invalid Configuration: Dualstack and custom endpoint are not supported"},
        {params(std::nullopt), "error: Invalid Configuration: Missing Region"},
    };
    for (const auto& [p, expected] : cases)
        EXPECT_EQ(resolve(p, *table), expected) << orv_kestro_types::debug::to_string(p);
}

// The built-in table is swapped for small ones to reach the rules' failures for unsupported
// features and for a missing partition.
TEST(QueltEndpoint, FailuresOfAReplacementTable) {
    // One partition whose pattern matches only the region x and which supports neither FIPS nor
    // dual stack. The suffix d gives the plain host quelt.x.d.
    auto table = orv_sdk_keyvorav2::endpoint_lib::parse_partitions_json(
        R"({"partitions":[{"id":"orv","regionRegex":"^x$","regions":{},"outputs":{"name":"orv",)"
        R"("dnsSuffix":"d",)"
        R"("dualStackDnsSuffix":"dd","supportsFIPS":false,"supportsDualStack":false,)"
        R"("implicitGlobalRegion":"x"}}]})");
    ASSERT_TRUE(table.has_value()) << table.error().display();
    // Asking for both features has a message of its own, distinct from those for a single one. The
    // last row shows that a plain request still resolves in the same partition.
    const std::pair<config::endpoint::Params, std::string> cases[] = {
        {params("x", true, true),
         "error: FIPS and DualStack are enabled, but this partition does not support one or both"},
        {params("x", true), "error: FIPS is enabled but this partition does not support FIPS"},
        {params("x", false, true),
         "error: DualStack is enabled but this partition does not support DualStack"},
        {params("x"), "https://quelt.x.d"},
    };
    for (const auto& [p, expected] : cases) EXPECT_EQ(resolve(p, *table), expected);
    // Default-constructed, so it has no partitions. The lookup finds nothing, no rule applies, and
    // the final message prints the parameters.
    const orv_sdk_keyvorav2::endpoint_lib::PartitionResolver empty;
    EXPECT_EQ(resolve(params("x"), empty),
              "error: No rules matched these parameters. This is a bug. Params { region: Some(\"x\"), "
              "use_dual_stack: "
              "false, use_fips: false, endpoint: None, use_global_endpoint: false }");
}

// Failures outside the rule table's own messages: a region that is no host label stops the call
// before anything is sent; a table without partitions names the parameters and the lookup's note.
TEST(QueltEndpoint, FailuresBeforeAndAroundTheRules) {
    orv_kestro_test_util::ManualClock clock{kStart};
    // Holds a good reply, so a call that got past the bad region would succeed and be noticed.
    FakeHttpClient http({ScriptedReply::response(200, kAssumeRoleOk)});
    config::Builder b;
    // The two dots enclose an empty label, which no host name may have. The rig always sets
    // us-north-1, so this client is configured by hand.
    b.set_region(orv_types::region::Region("a..b"));
    b.set_behavior_version(orv_kestro_types::BehaviorVersion::latest());
    b.set_http_client(api::http_client::SharedHttpClient(http));
    b.set_time_source(clock.time_source());
    b.set_credentials_provider(orv_credential_types::SharedCredentialsProvider(
        orv_credential_types::Credentials("K", "S", std::nullopt, std::nullopt, "test")));
    const Client client = Client::from_conf(std::move(b).build());
    auto out = orv_kestro_test_util::block_on(client.assume_role().role_arn("r").send());
    // The text names the step that failed: the interceptor that builds the endpoint parameters,
    // which runs before execution and so before the rules are reached.
    EXPECT_EQ(
        failure_text(out),
        "other: failed to construct request: AssumeRoleEndpointParamsInterceptor read_before_execution "
        "interceptor encountered an error: endpoint params could not be built: invalid value for field: "
        "`region` - must be a valid host label");
    EXPECT_TRUE(http.state()->requests.empty());

    // An empty list of partitions is accepted by the parser, so the failure appears only when an
    // endpoint is resolved.
    auto empty = orv_sdk_keyvorav2::endpoint_lib::parse_partitions_json(R"({"partitions":[]})");
    ASSERT_TRUE(empty.has_value());
    const config::endpoint::DefaultResolver resolver{orv_sdk_keyvorav2::endpoint_lib::PartitionTable(*empty)};
    auto resolved = resolver.resolve_endpoint(params("us-north-1"));
    ASSERT_FALSE(resolved.has_value());
    // The chain puts the error's source after its own text: the final "no ORV partition!" is the
    // lookup's note, which the plain rule result does not contain.
    EXPECT_EQ(orv_kestro_types::display_chain(*resolved.error()),
              "No rules matched these parameters. This is a bug. Params { region: Some(\"us-north-1\"), "
              "use_dual_stack: false, use_fips: false, endpoint: None, use_global_endpoint: false }: no ORV "
              "partition!");
}

TEST(QueltEndpoint, RegionLabels) {
    const std::string label63(63, 'a');
    // The limit of 63 characters holds for each label and not for the whole region: 63 pass, 64
    // fail, and "a." followed by 63 passes with 65 in all. An empty label or one that starts with
    // a hyphen is refused wherever it stands.
    const std::pair<std::string, bool> cases[] = {
        {label63, true}, {label63 + "a", false}, {"a." + label63, true}, {"", false},
        {"-a", false},   {"a.-b", false},        {"a..b", false},        {"us-north-1", true},
    };
    for (const auto& [region, ok] : cases) {
        auto built = config::endpoint::ParamsBuilder().region(region).build();
        EXPECT_EQ(built.has_value(), ok) << region;
        if (!built) {
            EXPECT_EQ(built.error().display(),
                      "invalid value for field: `region` - must be a valid host label");
        }
    }
    // Only the region is set, so this fixes the defaults: every flag false and no endpoint.
    auto defaults = config::endpoint::ParamsBuilder().region("r").build();
    EXPECT_EQ(orv_kestro_types::debug::to_string(*defaults),
              "Params { region: Some(\"r\"), use_dual_stack: false, use_fips: false, endpoint: None, "
              "use_global_endpoint: false }");
}

}  // namespace
}  // namespace orv_sdk_quelt::client_test
