// UTF-8 encoding of code points, shared by the reader and the escaper.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv_kestro_json::utf8 {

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

// The character with the given code (0 to 255) as UTF-8.
inline std::string latin1_char(unsigned char c) {
    std::string out;
    append(out, c);
    return out;
}

}  // namespace orv_kestro_json::utf8
