// The runtime's shared parts used from several threads at once: an expiring cache and the lazy
// identity cache with callers on strands of one io_context run by four threads (one load per miss,
// every caller served, cancelled callers leave the rest served), and a token bucket hammered by
// plain threads (its count never above its capacity). Built to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../orv-kestro-runtime-api/tests/fakes.hpp"
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime/client/identity/cache/lazy.hpp"
#include "orv_kestro_runtime/client/retries/token_bucket.hpp"
#include "orv_kestro_runtime/expiring_cache.hpp"
#include "orv_kestro_test_util/threads.hpp"

namespace {

namespace asio = boost::asio;
using orv_kestro_runtime::expiring_cache::ExpiringCache;
using SystemTime = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

constexpr int kThreads = 4;

/// What became of one caller.
enum class Outcome { Pending, Value, WrongValue, Error, Cancelled, Thrown };

// A slow load (20 ms on a timer, so that the other callers pile up at the gate) that counts itself.
asio::awaitable<std::expected<std::pair<int, SystemTime>, orv_kestro_types::BoxError>> slow_load(
    std::atomic<int>& loads) {
    loads.fetch_add(1);
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return std::pair<int, SystemTime>(42, SystemTime::max());
}

// One caller of the cache (arguments by value: a coroutine lambda's captures die with the lambda).
asio::awaitable<Outcome> call_cache(ExpiringCache<int> cache, std::atomic<int>* loads) {
    auto got = co_await cache.get_or_load([loads] { return slow_load(*loads); });
    if (!got) co_return Outcome::Error;
    co_return *got == 42 ? Outcome::Value : Outcome::WrongValue;
}

// Rounds of callers on strands of their own, all missing one empty cache at once; every third
// caller of a round is cancelled from its own strand soon after it starts (sometimes while it
// holds the gate and loads, sometimes while it waits). The callers left get the value; a load
// runs again only after a loading caller was cancelled.
TEST(SharedCacheThreads, CallersOnStrandsShareOneLoadAndCancelledCallersLeaveTheRestServed) {
    constexpr int kRounds = 12;
    constexpr int kCallers = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        orv_kestro_test_util::ThreadedIo loop(kThreads);
        asio::io_context& io = loop.io();
        ExpiringCache<int> cache(10s);
        std::atomic<int> loads{0};
        std::vector<Outcome> outcomes(kCallers, Outcome::Pending);
        std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
        for (int i = 0; i < kCallers; ++i) {
            auto strand = asio::make_strand(io);
            auto signal = std::make_shared<asio::cancellation_signal>();
            signals.push_back(signal);
            asio::co_spawn(
                strand, call_cache(cache, &loads),
                asio::bind_cancellation_slot(signal->slot(), [&outcomes, i](std::exception_ptr e, Outcome o) {
                    if (!e) {
                        outcomes[i] = o;
                        return;
                    }
                    try {
                        std::rethrow_exception(e);
                    } catch (const boost::system::system_error& err) {
                        outcomes[i] = err.code() == asio::error::operation_aborted ? Outcome::Cancelled
                                                                                   : Outcome::Thrown;
                    } catch (...) {
                        outcomes[i] = Outcome::Thrown;
                    }
                }));
            if (i % 3 == 0) {
                // The cancellation is emitted on the caller's strand after a few turns of it.
                auto delay =
                    std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(i % 5 * 4));
                delay->async_wait([delay, signal](boost::system::error_code) {
                    signal->emit(asio::cancellation_type::terminal);
                });
            }
        }
        ASSERT_TRUE(loop.run());
        int cancelled = 0;
        for (int i = 0; i < kCallers; ++i) {
            SCOPED_TRACE(i);
            if (i % 3 == 0 && outcomes[i] == Outcome::Cancelled) {
                ++cancelled;
                continue;
            }
            EXPECT_EQ(outcomes[i], Outcome::Value);
        }
        EXPECT_GE(loads.load(), 1);
        EXPECT_LE(loads.load(), 1 + cancelled);
    }
}

namespace fakes = orv_kestro_runtime_api::client::testing;
using orv_kestro_runtime::client::identity::cache::lazy::LazyCacheBuilder;
using orv_kestro_runtime_api::client::identity::Identity;
using orv_kestro_runtime_api::client::identity::IdentityResult;
using orv_kestro_runtime_api::client::identity::ResolveIdentity;
using orv_kestro_runtime_api::client::identity::SharedIdentityCache;
using orv_kestro_runtime_api::client::identity::SharedIdentityResolver;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponents;
using orv_kestro_types::config_bag::ConfigBag;

