// The portal client end to end through the scripted HTTP client (the unsigned request on the wire,
// retries by the classifiers, replies and errors), its construction from the shared configuration
// and the plugin, interceptor and classifier lists of a call.
#include <gtest/gtest.h>

#include <algorithm>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/service_client.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_runtime/auth.hpp"
#include "orv_runtime/user_agent.hpp"
#include "orv_sdk_sso/client.hpp"

namespace orv_sdk_sso::client_test {
namespace {

namespace api = orv_kestro_runtime_api::client;
namespace op = operation::get_role_credentials;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using orv_kestro_runtime::test_support::SeenRequest;
using orv_kestro_test_util::header_of;
using orv_kestro_test_util::plugin_names;
using orv_types::region::Region;
using namespace std::chrono_literals;

const auto kStart = std::chrono::system_clock::time_point{} + 1704110400s;  // 2024-01-01T12:00:00Z
// A complete success reply. Its expiration, 1704114000000 ms, is 1704114000 s and so 3600 s after
// kStart: the credentials last one hour on the test clock.
const std::string kOk = R"({"roleCredentials":{"accessKeyId":"ASIAPORTAL","secretAccessKey":"portalsecret",)"
                        R"("sessionToken":"portaltoken",)"
                        R"("expiration":1704114000000}})";

// One client with everything it touches faked: time, sleep and HTTP. Declaration order matters,
// because `sleep` is built from `clock`, and `client` comes last so that it is destroyed before
// the fakes.
struct PortalRig {
    orv_kestro_test_util::ManualClock clock{kStart};
    orv_kestro_test_util::InstantSleep sleep{clock};
    FakeHttpClient http;
    // Optional because the client can be made only after the constructor's body has filled in the
    // builder.
    std::optional<Client> client;

    // Each scripted reply answers one request in turn. Passing nullopt for the region leaves it
    // unset, which the tests for missing regions rely on.
    explicit PortalRig(std::vector<ScriptedReply> replies,
                       std::vector<orv_kestro_test_util::ReplyHeaders::Headers> headers = {},
                       std::optional<std::string> region = "us-north-1",
                       std::optional<std::string> endpoint = std::nullopt)
        : http(std::move(replies)) {
        config::Builder b;
        b.set_region(region ? std::optional(Region(*region)) : std::nullopt);
        b.set_endpoint_url(endpoint);
        // Credentials exist, but the portal's operation must not be signed with them.
        b.set_credentials_provider(
            orv_credential_types::SharedCredentialsProvider(orv_credential_types::Credentials(
                "TESTKEYID0001", "testsecret", std::string("basetoken"), std::nullopt, "test")));
        // Must come before the build below: it puts the fake HTTP client, the clock and the sleep
        // into the builder.
        orv_kestro_test_util::wire_test_client(b, api::http_client::SharedHttpClient(http), clock, sleep,
                                               std::move(headers));
        client = Client::from_conf(std::move(b).build());
    }
    // Reads through the fake's state, where the requests sent by the client are recorded; this is
    // how a test sees what went out.
    const std::vector<SeenRequest>& requests() const { return http.state()->requests; }

