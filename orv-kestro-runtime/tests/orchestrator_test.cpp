/*
 * Runs the orchestrator's invoke against a TestOperation whose replies, retry answers, auth,
 * time-outs and sleep are scripted, and checks results, hook order, requests and spans. A test
 * fills in the TestOperation first, then takes its plugins and starts the run, and afterwards
 * reads what the fake client, retry strategy and interceptors recorded. Runs that need no control
 * over time go through block_on; the others are spawned on an io_context and moved forward by a
 * manual clock. The last tests end runs early, by time-out, stall or cancellation at successive
 * points, and check that calls in flight are closed or waited for.
 */
#include "orv_kestro_runtime/client/orchestrator.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "orv_kestro_async/span_task.hpp"
#include "test_helpers.hpp"

namespace orv_kestro_runtime::testing {
namespace {

namespace orch = client::orchestrator;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_kestro_types::type_erasure::TypeErasedBox;

std::expected<orch::Output, SdkError> run(TestOperation& op, std::string input = "hello") {
    // Lives in this frame until block_on has driven the run to its end, so the plugins outlast the
    // run.
    auto plugins = op.plugins();
    return orv_kestro_test_util::block_on(
        orch::invoke("svc", "op", TypeErasedBox(std::move(input)), plugins));
}

// Adds an interceptor that logs each hook it sees and fails in the hooks named by fail_on. The log
// is shared, since the interceptor itself moves into the operation. Call this before taking the
// operation's plugins.
std::shared_ptr<RecordingInterceptor::Log> record_into(TestOperation& op,
                                                       std::set<std::string> fail_on = {}) {
    auto log = std::make_shared<RecordingInterceptor::Log>();
    op.interceptors.emplace_back(RecordingInterceptor(log, "", std::move(fail_on)));
    return log;
}

// Drives a spawned operation under the manual clock in `step` increments until it finishes.
template <class T>
void drive(boost::asio::io_context& io, orv_kestro_test_util::ManualClock& clock,
           orv_kestro_test_util::Spawned<T>& task, std::chrono::nanoseconds step, int max_steps = 200) {
    // The first poll starts the task at time zero, so that its timers are set before the clock
    // moves.
    io.poll();
    // The step count bounds the simulated time: 200 steps of 500 ms are 100 s. A run that never
    // finishes then fails the assertion below instead of hanging the test.
    for (int i = 0; i < max_steps && !task.done(); ++i) {
        clock.advance(step);
        // A poll that finds no work left puts the io_context into the stopped state, and a stopped
        // context runs nothing more until it is restarted. Waits on the manual clock need not
        // count as work, so this has to happen before each poll.
        io.restart();
        io.poll();
    }
    ASSERT_TRUE(task.done());
}

TEST(Orchestrator, ThreeAttemptsRunEveryHookInOrderWithFreshRequestsAndArmedDelays) {
    orv_kestro_test_util::InstantSleep sleep;
    TestOperation op;
    op.replies = {ScriptedReply::response(503), ScriptedReply::response(503),
                  ScriptedReply::response(200, "done")};
    op.retry_answers = {ShouldAttempt::yes_after_delay(1s), ShouldAttempt::yes_after_delay(2s)};
    op.sleep = sleep.async_sleep();
    auto log = std::make_shared<RecordingInterceptor::Log>();
    op.interceptors.emplace_back(RecordingInterceptor(log).with_signing_header("x-added", "1"));

    auto out = run(op);

    ASSERT_TRUE(out.has_value()) << chain(out.error());
    EXPECT_EQ(*out->downcast_ref<std::string>(), "done");
    // The hooks before the loop and after it run once, the attempt's hooks three times. A failed
    // attempt goes through the same hooks as the successful one.
    EXPECT_EQ(log->hooks, concat({kBeforeLoop, kAttempt, kAttempt, kAttempt, kCompletion}));
    EXPECT_EQ(log->attempts, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(op.strategy->attempts_seen, (std::vector<std::uint32_t>{1, 2, 3}));
    ASSERT_EQ(op.http->requests.size(), 3u);
    for (const auto& request : op.http->requests) {
        // Each attempt starts from a fresh copy of the request made before signing. A header
        // carried over from an earlier attempt could appear more than once here.
        EXPECT_EQ(request.count("x-added"), 1u);
        EXPECT_EQ(request.uri, "https://service.example.com/op");
        EXPECT_EQ(request.body, "hello");
    }
    // The strategy's two delays reach the sleep in order, one before each retry.
    EXPECT_EQ(sleep.requested(), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
}

TEST(Orchestrator, OperationTimeoutEndsTheRunDuringARetryDelayWithoutCompletionHooks) {
    orv_kestro_test_util::ManualClock clock;
    TestOperation op;
    op.sleep = clock.async_sleep();
    op.replies = {ScriptedReply::io_error(3s), ScriptedReply::io_error(3s), ScriptedReply::io_error(3s)};
    op.retry_answers = {ShouldAttempt::yes_after_delay(2s), ShouldAttempt::yes_after_delay(2s),
                        ShouldAttempt::yes_after_delay(2s)};
    // Replies take 3 s and delays 2 s, so the attempts end at 3 s and 8 s and the second delay is
    // due at 10 s, together with this time-out. The time-out decides the result, and no third call
    // completes.
    op.timeouts.operation_timeout = orv_kestro_types::timeout::TimeoutSetting::set(10s);
    auto log = record_into(op);
    auto plugins = op.plugins();

    boost::asio::io_context io;
    orv_kestro_test_util::Spawned task(io,
                                       orch::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins));
    drive(io, clock, task, 500ms);

    auto& out = task.get();
    ASSERT_FALSE(out.has_value());
    ASSERT_EQ(out.error().kind(), Kind::TimeoutError);
    EXPECT_EQ(chain(out.error()),
              "request has timed out: operation timeout (all attempts including retries) occurred after 10s");
    EXPECT_EQ(op.http->completed, 2u);
    // The operation time-out covers the completion phase as well, so the run ends without these
    // hooks. Interceptors can't count on them for releasing something.
    EXPECT_EQ(std::count(log->hooks.begin(), log->hooks.end(), "read_after_execution"), 0);
    EXPECT_EQ(std::count(log->hooks.begin(), log->hooks.end(), "modify_before_completion"), 0);
}

struct AttemptTimeoutCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::chrono::nanoseconds second_reply_delay;
    bool succeeds;
};

class AttemptTimeout : public ::testing::TestWithParam<AttemptTimeoutCase> {};

TEST_P(AttemptTimeout, StartsAfterTheRetryDelay) {
    orv_kestro_test_util::ManualClock clock;
    TestOperation op;
    op.sleep = clock.async_sleep();
    op.replies = {ScriptedReply::response(503),
                  ScriptedReply::response(200, "late", GetParam().second_reply_delay)};
    op.retry_answers = {ShouldAttempt::yes_after_delay(2s)};
    // The attempt limit of 1 s is shorter than the retry delay of 2 s. If the limit also covered
    // the delay, the second attempt could not succeed in either case; as it is, a reply after 900
    // ms gets through and one after 1100 ms doesn't.
    op.timeouts.operation_attempt_timeout = orv_kestro_types::timeout::TimeoutSetting::set(1s);
    auto plugins = op.plugins();

    boost::asio::io_context io;
    orv_kestro_test_util::Spawned task(io,
                                       orch::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins));
    // Steps of 100 ms are fine enough to tell 900 ms, 1 s and 1100 ms apart.
    drive(io, clock, task, 100ms);

