// Small text helpers of the profile-file machinery: trimming, ASCII case, UTF-8 white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv_runtime::text {

inline bool is_space_or_tab(char c) noexcept { return c == ' ' || c == '\t'; }

/// Trims U+0020 and U+0009 from both ends.
inline std::string_view trim_space_tab(std::string_view s) noexcept {
    while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
    return s;
}

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

/// Decodes the code point starting at `pos` (the text is valid UTF-8) and returns its length.
inline std::size_t decode_utf8(std::string_view s, std::size_t pos, std::uint32_t& cp) noexcept {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    auto cont = [&](std::size_t i) -> std::uint32_t {
        return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) & 0x3Fu : 0u;
    };
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 < 0xE0) {
        cp = ((b0 & 0x1Fu) << 6) | cont(1);
        return 2;
    }
    if (b0 < 0xF0) {
        cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
        return 3;
    }
    cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    return 4;
}

/// White space in the Unicode sense (the White_Space property).
inline bool is_unicode_whitespace(std::uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

/// Trims Unicode white space from both ends.
inline std::string_view trim_unicode(std::string_view s) noexcept {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::uint32_t cp = 0;
        const std::size_t n = decode_utf8(s, begin, cp);
        if (!is_unicode_whitespace(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::uint32_t cp = 0;
        decode_utf8(s, start, cp);
        if (!is_unicode_whitespace(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace orv_runtime::text
