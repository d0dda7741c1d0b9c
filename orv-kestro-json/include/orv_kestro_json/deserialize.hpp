// The JSON token reader: a pull tokenizer over a complete document in memory. Tokens carry the byte
// offset they start at; strings stay escaped until a caller asks for their text. Input that ends
// inside an array or object is an error (unexpected end of stream), never a quiet end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kestro_json/escape.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/number.hpp"

namespace orv_kestro_json::deserialize {

using orv_kestro_types::Number;

/// Containers may nest this deep; deeper input is an error, so no reader above recurses without bound.
inline constexpr std::size_t kMaxDepth = 512;

/// Byte offset of a token's first character in the input.
struct Offset {
    std::size_t value = 0;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("Offset").field(value).finish();
    }
    friend bool operator==(Offset, Offset) = default;
};

/// The bytes between the quotes of a string or key: valid UTF-8, escapes not resolved.
class EscapedStr {
public:
    constexpr EscapedStr() = default;
    constexpr explicit EscapedStr(std::string_view escaped) : text_(escaped) {}
    constexpr std::string_view as_escaped_str() const noexcept { return text_; }
    std::expected<Cow, EscapeError> to_unescaped() const { return unescape_json_string(text_); }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("EscapedStr").field(text_).finish();
    }
    friend bool operator==(EscapedStr, EscapedStr) = default;

private:
    std::string_view text_;
};

struct JsonToken {
    enum class Kind : std::uint8_t {
        StartArray,
        EndArray,
        ObjectKey,
        StartObject,
        EndObject,
        ValueBool,
        ValueNull,
        ValueNumber,
        ValueString,
    };

    Kind kind = Kind::ValueNull;
    Offset offset;
    EscapedStr text;                     // ObjectKey, ValueString
    bool boolean = false;                // ValueBool
    Number number = Number::pos_int(0);  // ValueNumber

    JsonToken() noexcept {}
    JsonToken(Kind k, std::size_t at) noexcept : kind(k), offset{at} {}

    static JsonToken start_array(std::size_t at) { return {Kind::StartArray, at}; }
    static JsonToken end_array(std::size_t at) { return {Kind::EndArray, at}; }
    static JsonToken start_object(std::size_t at) { return {Kind::StartObject, at}; }
    static JsonToken end_object(std::size_t at) { return {Kind::EndObject, at}; }
    static JsonToken object_key(std::size_t at, std::string_view key) {
        return with_text(Kind::ObjectKey, at, key);
    }
    static JsonToken value_string(std::size_t at, std::string_view v) {
        return with_text(Kind::ValueString, at, v);
    }
    static JsonToken value_bool(std::size_t at, bool v) {
        JsonToken t(Kind::ValueBool, at);
        t.boolean = v;
        return t;
    }
    static JsonToken value_null(std::size_t at) { return {Kind::ValueNull, at}; }
    static JsonToken value_number(std::size_t at, Number v) {
        JsonToken t(Kind::ValueNumber, at);
        t.number = v;
        return t;
    }

    /// `ValueNumber { offset: Offset(3), value: PosInt(1) }`.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    std::string debug() const { return orv_kestro_types::debug::to_string(*this); }
    friend bool operator==(const JsonToken&, const JsonToken&) = default;

private:
    static JsonToken with_text(Kind k, std::size_t at, std::string_view text) {
        JsonToken t(k, at);
        t.text = EscapedStr(text);
        return t;
    }
};

class DeserializeError final : public orv_kestro_types::ErrorBase<DeserializeError> {
public:
    enum class Kind : std::uint8_t {
        Custom,
        ExpectedLiteral,
        InvalidEscape,
        InvalidNumber,
        InvalidUtf8,
        UnescapeFailed,
        UnexpectedControlCharacter,
        UnexpectedEos,
        UnexpectedToken,
    };

    /// "failed to parse JSON: {message}" without offset or source.
    static DeserializeError custom(std::string message) {
        return DeserializeError(Kind::Custom, std::move(message));
    }
    static DeserializeError custom_source(std::string message, orv_kestro_types::BoxError source);
    static DeserializeError expected_literal(std::string literal, std::size_t at);
    static DeserializeError invalid_escape(char c, std::size_t at);
    static DeserializeError invalid_number(std::size_t at);
    static DeserializeError invalid_utf8(std::size_t at);
    static DeserializeError unescape_failed(EscapeError cause);
    static DeserializeError unexpected_control_character(std::uint8_t byte, std::size_t at);
    static DeserializeError unexpected_eos(std::size_t at);
    /// The character with the byte's code, and the text naming what was expected.
    static DeserializeError unexpected_token(std::uint8_t byte, std::string_view expected, std::size_t at);

