#include "orv_kestro_runtime/client/retries/strategy/standard.hpp"

#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::retries::strategy {

// Whether the attempt left an error in the context; defined with the orchestrator's context.
bool attempt_failed(const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext& ctx);

namespace {

// Runs the classifiers in priority order: an opinion replaces the verdict so far, a forbidden retry
// ends the run.
RetryAction classify(const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext& ctx,
                     const RuntimeComponents& components) {
    RetryAction verdict = RetryAction::no_action_indicated();
    for (const auto& classifier : components.retry_classifiers()) {
        RetryAction action = classifier.classify_retry(ctx);
        if (action.kind() == RetryAction::Kind::NoActionIndicated) continue;
        verdict = action;
        if (verdict.kind() == RetryAction::Kind::RetryForbidden) break;
    }
    return verdict;
}

}  // namespace

StandardRetryStrategy::StandardRetryStrategy() : jitter_(&fast_rand::next_fraction) {}
StandardRetryStrategy::StandardRetryStrategy(fast_rand::FractionSource jitter) : jitter_(std::move(jitter)) {}

void StandardRetryStrategy::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("StandardRetryStrategy").field("retry_permit", fallback_permit_).finish();
}

Decision StandardRetryStrategy::should_attempt_initial_request(const RuntimeComponents& components,
                                                                const ConfigBag& cfg) const {
    return initial_request_decision(components, cfg);
}

Decision StandardRetryStrategy::should_attempt_retry(
    const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext& ctx,
    const RuntimeComponents& components, const ConfigBag& cfg) const {
    const RetryAction verdict = classify(ctx, components);
    const bool failed = attempt_failed(ctx);
    const auto* held = cfg.load<OperationRetryPermit>();
    return retry_decision(verdict, failed, held ? *held : fallback_permit_, components, cfg, jitter_);
}

}  // namespace orv_kestro_runtime::client::retries::strategy
