/*
 * Turns command-line argument text into checked values, or into the message to show when the text
 * is refused. The numeric parsers share one bounded decimal reader, and the key-wrap and proxy
 * parsers share one splitter that insists on a single separator. List parsers stop at the first
 * bad item and return no partial result. Only the form is checked here; proxy host names are
 * validated when the arguments are applied.
 */
#include "configure/validators.hpp"

#include <limits>

namespace configure {
namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale.
bool is_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Optional '+' then one or more decimal digits, at most `max`. Overflow is a failure.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    // One sign is dropped: "+7" reads as 7, "+" alone becomes empty and "++7" fails on the second
    // sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never wraps. With max 4294967295 and value 429496729,
        // digit 5 gives the limit 429496729 and passes, while digit 6 gives 429496728 and fails.
        // max must be at least 9, or max - digit could wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_timeout(std::string_view value) {
    auto seconds = parse_decimal(value, std::numeric_limits<std::uint64_t>::max());
    if (!seconds) return std::unexpected("Invalid timeout value");
    // Leading zeros are accepted, so "030" is 30 seconds and "+0" ends here.
    if (*seconds == 0) return std::unexpected("Timeout cannot be 0 seconds");
    return *seconds;
}

std::expected<std::uint32_t, std::string> parse_u32(std::string_view value) {
    auto number = parse_decimal(value, std::numeric_limits<std::uint32_t>::max());
    if (!number) return std::unexpected("Should be a number from 0 to 4294967295");
    return static_cast<std::uint32_t>(*number);
}

std::expected<std::string, std::string> parse_hsm_address(std::string_view value) {
    bool ok = !value.empty();
    // Checks characters, not address structure: "fe80::1" passes, "[fe80::1]" fails.
    for (char c : value) ok = ok && (is_alnum(c) || c == '.' || c == ':');
    if (!ok) return std::unexpected("Should be a valid HSM address");
    return std::string(value);
}

std::expected<std::string, std::string> parse_cluster_id(std::string_view value) {
    constexpr std::string_view prefix = "cluster-";
    // Must be longer than the prefix, so "cluster-" alone fails.
    bool ok = value.size() > prefix.size() && value.starts_with(prefix);
    // Offset 0 after a failed prefix test keeps substr from throwing on text shorter than the
    // prefix; ok is already false and stays so.
    for (char c : value.substr(ok ? prefix.size() : 0)) ok = ok && is_alnum(c);
    if (!ok) return std::unexpected("Should be a valid cluster id");
    return std::string(value);
}

// The returned views point into text, whose characters must outlive them. Either side may be
// empty: "a=" gives "a" and "".
std::expected<std::pair<std::string_view, std::string_view>, std::string> split_key_value(
    std::string_view text, char separator) {
    auto pos = text.find(separator);
    if (pos == std::string_view::npos) return std::unexpected("Expected value not found");
    if (text.find(separator, pos + 1) != std::string_view::npos)
        return std::unexpected("Extra key/value pair(s) were found.");
    return std::pair{text.substr(0, pos), text.substr(pos + 1)};
}

std::expected<provider_config::TextMap, std::string> parse_aes_key_wrap_mapping(
    const std::vector<std::string>& items) {
    provider_config::TextMap map;
    for (const auto& item : items) {
        auto pair = split_key_value(item, '=');
        if (!pair) return std::unexpected(pair.error());
        auto [key, value] = *pair;
        bool key_ok = key == "CKM_AES_KEY_WRAP" || key == "CKM_AES_KEY_WRAP_PAD";
        bool value_ok = value == "NO_PADDING" || value == "ZERO_PADDING" || value == "PKCS5_PADDING";
        if (!key_ok || !value_ok)
            return std::unexpected("Expected padding type key or value not found in: " + item);
        // A repeated key keeps its last value.
        map.insert_or_assign(std::string(key), std::string(value));
    }
    return map;
}

std::expected<provider_config::ProxyEntry, std::string> parse_proxy_pair(std::string_view item) {
    auto halves = split_key_value(item, ',');
    if (!halves) return std::unexpected(halves.error());
    auto first = split_key_value(halves->first, '=');
    if (!first) return std::unexpected(first.error());
    auto second = split_key_value(halves->second, '=');
    if (!second) return std::unexpected(second.error());
    // Either order is accepted, and both branches put the HSM name first in the entry. The same
    // key twice matches neither and ends in the error.
    if (first->first == "hsm-hostname" && second->first == "proxy-hostname")
        return provider_config::ProxyEntry{std::string(first->second), std::string(second->second)};
    if (first->first == "proxy-hostname" && second->first == "hsm-hostname")
        return provider_config::ProxyEntry{std::string(second->second), std::string(first->second)};
    return std::unexpected("Expected hsm-hostname or proxy-hostname value missing in: " + std::string(item));
}

std::expected<std::vector<provider_config::ProxyEntry>, std::string> parse_proxies(
    const std::vector<std::string>& items) {
    std::vector<provider_config::ProxyEntry> entries;
    entries.reserve(items.size());
    for (const auto& item : items) {
        auto entry = parse_proxy_pair(item);
        if (!entry) return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace configure
