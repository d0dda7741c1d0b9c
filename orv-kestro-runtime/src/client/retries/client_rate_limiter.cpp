/*
 * Limits the send rate with a token bucket whose fill rate follows the observed traffic.
 * record_attempt_outcome measures the send rate, cuts the allowed rate on throttling and otherwise
 * lets it grow along a cubic curve; request_send_permission spends tokens and tells the caller how
 * long to wait. Until the first throttling error is recorded a fresh limiter grants permission
 * without charging. Times are seconds held in doubles, and the mutable state sits in a shared
 * Inner behind its mutex.
 */
#include "orv_kestro_runtime/client/retries/client_rate_limiter.hpp"

#include <algorithm>
#include <cmath>

#include "orv_kestro_types/duration.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::retries {

namespace {

constexpr std::string_view kClientRateLimiterTarget =
    "orv_kestro_runtime::client::retries::client_rate_limiter";
constexpr double kMinFillRate = 0.5;
constexpr double kMinCapacity = 1.0;
constexpr double kSmooth = 0.8;
// This is the double that 1.0 - 0.8 yields, not the one nearest to 0.2; writing 0.2 would change
// computed rates in their last digits. The same holds for kOneMinusBeta below.
constexpr double kOneMinusSmooth = 0.19999999999999996;
constexpr double kBeta = 0.7;
constexpr double kOneMinusBeta = 0.30000000000000004;
constexpr double kScaleConstant = 0.4;

double tokens_for(SendReason reason) {
    switch (reason) {
        case SendReason::Retry:
            return 5.0;
        case SendReason::RetryAfterThrottling:
            return 10.0;
        case SendReason::FirstAttempt:
            return 1.0;
    }
    // Reached only by a value outside the enumerators; it is charged like a first attempt.
    return 1.0;
}

using orv_kestro_types::tracing::field;

// The caller must hold the mutex. The first call only sets the timestamp, as there is no earlier
// moment to credit from; later calls add elapsed time times fill rate up to max_capacity, so 2 s
// at 0.5 adds one token.
void refill(ClientRateLimiter::State& s, double now) {
    if (s.last_timestamp) {
        const double fill_amount = (now - *s.last_timestamp) * s.fill_rate;
        s.current_capacity = std::min(s.current_capacity + fill_amount, s.max_capacity);
        ORV_DEBUG(kClientRateLimiterTarget, "refilling client rate limiter tokens",
                  field("fill_amount", fill_amount), field("self.current_capacity", s.current_capacity),
                  field("self.max_capacity", s.max_capacity));
    }
    s.last_timestamp = now;
}

}  // namespace

void ClientRateLimiter::State::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Inner")
        .field("fill_rate", fill_rate)
        .field("max_capacity", max_capacity)
        .field("current_capacity", current_capacity)
        .field("last_timestamp", last_timestamp)
        .field("enabled", enabled)
        .field("measured_tx_rate", measured_tx_rate)
        .field("last_tx_rate_bucket", last_tx_rate_bucket)
        .field("request_count", request_count)
        .field("last_max_rate", last_max_rate)
        .field("time_of_last_throttle", time_of_last_throttle)
        .finish();
}

ClientRateLimiter::ClientRateLimiter(double now) : inner_(std::make_shared<Inner>()) {
    // A whole second is also a half-second boundary, so the first interval starts on the grid that
    // record_attempt_outcome uses.
    inner_->state.last_tx_rate_bucket = std::floor(now);
    inner_->state.time_of_last_throttle = now;
}

ClientRateLimiter ClientRateLimiter::from_state(State state) {
    auto inner = std::make_shared<Inner>();
    inner->state = state;
    return ClientRateLimiter(std::move(inner));
}

ClientRateLimiter::State ClientRateLimiter::state() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->state;
}

