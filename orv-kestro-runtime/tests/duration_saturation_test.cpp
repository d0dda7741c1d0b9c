// Durations computed from floats or added to instants at the edges of their range: back-off, the
// rate limiter's delay and identity expiries saturate instead of wrapping around.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>

#include "../../orv-kestro-runtime-api/tests/fakes.hpp"
#include "orv_kestro_runtime/client/identity/cache/lazy.hpp"
#include "orv_kestro_runtime/client/retries/client_rate_limiter.hpp"
#include "orv_kestro_runtime/client/retries/request_attempts.hpp"
#include "orv_kestro_runtime/client/retries/strategy/standard.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace {

using namespace orv_kestro_runtime::client::retries;
using namespace orv_kestro_runtime::client::retries::strategy;
using orv_kestro_runtime::client::identity::cache::lazy::Identity;
using orv_kestro_runtime::client::identity::cache::lazy::IdentityResult;
using orv_kestro_runtime::client::identity::cache::lazy::LazyCacheBuilder;
using orv_kestro_runtime::client::identity::cache::lazy::SharedIdentityResolver;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using SaturationTime = std::chrono::system_clock::time_point;
namespace saturation_fakes = orv_kestro_runtime_api::client::testing;

// The cap sits at the largest duration, so it cannot hide what the arithmetic yields, and 100
// attempts leave room for the attempt number 33 used below.
RetryConfig unbounded_backoff(nanoseconds initial) {
    RetryConfig c;
    c.max_attempts = 100;
    c.initial_backoff = initial;
    c.max_backoff = nanoseconds::max();
    c.use_static_exponential_base = true;
    return c;
}

std::string count_of(nanoseconds d) { return std::to_string(d.count()); }

// The delay the standard strategy chooses after failed attempt `n` under `config`.
std::string retry_delay_after(std::uint32_t n, const RetryConfig& config) {
    // The strategy takes its inputs from the bag: the config, a token bucket and the number of
    // attempts already made. All three must be in the layer before it is frozen and pushed.
    const auto rc = *saturation_fakes::complete_builder("saturation").build();
    ConfigBag bag;
    orv_kestro_types::config_bag::Layer layer("config");
    layer.put(config);
    layer.put(TokenBucket());
    layer.put(RequestAttempts{n});
    bag.push_frozen_layer(std::move(layer).freeze());
    const HeldRetryPermit held;
    const auto decision =
        retry_decision(RetryAction::transient_error(), true, held, rc, bag, [] { return 1.0; });
    // Failures and decisions without a delay come back as text, so a wrong outcome shows up in the
    // comparison with the expected count instead of ending the run.
    if (!decision) return "error: " + decision.error()->display();
    if (decision->kind() != ShouldAttempt::Kind::YesAfterDelay) return "no delay";
    return count_of(decision->delay());
}

// The delay a limiter that has borrowed `debt` tokens at the minimum fill rate asks for.
std::string limiter_delay(double debt) {
    // The last timestamp equals the time of the request, so no time has passed and no tokens are
    // refilled. The delay is then the missing tokens divided by the fill rate. For a debt of 1 the
    // expected 12 s correspond to 6 missing tokens at 0.5 per second. For a debt of 1e10 the
    // quotient is about 2e10 s, while nanoseconds in 64 bits end near 9.22e9 s.
    ClientRateLimiter::State state;
    state.enabled = true;
    state.fill_rate = 0.5;
    state.max_capacity = 1.0;
    state.current_capacity = -debt;
    state.last_timestamp = 100.0;
    const auto delay = ClientRateLimiter::from_state(state).request_send_permission(100.0, SendReason::Retry);
    return delay ? count_of(*delay) : "none";
}

// Resolves "identity #n" with `expiry`.
struct FixedExpiryResolver final : orv_kestro_runtime_api::client::identity::ResolveIdentity {
    std::optional<SaturationTime> expiry;
    // The counter sits behind a shared pointer because the resolving method is const and the
    // resolver is copied into its shared handle; the copies go on counting together.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("FixedExpiryResolver");
    }
    boost::asio::awaitable<IdentityResult> resolve_identity(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&,
        const ConfigBag&) const override {
        co_return Identity("identity #" + std::to_string(++*calls), expiry);
    }
};

