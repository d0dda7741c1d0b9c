/*
 * Turns JSON text into tokens on demand, and tokens into typed values. Each next() call lets
 * step() choose a reader by the state on top of a stack, which holds one entry per open container
 * above a permanent bottom entry. A parent moves to its after-value state before the value is
 * read, so closing a container only has to pop. Reader errors pass through fail(), which discards
 * the rest of the input, so a caller sees one error and then the end. The expect functions each
 * take one result and hand a reader error on unchanged.
 */
#include "orv_kestro_json/deserialize.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <emmintrin.h>
#include <limits>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/primitive.hpp"
#include "orv_kestro_types/utf8_encode.hpp"

namespace orv_kestro_json::deserialize {
namespace {

using orv_kestro_types::BoxError;

constexpr std::string_view kExpectValue = "'{', '[', '\"', 'null', 'true', 'false', <number>";
constexpr std::string_view kExpectDelimiter = "<whitespace>, '}', ']', ','";

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// One comparison covers both bounds: a character below '0' gives a negative difference, which
// wraps to a huge unsigned value. For '/' that is 47 - 48 = -1, or 4294967295.
inline bool is_digit(unsigned char c) { return static_cast<unsigned>(c - '0') < 10u; }

// Builds the token in the result's own storage: no temporary token is copied on the hot path.
inline TokenResult emit(JsonToken::Kind kind, std::size_t at) {
    // The first tag selects the value side of the expected, the second fills the optional inside
    // it; kind and offset then go straight to the JsonToken constructor.
    return TokenResult(std::in_place, std::in_place, kind, at);
}
inline TokenResult emit_text(JsonToken::Kind kind, std::size_t at, std::string_view text) {
    TokenResult r = emit(kind, at);
    (*r)->text = EscapedStr(text);
    return r;
}
inline TokenResult emit_bool(std::size_t at, bool value) {
    TokenResult r = emit(JsonToken::Kind::ValueBool, at);
    (*r)->boolean = value;
    return r;
}
inline TokenResult emit_number(std::size_t at, Number value) {
    TokenResult r = emit(JsonToken::Kind::ValueNumber, at);
    (*r)->number = value;
    return r;
}

std::string_view kind_name(JsonToken::Kind kind) {
    // Indexed by the enum value, so the names must stay in the order in which JsonToken::Kind
    // declares them.
    static constexpr std::string_view kNames[] = {"StartArray",  "EndArray",    "ObjectKey",
                                                  "StartObject", "EndObject",   "ValueBool",
                                                  "ValueNull",   "ValueNumber", "ValueString"};
    return kNames[static_cast<int>(kind)];
}

}  // namespace

// Prints only the field that belongs to the kind. Brackets and null show just their offset, since
// the other fields hold defaults.
void JsonToken::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    auto record = f.debug_struct(kind_name(kind));
    record.field("offset", offset);
    switch (kind) {
        case Kind::ObjectKey:
            record.field("key", text);
            break;
        case Kind::ValueString:
            record.field("value", text);
            break;
        case Kind::ValueBool:
            record.field("value", boolean);
            break;
        case Kind::ValueNumber:
            record.field("value", number);
            break;
        default:
            break;
    }
    record.finish();
}

// ---- DeserializeError

DeserializeError DeserializeError::custom_source(std::string message, BoxError source) {
    DeserializeError e(Kind::Custom, std::move(message));
    e.source_ = std::move(source);
    return e;
}

DeserializeError DeserializeError::expected_literal(std::string literal, std::size_t at) {
    // with_offset() returns a reference to this temporary. The result is move-constructed from it
    // before the statement ends, so the reference does not dangle.
    return DeserializeError(Kind::ExpectedLiteral, std::move(literal)).with_offset(at);
}

DeserializeError DeserializeError::invalid_escape(char c, std::size_t at) {
    DeserializeError e(Kind::InvalidEscape, {});
    e.byte_ = static_cast<std::uint8_t>(c);
    // The move is required because with_offset() can be called only on an rvalue.
    return std::move(e).with_offset(at);
}

