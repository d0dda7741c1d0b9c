// The client end to end through the scripted HTTP client: the request on the wire, its signature
// and metadata, retries by the classifiers, the reply and error readers, the plugin lists.
#include <gtest/gtest.h>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/service_client.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_sdk_keyvorav2/client.hpp"

namespace orv_sdk_keyvorav2::client_test {
namespace {

namespace api = orv_kestro_runtime_api::client;
using operation::describe_clusters::DescribeClustersFluentBuilder;
using operation::describe_clusters::SendResult;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using orv_kestro_runtime::test_support::SeenRequest;
using orv_kestro_test_util::header_of;
using orv_kestro_test_util::plugin_names;
using namespace std::chrono_literals;

// The request date and the date in the credential scope checked below both derive from this
// instant, so changing it means changing those expected strings.
const auto kStart = std::chrono::system_clock::time_point{} + 1704110400s;  // 2024-01-01T12:00:00Z

// One client wired to a scripted HTTP client and a manual clock. Members are initialised in
// declaration order, so clock must stay above sleep, which is built from it. The client is
// optional because it is built in the constructor's body, once the other members exist.
struct Rig {
    orv_kestro_test_util::ManualClock clock{kStart};
    orv_kestro_test_util::InstantSleep sleep{clock};
    FakeHttpClient http;
    std::optional<Client> client;

    // A region of std::nullopt builds a client without a region, which is different from leaving
    // the argument out and getting us-north-1.
    explicit Rig(std::vector<ScriptedReply> replies, std::optional<std::string> region = "us-north-1",
                 std::optional<std::string> endpoint = std::nullopt,
                 std::vector<orv_kestro_test_util::ReplyHeaders::Headers> headers = {})
        : http(std::move(replies)) {
        client = Client::from_conf(builder(region, endpoint, std::move(headers)).build());
    }

    config::Builder builder(std::optional<std::string> region, std::optional<std::string> endpoint,
                            std::vector<orv_kestro_test_util::ReplyHeaders::Headers> headers) {
        config::Builder b;
        // The setter is called even without a region, passing an empty optional, so the same path
        // serves the missing-region test.
        b.set_region(region ? std::optional(orv_types::region::Region(*region)) : std::nullopt);
        b.set_endpoint_url(endpoint);
        // Fixed credentials keep the signing step local. The key id reappears in the Credential
        // part of the authorization header that the first test compares.
        b.set_credentials_provider(
            orv_credential_types::SharedCredentialsProvider(orv_credential_types::Credentials(
                "TESTKEYID0001", "testsecret", std::nullopt, std::nullopt, "test")));
        // Hands over the scripted HTTP client together with the rig's clock and sleep, so that
        // signing dates come from kStart and not from the machine's time.
        orv_kestro_test_util::wire_test_client(b, api::http_client::SharedHttpClient(http), clock, sleep,
                                               std::move(headers));
        return b;
    }

