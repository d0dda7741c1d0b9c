// The addresses of services on the instance's own network that the providers talk to when nothing
// configures them otherwise.
#pragma once

#include <string_view>

namespace orv_config::well_known_addresses {

/// The instance-metadata service over IPv4 (link-local).
inline constexpr std::string_view kImdsIpv4Endpoint = "http://169.254.169.254";
/// The instance-metadata service over IPv6 (unique-local; the link-local IPv4 address folded in).
inline constexpr std::string_view kImdsIpv6Endpoint = "http://[fd00:a9fe:a9fe::254]";

/// The container credentials endpoint for a relative URI (link-local IPv4); also an allowed
/// address for a plain-HTTP full URI.
inline constexpr std::string_view kContainerIpv4Endpoint = "http://169.254.171.2";
inline constexpr std::string_view kContainerIpv4 = "169.254.171.2";
/// The second container address (link-local IPv4) a plain-HTTP full URI may name.
inline constexpr std::string_view kContainerIpv4Second = "169.254.171.23";
/// The container address over IPv6 (unique-local) a plain-HTTP full URI may name.
inline constexpr std::string_view kContainerIpv6 = "fd00:c0a7:e1::23";

}  // namespace orv_config::well_known_addresses
