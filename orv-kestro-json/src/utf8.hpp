// UTF-8 helpers shared by the reader and the escaper.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orv_kestro_json::utf8 {

// Length of the well-formed sequence at s[i], or 0 when the bytes there are not one.
inline std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t i) {
    const unsigned char c = s[i];
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Number of leading bytes that form well-formed UTF-8.
inline std::size_t valid_prefix(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs go eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = sequence_length(s, n, i);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

inline void append(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The text with every maximal ill-formed subsequence replaced by U+FFFD.
inline std::string lossy(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    std::size_t i = 0;
    while (i < n) {
        const std::size_t len = sequence_length(s, n, i);
        if (len != 0) {
            out.append(text.data() + i, len);
            i += len;
            continue;
        }
        // One replacement for the lead byte and the continuation bytes that still fitted it.
        const unsigned char c = s[i];
        std::size_t expected = 1;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) expected = 2;
        else if (c >= 0xE0 && c <= 0xEF) expected = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        else if (c >= 0xF0 && c <= 0xF4) expected = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        std::size_t skip = 1;
        while (skip < expected && i + skip < n && s[i + skip] >= (skip == 1 ? lo : 0x80) &&
               s[i + skip] <= (skip == 1 ? hi : 0xBF)) {
            ++skip;
        }
        out += "\xEF\xBF\xBD";
        i += skip;
    }
    return out;
}

// The character with the given code (0 to 255) as UTF-8.
inline std::string latin1_char(unsigned char c) {
    std::string out;
    append(out, c);
    return out;
}

}  // namespace orv_kestro_json::utf8
