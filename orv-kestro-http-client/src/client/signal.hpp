// A wake-up for one waiter that any thread may notify. A notification before the wait is kept, so
// none is lost, and several before it count as one. The waiter resumes through its own executor,
// never inside notify(), so notify() may be called with a lock held. A cancelled waiter unwinds with
// operation_aborted; its cancellation comes on the waiter's own executor and may meet a notification
// from another thread.
//
// A timer that never expires by itself carries the wait. Every use of the timer object (the wait's
// start, notify's cancel) is under the signal's lock; a cancellation of the wait touches only the
// timer queue, under the run time's own lock. An event loop being torn down destroys the wait with
// the other timers' waits, and a notify after that finds nothing to wake.
#pragma once

#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orv_kestro_http_client::client::signal {

class Signal {
public:
    /// `ex` only counts the wait as outstanding work; the waiter resumes on its own executor.
    explicit Signal(const boost::asio::any_io_executor& ex)
        : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
    void notify() {
        const std::lock_guard lock(mutex_);
        pending_ = true;
        timer_.cancel();
    }
    /// Returns once notified (at once when a notification is kept).
    boost::asio::awaitable<void> wait() {
        for (;;) {
            {
                const std::lock_guard lock(mutex_);
                if (pending_) {
                    pending_ = false;
                    co_return;
                }
            }
            boost::system::error_code ignored;
            auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ignored);
            co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
                [this](auto handler) { start_wait(std::move(handler)); }, token);
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                throw boost::system::system_error(boost::asio::error::operation_aborted);
            }
        }
    }

private:
    // A notification that came since the check above ends the wait at once (through the queue).
    template <class Handler>
    void start_wait(Handler handler) {
        const std::lock_guard lock(mutex_);
        timer_.expires_at(pending_ ? boost::asio::steady_timer::time_point::min()
                                   : boost::asio::steady_timer::time_point::max());
        timer_.async_wait(std::move(handler));
    }

    std::mutex mutex_;  // last in the lock order (pool, session, signal): no lock of ours is taken under it
    bool pending_ = false;
    boost::asio::steady_timer timer_;
};

}  // namespace orv_kestro_http_client::client::signal