    auto& out = task.get();
    if (GetParam().succeeds) {
        ASSERT_TRUE(out.has_value()) << chain(out.error());
        EXPECT_EQ(*out->downcast_ref<std::string>(), "late");
    } else {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(chain(out.error()),
                  "request has timed out: operation attempt timeout (single attempt) occurred after 1s");
        // The time-out cancels the call in flight, and the connector reacts by closing its
        // connection.
        EXPECT_EQ(op.http->closed_on_cancel, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AttemptTimeout,
                         ::testing::Values(AttemptTimeoutCase{"WithinItsSecond", 900ms, true},
                                           AttemptTimeoutCase{"PastItsSecond", 1100ms, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Orchestrator, ABodyThatCannotBeClonedGetsExactlyOneAttempt) {
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    TestOperation op;
    op.streaming_body = true;
    op.replies = {ScriptedReply::response(503), ScriptedReply::response(200)};
    // The strategy agrees to a retry and a good second reply is ready, so it is the body alone
    // that prevents the second attempt. The caller gets the error of the first 503.
    op.retry_answers = {ShouldAttempt::yes()};

    auto out = run(op);

    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), Kind::ServiceError);
    EXPECT_EQ(op.http->requests.size(), 1u);
    EXPECT_TRUE(events.contains("request cannot be retried since the request body cannot be cloned"));
    EXPECT_TRUE(events.contains("failed to save request checkpoint: request body could not be cloned"));
}

TEST(Orchestrator, StopPointBeforeTransmitKeepsTheSignedRequestAndSendsNothing) {
    TestOperation op;
    // The id offered here has to match the id of a scheme registered below, because that is how
    // the run finds the scheme and its identity resolver.
    op.options = {AuthSchemeId::from_static("stub")};
    op.schemes.emplace_back(
        orv_kestro_runtime_api::client::auth::SharedAuthScheme(
            StubAuthScheme(AuthSchemeId::from_static("stub"))),
        orv_kestro_runtime_api::client::identity::SharedIdentityResolver(StubIdentityResolver("alice")));
    auto log = record_into(op);
    auto plugins = op.plugins();

    auto ctx = orv_kestro_test_util::block_on(orch::invoke_with_stop_point(
        "svc", "op", TypeErasedBox(std::string("x")), plugins, orch::StopPoint::BeforeTransmit));

    ASSERT_TRUE(ctx.has_value()) << chain(ctx.error());
    ASSERT_NE(ctx->request(), nullptr);
    EXPECT_EQ(ctx->request()->uri().as_string(), "https://service.example.com/op");
    // Signing has happened by this point: the header joins the scheme's id and the resolver's
    // identity.
    EXPECT_EQ(ctx->request()->headers().get("authorization"), "stub alice");
    EXPECT_EQ(ctx->response(), nullptr);
    EXPECT_EQ(ctx->output_or_error(), nullptr);
    EXPECT_TRUE(op.http->requests.empty());
    // Although nothing was sent, the attempt is closed in the usual way and the strategy hears
    // about it once.
    EXPECT_EQ(op.strategy->attempts_seen.size(), 1u);
    // The first six attempt hooks lead up to the transmission. The hooks around transmission and
    // deserialization are left out, while the two that close the attempt and the completion hooks
    // still run.
    std::vector<std::string> attempt(kAttempt.begin(), kAttempt.begin() + 6);
    EXPECT_EQ(
        log->hooks,
        concat(
            {kBeforeLoop, attempt, {"modify_before_attempt_completion", "read_after_attempt"}, kCompletion}));
}

// Where a run fails decides what the caller gets.
struct FailureCase {
    const char* name;
    std::set<std::string> failing_hooks;
    std::vector<ScriptedReply> replies;
    Kind kind;
    // Left empty where the order of hooks isn't part of the case; the test then skips that
    // comparison.
    std::vector<std::string> hooks;
};

class FailureReporting : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureReporting, ByPhase) {
    const auto& c = GetParam();
    TestOperation op;
    op.replies = c.replies;
    auto log = record_into(op, c.failing_hooks);

