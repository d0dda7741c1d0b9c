// The client-side rate limiter of adaptive retry mode: a token bucket whose fill rate follows a
// cubic congestion-control curve. Passive until the first throttling error; from then on every
// request takes tokens and waits when the bucket runs short. Copies share one state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime::client::retries {

/// How many tokens a request takes: Retry 5, RetryAfterThrottling 10, FirstAttempt 1.
enum class SendReason : std::uint8_t { Retry, RetryAfterThrottling, FirstAttempt };

/// Thread safety: distinct objects: safe. Shared objects: safe, and so are copies, which share
/// one state under a mutex; each call changes it in one step under that mutex.
class ClientRateLimiter {
public:
    /// The limiter's whole state, in its field order. Times are seconds since the Unix epoch.
    struct State {
        double fill_rate = 0.0;
        double max_capacity = 1.7976931348623157e308;
        double current_capacity = 0.0;
        std::optional<double> last_timestamp;
        bool enabled = false;
        double measured_tx_rate = 0.5;
        double last_tx_rate_bucket = 0.0;
        std::uint64_t request_count = 0;
        double last_max_rate = 0.0;
        double time_of_last_throttle = 0.0;

        /// Inner { fill_rate: .., ... }
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    };

    /// A new, passive limiter at time `now`.
    explicit ClientRateLimiter(double now);
    /// A limiter starting from the given state (for tests and diagnostics).
    static ClientRateLimiter from_state(State state);

    /// After every attempt: measures the send rate and moves the fill rate along the curve.
    void record_attempt_outcome(double now, bool throttling_error) const;
    /// Before a request: nothing (send now) or the delay to wait. Tokens are spent either way.
    std::optional<std::chrono::nanoseconds> request_send_permission(double now, SendReason reason) const;

    /// A copy of the current state.
    State state() const;
    bool same_limiter(const ClientRateLimiter& other) const noexcept { return inner_ == other.inner_; }

    /// ClientRateLimiter { inner: Mutex { data: Inner { .. } } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    struct Inner {
        mutable std::mutex mutex;
        State state;
    };
    explicit ClientRateLimiter(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<Inner> inner_;
};

}  // namespace orv_kestro_runtime::client::retries
