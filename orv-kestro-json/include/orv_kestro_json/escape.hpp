// JSON string escaping and unescaping.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_json {

/// A text that borrows its input when nothing had to change, and owns a new text otherwise.
class Cow {
public:
    static Cow borrowed(std::string_view text) { return Cow(text); }
    static Cow owned(std::string text) { return Cow(std::move(text)); }

    Cow(const Cow& other) : owned_(other.owned_), is_owned_(other.is_owned_), view_(is_owned_ ? owned_ : other.view_) {}
    Cow(Cow&& other) noexcept
        : owned_(std::move(other.owned_)), is_owned_(other.is_owned_), view_(is_owned_ ? owned_ : other.view_) {}
    Cow& operator=(Cow other) noexcept {
        owned_ = std::move(other.owned_);
        is_owned_ = other.is_owned_;
        view_ = is_owned_ ? std::string_view(owned_) : other.view_;
        return *this;
    }

    bool is_borrowed() const noexcept { return !is_owned_; }
    std::string_view view() const noexcept { return view_; }
    operator std::string_view() const noexcept { return view_; }
    std::string into_owned() && { return is_owned_ ? std::move(owned_) : std::string(view_); }

    friend bool operator==(const Cow& a, std::string_view b) noexcept { return a.view_ == b; }

private:
    explicit Cow(std::string_view text) : view_(text) {}
    explicit Cow(std::string text) : owned_(std::move(text)), is_owned_(true), view_(owned_) {}
    std::string owned_;
    bool is_owned_ = false;
    std::string_view view_;
};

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

    static EscapeError expected_surrogate_pair(std::string got) { return EscapeError(Kind::ExpectedSurrogatePair, std::move(got)); }
    static EscapeError invalid_escape_character(char c) { return EscapeError(Kind::InvalidEscapeCharacter, std::string(1, c)); }
    static EscapeError invalid_surrogate_pair(std::uint16_t high, std::uint16_t low) {
        EscapeError e(Kind::InvalidSurrogatePair, {});
        e.high_ = high;
        e.low_ = low;
        return e;
    }
    static EscapeError invalid_unicode_escape(std::string digits) { return EscapeError(Kind::InvalidUnicodeEscape, std::move(digits)); }
    static EscapeError invalid_utf8() { return EscapeError(Kind::InvalidUtf8, {}); }
    static EscapeError unexpected_end_of_string() { return EscapeError(Kind::UnexpectedEndOfString, {}); }

    Kind kind() const noexcept { return kind_; }
    /// The text of `ExpectedSurrogatePair` and `InvalidUnicodeEscape`, the character of `InvalidEscapeCharacter`.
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
