/*
 * Converts booleans, integers and floating-point values to text and back. Encoding uses the
 * shortest digits that read back to the same value, with fixed words for NaN and the infinities.
 * The parsers must consume the whole input and report failures with the name of the wanted type;
 * parse_f64 tries the fixed words first and leaves other text to parse_decimal_f64.
 */
#include "orv_kestro_types/primitive.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orv_kestro_types::primitive {
namespace {

template <class T>
std::string shortest(T value) {
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, result.ptr);
}

template <class T>
std::string encode_float(T value) {
    // NaN and infinities are handled first, since the ".0" rule below is meant for finite numbers.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // A float keeps a fraction or exponent so that it reads back as a float, not an integer.
    std::string text = shortest(value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

template <class T>
std::expected<T, PrimitiveParseError> parse_int(std::string_view text, std::string_view type_name) {
    // from_chars refuses a plus sign, so one is stripped here. The check for a following minus
    // keeps "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::unexpected(PrimitiveParseError(type_name));
    }
    T value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // Leftover characters count as failure, as do empty input and overflow: "12a" and, for i32,
    // "2147483648" are both rejected.
    if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
        return std::unexpected(PrimitiveParseError(type_name));
    }
    return value;
}

}  // namespace

std::string encode_f64(double value) { return encode_float(value); }

std::string Primitive::encode() const {
    return std::visit(
        [](auto v) -> std::string {
            using T = decltype(v);
            // bool needs its own branch because std::to_string would promote it and print 1 or 0.
            if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else if constexpr (std::is_floating_point_v<T>) {
                return encode_float(v);
            } else {
                return std::to_string(v);
            }
        },
        value_);
}

// Writes to out only on success, so a caller's value is untouched when this returns false.
bool parse_decimal_f64(std::string_view text, double& out) {
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '+') {
        rest.remove_prefix(1);
        if (!rest.empty() && rest.front() == '-') return false;
    }
    // from_chars can read forms such as "nan(...)", which the parenthesis test rules out.
    if (rest.empty() || rest.find('(') != std::string_view::npos) return false;
    double value = 0;
    const char* end = rest.data() + rest.size();
    const auto result = std::from_chars(rest.data(), end, value, std::chars_format::general);
    // Tested before the range error, because from_chars still reports where an out-of-range number
    // ended; "1e999x" is therefore refused while "1e999" goes on to strtod.
    if (result.ptr != end) return false;
    if (result.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: let strtod round it to an infinity, zero or a subnormal.
        const std::string copy(rest);
        value = std::strtod(copy.c_str(), nullptr);
    } else if (result.ec != std::errc()) {
        return false;
    }
    out = value;
    return true;
}

std::expected<bool, PrimitiveParseError> parse_bool(std::string_view text) {
    // Matching is exact: "True" and " true" are errors.
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(PrimitiveParseError("bool"));
}

std::expected<std::int32_t, PrimitiveParseError> parse_i32(std::string_view text) {
    return parse_int<std::int32_t>(text, "i32");
}

std::expected<std::int64_t, PrimitiveParseError> parse_i64(std::string_view text) {
    return parse_int<std::int64_t>(text, "i64");
}

std::expected<double, PrimitiveParseError> parse_f64(std::string_view text) {
    // These are the same spellings that encode_float writes, so encoded special values read back.
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    double value;
    if (!parse_decimal_f64(text, value)) return std::unexpected(PrimitiveParseError("f64"));
    return value;
}

}  // namespace orv_kestro_types::primitive
