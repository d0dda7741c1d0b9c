// Identity resolution interfaces: identity resolvers (ResolveIdentity) and the identity cache
// (ResolveCachedIdentity), their shared handles, and the cache partition that keys one resolver's
// identity in the cache.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_runtime_api/client/identity.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api::client::identity {

/// The identity cache's key for one resolver: every new partition takes the next value of one
/// process-wide counter, so no two are equal. Prints IdentityCachePartition(3).
class IdentityCachePartition {
public:
    /// A partition never handed out before.
    static IdentityCachePartition make() noexcept;

    std::size_t value() const noexcept { return id_; }
    friend bool operator==(IdentityCachePartition a, IdentityCachePartition b) noexcept {
        return a.id_ == b.id_;
    }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("IdentityCachePartition").field(id_).finish();
    }

private:
    explicit IdentityCachePartition(std::size_t id) : id_(id) {}
    std::size_t id_;
};

/// Where a resolver's identities are cached: by the runtime components' identity cache, or by the
/// resolver itself.
enum class IdentityCacheLocation { RuntimeComponents, IdentityResolver };

using IdentityResult = std::expected<Identity, BoxError>;

class ResolveIdentity {
public:
    virtual ~ResolveIdentity() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual boost::asio::awaitable<IdentityResult> resolve_identity(
        const runtime_components::RuntimeComponents& components, const ConfigBag& cfg) const = 0;
    /// An identity to use when resolution timed out; none unless the resolver has one.
    virtual std::optional<Identity> fallback_identity(const ConfigBag& cfg) const;
    virtual IdentityCacheLocation cache_location() const { return IdentityCacheLocation::RuntimeComponents; }
    /// The resolver's own partition, when it names one.
    virtual std::optional<IdentityCachePartition> cache_partition() const { return std::nullopt; }
};

/// A shared identity resolver with its cache partition: the resolver's own, or a new one.
/// Prints SharedIdentityResolver { inner: .., cache_partition: IdentityCachePartition(n) }.
class SharedIdentityResolver final : public ResolveIdentity {
public:
    explicit SharedIdentityResolver(std::shared_ptr<const ResolveIdentity> inner);
    template <class T>
    requires std::derived_from<T, ResolveIdentity> &&
        (!std::same_as<T, SharedIdentityResolver>)explicit SharedIdentityResolver(T resolver)
        : SharedIdentityResolver(
              std::shared_ptr<const ResolveIdentity>(std::make_shared<const T>(std::move(resolver)))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    boost::asio::awaitable<IdentityResult> resolve_identity(
        const runtime_components::RuntimeComponents& components, const ConfigBag& cfg) const override {
        return inner_->resolve_identity(components, cfg);
    }
    std::optional<Identity> fallback_identity(const ConfigBag& cfg) const override;
    IdentityCacheLocation cache_location() const override { return inner_->cache_location(); }
    /// Always present: the partition this handle keys the cache with.
    std::optional<IdentityCachePartition> cache_partition() const override { return partition_; }
    IdentityCachePartition partition() const noexcept { return partition_; }
    const std::shared_ptr<const ResolveIdentity>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<const ResolveIdentity> inner_;
    IdentityCachePartition partition_;
};

class ResolveCachedIdentity {
public:
    virtual ~ResolveCachedIdentity() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual boost::asio::awaitable<IdentityResult> resolve_cached_identity(
        SharedIdentityResolver resolver, const runtime_components::RuntimeComponents& components,
        const ConfigBag& cfg) const = 0;
    /// Run once when a client is built; succeeds unless overridden.
    virtual Fallible validate_base_client_config(
        const runtime_components::RuntimeComponentsBuilder& components, const ConfigBag& cfg) const;
    /// Run for every operation; succeeds unless overridden.
    virtual Fallible validate_final_config(const runtime_components::RuntimeComponents& components,
                                           const ConfigBag& cfg) const;
};

class SharedIdentityCache final : public ResolveCachedIdentity {
public:
    explicit SharedIdentityCache(std::shared_ptr<const ResolveCachedIdentity> inner)
        : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, ResolveCachedIdentity> &&
        (!std::same_as<T, SharedIdentityCache>)explicit SharedIdentityCache(T cache)
        : inner_(std::make_shared<const T>(std::move(cache))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedIdentityCache").field(*inner_).finish();
    }
    boost::asio::awaitable<IdentityResult> resolve_cached_identity(
        SharedIdentityResolver resolver, const runtime_components::RuntimeComponents& components,
        const ConfigBag& cfg) const override {
        return inner_->resolve_cached_identity(std::move(resolver), components, cfg);
    }
    Fallible validate_base_client_config(const runtime_components::RuntimeComponentsBuilder& components,
                                         const ConfigBag& cfg) const override {
        return inner_->validate_base_client_config(components, cfg);
    }
    Fallible validate_final_config(const runtime_components::RuntimeComponents& components,
                                   const ConfigBag& cfg) const override {
        return inner_->validate_final_config(components, cfg);
    }

private:
    std::shared_ptr<const ResolveCachedIdentity> inner_;
};

}  // namespace orv_kestro_runtime_api::client::identity

template <>
struct std::hash<orv_kestro_runtime_api::client::identity::IdentityCachePartition> {
    std::size_t operator()(
        orv_kestro_runtime_api::client::identity::IdentityCachePartition p) const noexcept {
        return p.value();
    }
};