// Two requests for an identity with `expiry` through a lazy cache whose jitter adds 4 s, the clock
// standing at `now`: the identities handed out, comma-separated.
std::string two_identities(SaturationTime now, std::optional<SaturationTime> expiry) {
    // The clock stands still between the two requests, so a second load can come only from how the
    // expiry is judged, not from time passing.
    const orv_kestro_test_util::ManualClock clock(now);
    const auto cache = LazyCacheBuilder().buffer_time_jitter_fraction([] { return 0.4; }).build();
    FixedExpiryResolver resolver;
    resolver.expiry = expiry;
    const SharedIdentityResolver shared(resolver);
    const auto rc = *saturation_fakes::complete_builder("saturation")
                         .with_time_source(clock.time_source())
                         .with_sleep_impl(clock.async_sleep())
                         .build();
    const ConfigBag bag;
    boost::asio::io_context io;
    std::string out;
    for (int i = 0; i < 2; ++i) {
        orv_kestro_test_util::Spawned<IdentityResult> task(io,
                                                           cache.resolve_cached_identity(shared, rc, bag));
        // An io_context that ran out of work stays stopped until it is restarted, so without this
        // call the second round would poll nothing. Polling does not block, and a task still
        // waiting is reported as "pending".
        io.restart();
        io.poll();
        if (!task.done()) return "pending";
        const auto& result = task.get();
        out +=
            (i ? ", " : "") + (result ? *result->data<std::string>() : "error: " + result.error()->display());
    }
    return out;
}

// Covers three places where a duration can leave its range: the product in the back-off, the
// quotient in the rate limiter, and the sums of expiry, jitter and buffer in the identity cache.
TEST(DurationSaturation, DurationsAtTheEdgeOfTheirRangeSaturate) {
    // Every event is formatted, so the durations and instants they print are computed too.
    orv_kestro_types::tracing::CapturingSubscriber events;
    const orv_kestro_types::tracing::ScopedSubscriber guard(events);
    const SaturationTime kNow{seconds(1'700'000'000)};
    const std::string max = count_of(nanoseconds::max());
    struct Case {
        const char* name;
        std::function<std::string()> run;
        std::string expected;
    };
    // Back-off doubles per attempt: attempt 32 gives 2^31 s exactly, while attempt 33 is expected
    // at the maximum although 2^32 s would still fit. Starting from 5e9 s, one doubling gives 1e10
    // s, which does not fit. Half the maximum is exactly 2^62 because 2^63 - 1 rounds to 2^63 as a
    // double. For the earliest expiry, 5 s + 4 s jitter - 10 s buffer lands 1 s before the first
    // instant; wrapping there would make the identity look fresh.
    const Case cases[] = {
        {"back-off beyond 32 doublings is the unbounded maximum",
         [] { return count_of(exponential_backoff_delay(unbounded_backoff(seconds(1)), 33, 1.0)); }, max},
        {"back-off whose product exceeds every nanosecond count",
         [] {
             return count_of(exponential_backoff_delay(unbounded_backoff(seconds(5'000'000'000)), 2, 1.0));
         },
         max},
        {"jitter scales the unbounded maximum",
         [] { return count_of(exponential_backoff_delay(unbounded_backoff(seconds(1)), 40, 0.5)); },
         count_of(nanoseconds(std::int64_t{1} << 62))},
        {"back-off below the range is exact",
         [] { return count_of(exponential_backoff_delay(unbounded_backoff(seconds(1)), 32, 1.0)); },
         count_of(seconds(std::int64_t{1} << 31))},
        {"retry decision after attempt 33 waits the maximum",
         [] { return retry_delay_after(33, unbounded_backoff(seconds(1))); }, max},
        {"rate limiter delay beyond the range", [] { return limiter_delay(1e10); }, max},
        {"rate limiter delay within the range", [] { return limiter_delay(1.0); }, count_of(seconds(12))},
        {"identity expiring at the latest instant stays cached",
         [&] { return two_identities(kNow, SaturationTime::max()); }, "identity #1, identity #1"},
        {"identity without expiry loaded just before the latest instant stays cached",
         [] { return two_identities(SaturationTime::max() - seconds(100), std::nullopt); },
         "identity #1, identity #1"},
        {"identity expiring at the earliest instant is reloaded",
         [&] { return two_identities(kNow, SaturationTime::min() + seconds(5)); },
         "identity #1, identity #2"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.run(), c.expected) << c.name;
    // Only the case with the earliest expiry finds a cached identity that has run out, hence
    // exactly one event. The distance from the clock back to that expiry is longer than
    // nanoseconds can count, so the printed delta must be the maximum.
    const auto expired = events.find("An item existed but it expired.");
    ASSERT_EQ(expired.size(), 1U);
    EXPECT_EQ(*expired[0].field("delta"),
              "Ok(" + orv_kestro_types::debug::duration_text(nanoseconds::max()) + ")");
}

}  // namespace
