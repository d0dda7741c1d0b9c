/*
 * Ties the classifiers, the held permit and the jitter source to the decision functions. For a
 * retry it first obtains the classifiers' verdict, then whether the attempt failed, and passes
 * both on. The permit stored by one call is settled or replaced by a later one, so the object
 * carries state between attempts although its methods are const.
 */
#include "orv_kestro_runtime/client/retries/strategy/standard.hpp"

#include "orv_kestro_runtime/client/retries/classifiers.hpp"

namespace orv_kestro_runtime::client::retries::strategy {

// Whether the attempt left an error in the context (attempt_failed.cpp, on its own so that a test
// may supply it).
bool attempt_failed(const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext& ctx);

StandardRetryStrategy::StandardRetryStrategy() : jitter_(&fast_rand::next_fraction) {}
// Takes the source of the backoff fraction, so a fixed one makes the delays repeatable.
StandardRetryStrategy::StandardRetryStrategy(fast_rand::FractionSource jitter) : jitter_(std::move(jitter)) {}

void StandardRetryStrategy::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("StandardRetryStrategy").field("retry_permit", retry_permit_).finish();
}

Decision StandardRetryStrategy::should_attempt_initial_request(const RuntimeComponents& components,
                                                               const ConfigBag& cfg) const {
    return initial_request_decision(components, cfg);
}

Decision StandardRetryStrategy::should_attempt_retry(
    const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext& ctx,
    const RuntimeComponents& components, const ConfigBag& cfg) const {
    const RetryAction verdict = classifiers::run_retry_classifiers(components.retry_classifiers(), ctx);
    // Asked separately from the verdict: a verdict without a retry does not tell whether the
    // attempt succeeded, and only success settles the held permit.
    const bool failed = attempt_failed(ctx);
    return retry_decision(verdict, failed, retry_permit_, components, cfg, jitter_);
}

}  // namespace orv_kestro_runtime::client::retries::strategy
