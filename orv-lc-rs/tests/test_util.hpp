// Hex helpers shared by this package's tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv_lc_rs::testing {

// Pairs hex digits from left to right, high nibble first, so "0a 1B" gives the bytes 0x0a and
// 0x1b. A digit left over at the end is dropped: "abc" yields just 0xab.
inline std::vector<uint8_t> unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int high = -1;
    for (char c : hex) {
        int v = nibble(c);
        if (v < 0) continue;  // spaces and line breaks in typed vectors
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

inline std::string hex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// The span points into the text's own storage and copies nothing, so that storage must outlive it.
// String literals last for the whole program, and their terminating NUL is not counted.
inline std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace orv_lc_rs::testing