    // Runs one call to its end on the calling thread. The default id matters to the first test,
    // whose expected body and content length of 43 are built on it.
    SendResult send(std::string cluster_id = "cluster-abcd") {
        return orv_kestro_test_util::block_on(
            DescribeClustersFluentBuilder::send(client->describe_clusters().set_filters(
                operation::describe_clusters::Filters{{"clusterIds", {cluster_id}}})));
    }
    // The client was given a handle made from http, yet its requests are read back through the
    // rig's own http: both look at the same state. This returns a reference into that state, so an
    // element reference should not be kept across another send().
    const std::vector<SeenRequest>& requests() const { return http.state()->requests; }
};

/// The failure as the tool shows it: the envelope's kind and the service error's display.
std::string failure(const SendResult& r) {
    // Success gets a text of its own, so a table row can state either outcome as one string.
    if (r) return "<ok>";
    using Kind = operation::describe_clusters::SdkError::Kind;
    // Construction and dispatch failures show the whole chain of causes, while a service error
    // shows just its own display text. The switch has no default; a kind outside it ends at "?".
    switch (r.error().kind()) {
        case Kind::ConstructionFailure:
            return "construction: " +
                   orv_kestro_types::display_chain(*r.error().as_construction_failure()->source);
        case Kind::TimeoutError:
            return "timeout";
        case Kind::DispatchFailure:
            return "dispatch: " + orv_kestro_types::display_chain(r.error().as_dispatch_failure()->source);
        case Kind::ResponseError:
            return "response";
        case Kind::ServiceError:
            return "service: " + r.error().as_service_error()->display();
    }
    return "?";
}

// One successful call, checked from the bytes sent to the fields read back.
TEST(DescribeClustersCall, RequestOnTheWireIsSignedJsonWithTheStandardMetadata) {
    Rig rig({ScriptedReply::response(
        200, R"({"Clusters":[{"ClusterId":"cluster-abcd","Hsms":[{"HsmId":"h1","EniIp":"10.0.0.5",)"
             R"("State":"ACTIVE"}]}]})")});
    auto out = rig.send();
    ASSERT_TRUE(out.has_value()) << failure(out);
    // An ASSERT, because the next line indexes the list and must not run when it is empty.
    ASSERT_EQ(rig.requests().size(), 1u);
    const auto& r = rig.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.uri, "https://keyvorav2.us-north-1.orvcloud.example/");
    // The comparison is by exact text, so it also pins the member names and the absence of spaces.
    // These are the 43 bytes that content-length reports below.
    EXPECT_EQ(r.body, R"({"Filters":{"clusterIds":["cluster-abcd"]}})");
    EXPECT_EQ(header_of(r, "content-type"), "application/x-vlr-json-1.1");
    EXPECT_EQ(header_of(r, "x-vlr-target"), "TovinApiService.DescribeClusters");
    EXPECT_EQ(header_of(r, "content-length"), "43");
    // The body hash is not sent as a header, which agrees with the SignedHeaders list below, where
    // it does not appear either.
    EXPECT_EQ(r.count("x-vlr-content-sha256"), 0u);
    EXPECT_EQ(header_of(r, "vlr-sdk-request"), "attempt=1; max=3");
    // The prefix stops before the last digit of the seconds, so a clock that has moved on by up to
    // nine seconds still passes.
    EXPECT_TRUE(header_of(r, "x-vlr-date").starts_with("20240101T12000")) << header_of(r, "x-vlr-date");
    // The scope carries the date of kStart, the rig's region and the signing name "keyvora", which
    // differs from the "keyvorav2" in the host name. The signed headers are listed in alphabetical
    // order, and the vlr-sdk-request header is not among them. The signature's value is left open.
    EXPECT_TRUE(header_of(r, "authorization")
                    .starts_with(
                        "ORV4-HMAC-SHA256 Credential=TESTKEYID0001/20240101/us-north-1/keyvora/orv4_request, "
                        "SignedHeaders=content-length;content-type;host;x-vlr-date;x-vlr-target;"
                        "x-vlr-user-agent, Signature="))
        << header_of(r, "authorization");
    // Compared at both ends because the language version in the middle depends on the compiler.
    const std::string ua = header_of(r, "x-vlr-user-agent");
    EXPECT_TRUE(ua.starts_with("orv-sdk-cpp/1.3.14 ua/2.1 api/keyvorav2/1.99.0 os/linux lang/cpp/")) << ua;
    EXPECT_TRUE(ua.ends_with(" m/E")) << ua;

