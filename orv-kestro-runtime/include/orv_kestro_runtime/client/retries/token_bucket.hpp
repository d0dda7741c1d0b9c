// The retry quota: a bucket of permits that retries pay for and successful attempts refill. Copies
// of a TokenBucket are handles to one bucket. Buckets are shared per retry partition for the life
// of the process (static_partition_map.hpp, partition.hpp).
//
// Thread safety: distinct objects: safe. Shared objects: safe; operations on several threads may
// use one bucket at once, without a lock. Each count (permits, fractional tokens, the last refill
// second) is an atomic changed by compare-and-swap: an update reads the count, computes the new one
// and stores it only if the count is still the one it read; when another thread changed it
// meanwhile, the update computes again from the newer count. So no update is lost or applied twice:
// racing takes never spend the same permits, a permit count is never lifted past the capacity
// (the add is capped in the same step), and whole fractional tokens leave the fraction in the step
// that turns them into permits. The time-based refill is claimed by a compare-and-swap of the last
// refill second: of the callers in one second, one refills and the others skip the refill (the
// winner adds the whole time elapsed since the previous refill). The three counts are not changed
// together: a reader may see the fraction already spent and the permits not yet added.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "orv_kestro_async/time.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/retry.hpp"

namespace orv_kestro_runtime::client::retries {

using orv_kestro_types::retry::ErrorKind;

/// A counting semaphore used only without waiting: take n or fail, add n, read the count.
/// Thread safety: distinct objects: safe. Shared objects: safe (one atomic count, compare-and-swap).
class PermitSemaphore {
public:
    explicit PermitSemaphore(std::size_t permits) : available_(permits) {}
    std::size_t available() const noexcept { return available_.load(std::memory_order_acquire); }
    /// Takes n permits at once, or none when fewer are available.
    bool try_acquire(std::size_t n) noexcept;
    void add(std::size_t n) noexcept { available_.fetch_add(n, std::memory_order_acq_rel); }
    /// Adds n permits but never lifts the count above `cap`.
    void add_capped(std::size_t n, std::size_t cap) noexcept;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::atomic<std::size_t> available_;
};

/// Permits taken from a bucket. Releasing (the normal end, also on destruction) returns them, never
/// lifting the bucket above its capacity; forgetting discards them, so they stay consumed.
/// Thread safety: distinct objects: safe (also two permits of one bucket). Shared objects: unsafe;
/// a permit has one owner at a time (`HeldRetryPermit` shares one under a mutex).
class OwnedPermit {
public:
    OwnedPermit(std::shared_ptr<PermitSemaphore> semaphore, std::size_t permits, std::size_t capacity)
        : semaphore_(std::move(semaphore)), permits_(permits), capacity_(capacity) {}
    OwnedPermit(OwnedPermit&& other) noexcept
        : semaphore_(std::move(other.semaphore_)),
          permits_(std::exchange(other.permits_, 0)),
          capacity_(other.capacity_) {}
    OwnedPermit& operator=(OwnedPermit&& other) noexcept;
    OwnedPermit(const OwnedPermit&) = delete;
    OwnedPermit& operator=(const OwnedPermit&) = delete;
    ~OwnedPermit() { release(); }

    std::size_t permits() const noexcept { return permits_; }
    void release() noexcept;
    void forget() noexcept { permits_ = 0; }
    /// OwnedSemaphorePermit { sem: .., permits: 5 }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::shared_ptr<PermitSemaphore> semaphore_;
    std::size_t permits_;
    std::size_t capacity_;
};

/// A 32-bit float kept as its bit pattern in an atomic cell.
/// Thread safety: distinct objects: safe. Shared objects: safe; `update` is one compare-and-swap
/// step, retried with the newer value when another thread changed it in between.
class AtomicF32 {
public:
    explicit AtomicF32(float value = 0.0F) : bits_(to_bits(value)) {}
    float load() const noexcept { return from_bits(bits_.load(std::memory_order_acquire)); }
    void store(float value) noexcept { bits_.store(to_bits(value), std::memory_order_release); }
    /// Replaces the value v with `next(v)` in one step (retried when another thread changed it
    /// meanwhile); returns the value it replaced.
    template <class Next>
    float update(Next next) noexcept {
        std::uint32_t current = bits_.load(std::memory_order_acquire);
        while (!bits_.compare_exchange_weak(current, to_bits(next(from_bits(current))),
                                            std::memory_order_acq_rel)) {}
        return from_bits(current);
    }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    static std::uint32_t to_bits(float v) noexcept;
    static float from_bits(std::uint32_t b) noexcept;
    std::atomic<std::uint32_t> bits_;
};

/// Thread safety: distinct objects: safe. Shared objects: safe, and so are copies, which share the
/// bucket (see the top of this header for what racing updates do).
class TokenBucket {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;

    /// The numbers a bucket is made from; the defaults are the system's only bucket.
    struct Settings {
        std::size_t max_permits = 500;
        std::uint32_t timeout_retry_cost = 10;
        std::uint32_t retry_cost = 5;
        float success_reward = 0.0F;
        float refill_rate = 0.0F;
        /// Permits available at the start (max_permits when unset).
        std::optional<std::size_t> initial_permits;
        float initial_fractional_tokens = 0.0F;
    };

    /// 500 permits, costs 10 (transient) and 5 (others), no reward, no time-based refill.
    TokenBucket() : TokenBucket(Settings{}) {}
    explicit TokenBucket(const Settings& settings);

    /// Takes the cost of a retry after an error of `kind`, or nothing when the bucket cannot pay.
    std::optional<OwnedPermit> acquire(ErrorKind kind,
                                       const orv_kestro_async::time::TimeSource& time_source) const;
    /// Adds `success_reward` fractional tokens, up to the capacity.
    void add_success_reward() const;
    /// Adds one permit when fewer than `max_permits` are available.
    void restore_one_permit() const;

    std::size_t available_permits() const noexcept { return semaphore_->available(); }
    std::size_t max_permits() const noexcept { return max_permits_; }
    float success_reward() const noexcept { return success_reward_; }
    float fractional_tokens() const noexcept { return fractional_tokens_->load(); }
    std::uint32_t retry_cost() const noexcept { return retry_cost_; }
    std::uint32_t timeout_retry_cost() const noexcept { return timeout_retry_cost_; }
    /// Whether two handles are the same bucket.
    bool same_bucket(const TokenBucket& other) const noexcept { return semaphore_ == other.semaphore_; }

    /// TokenBucket { semaphore: .., max_permits: 500, ... }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::shared_ptr<PermitSemaphore> semaphore_;
    std::size_t max_permits_;
    std::uint32_t timeout_retry_cost_;
    std::uint32_t retry_cost_;
    float success_reward_;
    std::shared_ptr<AtomicF32> fractional_tokens_;
    float refill_rate_;
    std::shared_ptr<std::atomic<std::uint32_t>> last_refill_time_secs_;
};

}  // namespace orv_kestro_runtime::client::retries