    auto out = run(op);

    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), c.kind) << chain(out.error());
    if (!c.hooks.empty()) {
        EXPECT_EQ(log->hooks, c.hooks);
    }
    // An error from a hook is wrapped as a dispatch failure with the source "other". The
    // connector's own error has no failing hook and carries its own source, so it is left out of
    // this check.
    if (c.kind == Kind::DispatchFailure && !c.failing_hooks.empty()) {
        EXPECT_EQ(out.error().as_dispatch_failure()->source.display(), "other");
    }
}

// A good reply for the cases in which a hook fails: without that hook the run would succeed, so
// the failure can come from nowhere else.
const std::vector<ScriptedReply> kOk = {ScriptedReply::response(200, "ok")};

// The kind follows from how far the run got. Before there is a request a failure is a
// ConstructionFailure, with a request but no response a DispatchFailure, and once a response has
// arrived a ResponseError. Even read_after_execution, after a success, turns the result into a
// ResponseError. A 404 that the operation itself turns into an error stays a ServiceError.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureReporting,
    ::testing::Values(
        FailureCase{"ReadBeforeExecution",
                    {"read_before_execution"},
                    kOk,
                    Kind::ConstructionFailure,
                    {"read_before_execution", "modify_before_completion", "read_after_execution"}},
        FailureCase{"ModifyBeforeSerialization",
                    {"modify_before_serialization"},
                    kOk,
                    Kind::ConstructionFailure,
                    {"read_before_execution", "modify_before_serialization", "modify_before_completion",
                     "read_after_execution"}},
        // Once the request is serialized the phase is BeforeTransmit: without a response that is a
        // dispatch failure, even before the first attempt.
        FailureCase{"ReadAfterSerialization", {"read_after_serialization"}, kOk, Kind::DispatchFailure, {}},
        FailureCase{"ModifyBeforeRetryLoop", {"modify_before_retry_loop"}, kOk, Kind::DispatchFailure, {}},
        FailureCase{"ModifyBeforeSigning", {"modify_before_signing"}, kOk, Kind::DispatchFailure, {}},
        FailureCase{"ReadBeforeTransmit", {"read_before_transmit"}, kOk, Kind::DispatchFailure, {}},
        FailureCase{"ReadAfterTransmit", {"read_after_transmit"}, kOk, Kind::ResponseError, {}},
        FailureCase{"ReadAfterDeserialization", {"read_after_deserialization"}, kOk, Kind::ResponseError, {}},
        FailureCase{"ReadAfterExecutionAfterSuccess", {"read_after_execution"}, kOk, Kind::ResponseError, {}},
        FailureCase{"ConnectorError", {}, {ScriptedReply::io_error()}, Kind::DispatchFailure, {}},
        FailureCase{"ServiceError", {}, {ScriptedReply::response(404)}, Kind::ServiceError, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case removes a part the run needs or makes the strategy refuse, then compares the full
// error text. The same missing sleep gives two kinds: before the initial request it is a dispatch
// failure, but before a retry a response is already there and it becomes a response error.
TEST(Orchestrator, MissingPartsAndRefusalsFailWithTheirKind) {
    struct Case {
        const char* name;
        std::function<void(TestOperation&)> setup;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        // The attempt halts in the transmit phase, after the before-transmit hooks.
        {"no HTTP client", [](TestOperation& op) { op.with_http_client = false; }, Kind::DispatchFailure,
         "dispatch failure: other: " + std::string(orch::kNoHttpClient)},
        {"initial request refused", [](TestOperation& op) { op.initial_answer = ShouldAttempt::no(); },
         Kind::DispatchFailure,
         "dispatch failure: other: the retry strategy indicates that an initial request shouldn't be made, "
         "but it didn't "
         "specify why"},
        {"initial delay without sleep",
         [](TestOperation& op) { op.initial_answer = ShouldAttempt::yes_after_delay(1s); },
         Kind::DispatchFailure,
         "dispatch failure: other: the retry strategy requested a delay before sending the initial request, "
         "but no "
         "'async sleep' implementation was set"},
        {"retry delay without sleep",
         [](TestOperation& op) {
             op.replies = {ScriptedReply::response(503)};
             op.retry_answers = {ShouldAttempt::yes_after_delay(1s)};
         },
         Kind::ResponseError,
         "response error: the retry strategy requested a delay before sending the retry request, but no "
         "'async sleep' "
         "implementation was set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestOperation op;
        // Set before the setup runs, so that a case can replace the replies with its own.
        op.replies = kOk;
        c.setup(op);
        auto out = run(op);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind(), c.kind);
        EXPECT_EQ(chain(out.error()), c.text);
        // A request may have gone out only in the retry case, whose first attempt has to happen
        // before there is a delay to ask for.
        EXPECT_TRUE(op.http->requests.empty() || c.kind == Kind::ResponseError);
    }
}

// The run checks nothing about time-outs: without a sleep implementation both are simply off
// (the check belongs to a service client's construction).
TEST(Orchestrator, TimeOutsWithoutASleepImplementationTimeNothing) {
    TestOperation op;
    op.replies = kOk;
    op.timeouts.operation_timeout = orv_kestro_types::timeout::TimeoutSetting::set(1s);
    op.timeouts.operation_attempt_timeout = orv_kestro_types::timeout::TimeoutSetting::set(1s);
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    auto out = run(op);
    ASSERT_TRUE(out.has_value()) << chain(out.error());
    EXPECT_EQ(op.http->requests.size(), 1u);
    std::vector<std::string> settings;
    // The settings are read from the events the run writes. Both show no time-out at all, although
    // 1 s was set for each, and the operation's comes before the attempt's.
    for (const auto& e : events.events()) {
        for (const char* name : {"operation_timeout_config", "attempt_timeout_config"}) {
            if (const auto* value = e.field(name)) settings.push_back(*value);
        }
    }
    EXPECT_EQ(settings,
              (std::vector<std::string>{
                  "MaybeTimeoutConfig { sleep_impl: None, timeout: None, timeout_kind: Operation }",
                  "MaybeTimeoutConfig { sleep_impl: None, timeout: None, timeout_kind: OperationAttempt }"}));
}

TEST(Orchestrator, AnAttemptsAuthLayersRemainAndTheNextAttemptPushesThemAgain) {
    struct Feature {
        using Storer = orv_kestro_types::config_bag::StoreAppend;
        int id;
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("Feature"); }
    };
    orv_kestro_types::config_bag::Layer features("features");
    features.append(Feature{7});
    auto seen = std::make_shared<std::vector<std::size_t>>();
    struct CountFeatures final : orv_kestro_runtime_api::client::interceptors::Intercept {
        // The hook is const and the interceptor moves into the run, so results go through a
        // pointer shared with the test.
        explicit CountFeatures(std::shared_ptr<std::vector<std::size_t>> s) : seen(std::move(s)) {}
        std::shared_ptr<std::vector<std::size_t>> seen;
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("CountFeatures"); }
        std::string_view name() const override { return "CountFeatures"; }
        // This hook runs after the attempt's identity has been resolved and its layer pushed,
        // which is why the first attempt already counts one Feature.
        orv_kestro_runtime_api::client::Fallible read_before_signing(
            const orv_kestro_runtime_api::client::interceptors::BeforeTransmitView&, const RuntimeComponents&,
            ConfigBag& cfg) const override {
            auto list = cfg.load_list<Feature>();
            seen->push_back(static_cast<std::size_t>(std::distance(list.begin(), list.end())));
            return {};
        }
    };
    TestOperation op;
    op.options = {AuthSchemeId::from_static("stub")};
    op.schemes.emplace_back(orv_kestro_runtime_api::client::auth::SharedAuthScheme(
                                StubAuthScheme(AuthSchemeId::from_static("stub"))),
                            orv_kestro_runtime_api::client::identity::SharedIdentityResolver(
                                StubIdentityResolver("alice").with_layer(std::move(features).freeze())));
    op.replies = {ScriptedReply::response(503), ScriptedReply::response(503), ScriptedReply::response(200)};
    op.retry_answers = {ShouldAttempt::yes(), ShouldAttempt::yes()};
    op.interceptors.emplace_back(CountFeatures(seen));

    auto out = run(op);

    ASSERT_TRUE(out.has_value()) << chain(out.error());
    // The bag isn't rolled back between attempts: each one adds the identity's layer again on top
    // of the earlier ones, so the third attempt finds three copies of the same Feature.
    EXPECT_EQ(*seen, (std::vector<std::size_t>{1, 2, 3}));
}

