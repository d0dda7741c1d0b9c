// Retry partitions: the key under which clients and operations share one token bucket and one
// client rate limiter for the life of the process, and the interceptor that puts the operation's
// bucket into its configuration bag before the retry loop.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kestro_runtime/client/retries/client_rate_limiter.hpp"
#include "orv_kestro_runtime/client/retries/token_bucket.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_types/config_bag.hpp"

namespace orv_kestro_runtime::client::retries {

class RetryPartition {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;

    struct Default {
        std::string name;
    };
    struct Custom {
        std::string name;
        TokenBucket token_bucket;
        ClientRateLimiter client_rate_limiter;
    };

    /// A partition shared through the process-wide maps.
    explicit RetryPartition(std::string name) : inner_(Default{std::move(name)}) {}
    /// A partition with its own bucket and limiter.
    static RetryPartition custom(std::string name, TokenBucket bucket, ClientRateLimiter limiter) {
        return RetryPartition(Custom{std::move(name), std::move(bucket), std::move(limiter)});
    }

    bool is_custom() const noexcept { return inner_.index() == 1; }
    std::string_view name() const noexcept;
    const Custom* as_custom() const noexcept { return std::get_if<Custom>(&inner_); }

    /// Same kind and same name; a custom partition's bucket and limiter do not count.
    friend bool operator==(const RetryPartition& a, const RetryPartition& b) noexcept {
        return a.is_custom() == b.is_custom() && a.name() == b.name();
    }
    /// RetryPartition { inner: Default("x") } / RetryPartition { inner: Custom { name: .., .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    explicit RetryPartition(Custom c) : inner_(std::move(c)) {}
    std::variant<Default, Custom> inner_;
};

struct RetryPartitionHash {
    std::size_t operator()(const RetryPartition& p) const noexcept {
        return std::hash<std::string_view>()(p.name()) ^ (p.is_custom() ? 0x9e3779b97f4a7c15ULL : 0);
    }
};

/// The process-wide bucket of a partition (created on first use).
TokenBucket token_bucket_partition(const RetryPartition& partition);
/// The process-wide rate limiter of a partition, created with `now` on first use.
ClientRateLimiter client_rate_limiter_partition(const RetryPartition& partition, double now);

/// The retry permit a retry strategy holds for its client: taken by a granted retry, returned
/// after the next attempt of any of the client's operations that does not fail, forgotten when a
/// later retry is granted, and returned when the strategy goes. After an operation that ends in
/// failure it stays held, so its permits stay consumed until one of those events.
/// Thread safety: distinct objects: safe. Shared objects: safe; the held permit is under a mutex,
/// so the operations of one client on several threads may take and replace it at once.
class HeldRetryPermit {
public:
    HeldRetryPermit() = default;
    /// Takes over the permit `other` holds.
    HeldRetryPermit(HeldRetryPermit&& other) noexcept : permit_(other.take()) {}
    HeldRetryPermit& operator=(HeldRetryPermit&&) = delete;

    /// Takes the held permit out, leaving none.
    std::optional<OwnedPermit> take() const;
    /// Holds `permit`; one still held is forgotten (its permits stay consumed).
    void replace(OwnedPermit permit) const;

    /// None / Some(OwnedSemaphorePermit { .. })
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    mutable std::mutex mutex_;
    mutable std::optional<OwnedPermit> permit_;
};

/// Puts the operation's bucket into the bag before the retry loop.
class TokenBucketProvider final : public orv_kestro_runtime_api::client::interceptors::Intercept {
public:
    explicit TokenBucketProvider(RetryPartition default_partition);

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::string_view name() const override { return "TokenBucketProvider"; }
    orv_kestro_runtime_api::client::Fallible modify_before_retry_loop(
        orv_kestro_runtime_api::client::interceptors::BeforeTransmitViewMut& ctx,
        const orv_kestro_runtime_api::client::interceptors::RuntimeComponents& components,
        orv_kestro_types::config_bag::ConfigBag& cfg) const override;

    const TokenBucket& token_bucket() const noexcept { return token_bucket_; }

private:
    RetryPartition default_partition_;
    TokenBucket token_bucket_;
};

}  // namespace orv_kestro_runtime::client::retries
