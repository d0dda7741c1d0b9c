/*
 * Implements the retry quota: a lock-free counter of whole permits, and beside it a float that
 * collects refills and rewards too small to be a permit. acquire() first credits elapsed time,
 * then moves whole tokens into the counter and finally tries to pay for the retry. The returned
 * OwnedPermit remembers amount and capacity, so releasing it puts the permits back without passing
 * the limit. Copies of a TokenBucket share these counters through shared pointers.
 */
#include "orv_kestro_runtime/client/retries/token_bucket.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::retries {

namespace {
constexpr std::string_view kTokenBucketTarget = "orv_kestro_runtime::client::retries::token_bucket";
}  // namespace

// Takes all n permits or none: with 7 available a cost of 5 leaves 2, and a second such call
// fails.
bool PermitSemaphore::try_acquire(std::size_t n) noexcept {
    std::size_t current = available_.load(std::memory_order_acquire);
    while (current >= n) {
        // A failed exchange loads the present count into current, so the loop tests again with a
        // fresh value; the weak form may also fail without cause, which the loop absorbs.
        if (available_.compare_exchange_weak(current, current - n, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void PermitSemaphore::add_capped(std::size_t n, std::size_t cap) noexcept {
    std::size_t current = available_.load(std::memory_order_acquire);
    // A count already at or above the cap is left alone, not lowered. Otherwise the sum is
    // trimmed: 498 plus 5 with a cap of 500 gives 500.
    while (current < cap) {
        const std::size_t next = std::min(cap, current + n);
        if (available_.compare_exchange_weak(current, next, std::memory_order_acq_rel)) return;
    }
}

void PermitSemaphore::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Semaphore").field("permits", available()).finish();
}

OwnedPermit& OwnedPermit::operator=(OwnedPermit&& other) noexcept {
    if (this != &other) {
        // The permits held so far go back to their own semaphore before its pointer is
        // overwritten. The self-assignment test above keeps an object from releasing the permits
        // it is meant to keep.
        release();
        semaphore_ = std::move(other.semaphore_);
        // Zeroing the source leaves the permits with one owner, so they cannot be returned twice.
        permits_ = std::exchange(other.permits_, 0);
        capacity_ = other.capacity_;
    }
    return *this;
}

void OwnedPermit::release() noexcept {
    if (semaphore_ && permits_ > 0) semaphore_->add_capped(permits_, capacity_);
    // Makes a repeated release add nothing.
    permits_ = 0;
}

void OwnedPermit::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    auto s = f.debug_struct("OwnedSemaphorePermit");
    if (semaphore_) s.field("sem", *semaphore_);
    s.field("permits", permits_).finish();
}

std::uint32_t AtomicF32::to_bits(float v) noexcept { return std::bit_cast<std::uint32_t>(v); }
float AtomicF32::from_bits(std::uint32_t b) noexcept { return std::bit_cast<float>(b); }
void AtomicF32::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("AtomicF32").field("value", static_cast<double>(load())).finish();
}

// Without an initial count the bucket starts full. Costs and rates are plain values in each copy,
// while the three counters are shared.
TokenBucket::TokenBucket(const Settings& settings)
    : semaphore_(std::make_shared<PermitSemaphore>(settings.initial_permits.value_or(settings.max_permits))),
      max_permits_(settings.max_permits),
      timeout_retry_cost_(settings.timeout_retry_cost),
      retry_cost_(settings.retry_cost),
      success_reward_(settings.success_reward),
      fractional_tokens_(std::make_shared<AtomicF32>(settings.initial_fractional_tokens)),
      refill_rate_(settings.refill_rate),
      last_refill_time_secs_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

std::optional<OwnedPermit> TokenBucket::acquire(ErrorKind kind,
                                                const orv_kestro_async::time::TimeSource& time_source) const {
    const float max = static_cast<float>(max_permits_);
    // Time-based refill, at most once per distinct second.
    if (refill_rate_ > 0.0F) {
        const auto since_epoch = time_source.now().time_since_epoch();
        const std::uint32_t now_secs =
            since_epoch.count() < 0
                ? 0
                : static_cast<std::uint32_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
        std::uint32_t last = last_refill_time_secs_->load(std::memory_order_acquire);
        // The exchange lets one thread claim each new second, so concurrent callers do not credit
        // the same time twice. The strong form is used because there is no loop to repeat a
        // spurious failure.
        if (last != now_secs &&
            last_refill_time_secs_->compare_exchange_strong(last, now_secs, std::memory_order_acq_rel)) {
            // A clock that moved backwards credits nothing, as the unsigned difference would
            // otherwise wrap to a huge value. Two seconds at a rate of 0.5 add one token.
            const float elapsed = now_secs > last ? static_cast<float>(now_secs - last) : 0.0F;
            fractional_tokens_->update([&](float tokens) {
                return tokens < max ? std::min(max, tokens + refill_rate_ * elapsed) : tokens;
            });
        }
    }
    // Whole fractional tokens become permits; the whole part is spent even when the bucket is full.
    // Taking it and leaving the fraction is one step, so two callers never spend the same tokens.
    const float before = fractional_tokens_->update([](float v) {
        if (!std::isfinite(v)) return 0.0F;
        const float whole = std::floor(v);
        return whole >= 1.0F ? v - whole : v;
    });
    if (!std::isfinite(before)) {
        ORV_ERROR(kTokenBucketTarget,
                  "Fractional tokens corrupted to: " + std::to_string(before) + ", resetting to 0.0");
    } else if (const float whole = std::floor(before); whole >= 1.0F) {
        // Capped in the same step as the add: a concurrent add cannot lift the count past the capacity.
        semaphore_->add_capped(static_cast<std::size_t>(std::min(whole, max)), max_permits_);
    }

    const std::size_t cost = kind == ErrorKind::TransientError ? timeout_retry_cost_ : retry_cost_;
    // Failure leaves the permit count unchanged, while the refill and conversion above remain in
    // effect.
    if (!semaphore_->try_acquire(cost)) return std::nullopt;
    return OwnedPermit(semaphore_, cost, max_permits_);
}

// The reward goes to the fractional tokens, not to the semaphore. With a reward of 0.25 it takes
// four successes to earn one permit, which appears at the next acquire().
void TokenBucket::add_success_reward() const {
    const float max = static_cast<float>(max_permits_);
    fractional_tokens_->update([&](float current) {
        // Negated so that NaN is returned unchanged, like a full count; acquire() then detects and
        // resets it.
        if (!(current < max)) return current;
        const float sum = current + success_reward_;
        // std::min would pass on a NaN first argument, so that case is mapped to the maximum.
        return std::isnan(sum) ? max : std::min(sum, max);
    });
}

void TokenBucket::restore_one_permit() const {
    // Capped add: a concurrent release cannot push the count past the capacity between the test and the add.
    semaphore_->add_capped(1, max_permits_);
}

// Each counter is read separately, so under concurrent use the printed values may belong to
// different moments.
void TokenBucket::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("TokenBucket")
        .field("semaphore", *semaphore_)
        .field("max_permits", max_permits_)
        .field("timeout_retry_cost", timeout_retry_cost_)
        .field("retry_cost", retry_cost_)
        .field("success_reward", static_cast<double>(success_reward_))
        .field("fractional_tokens", *fractional_tokens_)
        .field("refill_rate", static_cast<double>(refill_rate_))
        .field("last_refill_time_secs", last_refill_time_secs_->load())
        .finish();
}

}  // namespace orv_kestro_runtime::client::retries
