// A chain of named credentials providers asked one after the other: the first credentials win, a
// not-loaded answer moves on, any other error stops the chain.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <vector>

#include "orv_credential_types/credentials.hpp"

namespace orv_config::meta::credentials::chain {

using orv_credential_types::ProvideCredentials;

class CredentialsProviderChain final : public ProvideCredentials {
public:
    struct Entry {
        std::string name;
        std::shared_ptr<const ProvideCredentials> provider;

        /// ("name", <provider>)
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
            f.debug_tuple("").field(name).field(*provider).finish();
        }
    };

    /// A chain holding exactly this provider.
    static CredentialsProviderChain first_try(std::string name,
                                              std::shared_ptr<const ProvideCredentials> provider) {
        CredentialsProviderChain chain;
        chain.providers_.push_back(Entry{std::move(name), std::move(provider)});
        return chain;
    }
    template <class P>
    requires std::derived_from<P, ProvideCredentials>
    static CredentialsProviderChain first_try(std::string name, P provider) {
        return first_try(std::move(name), std::make_shared<const P>(std::move(provider)));
    }
    /// Appends a provider, asked after the ones before it.
    CredentialsProviderChain or_else(std::string name,
                                     std::shared_ptr<const ProvideCredentials> provider) && {
        providers_.push_back(Entry{std::move(name), std::move(provider)});
        return std::move(*this);
    }
    template <class P>
    requires std::derived_from<P, ProvideCredentials> CredentialsProviderChain or_else(std::string name,
                                                                                       P provider) && {
        return std::move(*this).or_else(std::move(name), std::make_shared<const P>(std::move(provider)));
    }

    /// Asks the providers in order, each inside a "credentials_provider_chain" span. Creating the
    /// future asks nothing; the future shares the providers, so it may outlive the chain.
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// The first fallback any provider gives, in order.
    std::optional<orv_credential_types::Credentials> fallback_credentials() const override;

    const std::vector<Entry>& providers() const noexcept { return providers_; }
    /// CredentialsProviderChain { providers: [("Environment", ..), ..] }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("CredentialsProviderChain").field("providers", providers_).finish();
    }

private:
    CredentialsProviderChain() = default;
    std::vector<Entry> providers_;
};

}  // namespace orv_config::meta::credentials::chain
