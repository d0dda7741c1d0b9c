#include "orv_kestro_runtime/expiring_cache.hpp"

#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "orv_kestro_types/duration.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::expiring_cache {

namespace asio = boost::asio;

// A waiter parks on a timer that never expires on its own; handing it the gate pulls the expiry
// in on the waiter's own executor, which wakes it. The timer is touched only there (the waiter's
// strand when several threads run the io_context), never by the thread that lets the gate go; the
// gate's own state is under its mutex. (Changing the expiry also wakes a waiter whose
// wait has not started yet: its wait then completes at once.) The waiting coroutine owns the entry:
// however its wait ends without the gate (cancelled, or its frame destroyed with its io_context),
// it leaves the queue, and a grant that reached it too late passes on. So no entry, and no timer of
// a dead io_context, outlives its waiter.
struct InitGate::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
};

InitGate::InitGate() = default;
InitGate::~InitGate() = default;

asio::awaitable<void> InitGate::acquire() {
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (!held_) {
            held_ = true;
            co_return;
        }
        waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
        waiters_.push_back(waiter);
    }
    struct Leave {
        InitGate& gate;
        const std::shared_ptr<Waiter>& waiter;
        bool holds = false;
        ~Leave() {
            if (!holds) gate.leave(waiter);
        }
    } leave{*this, waiter};
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    {
        std::lock_guard lock(mutex_);
        leave.holds = waiter->granted;
    }
    if (leave.holds) co_return;
    // Woken without the gate: the caller was cancelled.
    throw boost::system::system_error(asio::error::operation_aborted);
}

void InitGate::leave(const std::shared_ptr<Waiter>& waiter) noexcept {
    std::lock_guard lock(mutex_);
    if (waiter->granted) {
        hand_on_locked();
    } else {
        std::erase(waiters_, waiter);
    }
}

void InitGate::release() {
    std::lock_guard lock(mutex_);
    hand_on_locked();
}

void InitGate::hand_on_locked() {
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
    asio::post(next->timer.get_executor(),
               [next] { next->timer.expires_at(asio::steady_timer::time_point::min()); });
}

namespace detail {

bool is_expired(SystemTime expiry, std::chrono::nanoseconds buffer, SystemTime now) {
    // An expiry within `buffer` of the earliest instant (it comes from outside) is simply expired.
    return now >= orv_kestro_types::duration::saturating_sub(expiry, buffer);
}

void log_expired(SystemTime expiry, SystemTime now) {
    if (!orv_kestro_types::tracing::enabled(orv_kestro_types::tracing::Level::Debug)) return;
    using orv_kestro_types::duration::saturating_between;
    const std::string delta =
        now >= expiry ? "Ok(" + orv_kestro_types::debug::duration_text(saturating_between(now, expiry)) + ")"
                      : "Err(SystemTimeError(" +
                            orv_kestro_types::debug::duration_text(saturating_between(expiry, now)) + "))";
    ORV_DEBUG("orv_kestro_runtime::expiring_cache", "An item existed but it expired.",
              orv_kestro_types::tracing::field("expiry", expiry),
              orv_kestro_types::tracing::field("delta", delta));
}

}  // namespace detail

}  // namespace orv_kestro_runtime::expiring_cache