// Writes an event naming its operation from hooks before and after the attempt's waits.
class SpanProbe final : public views::Intercept {
public:
    explicit SpanProbe(std::string op) : op_(std::move(op)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("SpanProbe"); }
    std::string_view name() const override { return "SpanProbe"; }
    Fallible read_before_attempt(const views::BeforeTransmitView&, const RuntimeComponents&,
                                 ConfigBag&) const override {
        return probe("read_before_attempt");
    }
    Fallible read_before_deserialization(const views::BeforeDeserializationView&, const RuntimeComponents&,
                                         ConfigBag&) const override {
        return probe("read_before_deserialization");
    }
    Fallible read_after_attempt(const views::CompletionView&, const RuntimeComponents&,
                                ConfigBag&) const override {
        return probe("read_after_attempt");
    }
    Fallible read_after_execution(const views::CompletionView&, const RuntimeComponents&,
                                  ConfigBag&) const override {
        return probe("read_after_execution");
    }

private:
    Fallible probe(std::string_view hook) const {
        // The hook's name is the event's text, by which the test looks it up; the op field tells
        // the two operations apart.
        ORV_DEBUG("probe", std::string(hook), orv_kestro_types::tracing::field("op", op_));
        return {};
    }
    std::string op_;
};

// Two operations interleaved on one thread, each awaited inside its caller's span the way a service
// client does it (in a task of its own); one runs its attempts under a time-out, the other not.
// Every event carries exactly its own operation's spans, whatever the other did meanwhile.
TEST(Orchestrator, InterleavedOperationsKeepTheirOwnSpans) {
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    orv_kestro_test_util::ManualClock clock;
    boost::asio::io_context io;
    std::vector<TestOperation> ops(2);
    std::vector<RuntimePlugins> plugins;
    const std::string names[] = {"A", "B"};
    for (int i = 0; i < 2; ++i) {
        ops[i].sleep = clock.async_sleep();
        // A's reply takes 300 ms and B's 200 ms, so both calls are waiting at the same time and B
        // ends while A is still open.
        ops[i].replies = {ScriptedReply::response(200, names[i], i == 0 ? 300ms : 200ms)};
        ops[i].interceptors.emplace_back(SpanProbe(names[i]));
        if (i == 0)
            ops[i].timeouts.operation_attempt_timeout = orv_kestro_types::timeout::TimeoutSetting::set(10s);
        plugins.push_back(ops[i].plugins());
    }
    // The name is taken by value and lives in the coroutine's frame; the plugins are taken by
    // reference and have to outlive the task. The calls start after the loop above has filled the
    // vector, since a later push_back could move its elements.
    auto call = [](std::string name, const RuntimePlugins& p) -> boost::asio::awaitable<std::string> {
        // Stays open across the co_await, so it is the outermost span of everything the operation
        // does.
        auto span = ORV_SPAN(orv_kestro_types::tracing::Level::Debug, "probe", "svc." + name);
        auto out = co_await orch::invoke("svc", name, TypeErasedBox(name), p);
        co_return out ? *out->downcast_ref<std::string>() : chain(out.error());
    };
    orv_kestro_test_util::Spawned a(io, orv_kestro_async::span_task::in_own_task(call("A", plugins[0])));
    orv_kestro_test_util::Spawned b(io, orv_kestro_async::span_task::in_own_task(call("B", plugins[1])));
    drive(io, clock, a, 100ms);
    // Driving A to its end moves the shared clock past B's 200 ms too, so B needs no drive of its
    // own.
    ASSERT_TRUE(b.done());
    EXPECT_EQ(a.get(), "A");
    EXPECT_EQ(b.get(), "B");

    using Spans = std::vector<std::string>;
    // The spans expected inside the caller's, outermost first. The closing hooks run under
    // finally_attempt and finally_op, after the try spans of the same level have been left.
    const std::pair<const char*, Spans> expected[] = {
        {"read_before_attempt", {"try_op", "try_attempt"}},
        {"read_before_deserialization", {"try_op", "try_attempt"}},
        {"read_after_attempt", {"try_op", "finally_attempt"}},
        {"read_after_execution", {"finally_op"}},
    };
    for (const auto& name : names) {
        for (const auto& [hook, spans] : expected) {
            SCOPED_TRACE(name + " " + hook);
            std::vector<Spans> seen;
            for (const auto& e : events.find(hook)) {
                if (*e.field("op") == name) seen.push_back(e.spans);
            }
            Spans want = {"svc." + name};
            want.insert(want.end(), spans.begin(), spans.end());
            // Compares a list with a single entry, so a hook that fires twice for an operation
            // fails as surely as one with a foreign span.
            EXPECT_EQ(seen, std::vector<Spans>{want});
        }
    }
    // The caller's own stack is back to its state before the calls.
    EXPECT_TRUE(orv_kestro_types::tracing::SpanStack::copy_of_current()->names().empty());
}

