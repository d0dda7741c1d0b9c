// The default credentials chain: environment variables, profile files, web-identity token file,
// container endpoint, instance metadata - in that order.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orv_config/default_provider/region.hpp"
#include "orv_config/imds/credentials.hpp"
#include "orv_config/meta/credentials/chain.hpp"
#include "orv_config/profile/credentials.hpp"
#include "orv_config/provider_config.hpp"
#include "orv_config/tarsk.hpp"
#include "orv_config/web_identity_token.hpp"

namespace orv_config::default_provider::credentials {

class DefaultCredentialsChain final : public orv_credential_types::ProvideCredentials {
public:
    class Builder {
    public:
        Builder() = default;
        /// Configures the region chain with it and keeps a copy for the providers.
        Builder configure(const provider_config::ProviderConfig& config) &&;
        /// With a region, the chain uses it instead of running the region chain; with none, the
        /// region chain runs at build.
        void set_region(std::optional<orv_types::region::Region> region);
        /// Resolves the region, then builds the providers (which read nothing yet). Cannot fail.
        boost::asio::awaitable<DefaultCredentialsChain> build() && { return run(std::move(*this)); }

    private:
        static boost::asio::awaitable<DefaultCredentialsChain> run(Builder self);

        profile::credentials::ProfileFileCredentialsProvider::Builder profile_file_;
        web_identity_token::WebIdentityTokenCredentialsProvider::Builder web_identity_;
        imds::credentials::ImdsCredentialsProvider::Builder imds_;
        tarsk::TarskCredentialsProvider::Builder tarsk_;
        std::shared_ptr<const orv_types::region::ProvideRegion> region_override_;
        region::DefaultRegionChain::Builder region_chain_;
        std::optional<provider_config::ProviderConfig> config_;
    };

    /// Runs the chain inside a "default_credentials_chain" span; creating the future asks nothing.
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    std::optional<orv_credential_types::Credentials> fallback_credentials() const override {
        return provider_chain_.fallback_credentials();
    }
    const meta::credentials::chain::CredentialsProviderChain& provider_chain() const noexcept {
        return provider_chain_;
    }
    /// DefaultCredentialsChain { provider_chain: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("DefaultCredentialsChain").field("provider_chain", provider_chain_).finish();
    }

private:
    explicit DefaultCredentialsChain(meta::credentials::chain::CredentialsProviderChain chain)
        : provider_chain_(std::move(chain)) {}
    meta::credentials::chain::CredentialsProviderChain provider_chain_;
};

}  // namespace orv_config::default_provider::credentials
