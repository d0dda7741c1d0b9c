// Running coroutines in tests: block_on runs one to completion on a fresh io_context; Spawned
// starts one on a given io_context so the test can poll, move time and look at the outcome.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace orv_kestro_test_util {

template <class T>
class Spawned {
public:
    Spawned(boost::asio::io_context& io, boost::asio::awaitable<T> task) : state_(std::make_shared<State>()) {
        auto state = state_;
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(io, std::move(task), [state](std::exception_ptr e) {
                state->done = true;
                state->error = e;
            });
        } else {
            // Through an optional: the spawn machinery default-constructs the result on failure.
            boost::asio::co_spawn(io, as_optional(std::move(task)),
                                  [state](std::exception_ptr e, std::optional<T> value) {
                                      state->done = true;
                                      state->error = e;
                                      if (!e) state->value = std::move(value);
                                  });
        }
    }
    bool done() const noexcept { return state_->done; }
    std::exception_ptr error() const noexcept { return state_->error; }
    /// The result; rethrows the coroutine's exception.
    decltype(auto) get() {
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return *state_->value;
    }

private:
    static boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
        co_return std::optional<T>(co_await std::move(task));
    }
    struct Empty {};
    struct State {
        bool done = false;
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, Empty, T>> value;
    };
    std::shared_ptr<State> state_;
};

/// Runs the coroutine on a fresh io_context until it completes; rethrows its exception.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    Spawned<T> spawned(io, std::move(task));
    io.run();
    if constexpr (std::is_void_v<T>) {
        spawned.get();
    } else {
        return std::move(spawned.get());
    }
}

}  // namespace orv_kestro_test_util
