// The decisions of the standard retry strategy, apart from the strategy object (which only adds
// the classifier run and the jitter source).

#include "orv_kestro_runtime/client/retries/request_attempts.hpp"
#include "orv_kestro_runtime/client/retries/strategy/standard.hpp"
#include "orv_kestro_types/duration.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::retries::strategy {

namespace {

// The same target that TokenBucketProvider logs under, so one filter shows both the bucket choice
// and the decisions made with it.
constexpr std::string_view kStandardDecisionTarget =
    "orv_kestro_runtime::client::retries::strategy::standard";
using orv_kestro_types::box_message;
using orv_kestro_types::debug::duration_text;
using orv_kestro_types::tracing::field;
using std::chrono::nanoseconds;

// Gives the limiter its time as fractional seconds since the epoch. A missing time source or a
// clock set before the epoch becomes an error, not a negative time.
std::expected<double, BoxError> epoch_seconds_now(const RuntimeComponents& components) {
    const auto ts = components.time_source();
    if (!ts) return std::unexpected(box_message("time source required for retries"));
    const auto since = ts->now().time_since_epoch();
    if (since.count() < 0)
        return std::unexpected(box_message("the present takes place after the UNIX_EPOCH"));
    const auto ns = std::chrono::duration_cast<nanoseconds>(since).count();
    // Whole seconds and the remainder are converted separately, because each fits a double exactly
    // while a present-day nanosecond count exceeds 2^53. For 1,500,000,000 ns this gives 1 + 0.5 =
    // 1.5.
    return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

/// The operation's rate limiter in adaptive mode with a time source; nothing otherwise.
std::expected<std::optional<ClientRateLimiter>, BoxError> find_client_rate_limiter(
    const RuntimeComponents& components, const ConfigBag& cfg) {
    const auto* config = cfg.load<RetryConfig>();
    // The limiter cannot work without timestamps, so a missing time source turns it off instead of
    // failing the request. An empty optional is thus a normal answer, distinct from the error
    // result.
    if (config == nullptr || config->mode != orv_kestro_types::RetryMode::Adaptive ||
        !components.time_source()) {
        return std::optional<ClientRateLimiter>();
    }
    const auto* partition = cfg.load<RetryPartition>();
    if (partition == nullptr) return std::unexpected(box_message("set in default config"));
    // A custom partition already owns its limiter, so it is returned before the clock is read; the
    // time below is needed only to create a limiter for a default partition.
    if (const auto* custom = partition->as_custom())
        return std::optional<ClientRateLimiter>(custom->client_rate_limiter);
    auto now = epoch_seconds_now(components);
    if (!now) return std::unexpected(std::move(now.error()));
    return std::optional<ClientRateLimiter>(client_rate_limiter_partition(*partition, *now));
}

/// After an attempt without error: the held permit goes back (or is rewarded), or the bucket
/// regenerates one permit.
void settle_retry_permit(const HeldRetryPermit& held, const TokenBucket& bucket) {
    // Taking the permit out empties the slot, so the same permit cannot be settled twice.
    auto permit = held.take();
    const bool rewarded = bucket.success_reward() > 0.0F;
    if (permit) {
        if (rewarded) {
            // With rewards on, a successful retry does not get its full cost back. The permit is
            // forgotten and only the reward is added, as fractional tokens that a later acquire()
            // turns into whole permits.
            bucket.add_success_reward();
            permit->forget();
        } else {
            permit->release();
        }
    } else if (rewarded) {
        bucket.add_success_reward();
    } else {
        // No permit was held, as after a first attempt that succeeded. One permit comes back, up
        // to the capacity, so a bucket drained by failed retries recovers through ordinary
        // successes.
        bucket.restore_one_permit();
    }
}

}  // namespace

// Doubles the initial backoff for each attempt after the first, caps it, then scales by jitter.
// With 1 s initial and 20 s maximum, attempt 3 gives 4 s and attempt 6 gives 32 s, cut to 20 s; a
// jitter of 0.5 makes that 10 s. Scaling after the cap keeps capped delays spread out too.
nanoseconds exponential_backoff_delay(const RetryConfig& config, std::uint32_t attempts, double jitter) {
    const double base = static_cast<double>(config.initial_backoff.count()) / 1e9;
    nanoseconds r = config.max_backoff;
    // Zero attempts count like one; a plain subtraction would wrap around to a huge exponent.
    const std::uint32_t exponent = attempts == 0 ? 0 : attempts - 1;
    // Shifting a 32-bit value by 32 or more is undefined, so from attempt 33 on the maximum set
    // above stands.
    if (exponent < 32) {
        const double x = static_cast<double>(std::uint32_t{1} << exponent) * base;
        // Written as a negated comparison so that NaN also takes this branch and keeps the
        // maximum.
        if (!(x < 0x1.0p64)) {
            ORV_WARN(kStandardDecisionTarget,
                     "falling back to " + duration_text(config.max_backoff) +
                         " as `Duration` could not be created for exponential backoff: "
                         "cannot convert float seconds to Duration: value is either too big or NaN");
        } else {
            // Beyond any nanosecond count x saturates, so the maximum applies.
            r = std::min(orv_kestro_types::duration::saturating_from_secs(x), config.max_backoff);
        }
    }
    return orv_kestro_types::duration::saturating_scale(r, jitter);
}

Decision initial_request_decision(const RuntimeComponents& components, const ConfigBag& cfg) {
    auto limiter = find_client_rate_limiter(components, cfg);
    if (!limiter) return std::unexpected(std::move(limiter.error()));
    // Outside adaptive mode, or without a time source, first attempts are not limited at all.
    if (!*limiter) {
        ORV_DEBUG(kStandardDecisionTarget,
                  "no client rate limiter configured, so no token is required for the initial request.");
        return ShouldAttempt::yes();
    }
    auto now = epoch_seconds_now(components);
    if (!now) return std::unexpected(std::move(now.error()));
    // The first attempt's token is charged here even if the answer is to wait.
    auto delay = (*limiter)->request_send_permission(*now, SendReason::FirstAttempt);
    if (!delay) return ShouldAttempt::yes();
    // The wait before the first attempt runs inside the operation time-out: waiting longer than
    // that could never lead to an attempt.
    const auto timeouts = cfg.load_merged<orv_kestro_types::timeout::TimeoutConfig>();
    // With a 3 s operation time-out a requested wait of 10 s becomes 3 s; with no time-out set the
    // wait stays as it is.
    if (auto limit = timeouts.operation_timeout.duration(); limit && *delay > *limit) delay = *limit;
    return ShouldAttempt::yes_after_delay(*delay);
}

// Also handles attempts that succeeded: it reports the outcome to the limiter and settles the
// permit before it answers no. Missing configuration is returned as an error, whereas a verdict
// against retrying, spent attempts or lack of quota are ordinary refusals. The order matters,
// since acquiring a permit and asking the limiter both spend shared quota.
Decision retry_decision(const RetryAction& verdict, bool attempt_failed, const HeldRetryPermit& held,
                        const RuntimeComponents& components, const ConfigBag& cfg,
                        const fast_rand::FractionSource& jitter) {
    const auto* config = cfg.load<RetryConfig>();
    if (config == nullptr) return std::unexpected(box_message("retry config is required"));
    const auto* bucket = cfg.load<TokenBucket>();
    if (bucket == nullptr) return std::unexpected(box_message("token bucket is required"));

    // An indicated retry without a reason counts as no retry, so the later uses of reason() can
    // dereference it.
    const bool retry_indicated = verdict.kind() == RetryAction::Kind::RetryIndicated && verdict.reason();
    // The fallback kind has no effect: the kind is used only where a retry is indicated.
    const auto kind = retry_indicated ? verdict.reason()->kind : ErrorKind::TransientError;

    auto limiter = find_client_rate_limiter(components, cfg);
    if (!limiter) return std::unexpected(std::move(limiter.error()));
    // Recorded ahead of the refusals below, so successes and final failures also shape the
    // measured rate.
    if (*limiter) {
        auto now = epoch_seconds_now(components);
        if (!now) return std::unexpected(std::move(now.error()));
        (*limiter)->record_attempt_outcome(*now, retry_indicated && kind == ErrorKind::ThrottlingError);
    }

    // Depends on the error state, not on the verdict. After a failed attempt the old permit stays
    // held until replace() forgets it, or stays unsettled if no further retry is granted.
    if (!attempt_failed) settle_retry_permit(held, *bucket);

    const auto* attempts = cfg.load<RequestAttempts>();
    if (attempts == nullptr) {
        return std::unexpected(
            box_message("at least one request attempt is made before any retry is attempted"));
    }
    const std::uint32_t n = attempts->attempts;

    if (!retry_indicated) {
        ORV_DEBUG(kStandardDecisionTarget, "attempt #" + std::to_string(n) + " classified as " +
                                               orv_kestro_types::debug::to_string(verdict) +
                                               ", not retrying");
        return ShouldAttempt::no();
    }
    // max_attempts includes the first request: with a limit of 3, the third attempt ends the loop
    // after two retries. Testing this before acquire() avoids spending permits on a retry that
    // will not happen.
    if (n >= config->max_attempts) {
        ORV_DEBUG(kStandardDecisionTarget, "not retrying because we are out of attempts",
                  field("attempts", n), field("max_attempts", config->max_attempts));
        return ShouldAttempt::no();
    }

    // Stands in when no time source is configured, as the bucket needs a clock for its time-based
    // refill. It is declared at function scope because the reference below may point to it.
    const orv_kestro_async::time::SystemTimeSource system_clock;
    const auto ts = components.time_source();
    const orv_kestro_async::time::TimeSource& clock =
        ts ? static_cast<const orv_kestro_async::time::TimeSource&>(*ts) : system_clock;
    // The kind sets the price: transient errors cost timeout_retry_cost_, others retry_cost_.
    auto permit = bucket->acquire(kind, clock);
    if (!permit) {
        ORV_DEBUG(kStandardDecisionTarget,
                  "attempt #" + std::to_string(n) + " failed with " +
                      std::string(orv_kestro_types::retry::name(kind)) +
                      "; However, not enough retry quota is available for another attempt so no retry will "
                      "be attempted.");
        return ShouldAttempt::no();
    }
    // Kept until the outcome of this retry is known: success settles it in a later call, while
    // another granted retry replaces it and leaves its cost spent.
    held.replace(std::move(*permit));

    nanoseconds delay{};
    if (const auto& retry_after = verdict.reason()->retry_after) {
        // A delay named by the server takes precedence over limiter and backoff, so no limiter
        // tokens are charged and no jitter applies. It is still capped: 60 s with a maximum of 20
        // s becomes 20 s.
        delay = std::min(*retry_after, config->max_backoff);
        ORV_DEBUG(kStandardDecisionTarget,
                  "explicit request from server to delay " + duration_text(delay) + " before retrying");
    } else {
        std::optional<nanoseconds> limiter_delay;
        if (*limiter) {
            auto now = epoch_seconds_now(components);
            if (!now) return std::unexpected(std::move(now.error()));
            // A retry after throttling costs 10 tokens instead of 5, so it waits longer at the
            // same fill rate.
            limiter_delay = (*limiter)->request_send_permission(*now, kind == ErrorKind::ThrottlingError
                                                                          ? SendReason::RetryAfterThrottling
                                                                          : SendReason::Retry);
        }
        if (limiter_delay) {
            // The limiter's wait replaces the exponential backoff and is not added to it. When the
            // limiter lets the request pass at once, the backoff below applies.
            delay = std::min(*limiter_delay, config->max_backoff);
            ORV_DEBUG(kStandardDecisionTarget,
                      "rate limiter has requested a " + duration_text(delay) + " delay before retrying");
        } else {
            // A static base uses the full backoff and leaves the jitter source untouched: 1 s
            // initial after attempt 2 gives exactly 2 s, if the maximum allows it.
            const double j = config->use_static_exponential_base ? 1.0 : jitter();
            delay = exponential_backoff_delay(*config, n, j);
        }
    }
    ORV_DEBUG(kStandardDecisionTarget, "attempt #" + std::to_string(n) + " failed with " +
                                           orv_kestro_types::debug::to_string(verdict) + "; retrying after " +
                                           duration_text(delay));
    return ShouldAttempt::yes_after_delay(delay);
}

}  // namespace orv_kestro_runtime::client::retries::strategy