DeserializeError DeserializeError::invalid_number(std::size_t at) {
    return DeserializeError(Kind::InvalidNumber, {}).with_offset(at);
}

DeserializeError DeserializeError::invalid_utf8(std::size_t at) {
    return DeserializeError(Kind::InvalidUtf8, {}).with_offset(at);
}

// The cause goes into escape_ and not source_, which keeps its concrete type available to
// escape_error(). That is why source() has to treat this kind separately.
DeserializeError DeserializeError::unescape_failed(EscapeError cause) {
    DeserializeError e(Kind::UnescapeFailed, {});
    e.escape_ = std::make_unique<EscapeError>(std::move(cause));
    return e;
}

DeserializeError DeserializeError::unexpected_control_character(std::uint8_t byte, std::size_t at) {
    DeserializeError e(Kind::UnexpectedControlCharacter, {});
    e.byte_ = byte;
    return std::move(e).with_offset(at);
}

DeserializeError DeserializeError::unexpected_eos(std::size_t at) {
    return DeserializeError(Kind::UnexpectedEos, {}).with_offset(at);
}

DeserializeError DeserializeError::unexpected_token(std::uint8_t byte, std::string_view expected,
                                                    std::size_t at) {
    DeserializeError e(Kind::UnexpectedToken, std::string(expected));
    e.byte_ = byte;
    return std::move(e).with_offset(at);
}

std::string DeserializeError::display() const {
    // Errors without a position start directly with their message. With offset 3 an invalid number
    // reads "Error at offset 3: invalid number".
    std::string out = offset_ ? "Error at offset " + std::to_string(*offset_) + ": " : std::string();
    switch (kind_) {
        case Kind::Custom:
            return out + "failed to parse JSON: " + text_;
        case Kind::ExpectedLiteral:
            return out + "expected literal: " + text_;
        case Kind::InvalidEscape:
            return out + "invalid JSON escape: \\" + orv_kestro_types::latin1_char(byte_);
        case Kind::InvalidNumber:
            return out + "invalid number";
        case Kind::InvalidUtf8:
            return out + "invalid UTF-8 codepoint in JSON stream";
        case Kind::UnescapeFailed:
            return out + "failed to unescape JSON string";
        case Kind::UnexpectedControlCharacter: {
            // The longest text for one byte is "0xFF", five characters with the terminator.
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%X", byte_);
            return out + "encountered unescaped control character in string: " + hex;
        }
        case Kind::UnexpectedEos:
            return out + "unexpected end of stream";
        case Kind::UnexpectedToken:
            return out + "unexpected token '" + orv_kestro_types::latin1_char(byte_) + "'. Expected one of " +
                   text_;
    }
    return out;
}

std::string DeserializeError::debug() const {
    using orv_kestro_types::debug::quoted;
    std::string kind;
    switch (kind_) {
        case Kind::Custom:
            kind = "Custom { message: " + quoted(text_) +
                   ", source: " + (source_ ? "Some(" + source_->debug() + ")" : std::string("None")) + " }";
            break;
        case Kind::ExpectedLiteral:
            kind = "ExpectedLiteral(" + quoted(text_) + ")";
            break;
        case Kind::InvalidEscape:
            kind = "InvalidEscape('" + orv_kestro_types::latin1_char(byte_) + "')";
            break;
        case Kind::InvalidNumber:
            kind = "InvalidNumber";
            break;
        case Kind::InvalidUtf8:
            kind = "InvalidUtf8";
            break;
        case Kind::UnescapeFailed:
            // Only unescape_failed() creates this kind and it fills escape_, so the pointer is set
            // unless the error has been moved from.
            kind = "UnescapeFailed(" + escape_->debug() + ")";
            break;
        case Kind::UnexpectedControlCharacter:
            kind = "UnexpectedControlCharacter(" + std::to_string(byte_) + ")";
            break;
        case Kind::UnexpectedEos:
            kind = "UnexpectedEos";
            break;
        case Kind::UnexpectedToken:
            kind = "UnexpectedToken('" + orv_kestro_types::latin1_char(byte_) + "', " + quoted(text_) + ")";
            break;
    }
    return "DeserializeError { kind: " + kind +
           ", offset: " + (offset_ ? "Some(" + std::to_string(*offset_) + ")" : std::string("None")) + " }";
}