void ClientRateLimiter::record_attempt_outcome(double now, bool throttling_error) const {
    std::lock_guard lock(inner_->mutex);
    State& s = inner_->state;

    // Send rate over half-second intervals.
    const double bucket = std::floor(now * 2.0) * 0.5;
    // Counted before the interval test, so the attempt that opens a new interval is still included
    // in the rate of the one just closed.
    s.request_count += 1;
    if (s.last_tx_rate_bucket < bucket) {
        // With 3 attempts counted, the last bucket at 10.0 and now at 10.7, the bucket is 10.5 and
        // the rate 3 / 0.5 = 6. Starting from a measured rate of 0, smoothing gives 0.8 * 6 = 4.8.
        const double current_rate = static_cast<double>(s.request_count) / (bucket - s.last_tx_rate_bucket);
        s.measured_tx_rate = kSmooth * current_rate + kOneMinusSmooth * s.measured_tx_rate;
        s.request_count = 0;
        s.last_tx_rate_bucket = bucket;
    }

    double calculated_rate = 0.0;
    if (throttling_error) {
        // Before limiting is enabled the fill rate has not restrained anything, so only the
        // measured rate counts. A rate of 10 is then cut to 7.
        const double rate_to_use = s.enabled ? std::min(s.measured_tx_rate, s.fill_rate) : s.measured_tx_rate;
        s.last_max_rate = rate_to_use;
        s.time_of_last_throttle = now;
        if (!s.enabled) ORV_DEBUG(kClientRateLimiterTarget, "client rate limiting has been enabled");
        calculated_rate = rate_to_use * kBeta;
        s.enabled = true;
    } else {
        // The time the cubic needs to climb back to last_max_rate. For a last maximum of 10 it is
        // the cube root of 7.5, about 1.96 s: right after the throttle the curve gives 0.4 * -7.5
        // + 10 = 7, matching the kBeta cut, and it reaches 10 when the window has passed.
        const double time_window =
            std::pow(s.last_max_rate * kOneMinusBeta / kScaleConstant, 0.3333333333333333);
        const double t = now - s.time_of_last_throttle - time_window;
        calculated_rate = kScaleConstant * t * t * t + s.last_max_rate;
    }

    refill(s, now);  // still at the old fill rate

    const double cap = 2.0 * s.measured_tx_rate;
    // The allowed rate may not exceed twice the measured one, so an idle client cannot build up a
    // large allowance. NaN is tested apart because std::min would hand back a NaN first argument.
    const double new_rate = std::isnan(calculated_rate) ? cap : std::min(calculated_rate, cap);
    // The lower bound keeps the fill rate above zero, which the division in
    // request_send_permission depends on.
    s.fill_rate = std::max(new_rate, kMinFillRate);
    s.max_capacity = std::max(new_rate, kMinCapacity);
    ORV_DEBUG(kClientRateLimiterTarget, "client rate limiter state has been updated",
              field("fill_rate", s.fill_rate), field("max_capacity", s.max_capacity),
              field("current_capacity", s.current_capacity), field("measured_tx_rate", s.measured_tx_rate));
    s.current_capacity =
        std::isnan(s.current_capacity) ? s.max_capacity : std::min(s.current_capacity, s.max_capacity);
}

// An empty result means send now; otherwise the caller waits for the returned time and then sends
// without asking again, since the tokens are charged here.
std::optional<std::chrono::nanoseconds> ClientRateLimiter::request_send_permission(double now,
                                                                                   SendReason reason) const {
    std::lock_guard lock(inner_->mutex);
    State& s = inner_->state;
    if (!s.enabled) return std::nullopt;
    const double amount = tokens_for(reason);
    refill(s, now);
    if (amount > s.current_capacity) {
        const double sleep_time = (amount - s.current_capacity) / s.fill_rate;
        ORV_DEBUG(kClientRateLimiterTarget, "client rate limiter delayed a request", field("amount", amount),
                  field("it.current_capacity", s.current_capacity), field("it.fill_rate", s.fill_rate),
                  field("sleep_time", sleep_time));
        // The balance may go negative, which makes later callers wait behind this one. With 1
        // token, a fill rate of 0.5 and a retry costing 5, the wait is 8 s and the balance -4; a
        // first attempt at the same moment would then wait (1 + 4) / 0.5 = 10 s.
        s.current_capacity -= amount;
        return orv_kestro_types::duration::saturating_from_secs(sleep_time);
    }
    s.current_capacity -= amount;
    return std::nullopt;
}

void ClientRateLimiter::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // state() copies under the lock, so the formatting itself runs without holding the mutex.
    const State snapshot = state();
    f.debug_struct("ClientRateLimiter").field("inner", snapshot).finish();
}

}  // namespace orv_kestro_runtime::client::retries
