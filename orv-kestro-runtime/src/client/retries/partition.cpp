/*
 * Connects retry partitions with their shared quota. Default partitions find their token bucket
 * and rate limiter in process-wide maps, while custom partitions carry their own.
 * TokenBucketProvider puts the right bucket into the config bag before the retry loop, where the
 * retry decision later loads it. HeldRetryPermit keeps the permit paid for a retry until the
 * outcome of that retry is known.
 */
#include "orv_kestro_runtime/client/retries/partition.hpp"

#include "orv_kestro_runtime/static_partition_map.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::retries {

namespace {

using static_partition_map::StaticPartitionMap;

// A function-local static is built on first use, with initialization guarded by the language, so
// callers do not depend on the order in which other globals are set up.
StaticPartitionMap<RetryPartition, TokenBucket, RetryPartitionHash>& token_buckets() {
    static StaticPartitionMap<RetryPartition, TokenBucket, RetryPartitionHash> map;
    return map;
}
StaticPartitionMap<RetryPartition, ClientRateLimiter, RetryPartitionHash>& rate_limiters() {
    static StaticPartitionMap<RetryPartition, ClientRateLimiter, RetryPartitionHash> map;
    return map;
}

}  // namespace

std::string_view RetryPartition::name() const noexcept {
    if (const auto* d = std::get_if<Default>(&inner_)) return d->name;
    // Relies on inner_ holding one of the two alternatives: a failing std::get would throw out of
    // a noexcept function and end the process.
    return std::get<Custom>(inner_).name;
}

void RetryPartition::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("RetryPartition")
        .field_with("inner",
                    [&](orv_kestro_types::debug::Formatter& g) {
                        if (const auto* d = std::get_if<Default>(&inner_)) {
                            g.debug_tuple("Default").field(d->name).finish();
                        } else {
                            const auto& c = std::get<Custom>(inner_);
                            g.debug_struct("Custom")
                                .field("name", c.name)
                                .field("token_bucket", c.token_bucket)
                                .field("client_rate_limiter", c.client_rate_limiter)
                                .finish();
                        }
                    })
        .finish();
}

// The returned bucket is a copy, but its counters sit behind shared pointers, so operations in the
// same partition draw on one quota.
TokenBucket token_bucket_partition(const RetryPartition& partition) {
    return token_buckets().get_or_insert_default(partition);
}

ClientRateLimiter client_rate_limiter_partition(const RetryPartition& partition, double now) {
    // The time is used only to construct a new limiter; one already in the map keeps its own
    // timestamps.
    return rate_limiters().get_or_insert_with(partition, [now] { return ClientRateLimiter(now); });
}

std::optional<OwnedPermit> HeldRetryPermit::take() const {
    std::lock_guard lock(mutex_);
    // Emptying the slot under the lock hands a permit to one caller only; the next one gets
    // nothing until replace() is called.
    return std::exchange(permit_, std::nullopt);
}

void HeldRetryPermit::replace(OwnedPermit permit) const {
    std::optional<OwnedPermit> old;
    {
        std::lock_guard lock(mutex_);
        // The old permit is moved out instead of being overwritten, because OwnedPermit's move
        // assignment releases what it held and would give the cost of a failed retry back to the
        // bucket.
        old = std::exchange(permit_, std::move(permit));
    }
    if (old) old->forget();
}

void HeldRetryPermit::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    std::lock_guard lock(mutex_);
    orv_kestro_types::debug::write(f, permit_);
}

// The bucket is looked up through the member, as the parameter has been moved from.
// default_partition_ must therefore stay declared before token_bucket_.
TokenBucketProvider::TokenBucketProvider(RetryPartition default_partition)
    : default_partition_(std::move(default_partition)),
      token_bucket_(token_bucket_partition(default_partition_)) {}

void TokenBucketProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("TokenBucketProvider")
        .field("default_partition", default_partition_)
        .field("token_bucket", token_bucket_)
        .finish();
}

orv_kestro_runtime_api::client::Fallible TokenBucketProvider::modify_before_retry_loop(
    orv_kestro_runtime_api::client::interceptors::BeforeTransmitViewMut&,
    const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&,
    orv_kestro_types::config_bag::ConfigBag& cfg) const {
    const auto* partition = cfg.load<RetryPartition>();
    // The pointer is dereferenced right below, so this call must not return.
    if (partition == nullptr) orv_kestro_types::fatal("set in default config");
    TokenBucket bucket;
    // A custom partition is tested first because its name plays no part in choosing the bucket.
    // The cached bucket serves only a default partition with the provider's own name, and not when
    // the provider was itself given a custom one; other names go through the map.
    if (const auto* custom = partition->as_custom()) {
        bucket = custom->token_bucket;
    } else if (partition->name() == default_partition_.name() && !default_partition_.is_custom()) {
        bucket = token_bucket_;
    } else {
        bucket = token_bucket_partition(*partition);
    }
    ORV_TRACE("orv_kestro_runtime::client::retries::strategy::standard",
              "token bucket for " + orv_kestro_types::debug::to_string(*partition) + " added to config bag");
    orv_kestro_types::config_bag::Layer layer("token_bucket_partition");
    layer.put(std::move(bucket));
    cfg.push_frozen_layer(std::move(layer).freeze());
    return {};
}

}  // namespace orv_kestro_runtime::client::retries
