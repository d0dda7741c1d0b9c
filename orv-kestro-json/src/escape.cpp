/*
 * Converts text to the body of a JSON string and back, without writing or expecting the
 * surrounding quotes. The entry points that return a Cow first look for a byte that needs work and
 * hand the input back as borrowed when there is none. Otherwise they copy the unchanged prefix and
 * carry on from that byte, appending plain stretches whole and translating the escapes between
 * them. Decoding stops at the first bad escape with an EscapeError, whose stored details display
 * and debug turn into text.
 */
#include "orv_kestro_json/escape.hpp"

#include <cstdio>

#include "orv_kestro_types/utf8.hpp"
#include "orv_kestro_types/utf8_encode.hpp"

namespace orv_kestro_json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need an escape: controls, the quote and the backslash.
inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Returns text.size() when no byte needs an escape, which the caller compares against. Empty text
// gives 0, equal to its size.
std::size_t first_to_escape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (needs_escape(static_cast<unsigned char>(text[i]))) return i;
    }
    return text.size();
}

// Appends to out and keeps what it already holds. run marks the start of the stretch not yet
// copied: for a"b the quote at index 1 flushes a, sets run to 2 and writes \", and the append
// after the loop adds b.
void escape_tail(std::string& out, std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_escape(c)) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default: {
                // The remaining control bytes have no short form. They are below 0x20, so the
                // upper two hex digits are always 0.
                const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                // The length is passed because u has no terminating null.
                out.append(u, 6);
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that is_hex accepted. Digits sort before letters, so one comparison
// separates them; setting bit 0x20 lowers a capital, so 'B' gives 1 + 10 = 11.
unsigned hex_value(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Reads the escape "\uXXXX" at the start of rest.
std::expected<std::uint16_t, EscapeError> read_code_unit(std::string_view rest) {
    if (rest.size() < 6) return std::unexpected(EscapeError::unexpected_end_of_string());
    if (rest[0] != '\\' || rest[1] != 'u') {
        return std::unexpected(
            EscapeError::expected_surrogate_pair(orv_kestro_types::utf8_lossy(rest.substr(0, 6))));
    }
    const std::string_view digits = rest.substr(2, 4);
    // Four bytes may cut a multi-byte character in two; testing them here keeps the digits quoted
    // in the next error valid UTF-8.
    if (!is_valid_utf8(digits)) return std::unexpected(EscapeError::invalid_utf8());
    unsigned unit = 0;
    for (char c : digits) {
        if (!is_hex(c)) return std::unexpected(EscapeError::invalid_unicode_escape(std::string(digits)));
        // Each digit moves the earlier ones up four bits: 00e9 gives 0, 0, 14, 233. Four digits
        // fill at most 16 bits, so the cast below loses nothing.
        unit = unit << 4 | hex_value(c);
    }
    return static_cast<std::uint16_t>(unit);
}

// The length of the UTF-8 sequence that starts with `lead`; 0 for a byte no sequence starts with.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to 0, as do the
    // continuation bytes 0x80 to 0xBF.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The error for the unknown escape whose character starts at `rest`: it names the whole character,
// or, when no well-formed character starts there, reports invalid UTF-8.
EscapeError unknown_escape(std::string_view rest) {
    // front() needs a byte; the caller has already rejected a backslash at the very end.
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(rest.front()));
    if (n == 0 || n > rest.size() || !is_valid_utf8(rest.substr(0, n))) return EscapeError::invalid_utf8();
    return EscapeError::invalid_escape_character(std::string(rest.substr(0, n)));
}

}  // namespace

std::string EscapeError::display() const {
    switch (kind_) {
        case Kind::ExpectedSurrogatePair:
            return "expected a UTF-16 surrogate pair, but got " + text_ + " as the low word";
        case Kind::InvalidEscapeCharacter:
            return "invalid JSON escape: \\" + text_;
        case Kind::InvalidSurrogatePair: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "invalid surrogate pair: \\u%04X\\u%04X", high_, low_);
            return buf;
        }
        case Kind::InvalidUnicodeEscape:
            return "invalid JSON Unicode escape: \\u" + text_;
        case Kind::InvalidUtf8:
            return "invalid UTF-8 codepoint in JSON string";
        case Kind::UnexpectedEndOfString:
            return "unexpected end of string";
    }
    return {};
}

