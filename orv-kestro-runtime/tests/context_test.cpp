/*
 * These tests drive an orchestrator context through its states directly, without running a real
 * operation. They cover how a request is restored between attempts, how errors replace each other,
 * and how the final result is formed. A context starts with an input, receives a request, and can
 * go back to a saved copy of that request only if the body could be cloned. What `finalize`
 * returns depends on the output or error held and, for errors, on the phase reached. Some effects
 * are visible only as tracing events, so several tests capture those.
 */
#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"

#include <gtest/gtest.h>

#include "test_helpers.hpp"

namespace orv_kestro_runtime::testing {
namespace {

using orv_kestro_runtime_api::client::interceptors::InterceptorError;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_runtime_api::client::interceptors::context::RewindOutcome;
using orv_kestro_runtime_api::client::orchestrator::OrchestratorError;
using orv_kestro_runtime_api::client::orchestrator::OrchestratorPhase;
using orv_kestro_runtime_api::http::Request;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_kestro_types::type_erasure::TypeErasedBox;

Request request_with(orv_kestro_types::SdkBody body) {
    return Request(orv_kestro_runtime_api::http::Method::post(),
                   *orv_kestro_runtime_api::http::Uri::parse("/op"), std::move(body));
}

// When this returns, the context is in the before-transmit phase. It holds a checkpoint only in
// the cloneable case, because a one-shot body cannot be copied.
OrchestratorContext context_with_request(bool cloneable) {
    OrchestratorContext ctx(TypeErasedBox(std::string("in")));
    ctx.set_request(request_with(cloneable ? orv_kestro_types::SdkBody::from_text("body")
                                           : orv_kestro_types::SdkBody::from_body(one_shot_body("body"))));
    ctx.enter_before_transmit_phase();
    return ctx;
}

TEST(OrchestratorContext, RewindSequences) {
    struct Case {
        const char* name;
        bool cloneable;
        std::vector<RewindOutcome> outcomes;
    };
    // The first rewind reports that there is nothing to do, with or without a checkpoint, because
    // no attempt has run yet. Only later rewinds depend on the checkpoint. Two `Rewound` results
    // in a row show that restoring does not use the checkpoint up.
    const Case cases[] = {
        {"without checkpoint",
         false,
         {RewindOutcome::NothingToRewind, RewindOutcome::CannotRewind, RewindOutcome::CannotRewind}},
        {"with checkpoint",
         true,
         {RewindOutcome::NothingToRewind, RewindOutcome::Rewound, RewindOutcome::Rewound}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigBag cfg;
        auto ctx = context_with_request(c.cloneable);
        EXPECT_EQ(ctx.request_checkpoint() != nullptr, c.cloneable);
        for (auto expected : c.outcomes) {
            // An attempt consumes the request and leaves a response and an error behind.
            ctx.enter_transmit_phase();
            EXPECT_EQ(ctx.rewind(cfg), expected);
            // Only a successful rewind promises a clean state: the phase goes back from transmit
            // to before-transmit, the request is there again although the previous pass took it,
            // and the old response and error are gone.
            if (expected == RewindOutcome::Rewound) {
                EXPECT_EQ(ctx.phase(), OrchestratorPhase::BeforeTransmit);
                ASSERT_NE(ctx.request(), nullptr);
                EXPECT_EQ(ctx.request()->body().bytes()->view(), "body");
                EXPECT_EQ(ctx.response(), nullptr);
                EXPECT_FALSE(ctx.is_failed());
                EXPECT_EQ(ctx.output_or_error(), nullptr);
            }
            // These leftovers are made at the end of a pass so that the rewind of the next pass
            // has something to clear.
            ctx.take_request();
            ctx.set_response(orv_kestro_runtime_api::http::Response(
                *orv_kestro_runtime_api::http::StatusCode::try_from(500)));
            ctx.fail(OrchestratorError::other("attempt failed"));
        }
    }
}

TEST(OrchestratorContext, FailKeepsTheNewestErrorAndReportsTheReplacedOne) {
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    OrchestratorContext ctx(TypeErasedBox(std::string("in")));
    // An output is present before the first failure. Replacing an output is not reported as a lost
    // error, which is why exactly one such event is expected after two failures.
    ctx.set_output_or_error(TypeErasedBox(std::string("out")));

    ctx.fail(OrchestratorError::other("first"));
    ctx.fail(OrchestratorError::other("second"));

    EXPECT_TRUE(ctx.is_failed());
    // Failing does not move the phase. The context still remembers where it was, and `finalize`
    // needs that to choose the kind of error.
    EXPECT_EQ(ctx.phase(), OrchestratorPhase::BeforeSerialization);
    // The transition is announced once, by the first failure; the second finds the context already
    // failed.
    EXPECT_EQ(
        events
            .find("orchestrator is transitioning to the 'failure' phase from the 'BeforeSerialization' phase")
            .size(),
        1u);
    const auto replaced = events.find(
        "orchestrator context received an error but one was already present; Throwing away previous error: " +
        OrchestratorError::other("first").debug());
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].level, Level::Error);
    // Finalizing consumes the context, hence the move. The phase was still before serialization,
    // so the newest error, "second", is wrapped as a request construction failure.
    auto out = std::move(ctx).finalize();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(chain(out.error()), "failed to construct request: second");
}

TEST(OrchestratorContext, SaveCheckpointWithoutRequestReportsFailure) {
    CapturingSubscriber events;
    ScopedSubscriber guard(events);
    OrchestratorContext ctx(TypeErasedBox(std::string("in")));
    // The call gives no result to test, so the failure can be seen only in the missing checkpoint
    // and in the events. Having no request at all is reported with the same text as a body that
    // cannot be cloned.
    ctx.save_checkpoint();
    EXPECT_EQ(ctx.request_checkpoint(), nullptr);
    EXPECT_TRUE(events.contains("saving request checkpoint..."));
    EXPECT_TRUE(events.contains("failed to save request checkpoint: request body could not be cloned"));
}

TEST(OrchestratorContext, FinalizeMapsByPhaseAndResponse) {
    // An output wins and the response is dropped.
    {
        OrchestratorContext ctx(TypeErasedBox(std::string("in")));
        ctx.set_response(
            orv_kestro_runtime_api::http::Response(*orv_kestro_runtime_api::http::StatusCode::try_from(200)));
        // The output is set while a response is also present, and the result is the output alone.
        ctx.set_output_or_error(TypeErasedBox(std::string("out")));
        auto out = std::move(ctx).finalize();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out->downcast_ref<std::string>(), "out");
    }
    // An interceptor error during an attempt without a response is a dispatch failure around a
    // connector error of kind "other".
    {
        OrchestratorContext ctx = context_with_request(true);
        ConfigBag cfg;
        ctx.rewind(cfg);
        // The phase makes the difference here: an error before serialization becomes a
        // construction failure, as in the test above, while one in the before-transmit phase
        // without a response becomes a dispatch failure.
        ctx.fail(OrchestratorError::interceptor(InterceptorError::modify_before_signing(
            std::string("x"), orv_kestro_types::box_message("boom"))));
        auto out = std::move(ctx).finalize();
        ASSERT_FALSE(out.has_value());
        // This has to be an assertion that stops the test, because the following lines use the
        // dispatch failure without checking that it exists.
        ASSERT_EQ(out.error().kind(), Kind::DispatchFailure);
        EXPECT_EQ(out.error().as_dispatch_failure()->source.display(), "other");
        EXPECT_EQ(out.error().as_dispatch_failure()->source.connection().kind(),
                  orv_kestro_runtime_api::client::result::ConnectionStatus::Kind::Unknown);
    }
}

}  // namespace
}  // namespace orv_kestro_runtime::testing
