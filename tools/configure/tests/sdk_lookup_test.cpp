// The SDK-backed lookup call: the client's failures as the tool reports them, the reply turned into
// the lookup's records, and the deadline that cancels a call the service never answers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "configure/keyvora_api_utils.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sdk_keyvorav2/client.hpp"

namespace configure::keyvora_api_utils {
namespace {

namespace api = orv_kestro_runtime_api::client;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using namespace std::chrono_literals;

// Every manual clock in these tests starts at this one fixed instant, so no outcome depends on the
// wall clock.
const auto kStart = std::chrono::system_clock::time_point{} + 1704110400s;

// Builds a client whose transport, sleeps and time all come from the test, so that a call touches
// no network and its waits follow the clock handed in. The region is taken as it is: an unusable
// one such as "xx test" passes through here and shows up only when a request is built.
orv_sdk_keyvorav2::Client make_client(const FakeHttpClient& http,
                                      orv_kestro_async::sleep::SharedAsyncSleep sleep,
                                      orv_kestro_async::time::SharedTimeSource time, std::string region) {
    orv_sdk_keyvorav2::config::Builder b;
    b.set_region(orv_types::region::Region(std::move(region)));
    b.set_behavior_version(orv_kestro_types::BehaviorVersion::latest());
    b.set_http_client(api::http_client::SharedHttpClient(http));
    b.set_sleep_impl(sleep);
    b.set_time_source(time);
    b.set_credentials_provider(orv_credential_types::SharedCredentialsProvider(
        orv_credential_types::Credentials("AKID", "secret", std::nullopt, std::nullopt, "test")));
    return orv_sdk_keyvorav2::Client::from_conf(std::move(b).build());
}

// What one lookup came to. `text` holds either the addresses, each followed by ';', or the text of
// the step that ended the lookup; `requests` counts what reached the fake transport, which makes
// retries visible.
struct Outcome {
    std::string text;
    std::size_t requests;
};

// Runs the whole lookup against scripted replies: the call, the choice of the single cluster, then
// the filtering of its addresses. The first step that fails supplies the text and the later ones
// are skipped. `region` serves twice, for the client and for the message of
// `select_single_cluster`.
Outcome look_up(std::vector<ScriptedReply> replies, std::string region = "us-north-1") {
    orv_kestro_test_util::ManualClock clock(kStart);
    // The client's own waits, such as those between retries, use this sleep and `clock`. The
    // deadline gets a separate clock that nothing advances, so waiting between tries cannot use it
    // up.
    orv_kestro_test_util::InstantSleep sleep(clock);
    orv_kestro_test_util::ManualClock deadline_clock(kStart);  // never reaches the deadline
    FakeHttpClient http(std::move(replies));
    auto api = sdk_describe_clusters_api(make_client(http, sleep.async_sleep(), clock.time_source(), region),
                                         deadline_clock.async_sleep());
    auto out = orv_kestro_test_util::block_on(api->describe_clusters(cluster_id_filter("cluster-abcd"), 10));
    std::string text;
    if (!out) {
        text = out.error().display();
    } else if (!out->clusters) {
        // A reply without a cluster list is kept apart from one with an empty list: `{}` ends
        // here, while `{"Clusters":[]}` goes on to `select_single_cluster` and gives its "Unable
        // to find" message.
        text = "no clusters";
    } else {
        auto cluster = select_single_cluster(std::move(*out->clusters), region, "cluster-abcd");
        if (!cluster) {
            text = cluster.error().display();
        } else {
            auto addresses = active_hsm_addresses(std::move(*cluster));
            if (!addresses) {
                text = addresses.error().display();
            } else {
                // Joining in the order returned makes the comparison cover order and duplicates as
                // well as content.
                for (const auto& a : *addresses) text += a + ";";
            }
        }
    }
    return {text, http.state()->requests.size()};
}

TEST(SdkLookup, RepliesAndFailuresAsTheToolReportsThem) {
    // The expected text drops the "ns#" before the error name, just as the "unknown code" case
    // reduces "Nope:x" to "Nope". A known code is shown with its message, an unknown one as an
    // unhandled error.
    const std::string access = R"({"__type":"ns#KeyvoraAccessDeniedException","message":"denied"})";
    // In the "addresses" case only HSMs a and b add an address: c repeats that of a, d and h are
    // not ACTIVE, e has no address, f has an empty one and g's ends in a newline. The unknown
    // field does no harm, and "NextToken" leads to no second request. When the filter leaves
    // nothing, as in "only bad addresses", the result is an error and not an empty list.
    const struct {
        const char* name;
        std::vector<ScriptedReply> replies;
        std::string region;
        std::string text;
        // Three scripted i/o errors use up three tries, a service error is not tried again, and
        // the bad region fails before anything is sent, so that case needs no reply.
        std::size_t requests;
    } cases[] = {
        {"addresses",
         {ScriptedReply::response(
             200, R"({"Clusters":[{"ClusterId":"cluster-abcd","Hsms":[)"
                  R"({"HsmId":"a","EniIp":"10.0.0.5","State":"ACTIVE"},{"HsmId":"b","EniIp":"10.0.0.7",)"
                  R"("State":"ACTIVE"},)"
                  R"({"HsmId":"c","EniIp":"10.0.0.5","State":"ACTIVE"},{"HsmId":"d","EniIp":"10.0.0.9",)"
                  R"("State":"DEGRADED"},)"
                  R"({"HsmId":"e","State":"ACTIVE"},{"HsmId":"f","EniIp":"","State":"ACTIVE"},)"
                  R"({"HsmId":"g","EniIp":"10.0.0.8\n","State":"ACTIVE"},{"HsmId":"h","EniIp":"10.0.0.6",)"
                  R"("State":"NEW"}],)"
                  R"("Unknown":{"x":[1]}}],"NextToken":"more"})")},
         "us-north-1",
         "10.0.0.5;10.0.0.7;",
         1},
        {"no cluster",
         {ScriptedReply::response(200, R"({"Clusters":[]})")},
         "xx-test-2",
         "Unable to find 'cluster-abcd' in 'xx-test-2'. Verify the cluster id and the region.",
         1},
        {"two clusters",
         {ScriptedReply::response(200, R"({"Clusters":[{},{}]})")},
         "us-north-1",
         "Expected only one cluster but received 2.",
         1},
        {"empty reply", {ScriptedReply::response(200, "{}")}, "us-north-1", "no clusters", 1},
        {"only bad addresses",
         {ScriptedReply::response(200,
                                  R"({"Clusters":[{"Hsms":[{"HsmId":"a","EniIp":" ","State":"ACTIVE"}]}]})")},
         "us-north-1",
         "'There must be at least one non-deleted hsm in the cluster.'",
         1},
        {"service error",
         {ScriptedReply::response(400, access)},
         "us-north-1",
         "'KeyvoraAccessDeniedException: denied'",
         1},
        {"unknown code",
         {ScriptedReply::response(400, R"({"__type":"Nope:x"})")},
         "us-north-1",
         "'unhandled error (Nope)'",
         1},
        {"unreadable success", {ScriptedReply::response(200, "[]")}, "us-north-1", "'unhandled error'", 1},
        {"i/o failures",
         {ScriptedReply::io_error(), ScriptedReply::io_error(), ScriptedReply::io_error()},
         "us-north-1",
         "'Invalid endpoint or region: dispatch failure'",
         3},
        {"bad region", {}, "xx test", "'failed to construct request'", 0},
    };
    for (const auto& c : cases) {
        auto got = look_up(c.replies, c.region);
        EXPECT_EQ(got.text, c.text) << c.name;
        EXPECT_EQ(got.requests, c.requests) << c.name;
    }
}

TEST(SdkLookup, SkippedHsmsAreLoggedWithTheServiceState) {
    orv_kestro_types::tracing::CapturingSubscriber events;
    // Must be in place before the lookup runs, or its warnings would not be captured.
    orv_kestro_types::tracing::ScopedSubscriber guard(events);
    auto got = look_up({ScriptedReply::response(
        200, R"({"Clusters":[{"Hsms":[{"HsmId":"a","EniIp":"10.0.0.1","State":"NEW"},{"HsmId":"b",)"
             R"("State":"DEGRADED"},)"
             R"({"HsmId":"c","EniIp":"10.0.0.2","State":"ACTIVE"},{"HsmId":"d"}]}]})")});
    EXPECT_EQ(got.text, "10.0.0.2;");
    std::vector<std::string> warnings;
    for (const auto& e : events.events()) {
        // Other code in the call may log too, so only events with the lookup's own target are
        // compared.
        if (e.target == "configure::keyvora_api_utils") warnings.push_back(e.message);
    }
    // One warning for each of a, b and d, in reply order. "NEW" is a state the SDK has no value
    // for and is shown with its raw text, DEGRADED is a known value, and a missing address or
    // state prints as None.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  R"(Ignoring HSM Some("10.0.0.1") with state Some(Unknown(UnknownVariantValue("NEW"))))",
                  "Ignoring HSM None with state Some(Degraded)", "Ignoring HSM None with state None"}));
}

