// A once-initialised asynchronous cell whose failure is handed out only once: the first caller to
// find a stored error gets it, and every later caller gets the "already taken" error it brought.
// One initialiser runs at a time (the others wait on the gate); an initialiser that is cancelled
// leaves the cell empty for the next caller.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime/expiring_cache.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_config::profile {

template <class T, class E>
class ErrorTakingOnceCell {
public:
    /// The stored value; or the stored error, swapped for `taken`; or, when nothing is stored, the
    /// result of `init()` (an awaitable of expected<T, E>) stored first. The awaitable holds the
    /// cell alive.
    template <class Init>
    static boost::asio::awaitable<std::expected<T, E>> get_or_init(std::shared_ptr<ErrorTakingOnceCell> self,
                                                                   Init init, E taken) {
        for (;;) {
            if (auto stored = self->take_stored(taken)) co_return std::move(*stored);
            co_await self->gate_.acquire();
            struct Release {
                orv_kestro_runtime::expiring_cache::InitGate& gate;
                ~Release() { gate.release(); }
            } release{self->gate_};
            if (self->set_.load(std::memory_order_acquire)) continue;
            std::expected<T, E> result = co_await init();
            {
                std::lock_guard lock(self->mutex_);
                if (result) {
                    self->value_.emplace(std::move(*result));
                } else {
                    self->error_.emplace(std::move(result.error()));
                }
            }
            self->set_.store(true, std::memory_order_release);
            // Taken while the gate is still held: a stored error goes to this caller, not a waiter.
            co_return std::move(*self->take_stored(taken));
        }
    }

    bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

    /// ErrorTakingOnceCell { cell: Some(..) | None }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        std::lock_guard lock(mutex_);
        f.debug_struct("ErrorTakingOnceCell")
            .field_with(
                "cell",
                [&](orv_kestro_types::debug::Formatter& g) {
                    if (!set_.load(std::memory_order_acquire)) {
                        g.write_str("None");
                    } else if (value_) {
                        g.debug_tuple("Some").field(*value_).finish();
                    } else {
                        g.debug_tuple("Some").field_with([](auto& h) { h.write_str("<error>"); }).finish();
                    }
                })
            .finish();
    }

private:
    std::optional<std::expected<T, E>> take_stored(E& taken) {
        if (!set_.load(std::memory_order_acquire)) return std::nullopt;
        std::lock_guard lock(mutex_);
        if (value_) return std::expected<T, E>(*value_);
        std::swap(*error_, taken);
        return std::expected<T, E>(std::unexpect, std::move(taken));
    }

    orv_kestro_runtime::expiring_cache::InitGate gate_;
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    std::optional<T> value_;
    std::optional<E> error_;
};

}  // namespace orv_config::profile