const orv_kestro_types::Error* DeserializeError::source() const noexcept {
    if (kind_ == Kind::UnescapeFailed) return escape_.get();
    return source_.get();
}

// ---- JsonTokenIterator

JsonTokenIterator::JsonTokenIterator(std::string_view input)
    : data_(reinterpret_cast<const unsigned char*>(input.data())), size_(input.size()) {
    stack_.reserve(1);
    // This bottom entry is never popped, because step() pops only in array and object states. So
    // stack_.back() is valid at all times, and a size above 1 means that a container is open. The
    // reader keeps a pointer to the input and its string tokens are views into it, so the input
    // must outlive both.
    stack_.push_back(State::TopLevel);
}

void JsonTokenIterator::skip_whitespace() noexcept {
    while (index_ < size_ && is_ws(data_[index_])) ++index_;
}

// Handles input that is already used up. If trailing white space runs to the end instead, step()
// reaches the same two outcomes through its states: nothing at top level, unexpected end inside a
// container.
TokenResult JsonTokenIterator::next() {
    if (index_ == size_) {
        // A document that ends inside an array or object is cut short: that is an error, not the end.
        if (stack_.size() > 1) return fail(DeserializeError::unexpected_eos(size_));
        return std::nullopt;
    }
    skip_whitespace();
    return step();
}

TokenResult JsonTokenIterator::step() {
    const bool at_end = index_ == size_;
    // The zero avoids a read past the buffer. It is never mistaken for input, since every state
    // tests at_end before looking at c.
    const unsigned char c = at_end ? 0 : data_[index_];
    // A reference into the vector: read_value() may push and reallocate it. Assign to top before
    // such a call and do not touch it afterwards.
    State& top = stack_.back();
    switch (top) {
        case State::TopLevel:
            if (at_end) return std::nullopt;
            return read_value();
        case State::ArrayStart:
            if (at_end) return fail(DeserializeError::unexpected_eos(size_));
            if (c == ']') {
                stack_.pop_back();
                return emit(JsonToken::Kind::EndArray, index_++);
            }
            // Set before the value is read. In "[[1],2]" the outer array is already in this state
            // when the inner "]" pops, so the "," that follows is accepted.
            top = State::ArrayAfterValue;
            return read_value();
        case State::ArrayAfterValue:
            if (at_end) return fail(DeserializeError::unexpected_eos(size_));
            if (c == ',') {
                ++index_;
                // After a comma a value is mandatory: in "[1,]" the "]" reaches read_value() and
                // is an unexpected token.
                return read_value();
            }
            if (c == ']') {
                stack_.pop_back();
                return emit(JsonToken::Kind::EndArray, index_++);
            }
            return fail(DeserializeError::unexpected_token(c, "']', ','", index_));
        case State::ObjectStart:
            if (at_end) return fail(DeserializeError::unexpected_eos(size_));
            if (c == '}') {
                stack_.pop_back();
                return emit(JsonToken::Kind::EndObject, index_++);
            }
            return read_key();
        case State::ObjectAfterValue:
            if (at_end) return fail(DeserializeError::unexpected_eos(size_));
            if (c == ',') {
                ++index_;
                // read_key() does not skip white space itself, unlike read_value(). It also
                // insists on a quote, so "}" right after a comma is an error.
                skip_whitespace();
                return read_key();
            }
            if (c == '}') {
                stack_.pop_back();
                return emit(JsonToken::Kind::EndObject, index_++);
            }
            return fail(DeserializeError::unexpected_token(c, "'}', ','", index_));
        case State::ObjectAfterKey:
            if (at_end) return fail(DeserializeError::unexpected_eos(size_));
            if (c == ':') {
                ++index_;
                // Moved on before the value for the same reason as in arrays: a nested container
                // must find its parent ready when it closes.
                top = State::ObjectAfterValue;
                return read_value();
            }
            return fail(DeserializeError::unexpected_token(c, "':'", index_));
    }
    return std::nullopt;
}

