/*
 * Runs complete operations made by OperationBuilder, with its default plugins and standard
 * retries, against a scripted HTTP client. The build helper wires together the serializer,
 * deserializer, classifier, fake client, clock and sleep, and each test then invokes the operation
 * and reads back what the fakes saw. Two of the tests also watch the retry token bucket, which
 * they look up under the operation's own service name. That works because a partition's bucket is
 * shared by name, so the name given to build and the one in RetryPartition have to match.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>

#include "orv_kestro_runtime/client/orchestrator/operation.hpp"
#include "orv_kestro_runtime/client/retries/classifiers.hpp"
#include "orv_kestro_runtime/client/retries/partition.hpp"
#include "orv_kestro_runtime/test_support/fakes.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"

namespace {

using namespace orv_kestro_runtime::client::orchestrator::operation;
using orv_kestro_runtime::test_support::FakeHttpClient;
using orv_kestro_runtime::test_support::ScriptedReply;
using std::chrono::seconds;
namespace api = orv_kestro_runtime_api::client;

struct Reply {
    std::string text;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Reply").field("text", text).finish();
    }
};
class ReplyError final : public orv_kestro_types::ErrorBase<ReplyError> {
public:
    std::string display() const override { return "unexpected reply"; }
};

// A plugin that installs the fake HTTP client.
api::runtime_plugin::SharedRuntimePlugin http_plugin(const FakeHttpClient& http) {
    return api::runtime_plugin::SharedRuntimePlugin(
        api::runtime_plugin::StaticRuntimePlugin().with_runtime_components(
            api::runtime_components::RuntimeComponentsBuilder("test_http")
                .with_http_client(api::http_client::SharedHttpClient(http))));
}

// A service name that no other test, and no other repetition of a test, in this process uses. The
// default plugins key the retry partition by the service's name, and a partition's token bucket
// lives as long as the process: each test starts with a full bucket of its own.
std::string own_service(std::string_view stem) {
    // The atomic counter hands out a different number on each call, so a repeated test gets
    // another name even with the same stem.
    static std::atomic<unsigned> next{0};
    return std::string(stem) + "-" + std::to_string(next.fetch_add(1));
}

Operation<std::string, Reply, ReplyError> build(const FakeHttpClient& http,
                                                const orv_kestro_test_util::InstantSleep& sleep,
                                                const orv_kestro_test_util::ManualClock& clock,
                                                std::uint32_t attempts, std::string service) {
    orv_kestro_types::RetryConfig retry;
    retry.max_attempts = attempts;
    // Makes the backoff predictable, so that a test can expect exact delays of 1 s and 2 s.
    retry.use_static_exponential_base = true;
    return OperationBuilder<std::string, Reply, ReplyError>()
        .service_name(std::move(service))
        .operation_name("Get")
        .endpoint_url("https://service.example")
        .no_auth()
        .standard_retry(retry)
        .retry_classifier(api::retries::SharedRetryClassifier(
            orv_kestro_runtime::client::retries::classifiers::HttpStatusCodeClassifier()))
        .sleep_impl(sleep.async_sleep())
        .time_source(clock.time_source())
        .runtime_plugin(http_plugin(http))
        .serializer([](std::string path)
                        -> std::expected<orv_kestro_runtime_api::http::Request, orv_kestro_types::BoxError> {
            return orv_kestro_runtime_api::http::Request(
                orv_kestro_runtime_api::http::Method::get(),
                *orv_kestro_runtime_api::http::Uri::parse("https://x/" + path));
        })
        .deserializer(
            [](const orv_kestro_runtime_api::http::Response& response) -> std::expected<Reply, ReplyError> {
                // A status other than 200 becomes the operation's own error. For a 503 the status
                // code classifier then lets the retry strategy try again; when attempts run out,
                // this error ends the operation.
                if (response.status().as_u16() != 200) return std::unexpected(ReplyError());
                return Reply{std::string(response.body().bytes()->view())};
            })
        .build();
}

TEST(OperationBuilder, RetriesThroughTheDefaultPluginsUntilTheServiceAnswers) {
    const orv_kestro_test_util::ManualClock clock;
    const orv_kestro_test_util::InstantSleep sleep(clock);
    const FakeHttpClient http(
        {ScriptedReply::response(503), ScriptedReply::response(503), ScriptedReply::response(200, "ready")});
    const std::string service = own_service("operation-test");
    // Taken before the operation exists and kept beside it; it shows the same permits that the
    // operation's retries spend.
    const auto bucket = orv_kestro_runtime::client::retries::token_bucket_partition(
        orv_kestro_runtime::client::retries::RetryPartition(service));
    const auto op = build(http, sleep, clock, 3, service);
    const auto out = orv_kestro_test_util::block_on(op.invoke("status"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "ready");
    EXPECT_EQ(http.state()->requests.size(), 3U);
    EXPECT_EQ(http.state()->requests[0].uri, "https://service.example/status");
    // Two delays for three attempts: no delay precedes the first one.
    EXPECT_EQ(sleep.requested(), (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2)}));
    // The success returned the last permit; the first was spent by the second retry.
    EXPECT_EQ(bucket.available_permits(), 490U);
}

TEST(OperationBuilder, GivesUpAfterItsAttempts) {
    const orv_kestro_test_util::ManualClock clock;
    const orv_kestro_test_util::InstantSleep sleep(clock);
    const FakeHttpClient http({ScriptedReply::response(503), ScriptedReply::response(503),
                               ScriptedReply::response(503), ScriptedReply::response(200, "too late")});
    const auto op = build(http, sleep, clock, 3, own_service("operation-test"));
    const auto out = orv_kestro_test_util::block_on(op.invoke("status"));
    ASSERT_FALSE(out);
    // The fourth reply would succeed, but three attempts are the limit and the first one counts
    // among them.
    EXPECT_EQ(http.state()->requests.size(), 3U);
}

TEST(OperationBuilder, SustainedFailuresKeepTheLastPermitOfEachFailedOperationConsumed) {
    const orv_kestro_test_util::ManualClock clock;
    const orv_kestro_test_util::InstantSleep sleep(clock);
    const std::string service = own_service("operation-test-failing");
    const auto bucket = orv_kestro_runtime::client::retries::token_bucket_partition(
        orv_kestro_runtime::client::retries::RetryPartition(service));
    // Six replies cover two operations of three attempts each.
    const FakeHttpClient http(std::vector<ScriptedReply>(6, ScriptedReply::response(503)));
    {
        const auto op = build(http, sleep, clock, 3, service);
        // Two granted retries, then failure: the second permit stays held by the client.
        ASSERT_FALSE(orv_kestro_test_util::block_on(op.invoke("status")));
        EXPECT_EQ(bucket.available_permits(), 480U);
        ASSERT_FALSE(orv_kestro_test_util::block_on(op.invoke("status")));
        // Each failed run spends two retries of 10 permits: 500, 480, 460. A new permit takes the
        // place of the one held before, whose 10 permits stay spent, so at the end only the latest
        // 10 come back: 470.
        EXPECT_EQ(bucket.available_permits(), 460U);
        EXPECT_EQ(http.state()->requests.size(), 6U);
    }
    // The client went, and with it the permit it held.
    EXPECT_EQ(bucket.available_permits(), 470U);
}

}  // namespace
