// Test doubles for time: a manual clock that is both the time source and the sleep (its sleeps
// complete when the test advances the clock past their deadline), and a sleep that completes at
// once and records what it was asked for.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"

namespace orv_kestro_test_util {

using orv_kestro_async::sleep::Sleep;
using orv_kestro_async::time::SystemTime;

/// A clock moved only by the test. Copies share one clock; hand it out with
/// `clock.time_source()` and `clock.async_sleep()`. A sleep made at time t for d completes once the
/// clock reaches t + d; `advance` delivers the completions through the sleepers' executors, so the
/// test runs its io_context (poll) afterwards.
class ManualClock final : public orv_kestro_async::time::TimeSource,
                          public orv_kestro_async::sleep::AsyncSleep {
public:
    explicit ManualClock(SystemTime start = SystemTime(std::chrono::seconds(0)));

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    SystemTime now() const override;
    Sleep sleep(std::chrono::nanoseconds duration) const override;

    /// Moves the clock forward and wakes every sleep whose deadline has been reached.
    void advance(std::chrono::nanoseconds by) const;
    void set_time(SystemTime time) const;
    /// Number of sleeps currently waiting.
    std::size_t waiting() const;
    /// Durations asked of `sleep`, in order.
    std::vector<std::chrono::nanoseconds> requested() const;

    orv_kestro_async::time::SharedTimeSource time_source() const;
    orv_kestro_async::sleep::SharedAsyncSleep async_sleep() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

/// A sleep that completes at once and records every duration it was asked for; copies share the
/// record. Optionally advances a ManualClock by each duration, so time appears to pass.
class InstantSleep final : public orv_kestro_async::sleep::AsyncSleep {
public:
    InstantSleep();
    explicit InstantSleep(ManualClock clock);

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    Sleep sleep(std::chrono::nanoseconds duration) const override;

    std::vector<std::chrono::nanoseconds> requested() const;
    std::chrono::nanoseconds total() const;
    orv_kestro_async::sleep::SharedAsyncSleep async_sleep() const;

private:
    struct Log {
        mutable std::mutex mutex;
        std::vector<std::chrono::nanoseconds> durations;
    };
    std::shared_ptr<Log> log_;
    std::shared_ptr<ManualClock> clock_;
};

}  // namespace orv_kestro_test_util
