// Sleeps: the orchestrator's retry delays and time-outs, and every other wait for time, go through
// an AsyncSleep so that tests can substitute time. A sleep's deadline is fixed when `sleep(d)` is
// called; awaiting the returned Sleep later waits only for what is left of it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_async::sleep {

/// An owned, not yet awaited sleep: completes (once) when its duration, counted from its creation,
/// has passed. Awaiting it reacts to cancellation (operation_aborted); dropping it un-awaited
/// cancels nothing because nothing runs before the await.
using Sleep = boost::asio::awaitable<void>;

class AsyncSleep {
public:
    virtual ~AsyncSleep() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// A sleep whose deadline is now + `duration`.
    virtual Sleep sleep(std::chrono::nanoseconds duration) const = 0;
};

/// The run time's timer sleep: a steady_timer of the awaiting coroutine's executor, set to the
/// deadline fixed at creation. Stateless; debug form "TimerSleep".
class TimerSleep final : public AsyncSleep {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("TimerSleep"); }
    Sleep sleep(std::chrono::nanoseconds duration) const override;
};

/// A shared handle to a sleep implementation; copies share it. Prints SharedAsyncSleep(<inner>).
class SharedAsyncSleep final : public AsyncSleep {
public:
    explicit SharedAsyncSleep(std::shared_ptr<const AsyncSleep> inner) : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, AsyncSleep> &&
        (!std::same_as<T, SharedAsyncSleep>)explicit SharedAsyncSleep(T impl)
        : inner_(std::make_shared<const T>(std::move(impl))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedAsyncSleep").field(*inner_).finish();
    }
    Sleep sleep(std::chrono::nanoseconds duration) const override { return inner_->sleep(duration); }
    const std::shared_ptr<const AsyncSleep>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<const AsyncSleep> inner_;
};

/// The run time's timer sleep; always present in this system.
std::optional<SharedAsyncSleep> default_async_sleep();

}  // namespace orv_kestro_async::sleep
