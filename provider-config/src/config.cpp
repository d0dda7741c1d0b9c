/*
 * Translates the proxy type and cluster retry mode enums to their names and back. The lookups from
 * a name match exactly, including case, and return an empty optional for anything else. A new
 * enumerator needs an entry in both directions, or its name will not read back.
 */
#include "provider_config/config.hpp"

namespace provider_config {

std::string_view proxy_type_name(ProxyType type) noexcept {
    switch (type) {
        case ProxyType::Passthrough:
            return "passthrough";
        case ProxyType::Strict:
            return "strict";
        case ProxyType::Loose:
            return "loose";
    }
    // Reached only by a value that none of the cases names.
    return "passthrough";
}

std::string_view retry_mode_name(ClusterRetryMode mode) noexcept {
    return mode == ClusterRetryMode::Off ? "off" : "standard";
}

std::optional<ProxyType> proxy_type_from_name(std::string_view name) noexcept {
    if (name == "passthrough") return ProxyType::Passthrough;
    if (name == "strict") return ProxyType::Strict;
    if (name == "loose") return ProxyType::Loose;
    return std::nullopt;
}

std::optional<ClusterRetryMode> retry_mode_from_name(std::string_view name) noexcept {
    if (name == "off") return ClusterRetryMode::Off;
    if (name == "standard") return ClusterRetryMode::Standard;
    return std::nullopt;
}

}  // namespace provider_config
