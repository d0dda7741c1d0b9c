/*
 * Checks the retry decision, the backoff formula, the token bucket and the client rate limiter
 * through their results, with fixed jitter and set clocks in place of real waiting. The decision
 * tests go through RetriedOperation, which fills a config bag, records the attempt number and then
 * asks retry_decision for a verdict. The bucket is shared state: a test keeps its own handle and
 * reads the permit count after each decision. The retry permit lives in a client object that
 * outlives its operations, so scopes and declaration order are part of what is tested. The limiter
 * tests start from a chosen state and read the state back afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../../orv-kestro-runtime-api/tests/fakes.hpp"
#include "orv_kestro_runtime/client/retries/request_attempts.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime/client/retries/strategy/standard.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace {

using namespace orv_kestro_runtime::client::retries;
using namespace orv_kestro_runtime::client::retries::strategy;
using orv_kestro_runtime_api::client::retries::RetryReason;
using orv_kestro_types::config_bag::Layer;
using orv_kestro_types::retry::ErrorKind;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::ScopedSubscriber;
using std::chrono::seconds;
namespace testing_fakes = orv_kestro_runtime_api::client::testing;

const RetryAction kTransient = RetryAction::transient_error();
// Time source for the tests that call acquire on a bucket directly, without runtime components.
const orv_kestro_async::time::SystemTimeSource kClock;

// With static_base true the 0.5 that after_attempt supplies has no effect on the delays, so tests
// can expect whole seconds: 1 s after attempt 1 and 2 s after attempt 2.
RetryConfig standard_config(std::uint32_t max_attempts, bool static_base = true) {
    RetryConfig c;
    c.max_attempts = max_attempts;
    c.use_static_exponential_base = static_base;
    return c;
}

// One operation's bag (the configuration layer, the token-bucket layer and the attempt counter in
// the top layer) and the retry permit of the client it belongs to.
struct RetriedOperation {
    ConfigBag bag;
    // Held by reference, so the client's permit must be declared before the operation and outlive
    // it. That is also how a permit survives the operation that took it.
    const HeldRetryPermit& permit;
    RetriedOperation(const RetryConfig& config, const TokenBucket& bucket,
                     const HeldRetryPermit& client_permit)
        : permit(client_permit) {
        Layer layer("config");
        layer.put(config);
        layer.put(RetryPartition("test-partition"));
        bag.push_frozen_layer(std::move(layer).freeze());
        Layer tb("token_bucket_partition");
        // The copy is a second handle to the same permits: what a decision takes through the bag
        // shows in the count of the test's own bucket.
        tb.put(TokenBucket(bucket));
        bag.push_frozen_layer(std::move(tb).freeze());
    }
    // Records n as the attempt just made, then asks for the verdict on it. The counter has to be
    // stored first, because retry_decision reads it from the bag and reports an error when it
    // finds none. The caller passes n itself, so a test can start at whichever attempt it needs.
    Decision after_attempt(std::uint32_t n, const RetryAction& verdict, bool failed,
                           const RuntimeComponents& rc) {
        bag.interceptor_state().put(RequestAttempts{n});
        return retry_decision(verdict, failed, permit, rc, bag, [] { return 0.5; });
    }
};

// Without an argument an empty time source is set; only the test that depends on the current time
// passes a clock of its own.
RuntimeComponents components(std::optional<orv_kestro_async::time::SharedTimeSource> ts = {}) {
    auto b = testing_fakes::complete_builder("test");
    b.set_time_source(std::move(ts));
    return *std::move(b).build();
}

// The delay is base times 2^(n-1) seconds, limited to 20 s. With base 1.0, attempt 5 gives 16 s,
// and attempt 6 would give 32 s but is cut to 20 s.
TEST(ExponentialBackoff, DoublesFromTheInitialDelayUpToTheMaximum) {
    const RetryConfig config = standard_config(10);
    const std::int64_t expected[] = {1, 2, 4, 8, 16, 20, 20};
    for (std::uint32_t n = 1; n <= 7; ++n) {
        EXPECT_EQ(exponential_backoff_delay(config, n, 1.0), seconds(expected[n - 1])) << "attempt " << n;
    }
    // Jitter scales the capped value; an exponent beyond 31 falls back to the maximum.
    EXPECT_EQ(exponential_backoff_delay(config, 3, 0.25), seconds(1));
    // The order of capping and scaling shows here: 32 s is first capped to 20 s and then halved to
    // 10 s. Scaling first would give 16 s.
    EXPECT_EQ(exponential_backoff_delay(config, 6, 0.5), seconds(10));
    // Attempt 33 is the first whose exponent, 32, lies past the limit of 31.
    EXPECT_EQ(exponential_backoff_delay(config, 33, 1.0), seconds(20));
    EXPECT_EQ(exponential_backoff_delay(config, 40, 1.0), seconds(20));
}

// Follows the count through two clients: 500, 490 and 480 for two paid retries, 490 after the next
// operation's success, then 480 and 490 again for the second client. The inner scopes matter,
// since the checks after them depend on which object has just been destroyed.
TEST(StandardRetry, AFailedOperationLeavesTheLastPermitHeldByTheClient) {
    const TokenBucket bucket;
    const auto rc = components();
    {
        const HeldRetryPermit client;
        {
            RetriedOperation op(standard_config(3), bucket, client);
            EXPECT_EQ(*op.after_attempt(1, kTransient, true, rc), ShouldAttempt::yes_after_delay(seconds(1)));
            // A retry after a transient error costs 10 of the default 500 permits.
            EXPECT_EQ(bucket.available_permits(), 490U);
            EXPECT_EQ(*op.after_attempt(2, kTransient, true, rc), ShouldAttempt::yes_after_delay(seconds(2)));
            // Subscribed only now, so that the captured events come from the third decision alone.
            CapturingSubscriber events;
            ScopedSubscriber guard(events);
            // Attempt 3 of 3 is refused for its number, before a permit is taken, so the count
            // stays at 480.
            EXPECT_EQ(*op.after_attempt(3, kTransient, true, rc), ShouldAttempt::no());
            // The first permit was forgotten when the second retry was granted; the second is held.
            EXPECT_EQ(bucket.available_permits(), 480U);
            const auto out = events.find("not retrying because we are out of attempts");
            ASSERT_EQ(out.size(), 1U);
            EXPECT_EQ(*out[0].field("attempts"), "3");
            EXPECT_EQ(*out[0].field("max_attempts"), "3");
        }
        // The operation has ended in failure; its client still holds the last permit.
        EXPECT_EQ(bucket.available_permits(), 480U);
        // The client's next operation succeeds at once and returns it.
        RetriedOperation next(standard_config(3), bucket, client);
        // Success hands back the whole held cost of 10, not the single permit that a success
        // without a held one earns. The 10 of the forgotten first permit stay spent, hence 490 and
        // not 500.
        EXPECT_EQ(*next.after_attempt(1, RetryAction::no_action_indicated(), false, rc), ShouldAttempt::no());
        EXPECT_EQ(bucket.available_permits(), 490U);
    }
    // Nothing is held any more when the client goes.
    EXPECT_EQ(bucket.available_permits(), 490U);
    {
        const HeldRetryPermit client;
        RetriedOperation op(standard_config(3), bucket, client);
        ASSERT_EQ(op.after_attempt(1, kTransient, true, rc)->kind(), ShouldAttempt::Kind::YesAfterDelay);
        EXPECT_EQ(bucket.available_permits(), 480U);
    }
    // A client that goes while holding a permit returns it.
    EXPECT_EQ(bucket.available_permits(), 490U);
}

// With one retry only, nothing has been forgotten, so the success brings the bucket back to its
// full 500.
TEST(StandardRetry, ASuccessAfterARetryReturnsThePermit) {
    const TokenBucket bucket;
    const auto rc = components();
    const HeldRetryPermit client;
    RetriedOperation op(standard_config(3), bucket, client);
    EXPECT_EQ(*op.after_attempt(1, kTransient, true, rc), ShouldAttempt::yes_after_delay(seconds(1)));
    EXPECT_EQ(bucket.available_permits(), 490U);
    EXPECT_EQ(*op.after_attempt(2, RetryAction::no_action_indicated(), false, rc), ShouldAttempt::no());
    EXPECT_EQ(bucket.available_permits(), 500U);
}

// The permit slot belongs to the client and holds one permit, so operations running side by side
// overwrite each other's. The count goes 500, 490, 480, then up by 10 to 490 and by 1 to 491.
TEST(StandardRetry, OperationsOfOneClientShareItsPermit) {
    const TokenBucket bucket;
    const auto rc = components();
    const HeldRetryPermit client;
    RetriedOperation a(standard_config(3), bucket, client);
    RetriedOperation b(standard_config(3), bucket, client);
    ASSERT_EQ(a.after_attempt(1, kTransient, true, rc)->kind(), ShouldAttempt::Kind::YesAfterDelay);
    // B's granted retry forgets the permit A's retry took: both costs stay consumed.
    ASSERT_EQ(b.after_attempt(1, kTransient, true, rc)->kind(), ShouldAttempt::Kind::YesAfterDelay);
    EXPECT_EQ(bucket.available_permits(), 480U);
    // B's success returns the one held permit; A's success then finds none and regenerates one.
    b.after_attempt(2, RetryAction::no_action_indicated(), false, rc);
    EXPECT_EQ(bucket.available_permits(), 490U);
    a.after_attempt(2, RetryAction::no_action_indicated(), false, rc);
    EXPECT_EQ(bucket.available_permits(), 491U);
}

// A delay named by the server replaces the computed one: 30 s is cut to the 20 s maximum, while
// zero is kept as an immediate retry and not treated as absent. Refusals leave the bucket at 500;
// throttling and server errors cost 5, which leaves 495.
TEST(StandardRetry, RefusalsAndServerDelays) {
    const auto rc = components();
    struct Case {
        const char* name;
        RetryAction verdict;
        std::uint32_t max_attempts;
        ShouldAttempt expected;
        std::size_t permits_after;
    };
    const Case cases[] = {
        {"forbidden", RetryAction::retry_forbidden(), 3, ShouldAttempt::no(), 500},
        {"no action", RetryAction::no_action_indicated(), 3, ShouldAttempt::no(), 500},
        {"single attempt", kTransient, 1, ShouldAttempt::no(), 500},
        {"retry-after above max",
         RetryAction::retry_indicated(RetryReason::retryable_error(ErrorKind::ThrottlingError, seconds(30))),
         3, ShouldAttempt::yes_after_delay(seconds(20)), 495},
        {"retry-after zero",
         RetryAction::retry_indicated(RetryReason::retryable_error(ErrorKind::ServerError, seconds(0))), 3,
         ShouldAttempt::yes_after_delay(seconds(0)), 495},
    };
    for (const auto& c : cases) {
        // A new bucket and client for each case, so that permits_after always counts from 500.
        const TokenBucket bucket;
        const HeldRetryPermit client;
        RetriedOperation op(standard_config(c.max_attempts, false), bucket, client);
        EXPECT_EQ(*op.after_attempt(1, c.verdict, true, rc), c.expected) << c.name;
        EXPECT_EQ(bucket.available_permits(), c.permits_after) << c.name;
    }
}

TEST(StandardRetry, AnEmptyBucketRefusesWithTheQuotaEvent) {
    const TokenBucket bucket;
    const auto rc = components();
    const HeldRetryPermit client;
    // The limit of 1000 attempts keeps the attempt check out of the way, so that the refusal can
    // only come from the bucket.
    RetriedOperation op(standard_config(1000), bucket, client);
    // Fifty retries at 10 permits use up exactly 500. Each grant forgets the permit before it, so
    // nothing flows back during the loop.
    for (std::uint32_t n = 1; n <= 50; ++n) {
        ASSERT_EQ(op.after_attempt(n, kTransient, true, rc)->kind(), ShouldAttempt::Kind::YesAfterDelay) << n;
    }
    EXPECT_EQ(bucket.available_permits(), 0U);
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    EXPECT_EQ(*op.after_attempt(51, kTransient, true, rc), ShouldAttempt::no());
    EXPECT_TRUE(
        events.contains("attempt #51 failed with TransientError; However, not enough retry quota is "
                        "available for another attempt so "
                        "no retry will be attempted."));
}

// Three successes without a held permit add one each, up to the limit: 498, 499, 500, and still
// 500 after the third.
TEST(StandardRetry, ASuccessfulFirstAttemptRegeneratesOnePermitUpToCapacity) {
    const TokenBucket bucket(TokenBucket::Settings{.initial_permits = 498});
    const auto rc = components();
    const HeldRetryPermit client;
    for (int i = 0; i < 3; ++i) {
        RetriedOperation op(standard_config(3), bucket, client);
        EXPECT_EQ(*op.after_attempt(1, RetryAction::no_action_indicated(), false, rc), ShouldAttempt::no());
    }
    EXPECT_EQ(bucket.available_permits(), 500U);
}

// Adds one record at a time, which also fixes the order of the checks: configuration first, then
// token bucket, then attempt counter. The bag never receives a counter, so the last call still
// fails.
TEST(StandardRetry, MissingRecordsAreReported) {
    const auto rc = components();
    ConfigBag bag;
    const HeldRetryPermit permit;
    auto fn = [] { return 1.0; };
    EXPECT_EQ(retry_decision(kTransient, true, permit, rc, bag, fn).error()->display(),
              "retry config is required");
    Layer layer("config");
    layer.put(standard_config(3));
    bag.push_frozen_layer(std::move(layer).freeze());
    EXPECT_EQ(retry_decision(kTransient, true, permit, rc, bag, fn).error()->display(),
              "token bucket is required");
    Layer tb("tb");
    tb.put(TokenBucket());
    bag.push_frozen_layer(std::move(tb).freeze());
    EXPECT_EQ(retry_decision(kTransient, true, permit, rc, bag, fn).error()->display(),
              "at least one request attempt is made before any retry is attempted");
}

TEST(TokenBucket, PermitArithmetic) {
    {
        // Whole fractional tokens become permits before the cost is taken. Of 2.7 tokens two are
        // converted, though only one fits below 500, and 0.7 stays behind.
        TokenBucket bucket(TokenBucket::Settings{.initial_permits = 499, .initial_fractional_tokens = 2.7F});
        // The permit is kept in a variable because its destruction would return the 5 permits
        // before the count is read.
        auto permit = bucket.acquire(ErrorKind::ServerError, kClock);
        ASSERT_TRUE(permit);
        EXPECT_EQ(bucket.available_permits(), 495U);  // 499 + 1, less 5
        EXPECT_NEAR(bucket.fractional_tokens(), 0.7F, 1e-5);
    }
    {
        // In a full bucket the three whole tokens are used up without adding a permit: 500 less 10
        // is 490, and 0.5 remains.
        TokenBucket bucket(TokenBucket::Settings{.initial_fractional_tokens = 3.5F});
        auto permit = bucket.acquire(ErrorKind::TransientError, kClock);
        EXPECT_EQ(bucket.available_permits(), 490U);
        EXPECT_FLOAT_EQ(bucket.fractional_tokens(), 0.5F);
    }
    {
        TokenBucket bucket(TokenBucket::Settings{.initial_permits = 4});
        // Four permits do not cover the cost, and a refused acquire takes none of them.
        EXPECT_FALSE(bucket.acquire(ErrorKind::ClientError, kClock));
        EXPECT_EQ(bucket.available_permits(), 4U);
    }
    {
        CapturingSubscriber events;
        ScopedSubscriber guard(events);
        TokenBucket bucket(
            TokenBucket::Settings{.initial_fractional_tokens = std::numeric_limits<float>::quiet_NaN()});
        // A corrupted fraction does not block the caller: it is reset to zero with an event, and
        // the permit is still granted from the whole permits.
        EXPECT_TRUE(bucket.acquire(ErrorKind::ClientError, kClock));
        EXPECT_EQ(bucket.fractional_tokens(), 0.0F);
        EXPECT_TRUE(events.contains("Fractional tokens corrupted to: nan, resetting to 0.0"));
    }
}

TEST(TokenBucket, ADefaultBucketPaysFiftyTransientRetries) {
    const TokenBucket bucket;
    // Owns the permits during the loop; without it each would go back at the end of its iteration
    // and the bucket would never run dry.
    std::vector<OwnedPermit> held;
    for (int i = 0; i < 50; ++i) {
        auto p = bucket.acquire(ErrorKind::TransientError, kClock);
        ASSERT_TRUE(p) << i;
        held.push_back(std::move(*p));
    }
    // Even the cheaper throttling cost of 5 is refused at zero permits.
    EXPECT_FALSE(bucket.acquire(ErrorKind::ThrottlingError, kClock));
    held.clear();
    EXPECT_EQ(bucket.available_permits(), 500U);
}

// Ten of the twenty restores refill 490 to 500 and the rest have no effect. The release of 10 then
// finds a full bucket and must not bring it to 510.
TEST(TokenBucket, ReleasingNeverLiftsTheBucketAboveCapacity) {
    const TokenBucket bucket;
    auto permit = bucket.acquire(ErrorKind::TransientError, kClock);
    for (int i = 0; i < 20; ++i) bucket.restore_one_permit();
    EXPECT_EQ(bucket.available_permits(), 500U);
    permit->release();
    EXPECT_EQ(bucket.available_permits(), 500U);
}

// Equal names mean one shared bucket, wherever the partition object was created. A custom
// partition brings its own bucket and differs from a plain one even under the same name.
TEST(RetryPartition, KeysByKindAndName) {
    const RetryPartition a("svc");
    const RetryPartition custom = RetryPartition::custom("svc", TokenBucket(), ClientRateLimiter(0.0));
    EXPECT_EQ(a, RetryPartition("svc"));
    EXPECT_FALSE(a == custom);
    EXPECT_TRUE(token_bucket_partition(a).same_bucket(token_bucket_partition(RetryPartition("svc"))));
    EXPECT_FALSE(token_bucket_partition(a).same_bucket(token_bucket_partition(RetryPartition("other"))));
    EXPECT_FALSE(token_bucket_partition(a).same_bucket(token_bucket_partition(custom)));
}

TEST(TokenBucketProvider, PutsThePartitionsBucketIntoTheBag) {
    const TokenBucketProvider provider(RetryPartition("provider-test"));
    const auto rc = components();
    orv_kestro_runtime_api::client::interceptors::BeforeTransmitViewMut view(
        orv_kestro_runtime_api::client::interceptors::context::ContextSlots{});
    // Runs the provider on a fresh bag holding just the given partition. The bucket is returned by
    // value because the bag ends with the call; the copy still counts as the same bucket.
    auto bucket_for = [&](RetryPartition partition) {
        ConfigBag bag;
        Layer layer("config");
        layer.put(std::move(partition));
        bag.push_frozen_layer(std::move(layer).freeze());
        EXPECT_TRUE(provider.modify_before_retry_loop(view, rc, bag));
        EXPECT_EQ(bag.layer(1).name(), "token_bucket_partition");
        return *bag.load<TokenBucket>();
    };
    // The partition in the bag decides, not the one the provider was built with: a matching name
    // yields the provider's bucket, another name that partition's bucket, and a custom partition
    // its own.
    EXPECT_TRUE(bucket_for(RetryPartition("provider-test")).same_bucket(provider.token_bucket()));
    EXPECT_TRUE(bucket_for(RetryPartition("elsewhere"))
                    .same_bucket(token_bucket_partition(RetryPartition("elsewhere"))));
    const TokenBucket own;
    EXPECT_TRUE(
        bucket_for(RetryPartition::custom("provider-test", own, ClientRateLimiter(0.0))).same_bucket(own));
}

TEST(ClientRateLimiter, StaysPassiveUntilTheFirstThrottle) {
    const ClientRateLimiter limiter(100.2);
    // Before the first throttle no delay is asked for and nothing is recorded, so capacity stays 0
    // and the timestamp unset.
    EXPECT_FALSE(limiter.request_send_permission(100.25, SendReason::RetryAfterThrottling));
    EXPECT_EQ(limiter.state().current_capacity, 0.0);
    EXPECT_FALSE(limiter.state().last_timestamp);

    // The throttle switches the limiter on. The new fill rate would be 0.7 times the measured 0.5,
    // which is below the minimum of 0.5.
    limiter.record_attempt_outcome(100.3, true);
    const auto s = limiter.state();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.measured_tx_rate, 0.5);  // same half-second interval
    EXPECT_EQ(s.fill_rate, 0.5);         // 0.35 raised to the minimum
    EXPECT_EQ(s.max_capacity, 1.0);
    EXPECT_EQ(s.last_max_rate, 0.5);
}

// A throttle remembers the measured rate of 20 as the last maximum and continues at 0.7 of it, 14,
// for both fill rate and capacity.
TEST(ClientRateLimiter, ThrottlingCutsTheMeasuredRate) {
    ClientRateLimiter::State start;
    start.measured_tx_rate = 20.0;
    start.last_tx_rate_bucket = 10.0;
    start.time_of_last_throttle = 10.0;
    const auto limiter = ClientRateLimiter::from_state(start);
    limiter.record_attempt_outcome(10.2, true);  // same interval: the measured rate stays 20
    const auto s = limiter.state();
    EXPECT_EQ(s.last_max_rate, 20.0);
    EXPECT_DOUBLE_EQ(s.fill_rate, 14.0);
    EXPECT_DOUBLE_EQ(s.max_capacity, 14.0);
}

TEST(ClientRateLimiter, AShortBucketDelaysAndGoesNegative) {
    ClientRateLimiter::State start;
    start.enabled = true;
    start.current_capacity = 2.0;
    start.fill_rate = 4.0;
    start.last_timestamp = 50.0;
    const auto limiter = ClientRateLimiter::from_state(start);
    // A retry after throttling needs 10 tokens. With 2 present and no time passed, 8 are missing,
    // which takes 2 s at 4 per second. The full cost is charged at once, so the capacity falls to
    // -8 and later callers wait behind this one.
    EXPECT_EQ(limiter.request_send_permission(50.0, SendReason::RetryAfterThrottling), seconds(2));
    EXPECT_EQ(limiter.state().current_capacity, -8.0);
}

TEST(ClientRateLimiter, TheFirstAttemptWaitIsBoundedByTheOperationTimeout) {
    // Stands at 1000 s, the same as last_timestamp below, so no tokens are refilled before the
    // decision.
    const orv_kestro_test_util::ManualClock clock(orv_kestro_async::time::SystemTime(seconds(1000)));
    const auto rc = components(clock.time_source());
    ClientRateLimiter::State start;
    start.enabled = true;
    start.current_capacity = -100.0;
    start.fill_rate = 0.5;
    start.last_timestamp = 1000.0;
    RetryConfig adaptive = standard_config(3);
    // The limiter is consulted only in adaptive mode; with the standard mode the state set above
    // would have no effect.
    adaptive.mode = orv_kestro_types::RetryMode::Adaptive;
    ConfigBag bag;
    Layer layer("config");
    layer.put(adaptive);
    layer.put(RetryPartition::custom("p", TokenBucket(), ClientRateLimiter::from_state(start)));
    bag.push_frozen_layer(std::move(layer).freeze());
    // 101 tokens short at 0.5 per second: 202 s without a time-out.
    EXPECT_EQ(*initial_request_decision(rc, bag), ShouldAttempt::yes_after_delay(seconds(202)));
    orv_kestro_types::timeout::TimeoutConfig timeouts;
    timeouts.operation_timeout = orv_kestro_types::timeout::TimeoutSetting::set(seconds(10));
    Layer t("timeouts");
    t.put(timeouts);
    bag.push_frozen_layer(std::move(t).freeze());
    // The time-out caps the wait and does not turn it into a refusal: the answer is still yes,
    // after 10 s.
    EXPECT_EQ(*initial_request_decision(rc, bag), ShouldAttempt::yes_after_delay(seconds(10)));
}

// In standard mode the first request goes out without delay, and the bag needs neither a partition
// nor a token bucket for that.
TEST(ClientRateLimiter, NoLimiterOutsideAdaptiveMode) {
    const auto rc = components();
    ConfigBag bag;
    Layer layer("config");
    layer.put(standard_config(3));
    bag.push_frozen_layer(std::move(layer).freeze());
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    EXPECT_EQ(*initial_request_decision(rc, bag), ShouldAttempt::yes());
    EXPECT_TRUE(events.contains(
        "no client rate limiter configured, so no token is required for the initial request."));
}

}  // namespace