// Counts its calls; each takes 20 ms on a timer of the caller's executor.
struct CountingResolver final : ResolveIdentity {
    explicit CountingResolver(std::shared_ptr<std::atomic<int>> calls) : calls(std::move(calls)) {}
    std::shared_ptr<std::atomic<int>> calls;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("CountingResolver"); }
    asio::awaitable<IdentityResult> resolve_identity(const RuntimeComponents&,
                                                     const ConfigBag&) const override {
        const int n = calls->fetch_add(1) + 1;
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return Identity(std::string("identity #") + std::to_string(n), std::nullopt);
    }
};

asio::awaitable<void> resolve_into(SharedIdentityCache cache, SharedIdentityResolver resolver,
                                   const RuntimeComponents* rc, const ConfigBag* bag, std::string* out) {
    auto step = cache.resolve_cached_identity(std::move(resolver), *rc, *bag);
    auto r = co_await std::move(step);
    *out = r ? *r->data<std::string>() : "error: " + r.error()->display();
}

// Sixteen callers on strands of their own ask one lazy cache (real clock and sleep, so the load's
// time-out runs too) for two partitions' identities at once: each resolver runs once, and every
// caller gets its partition's identity.
TEST(SharedCacheThreads, TheLazyIdentityCacheResolvesEachPartitionOnce) {
    orv_kestro_test_util::ThreadedIo loop(kThreads);
    asio::io_context& io = loop.io();
    auto cache = LazyCacheBuilder().build();
    const RuntimeComponents rc = *fakes::complete_builder("threads")
                                      .with_time_source(orv_kestro_async::time::default_time_source())
                                      .with_sleep_impl(orv_kestro_async::sleep::default_async_sleep())
                                      .build();
    const ConfigBag bag;
    std::vector<std::shared_ptr<std::atomic<int>>> calls = {std::make_shared<std::atomic<int>>(0),
                                                            std::make_shared<std::atomic<int>>(0)};
    const std::vector<SharedIdentityResolver> resolvers = {
        SharedIdentityResolver(CountingResolver(calls[0])),
        SharedIdentityResolver(CountingResolver(calls[1]))};
    constexpr int kCallers = 16;
    std::vector<std::string> got(kCallers);
    for (int i = 0; i < kCallers; ++i)
        asio::co_spawn(asio::make_strand(io), resolve_into(cache, resolvers[i % 2], &rc, &bag, &got[i]),
                       asio::detached);
    ASSERT_TRUE(loop.run());
    EXPECT_EQ(calls[0]->load(), 1);
    EXPECT_EQ(calls[1]->load(), 1);
    for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], "identity #1") << i;
}

using orv_kestro_runtime::client::retries::ErrorKind;
using orv_kestro_runtime::client::retries::TokenBucket;

// Eight threads take retry permits from one small bucket, refill it with success rewards and
// return permits at once. The count of permits never leaves 0..max, and with every permit back
// at the end the bucket is full.
TEST(TokenBucketThreads, ThePermitCountStaysWithinTheCapacity) {
    TokenBucket::Settings settings;
    settings.max_permits = 3;
    settings.retry_cost = 1;
    settings.timeout_retry_cost = 2;
    settings.success_reward = 1.0F;
    settings.initial_permits = 0;
    const TokenBucket bucket(settings);
    const orv_kestro_async::time::SystemTimeSource clock;
    std::atomic<bool> above{false};
    std::atomic<std::size_t> highest{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                bucket.add_success_reward();
                auto permit =
                    bucket.acquire((i + t) % 2 ? ErrorKind::TransientError : ErrorKind::ServerError, clock);
                if (i % 7 == 0) bucket.restore_one_permit();
                const std::size_t now = bucket.available_permits();
                if (now > settings.max_permits) {
                    above = true;
                    std::size_t seen = highest.load();
                    while (now > seen && !highest.compare_exchange_weak(seen, now)) {}
                }
                if (permit && i % 5 == 0) permit->forget();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(above.load()) << "highest count " << highest.load() << " over a capacity of 3";
    EXPECT_LE(bucket.available_permits(), settings.max_permits);
    const float tokens = bucket.fractional_tokens();
    EXPECT_GE(tokens, 0.0F);
    EXPECT_LE(tokens, 3.0F);
}

}  // namespace
