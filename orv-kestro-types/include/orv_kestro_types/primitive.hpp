// Text forms of primitive values (query values, JSON numbers) and the primitive readers (XML replies).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types::primitive {

/// A primitive value in its tagged form; `encode` gives its wire text.
class Primitive {
public:
    using Value = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint64_t,
                               float, double>;
    template <class T>
    requires std::is_constructible_v<Value, T>
    explicit Primitive(T value) : value_(std::in_place_type<T>, value) {}

    /// "true"/"false"; integers in decimal; floats "NaN", "Infinity", "-Infinity" or the shortest text
    /// that reads back as the same value.
    std::string encode() const;

private:
    Value value_;
};

std::string encode_f64(double value);

/// A text that is not a value of the named primitive type.
class PrimitiveParseError final : public ErrorBase<PrimitiveParseError> {
public:
    explicit PrimitiveParseError(std::string_view type_name) : type_name_(type_name) {}
    std::string_view type_name() const noexcept { return type_name_; }
    std::string display() const override { return "failed to parse input as " + std::string(type_name_); }
    std::string debug() const override { return "PrimitiveParseError(\"" + std::string(type_name_) + "\")"; }

private:
    std::string_view type_name_;
};

std::expected<bool, PrimitiveParseError> parse_bool(std::string_view text);
/// An optional sign and one or more decimal digits; nothing else, no overflow.
std::expected<std::int32_t, PrimitiveParseError> parse_i32(std::string_view text);
std::expected<std::int64_t, PrimitiveParseError> parse_i64(std::string_view text);
/// "NaN", "Infinity" and "-Infinity" exactly, else the decimal floating-point syntax.
std::expected<double, PrimitiveParseError> parse_f64(std::string_view text);

/// Correctly rounded decimal-to-double conversion of the whole text: an optional "+" or "-", digits with
/// at most one ".", at least one digit, an optional exponent; also "inf", "infinity" and "nan" in any
/// case. Out-of-range magnitudes give an infinity or zero. False when the text is not such a number.
bool parse_decimal_f64(std::string_view text, double& out);

}  // namespace orv_kestro_types::primitive
