/*
 * Calls the interceptor runners directly, without an orchestrator around them, to pin down how
 * they order, skip and report hooks. Recording interceptors write each hook they receive to a log
 * shared with the test, while a capturing subscriber collects the emitted events. Together these
 * show which hooks ran, which failures were merely logged and which one was returned. The last
 * test passes a request through two interceptors to show that changes carry over from one to the
 * next.
 */
#include "orv_kestro_runtime/client/interceptors.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime/client/orchestrator/endpoints.hpp"
#include "test_helpers.hpp"

namespace orv_kestro_runtime::testing {
namespace {

using client::interceptors::Interceptors;
using client::interceptors::InterceptorSet;
using orv_kestro_runtime_api::client::interceptors::InterceptorErrorKind;
using orv_kestro_runtime_api::client::interceptors::InterceptorSwitch;
using orv_kestro_runtime_api::client::interceptors::SharedInterceptor;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_kestro_types::type_erasure::TypeErasedBox;

// Minimal components for calling runners directly.
RuntimeComponents components() {
    RuntimeComponentsBuilder b("test");
    b.set_auth_scheme_option_resolver(orv_kestro_runtime_api::client::auth::SharedAuthSchemeOptionResolver(
                                          StaticOptionResolver({AuthSchemeId::from_static("noAuth")})))
        .set_endpoint_resolver(orv_kestro_runtime_api::client::endpoint::SharedEndpointResolver(
            client::orchestrator::endpoints::StaticUriEndpointResolver("https://x")))
        .set_identity_cache(client::orchestrator::auth::no_cache())
        .set_retry_strategy(
            orv_kestro_runtime_api::client::retries::SharedRetryStrategy(ScriptedRetryStrategy({})));
    b.merge_from(client::auth::no_auth::NoAuthRuntimePlugin().runtime_components(b).get());
    return *std::move(b).build();
}

// A failure does not stop the interceptors after it. Each later failure takes the place of the
// earlier one, which is then written out as a debug event, so with A, B and C failing, A and B are
// logged and C is returned.
TEST(HookRunners, EveryEnabledInterceptorRunsAndTheLastFailureIsReturned) {
    struct Case {
        const char* name;
        std::vector<bool> failing;  // per interceptor A, B, C
        std::optional<std::string> returned_name;
        // Holds the replaced failures only; a single failure is returned and leaves nothing here.
        std::vector<std::string> debug_events;
    };
    const Case cases[] = {
        {"none fail", {false, false, false}, std::nullopt, {}},
        {"one fails", {false, true, false}, "B", {}},
        {"all fail",
         {true, true, true},
         "C",
         {"A::read_after_attempt: A failed in read_after_attempt (A failed in read_after_attempt)",
          "B::read_after_attempt: B failed in read_after_attempt (B failed in read_after_attempt)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSubscriber events;
        ScopedSubscriber guard(events);
        // One log serves the three interceptors, so it also records their order, which must match
        // the list.
        auto log = std::make_shared<RecordingInterceptor::Log>();
        std::vector<SharedInterceptor> list;
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            std::set<std::string> fail;
            if (c.failing[i]) fail.insert("read_after_attempt");
            list.emplace_back(RecordingInterceptor(log, names[i], fail));
        }
        OrchestratorContext ctx(TypeErasedBox(std::string("in")));
        ConfigBag cfg;
        auto result = Interceptors(list).read_after_attempt(ctx, components(), cfg);

        EXPECT_EQ(log->hooks, (std::vector<std::string>{"A:read_after_attempt", "B:read_after_attempt",
                                                        "C:read_after_attempt"}));
        EXPECT_TRUE(events.contains("running `read_after_attempt` interceptors"));
        // Filtering by level and target keeps unrelated events out of the exact comparison.
        std::vector<std::string> debug;
        for (const auto& e : events.events()) {
            if (e.level == Level::Debug && e.target == "orv_kestro_runtime::client::interceptors")
                debug.push_back(e.message);
        }
        EXPECT_EQ(debug, c.debug_events);
        if (!c.returned_name) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), InterceptorErrorKind::ReadAfterAttempt);
            EXPECT_EQ(result.error().interceptor_name(), c.returned_name);
            // The source holds the interceptor's own message, while the hook's kind and the
            // interceptor's name are kept in the error around it.
            EXPECT_EQ(result.error().source()->display(), *c.returned_name + " failed in read_after_attempt");
        }
    }
}

