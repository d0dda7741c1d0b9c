// Runs one coroutine to completion on a fresh io_context (tests only).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace orv_kestro_types::testing {

template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context ctx;
    std::optional<T> out;
    boost::asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    ctx.run();
    return std::move(*out);
}

}  // namespace orv_kestro_types::testing
