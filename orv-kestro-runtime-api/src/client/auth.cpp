/*
 * Turns a comma-separated text into an ordered list of auth scheme ids. parse cuts the text at
 * commas, trims Unicode white space from the ends of each piece, drops spaces and tabs inside it
 * and strips a prefix that ends in '#'. One empty piece fails the whole text. The helpers decode
 * UTF-8 by hand so that multi-byte spaces are trimmed too.
 */
#include "orv_kestro_runtime_api/client/auth.hpp"

#include <cstdint>
#include <optional>

namespace orv_kestro_runtime_api::client::auth {

namespace {

bool is_unicode_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point starting at `at` (the text is UTF-8); returns it and its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text counts as one byte of U+FFFD, which is not white
    // space, so trimming stops there and nothing past the end is read.
    if (at + len > s.size()) return {0xFFFD, 1};
    std::uint32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0 and then 0x3000,
    // the ideographic space.
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {c, len};
}

// Length of the UTF-8 sequence that ends at `end` (exclusive).
std::size_t last_char_start(std::string_view s, std::size_t end) {
    // Needs end > 0. Walks back over continuation bytes, at most three, to the index of the
    // character's first byte: for E3 80 80 with end = 3 it goes 2, 1, 0.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    return start;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = decode_at(s, begin);
        if (!is_unicode_white_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    // Stopping at begin keeps text that is all white space from being trimmed twice; it comes out
    // empty.
    while (end > begin) {
        const std::size_t start = last_char_start(s, end);
        if (!is_unicode_white_space(decode_at(s, start).first)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::expected<AuthSchemePreference, orv_kestro_types::MessageError> AuthSchemePreference::parse(
    std::string_view text) {
    std::vector<AuthSchemeId> ids;
    std::size_t piece_start = 0;
    while (true) {
        const std::size_t comma = text.find(',', piece_start);
        const std::string_view piece = text.substr(
            piece_start, comma == std::string_view::npos ? std::string_view::npos : comma - piece_start);
        std::string name;
        for (const char c : trim_white_space(piece)) {
            if (c != ' ' && c != '\t') name += c;
        }
        // "a, ns#b c" gives the ids "a" and "bc", but "a," and an empty text fail here because
        // their last piece is empty. Duplicates are kept, in the order written.
        if (name.empty()) {
            return std::unexpected(
                orv_kestro_types::MessageError("Empty name found in `" + std::string(text) + "`."));
        }
        if (const auto hash = name.rfind('#'); hash != std::string::npos) name.erase(0, hash + 1);
        ids.emplace_back(std::move(name));
        if (comma == std::string_view::npos) break;
        piece_start = comma + 1;
    }
    return AuthSchemePreference(std::move(ids));
}

}  // namespace orv_kestro_runtime_api::client::auth
