/*
 * Checks the timeout wrappers on a clock that moves only when a test advances it, so nothing waits
 * in real time. A test makes a wrapper from a step and the clock's sleep, hands it to Spawned on
 * the fixture's io_context, then alternates advancing the clock with polling: the first makes
 * sleeps due, the second lets the coroutines run on. The list of requested sleeps shows which were
 * asked for and in what order.
 */
#include "orv_kestro_http_client/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"

namespace orv_kestro_http_client::timeout {
namespace {

using namespace std::chrono_literals;
using orv_kestro_test_util::ManualClock;
using orv_kestro_test_util::Spawned;
using Outcome = std::expected<int, HttpTimeoutError>;

// A step that completes with `value` after `delay` on the clock.
boost::asio::awaitable<int> step_after(ManualClock clock, std::chrono::nanoseconds delay, int value) {
    // The coroutine holds its own copy of the clock, yet advancing the fixture's clock ends this
    // sleep: copies share their time.
    co_await clock.sleep(delay);
    co_return value;
}

// Made anew for each case, so that the list of requested sleeps holds that case's alone.
struct Fixture {
    boost::asio::io_context io;
    ManualClock clock;
};

TEST(TimeoutWrapper, WithoutLimitNoSleepIsRequested) {
    Fixture f;
    Spawned<Outcome> run(
        f.io, read_timeout_wrapper(step_after(f.clock, 5s, 7), f.clock.async_sleep(), std::nullopt));
    // An awaitable starts lazily: this poll brings the step to its sleep, so that the 5s count
    // from time zero. Advancing first would leave it pending.
    f.io.poll();
    f.clock.advance(5s);
    f.io.poll();
    ASSERT_TRUE(run.done());
    ASSERT_TRUE(run.get().has_value());
    EXPECT_EQ(*run.get(), 7);
    EXPECT_EQ(f.clock.requested(), (std::vector<std::chrono::nanoseconds>{5s}));  // only the step's own sleep
}

TEST(TimeoutWrapper, OutcomeByWhichFinishesFirst) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds step, limit;
        bool connect;
        // Empty when a timeout is expected; only then is `error` compared.
        std::optional<int> value;
        std::string_view error;
    };
    const Case cases[] = {
        {"step first", 1s, 2s, false, 42, ""},
        {"both at once: the step wins", 2s, 2s, false, 42, ""},
        {"limit first", 3s, 2s, false, std::nullopt, "HTTP read timeout occurred after 2s"},
        {"connect limit", 1s, 500ms, true, std::nullopt, "HTTP connect timeout occurred after 500ms"},
        {"zero limit is a limit", 1s, 0s, true, std::nullopt, "HTTP connect timeout occurred after 0ns"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto wrapped =
            c.connect
                ? connect_timeout_wrapper(step_after(f.clock, c.step, 42), f.clock.async_sleep(), c.limit)
                : read_timeout_wrapper(step_after(f.clock, c.step, 42), f.clock.async_sleep(), c.limit);
        Spawned<Outcome> run(f.io, std::move(wrapped));
        f.io.poll();
        // The limit's sleep is asked for before the step starts.
        ASSERT_FALSE(f.clock.requested().empty());
        EXPECT_EQ(f.clock.requested().front(), c.limit);
        // Move time to the earlier deadline (both, when they are equal), then to the later one.
        f.clock.advance(std::min(c.step, c.limit));
        f.io.poll();
        if (!run.done()) {
            // For a 3s step and a 2s limit this adds the remaining 1s.
            f.clock.advance(std::max(c.step, c.limit) - std::min(c.step, c.limit));
            f.io.poll();
        }
        ASSERT_TRUE(run.done());
        const Outcome& got = run.get();
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << got.error().display();
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().display(), c.error);
            // The error carries the configured limit, not a measured time.
            EXPECT_EQ(got.error().duration(), c.limit);
            ASSERT_NE(got.error().source(), nullptr);
            EXPECT_EQ(got.error().source()->display(), "timed out");
        }
    }
}

// The limit counts from the call that makes the wrapper, not from its first await: time that
// passes in between counts against it.
TEST(TimeoutWrapper, TheLimitStartsWhenTheWrapperIsMade) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds before_await;
        std::optional<int> value;
    };
    const Case cases[] = {
        {"awaited at once: the 1s step beats the 2s limit", 0s, 42},
        {"awaited 1.5s later: only 0.5s of the limit is left", 1500ms, std::nullopt},
        {"awaited after the limit: the pending step times out", 3s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto wrapped = read_timeout_wrapper(step_after(f.clock, 1s, 42), f.clock.async_sleep(), 2s);
        // Holds before anything is polled: the call itself asks for the 2s, and the step's 1s is
        // absent because the step has not started.
        EXPECT_EQ(f.clock.requested(), (std::vector<std::chrono::nanoseconds>{2s}));
        f.clock.advance(c.before_await);
        // The step's 1s starts from here: awaited at 1.5s it is due at 2.5s, after the limit at
        // 2s.
        Spawned<Outcome> run(f.io, std::move(wrapped));
        f.io.poll();
        // Move the clock to the limit, two seconds after the call.
        if (c.before_await < 2s) {
            // Awaited at once, this single 2s move passes both the step's deadline and the limit,
            // and the step still wins.
            f.clock.advance(2s - c.before_await);
            f.io.poll();
        }
        ASSERT_TRUE(run.done());
        if (c.value) {
            ASSERT_TRUE(run.get().has_value());
            EXPECT_EQ(*run.get(), *c.value);
        } else {
            ASSERT_FALSE(run.get().has_value());
            EXPECT_EQ(run.get().error().display(), "HTTP read timeout occurred after 2s");
        }
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::timeout