TokenResult JsonTokenIterator::push(State state, JsonToken::Kind kind) {
    // The stack size is the number of open containers plus one. With 511 open it is 512 and one
    // more is allowed; with 512 open it is 513 and the next bracket is refused.
    if (stack_.size() > kMaxDepth) {
        return fail(
            DeserializeError::custom("nesting is deeper than " + std::to_string(kMaxDepth) + " levels")
                .with_offset(index_));
    }
    stack_.push_back(state);
    // The token gets the position of the bracket itself, and the index then steps past it.
    return emit(kind, index_++);
}

TokenResult JsonTokenIterator::read_key() {
    if (index_ == size_) return fail(DeserializeError::unexpected_eos(size_));
    if (data_[index_] != '"') return fail(DeserializeError::unexpected_token(data_[index_], "'\"'", index_));
    // The colon is not looked for here. The key token is returned first, and a missing ":" shows
    // up as an error on the next call.
    stack_.back() = State::ObjectAfterKey;
    return read_string(index_, true);
}

TokenResult JsonTokenIterator::read_value() {
    skip_whitespace();
    // Reached when the input stops after a comma or colon, as in "[1," where a value is still
    // owed.
    if (index_ == size_) return fail(DeserializeError::unexpected_eos(size_));
    const std::size_t start = index_;
    const unsigned char c = data_[start];
    switch (c) {
        case '[':
            return push(State::ArrayStart, JsonToken::Kind::StartArray);
        case '{':
            return push(State::ObjectStart, JsonToken::Kind::StartObject);
        case '"':
            return read_string(start, false);
        case 't':
            return read_literal(start, "true");
        case 'f':
            return read_literal(start, "false");
        case 'n':
            return read_literal(start, "null");
        default:
            // A number must begin with a digit or a minus sign, so "+1" and ".5" are refused at
            // their first byte.
            if (c == '-' || is_digit(c)) return read_number(start);
            return fail(DeserializeError::unexpected_token(c, kExpectValue, start));
    }
}

// Finds the closing quote and returns the bytes between the quotes as a view, with escapes left in
// place. index_ changes only once the whole string has been accepted.
TokenResult JsonTokenIterator::read_string(std::size_t start, bool key) {
    std::size_t i = start + 1;
    unsigned high = 0;  // any byte from 0x80 up seen: the slice needs a UTF-8 check
    for (;;) {
        // Sixteen bytes at a time while none of them is a quote, a backslash or a control byte.
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                      ctrl_max = _mm_set1_epi8(0x1F);
        while (i + 16 <= size_) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + i));
            // The unsigned maximum of a byte and 0x1F equals 0x1F exactly when the byte is at most
            // 0x1F, which finds control bytes. A signed comparison would wrongly include bytes
            // from 0x80 up, which are negative as signed values.
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(v, ctrl_max), ctrl_max));
            const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
            // Collects the top bit of all sixteen bytes, including those after a closing quote.
            // That can cause an unneeded UTF-8 check but cannot skip a needed one.
            high |= static_cast<unsigned>(_mm_movemask_epi8(v));
            if (mask != 0) {
                // The lowest set bit belongs to the first special byte: a mask of binary 1001000
                // has three trailing zeros, so i advances by 3.
                i += static_cast<std::size_t>(__builtin_ctz(mask));
                break;
            }
            i += 16;
        }
        // Also catches a backslash as the last input byte, where the jump over the escaped byte
        // takes i to size_ + 1.
        if (i >= size_) return fail(DeserializeError::unexpected_eos(size_));
        const unsigned char c = data_[i];
        if (c == '"') break;
        if (c == '\\') {
            // The escape is checked when the text is unescaped; here it only must not end the string.
            if (i + 1 < size_) high |= data_[i + 1] & 0x80;
            i += 2;
            continue;
        }
        if (c < 0x20) return fail(DeserializeError::unexpected_control_character(c, i));
        // Ordinary bytes get here only when fewer than sixteen remain; before that the block scan
        // stops on special bytes alone.
        high |= c & 0x80;
        ++i;
    }
    // For a string "abc" starting at 0 the closing quote is at i = 4, so the length is 4 - 0 - 1 =
    // 3.
    const std::string_view text(reinterpret_cast<const char*>(data_) + start + 1, i - start - 1);
    // The slice is checked as a whole, so the error gives the offset of the closing quote and not
    // of the bad byte. Pure ASCII strings skip the check.
    if (high != 0 && !is_valid_utf8(text)) return fail(DeserializeError::invalid_utf8(i));
    index_ = i + 1;
    return emit_text(key ? JsonToken::Kind::ObjectKey : JsonToken::Kind::ValueString, start, text);
}