std::string EscapeError::debug() const {
    switch (kind_) {
        case Kind::ExpectedSurrogatePair:
            return "EscapeError { kind: ExpectedSurrogatePair(\"" + text_ + "\") }";
        case Kind::InvalidEscapeCharacter:
            return "EscapeError { kind: InvalidEscapeCharacter('" + text_ + "') }";
        // The units are printed in decimal here but in hex by display: D800 and 0041 become 55296
        // and 65.
        case Kind::InvalidSurrogatePair:
            return "EscapeError { kind: InvalidSurrogatePair(" + std::to_string(high_) + ", " +
                   std::to_string(low_) + ") }";
        case Kind::InvalidUnicodeEscape:
            return "EscapeError { kind: InvalidUnicodeEscape(\"" + text_ + "\") }";
        case Kind::InvalidUtf8:
            return "EscapeError { kind: InvalidUtf8 }";
        case Kind::UnexpectedEndOfString:
            return "EscapeError { kind: UnexpectedEndOfString }";
    }
    return {};
}

Cow escape_json_string(std::string_view text) {
    const std::size_t first = first_to_escape(text);
    if (first == text.size()) return Cow::borrowed(text);
    std::string out;
    // An escape adds at least one byte, so the result is longer than text; beyond that the string
    // grows by itself.
    out.reserve(text.size() + 1);
    out.append(text.data(), first);
    escape_tail(out, text.substr(first));
    return Cow::owned(std::move(out));
}

// Skips the search for a first escape, since the text is copied in any case.
void append_escaped(std::string& out, std::string_view text) { escape_tail(out, text); }

std::expected<Cow, EscapeError> unescape_json_string(std::string_view s) {
    std::size_t i = s.find('\\');
    if (i == std::string_view::npos) return Cow::borrowed(s);
    std::string out;
    out.reserve(s.size());
    out.append(s.data(), i);
    while (i < s.size()) {
        const char c = s[i];
        if (c != '\\') {
            const std::size_t next = s.find('\\', i);
            const std::size_t end = next == std::string_view::npos ? s.size() : next;
            out.append(s.data() + i, end - i);
            i = end;
            continue;
        }
        // Must come before s[i + 1] is read.
        if (i + 1 == s.size()) return std::unexpected(EscapeError::unexpected_end_of_string());
        switch (s[i + 1]) {
            case '"':
                out += '"';
                i += 2;
                continue;
            case '/':
                out += '/';
                i += 2;
                continue;
            case '\\':
                out += '\\';
                i += 2;
                continue;
            case 'b':
                out += '\b';
                i += 2;
                continue;
            case 'f':
                out += '\f';
                i += 2;
                continue;
            case 'n':
                out += '\n';
                i += 2;
                continue;
            case 'r':
                out += '\r';
                i += 2;
                continue;
            case 't':
                out += '\t';
                i += 2;
                continue;
            case 'u':
                // Leaves only the switch and goes on to the code unit steps; the other escapes use
                // continue to return to the loop.
                break;
            default:
                return std::unexpected(unknown_escape(s.substr(i + 1)));
        }
        auto high = read_code_unit(s.substr(i));
        if (!high) return std::unexpected(std::move(high).error());
        std::uint32_t code_point = *high;
        if (*high >= 0xD800 && *high <= 0xDBFF) {
            // The first read succeeded, so i + 6 is at most s.size() and substr cannot throw.
            auto low = read_code_unit(s.substr(i + 6));
            if (!low) return std::unexpected(std::move(low).error());
            if (*low < 0xDC00 || *low > 0xDFFF) {
                return std::unexpected(EscapeError::invalid_surrogate_pair(*high, *low));
            }
            code_point = 0x10000 + ((*high - 0xD800u) << 10) + (*low - 0xDC00u);
            i += 12;
        } else if (*high >= 0xDC00 && *high <= 0xDFFF) {
            // A low surrogate without a high one before it encodes no character.
            return std::unexpected(EscapeError::invalid_unicode_escape(std::string(s.substr(i + 2, 4))));
        } else {
            i += 6;
        }
        orv_kestro_types::append_utf8(out, code_point);
    }
    // Checks the whole result, because plain stretches were copied from the input without a look
    // at their bytes.
    if (!is_valid_utf8(out)) return std::unexpected(EscapeError::invalid_utf8());
    return Cow::owned(std::move(out));
}

bool is_valid_utf8(std::string_view bytes) noexcept { return orv_kestro_types::is_utf8(bytes); }

}  // namespace orv_kestro_json