// A connector that reaches its state through itself after every suspension and, when cancelled,
// still answers two turns later, with the upload guarded: each way of ending the call early must
// wait for the late answer before the run returns, while the attempt still holds the connector.
// (Run on after the connector was dropped, the call would touch freed memory: the sanitizer build
// reports it, the regular build sees the answer still missing when the run has returned.)
TEST(Orchestrator, ACallEndedEarlyIsWaitedForBeforeItsConnectorIsDropped) {
    struct Case {
        const char* name;
        // At most one of these is set for a case, and it is what ends the call. With none set, the
        // guard against stalled uploads has to do it.
        std::optional<std::chrono::nanoseconds> attempt_timeout, operation_timeout, cancel_after;
        std::string error;  // empty: the run was cancelled
    };
    const Case cases[] = {
        {"attempt time-out", 1s, std::nullopt, std::nullopt,
         "request has timed out: operation attempt timeout (single attempt) occurred after 1s"},
        {"operation time-out", std::nullopt, 1s, std::nullopt,
         "request has timed out: operation timeout (all attempts including retries) occurred after 1s"},
        {"caller cancellation", std::nullopt, std::nullopt, 500ms, ""},
        {"upload stall", std::nullopt, std::nullopt, std::nullopt,
         "dispatch failure: timeout: minimum throughput was specified at 1 B/s, but throughput of 0 B/s "
         "was observed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orv_kestro_test_util::ManualClock clock;
        TestOperation op;
        op.sleep = clock.async_sleep();
        op.time_source = clock.time_source();
        op.badly_behaved_connector = true;
        op.stalled_stream_protection.emplace();
        // An hour is far beyond the 10 s that the loop below simulates, so the reply can't arrive
        // in the normal way.
        op.replies = {ScriptedReply::response(200, "too late", std::chrono::hours(1))};
        if (c.attempt_timeout)
            op.timeouts.operation_attempt_timeout =
                orv_kestro_types::timeout::TimeoutSetting::set(*c.attempt_timeout);
        if (c.operation_timeout)
            op.timeouts.operation_timeout =
                orv_kestro_types::timeout::TimeoutSetting::set(*c.operation_timeout);
        auto plugins = op.plugins();

        boost::asio::io_context io;
        boost::asio::cancellation_signal signal;
        // Stays empty when the run is cancelled, because co_await then throws before emplace is
        // reached.
        std::optional<std::expected<orch::Output, SdkError>> out;
        bool done = false;
        std::exception_ptr error;
        // A coroutine lambda reads its captures through the lambda object, not from its own frame.
        // It is therefore a named local that outlives the run; a temporary would be gone after the
        // first suspension.
        auto run_to_end = [&]() -> boost::asio::awaitable<void> {
            out.emplace(co_await orch::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins));
        };
        boost::asio::co_spawn(io, run_to_end(),
                              boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                                  done = true;
                                  error = e;
                              }));
        io.poll();
        for (auto waited = 0ms; !done && waited < 10s; waited += 100ms) {
            if (c.cancel_after && waited == *c.cancel_after)
                signal.emit(boost::asio::cancellation_type::terminal);
            clock.advance(100ms);
            io.restart();
            io.poll();
        }
        ASSERT_TRUE(done);
        // The late answer came before the run returned, and was dropped.
        EXPECT_EQ(op.http->late_answers, 1u);
        EXPECT_EQ(op.http->requests.size(), 1u);
        if (c.error.empty()) {
            ASSERT_NE(error, nullptr);
            // Cancellation reaches the caller as an exception and not as an SdkError, unlike the
            // other three ways to end the call.
            EXPECT_THROW(std::rethrow_exception(error), boost::system::system_error);
        } else {
            ASSERT_EQ(error, nullptr);
            ASSERT_TRUE(out && !out->has_value());
            EXPECT_EQ(chain(out->error()), c.error);
        }
        // Runs whatever is still queued while the operation and its plugins exist. If work stayed
        // outstanding, run would not return.
        io.restart();
        io.run();  // nothing is left behind
    }
}

