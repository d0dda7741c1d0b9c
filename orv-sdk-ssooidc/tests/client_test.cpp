// The token client through the scripted HTTP client (the request on the wire, retries by the
// classifiers), its plugin lists and classifier order, the auth options and the endpoint rules.
#include <gtest/gtest.h>

#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/service_client.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_sdk_keyvorav2/endpoint_lib/partition.hpp"
#include "orv_sdk_ssooidc/client.hpp"
#include "orv_sdk_ssooidc/config/endpoint.hpp"

namespace orv_sdk_ssooidc::client_test {
namespace {

namespace api = orv_kestro_runtime_api::client;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using orv_kestro_runtime::test_support::SeenRequest;
using orv_kestro_test_util::failure_text;
using orv_kestro_test_util::header_of;
using namespace std::chrono_literals;

const auto kStart = std::chrono::system_clock::time_point{} + 1704110400s;  // 2024-01-01T12:00:00Z

// Everything one test needs to drive a client without network or real waiting. Member order
// matters: sleep is built from clock, so clock must be declared first, and client comes last so
// that it is destroyed before the parts it was wired to. The client is optional because it can
// only be made in the constructor body, once the builder is filled.
struct OidcRig {
    orv_kestro_test_util::ManualClock clock{kStart};
    orv_kestro_test_util::InstantSleep sleep{clock};
    FakeHttpClient http;
    std::optional<Client> client;

