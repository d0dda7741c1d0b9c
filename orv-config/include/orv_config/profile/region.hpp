// The region named by the selected profile, following `source_profile` links when the profile has
// none of its own.
#pragma once

#include <optional>
#include <string>

#include "orv_config/provider_config.hpp"
#include "orv_types/region.hpp"

namespace orv_config::profile::region {

/// The `region` of the selected profile or, failing that, of the profiles its `source_profile`
/// links lead to; none for a missing profile, a self-link or a loop.
std::optional<orv_types::region::Region> region_from_profile_chain(
    const provider_config::EnvConfigSections& sections);

class ProfileFileRegionProvider final : public orv_types::region::ProvideRegion {
public:
    class Builder {
    public:
        /// Keeps a copy (sharing the parsed-profile cell).
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        Builder profile_name(std::string name) && {
            profile_name_ = std::move(name);
            return std::move(*this);
        }
        Builder profile_files(provider_config::ProfileSourceFiles files) && {
            profile_files_ = std::move(files);
            return std::move(*this);
        }
        ProfileFileRegionProvider build() &&;

    private:
        std::optional<provider_config::ProviderConfig> config_;
        std::optional<std::string> profile_name_;
        std::optional<provider_config::ProfileSourceFiles> profile_files_;
    };

    /// A deferred lookup; creating it reads nothing.
    orv_types::region::ProvideRegionFuture region() const override;
    /// ProfileFileRegionProvider { provider_config: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("ProfileFileRegionProvider").field("provider_config", provider_config_).finish();
    }

private:
    explicit ProfileFileRegionProvider(provider_config::ProviderConfig config)
        : provider_config_(std::move(config)) {}
    provider_config::ProviderConfig provider_config_;
};

}  // namespace orv_config::profile::region
