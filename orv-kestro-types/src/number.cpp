/*
 * Converts a Number, held as a PosInt, a NegInt or a Float, to built-in types and to text. The
 * checked conversion refuses any value the target could not hold exactly and reports why through
 * TryFromNumberError, while to_f64_lossy simply rounds. Error text carries the offending value
 * where there is one, with doubles written out in plain decimal. Encoding a Float is left to the
 * primitive module, so numbers and primitives share one float format.
 */
#include "orv_kestro_types/number.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "orv_kestro_types/primitive.hpp"

namespace orv_kestro_types::number {
namespace {

// The ordinary decimal form of a double: the shortest round-trip digits written out without an exponent.
std::string display_f64(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Scientific form gives the digits and the exponent separately, so the point can be placed by
    // hand. For 1500 it yields "1.5e+03": digits "15", exp 3, point 4.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr);
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
    // for it to read.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
    // digits d0 d1 d2 ... represent d0.d1d2... x 10^exp
    const int point = exp + 1;  // digits before the decimal point
    // The value is below 1. For 0.00125 the digits are "125" and exp is -3, so point is -2 and two
    // zeros go after "0.".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // The digits end at or before the point, so zeros fill the gap: "15" with point 4 becomes
        // "1500". No ".0" is added.
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        // The point falls among the digits: 12.5 has digits "125" and point 2.
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// True when the double is an integer in [lo, hi) for the target type T.
template <class T>
bool float_fits(double f) {
    if (!std::isfinite(f) || std::trunc(f) != f) return false;
    // digits leaves out the sign bit, so int8_t gives 7 and the range [-128, 128). The upper bound
    // is a power of two, which a double holds exactly; the maximum of int64_t would round up to
    // 2^63 and let that value through, hence the strict comparison.
    constexpr int bits = std::numeric_limits<T>::digits;
    const double hi = std::ldexp(1.0, bits);
    const double lo = std::is_signed_v<T> ? -hi : 0.0;
    return f >= lo && f < hi;
}

}  // namespace

std::string TryFromNumberError::display() const {
    // Each case reads the payload type that try_into stores for that kind; std::get throws if the
    // two disagree.
    switch (kind_) {
        case Kind::OutsideIntegerRange:
            return "integer too large";
        case Kind::U64ToFloatLossyConversion:
            return "cannot convert " + std::to_string(std::get<std::uint64_t>(payload_)) +
                   "u64 into a floating point type without precision loss";
        case Kind::I64ToFloatLossyConversion:
            return "cannot convert " + std::to_string(std::get<std::int64_t>(payload_)) +
                   "i64 into a floating point type without precision loss";
        case Kind::F64ToF32LossyConversion:
            return "will not attempt to convert " + display_f64(std::get<double>(payload_)) +
                   "f64 into a f32";
        case Kind::FloatToIntegerLossyConversion:
            return "cannot convert floating point number " + display_f64(std::get<double>(payload_)) +
                   " into an integer";
        case Kind::NegativeToUnsignedLossyConversion:
            return "cannot convert negative integer " + std::to_string(std::get<std::int64_t>(payload_)) +
                   " into an unsigned integer type";
    }
    return {};
}

std::string TryFromNumberError::debug() const {
    // Indexed by the numeric value of the kind, so the order here must follow the enum. The first
    // name already contains its detail, because that kind carries no payload.
    static constexpr const char* kNames[] = {"OutsideIntegerRange(TryFromIntError(()))",
                                             "U64ToFloatLossyConversion",
                                             "I64ToFloatLossyConversion",
                                             "F64ToF32LossyConversion",
                                             "FloatToIntegerLossyConversion",
                                             "NegativeToUnsignedLossyConversion"};
    std::string kind = kNames[static_cast<int>(kind_)];
    if (kind_ != Kind::OutsideIntegerRange) {
        kind += "(" + std::visit([](auto v) { return debug::to_string(v); }, payload_) + ")";
    }
    return "TryFromNumberError { kind: " + kind + " }";
}

// Integers beyond 2^53 may be rounded to a nearby double.
double Number::to_f64_lossy() const noexcept {
    return std::visit([](auto v) { return static_cast<double>(v.value); }, value_);
}

template <class T>
requires(std::integral<T> || std::floating_point<T>) &&
    (!std::same_as<T, bool>)std::expected<T, TryFromNumberError> Number::try_into() const {
    using K = TryFromNumberError::Kind;
    // Takes the payload next to the kind so that the error can later show the rejected value.
    auto fail = [](K kind, TryFromNumberError::Payload payload) {
        return std::unexpected(TryFromNumberError(kind, payload));
    };
    if constexpr (std::is_floating_point_v<T>) {
        // Integers up to 2^mantissa-digits convert exactly.
        constexpr std::uint64_t exact = std::uint64_t{1} << std::numeric_limits<T>::digits;
        if (auto* p = std::get_if<PosInt>(&value_)) {
            // For float the limit is 2^24, so 16777216 converts and 16777217 fails. The test is on
            // size alone: 16777218 is refused too, although a float could hold it.
            if (p->value > exact) return fail(K::U64ToFloatLossyConversion, p->value);
            return static_cast<T>(p->value);
        }
        if (auto* n = std::get_if<NegInt>(&value_)) {
            // Negating in unsigned arithmetic avoids signed overflow: the lowest int64_t value
            // gives a magnitude of 2^63.
            const std::uint64_t magnitude =
                n->value < 0 ? 0 - static_cast<std::uint64_t>(n->value) : n->value;
            if (magnitude > exact) return fail(K::I64ToFloatLossyConversion, n->value);
            return static_cast<T>(n->value);
        }
        const double f = std::get<Float>(value_).value;
        if constexpr (std::is_same_v<T, float>) {
            // The round trip through float must give the same double, so 0.5 passes and 0.1 fails.
            // NaN is exempted because it never equals itself and would otherwise be rejected;
            // infinities pass the comparison.
            if (!std::isnan(f) && static_cast<double>(static_cast<float>(f)) != f) {
                return fail(K::F64ToF32LossyConversion, f);
            }
        }
        return static_cast<T>(f);
    } else {
        if (auto* p = std::get_if<PosInt>(&value_)) {
            // Comparing as uint64_t avoids mixing signed and unsigned operands. 300 into uint8_t
            // fails here.
            if (p->value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                return fail(K::OutsideIntegerRange, std::monostate{});
            }
            return static_cast<T>(p->value);
        }
        if (auto* n = std::get_if<NegInt>(&value_)) {
            if constexpr (std::is_unsigned_v<T>) {
                // The sign must be checked before the cast below: -1 would become 2^64 - 1 and
                // pass the range test for uint64_t. A NegInt holding zero or more is still
                // converted if it fits.
                if (n->value < 0) return fail(K::NegativeToUnsignedLossyConversion, n->value);
                if (static_cast<std::uint64_t>(n->value) > std::numeric_limits<T>::max()) {
                    return fail(K::OutsideIntegerRange, std::monostate{});
                }
            } else {
                if (n->value < std::numeric_limits<T>::min() || n->value > std::numeric_limits<T>::max()) {
                    return fail(K::OutsideIntegerRange, std::monostate{});
                }
            }
            return static_cast<T>(n->value);
        }
        const double f = std::get<Float>(value_).value;
        // Checked before the cast because converting an out-of-range double to an integer is
        // undefined. 3.0 converts, while 3.5, NaN and 256.0 into uint8_t all give the same
        // lossy-conversion error, not the integer-range one.
        if (!float_fits<T>(f)) return fail(K::FloatToIntegerLossyConversion, f);
        return static_cast<T>(f);
    }
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here. A new target type needs its own line.
template std::expected<std::int8_t, TryFromNumberError> Number::try_into<std::int8_t>() const;
template std::expected<std::int16_t, TryFromNumberError> Number::try_into<std::int16_t>() const;
template std::expected<std::int32_t, TryFromNumberError> Number::try_into<std::int32_t>() const;
template std::expected<std::int64_t, TryFromNumberError> Number::try_into<std::int64_t>() const;
template std::expected<std::uint8_t, TryFromNumberError> Number::try_into<std::uint8_t>() const;
template std::expected<std::uint16_t, TryFromNumberError> Number::try_into<std::uint16_t>() const;
template std::expected<std::uint32_t, TryFromNumberError> Number::try_into<std::uint32_t>() const;
template std::expected<std::uint64_t, TryFromNumberError> Number::try_into<std::uint64_t>() const;
template std::expected<float, TryFromNumberError> Number::try_into<float>() const;
template std::expected<double, TryFromNumberError> Number::try_into<double>() const;

std::string Number::encode() const {
    // Integers print without a point, while a Float of 1.0 prints as "1.0", so the two remain
    // distinct in the output.
    if (auto* p = std::get_if<PosInt>(&value_)) return std::to_string(p->value);
    if (auto* n = std::get_if<NegInt>(&value_)) return std::to_string(n->value);
    return primitive::encode_f64(std::get<Float>(value_).value);
}

void Number::debug_fmt(debug::Formatter& f) const {
    if (auto* p = std::get_if<PosInt>(&value_)) return f.debug_tuple("PosInt").field(p->value).finish();
    if (auto* n = std::get_if<NegInt>(&value_)) return f.debug_tuple("NegInt").field(n->value).finish();
    f.debug_tuple("Float").field(std::get<Float>(value_).value).finish();
}

}  // namespace orv_kestro_types::number
