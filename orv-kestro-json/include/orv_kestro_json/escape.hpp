// JSON string escaping and unescaping.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orv_kestro_types/cow.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_json {

using orv_kestro_types::Cow;

class EscapeError final : public orv_kestro_types::ErrorBase<EscapeError> {
public:
    enum class Kind : std::uint8_t {
        ExpectedSurrogatePair,
        InvalidEscapeCharacter,
        InvalidSurrogatePair,
        InvalidUnicodeEscape,
        InvalidUtf8,
        UnexpectedEndOfString,
    };

    static EscapeError expected_surrogate_pair(std::string got) {
        return EscapeError(Kind::ExpectedSurrogatePair, std::move(got));
    }
    /// `character` is the whole UTF-8 sequence of the character after the backslash.
    static EscapeError invalid_escape_character(std::string character) {
        return EscapeError(Kind::InvalidEscapeCharacter, std::move(character));
    }
    static EscapeError invalid_surrogate_pair(std::uint16_t high, std::uint16_t low) {
        EscapeError e(Kind::InvalidSurrogatePair, {});
        e.high_ = high;
        e.low_ = low;
        return e;
    }
    static EscapeError invalid_unicode_escape(std::string digits) {
        return EscapeError(Kind::InvalidUnicodeEscape, std::move(digits));
    }
    static EscapeError invalid_utf8() { return EscapeError(Kind::InvalidUtf8, {}); }
    static EscapeError unexpected_end_of_string() { return EscapeError(Kind::UnexpectedEndOfString, {}); }

    Kind kind() const noexcept { return kind_; }
    /// The text of `ExpectedSurrogatePair` and `InvalidUnicodeEscape`, the character of
    /// `InvalidEscapeCharacter`.
    const std::string& text() const noexcept { return text_; }
    std::uint16_t high() const noexcept { return high_; }
    std::uint16_t low() const noexcept { return low_; }

    std::string display() const override;
    std::string debug() const override;
    friend bool operator==(const EscapeError& a, const EscapeError& b) noexcept {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.high_ == b.high_ && a.low_ == b.low_;
    }

private:
    EscapeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::uint16_t high_ = 0, low_ = 0;
};

/// Quotes, backslashes and control bytes escaped; borrowed when nothing needs escaping.
Cow escape_json_string(std::string_view text);
/// Appends the escaped form of the text to the output.
void append_escaped(std::string& out, std::string_view text);

/// Resolves the escapes of the text between a string's quotes; borrowed when it has no backslash.
std::expected<Cow, EscapeError> unescape_json_string(std::string_view escaped);

/// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace orv_kestro_json
