// The standard retry strategy: the retry classifiers' verdict, the attempt limit, a retry quota
// from the partition's token bucket, the server's requested delay, exponential back-off with
// jitter and, in adaptive mode, the client rate limiter. Also the strategy that never retries.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "orv_kestro_runtime/client/retries/partition.hpp"
#include "orv_kestro_runtime/fast_rand.hpp"
#include "orv_kestro_runtime_api/client/retries.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/retry_config.hpp"

namespace orv_kestro_runtime::client::retries::strategy {

using orv_kestro_runtime_api::client::BoxError;
using orv_kestro_runtime_api::client::retries::RetryAction;
using orv_kestro_runtime_api::client::retries::ShouldAttempt;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponents;
using orv_kestro_types::RetryConfig;
using orv_kestro_types::config_bag::ConfigBag;
using Decision = std::expected<ShouldAttempt, BoxError>;

class StandardRetryStrategy final : public orv_kestro_runtime_api::client::retries::RetryStrategy {
public:
    /// Jitter from the calling thread's fast generator.
    StandardRetryStrategy();
    /// Jitter from `jitter` (fractions in [0, 1)); for tests.
    explicit StandardRetryStrategy(fast_rand::FractionSource jitter);

    /// StandardRetryStrategy { retry_permit: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    Decision should_attempt_initial_request(const RuntimeComponents& components,
                                            const ConfigBag& cfg) const override;
    Decision should_attempt_retry(
        const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext& ctx,
        const RuntimeComponents& components, const ConfigBag& cfg) const override;

private:
    fast_rand::FractionSource jitter_;
    /// Shared by every operation of the client that installed this strategy.
    HeldRetryPermit retry_permit_;
};

/// The decision before the first attempt (rate limiter only; never takes a bucket permit). The
/// limiter's delay is bounded by the operation time-out when one is set.
Decision initial_request_decision(const RuntimeComponents& components, const ConfigBag& cfg);

/// The decision after an attempt, given the classifiers' verdict and whether the attempt left an
/// error in the context; `held` is the strategy's retry permit.
Decision retry_decision(const RetryAction& verdict, bool attempt_failed, const HeldRetryPermit& held,
                        const RuntimeComponents& components, const ConfigBag& cfg,
                        const fast_rand::FractionSource& jitter);

/// The back-off before the retry that follows attempt `attempts`: min(initial × 2^(attempts−1),
/// max) scaled by `jitter` (1.0 with the static exponential base).
std::chrono::nanoseconds exponential_backoff_delay(const RetryConfig& config, std::uint32_t attempts,
                                                   double jitter);

/// Allows exactly one attempt.
class NeverRetryStrategy final : public orv_kestro_runtime_api::client::retries::RetryStrategy {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("NeverRetryStrategy");
    }
    Decision should_attempt_initial_request(const RuntimeComponents&, const ConfigBag&) const override {
        return ShouldAttempt::yes();
    }
    Decision should_attempt_retry(
        const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext&,
        const RuntimeComponents&, const ConfigBag&) const override {
        return ShouldAttempt::no();
    }
};

}  // namespace orv_kestro_runtime::client::retries::strategy
