// Checks of host names, host:port texts and proxy types. Pure functions; nothing is resolved.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "provider_config/config.hpp"

namespace provider_config {

class AddressError {
public:
    enum class Kind {
        NotInTranslationMap,
        NotCorrectlyFormatted,
        InvalidHostname,
        InvalidPort,
        InvalidProxyType,
        TranslationFailed,
    };
    AddressError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    std::string display() const;
    bool operator==(const AddressError&) const = default;

private:
    Kind kind_;
    std::string text_;
};

/// The text of a rejected HSM host name.
inline constexpr std::string_view kHostnameErrorText = "Hostname does not conform to IETF RFC 1123.";

struct HostPort {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    bool operator==(const HostPort&) const = default;
};

/// RFC 1123 host name rule on bytes: letters, digits, '-' and '.', labels of 1 to 63 bytes that
/// neither start nor end with '-', 1 to 253 bytes in all.
bool hostname_conforms(std::string_view host) noexcept;
/// A conforming host name or a plain IPv6 address text (no brackets, no zone); nullopt otherwise.
std::optional<std::string> validate_hostname(std::string host);
/// True for the RFC 4291 text forms of an IPv6 address, embedded IPv4 tail included.
bool is_ipv6_address(std::string_view text) noexcept;
std::expected<HostPort, AddressError> split_host_port(std::string text);
std::expected<ProxyType, AddressError> parse_proxy_type(std::string_view text);

}  // namespace provider_config
