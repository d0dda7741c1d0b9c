// A once-initialised asynchronous cell whose failure is handed out only once: the first caller to
// find a stored error gets it, and every later caller gets the "already taken" error it brought.
// One initialiser runs at a time (the others wait on the gate); an initialiser that is cancelled
// leaves the cell empty for the next caller.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime/once_cell.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_config::profile {

/// Thread safety: distinct objects: safe. Shared objects: safe (the cell is a
/// `once_cell::OnceCell`; the stored error is swapped under a mutex of its own). Each caller runs on
/// an executor that never runs two of its handlers at once and emits its cancellation there.
template <class T, class E>
class ErrorTakingOnceCell {
public:
    /// The stored value; or the stored error, swapped for `taken`; or, when nothing is stored, the
    /// result of `init()` (an awaitable of expected<T, E>) stored first, whose error goes to this
    /// caller (the cell keeps `taken` for the next one). The awaitable holds the cell alive.
    template <class Init>
    static boost::asio::awaitable<std::expected<T, E>> get_or_init(std::shared_ptr<ErrorTakingOnceCell> self,
                                                                   Init init, E taken) {
        std::optional<E> own_error;
        auto made = self->cell_.get_or_init([&]() -> boost::asio::awaitable<Stored> {
            std::expected<T, E> result = co_await init();
            if (result) co_return Stored{std::move(*result), std::nullopt};
            own_error.emplace(std::move(result.error()));
            co_return Stored{std::nullopt, std::move(taken)};
        });
        Stored* stored = co_await std::move(made);
        if (own_error) co_return std::unexpected(std::move(*own_error));
        co_return self->take(*stored, taken);
    }

    bool is_set() const noexcept { return cell_.is_set(); }

    /// ErrorTakingOnceCell { cell: Some(..) | None }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        const Stored* stored = cell_.get();
        f.debug_struct("ErrorTakingOnceCell")
            .field_with(
                "cell",
                [&](orv_kestro_types::debug::Formatter& g) {
                    if (stored == nullptr) {
                        g.write_str("None");
                    } else if (stored->value) {
                        g.debug_tuple("Some").field(*stored->value).finish();
                    } else {
                        g.debug_tuple("Some").field_with([](auto& h) { h.write_str("<error>"); }).finish();
                    }
                })
            .finish();
    }

private:
    /// Once set, `value` never changes; `error` (set when `value` is not) changes under `mutex_`.
    struct Stored {
        std::optional<T> value;
        std::optional<E> error;
    };

    std::expected<T, E> take(Stored& stored, E& taken) {
        if (stored.value) return *stored.value;
        const std::lock_guard lock(mutex_);
        std::swap(*stored.error, taken);
        return std::unexpected(std::move(taken));
    }

    orv_kestro_runtime::once_cell::OnceCell<Stored> cell_;
    std::mutex mutex_;
};

}  // namespace orv_config::profile
