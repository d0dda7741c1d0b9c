// The default token chain the shared configuration installs: one entry, "Profile", the profile
// token provider over the selected profile's single sign-on session.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "orv_config/default_provider/region.hpp"
#include "orv_config/meta/token.hpp"
#include "orv_config/profile/token.hpp"
#include "orv_config/provider_config.hpp"

namespace orv_config::default_provider::token {

class DefaultTokenChain final : public orv_credential_types::ProvideToken {
public:
    class Builder {
    public:
        /// Stores a copy of the configuration and configures the region chain with it.
        Builder configure(const provider_config::ProviderConfig& config) &&;
        /// A known region (used instead of resolving one), or none to resolve it.
        void set_region(std::optional<orv_types::region::Region> region);
        /// Resolves the region when none was set (the default region chain), then assembles the
        /// chain; reads no file and contacts no service otherwise.
        boost::asio::awaitable<DefaultTokenChain> build() &&;

    private:
        static boost::asio::awaitable<DefaultTokenChain> run(Builder self);
        profile::token::ProfileFileTokenProvider::Builder profile_file_;
        std::optional<orv_types::region::Region> region_override_;
        region::DefaultRegionChain::Builder region_chain_;
        std::optional<provider_config::ProviderConfig> config_;
    };

    static Builder builder() { return Builder(); }

    orv_credential_types::ProvideTokenFuture provide_token() const override {
        return provider_chain_.provide_token();
    }
    /// DefaultTokenChain { provider_chain: TokenProviderChain { .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("DefaultTokenChain").field("provider_chain", provider_chain_).finish();
    }

private:
    explicit DefaultTokenChain(meta::token::TokenProviderChain chain) : provider_chain_(std::move(chain)) {}
    meta::token::TokenProviderChain provider_chain_;
};

}  // namespace orv_config::default_provider::token
