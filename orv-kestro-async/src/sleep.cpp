/*
 * Turns a duration into a steady_clock deadline in an ordinary function and hands that to a lazy
 * coroutine, which builds its timer on whichever executor awaits it.
 */
#include "orv_kestro_async/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orv_kestro_async::sleep {

namespace {
Sleep wait_until(std::chrono::steady_clock::time_point deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}
}  // namespace

Sleep TimerSleep::sleep(std::chrono::nanoseconds duration) const {
    // The deadline is taken here, at creation; the coroutine only waits for it.
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto left = Clock::time_point::max() - now;
    // The clamp keeps now + d in range: a negative duration becomes zero, and one of left or more
    // ends at time_point::max() instead of overflowing.
    const auto d = duration <= std::chrono::nanoseconds::zero() ? Clock::duration::zero()
                   : duration >= left                           ? left
                                      : std::chrono::duration_cast<Clock::duration>(duration);
    return wait_until(now + d);
}

std::optional<SharedAsyncSleep> default_async_sleep() { return SharedAsyncSleep(TimerSleep()); }

}  // namespace orv_kestro_async::sleep