    DeserializeError&& with_offset(std::size_t at) && {
        offset_ = at;
        return std::move(*this);
    }

    Kind kind() const noexcept { return kind_; }
    std::optional<std::size_t> offset() const noexcept { return offset_; }
    /// The Custom message, the expected literal, or the expected text of an unexpected token.
    const std::string& message() const noexcept { return text_; }
    /// The character of `InvalidEscape` and `UnexpectedToken`, the byte of `UnexpectedControlCharacter`.
    std::uint8_t byte() const noexcept { return byte_; }
    const EscapeError* escape_error() const noexcept { return escape_.get(); }

    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override;

private:
    DeserializeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::uint8_t byte_ = 0;
    std::optional<std::size_t> offset_;
    std::string text_;
    std::unique_ptr<EscapeError> escape_;
    orv_kestro_types::BoxError source_;
};

/// One step of the reader: a token, nothing (the document is exhausted), or an error.
using TokenResult = std::expected<std::optional<JsonToken>, DeserializeError>;

class JsonTokenIterator {
public:
    explicit JsonTokenIterator(std::string_view input);
    TokenResult next();
    std::size_t index() const noexcept { return index_; }

private:
    enum class State : std::uint8_t {
        TopLevel,
        ArrayStart,
        ArrayAfterValue,
        ObjectStart,
        ObjectAfterValue,
        ObjectAfterKey
    };

    TokenResult step();
    TokenResult read_value();
    TokenResult read_key();
    TokenResult read_string(std::size_t start, bool key);
    TokenResult read_number(std::size_t start);
    TokenResult read_literal(std::size_t start, std::string_view literal);
    TokenResult push(State state, JsonToken::Kind kind);
    /// True when a literal or number is followed by the end, white space, ",", "}" or "]".
    bool delimited() const noexcept;
    std::unexpected<DeserializeError> fail(DeserializeError error) noexcept;
    std::unexpected<DeserializeError> fail_delimiter() noexcept;
    void skip_whitespace() noexcept;

    const unsigned char* data_;
    std::size_t size_;
    std::size_t index_ = 0;
    std::vector<State> stack_;
};

inline JsonTokenIterator json_token_iter(std::string_view input) { return JsonTokenIterator(input); }

/// A token reader that can look at the next result without consuming it.
class PeekableTokens {
public:
    explicit PeekableTokens(std::string_view input) : iter_(input) {}
    TokenResult next();
    const TokenResult& peek();

private:
    JsonTokenIterator iter_;
    std::optional<TokenResult> peeked_;
};

std::expected<void, DeserializeError> expect_start_object(TokenResult token);
std::expected<std::optional<EscapedStr>, DeserializeError> expect_string_or_null(TokenResult token);
std::expected<std::optional<bool>, DeserializeError> expect_bool_or_null(TokenResult token);
std::expected<std::optional<Number>, DeserializeError> expect_number_or_null(TokenResult token);
std::expected<std::optional<orv_kestro_types::DateTime>, DeserializeError> expect_timestamp_or_null(
    TokenResult token, orv_kestro_types::TimestampFormat format);

/// Consumes exactly one value (a scalar, or a whole array or object) from the source.
template <class Source>
std::expected<void, DeserializeError> json_skip_value(Source& tokens) {
    std::size_t depth = 0;
    for (;;) {
        TokenResult r = tokens.next();
        if (!r) return std::unexpected(std::move(r).error());
        if (!r->has_value()) return std::unexpected(DeserializeError::custom("expected value"));
        switch ((*r)->kind) {
            case JsonToken::Kind::StartArray:
            case JsonToken::Kind::StartObject:
                ++depth;
                break;
            case JsonToken::Kind::EndArray:
            case JsonToken::Kind::EndObject:
                if (depth == 0) return {};
                if (--depth == 0) return {};
                break;
            case JsonToken::Kind::ObjectKey:
                break;
            default:
                if (depth == 0) return {};
        }
    }
}

}  // namespace orv_kestro_json::deserialize