// Cancelling the run at each of its suspension points in turn: the run unwinds with
// operation_aborted, a connector call in flight closes its connection, and nothing leaks (the
// sanitizer build checks the last part).
TEST(Orchestrator, CancellationAtEverySuspensionPointUnwindsCleanly) {
    std::size_t cancelled_runs = 0;
    std::size_t closed_connections = 0;
    // The spawned run listens for cancellation once it has started, after the first turn.
    for (int turns = 1; turns < 200; ++turns) {
        TestOperation op;
        // Two attempts without delay, and no sleep is set, so the run moves on by handlers alone
        // and needs no clock.
        op.replies = {ScriptedReply::response(503), ScriptedReply::response(200, "ok")};
        op.retry_answers = {ShouldAttempt::yes()};
        op.options = {AuthSchemeId::from_static("stub"), AuthSchemeId::from_static("noAuth")};
        op.schemes.emplace_back(
            orv_kestro_runtime_api::client::auth::SharedAuthScheme(
                StubAuthScheme(AuthSchemeId::from_static("stub"))),
            orv_kestro_runtime_api::client::identity::SharedIdentityResolver(StubIdentityResolver("alice")));
        auto plugins = op.plugins();
        boost::asio::io_context io;
        boost::asio::cancellation_signal signal;
        bool done = false;
        std::exception_ptr error;
        auto run_to_end = [&]() -> boost::asio::awaitable<void> {
            auto out = co_await orch::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins);
            // Reached only by a run that wasn't cancelled, since cancellation throws out of the
            // co_await above.
            EXPECT_TRUE(out.has_value());
        };
        boost::asio::co_spawn(io, run_to_end(),
                              boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                                  done = true;
                                  error = e;
                              }));
        // Each run_one executes a single handler, so the count decides at which suspension the run
        // is waiting when the signal comes.
        for (int i = 0; i < turns && !done; ++i) io.run_one();
        if (done) {
            // Every suspension point has been tried; the run completes normally from here.
            EXPECT_EQ(error, nullptr);
            // At least seven cancelled runs show that the sweep really stopped at many places and
            // didn't end early.
            EXPECT_GE(cancelled_runs, 7u);
            // Each of the two attempts has one position in the sweep where its call is in flight.
            // Cancelling there closes one connection, which makes two over the whole sweep.
            EXPECT_EQ(closed_connections, 2u);
            return;
        }
        signal.emit(boost::asio::cancellation_type::terminal);
        io.run();
        ASSERT_TRUE(done);
        if (error == nullptr) {
            // Cancelled after its last suspension: the run had nothing left to wait for.
            EXPECT_GE(cancelled_runs, 7u);
            EXPECT_EQ(closed_connections, 2u);
            return;
        }
        try {
            std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
        }
        ++cancelled_runs;
        // The fake client is new in each round, so the sum over the rounds is kept outside the
        // loop.
        closed_connections += op.http->closed_on_cancel;
    }
    FAIL() << "the run never completed";
}

