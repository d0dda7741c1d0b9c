/*
 * Lets tests control time by hand: a sleep parks a coroutine on a timer set to the furthest time
 * point and lists it in state shared by the clock's copies. Moving the clock marks the due waiters
 * and cancels their timers, and the coroutines resume when their executor next runs. The instant
 * variant logs each duration, moves an attached clock at once and returns a coroutine with nothing
 * to wait for.
 */
#include "orv_kestro_test_util/time.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orv_kestro_test_util {

namespace asio = boost::asio;

namespace {
struct Waiter {
    SystemTime deadline;
    asio::steady_timer* timer;
    bool fired = false;
};
}  // namespace

// The mutex guards the other fields; each sleeping coroutine also holds a share of this state.
struct ManualClock::State {
    mutable std::mutex mutex;
    SystemTime now;
    std::vector<std::chrono::nanoseconds> requested;
    std::vector<std::shared_ptr<Waiter>> waiters;
};

ManualClock::ManualClock(SystemTime start) : state_(std::make_shared<State>()) { state_->now = start; }

void ManualClock::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ManualClock").field("now", now()).finish();
}

SystemTime ManualClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

namespace {
// Waits on a timer that never expires by itself; the clock cancels it once the deadline is reached
// and marks the waiter fired, which tells that wake-up apart from a cancellation of the sleeper.
Sleep wait_until(std::shared_ptr<ManualClock::State> state, SystemTime deadline);
}  // namespace

Sleep ManualClock::sleep(std::chrono::nanoseconds duration) const {
    std::lock_guard lock(state_->mutex);
    state_->requested.push_back(duration);
    // The deadline is fixed at the call, not at the first await: 5 s asked at 10 s is due at 15 s.
    // The coroutine starts only when awaited, so its own lock does not meet the one held here.
    return wait_until(state_, state_->now + std::chrono::duration_cast<SystemTime::duration>(duration));
}

namespace {
Sleep wait_until(std::shared_ptr<ManualClock::State> state, SystemTime deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto waiter = std::make_shared<Waiter>(Waiter{deadline, &timer});
    {
        std::lock_guard lock(state->mutex);
        // Checked under the same lock as the listing, so the clock cannot move between them; a
        // zero duration ends here.
        if (state->now >= deadline) co_return;
        state->waiters.push_back(waiter);
    }
    // The tuple turns the cancel's error into a value, so the waiter is still removed below.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));  // woken by the clock or cancelled
    {
        std::lock_guard lock(state->mutex);
        std::erase(state->waiters, waiter);
    }
    if (!waiter->fired) throw boost::system::system_error(asio::error::operation_aborted);
}
}  // namespace

namespace {
// The caller holds the mutex. Cancelling only queues the completion, so no sleeper resumes under
// the lock; a fired waiter stays listed until its coroutine runs.
void wake_due(ManualClock::State& state) {
    for (auto& w : state.waiters) {
        if (!w->fired && w->deadline <= state.now) {
            w->fired = true;
            w->timer->cancel();
        }
    }
}
}  // namespace

void ManualClock::advance(std::chrono::nanoseconds by) const {
    std::lock_guard lock(state_->mutex);
    state_->now += std::chrono::duration_cast<SystemTime::duration>(by);
    wake_due(*state_);
}

void ManualClock::set_time(SystemTime time) const {
    std::lock_guard lock(state_->mutex);
    // May also go back; sleeps already fired stay fired.
    state_->now = time;
    wake_due(*state_);
}

std::size_t ManualClock::waiting() const {
    std::lock_guard lock(state_->mutex);
    // Leaves out sleeps that are woken but not yet resumed.
    return static_cast<std::size_t>(std::count_if(state_->waiters.begin(), state_->waiters.end(),
                                                  [](const auto& w) { return !w->fired; }));
}

std::vector<std::chrono::nanoseconds> ManualClock::requested() const {
    std::lock_guard lock(state_->mutex);
    return state_->requested;
}

orv_kestro_async::time::SharedTimeSource ManualClock::time_source() const {
    return orv_kestro_async::time::SharedTimeSource(*this);
}

orv_kestro_async::sleep::SharedAsyncSleep ManualClock::async_sleep() const {
    return orv_kestro_async::sleep::SharedAsyncSleep(*this);
}

InstantSleep::InstantSleep() : log_(std::make_shared<Log>()) {}
InstantSleep::InstantSleep(ManualClock clock)
    : log_(std::make_shared<Log>()), clock_(std::make_shared<ManualClock>(std::move(clock))) {}

void InstantSleep::debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("InstantSleep"); }

namespace {
Sleep done() { co_return; }
}  // namespace

Sleep InstantSleep::sleep(std::chrono::nanoseconds duration) const {
    {
        std::lock_guard lock(log_->mutex);
        log_->durations.push_back(duration);
    }
    // Happens at the call, even if the sleep is never awaited: asking for 2 s and 3 s moves the
    // clock 5 s.
    if (clock_) clock_->advance(duration);
    return done();
}

std::vector<std::chrono::nanoseconds> InstantSleep::requested() const {
    std::lock_guard lock(log_->mutex);
    return log_->durations;
}

std::chrono::nanoseconds InstantSleep::total() const {
    std::chrono::nanoseconds sum{0};
    for (auto d : requested()) sum += d;
    return sum;
}

orv_kestro_async::sleep::SharedAsyncSleep InstantSleep::async_sleep() const {
    return orv_kestro_async::sleep::SharedAsyncSleep(*this);
}

}  // namespace orv_kestro_test_util
