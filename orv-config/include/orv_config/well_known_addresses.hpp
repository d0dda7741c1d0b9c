// The addresses of services on the instance's own network that the providers talk to when nothing
// configures them otherwise.
#pragma once

#include <string_view>

namespace orv_config::well_known_addresses {

/// The instance-metadata service over IPv4 (link-local).
inline constexpr std::string_view kImdsIpv4Endpoint = "http://169.254.169.254";
/// The instance-metadata service over IPv6 (unique-local; the link-local IPv4 address folded in).
inline constexpr std::string_view kImdsIpv6Endpoint = "http://[fd00:a9fe:a9fe::254]";

}  // namespace orv_config::well_known_addresses
