// Shared handles to credentials and access-token providers. Each handle carries an identity-cache
// partition of its own and resolves identities from its provider, so the identity cache keeps what
// each provider yields apart from every other provider's.
#pragma once

#include <concepts>
#include <memory>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/provider.hpp"
#include "orv_credential_types/token.hpp"
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"

namespace orv_credential_types {

/// Prints SharedCredentialsProvider(<provider>, IdentityCachePartition(n)).
class SharedCredentialsProvider final : public ProvideCredentials,
                                        public orv_kestro_runtime_api::client::identity::ResolveIdentity {
public:
    using IdentityCachePartition = orv_kestro_runtime_api::client::identity::IdentityCachePartition;

    /// A handle with a new partition.
    explicit SharedCredentialsProvider(std::shared_ptr<const ProvideCredentials> provider)
        : inner_(std::move(provider)), partition_(IdentityCachePartition::make()) {}
    template <class T>
    requires std::derived_from<T, ProvideCredentials> &&
        (!std::same_as<T, SharedCredentialsProvider>)explicit SharedCredentialsProvider(T provider)
        : SharedCredentialsProvider(
              std::shared_ptr<const ProvideCredentials>(std::make_shared<const T>(std::move(provider)))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

    ProvideCredentialsFuture provide_credentials() const override { return inner_->provide_credentials(); }
    std::optional<Credentials> fallback_credentials() const override {
        return inner_->fallback_credentials();
    }

    /// Asks the provider and converts its credentials into an identity; a CredentialsError comes
    /// back boxed (downcastable to CredentialsError).
    boost::asio::awaitable<orv_kestro_runtime_api::client::identity::IdentityResult> resolve_identity(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
        const orv_kestro_runtime_api::client::ConfigBag& cfg) const override;
    std::optional<IdentityCachePartition> cache_partition() const override { return partition_; }
    IdentityCachePartition partition() const noexcept { return partition_; }
    const std::shared_ptr<const ProvideCredentials>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<const ProvideCredentials> inner_;
    IdentityCachePartition partition_;
};

/// Prints SharedTokenProvider(<provider>, IdentityCachePartition(n)).
class SharedTokenProvider final : public ProvideToken,
                                  public orv_kestro_runtime_api::client::identity::ResolveIdentity {
public:
    using IdentityCachePartition = orv_kestro_runtime_api::client::identity::IdentityCachePartition;

    explicit SharedTokenProvider(std::shared_ptr<const ProvideToken> provider)
        : inner_(std::move(provider)), partition_(IdentityCachePartition::make()) {}
    template <class T>
    requires std::derived_from<T, ProvideToken> &&
        (!std::same_as<T, SharedTokenProvider>)explicit SharedTokenProvider(T provider)
        : SharedTokenProvider(
              std::shared_ptr<const ProvideToken>(std::make_shared<const T>(std::move(provider)))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    ProvideTokenFuture provide_token() const override { return inner_->provide_token(); }

    /// Asks the provider; the identity's data is the token and its expiration the token's.
    boost::asio::awaitable<orv_kestro_runtime_api::client::identity::IdentityResult> resolve_identity(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
        const orv_kestro_runtime_api::client::ConfigBag& cfg) const override;
    std::optional<IdentityCachePartition> cache_partition() const override { return partition_; }
    IdentityCachePartition partition() const noexcept { return partition_; }
    const std::shared_ptr<const ProvideToken>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<const ProvideToken> inner_;
    IdentityCachePartition partition_;
};

}  // namespace orv_credential_types
