// Tasks with spans of their own. A span is held across co_await (the orchestrator's "try_attempt"
// encloses the attempt's waits), so while it is suspended other tasks run on the same thread: the
// stack of entered spans must belong to the task, not to the thread. A task started on a
// SpanTaskExecutor owns a tracing::SpanStack, and the executor makes it current around every piece
// of the task it runs (each resumption of a coroutine goes through its executor), so events are
// labelled, and spans entered and left, in the task's own stack.
//
// `in_own_task(work)` runs work as such a task, starting with the spans of the caller, and waits for
// it; the race helpers start each branch the same way, so two branches never share a stack.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_async::span_task {

/// Runs everything on `inner` with the task's span stack current.
class SpanTaskExecutor {
public:
    SpanTaskExecutor(boost::asio::any_io_executor inner,
                     std::shared_ptr<orv_kestro_types::tracing::SpanStack> spans) noexcept
        : inner_(std::move(inner)), spans_(std::move(spans)) {}

    template <class F>
    void execute(F f) const {
        inner_.execute([spans = spans_, f = std::move(f)]() mutable {
            const orv_kestro_types::tracing::CurrentSpanStack current(*spans);
            std::move(f)();
        });
    }

    // Every property is the inner executor's.
    template <class Property>
    requires boost::asio::can_query<const boost::asio::any_io_executor&, Property>::value decltype(auto)
    query(const Property& p) const {
        return boost::asio::query(inner_, p);
    }
    template <class Property>
    requires boost::asio::can_require<const boost::asio::any_io_executor&, Property>::value SpanTaskExecutor
    require(const Property& p)
    const { return SpanTaskExecutor(boost::asio::require(inner_, p), spans_); }
    template <class Property>
    requires boost::asio::can_prefer<const boost::asio::any_io_executor&, Property>::value SpanTaskExecutor
    prefer(const Property& p)
    const { return SpanTaskExecutor(boost::asio::prefer(inner_, p), spans_); }

    friend bool operator==(const SpanTaskExecutor& a, const SpanTaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.spans_ == b.spans_;
    }
    friend bool operator!=(const SpanTaskExecutor& a, const SpanTaskExecutor& b) noexcept {
        return !(a == b);
    }

    const boost::asio::any_io_executor& inner() const noexcept { return inner_; }

private:
    boost::asio::any_io_executor inner_;
    std::shared_ptr<orv_kestro_types::tracing::SpanStack> spans_;
};

/// An executor for a new task on `ex`'s execution context whose span stack starts as a copy of the
/// spans current on this thread (the caller's).
inline boost::asio::any_io_executor new_task_executor(const boost::asio::any_io_executor& ex) {
    const auto* task = ex.target<SpanTaskExecutor>();
    return SpanTaskExecutor(task != nullptr ? task->inner() : ex,
                            orv_kestro_types::tracing::SpanStack::copy_of_current());
}

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> work) {
    co_return std::optional<T>(co_await std::move(work));
}
}  // namespace detail

/// Runs `work` as a task of its own (see new_task_executor) and waits for it; its exception
/// propagates, and cancelling the caller cancels it.
template <class T>
boost::asio::awaitable<T> in_own_task(boost::asio::awaitable<T> work) {
    auto ex = new_task_executor(co_await boost::asio::this_coro::executor);
    if constexpr (std::is_void_v<T>) {
        co_await boost::asio::co_spawn(std::move(ex), std::move(work), boost::asio::use_awaitable);
    } else {
        // Through an optional: the spawn machinery default-constructs the result on failure.
        co_return std::move(*co_await boost::asio::co_spawn(
            std::move(ex), detail::as_optional(std::move(work)), boost::asio::use_awaitable));
    }
}

}  // namespace orv_kestro_async::span_task
