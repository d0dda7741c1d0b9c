/*
 * Tests and trims Unicode white space in UTF-8 text, decoding one character at a time. The forward
 * scans advance by the length decode_at reports, which is at least 1, so they end on malformed
 * input too. Positions are byte offsets, and a trimmed result is a view into the caller's buffer.
 */
#include "text_util.hpp"

namespace orv_config::text_util {

namespace {

/// Decodes the character at `pos` (valid UTF-8 assumed; a stray byte reads as itself) and its length.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& len) noexcept {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t n = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text reads as a single byte, so the loop below stays
    // inside the view.
    if (pos + n > text.size()) n = 1;
    len = n;
    if (n == 1) return b0;
    // The mask keeps the lead byte's payload bits: E3 80 80 has n = 3, mask 0x0F, and gives
    // 0x3000.
    char32_t c = b0 & (0xFF >> (n + 1));
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return c;
}

}  // namespace

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = 0;
        if (!is_unicode_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Step back over continuation bytes to the character's first byte.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4)
            --start;
        std::size_t len = 0;
        const char32_t c = decode_at(text, start, len);
        // Rejects a stray trailing byte: in "a\x85" the step back lands on "a", whose length 1
        // does not reach end.
        if (start + len != end || !is_unicode_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t find_unicode_space(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = 0;
        if (is_unicode_space(decode_at(text, pos, len))) return pos;
        pos += len;
    }
    return std::string_view::npos;
}

}  // namespace orv_config::text_util
