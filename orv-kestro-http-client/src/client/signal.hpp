// A wake-up for one waiter that any thread may notify. A notification before the wait is kept (one
// slot), so none is lost, and several before it count as one. The waiter resumes through its own
// executor, never inside notify(), so notify() may be called with a lock held. A cancelled waiter
// unwinds with operation_aborted; its cancellation comes on the waiter's own executor and may meet a
// notification from another thread (the channel's lock orders the two).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace orv_kestro_http_client::client::signal {

class Signal {
public:
    /// `ex` only counts the wait as outstanding work; the waiter resumes on its own executor.
    explicit Signal(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}
    void notify() noexcept { (void)channel_.try_send(boost::system::error_code()); }
    /// Returns once notified (at once when a notification is kept).
    boost::asio::awaitable<void> wait() {
        if (channel_.try_receive([](boost::system::error_code) {})) co_return;
        boost::system::error_code ec;
        co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        const auto state = co_await boost::asio::this_coro::cancellation_state;
        if (ec || state.cancelled() != boost::asio::cancellation_type::none) {
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace orv_kestro_http_client::client::signal
