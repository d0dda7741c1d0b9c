/*
 * Wraps an identity resolver together with a cache partition, a number that tells one resolver's
 * cached identities from another's. The partition is fixed when the wrapper is built, and fallback
 * lookups go on to the inner resolver. The defaults here offer no fallback identity and accept
 * every configuration.
 */
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"

#include "orv_kestro_runtime_api/client/identity.hpp"

namespace orv_kestro_runtime_api::client::identity {

namespace {
std::atomic<std::size_t> next_partition{0};
}  // namespace

IdentityCachePartition IdentityCachePartition::make() noexcept {
    // Relaxed order is enough: fetch_add alone gives each caller a different number, and no other
    // memory depends on it.
    return IdentityCachePartition(next_partition.fetch_add(1, std::memory_order_relaxed));
}

std::optional<Identity> ResolveIdentity::fallback_identity(const ConfigBag&) const { return std::nullopt; }

// The inner resolver must not be null, and inner_ must be initialized before partition_, which
// reads it. A partition the resolver names itself wins; make() still runs then, as the argument of
// value_or, so one number is used up and gaps are normal.
SharedIdentityResolver::SharedIdentityResolver(std::shared_ptr<const ResolveIdentity> inner)
    : inner_(std::move(inner)),
      partition_(inner_->cache_partition().value_or(IdentityCachePartition::make())) {}

std::optional<Identity> SharedIdentityResolver::fallback_identity(const ConfigBag& cfg) const {
    return inner_->fallback_identity(cfg);
}

void SharedIdentityResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("SharedIdentityResolver")
        .field("inner", *inner_)
        .field("cache_partition", partition_)
        .finish();
}

Fallible ResolveCachedIdentity::validate_base_client_config(
    const runtime_components::RuntimeComponentsBuilder&, const ConfigBag&) const {
    return {};
}

Fallible ResolveCachedIdentity::validate_final_config(const runtime_components::RuntimeComponents&,
                                                      const ConfigBag&) const {
    return {};
}

}  // namespace orv_kestro_runtime_api::client::identity
