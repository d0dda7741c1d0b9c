// A chain of region providers asked one after the other; the first region wins.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_types/region.hpp"

namespace orv_config::meta::region {

using orv_types::region::ProvideRegion;
using orv_types::region::ProvideRegionFuture;
using orv_types::region::Region;

class RegionProviderChain final : public ProvideRegion {
public:
    /// A chain holding exactly this provider.
    template <class P>
    requires std::derived_from<P, ProvideRegion>
    static RegionProviderChain first_try(P provider) {
        RegionProviderChain chain;
        chain.providers_.push_back(std::make_shared<const P>(std::move(provider)));
        return chain;
    }
    /// Appends a provider, asked after the ones before it.
    template <class P>
    requires std::derived_from<P, ProvideRegion> RegionProviderChain or_else(P provider) && {
        providers_.push_back(std::make_shared<const P>(std::move(provider)));
        return std::move(*this);
    }
    /// A chain over the default region chain, built with the real environment and a default
    /// provider configuration (so with profile files of its own).
    static RegionProviderChain from_default_chain();

    /// Asks the providers in order, each inside a "region_provider_chain" span; none when none
    /// answers. Creating the future asks nothing; the future shares the providers.
    ProvideRegionFuture region() const override;

    /// RegionProviderChain { providers: [..] }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

private:
    RegionProviderChain() = default;
    std::vector<std::shared_ptr<const ProvideRegion>> providers_;
};

}  // namespace orv_config::meta::region