TEST(SdkLookup, DeadlineCancelsACallThatIsNeverAnswered) {
    orv_kestro_test_util::ManualClock clock(kStart);
    // The reply would arrive after 60 seconds on the same clock that drives the deadline, so
    // within the 10 seconds the test advances, only the deadline can end the call.
    FakeHttpClient http({ScriptedReply::response(200, "{}", 60s)}, clock.async_sleep());
    auto api = sdk_describe_clusters_api(
        make_client(http, clock.async_sleep(), clock.time_source(), "us-north-1"), clock.async_sleep());
    boost::asio::io_context io;
    orv_kestro_test_util::Spawned spawned(io, api->describe_clusters(cluster_id_filter("cluster-abcd"), 10));
    // Starts the call, so that its waits are set from the starting time. Advancing the clock
    // before this poll would move the start and not the wait.
    io.poll();
    clock.advance(9s);
    io.poll();
    EXPECT_FALSE(spawned.done());
    // The total is now 10 seconds. Still pending at 9 and done at 10, the call pins the deadline
    // between the two.
    clock.advance(1s);
    io.poll();
    ASSERT_TRUE(spawned.done());
    auto out = spawned.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "'Keyvora API call timed out.'");
    EXPECT_EQ(http.state()->requests.size(), 1u);
    // The timeout must also drop the request in flight, and the single request above shows that it
    // is not followed by another try.
    EXPECT_EQ(http.state()->closed_on_cancel, 1u);
}

}  // namespace
}  // namespace configure::keyvora_api_utils
