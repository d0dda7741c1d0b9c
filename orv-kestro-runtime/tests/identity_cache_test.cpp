/*
 * Exercises the lazy identity cache on a clock that moves only when a test advances it, so expiry,
 * buffer, jitter and timeout can be checked to the second. Requests run as coroutines on one
 * io_context: a test starts them, polls until they wait, advances the clock and polls again. The
 * scripted resolver numbers its calls, so the identity text reveals whether an answer was cached
 * or freshly loaded. The last tests cover the cache's configuration checks, which need no
 * coroutine.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../../orv-kestro-runtime-api/tests/fakes.hpp"
#include "orv_kestro_runtime/client/identity/cache/lazy.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"

namespace {

using namespace orv_kestro_runtime::client::identity::cache::lazy;
using orv_kestro_runtime_api::client::identity::ResolveIdentity;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponents;
using orv_kestro_test_util::ManualClock;
using orv_kestro_test_util::Spawned;
using orv_kestro_types::config_bag::ConfigBag;
using std::chrono::seconds;
using SystemTime = std::chrono::system_clock::time_point;
namespace fakes = orv_kestro_runtime_api::client::testing;

const SystemTime kStart{seconds(1'700'000'000)};

// Resolves to "identity #n" after `delay` on the clock, with an expiry `lifetime` after the
// resolution began (none when unset); fails when `fail` is set.
struct ScriptedResolver final : ResolveIdentity {
    // Held through a shared pointer so that a test can change the script after the resolver has
    // been copied into a handle.
    struct State {
        int calls = 0;
        bool fail = false;
        std::chrono::nanoseconds delay{0};
        std::optional<std::chrono::nanoseconds> lifetime;
    };
    ScriptedResolver(ManualClock clock, std::shared_ptr<State> state)
        : clock(std::move(clock)), state(std::move(state)) {}
    ManualClock clock;
    std::shared_ptr<State> state;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ScriptedResolver"); }
    boost::asio::awaitable<IdentityResult> resolve_identity(const RuntimeComponents&,
                                                            const ConfigBag&) const override {
        // The number is taken before waiting, so calls that later fail or time out use one up as
        // well.
        const int n = ++state->calls;
        // Expiry counts from here and not from the end of the wait: with a delay of 1 s and a
        // lifetime of 60 s, 59 s remain on delivery.
        const SystemTime began = clock.now();
        const bool fail = state->fail;  // decided when the call starts
        if (state->delay.count() > 0) co_await clock.sleep(state->delay);
        if (fail) co_return std::unexpected(orv_kestro_types::box_message("resolver failed"));
        std::optional<SystemTime> expiry;
        // Without a lifetime the identity carries no expiry, which leaves the cache to apply its
        // default.
        if (state->lifetime) expiry = began + *state->lifetime;
        co_return Identity(std::string("identity #") + std::to_string(n), expiry);
    }
};

// Members are initialised in the order they are declared, so the clock and the state must stay
// ahead of the resolver and the components built from them. Zero jitter makes the reload moment
// exact.
class LazyCacheTest : public ::testing::Test {
protected:
    ManualClock clock{kStart};
    std::shared_ptr<ScriptedResolver::State> state = std::make_shared<ScriptedResolver::State>();
    SharedIdentityResolver resolver{ScriptedResolver(clock, state)};
    SharedIdentityCache cache = LazyCacheBuilder().buffer_time_jitter_fraction([] { return 0.0; }).build();
    RuntimeComponents rc = *fakes::complete_builder("test")
                                .with_time_source(clock.time_source())
                                .with_sleep_impl(clock.async_sleep())
                                .build();
    ConfigBag bag;
    boost::asio::io_context io;

    // Runs whatever is ready without blocking. The restart is needed because a poll that runs out
    // of work leaves the context stopped, and later polls would then do nothing.
    void pump() {
        io.restart();
        io.poll();
    }

    Spawned<IdentityResult> start(const SharedIdentityResolver& r) {
        return Spawned<IdentityResult>(io, cache.resolve_cached_identity(r, rc, bag));
    }
    // Suits requests that finish without the clock moving. A resolver with a delay would leave the
    // task unfinished after the single pump; such tests use start() and pump() themselves.
    std::string resolve(const SharedIdentityResolver& r) {
        auto task = start(r);
        pump();
        EXPECT_TRUE(task.done());
        auto& result = task.get();
        return result ? *result->data<std::string>() : "error: " + result.error()->display();
    }
    std::string resolve() { return resolve(resolver); }
};

// The default expiration is 900 s. At 880 s the identity is still outside the 10 s buffer before
// that expiry; at 900 s it has to be loaded again.
TEST_F(LazyCacheTest, AnIdentityWithoutExpiryLivesForTheDefaultExpiration) {
    EXPECT_EQ(resolve(), "identity #1");
    clock.advance(seconds(880));
    EXPECT_EQ(resolve(), "identity #1");
    clock.advance(seconds(20));
    EXPECT_EQ(resolve(), "identity #2");
    EXPECT_EQ(state->calls, 2);
}

// A lifetime of 3 s is shorter than the 10 s buffer, so the caller that loaded the identity still
// receives it, but the next request loads anew. The second identity also lives 3 s, which is why
// the third request loads again, now with 60 s. That one stays cached at 49 s and is replaced at
// 50 s.
TEST_F(LazyCacheTest, AnIdentityInsideTheBufferIsHandedOutOnceThenReloaded) {
    state->lifetime = seconds(3);
    EXPECT_EQ(resolve(), "identity #1");
    EXPECT_EQ(resolve(), "identity #2");
    state->lifetime = seconds(60);
    EXPECT_EQ(resolve(), "identity #3");
    clock.advance(seconds(49));
    EXPECT_EQ(resolve(), "identity #3");
    clock.advance(seconds(1));  // 10 s before the expiry
    EXPECT_EQ(resolve(), "identity #4");
}

TEST_F(LazyCacheTest, JitterDelaysTheReload) {
    // Half of the 10 s buffer is added as jitter, moving the reload from 50 s to 55 s. With the
    // fixture's own cache the request at 54 s would already reload.
    cache = LazyCacheBuilder().buffer_time_jitter_fraction([] { return 0.5; }).build();
    state->lifetime = seconds(60);
    EXPECT_EQ(resolve(), "identity #1");
    clock.advance(seconds(54));  // expiry + 5 s jitter - 10 s buffer = 55 s
    EXPECT_EQ(resolve(), "identity #1");
    clock.advance(seconds(1));
    EXPECT_EQ(resolve(), "identity #2");
}

TEST_F(LazyCacheTest, ConcurrentMissesShareOneLoad) {
    state->delay = seconds(1);
    std::vector<Spawned<IdentityResult>> tasks;
    for (int i = 0; i < 10; ++i) tasks.push_back(start(resolver));
    // The load must reach its sleep before the clock moves; otherwise the sleep would begin at the
    // later time and outlast the single advance.
    pump();
    clock.advance(seconds(1));
    pump();
    EXPECT_EQ(state->calls, 1);
    for (auto& t : tasks) {
        ASSERT_TRUE(t.done());
        EXPECT_EQ(*t.get()->data<std::string>(), "identity #1");
    }
}

// A failure goes to the caller whose load failed, while the one waiting behind it starts a load of
// its own.
TEST_F(LazyCacheTest, AFailedLoadPassesTheErrorAndTheNextWaiterLoadsAgain) {
    state->delay = seconds(1);
    state->fail = true;
    auto first = start(resolver);
    auto second = start(resolver);
    pump();
    state->fail = false;  // the second caller's own load succeeds
    // The first second ends the failing load, and the pump after it lets the second caller begin.
    // That load sleeps for another second, hence the second advance.
    clock.advance(seconds(1));
    pump();
    clock.advance(seconds(1));
    pump();
    ASSERT_TRUE(first.done() && second.done());
    ASSERT_FALSE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(first.get().error()->display(), "resolver failed");
    EXPECT_EQ(*second.get()->data<std::string>(), "identity #2");
    EXPECT_EQ(state->calls, 2);
}

// The resolver needs 6 s, and the cache gives up after 5 s.
TEST_F(LazyCacheTest, ASlowResolverTimesOutAndNothingIsCached) {
    state->delay = seconds(6);
    auto task = start(resolver);
    pump();
    clock.advance(seconds(5));
    pump();
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.get().error()->display(), "identity resolver timed out after 5s");
    EXPECT_TRUE(task.get().error()->is<TimedOutError>());
    // The abandoned call used up number 1, so receiving number 2 shows that a new load took place.
    state->delay = seconds(0);
    EXPECT_EQ(resolve(), "identity #2");
}

// Both handles share one call counter, so the number identifies the load. Each handle made from a
// resolver gets its own partition, even though the two resolvers behave alike, and loading through
// one leaves the other's entry in place.
TEST_F(LazyCacheTest, PartitionsKeepIdentitiesApart) {
    SharedIdentityResolver other{ScriptedResolver(clock, state)};
    EXPECT_EQ(resolve(), "identity #1");
    EXPECT_EQ(resolve(other), "identity #2");
    EXPECT_EQ(resolve(), "identity #1");
    // A copy of a handle keeps its partition.
    SharedIdentityResolver copy = other;
    EXPECT_EQ(resolve(copy), "identity #2");
}

// With both parts missing the time source is reported first; the sleep is mentioned once a time
// source is present.
TEST(LazyCacheValidation, NeedsATimeSourceThenASleep) {
    auto cache = LazyCacheBuilder().build();
    ConfigBag bag;
    auto neither = fakes::complete_builder("x");
    const auto e1 = cache.validate_base_client_config(neither, bag);
    ASSERT_FALSE(e1);
    EXPECT_EQ(e1.error()->display(),
              "Lazy identity caching requires a time source to be configured. Set a time source using the "
              "`time_source` method on config. If this isn't possible, then disable identity caching by "
              "calling the "
              "`identity_cache` method on config with `IdentityCache::no_cache()`");
    auto time_only =
        fakes::complete_builder("x").with_time_source(orv_kestro_async::time::default_time_source());
    const auto e2 = cache.validate_base_client_config(time_only, bag);
    ASSERT_FALSE(e2);
    EXPECT_EQ(
        e2.error()->display(),
        "Lazy identity caching requires an async sleep implementation to be configured. Set a sleep impl "
        "using "
        "the `sleep_impl` method on config. If this isn't possible, then disable identity caching by calling "
        "the `identity_cache` method on config with `IdentityCache::no_cache()`");
}

// Exactly 900 s is accepted, and one second less aborts the process. The death test runs that
// statement in a child process, so the test program itself goes on.
TEST(LazyCacheBuild, TheDefaultExpirationIsAtLeastFifteenMinutes) {
    LazyCacheBuilder().default_expiration(seconds(900)).build();
    EXPECT_DEATH(LazyCacheBuilder().default_expiration(seconds(899)).build(),
                 "default_expiration must be at least 15 minutes");
}

}  // namespace
