// Stalled-stream protection settings: whether uploads and downloads are guarded and how long a
// stall may last before the transfer is failed.
#pragma once

#include <chrono>

#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api::client::stalled_stream_protection {

struct StalledStreamProtectionConfig {
    using Storer = orv_kestro_types::config_bag::StoreReplace;

    bool upload_enabled = true;
    bool download_enabled = true;
    std::chrono::nanoseconds grace_period = std::chrono::seconds(5);

    /// Protection is on when either switch is.
    bool is_enabled() const noexcept { return upload_enabled || download_enabled; }
    friend bool operator==(const StalledStreamProtectionConfig&,
                           const StalledStreamProtectionConfig&) = default;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("StalledStreamProtectionConfig")
            .field("upload_enabled", upload_enabled)
            .field("download_enabled", download_enabled)
            .field("grace_period", grace_period)
            .finish();
    }
};

}  // namespace orv_kestro_runtime_api::client::stalled_stream_protection
