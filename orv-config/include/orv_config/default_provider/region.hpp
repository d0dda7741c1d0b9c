// The default region chain: environment variables, then the profile files, then instance metadata.
#pragma once

#include "orv_config/environment/region.hpp"
#include "orv_config/imds/region.hpp"
#include "orv_config/meta/region.hpp"
#include "orv_config/profile/region.hpp"
#include "orv_config/provider_config.hpp"

namespace orv_config::default_provider::region {

class DefaultRegionChain final : public orv_types::region::ProvideRegion {
public:
    class Builder {
    public:
        /// Takes the configuration's environment and gives the profile and metadata providers a copy.
        Builder configure(const provider_config::ProviderConfig& config) &&;
        /// Builds the chain; reads nothing.
        DefaultRegionChain build() &&;

    private:
        profile::region::ProfileFileRegionProvider::Builder profile_file_;
        imds::region::ImdsRegionProvider::Builder imds_;
        orv_types::env::Env env_;
    };

    orv_types::region::ProvideRegionFuture region() const override { return chain_.region(); }
    /// DefaultRegionChain(RegionProviderChain { .. })
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("DefaultRegionChain").field(chain_).finish();
    }

private:
    explicit DefaultRegionChain(meta::region::RegionProviderChain chain) : chain_(std::move(chain)) {}
    meta::region::RegionProviderChain chain_;
};

}  // namespace orv_config::default_provider::region
