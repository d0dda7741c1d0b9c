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
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_kestro_async/executor_properties.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace boost::asio::detail {
class scheduler;
}  // namespace boost::asio::detail

namespace orv_kestro_async::span_task {

/// Runs everything on `inner` with the task's span stack current.
///
/// Asio keeps an executor within an `any_io_executor`, and copies it, and asks it for a tracked or
/// a never-blocking form of itself, inside functions that must not throw (a handler's work guard, a
/// coroutine's resumption, a destructor that posts). So the executor fits the any_io_executor's own
/// storage and asks for no memory there: what a task's copies have in common (the inner executor,
/// the span stack) is made once and shared, and each copy holds only that and the properties it was
/// asked for. A tracked copy counts as outstanding work of the inner executor's io_context (or thread
/// pool) while it lives, as that context's own tracked executors do; on another kind of context it
/// counts none.
class SpanTaskExecutor : public executor_properties::PropertyBits<SpanTaskExecutor> {
public:
    /// A task on `inner` (untracked) with `spans` current; makes the state its copies share.
    SpanTaskExecutor(boost::asio::any_io_executor inner,
                     std::shared_ptr<orv_kestro_types::tracing::SpanStack> spans);
    SpanTaskExecutor(const SpanTaskExecutor& other) noexcept : PropertyBits(other), task_(other.task_) {
        if (tracked()) count_work(true);
    }
    SpanTaskExecutor(SpanTaskExecutor&& other) noexcept
        : PropertyBits(std::move(other)), task_(std::move(other.task_)) {}
    SpanTaskExecutor& operator=(const SpanTaskExecutor& other) noexcept {
        SpanTaskExecutor copy(other);
        swap(copy);
        return *this;
    }
    SpanTaskExecutor& operator=(SpanTaskExecutor&& other) noexcept {
        SpanTaskExecutor taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~SpanTaskExecutor() {
        if (tracked()) count_work(false);
    }

    template <class F>
    void execute(F f) const {
        target().execute([task = task_, f = std::move(f)]() mutable {
            const orv_kestro_types::tracing::CurrentSpanStack current(*task->spans);
            std::move(f)();
        });
    }

    // The properties Asio asks an executor within an any_io_executor for are kept here (the base's
    // members); every other query is the inner executor's.
    using PropertyBits::query;
    template <class Property>
    requires boost::asio::can_query<const boost::asio::any_io_executor&, Property>::value decltype(auto)
    query(const Property& p) const {
        return boost::asio::query(task_->inner, p);
    }

    friend bool operator==(const SpanTaskExecutor& a, const SpanTaskExecutor& b) noexcept {
        return a.task_ == b.task_ && a.runs_as(b);
    }
    friend bool operator!=(const SpanTaskExecutor& a, const SpanTaskExecutor& b) noexcept {
        return !(a == b);
    }

    /// The executor the task runs on (untracked).
    const boost::asio::any_io_executor& inner() const noexcept { return task_->inner; }

private:
    friend class executor_properties::PropertyBits<SpanTaskExecutor>;

    // What every copy of one task's executor shares.
    struct Task {
        boost::asio::any_io_executor inner;
        std::shared_ptr<orv_kestro_types::tracing::SpanStack> spans;
        // What counts the outstanding work of the inner executor's io_context or thread pool.
        boost::asio::detail::scheduler* scheduler = nullptr;
    };

    void swap(SpanTaskExecutor& other) noexcept {
        task_.swap(other.task_);
        swap_bits(other);
    }
    void count_work(bool started) const noexcept;
    // The inner executor with the blocking and relationship properties asked for.
    boost::asio::any_io_executor target() const;

    std::shared_ptr<const Task> task_;
};

// Within an any_io_executor's own storage, which holds a shared pointer and a pointer.
static_assert(sizeof(SpanTaskExecutor) <= sizeof(std::shared_ptr<void>) + sizeof(void*));
static_assert(std::is_nothrow_copy_constructible_v<SpanTaskExecutor> &&
              std::is_nothrow_move_constructible_v<SpanTaskExecutor>);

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
