/*
 * Validates host names, IPv6 texts, host and port pairs and proxy type names given as text. The
 * helpers at the top cut the text at a separator and check the pieces character by character,
 * without locale functions. The two parsers that return an expected value report a failure as an
 * AddressError holding the rejected text, while validate_hostname only returns an empty optional.
 * Pieces are views into the caller's buffer, so whatever leaves a function is first copied into a
 * string.
 */
#include "provider_config/address.hpp"

#include <cstddef>
#include <vector>

namespace provider_config {
namespace {

bool is_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Keeps empty pieces, so n separators always give n + 1 pieces: "a:" gives "a" and "", and an
// empty text gives one empty piece. Callers rely on this to tell missing parts from extra ones.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = text.find(sep, start);
        if (pos == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Four decimal numbers 0..255 without leading zeros.
bool is_ipv4_dotted(std::string_view text) {
    auto parts = split(text, '.');
    if (parts.size() != 4) return false;
    for (auto part : parts) {
        // The limit of three digits keeps value at 999 or less, so the sum below cannot overflow.
        if (part.empty() || part.size() > 3) return false;
        if (part.size() > 1 && part.front() == '0') return false;
        unsigned value = 0;
        for (char c : part) {
            if (!is_digit(c)) return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return false;
    }
    return true;
}

// Counts the 16-bit groups of one side of "::"; an IPv4 tail counts as two.
bool count_groups(std::string_view side, bool allow_ipv4_tail, int& groups) {
    groups = 0;
    // An empty side is legal and counts zero groups, as on both sides of "::" alone.
    if (side.empty()) return true;
    auto pieces = split(side, ':');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto piece = pieces[i];
        if (allow_ipv4_tail && i + 1 == pieces.size() && piece.find('.') != std::string_view::npos) {
            if (!is_ipv4_dotted(piece)) return false;
            groups += 2;
            continue;
        }
        if (piece.empty() || piece.size() > 4) return false;
        for (char c : piece)
            if (!is_hex(c)) return false;
        ++groups;
    }
    return true;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next multiplication and
        // never overflows 32 bits. Leading zeros are accepted: "0080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string AddressError::display() const {
    switch (kind_) {
        case Kind::NotInTranslationMap:
            return "Address not found in translation map: " + text_ + ".";
        case Kind::NotCorrectlyFormatted:
            return "Address not correctly formatted: " + text_ + ".";
        case Kind::InvalidHostname:
            return "Invalid hostname provided: " + text_ + ".";
        case Kind::InvalidPort:
            return "Invalid port provided: " + text_ + ".";
        case Kind::InvalidProxyType:
            return "Invalid proxy type provided: " + text_ +
                   ". The valid values are loose, passthrough, strict.";
        case Kind::TranslationFailed:
            return "Unable to translate address. Error: " + text_;
    }
    return text_;
}

bool hostname_conforms(std::string_view host) noexcept {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!is_alnum(c) && c != '-' && c != '.') return false;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing dot is seen: for "a." start becomes 2, equal to
    // the size, and the empty last label is rejected.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        auto label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        start = end + 1;
    }
    return true;
}

bool is_ipv6_address(std::string_view text) noexcept {
    if (text.empty()) return false;
    std::size_t gap = text.find("::");
    int head = 0;
    int tail = 0;
    if (gap == std::string_view::npos) return count_groups(text, true, head) && head == 8;
    // The search restarts one character after the first gap, so ":::" is rejected as well as
    // "1::2::3".
    if (text.find("::", gap + 1) != std::string_view::npos) return false;
    // Without a gap exactly 8 groups are needed. With one, at most 7 may be written, since "::"
    // must stand for at least one group.
    return count_groups(text.substr(0, gap), false, head) && count_groups(text.substr(gap + 2), true, tail) &&
           head + tail <= 7;
}

std::optional<std::string> validate_hostname(std::string host) {
    if (hostname_conforms(host) || is_ipv6_address(host)) return host;
    return std::nullopt;
}

std::expected<HostPort, AddressError> split_host_port(std::string text) {
    if (text.empty()) return std::unexpected(AddressError(AddressError::Kind::NotCorrectlyFormatted, text));
    auto pieces = split(text, ':');
    // More than one colon is refused here, so an IPv6 text such as "::1" is never accepted as a
    // host.
    if (pieces.size() > 2)
        return std::unexpected(AddressError(AddressError::Kind::NotCorrectlyFormatted, text));
    HostPort result;
    if (!pieces[0].empty()) {
        // The host is checked before the port, so "bad_host:x" reports the host. An empty part on
        // either side is left unset and is no error: ":" gives an empty HostPort.
        if (!hostname_conforms(pieces[0]))
            return std::unexpected(AddressError(AddressError::Kind::InvalidHostname, std::string(pieces[0])));
        result.host = std::string(pieces[0]);
    }
    if (pieces.size() == 2 && !pieces[1].empty()) {
        auto port = parse_port(pieces[1]);
        if (!port)
            return std::unexpected(AddressError(AddressError::Kind::InvalidPort, std::string(pieces[1])));
        result.port = *port;
    }
    return result;
}

std::expected<ProxyType, AddressError> parse_proxy_type(std::string_view text) {
    if (auto type = proxy_type_from_name(text)) return *type;
    return std::unexpected(AddressError(AddressError::Kind::InvalidProxyType, std::string(text)));
}

}  // namespace provider_config
