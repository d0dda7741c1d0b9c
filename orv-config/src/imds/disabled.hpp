// The switch that turns both instance-metadata providers off.
#pragma once

#include <string_view>

#include "orv_types/env.hpp"

namespace orv_config::imds::disabled {

inline constexpr std::string_view kDisabledVariable = "ORV_BRENN_METADATA_DISABLED";

/// On only when the variable holds "true" in any ASCII case (exactly those four characters).
inline bool imds_disabled(const orv_types::env::Env& env) {
    const auto value = env.get(kDisabledVariable);
    if (!value || value->size() != 4) return false;
    constexpr std::string_view expected = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*value)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != expected[i]) return false;
    }
    return true;
}

}  // namespace orv_config::imds::disabled
