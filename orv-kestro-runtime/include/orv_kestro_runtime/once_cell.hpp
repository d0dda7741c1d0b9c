// A value set at most once, made by one caller at a time behind an InitGate and read without a lock
// once it is there.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime/expiring_cache.hpp"

namespace orv_kestro_runtime::once_cell {

namespace detail {
/// The value type of the awaitable an initialiser returns.
template <class Init>
using InitResult = typename std::invoke_result_t<Init&>::value_type;
}  // namespace detail

/// Thread safety: distinct objects: safe. Shared objects: safe; any thread may call any member at
/// once. The value is written by the gate's holder before an atomic flag is raised (release) and
/// read only after the flag was seen (acquire); it never changes afterwards, unless its owner
/// changes parts of it under a lock of its own. A caller waiting for the gate parks on its own
/// executor (see `expiring_cache::InitGate`): run each caller on an executor that never runs two
/// of its handlers at once and emit its cancellation there.
template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
    /// The value once it is set, else null. Never waits.
    const T* get() const noexcept { return is_set() ? &*value_ : nullptr; }
    T* get() noexcept { return is_set() ? &*value_ : nullptr; }

    /// The value; or, when none is set, the value of `init()` (an awaitable of std::expected<T, E>),
    /// set first. One initialiser runs at a time; later callers wait at the gate in arrival order
    /// and then find the value. A failed `init` sets nothing, and its error goes to its own caller
    /// only; a cancelled one (or one whose coroutine is destroyed) sets nothing either: the next
    /// waiter initialises. The cell must outlive the awaitable.
    template <class Init>
    boost::asio::awaitable<std::expected<T*, typename detail::InitResult<Init>::error_type>> get_or_try_init(
        Init init) {
        if (T* value = get()) co_return value;
        co_await gate_.acquire();
        const expiring_cache::GateRelease release(gate_);
        if (T* value = get()) co_return value;
        detail::InitResult<Init> made = co_await init();
        if (!made) co_return std::unexpected(std::move(made.error()));
        value_.emplace(std::move(*made));
        set_.store(true, std::memory_order_release);
        co_return &*value_;
    }

    /// As `get_or_try_init`, for an `init` that cannot fail (an awaitable of T; only a cancellation
    /// or an exception leaves the cell empty).
    template <class Init>
    boost::asio::awaitable<T*> get_or_init(Init init) {
        if (T* value = get()) co_return value;
        co_await gate_.acquire();
        const expiring_cache::GateRelease release(gate_);
        if (T* value = get()) co_return value;
        value_.emplace(co_await init());
        set_.store(true, std::memory_order_release);
        co_return &*value_;
    }

private:
    expiring_cache::InitGate gate_;
    std::atomic<bool> set_{false};
    std::optional<T> value_;
};

}  // namespace orv_kestro_runtime::once_cell
