/*
 * Checks ready-or-later values, clocks, sleeps and races by running coroutines, several of them on
 * an io_context that the test polls itself. In those, a first poll runs the coroutines up to their
 * sleeps, advance on the ManualClock makes sleeps due, and the next poll delivers the results. A
 * clock with no waiters afterwards shows that a cancelled loser left nothing behind.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "orv_kestro_async/now_or_later.hpp"
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_async/timeout.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"

namespace orv_kestro_async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using future::NowOrLater;
using orv_kestro_test_util::block_on;
using orv_kestro_test_util::InstantSleep;
using orv_kestro_test_util::ManualClock;
using orv_kestro_test_util::Spawned;
using timeout::TimedOut;
namespace debug = orv_kestro_types::debug;

// The clock is held by reference and must outlive the coroutine. Nothing here runs before the
// first resumption, so d is counted from the moment the sleep line is reached, not from the call.
asio::awaitable<int> after(const ManualClock& clock, std::chrono::nanoseconds d, int value,
                           bool yield_first = false) {
    // Yielding first makes the work's wait start after the time-out's, so the clock wakes the
    // time-out first when both are due together.
    if (yield_first) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await clock.sleep(d);
    co_return value;
}

TEST(NowOrLater, ReadyIsTakenOnce) {
    auto ready = NowOrLater<int>::ready(7);
    EXPECT_TRUE(ready.is_ready());
    EXPECT_EQ(ready.take(), 7);
    EXPECT_DEATH(ready.take(), "cannot be called twice");
    EXPECT_EQ(block_on(NowOrLater<int>::ready(8).get()), 8);
}

TEST(NowOrLater, LaterStaysPendingUntilItsOperationCompletes) {
    ManualClock clock;
    // The coroutine gets its own copy of the clock, so this test relies on copies sharing one
    // time: advance on the original must wake it.
    auto twice = [](ManualClock c) -> asio::awaitable<int> {
        co_await c.sleep(1s);
        co_await c.sleep(1s);
        co_return 7;
    };
    asio::io_context io;
    Spawned<int> result(io, NowOrLater<int>::later(twice(clock)).get());
    io.poll();
    EXPECT_FALSE(result.done());
    // Makes only the first sleep due. The second is made when the coroutine resumes at t=1s, so it
    // is due at t=2s and the result is still pending.
    clock.advance(1s);
    io.poll();
    EXPECT_FALSE(result.done());
    clock.advance(1s);
    io.poll();
    ASSERT_TRUE(result.done());
    EXPECT_EQ(result.get(), 7);
}

TEST(TimeSources, NowAndDebugForms) {
    const auto ten = time::SystemTime(10s);
    time::StaticTimeSource fixed(ten);
    EXPECT_EQ(fixed.now(), ten);
    EXPECT_EQ(fixed.now(), ten);
    EXPECT_EQ(debug::to_string(fixed), "StaticTimeSource { time: SystemTime { tv_sec: 10, tv_nsec: 0 } }");

    auto system = time::default_time_source();
    EXPECT_EQ(debug::to_string(system), "SharedTimeSource(SystemTimeSource)");
    // A shared_ptr argument selects the wrapping constructor; passing system itself would copy the
    // handle and print a single SharedTimeSource.
    time::SharedTimeSource nested(std::make_shared<time::SharedTimeSource>(system));
    EXPECT_EQ(debug::to_string(nested), "SharedTimeSource(SharedTimeSource(SystemTimeSource))");
    EXPECT_EQ(debug::to_string(*sleep::default_async_sleep()), "SharedAsyncSleep(TimerSleep)");
}

TEST(ManualClock, SleepDeadlineIsFixedWhenTheSleepIsMade) {
    ManualClock clock;
    auto early = clock.sleep(5s);  // made at t=0, awaited only at t=3
    clock.advance(3s);
    asio::io_context io;
    Spawned<void> waiting(io, std::move(early));
    io.poll();
    EXPECT_FALSE(waiting.done());
    // 3s + 2s reaches the deadline of 5s set at creation. Counted from the await it would be 8s,
    // and the sleep would still be pending.
    clock.advance(2s);
    io.poll();
    EXPECT_TRUE(waiting.done());
    EXPECT_EQ(clock.requested(), (std::vector<std::chrono::nanoseconds>{5s}));
}

TEST(Race, WorkOrSleepDecides) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds work, limit;
        std::optional<int> expected;  // nullopt: timed out
        bool work_waits_last = false;
    };
    const Case cases[] = {
        {"work first", 1s, 5s, 7},
        {"sleep first", 5s, 1s, std::nullopt},
        {"both at once: the work wins", 5s, 5s, 7},
        {"both at once, the work's wait made last: the work wins", 5s, 5s, 7, true},
        {"zero time-out, zero work: the work wins", 0s, 0s, 7},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        asio::io_context io;
        Spawned<std::expected<int, TimedOut>> raced(
            io, timeout::race(after(clock, c.work, 7, c.work_waits_last), clock.sleep(c.limit)));
        // A 5s wait is due after the fifth advance and delivered by the sixth poll. The bound of
        // ten makes a race that never ends fail the assertion below rather than hang.
        for (int i = 0; i < 10 && !raced.done(); ++i) {
            io.poll();
            // poll stops a context that has run out of work, and a stopped one runs nothing until
            // restarted.
            io.restart();
            clock.advance(1s);
        }
        ASSERT_TRUE(raced.done()) << c.name;
        auto result = raced.get();
        if (c.expected) {
            ASSERT_TRUE(result.has_value()) << c.name;
            EXPECT_EQ(*result, *c.expected) << c.name;
        } else {
            EXPECT_FALSE(result.has_value()) << c.name;
        }
        EXPECT_EQ(clock.waiting(), 0u) << c.name;  // the loser was cancelled, not left behind
    }
}

TEST(Race, LoserIsCancelledAndAwaited) {
    ManualClock clock;
    bool work_finished = false;
    bool work_unwound = false;
    // The captures live in the lambda object, not in the coroutine frame, so work must stay in
    // scope until the race is over.
    auto work = [&]() -> asio::awaitable<void> {
        struct Unwind {
            bool& flag;
            ~Unwind() { flag = true; }
        } unwind{work_unwound};
        // Cancellation makes this await throw, so the line after it is skipped while unwind's
        // destructor still runs.
        co_await clock.sleep(10s);
        work_finished = true;
    };
    asio::io_context io;
    Spawned<std::expected<void, TimedOut>> raced(io, timeout::race(work(), clock.sleep(1s)));
    io.poll();
    clock.advance(1s);
    io.poll();
    ASSERT_TRUE(raced.done());
    EXPECT_FALSE(raced.get().has_value());
    EXPECT_TRUE(work_unwound);  // gone before the race returned
    EXPECT_FALSE(work_finished);
    EXPECT_EQ(clock.waiting(), 0u);
}

TEST(Race, CancellingTheCallerCancelsBoth) {
    ManualClock clock;
    auto inner = [&]() -> asio::awaitable<std::expected<int, TimedOut>> {
        co_return co_await timeout::race(after(clock, 10s, 1), clock.sleep(8s));
    };
    asio::io_context io;
    // The inner work (10s) and inner limit (8s) are not due at t=2s, so only the outer sleep can
    // end this. Zero waiters then shows that the cancellation went through the inner race to both
    // its branches.
    Spawned<std::expected<std::expected<int, TimedOut>, TimedOut>> outer(
        io, timeout::race(inner(), clock.sleep(2s)));
    io.poll();
    clock.advance(2s);
    io.poll();
    ASSERT_TRUE(outer.done());
    EXPECT_FALSE(outer.get().has_value());  // the outer limit fired
    EXPECT_EQ(clock.waiting(), 0u);
}

TEST(TimerSleep, CompletesAndIsCancelledByTheRace) {
    const auto timer = sleep::TimerSleep();
    block_on(timer.sleep(1ms));
    // A one-hour sleep loses to a one-millisecond one and is cancelled (or this test would hang).
    auto result = block_on(timeout::race(timer.sleep(std::chrono::hours(1)), timer.sleep(1ms)));
    EXPECT_FALSE(result.has_value());
    block_on(timer.sleep(std::chrono::nanoseconds::min()));  // negative: done at once
}

TEST(InstantSleep, RecordsWhatItWasAskedAndMovesTheClock) {
    ManualClock clock;
    InstantSleep instant(clock);
    auto shared = instant.async_sleep();
    block_on(shared.sleep(1s));
    block_on(shared.sleep(500ms));
    EXPECT_EQ(instant.requested(), (std::vector<std::chrono::nanoseconds>{1s, 500ms}));
    EXPECT_EQ(instant.total(), 1500ms);
    // The test never calls advance: the two sleeps themselves moved the clock from zero by 1s +
    // 500ms.
    EXPECT_EQ(clock.now(), time::SystemTime(1500ms));
}

}  // namespace
}  // namespace orv_kestro_async
