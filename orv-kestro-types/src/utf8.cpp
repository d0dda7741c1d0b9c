/*
 * Validates UTF-8, decodes it with replacement characters, and prints raw bytes as an escaped
 * byte-string literal. check_utf8 and utf8_lossy both advance by step_at, so they agree on where
 * each sequence starts and how long a bad one is; the first stops at the first bad sequence, the
 * second replaces it and goes on. escape_byte_string works byte by byte and does not need valid
 * UTF-8.
 */
#include "orv_kestro_types/utf8.hpp"

#include "orv_kestro_types/bytes.hpp"

namespace orv_kestro_types {
namespace {

struct Step {
    std::size_t length = 0;               // bytes of a valid sequence, 0 when invalid
    std::optional<std::uint8_t> bad_len;  // length of the maximal invalid subpart (absent: truncated)
};

// Decodes the sequence at bytes[i]. Ranges follow the Unicode table of well-formed sequences
// (no overlong forms, no surrogates, nothing above U+10FFFF).
Step step_at(std::string_view bytes, std::size_t i) noexcept {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80) return {1, {}};
    std::size_t need = 0;
    // These bounds apply to the second byte only; later ones take the full 80 to BF. For ED A0 80
    // hi is 9F, so A0 fails at k = 1.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, std::uint8_t{1}};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= bytes.size()) return {0, std::nullopt};
        const unsigned char b = at(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // k counts the bytes accepted before the bad one: E2 82 41 gives 2, and 41 is then decoded
        // on its own.
        if (b < l || b > h) return {0, static_cast<std::uint8_t>(k)};
    }
    return {need + 1, {}};
}

}  // namespace

std::string Utf8Error::debug() const {
    std::string out = "Utf8Error { valid_up_to: " + std::to_string(valid_up_to) + ", error_len: ";
    out += error_len ? "Some(" + std::to_string(*error_len) + ")" : std::string("None");
    return out + " }";
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step s = step_at(bytes, i);
        if (s.length == 0) return Utf8Error{i, s.bad_len};
        i += s.length;
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step s = step_at(bytes, i);
        if (s.length > 0) {
            out.append(bytes.substr(i, s.length));
            i += s.length;
            continue;
        }
        out += "\xEF\xBF\xBD";
        // A truncated tail has no bad_len, so one replacement stands for all the remaining bytes
        // and the loop ends.
        i += s.bad_len ? *s.bad_len : bytes.size() - i;
    }
    return out;
}

std::string escape_byte_string(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "b\"";
    for (const char ch : bytes) {
        // Unsigned, so that bytes from 0x80 up do not become negative indexes into hex: C3 prints
        // as \xc3, from hex[12] and hex[3].
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                }
        }
    }
    return out + "\"";
}

}  // namespace orv_kestro_types
