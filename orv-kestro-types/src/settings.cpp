/*
 * Parses the text of retry and checksum settings into enum values, and builds the messages for
 * text that is not recognised. Matching ignores ASCII case throughout, but only the retry mode is
 * trimmed first, using a small UTF-8 decoder that finds Unicode spaces at both ends. Each error
 * keeps the rejected text so that its message can quote it.
 */
#include "orv_kestro_types/settings.hpp"

#include <cstdint>
#include <vector>

namespace orv_kestro_types {
namespace {

// These are the code points with the Unicode White_Space property, so the zero-width space U+200B
// is not among them.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the UTF-8 character starting at s[i]; returns its length (1 for a stray byte).
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    // The high bits of the first byte give the length: 110 means two bytes, 1110 three and 11110
    // four.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is read as a single byte, which keeps the loop
    // below in bounds.
    if (i + len > s.size()) len = 1;
    cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    // Each following byte adds six bits. For E3 80 80 the first byte leaves 3, and two shifts make
    // it 0x3000, the ideographic space.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
    return len;
}

std::string_view trim_unicode(std::string_view s) {
    // Callers of decode_at need at least one byte, hence the empty check on each pass; text made
    // only of spaces ends up empty.
    while (!s.empty()) {
        std::uint32_t cp;
        const std::size_t len = decode_at(s, 0, cp);
        if (!is_unicode_space(cp)) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // Steps back over continuation bytes, those of the form 10xxxxxx, to reach the first byte
        // of the last character.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::uint32_t cp;
        const std::size_t len = decode_at(s, start, cp);
        // The decoded character must end exactly where the text does; otherwise the tail is
        // malformed and trimming stops.
        if (start + len != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

// Folds A to Z only; other bytes, including those of non-ASCII letters, must be identical.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string unknown_checksum_text(std::string_view setting, const std::string& value) {
    return "unknown " + std::string(setting) + " value \"" + value +
           "\", please pass a known name (\"when_supported\", \"when_required\")";
}

}  // namespace

namespace retry {

std::string_view name(RetryMode mode) noexcept {
    // Any mode other than Standard is reported as "Adaptive", so a new enum value would need a
    // case here.
    return mode == RetryMode::Standard ? "Standard" : "Adaptive";
}

std::string RetryModeParseError::display() const {
    // Only the standard mode is advertised, in the pretty multi-line list form.
    return "error parsing string '" + message_ + "' as RetryMode, valid options are: " +
           debug::to_pretty_string(std::vector<RetryMode>{RetryMode::Standard});
}

// Accepts " Adaptive\n" as well as "adaptive". On failure the error holds the trimmed text, not
// the original input.
std::expected<RetryMode, RetryModeParseError> parse_retry_mode(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    if (eq_ignore_ascii_case(trimmed, "standard")) return RetryMode::Standard;
    if (eq_ignore_ascii_case(trimmed, "adaptive")) return RetryMode::Adaptive;
    return std::unexpected(RetryModeParseError(std::string(trimmed)));
}

}  // namespace retry

namespace checksum_config {

std::string UnknownRequestChecksumCalculationError::display() const {
    return unknown_checksum_text("request_checksum_calculation", value_);
}

std::string UnknownResponseChecksumValidationError::display() const {
    return unknown_checksum_text("response_checksum_validation", value_);
}

std::expected<RequestChecksumCalculation, UnknownRequestChecksumCalculationError>
parse_request_checksum_calculation(std::string_view text) {
    // Unlike the retry mode, the text is not trimmed, so " when_supported" is an error and is
    // quoted with its space.
    if (eq_ignore_ascii_case(text, "when_supported")) return RequestChecksumCalculation::WhenSupported;
    if (eq_ignore_ascii_case(text, "when_required")) return RequestChecksumCalculation::WhenRequired;
    return std::unexpected(UnknownRequestChecksumCalculationError(std::string(text)));
}

std::expected<ResponseChecksumValidation, UnknownResponseChecksumValidationError>
parse_response_checksum_validation(std::string_view text) {
    if (eq_ignore_ascii_case(text, "when_supported")) return ResponseChecksumValidation::WhenSupported;
    if (eq_ignore_ascii_case(text, "when_required")) return ResponseChecksumValidation::WhenRequired;
    return std::unexpected(UnknownResponseChecksumValidationError(std::string(text)));
}

}  // namespace checksum_config

namespace behavior_version {

void BehaviorVersion::debug_fmt(debug::Formatter& f) const {
    // Indexed by the numeric value of version_, so the names must stay in enum order, and a new
    // version needs an entry here to keep the index in range.
    static constexpr std::string_view kNames[] = {"V2023_11_09", "V2024_03_28", "V2025_01_17", "V2025_08_07",
                                                  "V2026_01_12"};
    f.debug_tuple("BehaviorVersion").field(debug::Raw{kNames[static_cast<int>(version_)]}).finish();
}

}  // namespace behavior_version
}  // namespace orv_kestro_types
