// A deferred value: ready now (no coroutine, no allocation) or later (an awaitable producing it).
// A ready value can be taken once; taking it again is a programming error.
#pragma once

#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_async::future {

template <class T>
class NowOrLater {
public:
    static NowOrLater ready(T value) { return NowOrLater(std::in_place_index<0>, std::move(value)); }
    static NowOrLater later(boost::asio::awaitable<T> operation) {
        return NowOrLater(std::in_place_index<2>, std::move(operation));
    }

    bool is_ready() const noexcept { return state_.index() == 0; }
    bool is_later() const noexcept { return state_.index() == 2; }

    /// The ready value, moved out; the state becomes taken. Taking from a taken or later value ends
    /// the process with "cannot be called twice" (a later value must be awaited).
    T take() {
        if (state_.index() != 0) orv_kestro_types::fatal("cannot be called twice");
        T value = std::move(std::get<0>(state_));
        state_.template emplace<1>();
        return value;
    }

    /// Awaits the value: a ready one is handed out at once, a later one when its operation completes.
    /// (Not a coroutine itself: the coroutine owns the moved state, so awaiting the result of
    /// `get()` on a temporary is safe.)
    boost::asio::awaitable<T> get() && {
        if (state_.index() == 2) {
            auto operation = std::move(std::get<2>(state_));
            state_.template emplace<1>();
            return operation;
        }
        return hand_out(take());
    }

private:
    static boost::asio::awaitable<T> hand_out(T value) { co_return value; }
    struct Taken {};
    template <std::size_t I, class V>
    NowOrLater(std::in_place_index_t<I> tag, V&& value) : state_(tag, std::forward<V>(value)) {}

    std::variant<T, Taken, boost::asio::awaitable<T>> state_;
};

}  // namespace orv_kestro_async::future