    // Runs the call to its end on the calling thread, including retries, with fixed names so that
    // only the token varies between tests.
    op::SendResult send(std::string_view token = "bearer-tok") {
        return orv_kestro_test_util::block_on(client->get_role_credentials()
                                                  .role_name("Admin")
                                                  .account_id("123456789012")
                                                  .access_token(token)
                                                  .send());
    }
};

// Turns a result into one comparable text: "<ok>", "service: " plus the modelled or unhandled
// error, or the whole error chain when the failure is not a service error, such as a request that
// could not be built.
std::string failure(const op::SendResult& r) {
    if (r) return "<ok>";
    if (const auto* service = r.error().as_service_error()) return "service: " + service->display();
    return orv_kestro_types::display_chain(r.error());
}

TEST(PortalCall, UnsignedGetWithTheBearerToken) {
    // The request id is supplied as a header of the reply, apart from the JSON body.
    PortalRig rig({ScriptedReply::response(200, kOk)}, {{{"x-vlrn-requestid", "req-1"}}});
    auto out = rig.send();
    ASSERT_TRUE(out.has_value()) << failure(out);
    // ASSERT and not EXPECT, because the next line takes element 0.
    ASSERT_EQ(rig.requests().size(), 1u);
    const auto& r = rig.requests()[0];
    EXPECT_EQ(r.method, "GET");
    // Compared as a whole, so it pins the host, the path and the order of the query, role_name
    // before account_id.
    EXPECT_EQ(
        r.uri,
        "https://portal.sso.us-north-1.orvcloud.example/federation/credentials?role_name=Admin&account_id="
        "123456789012");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(header_of(r, "x-vlr-sso_bearer_token"), "bearer-tok");
    // The rig's credentials include a session token, so a signed request would carry headers from
    // this list; their absence shows that the operation went out with "noAuth".
    for (const char* signing :
         {"authorization", "x-vlr-date", "x-vlr-security-token", "x-vlr-content-sha256"})
        EXPECT_EQ(r.count(signing), 0u) << signing;
    // The spaces around the text make it match a complete entry. It joins kApiServiceId and
    // kApiVersion, so changing either constant means changing this line.
    EXPECT_NE(header_of(r, "x-vlr-user-agent").find(" api/sso/1.96.0 "), std::string::npos)
        << header_of(r, "x-vlr-user-agent");
    ASSERT_TRUE(out->role_credentials);
    EXPECT_EQ(out->role_credentials->access_key_id, "ASIAPORTAL");
    EXPECT_EQ(out->role_credentials->secret_access_key->expose(), "portalsecret");
    EXPECT_EQ(out->role_credentials->expiration, 1704114000000);
    // The id from the reply's header ends up in the output beside the parsed credentials.
    EXPECT_EQ(out->_request_id, "req-1");
}

TEST(PortalCall, RetriesFollowTheClassifiers) {
    // The status is 400 throughout, so when such a reply is retried the reason must be the error
    // code and not the status.
    const auto throttled = [](std::string_view code) {
        return ScriptedReply::response(400, R"({"__type":")" + std::string(code) + R"("})");
    };
    // Each row scripts the replies and states the final result and the number of requests. A row
    // with one reply and one request shows a final failure; one with two replies and "<ok>" shows
    // that a single retry was enough.
    const struct {
        const char* name;
        std::vector<ScriptedReply> replies;
        std::vector<orv_kestro_test_util::ReplyHeaders::Headers> headers;
        std::string failure;
        std::size_t requests;
        // Set only where the reply dictates the wait. The "250" in x-vlr-retry-after is expected
        // as 250ms, so that header counts milliseconds, not seconds.
        std::optional<std::chrono::nanoseconds> first_delay;
    } cases[] = {
        {"too many requests waits the retry-after, then success",
         {ScriptedReply::response(429, R"({"message":"slow down"})"), ScriptedReply::response(200, kOk)},
         {{{"x-vlrn-errortype", "TooManyRequestsException"}, {"x-vlr-retry-after", "250"}}},
         "<ok>",
         2,
         250ms},
        {"always too many requests",
         {throttled("TooManyRequestsException"), throttled("TooManyRequestsException"),
          throttled("TooManyRequestsException")},
         {},
         "service: TooManyRequestsException",
         3,
         std::nullopt},
        {"an unmodelled throttling code",
         {throttled("ThrottlingException"), ScriptedReply::response(200, kOk)},
         {},
         "<ok>",
         2,
         std::nullopt},
        {"a throttling code in other case is final",
         {throttled("throttlingexception")},
         {},
         "service: unhandled error (throttlingexception)",
         1,
         std::nullopt},
        {"request time-outs are transient",
         {throttled("RequestTimeoutException"), ScriptedReply::response(200, kOk)},
         {},
         "<ok>",
         2,
         std::nullopt},
        {"503 with an unknown code",
         {ScriptedReply::response(503, R"({"__type":"Odd"})"), ScriptedReply::response(200, kOk)},
         {},
         "<ok>",
         2,
         std::nullopt},
        {"501 is final",
         {ScriptedReply::response(501, R"({"__type":"Odd"})")},
         {},
         "service: unhandled error (Odd)",
         1,
         std::nullopt},
        {"500 without a code",
         {ScriptedReply::response(500), ScriptedReply::response(200, kOk)},
         {},
         "<ok>",
         2,
         std::nullopt},
        {"an I/O failure",
         {ScriptedReply::io_error(), ScriptedReply::response(200, kOk)},
         {},
         "<ok>",
         2,
         std::nullopt},
        {"unauthorized is final",
         {ScriptedReply::response(403, R"({"message":"Session token not found or invalid"})")},
         {{{"x-vlrn-errortype", "UnauthorizedException:http://internal.example/"}}},
         "service: UnauthorizedException: Session token not found or invalid",
         1,
         std::nullopt},
        {"an unreadable success is final",
         {ScriptedReply::response(200, R"({"roleCredentials":{"expiration":1.5}})")},
         {},
         "service: unhandled error",
         1,
         std::nullopt},
    };
    // The two 5xx rows with the code "Odd" differ only in status: 503 is retried and 501 is not,
    // so an unknown code leaves the decision to the status. The row with three throttling replies
    // ends after the third request and returns that last error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row, since scripted replies, recorded requests and the clock would
        // otherwise carry over.
        PortalRig rig(c.replies, c.headers);
        EXPECT_EQ(failure(rig.send()), c.failure);
        EXPECT_EQ(rig.requests().size(), c.requests);
        // The delay is looked for among all requested sleeps, because other parts of the client
        // may sleep through the same fake.
        if (c.first_delay) {
            const auto asked = rig.sleep.requested();
            EXPECT_NE(std::find(asked.begin(), asked.end(), *c.first_delay), asked.end())
                << orv_kestro_types::debug::to_string(asked);
        }
        // Every attempt carries the same request.
        for (const auto& r : rig.requests()) EXPECT_EQ(header_of(r, "x-vlr-sso_bearer_token"), "bearer-tok");
    }
}

TEST(PortalCall, ErrorsKeepTheRawReplyButNeverPrintItsSecrets) {
    // The secret comes before the faulty member: by the time "soon" is refused as a number, the
    // reader has already taken in "portalsecret". That makes this the case where a leak into the
    // error would show.
    const std::string unreadable =
        R"({"roleCredentials":{"accessKeyId":"ASIAPORTAL","secretAccessKey":"portalsecret",)"
        R"("expiration":"soon"}})";
    PortalRig rig({ScriptedReply::response(200, unreadable)});
    auto out = rig.send();
    ASSERT_FALSE(out.has_value());
    // The two pointer checks must hold before the body is dereferenced below.
    ASSERT_NE(out.error().raw_response(), nullptr);
    ASSERT_NE(out.error().raw_response()->body().bytes(), nullptr);
    // The raw body stays available byte for byte to code that asks for it; only the printed forms
    // hide it.
    EXPECT_EQ(out.error().raw_response()->body().bytes()->view(), unreadable);
    const std::string debug = out.error().debug();
    EXPECT_EQ(debug.find("portalsecret"), std::string::npos) << debug;
    // The body field must still be present in redacted form. Searching for the secret alone would
    // also pass if the body were not printed at all.
    EXPECT_NE(debug.find("body: \"*** Sensitive Data Redacted ***\""), std::string::npos) << debug;
    // The chain includes the sources, here the JSON reader's error, so it checks that the parser
    // does not quote the secret either.
    const std::string chain =
        orv_kestro_runtime_api::client::result::ErrorChainDisplay(out.error()).to_string();
    EXPECT_EQ(chain.find("portalsecret"), std::string::npos) << chain;
    EXPECT_EQ(chain.find("bearer-tok"), std::string::npos) << chain;
}

TEST(PortalCall, RefusedInputsSendNothing) {
    // Each row fails at a different step: writing the header, building the endpoint parameters,
    // and resolving the endpoint without a region.
    const struct {
        const char* name;
        std::optional<std::string> region;
        std::optional<std::string> endpoint;
        std::string token;
        std::string failure;
    } cases[] = {
        {"a line feed in the token", "us-north-1", std::nullopt, "abc\ndef",
         "failed to construct request: invalid field in input: access_token (details: `*** Sensitive Data "
         "Redacted "
         "***` cannot be used as a header value: failed to parse header value)"},
        {"a region that is no host label", "bad_region!", std::nullopt, "t",
         "failed to construct request: endpoint params could not be built: invalid value for field: `region` "
         "- must "
         "be a valid host label"},
        {"no region and no endpoint", std::nullopt, std::nullopt, "t",
         "dispatch failure: Invalid Configuration: Missing Region"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good reply is scripted on purpose: if a refused input were sent after all, the call
        // would succeed and the checks below would fail.
        PortalRig rig({ScriptedReply::response(200, kOk)}, {}, c.region, c.endpoint);
        auto out = rig.send(c.token);
        const std::string text = failure(out);
        // Only the text after the first ": " is compared, so "dispatch failure: Invalid
        // Configuration: Missing Region" is searched for as "Invalid Configuration: Missing
        // Region". The leading phrase in the table is therefore not checked.
        EXPECT_NE(text.find(c.failure.substr(c.failure.find(": ") + 2)), std::string::npos) << text;
        EXPECT_TRUE(rig.requests().empty());
        // "abc" is the start of the refused token, so this matters in the first row; in the others
        // it holds trivially.
        EXPECT_EQ(text.find("abc"), std::string::npos);
        if (!out) {
            EXPECT_EQ(out.error().debug().find("abc"), std::string::npos);
        }
    }
}

// ---- construction

struct FixedSettings final : orv_types::service_config::ServiceSettingLoader {
    // Returned for whatever key is asked, so the recorded keys, not the answer, show which setting
    // was looked up.
    std::optional<std::string> value;
    // Mutable because load_config is const in the interface yet has to record its calls.
    mutable std::vector<std::string> asked;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FixedSettings"); }
    std::optional<std::string> load_config(
        const orv_types::service_config::ServiceSettingKey& key) const override {
        asked.push_back(std::string(key.service_id) + "|" + std::string(key.profile_key) + "|" +
                        std::string(key.env));
        return value;
    }
};

TEST(PortalConstruction, SettingsFromTheSharedConfiguration) {
    using orv_kestro_types::timeout::TimeoutConfig;
    using orv_kestro_types::timeout::TimeoutSetting;
    // Only the connect time-out is set, so the checks further down can tell a copied value from
    // one filled in by default.
    TimeoutConfig connect_only;
    connect_only.connect_timeout = TimeoutSetting::set(3s);
    auto settings = std::make_shared<FixedSettings>();
    settings->value = "http://127.0.0.1:9/";
    auto b = orv_types::sdk_config::SdkConfig::builder()
                 .region(Region("xx-test-2"))
                 .service_config(settings)
                 .behavior_version(orv_kestro_types::BehaviorVersion::latest());
    b.set_timeout_config(connect_only);
    b.set_endpoint_url(std::string("http://shared"));
    // The origin decides precedence: a URL from a shared environment variable gives way to the
    // service's own setting, while one set in code does not.
    b.insert_origin("endpoint_url",
                    orv_types::origin::Origin::environment_variable(orv_types::origin::OriginScope::Shared));
    auto conf = config::Builder::from(std::move(b).build()).build();
    // Exactly one lookup is expected. This check has to stay ahead of the second builder, which
    // uses the same settings object and could add to the list.
    EXPECT_EQ(settings->asked, (std::vector<std::string>{"SSO|endpoint_url|ORV_ENDPOINT_URL"}));
    EXPECT_EQ(conf.config().load<orv_types::endpoint_config::EndpointUrl>()->value, "http://127.0.0.1:9/");
    EXPECT_EQ(conf.config()->name(), "orv_sdk_sso::config::Config");
    EXPECT_EQ(conf.config().load<orv_runtime::auth::SigningName>()->value, "orvssoportal");
    // Derived from the region given to the shared configuration; no signing region is set anywhere
    // in this test.
    EXPECT_EQ(conf.config().load<orv_runtime::auth::SigningRegion>()->value, "xx-test-2");
    const auto* api_meta = conf.config().load<orv_runtime::user_agent::ApiMetadata>();
    EXPECT_EQ(api_meta->service_id, "sso");
    EXPECT_EQ(api_meta->version, "1.96.0");
    const auto* timeouts = conf.config().load<TimeoutConfig>();
    ASSERT_NE(timeouts, nullptr);
    EXPECT_EQ(timeouts->connect_timeout.duration(), 3s);
    EXPECT_TRUE(timeouts->read_timeout.is_unset());
    EXPECT_TRUE(timeouts->operation_timeout.is_unset());
    EXPECT_TRUE(timeouts->operation_attempt_timeout.is_unset());
    // The shared configuration had no retry settings, and the conversion leaves them absent
    // instead of storing a default.
    EXPECT_EQ(conf.config().load<orv_kestro_types::RetryConfig>(), nullptr);

    // An endpoint URL set in code wins over the service's own setting.
    auto programmatic = orv_types::sdk_config::SdkConfig::builder().service_config(settings);
    programmatic.set_endpoint_url(std::string("http://code"));
    programmatic.insert_origin("endpoint_url", orv_types::origin::Origin::shared_programmatic());
    EXPECT_EQ(config::Builder::from(std::move(programmatic).build())
                  .layer()
                  .load<orv_types::endpoint_config::EndpointUrl>()
                  ->value,
              "http://code");
}

TEST(PortalConstruction, PluginListsAndRetryPartition) {
    // No replies are scripted, since this test only inspects the plugins and never sends a
    // request.
    PortalRig with_region({});
    const std::string regional = orv_kestro_types::debug::to_string(with_region.client->runtime_plugins());
    // The partition name is kRetryPartition joined to the region with a hyphen; the quotes in the
    // search make it match the whole name.
    EXPECT_NE(regional.find("\"sso-us-north-1\""), std::string::npos);
    const auto names = plugin_names(with_region.client->runtime_plugins().client_plugins());
    // Guards the `end() - 5` below, which would step before the start of a shorter list.
    ASSERT_GE(names.size(), 5u);
    // Only the last five are pinned, so plugins placed ahead of them do not affect the test.
    EXPECT_EQ(
        std::vector<std::string>(names.end() - 5, names.end()),
        (std::vector<std::string>{"ServiceRuntimePlugin", "EnforceContentLengthRuntimePlugin",
                                  "StaticRuntimePlugin", "NoAuthRuntimePlugin", "MetricsRuntimePlugin"}))
        << orv_kestro_types::debug::to_string(names);

    PortalRig without_region({}, {}, std::nullopt);
    const std::string bare = orv_kestro_types::debug::to_string(without_region.client->runtime_plugins());
    EXPECT_NE(bare.find("\"sso\""), std::string::npos);
    // Together with the line above: the name is the bare "sso", with no trailing hyphen where the
    // region would stand.
    EXPECT_EQ(bare.find("\"sso-"), std::string::npos);
    EXPECT_EQ(without_region.client->config().config().load<orv_runtime::auth::SigningRegion>(), nullptr);

    // An override: its plugins by their order around the operation, its layer with a signing region.
    using api::runtime_plugin::PluginOrder;
    config::Builder over;
    over.set_region(Region("zz-1"));
    // Pushed in the reverse of their order values, Overrides before Defaults, so the expected list
    // can only come from sorting and not from insertion.
    over.push_runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
        api::runtime_plugin::StaticRuntimePlugin().with_order(PluginOrder::Overrides)));
    over.push_runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
        api::runtime_plugin::StaticRuntimePlugin().with_order(PluginOrder::Defaults)));
    auto call = op::GetRoleCredentials::operation_runtime_plugins(
        with_region.client->runtime_plugins(), with_region.client->config(), std::move(over));
    // One pushed plugin lands on each side of the operation, whose own order is Overrides as well.
    // Both print the same name, so the list shows their places but not which is which. The
    // override's layer comes last.
    EXPECT_EQ(plugin_names(call.operation_plugins()),
              (std::vector<std::string>{"StaticRuntimePlugin", "GetRoleCredentials", "StaticRuntimePlugin",
                                        "ConfigOverrideRuntimePlugin"}));
    auto layer = call.operation_plugins().back().config();
    ASSERT_TRUE(layer);
    EXPECT_EQ((*layer)->name(), "orv_sdk_sso::config::ConfigOverrideRuntimePlugin");
    // Taken from the override's region "zz-1", not from the client's "us-north-1".
    EXPECT_EQ(layer->load<orv_runtime::auth::SigningRegion>()->value, "zz-1");
    // The counterpart: an override without a region stores no signing region in its layer.
    config::ConfigOverrideRuntimePlugin no_region{config::Builder()};
    EXPECT_EQ(no_region.config()->load<orv_runtime::auth::SigningRegion>(), nullptr);
}

