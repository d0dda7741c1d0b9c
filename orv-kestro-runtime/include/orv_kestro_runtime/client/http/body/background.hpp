// An operation started in the background on the caller's executor, which the starter waits for
// in slices (against a tick) without cancelling it. Destroying the handle before the operation has
// finished cancels the operation. Used by the throughput guards, which must keep judging a body or
// a connector call while it has nothing to deliver.
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_kestro_async/timeout.hpp"

namespace orv_kestro_runtime::client::http::body::background {

template <class T>
class Background {
public:
    Background() = default;
    Background(Background&&) noexcept = default;
    Background& operator=(Background&& other) noexcept {
        if (this != &other) {
            cancel();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Background() { cancel(); }

    bool running() const noexcept { return state_ != nullptr; }

    /// Starts `operation` on the current executor.
    static boost::asio::awaitable<Background> start(boost::asio::awaitable<T> operation) {
        auto ex = co_await boost::asio::this_coro::executor;
        Background b;
        b.state_ = std::make_shared<State>(ex);
        auto state = b.state_;
        boost::asio::co_spawn(
            ex, wrap(std::move(operation)),
            boost::asio::bind_cancellation_slot(
                state->signal.slot(), [state](std::exception_ptr e, std::optional<T> value) {
                    state->error = e;
                    state->value = std::move(value);
                    state->done = true;
                    state->wake.expires_at(boost::asio::steady_timer::time_point::min());
                }));
        co_return b;
    }

    /// Waits until the operation finishes or `tick` completes, whichever is first; true when the
    /// operation has finished. The operation keeps running after a tick.
    boost::asio::awaitable<bool> wait(orv_kestro_async::sleep::Sleep tick) {
        if (state_->done) co_return true;
        auto r = co_await orv_kestro_async::timeout::race(wait_done(state_), std::move(tick));
        co_return r.has_value() || state_->done;
    }

    /// The finished operation's result (rethrows its exception); the handle becomes empty.
    T take() {
        auto state = std::move(state_);
        if (state->error) std::rethrow_exception(state->error);
        return std::move(*state->value);
    }

private:
    struct State {
        explicit State(const boost::asio::any_io_executor& ex)
            : wake(ex, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer wake;
        boost::asio::cancellation_signal signal;
        bool done = false;
        std::exception_ptr error;
        std::optional<T> value;
    };
    static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> op) {
        co_return std::optional<T>(co_await std::move(op));
    }
    static boost::asio::awaitable<void> wait_done(std::shared_ptr<State> state) {
        boost::system::error_code ec;
        while (!state->done) {
            co_await state->wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec == boost::asio::error::operation_aborted && !state->done) {
                // Our own wait was cancelled (the tick won, or the caller was cancelled).
                throw boost::system::system_error(ec);
            }
        }
    }
    void cancel() {
        if (state_ && !state_->done) state_->signal.emit(boost::asio::cancellation_type::terminal);
        state_.reset();
    }

    std::shared_ptr<State> state_;
};

}  // namespace orv_kestro_runtime::client::http::body::background