    // The replies are the script for the HTTP client, so a test lists one for each attempt it
    // expects. Without a second argument no extra reply headers are passed on.
    explicit OidcRig(std::vector<ScriptedReply> replies,
                     std::vector<orv_kestro_test_util::ReplyHeaders::Headers> headers = {})
        : http(std::move(replies)) {
        config::Builder b;
        b.set_region(orv_types::region::Region("us-north-1"));
        // The client gets a handle made from http, while requests() reads the rig's own http. The
        // tests rely on both sharing one state, otherwise the recorded list would stay empty.
        orv_kestro_test_util::wire_test_client(b, api::http_client::SharedHttpClient(http), clock, sleep,
                                               std::move(headers));
        client = Client::from_conf(std::move(b).build());
    }
    // Returns a reference into the fake's state, not a copy, so it must not outlive the rig. Read
    // it after the call under test has finished.
    const std::vector<SeenRequest>& requests() const { return http.state()->requests; }
    // Blocks until the send has ended, retries included. The four inputs are fixed, which lets the
    // tests compare the whole request body as one literal.
    auto create_token() {
        return orv_kestro_test_util::block_on(client->create_token()
                                                  .grant_type("refresh_token")
                                                  .client_id("c")
                                                  .client_secret("s")
                                                  .refresh_token("r")
                                                  .send());
    }
};

// Puts the code into the JSON without escaping, so pass only text that needs none. The message is
// fixed to M, which is the M in the expected text "service: SlowDownException: M".
std::string error_json(std::string_view code) {
    return R"({"__type":")" + std::string(code) + R"(","message":"M"})";
}
const std::string kOk = R"({"accessToken":"a","expiresIn":900})";

// Covers the whole path from the fluent call to the recorded request and back to the parsed
// output. The size assertion must come before requests()[0], which would otherwise index an empty
// list.
TEST(SsoOidcCall, CreateTokenIsAnUnsignedJsonPost) {
    OidcRig rig({ScriptedReply::response(200, kOk)});
    auto out = rig.create_token();
    ASSERT_TRUE(out.has_value()) << failure_text(out);
    EXPECT_EQ(out->access_token->expose(), "a");
    EXPECT_EQ(out->expires_in, 900);
    ASSERT_EQ(rig.requests().size(), 1u);
    const auto& r = rig.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.uri, "https://oidc.us-north-1.orvcloud.example/token");
    // The members stand in name order, not in the order of the setters: create_token() sets
    // grant_type first, yet clientId leads the body.
    EXPECT_EQ(r.body,
              R"({"clientId":"c","clientSecret":"s","grantType":"refresh_token","refreshToken":"r"})");
    EXPECT_EQ(header_of(r, "content-type"), "application/json");
    EXPECT_EQ(header_of(r, "authorization"), "<none>");
    // Only the API part of the user agent is searched for, so the rest of the value may change
    // without breaking the test.
    EXPECT_NE(header_of(r, "x-vlr-user-agent").find("api/ssooidc/1.98.0"), std::string::npos);
}

// Each case scripts the replies, then checks the final outcome and how many requests went out. The
// near-identical codes are deliberate: SlowDown is retried as throttling, SlowDownException is a
// modelled error that ends the call, and slowdown matches neither because codes are compared with
// their letter case.
TEST(SsoOidcCall, RetriesFollowTheClassifiers) {
    const struct {
        const char* name;
        std::vector<ScriptedReply> replies;
        std::vector<orv_kestro_test_util::ReplyHeaders::Headers> headers;
        // Text from failure_text: "<ok>" for success, otherwise the error. After retries it
        // describes the last attempt, as with the three 503 replies.
        std::string failure;
        // Counts the first attempt too, so 2 means one retry. With three 503 replies the count
        // stops at 3, the limit on attempts in this setup.
        std::size_t requests;
        // An empty list means that the waits are not checked, not that there were none. The
        // retry-after header is in milliseconds, so "1500" must lead to a wait of 1500ms.
        std::vector<std::chrono::nanoseconds> sleeps;  // waits that must have been asked for
    } cases[] = {
        {"503 ThrottlingException waits the retry-after",
         {ScriptedReply::response(503, error_json("ThrottlingException")), ScriptedReply::response(200, kOk)},
         {{{"x-vlr-retry-after", "1500"}}},
         "<ok>",
         2,
         {1500ms}},
        {"SlowDown is throttling",
         {ScriptedReply::response(400, error_json("SlowDown")), ScriptedReply::response(200, kOk)},
         {},
         "<ok>",
         2,
         {}},
        {"SlowDownException is a modelled, final error",
         {ScriptedReply::response(400, error_json("SlowDownException"))},
         {},
         "service: SlowDownException: M",
         1,
         {}},
        {"a listed code in another letter case is not retried",
         {ScriptedReply::response(400, error_json("slowdown"))},
         {},
         "service: unhandled error (slowdown)",
         1,
         {}},
        {"400 RequestTimeout is transient",
         {ScriptedReply::response(400, error_json("RequestTimeout")), ScriptedReply::response(200, kOk)},
         {},
         "<ok>",
         2,
         {}},
        {"504 without a code is transient",
         {ScriptedReply::response(504), ScriptedReply::response(200, kOk)},
         {},
         "<ok>",
         2,
         {}},
        {"501 is not classified", {ScriptedReply::response(501)}, {}, "service: unhandled error", 1, {}},
        {"503 three times: three attempts",
         {ScriptedReply::response(503), ScriptedReply::response(503), ScriptedReply::response(503)},
         {},
         "service: unhandled error",
         3,
         {}},
        {"a connection failure is transient",
         {ScriptedReply::io_error(), ScriptedReply::response(200, kOk)},
         {},
         "<ok>",
         2,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case gives it its own clock, script and request list, so neither
        // used-up replies nor earlier requests carry over.
        OidcRig rig(c.replies, c.headers);
        // The call has to run before the two checks below, which read what it left in the rig.
        // EXPECT rather than ASSERT lets the remaining checks and cases run after a failure.
        EXPECT_EQ(failure_text(rig.create_token()), c.failure);
        EXPECT_EQ(rig.requests().size(), c.requests);
        // The retry-after wait is among the sleeps (the others are the body guards' checks).
        for (auto wait : c.sleeps) {
            // Held in a local so that begin and end belong to the same container. Two separate
            // calls to requested() could yield iterators of two different lists.
            const auto asked = rig.sleep.requested();
            EXPECT_NE(std::find(asked.begin(), asked.end(), wait), asked.end());
        }
    }
}

TEST(SsoOidcCall, ErrorsKeepTheRawReplyWithoutItsBody) {
    // The reply has status 200 and a readable token, but expiresIn is a string that is not a
    // number. Parsing therefore fails while the raw reply with the secret is at hand, which is the
    // situation in which an error could leak it.
    OidcRig rig({ScriptedReply::response(200, R"({"accessToken":"secret-token","expiresIn":"x"})")});
    auto out = rig.create_token();
    ASSERT_FALSE(out.has_value());
    const std::string text = out.error().debug();
    EXPECT_NE(text.find("body: \"*** Sensitive Data Redacted ***\""), std::string::npos) << text;
    // Searches the complete debug text, so the token may not appear in the parsed part or the
    // cause either, not just in the body field.
    EXPECT_EQ(text.find("secret-token"), std::string::npos) << text;
}

TEST(SsoOidcPlugins, OperationListsAndClassifierOrder) {
    // No replies are scripted because nothing is sent; the rig only supplies the client's plugins
    // and config.
    OidcRig rig({});
    using operation::create_token::CreateToken;
    // Without a config override the operation adds a single plugin, its own shared one.
    auto plain = CreateToken::operation_runtime_plugins(rig.client->runtime_plugins(), rig.client->config(),
                                                        std::nullopt);
    ASSERT_EQ(plain.operation_plugins().size(), 1u);
    EXPECT_EQ(orv_kestro_types::debug::to_string(plain.operation_plugins()[0]),
              "SharedRuntimePlugin(CreateToken)");
    // An override adds a second plugin even when its builder is empty, so it is the presence of
    // the override that counts and not its content.
    auto with_override = CreateToken::operation_runtime_plugins(rig.client->runtime_plugins(),
                                                                rig.client->config(), config::Builder());
    EXPECT_EQ(with_override.operation_plugins().size(), 2u);

    orv_kestro_types::config_bag::ConfigBag bag;
    auto built = orv_kestro_test_util::call_components(plain, bag);
    ASSERT_TRUE(built.has_value()) << built.error();
    // Comparing vectors checks position as well as content, so swapping two classifiers fails here
    // even though the set of names is unchanged.
    EXPECT_EQ(orv_kestro_test_util::classifier_names(*built),
              (std::vector<std::string_view>{"HTTP Status Code", "ORV Error Code",
                                             "Errors Modeled As Retryable", "Retryable Kestro Errors"}));
}

// The three listed operations can be called without credentials and get noAuth. An operation name
// that is not among them, here Other, falls back to sigv4.
TEST(SsoOidcAuth, SchemeOptionsPerOperation) {
    const config::auth::DefaultAuthSchemeResolver resolver;
    orv_kestro_types::config_bag::ConfigBag bag;
    const std::pair<std::string, std::string> cases[] = {{"CreateToken", "noAuth"},
                                                         {"RegisterClient", "noAuth"},
                                                         {"StartDeviceAuthorization", "noAuth"},
                                                         {"Other", "sigv4"}};
    // The resolver is called directly rather than through a client, so a component set with
    // nothing registered is enough to satisfy its signature.
    auto components = api::runtime_components::RuntimeComponentsBuilder("t").build();
    for (const auto& [operation, scheme] : cases) {
        auto options = orv_kestro_test_util::block_on(resolver.resolve_auth_scheme_options_v2(
            api::auth::AuthSchemeOptionResolverParams(config::auth::Params{operation}), bag, *components));
        ASSERT_TRUE(options.has_value());
        // Exactly one option means that there is no second scheme to fall back on, and it also
        // makes at(0) below valid.
        ASSERT_EQ(options->size(), 1u);
        EXPECT_EQ(options->at(0).scheme_id().text(), scheme) << operation;
    }
    // The params travel type-erased, so the compiler accepts an int here. The resolver has to
    // notice the wrong type at run time and return an error instead of choosing a scheme.
    auto foreign = orv_kestro_test_util::block_on(resolver.resolve_auth_scheme_options_v2(
        api::auth::AuthSchemeOptionResolverParams(42), bag, *components));
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error()->display(), "params of expected type was not present");
}

// ---- endpoint rules

std::string resolve(const config::endpoint::Params& params,
                    const orv_sdk_keyvorav2::endpoint_lib::PartitionResolver& p) {
    // The rules need somewhere to write diagnostics, but the tables below compare only the
    // outcome, so these are dropped.
    orv_sdk_keyvorav2::endpoint_lib::EndpointDiagnostics diagnostics;
    auto out = config::endpoint::resolve_endpoint_rules(params, diagnostics, p);
    // Folds both outcomes into one string, so a table row can expect either a URL or a rule's
    // message. The "error: " prefix keeps the two apart.
    return out ? out->url() : "error: " + out.error();
}

// Takes fips before dual, while Params takes the dual-stack flag first, so the body swaps them.
// For example, params("us-north-1", true) becomes Params{"us-north-1", false, true, nullopt}.
// Building Params directly also skips the region check done by ParamsBuilder.
config::endpoint::Params params(std::optional<std::string> region, bool fips = false, bool dual = false,
                                std::optional<std::string> endpoint = std::nullopt) {
    return config::endpoint::Params{std::move(region), dual, fips, std::move(endpoint)};
}

TEST(SsoOidcEndpoint, RulesOverTheBuiltInTable) {
    auto table = config::endpoint::load_partitions();
    ASSERT_TRUE(table.has_value());
    // The rows also pin the order of the rules. A custom endpoint needs no region and is returned
    // unchanged, path included; with both flags set, the FIPS conflict is reported before the
    // dual-stack one. Region us-gov-west-1 with FIPS alone keeps the plain oidc host, but with
    // both flags it gets oidc-fips. The unknown region nowhere-9 still resolves, and US-NORTH-1
    // keeps its letter case in the host.
    const std::pair<config::endpoint::Params, std::string> cases[] = {
        {params("us-north-1"), "https://oidc.us-north-1.orvcloud.example"},
        {params("us-north-1", true), "https://oidc-fips.us-north-1.orvcloud.example"},
        {params("us-north-1", false, true), "https://oidc.us-north-1.api.orvcloud.example"},
        {params("us-north-1", true, true), "https://oidc-fips.us-north-1.api.orvcloud.example"},
        {params("us-gov-west-1", true), "https://oidc.us-gov-west-1.orvcloud.example"},
        {params("us-gov-west-1", true, true), "https://oidc-fips.us-gov-west-1.api.orvcloud.example"},
        {params("cn-north-1"), "https://oidc.cn-north-1.orvcloud.example.cn"},
        {params("nowhere-9"), "https://oidc.nowhere-9.orvcloud.example"},
        {params("US-NORTH-1"), "https://oidc.US-NORTH-1.orvcloud.example"},
        {params(std::nullopt, false, false, "http://x:1/p"), "http://x:1/p"},
        {params(std::nullopt, true, true, "http://x:1"),
         "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
        {params("r", false, true, "http://x:1"),
         "error: Invalid Configuration: Dualstack and custom endpoint are not supported"},
        {params(std::nullopt, true, true), "error: Invalid Configuration: Missing Region"},
    };
    // The rows have no names, so the params are printed to show which one failed.
    for (const auto& [p, expected] : cases)
        EXPECT_EQ(resolve(p, *table), expected) << orv_kestro_types::debug::to_string(p);
}

TEST(SsoOidcEndpoint, ReplacementPartitionFile) {
    // An in-memory file system and environment stand in for the real ones, so the result does not
    // depend on the machine. The single partition lists no regions, matches by the pattern ^x- and
    // supports neither FIPS nor dual stack.
    const auto fs = orv_types::fs::Fs::from_map(
        {{"/p.json",
          R"({"partitions":[{"id":"mine","regionRegex":"^x-","regions":{},"outputs":{"name":"mine",)"
          R"("dnsSuffix":"d",)"
          R"("dualStackDnsSuffix":"dd","supportsFIPS":false,"supportsDualStack":false,)"
          R"("implicitGlobalRegion":"x"}}]})"}});
    auto table = orv_sdk_keyvorav2::endpoint_lib::load_partitions(
        orv_types::env::Env::from_slice({{"KESTRO_CLIENT_SDK_CUSTOM_PARTITION", "/p.json"}}), fs, "test");
    ASSERT_TRUE(table.has_value()) << table.error().display();
    // With both flags set the combined message is expected, so that check must come before the two
    // single ones. The plain row joins host label, region and dnsSuffix: oidc, x-1 and d.
    const std::pair<config::endpoint::Params, std::string> cases[] = {
        {params("x-1", true, true),
         "error: FIPS and DualStack are enabled, but this partition does not support one or both"},
        {params("x-1", true), "error: FIPS is enabled but this partition does not support FIPS"},
        {params("x-1", false, true),
         "error: DualStack is enabled but this partition does not support DualStack"},
        {params("x-1"), "https://oidc.x-1.d"},
    };
    // Must run before the table is moved into the resolver below; after the move it may no longer
    // be read.
    for (const auto& [p, expected] : cases) EXPECT_EQ(resolve(p, *table), expected);
    // No default partition: an unmatched region fails with the lookup's diagnostic as source.
    const config::endpoint::DefaultResolver resolver(std::move(table));
    // Region y does not match ^x-, and unlike nowhere-9 with the built-in table it has no
    // partition to fall back on.
    auto unmatched = resolver.resolve_endpoint(params("y"));
    ASSERT_FALSE(unmatched.has_value());
    EXPECT_EQ(orv_kestro_types::display_chain(*unmatched.error()),
              "No rules matched these parameters. This is a bug. Params { region: Some(\"y\"), "
              "use_dual_stack: false, "
              "use_fips: false, endpoint: None }: no ORV partition!");
}

TEST(SsoOidcEndpoint, RegionLabelsAreCheckedWhenParamsAreBuilt) {
    // A DNS label holds at most 63 characters, so this is the longest valid one and a single
    // character more must fail.
    const std::string label63(63, 'a');
    // The limit applies to each dot-separated label and not to the whole name: "a." plus 63
    // characters passes with 65. Empty labels and a leading hyphen fail in any position tested,
    // while the non-ASCII letter in the last row is accepted.
    const std::pair<std::string, bool> cases[] = {
        {label63, true}, {label63 + "a", false}, {"a." + label63, true}, {"", false},   {"-a", false},
        {"a.-b", false}, {"a..b", false},        {".a", false},          {"a.", false}, {"\xc3\xbc-1", true},
    };
    for (const auto& [region, ok] : cases) {
        // The setter takes any text and the verdict comes from build(), so a bad region shows up
        // only there.
        auto built = config::endpoint::ParamsBuilder().region(region).build();
        EXPECT_EQ(built.has_value(), ok) << region;
        if (!built) {
            EXPECT_EQ(built.error().display(),
                      "invalid value for field: `region` - must be a valid host label");
        }
    }
    // A region that was never set passes, unlike an empty one. Only a region that is present is
    // checked, and a missing one is left to the endpoint rules.
    EXPECT_EQ(orv_kestro_types::debug::to_string(config::endpoint::ParamsBuilder().build().value()),
              "Params { region: None, use_dual_stack: false, use_fips: false, endpoint: None }");
}

}  // namespace
}  // namespace orv_sdk_ssooidc::client_test
