// The instance-metadata region provider. The metadata client is not part of this build yet, so
// this provider answers no region; it stands where the real one goes in the default chain.
#pragma once

#include <optional>

#include "orv_config/provider_config.hpp"
#include "orv_types/region.hpp"

namespace orv_config::imds::region {

class ImdsRegionProvider final : public orv_types::region::ProvideRegion {
public:
    class Builder {
    public:
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        ImdsRegionProvider build() && { return ImdsRegionProvider(); }

    private:
        std::optional<provider_config::ProviderConfig> config_;
    };

    orv_types::region::ProvideRegionFuture region() const override {
        return orv_types::region::ProvideRegionFuture::ready(std::nullopt);
    }
    /// ImdsRegionProvider
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("ImdsRegionProvider").finish();
    }
};

}  // namespace orv_config::imds::region
