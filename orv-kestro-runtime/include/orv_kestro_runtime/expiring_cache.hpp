// A single value with an expiry, shared by reference count between copies, loaded on demand by at
// most one loader at a time. A value counts as expired from `expiry - buffer_time` on.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime::expiring_cache {

using SystemTime = std::chrono::system_clock::time_point;

/// Admits one holder at a time; the others wait (cancellably) in arrival order.
/// Thread safety: distinct objects: safe. Shared objects: safe; callers on any thread may acquire
/// and release at once. A waiter parks on a timer of its own executor and is handed the gate by a
/// function posted there, so its timer is touched only on that executor.
class InitGate {
public:
    InitGate();
    ~InitGate();
    InitGate(const InitGate&) = delete;
    InitGate& operator=(const InitGate&) = delete;

    /// Waits until the caller holds the gate. A cancelled wait throws operation_aborted and leaves
    /// the queue; so does a wait whose coroutine is destroyed (its io_context gone), passing on the
    /// gate if it had just been handed to it.
    /// Run the call in a coroutine whose executor never runs two of its handlers at once (a strand
    /// of its own, or an event loop one thread runs), and emit its cancellation there.
    boost::asio::awaitable<void> acquire();
    /// Hands the gate to the next waiter, or opens it.
    void release();

private:
    struct Waiter;
    void leave(const std::shared_ptr<Waiter>& waiter) noexcept;
    void hand_on_locked();
    std::mutex mutex_;  // over `held_` and `waiters_`; taken with no other lock held
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

/// Lets a held gate go when it leaves scope. Made right after `InitGate::acquire()` returned, in
/// the same coroutine, so the gate passes on however that coroutine ends (a return, an exception, a
/// cancellation, its frame destroyed with its io_context).
class [[nodiscard]] GateRelease {
public:
    explicit GateRelease(InitGate& gate) noexcept : gate_(gate) {}
    ~GateRelease() { gate_.release(); }
    GateRelease(const GateRelease&) = delete;
    GateRelease& operator=(const GateRelease&) = delete;

private:
    InitGate& gate_;
};

namespace detail {
/// Whether `now` is at or after `expiry - buffer`; that instant saturates at the earliest one the
/// clock can hold, so an expiry closer to it than `buffer` is always expired.
bool is_expired(SystemTime expiry, std::chrono::nanoseconds buffer, SystemTime now);
/// Debug event "An item existed but it expired." with `expiry` and `delta`.
void log_expired(SystemTime expiry, SystemTime now);
}  // namespace detail

/// Thread safety: distinct objects: safe. Shared objects: safe, and so are copies, which share one
/// value: the value is under a mutex and copied out; loads go one at a time through the gate.
template <class T, class E = orv_kestro_types::BoxError>
class ExpiringCache {
public:
    explicit ExpiringCache(std::chrono::nanoseconds buffer_time)
        : buffer_time_(buffer_time), cell_(std::make_shared<Cell>()) {}

    std::chrono::nanoseconds buffer_time() const noexcept { return buffer_time_; }

    /// The value when it is fresh at `now`; otherwise clears an expired value and returns nothing.
    std::optional<T> yield_or_clear_if_expired(SystemTime now) const {
        std::lock_guard lock(cell_->mutex);
        if (!cell_->value) return std::nullopt;
        const SystemTime expiry = cell_->value->second;
        if (!detail::is_expired(expiry, buffer_time_, now)) return cell_->value->first;
        detail::log_expired(expiry, now);
        cell_->value.reset();
        return std::nullopt;
    }

    /// The stored value, or the loader's value (stored with its expiry) when none is stored. One
    /// loader runs at a time; a failed load stores nothing and is returned to its caller only.
    /// Run the call in a coroutine whose executor never runs two of its handlers at once (a strand
    /// of its own, or an event loop one thread runs), and emit its cancellation there; the loader
    /// runs there too.
    template <class Load>
    boost::asio::awaitable<std::expected<T, E>> get_or_load(Load load) const {
        if (auto v = stored()) co_return std::move(*v);
        co_await cell_->gate.acquire();
        const GateRelease release(cell_->gate);
        if (auto v = stored()) co_return std::move(*v);
        std::expected<std::pair<T, SystemTime>, E> loaded = co_await load();
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        {
            std::lock_guard lock(cell_->mutex);
            cell_->value = *loaded;
        }
        co_return std::move(loaded->first);
    }

    /// ExpiringCache { buffer_time: 10s, value: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        std::lock_guard lock(cell_->mutex);
        auto s = f.debug_struct("ExpiringCache");
        s.field("buffer_time", buffer_time_);
        if (cell_->value) {
            s.field_with("value", [&](orv_kestro_types::debug::Formatter& g) {
                g.debug_tuple("Some").field(cell_->value->first).field(cell_->value->second).finish();
            });
        } else {
            s.field("value", std::optional<int>());
        }
        s.finish();
    }

private:
    std::optional<T> stored() const {
        std::lock_guard lock(cell_->mutex);
        if (cell_->value) return cell_->value->first;
        return std::nullopt;
    }
    struct Cell {
        mutable std::mutex mutex;
        std::optional<std::pair<T, SystemTime>> value;
        InitGate gate;
    };
    std::chrono::nanoseconds buffer_time_;
    std::shared_ptr<Cell> cell_;
};

}  // namespace orv_kestro_runtime::expiring_cache