TEST(PortalConstruction, InterceptorAndClassifierOrderOfACall) {
    PortalRig rig({});
    auto call = op::GetRoleCredentials::operation_runtime_plugins(rig.client->runtime_plugins(),
                                                                  rig.client->config(), std::nullopt);
    // Passed to the component build and used again as the bag for the resolver calls at the end of
    // the test.
    orv_kestro_types::config_bag::ConfigBag bag;
    auto built = orv_kestro_test_util::call_components(call, bag);
    ASSERT_TRUE(built.has_value()) << built.error();
    std::vector<std::string> interceptors;
    for (const auto& i : built->interceptors()) {
        const std::string_view name = i.name();
        // Belongs to the rig's own wiring for scripted headers, not to the client, so it is left
        // out before the order is compared.
        if (name == "ReplyHeaders") continue;
        interceptors.emplace_back(name);
    }
    // Within the service plugin and the operation plugin, registration order is hook order.
    const std::vector<std::string> service = {"ConnectionPoisoningInterceptor",
                                              "RetryModeFeatureTrackerInterceptor",
                                              "ServiceClockSkewInterceptor",
                                              "RequestInfoInterceptor",
                                              "UserAgentInterceptor",
                                              "InvocationIdInterceptor",
                                              "RecursionDetectionInterceptor",
                                              "EndpointOverrideFeatureTrackerInterceptor",
                                              "ObservabilityFeatureTrackerInterceptor"};
    const std::vector<std::string> own = {"StalledStreamProtectionInterceptor",
                                          "GetRoleCredentialsEndpointParamsInterceptor"};
    // Looks for the nine names as one unbroken run, so an interceptor slipped in between them or a
    // swapped pair fails, while the run may start anywhere.
    auto at = std::search(interceptors.begin(), interceptors.end(), service.begin(), service.end());
    EXPECT_NE(at, interceptors.end()) << orv_kestro_types::debug::to_string(interceptors);
    // The operation's own two must close the list, after those of the service plugin.
    EXPECT_EQ(std::vector<std::string>(interceptors.end() - 2, interceptors.end()), own)
        << orv_kestro_types::debug::to_string(interceptors);
    std::vector<std::string_view> classifiers;
    for (const auto& c : built->retry_classifiers()) classifiers.push_back(c.name());
    // Compared in full and in order, so adding, dropping or moving a classifier shows up here.
    EXPECT_EQ(classifiers,
              (std::vector<std::string_view>{"HTTP Status Code", "ORV Error Code",
                                             "Errors Modeled As Retryable", "Retryable Kestro Errors"}));

    // The auth options of the call, from the client's resolver.
    auto resolver = built->auth_scheme_option_resolver();
    // The cases below run on this instance, not on the resolver fetched from the built components.
    const config::auth::DefaultAuthSchemeResolver own_resolver;
    // Names are matched exactly: "getrolecredentials" in lower case and the empty name both fall
    // through to "sigv4".
    const std::pair<std::string, std::string> cases[] = {
        {"GetRoleCredentials", "noAuth"}, {"ListAccountRoles", "noAuth"},
        {"ListAccounts", "noAuth"},       {"Logout", "noAuth"},
        {"getrolecredentials", "sigv4"},  {"", "sigv4"},
    };
    for (const auto& [name, scheme] : cases) {
        auto options = orv_kestro_test_util::block_on(own_resolver.resolve_auth_scheme_options_v2(
            api::auth::AuthSchemeOptionResolverParams(config::auth::Params{name}), bag, *built));
        ASSERT_TRUE(options.has_value());
        // ASSERT, because the next line reads element 0; each operation has a single option and no
        // fallback scheme.
        ASSERT_EQ(options->size(), 1u) << name;
        EXPECT_EQ(options->at(0).scheme_id().text(), scheme) << name;
    }
    // The same operation name, but wrapped as a plain string in place of config::auth::Params: the
    // type is checked, and a mismatch comes back as an error value instead of defaulting to
    // "sigv4".
    auto wrong = orv_kestro_test_util::block_on(own_resolver.resolve_auth_scheme_options_v2(
        api::auth::AuthSchemeOptionResolverParams(std::string("GetRoleCredentials")), bag, *built));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error()->display(), "params of expected type was not present");
    (void)resolver;
}

}  // namespace
}  // namespace orv_sdk_sso::client_test