TokenResult JsonTokenIterator::read_literal(std::size_t start, std::string_view literal) {
    // Tested before the comparison, which would otherwise read past the end. Input as short as
    // "tx" is therefore an unexpected end, while "nope" is a failed literal.
    if (size_ - start < literal.size()) return fail(DeserializeError::unexpected_eos(size_));
    if (std::memcmp(data_ + start, literal.data(), literal.size()) != 0) {
        return fail(DeserializeError::expected_literal(std::string(literal), start));
    }
    index_ = start + literal.size();
    // Refuses "truex": the index is at 4 by now, and the error names the "x" found there.
    if (!delimited()) return fail_delimiter();
    // The first letter is enough, because read_value() passes only "true", "false" and "null".
    if (literal[0] == 'n') return emit(JsonToken::Kind::ValueNull, start);
    return emit_bool(start, literal[0] == 't');
}

// Needed for tokens that have no end mark of their own. Strings and brackets do without it, and
// whatever follows them is judged by the next step().
bool JsonTokenIterator::delimited() const noexcept {
    if (index_ == size_) return true;
    const unsigned char c = data_[index_];
    return is_ws(c) || c == ',' || c == '}' || c == ']';
}

std::unexpected<DeserializeError> JsonTokenIterator::fail(DeserializeError error) noexcept {
    // After an error the document is exhausted: every later call yields nothing.
    index_ = size_;
    // Drops all open containers, so that next() reports the end and not a second unexpected end.
    // Offsets in the error survive because callers compute them from index_ before this body runs.
    stack_.resize(1);
    return std::unexpected(std::move(error));
}

// Call only after delimited() returned false: that implies index_ is below size_, so the byte can
// be read.
std::unexpected<DeserializeError> JsonTokenIterator::fail_delimiter() noexcept {
    return fail(DeserializeError::unexpected_token(data_[index_], kExpectDelimiter, index_));
}