TEST(HookRunners, SwitchedOffInterceptorsAreSkippedSilently) {
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    auto log = std::make_shared<RecordingInterceptor::Log>();
    // This interceptor is set to fail in the very hook being run, so a successful result means it
    // was skipped.
    std::vector<SharedInterceptor> list{
        SharedInterceptor(RecordingInterceptor(log, "A", {"read_before_execution"}))};
    OrchestratorContext ctx(TypeErasedBox(std::string("in")));
    ConfigBag cfg;
    orv_kestro_types::config_bag::Layer off("off");
    // The switch is looked up by interceptor type, so it covers any RecordingInterceptor run with
    // this bag, not one particular instance.
    off.put(InterceptorSwitch<RecordingInterceptor>{false});
    cfg.push_frozen_layer(std::move(off).freeze());

    EXPECT_TRUE(Interceptors(list).read_before_execution(InterceptorSet::Operation, ctx, cfg).has_value());
    EXPECT_TRUE(log->hooks.empty());
    EXPECT_TRUE(events.contains("running operation `read_before_execution` interceptors"));
    // An empty list succeeds too and still announces the run. The event names the set, "client"
    // here and "operation" above.
    EXPECT_TRUE(Interceptors({}).read_before_execution(InterceptorSet::Client, ctx, cfg).has_value());
    EXPECT_TRUE(events.contains("running client `read_before_execution` interceptors"));
}

TEST(HookRunners, AModifyHooksChangeIsSeenByTheNextInterceptor) {
    auto log = std::make_shared<RecordingInterceptor::Log>();
    struct ReadHeader final : orv_kestro_runtime_api::client::interceptors::Intercept {
        // Shared because the reader is moved into the list and its hook is const. The outer
        // pointer reaches the result; the inner optional is empty when the header was absent.
        std::shared_ptr<std::optional<std::string>> seen = std::make_shared<std::optional<std::string>>();
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ReadHeader"); }
        std::string_view name() const override { return "ReadHeader"; }
        orv_kestro_runtime_api::client::Fallible modify_before_signing(
            orv_kestro_runtime_api::client::interceptors::BeforeTransmitViewMut& v, const RuntimeComponents&,
            ConfigBag&) const override {
            auto value = v.request().headers().get("x-added");
            *seen = value ? std::optional<std::string>(*value) : std::nullopt;
            return {};
        }
    } reader;
    // Taken before the move below, after which the reader's own pointer can no longer be relied
    // on.
    auto seen = reader.seen;
    // Order matters: the interceptor that adds the header stands ahead of the one that reads it.
    // Swapped, the reader would find nothing and the final comparison would fail.
    std::vector<SharedInterceptor> list{
        SharedInterceptor(RecordingInterceptor(log).with_signing_header("x-added", "v")),
        SharedInterceptor(std::move(reader))};
    OrchestratorContext ctx(TypeErasedBox(std::string("in")));
    // Both hooks work on the request, so the context needs one before the runner is called.
    ctx.set_request(orv_kestro_runtime_api::http::Request(orv_kestro_runtime_api::http::Method::get(),
                                                          *orv_kestro_runtime_api::http::Uri::parse("/")));
    ConfigBag cfg;
    ASSERT_TRUE(Interceptors(list).modify_before_signing(ctx, components(), cfg).has_value());
    EXPECT_EQ(*seen, "v");
}

}  // namespace
}  // namespace orv_kestro_runtime::testing
