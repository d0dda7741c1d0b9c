// The lazy identity cache: one entry per resolver partition, loaded only when asked (never in the
// background), fresh until a buffer time (with jitter) before its expiry, each load bounded by a
// time-out; concurrent callers that miss on one entry share one successful load.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "orv_kestro_runtime/expiring_cache.hpp"
#include "orv_kestro_runtime/fast_rand.hpp"
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime::client::identity::cache::lazy {

using orv_kestro_runtime_api::client::Fallible;
using orv_kestro_runtime_api::client::identity::Identity;
using orv_kestro_runtime_api::client::identity::IdentityCachePartition;
using orv_kestro_runtime_api::client::identity::IdentityResult;
using orv_kestro_runtime_api::client::identity::SharedIdentityCache;
using orv_kestro_runtime_api::client::identity::SharedIdentityResolver;

/// "identity resolver timed out after 5s"
class TimedOutError final : public orv_kestro_types::ErrorBase<TimedOutError> {
public:
    explicit TimedOutError(std::chrono::nanoseconds timeout) : timeout_(timeout) {}
    std::chrono::nanoseconds timeout() const noexcept { return timeout_; }
    std::string display() const override;
    /// TimedOutError(5s)
    std::string debug() const override;

private:
    std::chrono::nanoseconds timeout_;
};

/// Thread safety: distinct objects: safe. Shared objects: safe; the operations of every client
/// that shares it may resolve at once. The partition map is under a shared mutex (found under the
/// shared lock, inserted under the exclusive one); each partition is an `ExpiringCache`.
class LazyCache final : public orv_kestro_runtime_api::client::identity::ResolveCachedIdentity {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    /// The partition's identity, loaded through `resolver` when none is fresh.
    /// Run the call in a coroutine whose executor never runs two of its handlers at once (a strand
    /// of its own, or an event loop one thread runs), and emit its cancellation there.
    boost::asio::awaitable<IdentityResult> resolve_cached_identity(
        SharedIdentityResolver resolver,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
        const orv_kestro_types::config_bag::ConfigBag& cfg) const override;
    Fallible validate_base_client_config(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder& components,
        const orv_kestro_types::config_bag::ConfigBag& cfg) const override;
    Fallible validate_final_config(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
        const orv_kestro_types::config_bag::ConfigBag& cfg) const override;

private:
    friend class LazyCacheBuilder;
    using Entry = expiring_cache::ExpiringCache<Identity>;
    struct Partitions {
        mutable std::shared_mutex mutex;
        mutable std::unordered_map<IdentityCachePartition, Entry> map;
        std::chrono::nanoseconds buffer_time;
        Entry partition(IdentityCachePartition key) const;
    };

    std::shared_ptr<Partitions> partitions_;
    std::chrono::nanoseconds load_timeout_;
    std::chrono::nanoseconds buffer_time_;
    fast_rand::FractionSource buffer_time_jitter_fraction_;
    std::chrono::nanoseconds default_expiration_;
};

/// Thread safety: a plain builder. Distinct objects: safe. Shared objects: unsafe while one is
/// changed.
class LazyCacheBuilder {
public:
    LazyCacheBuilder& load_timeout(std::chrono::nanoseconds v) {
        load_timeout_ = v;
        return *this;
    }
    LazyCacheBuilder& buffer_time(std::chrono::nanoseconds v) {
        buffer_time_ = v;
        return *this;
    }
    /// A function returning finite, non-negative fractions; each successful load calls it once.
    LazyCacheBuilder& buffer_time_jitter_fraction(fast_rand::FractionSource v) {
        jitter_ = std::move(v);
        return *this;
    }
    /// At least 15 minutes (a shorter one ends the process).
    LazyCacheBuilder& default_expiration(std::chrono::nanoseconds v) {
        default_expiration_ = v;
        return *this;
    }

    /// 5 s load time-out, 10 s buffer, jitter in [0, 0.5) of the buffer, 900 s default expiration.
    SharedIdentityCache build() const;

private:
    std::optional<std::chrono::nanoseconds> load_timeout_;
    std::optional<std::chrono::nanoseconds> buffer_time_;
    fast_rand::FractionSource jitter_;
    std::optional<std::chrono::nanoseconds> default_expiration_;
};

}  // namespace orv_kestro_runtime::client::identity::cache::lazy