// The scan is loose: it takes digits, dots and exponents in whatever order they come. Text with a
// dot or exponent is left to parse_decimal_f64 to judge, while plain digits are converted here so
// that 64-bit integers stay exact.
TokenResult JsonTokenIterator::read_number(std::size_t start) {
    std::size_t i = start;
    const bool negative = data_[i] == '-';
    if (negative) ++i;
    const std::size_t digits_start = i;
    bool is_float = false;
    while (i < size_) {
        const unsigned char c = data_[i];
        if (is_digit(c)) {
            ++i;
        } else if (c == '.') {
            is_float = true;
            ++i;
        } else if (c == 'e' || c == 'E') {
            is_float = true;
            ++i;
            // A sign is part of the number only directly after the exponent letter; elsewhere it
            // ends the scan, so "1-2" stops at the minus and fails the delimiter check.
            if (i < size_ && (data_[i] == '+' || data_[i] == '-')) ++i;
        } else {
            break;
        }
    }
    // Must be set before delimited() runs, as that looks at the byte under index_.
    index_ = i;
    const std::string_view text(reinterpret_cast<const char*>(data_) + start, i - start);
    Number value = Number::pos_int(0);
    auto as_float = [&] {
        double f;
        if (!orv_kestro_types::primitive::parse_decimal_f64(text, f)) return false;
        value = Number::float_(f);
        return true;
    };

    if (is_float) {
        if (!as_float()) return fail(DeserializeError::invalid_number(start));
    } else if (i == digits_start) {
        // A minus sign with no digit after it, as in "-" or "-x".
        return fail(DeserializeError::invalid_number(start));
    } else {
        const std::size_t ndigits = i - digits_start;
        std::uint64_t magnitude = 0;
        bool overflow = false;
        // Sixteen digits reach at most 9999999999999999, far below the 64-bit limit, so this loop
        // needs no overflow checks.
        if (ndigits <= 16) {
            for (std::size_t k = digits_start; k < i; ++k) magnitude = magnitude * 10 + (data_[k] - '0');
        } else {
            for (std::size_t k = digits_start; k < i && !overflow; ++k) {
                // For 18446744073709551616 the first 19 digits fit, times ten gives
                // 18446744073709551610, and adding 6 passes the maximum by one.
                overflow =
                    __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                    __builtin_add_overflow(magnitude, static_cast<unsigned>(data_[k] - '0'), &magnitude);
            }
        }
        if (overflow) {
            // Parses the original text again, since magnitude is meaningless after an overflow.
            // The value becomes a float and may lose precision.
            if (!as_float()) return fail(DeserializeError::invalid_number(start));
        } else if (!negative) {
            value = Number::pos_int(magnitude);
        } else if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = Number::neg_int(-static_cast<std::int64_t>(magnitude));
        } else if (magnitude == 9223372036854775808ULL) {
            value = Number::neg_int(std::numeric_limits<std::int64_t>::min());
        } else {
            // Below the signed range but within 64 unsigned bits: -9223372036854775809 becomes a
            // float, rounded to the nearest double.
            value = Number::float_(-static_cast<double>(magnitude));
        }
    }
    // Checked after the conversion, so a malformed number is reported ahead of a bad character
    // behind it. In "12a" the number is fine and the error points to offset 2.
    if (!delimited()) return fail_delimiter();
    return emit_number(start, value);
}

// ---- PeekableTokens

TokenResult PeekableTokens::next() {
    // A stored result, error or end included, is handed out first and cleared, so that the
    // following call goes back to the reader.
    if (peeked_) {
        TokenResult r = std::move(*peeked_);
        peeked_.reset();
        return r;
    }
    return iter_.next();
}

// Repeated calls return the same stored result without advancing the reader. The reference holds
// only until next(), which moves the result out and clears it.
const TokenResult& PeekableTokens::peek() {
    if (!peeked_) peeked_.emplace(iter_.next());
    return *peeked_;
}

// ---- typed readers

std::expected<void, DeserializeError> expect_start_object(TokenResult token) {
    // A reader error keeps its own kind and offset. The end of the document and a wrong token both
    // give the same custom error without an offset.
    if (!token) return std::unexpected(std::move(token).error());
    if (token->has_value() && (*token)->kind == JsonToken::Kind::StartObject) return {};
    return std::unexpected(DeserializeError::custom("expected StartObject"));
}

// An empty optional means JSON null. The returned text is still escaped and views the input
// buffer, not the token, so it stays usable after the token is gone.
std::expected<std::optional<EscapedStr>, DeserializeError> expect_string_or_null(TokenResult token) {
    if (!token) return std::unexpected(std::move(token).error());
    if (token->has_value()) {
        if ((*token)->kind == JsonToken::Kind::ValueNull) return std::nullopt;
        if ((*token)->kind == JsonToken::Kind::ValueString) return (*token)->text;
    }
    return std::unexpected(DeserializeError::custom("expected ValueString or ValueNull"));
}

