// Appending a code point to a text as UTF-8 (the JSON and XML unescapers build their output so).
#pragma once

#include <cstdint>
#include <string>

namespace orv_kestro_types {

/// Appends the code point (at most U+10FFFF, not a surrogate) in UTF-8.
inline void append_utf8(std::string& out, std::uint32_t cp) {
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

/// The character whose code is the byte (0 to 255), in UTF-8: how a stray byte is named in messages.
inline std::string latin1_char(unsigned char c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

}  // namespace orv_kestro_types
