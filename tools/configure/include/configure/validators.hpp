// Checks of single command-line values and the parsers of the two key=value list options.
// Every failure is one fixed text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider_config/config.hpp"

namespace configure {

/// Seconds, 1 to 2^64-1: optional '+', then decimal digits.
std::expected<std::uint64_t, std::string> parse_timeout(std::string_view value);
/// ASCII letters, digits, '.' and ':' only (IPv4, bare IPv6, dotted names).
std::expected<std::string, std::string> parse_hsm_address(std::string_view value);
/// "cluster-" followed by ASCII letters and digits.
std::expected<std::string, std::string> parse_cluster_id(std::string_view value);
/// 0 to 2^32-1: optional '+', then decimal digits (no hexadecimal, no spaces, no sign '-').
std::expected<std::uint32_t, std::string> parse_u32(std::string_view value);

/// Splits at the separator; exactly one separator is required.
std::expected<std::pair<std::string_view, std::string_view>, std::string> split_key_value(
    std::string_view text, char separator);
std::expected<provider_config::TextMap, std::string> parse_aes_key_wrap_mapping(
    const std::vector<std::string>& items);
std::expected<provider_config::ProxyEntry, std::string> parse_proxy_pair(std::string_view item);
std::expected<std::vector<provider_config::ProxyEntry>, std::string> parse_proxies(
    const std::vector<std::string>& items);

}  // namespace configure