std::expected<std::optional<bool>, DeserializeError> expect_bool_or_null(TokenResult token) {
    if (!token) return std::unexpected(std::move(token).error());
    if (token->has_value()) {
        if ((*token)->kind == JsonToken::Kind::ValueNull) return std::nullopt;
        if ((*token)->kind == JsonToken::Kind::ValueBool) return (*token)->boolean;
    }
    return std::unexpected(DeserializeError::custom("expected ValueBool or ValueNull"));
}

std::expected<std::optional<Number>, DeserializeError> expect_number_or_null(TokenResult token) {
    if (!token) return std::unexpected(std::move(token).error());
    if (token->has_value()) {
        const JsonToken& t = **token;
        switch (t.kind) {
            case JsonToken::Kind::ValueNull:
                return std::nullopt;
            case JsonToken::Kind::ValueNumber:
                // Integers are finite by nature, so only floats are tested. Non-finite values are
                // accepted in string form alone.
                if (t.number.is_float() && !std::isfinite(t.number.to_f64_lossy())) {
                    return std::unexpected(
                        DeserializeError::custom("number must be finite").with_offset(t.offset.value));
                }
                return t.number;
            case JsonToken::Kind::ValueString: {
                auto text = t.text.to_unescaped();
                if (!text) {
                    return std::unexpected(DeserializeError::custom_source(
                                               "expected a valid string, escape was invalid",
                                               std::make_unique<EscapeError>(std::move(text).error()))
                                               .with_offset(t.offset.value));
                }
                auto value = orv_kestro_types::primitive::parse_f64(text->view());
                // Text that does not parse and text such as "1.5" that parses to a finite value
                // share one error: ordinary numbers must not be quoted.
                if (!value || std::isfinite(*value)) {
                    return std::unexpected(
                        DeserializeError::custom(
                            "only `Infinity`, `-Infinity`, `NaN` can represent a float as a "
                            "string but found `" +
                            std::string(text->view()) + "`")
                            .with_offset(t.offset.value));
                }
                return Number::float_(*value);
            }
            default:
                break;
        }
    }
    return std::unexpected(DeserializeError::custom("expected ValueString, ValueNumber, or ValueNull"));
}

std::expected<std::optional<orv_kestro_types::DateTime>, DeserializeError> expect_timestamp_or_null(
    TokenResult token, orv_kestro_types::TimestampFormat format) {
    using orv_kestro_types::DateTime;
    if (format == orv_kestro_types::TimestampFormat::EpochSeconds) {
        auto number = expect_number_or_null(std::move(token));
        if (!number) return std::unexpected(std::move(number).error());
        if (!*number) return std::nullopt;
        const double secs = (*number)->to_f64_lossy();
        // These checks are needed because expect_number_or_null() lets the strings "NaN" and
        // "Infinity" through, and neither is a point in time.
        if (std::isnan(secs)) return std::unexpected(DeserializeError::custom("NaN is not a valid epoch"));
        if (std::isinf(secs))
            return std::unexpected(DeserializeError::custom("infinity is not a valid epoch"));
        return DateTime::from_secs_f64(secs);
    }
    // The remaining formats are textual, so a number token is an error here, just as an ordinary
    // string is for epoch seconds.
    auto text = expect_string_or_null(std::move(token));
    if (!text) return std::unexpected(std::move(text).error());
    if (!*text) return std::nullopt;
    auto parsed = DateTime::from_str((*text)->as_escaped_str(), format);
    // The parser's own error is kept as the source, so the reason stays available below the
    // general message.
    if (!parsed) {
        return std::unexpected(DeserializeError::custom_source(
            "failed to parse timestamp",
            std::make_unique<orv_kestro_types::date_time::DateTimeParseError>(std::move(parsed).error())));
    }
    return *parsed;
}

}  // namespace orv_kestro_json::deserialize
