// The one time-out helper: races a piece of work against a sleep on the same task. Whichever
// finishes first decides; when both are done together (the work completes while the sleep's
// completion is being delivered) the work wins. The loser is cancelled and awaited before the
// helper returns, so nothing outlives it. Cancelling the caller cancels both and propagates.
// `first_of` is the same race between a piece of work and a watcher of it (a loop of checks).
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/span_task.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_async::timeout {

/// The sleep finished before the work.
struct TimedOut {
    bool operator==(const TimedOut&) const = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("TimedOut"); }
};

namespace detail {
// The sleep's completion goes once more through the executor's queue, so work that completed at
// the same moment is delivered first.
inline boost::asio::awaitable<void> sleep_then_yield(sleep::Sleep sleep) {
    co_await std::move(sleep);
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}
template <class T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> work) {
    co_return std::optional<T>(co_await std::move(work));
}
}  // namespace detail

/// The work's result, or TimedOut when the sleep completed first.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> race(boost::asio::awaitable<T> work, sleep::Sleep sleep) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    using span_task::new_task_executor;  // each branch keeps its spans apart from the other's
    if constexpr (std::is_void_v<T>) {
        auto [order, work_error, sleep_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(new_task_executor(ex), std::move(work), asio::deferred),
                asio::co_spawn(new_task_executor(ex), detail::sleep_then_yield(std::move(sleep)),
                               asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (work_error) std::rethrow_exception(work_error);
            co_return std::expected<void, TimedOut>();
        }
        if (sleep_error) std::rethrow_exception(sleep_error);
        co_return std::unexpected(TimedOut{});
    } else {
        auto [order, work_error, result, sleep_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(new_task_executor(ex), detail::optional_result<T>(std::move(work)),
                               asio::deferred),
                asio::co_spawn(new_task_executor(ex), detail::sleep_then_yield(std::move(sleep)),
                               asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0) {
            if (work_error) std::rethrow_exception(work_error);
            co_return std::expected<T, TimedOut>(std::move(*result));
        }
        if (sleep_error) std::rethrow_exception(sleep_error);
        co_return std::unexpected(TimedOut{});
    }
}

/// Runs `work` and `watch` side by side until one of them completes: index 0 holds the work's
/// result, index 1 the watcher's. The other is cancelled and awaited before this returns (a call
/// that answers late after its cancellation is waited for and its answer dropped), so neither
/// outlives the caller's frame. An exception of the first to complete propagates; cancelling the
/// caller cancels both. A watcher that should let work completing at the same moment win yields
/// once before it completes.
template <class A, class B>
boost::asio::awaitable<std::variant<A, B>> first_of(boost::asio::awaitable<A> work,
                                                    boost::asio::awaitable<B> watch) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    using span_task::new_task_executor;
    auto [order, work_error, work_result, watch_error, watch_result] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(new_task_executor(ex), detail::optional_result<A>(std::move(work)),
                           asio::deferred),
            asio::co_spawn(new_task_executor(ex), detail::optional_result<B>(std::move(watch)),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0) {
        if (work_error) std::rethrow_exception(work_error);
        co_return std::variant<A, B>(std::in_place_index<0>, std::move(*work_result));
    }
    if (watch_error) std::rethrow_exception(watch_error);
    co_return std::variant<A, B>(std::in_place_index<1>, std::move(*watch_result));
}

}  // namespace orv_kestro_async::timeout
