// The connect and read time-outs of the transport: a step runs against a sleep of the configured
// limit. The step's result wins whenever it is ready, even if the limit passed meanwhile; only
// while it is still pending does the finished sleep end it with an HttpTimeoutError, which the
// transport turns into a ConnectorError of kind Timeout.
// Thread safety: the wrappers share nothing; the step and the sleep run on the executor of the
// coroutine that awaits the wrapper, which must never run two of its handlers at once (a strand, or
// an event loop one thread runs). A cancellation emitted there cancels and awaits both.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/timeout.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"

namespace orv_kestro_http_client::timeout {

using orv_kestro_runtime_api::client::result::HttpTimeoutError;

inline constexpr std::string_view kConnectKind = "HTTP connect";
inline constexpr std::string_view kReadKind = "HTTP read";

namespace detail {

template <class T>
boost::asio::awaitable<std::expected<T, HttpTimeoutError>> pass_through(boost::asio::awaitable<T> step) {
    co_return co_await std::move(step);
}

template <class T>
boost::asio::awaitable<std::expected<T, HttpTimeoutError>> timed(boost::asio::awaitable<T> step,
                                                                 orv_kestro_async::sleep::Sleep timer,
                                                                 std::chrono::nanoseconds limit,
                                                                 std::string_view kind) {
    auto outcome = co_await orv_kestro_async::timeout::race(std::move(step), std::move(timer));
    if (!outcome) co_return std::unexpected(HttpTimeoutError(kind, limit));
    co_return std::move(*outcome);
}

}  // namespace detail

/// Runs `step` under `limit` (none: no limit and no sleep). Not a coroutine itself: the sleep is
/// requested here, when the wrapper is made, so the limit counts from this call and not from the
/// first await.
template <class T>
boost::asio::awaitable<std::expected<T, HttpTimeoutError>> with_timeout(
    boost::asio::awaitable<T> step, const orv_kestro_async::sleep::SharedAsyncSleep& sleep,
    std::optional<std::chrono::nanoseconds> limit, std::string_view kind) {
    if (!limit) return detail::pass_through(std::move(step));
    return detail::timed(std::move(step), sleep.sleep(*limit), *limit, kind);
}

/// Setting up a connection, under the connector's connect time-out ("HTTP connect").
template <class T>
boost::asio::awaitable<std::expected<T, HttpTimeoutError>> connect_timeout_wrapper(
    boost::asio::awaitable<T> connect, orv_kestro_async::sleep::SharedAsyncSleep sleep,
    std::optional<std::chrono::nanoseconds> connect_timeout) {
    return with_timeout(std::move(connect), std::move(sleep), connect_timeout, kConnectKind);
}

/// Sending a request until its response head arrives, under the read time-out ("HTTP read").
template <class T>
boost::asio::awaitable<std::expected<T, HttpTimeoutError>> read_timeout_wrapper(
    boost::asio::awaitable<T> send, orv_kestro_async::sleep::SharedAsyncSleep sleep,
    std::optional<std::chrono::nanoseconds> read_timeout) {
    return with_timeout(std::move(send), std::move(sleep), read_timeout, kReadKind);
}

}  // namespace orv_kestro_http_client::timeout
