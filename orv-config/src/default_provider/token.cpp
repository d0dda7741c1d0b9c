/*
 * Builds a token provider chain whose single entry, "Profile", is a token provider configured with
 * a region. The region comes from the explicit override, or failing that from the region chain.
 */
#include "orv_config/default_provider/token.hpp"

namespace orv_config::default_provider::token {

DefaultTokenChain::Builder DefaultTokenChain::Builder::configure(
    const provider_config::ProviderConfig& config) && {
    config_ = config.clone();
    region_chain_ = std::move(region_chain_).configure(config);
    return std::move(*this);
}

void DefaultTokenChain::Builder::set_region(std::optional<orv_types::region::Region> region) {
    region_override_ = std::move(region);
}

boost::asio::awaitable<DefaultTokenChain> DefaultTokenChain::Builder::build() && {
    // The builder moves into the coroutine's by-value parameter, so the coroutine owns its state
    // and does not depend on the builder that build was called on.
    return run(std::move(*this));
}

boost::asio::awaitable<DefaultTokenChain> DefaultTokenChain::Builder::run(Builder self) {
    std::optional<orv_types::region::Region> region;
    if (self.region_override_) {
        region = self.region_override_;
    } else {
        const auto chain = std::move(self.region_chain_).build();
        region = co_await chain.region().get();
    }
    provider_config::ProviderConfig config =
        (self.config_ ? std::move(*self.config_) : provider_config::ProviderConfig())
            .with_region(std::move(region));
    // The region must be in config before this point, because the profile provider is configured
    // from it.
    auto provider = std::move(self.profile_file_).configure(config).build();
    co_return DefaultTokenChain(meta::token::TokenProviderChain::first_try(
        "Profile", orv_credential_types::SharedTokenProvider(std::move(provider))));
}

}  // namespace orv_config::default_provider::token
