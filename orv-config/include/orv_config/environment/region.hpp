// The region from `ORV_REGION`, else `ORV_DEFAULT_REGION`.
#pragma once

#include "orv_types/env.hpp"
#include "orv_types/region.hpp"

namespace orv_config::environment::region {

class EnvironmentVariableRegionProvider final : public orv_types::region::ProvideRegion {
public:
    explicit EnvironmentVariableRegionProvider(orv_types::env::Env env = {}) : env_(std::move(env)) {}

    /// Reads the variables when called (not when awaited); a value is used exactly as set, empty
    /// or not.
    orv_types::region::ProvideRegionFuture region() const override;
    /// EnvironmentVariableRegionProvider { env: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("EnvironmentVariableRegionProvider").field("env", env_).finish();
    }

private:
    orv_types::env::Env env_;
};

}  // namespace orv_config::environment::region