// The same with a connector that answers late after its cancellation, under the upload guard: a
// run cancelled at any point returns only after every call it started has answered.
TEST(Orchestrator, CancellationAtEverySuspensionPointWaitsForLateAnswers) {
    std::size_t late_answers = 0;
    for (int turns = 1; turns < 1000; ++turns) {
        orv_kestro_test_util::ManualClock clock;
        TestOperation op;
        // The clock is never advanced in this test. The guard's timers therefore don't run out,
        // and it is the cancellation alone that can end a call early.
        op.sleep = clock.async_sleep();
        op.time_source = clock.time_source();
        op.badly_behaved_connector = true;
        op.stalled_stream_protection.emplace();
        op.replies = {ScriptedReply::response(503), ScriptedReply::response(200, "ok")};
        op.retry_answers = {ShouldAttempt::yes()};
        auto plugins = op.plugins();
        boost::asio::io_context io;
        boost::asio::cancellation_signal signal;
        bool done = false;
        std::exception_ptr error;
        auto run_to_end = [&]() -> boost::asio::awaitable<void> {
            auto out = co_await orch::invoke("svc", "op", TypeErasedBox(std::string("x")), plugins);
            EXPECT_TRUE(out.has_value());
        };
        boost::asio::co_spawn(io, run_to_end(),
                              boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                                  done = true;
                                  error = e;
                              }));
        for (int i = 0; i < turns && !done; ++i) io.run_one();
        if (done) {
            // Every suspension point has been tried; the run completes normally from here.
            EXPECT_EQ(error, nullptr);
            EXPECT_GE(late_answers, 2u);  // a call of each attempt was cancelled in flight
            return;
        }
        signal.emit(boost::asio::cancellation_type::terminal);
        // Stops at the very handler that ends the run, because the next check is about that
        // moment. A plain run would go on to deliver late answers and hide a run that returned too
        // soon. If the work runs out first, run_one returns 0 and the assertion on done fails
        // instead of looping.
        while (!done && io.run_one() > 0) {}
        ASSERT_TRUE(done);
        // Calls started and calls answered have to be equal as soon as the run has returned,
        // wherever it was cancelled.
        EXPECT_EQ(op.http->completed, op.http->requests.size()) << "after " << turns << " turns";
        late_answers += op.http->late_answers;
        // Lets remaining handlers finish while the operation, its plugins and the signal are still
        // alive.
        io.run();
    }
    FAIL() << "the run never completed";
}

}  // namespace
}  // namespace orv_kestro_runtime::testing