    ASSERT_TRUE(out->clusters);
    ASSERT_EQ(out->clusters->size(), 1u);
    // at() throws if the inner list is empty, which fails the test instead of reading past its
    // end. The state arrives as the text "ACTIVE" and is compared as the enum value.
    EXPECT_EQ(out->clusters->at(0).hsms->at(0).eni_ip, "10.0.0.5");
    EXPECT_EQ(out->clusters->at(0).hsms->at(0).state, types::HsmState::Kind::Active);
}

// The given address replaces the host derived from the region, and gains just the path "/". The
// region still counts, because the signature's scope needs it.
TEST(DescribeClustersCall, ExplicitEndpointIsUsedVerbatimAndCountedInTheUserAgent) {
    Rig rig({ScriptedReply::response(200, "{}")}, "xx-test-2", "http://127.0.0.1:8080");
    auto out = rig.send();
    ASSERT_TRUE(out.has_value()) << failure(out);
    const auto& r = rig.requests().at(0);
    EXPECT_EQ(r.uri, "http://127.0.0.1:8080/");
    // Compared with the call above, whose list ends in "m/E", the explicit endpoint adds "N".
    EXPECT_TRUE(header_of(r, "x-vlr-user-agent").ends_with(" m/E,N")) << header_of(r, "x-vlr-user-agent");
    EXPECT_TRUE(header_of(r, "authorization").find("/xx-test-2/keyvora/orv4_request") != std::string::npos);
    // A reply without a Clusters member leaves the field unset, which is not the same as an empty
    // list.
    EXPECT_FALSE(out->clusters);
}

// Each row scripts the replies in order and states the outcome and the number of requests. Three
// is the ceiling: rows that keep failing in a retryable way stop there and report the last
// failure, while access denied, the HTML body and the unreadable success stop after one.
TEST(DescribeClustersCall, RetriesFollowTheClassifiers) {
    const std::string ok = R"({"Clusters":[]})";
    // Sent with status 400, so it is the error code and not the status that leads to the retry.
    const std::string throttled = R"({"__type":"ThrottlingException"})";
    const struct {
        const char* name;
        std::vector<ScriptedReply> replies;
        std::vector<orv_kestro_test_util::ReplyHeaders::Headers> headers;
        // Compared as a prefix of the real text, so a row may leave out the end of a long message.
        std::string failure;
        // Counts first attempt and retries together. The unreadable success has an Hsm without an
        // HsmId, the field HsmBuilder::build() insists on; a 200 reply thus becomes a service
        // error and is not repeated.
        std::size_t requests;
    } cases[] = {
        {"503 then success", {ScriptedReply::response(503), ScriptedReply::response(200, ok)}, {}, "<ok>", 2},
        {"internal failure three times",
         {ScriptedReply::response(500, R"({"__type":"KeyvoraInternalFailureException","message":"boom"})"),
          ScriptedReply::response(500, R"({"__type":"KeyvoraInternalFailureException","message":"boom"})"),
          ScriptedReply::response(500, R"({"__type":"KeyvoraInternalFailureException","message":"boom"})")},
         {},
         "service: KeyvoraInternalFailureException: boom",
         3},
        {"throttled with retry-after, then success",
         {ScriptedReply::response(400, throttled), ScriptedReply::response(200, ok)},
         {{{"x-vlr-retry-after", "200"}}},
         "<ok>",
         2},
        {"always throttled",
         {ScriptedReply::response(400, throttled), ScriptedReply::response(400, throttled),
          ScriptedReply::response(400, throttled)},
         {},
         "service: unhandled error (ThrottlingException)",
         3},
        {"access denied is final",
         {ScriptedReply::response(400, R"({"__type":"ns#KeyvoraAccessDeniedException","message":"denied"})")},
         {},
         "service: KeyvoraAccessDeniedException: denied",
         1},
        {"unreadable success is final",
         {ScriptedReply::response(200, R"({"Clusters":[{"Hsms":[{"EniIp":"1.2.3.4"}]}]})")},
         {},
         "service: unhandled error",
         1},
        {"html error body", {ScriptedReply::response(400, "<html>")}, {}, "service: unhandled error", 1},
        {"i/o failure three times",
         {ScriptedReply::io_error(), ScriptedReply::io_error(), ScriptedReply::io_error()},
         {},
         "dispatch: io error",
         3},
    };
    for (const auto& c : cases) {
        // A fresh rig for each row keeps scripted replies, clock and recorded requests from
        // leaking into the next one.
        Rig rig(c.replies, "us-north-1", std::nullopt, c.headers);
        auto out = rig.send();
        EXPECT_EQ(failure(out).substr(0, c.failure.size()), c.failure) << c.name;
        EXPECT_EQ(rig.requests().size(), c.requests) << c.name;
        // With a single request there is no retry whose headers could be compared.
        if (rig.requests().size() > 1) {
            // One invocation id for the whole call; attempts counted.
            const auto& last = rig.requests().back();
            EXPECT_EQ(header_of(last, "vlr-sdk-invocation-id"),
                      header_of(rig.requests()[0], "vlr-sdk-invocation-id"));
            // ends_with leaves room for text ahead of the attempt number, which the first
            // attempt's exact value above does not have. After three requests the header must end
            // in "attempt=3; max=3".
            EXPECT_TRUE(header_of(last, "vlr-sdk-request")
                            .ends_with("attempt=" + std::to_string(rig.requests().size()) + "; max=3"))
                << c.name << ": " << header_of(last, "vlr-sdk-request");
        }
    }
}

TEST(DescribeClustersCall, BadRegionsFailBeforeAnyRequest) {
    {
        // No replies are scripted, because the call has to fail before it needs one. The space
        // makes the region an invalid host label.
        Rig rig({}, "xx test");
        auto out = rig.send();
        EXPECT_TRUE(failure(out).starts_with("construction: "));
        // The start and the end of the chain are checked apart, leaving the texts between them
        // free to change.
        EXPECT_TRUE(
            failure(out).ends_with("endpoint params could not be built: invalid value for field: `region` - "
                                   "must be a valid host label"))
            << failure(out);
        EXPECT_TRUE(rig.requests().empty());
    }
    {
        // No region and no endpoint: parameter building accepts this, and the endpoint rules are
        // what refuse it.
        Rig rig({}, std::nullopt);
        auto out = rig.send();
        EXPECT_NE(failure(out).find("Invalid Configuration: Missing Region"), std::string::npos)
            << failure(out);
        EXPECT_TRUE(rig.requests().empty());
    }
}

TEST(ClientConstruction, PluginOrderAndRetryPartition) {
    Rig rig({});
    std::vector<std::string> names;
    for (const auto& p : rig.client->runtime_plugins().client_plugins()) {
        // The type name is cut out of the debug text: the wrapper's name and its parenthesis go
        // first, then whatever follows the first space, brace or parenthesis.
        // "SharedRuntimePlugin(StaticRuntimePlugin { ..." becomes "StaticRuntimePlugin".
        std::string text = orv_kestro_types::debug::to_string(p);
        text = text.substr(std::string_view("SharedRuntimePlugin(").size());
        names.push_back(text.substr(0, text.find_first_of(" ({)")));
    }
    // The seven default plugins lead; then the service plugin (Defaults); then the Overrides.
    ASSERT_GE(names.size(), 5u);
    // The size check above has to come first, since stepping five back from the end of a shorter
    // vector is undefined.
    const std::vector<std::string> tail(names.end() - 5, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"ServiceRuntimePlugin", "EnforceContentLengthRuntimePlugin",
                                              "StaticRuntimePlugin", "NoAuthRuntimePlugin",
                                              "MetricsRuntimePlugin"}))
        << orv_kestro_types::debug::to_string(names);
    // Operation plugins are added for a call, so a client that has just been built has none.
    EXPECT_TRUE(rig.client->runtime_plugins().operation_plugins().empty());
    const std::string all = orv_kestro_types::debug::to_string(rig.client->runtime_plugins());
    // The retry partition is named after the service and the region.
    EXPECT_NE(all.find("keyvorav2-us-north-1"), std::string::npos);
}

// Static plugins all print the same type name, so the layer is named "own" plus the tag; that name
// is what the order checks search for in the debug text.
api::runtime_plugin::SharedRuntimePlugin ranked(api::runtime_plugin::PluginOrder order, int tag) {
    orv_kestro_types::config_bag::Layer layer("own" + std::to_string(tag));
    return api::runtime_plugin::SharedRuntimePlugin(
        api::runtime_plugin::StaticRuntimePlugin().with_order(order).with_config(std::move(layer).freeze()));
}

TEST(ClientConstruction, OwnPluginsLandByRankAndOverridesByCall) {
    using api::runtime_plugin::PluginOrder;
    orv_kestro_test_util::ManualClock clock{kStart};
    config::Builder b;
    // Needed here because the builder is not the rig's; from_conf ends the process without it, as
    // the last test shows.
    b.set_behavior_version(orv_kestro_types::BehaviorVersion::latest());
    b.set_http_client(api::http_client::SharedHttpClient(FakeHttpClient({})));
    // Pushed as nested, defaults, overrides, which is not rank order, so the result can't come
    // from the order of the pushes.
    b.push_runtime_plugin(ranked(PluginOrder::NestedComponents, 1));
    b.push_runtime_plugin(ranked(PluginOrder::Defaults, 2));
    b.push_runtime_plugin(ranked(PluginOrder::Overrides, 3));
    auto conf = std::move(b).build();
    auto first = Client::from_conf(conf);
    // A second client from the same configuration must get the same list, so building a client may
    // not add to the configuration it was given.
    auto second = Client::from_conf(conf);
    const auto names = plugin_names(first.runtime_plugins().client_plugins());
    // Counts from the end, where 1 is the last plugin, so the number of default plugins in front
    // doesn't matter.
    const auto at = [&](std::size_t from_end) { return names[names.size() - from_end]; };
    // ..., ServiceRuntimePlugin, own Defaults, EnforceContentLength, Static, NoAuth, Metrics, own Overrides,
    // own Nested
    EXPECT_EQ(at(8), "ServiceRuntimePlugin") << orv_kestro_types::debug::to_string(names);
    // The program's own plugin of rank Defaults, which lands behind the service plugin of the same
    // rank.
    EXPECT_EQ(at(7), "StaticRuntimePlugin");
    EXPECT_EQ(at(6), "EnforceContentLengthRuntimePlugin");
    EXPECT_EQ(at(3), "MetricsRuntimePlugin");
    const std::string all = orv_kestro_types::debug::to_string(first.runtime_plugins());
    // Positions in the debug text stand for positions in the list; the layer names tell the three
    // static plugins apart.
    EXPECT_LT(all.find("own2"), all.find("EnforceContentLengthRuntimePlugin"));
    EXPECT_LT(all.find("MetricsRuntimePlugin"), all.find("own3"));
    EXPECT_LT(all.find("own3"), all.find("own1"));
    // No region: the bare partition name.
    EXPECT_NE(all.find("\"keyvorav2\""), std::string::npos);
    EXPECT_EQ(plugin_names(second.runtime_plugins().client_plugins()), names);

    // A call: the operation plugin alone, or with an override's plugins and the override plugin.
    auto plain = operation::describe_clusters::DescribeClusters::operation_runtime_plugins(
        first.runtime_plugins(), first.config(), std::nullopt);
    // Without an override the call adds a single plugin, the operation's own.
    EXPECT_EQ(plugin_names(plain.operation_plugins()), (std::vector<std::string>{"DescribeClusters"}));
    config::Builder over;
    over.push_runtime_plugin(ranked(PluginOrder::Overrides, 4));
    over.push_runtime_plugin(ranked(PluginOrder::Defaults, 5));
    over.push_runtime_plugin(ranked(PluginOrder::NestedComponents, 6));
    // Rank decides against the operation's plugin too: own5 (Defaults) comes before it, own4
    // (Overrides) after it. The override's settings plugin follows own4, and own6
    // (NestedComponents) closes the list.
    auto with = operation::describe_clusters::DescribeClusters::operation_runtime_plugins(
        first.runtime_plugins(), first.config(), std::move(over));
    const std::string ops = orv_kestro_types::debug::to_string(with.operation_plugins());
    EXPECT_LT(ops.find("own5"), ops.find("DescribeClusters"));
    EXPECT_LT(ops.find("DescribeClusters"), ops.find("own4"));
    EXPECT_LT(ops.find("own4"), ops.find("ConfigOverrideRuntimePlugin"));
    EXPECT_LT(ops.find("ConfigOverrideRuntimePlugin"), ops.find("own6"));
}

TEST(ClientConstructionDeathTest, NoBehaviorVersionStopsTheProcess) {
    // The statement runs in a child process, and the text is matched against what that process
    // writes to stderr before it dies.
    EXPECT_DEATH(Client::from_conf(config::Builder().build()),
                 "Invalid client configuration: A behavior major version must be set");
}

}  // namespace
}  // namespace orv_sdk_keyvorav2::client_test
