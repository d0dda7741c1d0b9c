// Number: the untyped number of JSON documents, and its checked conversions into fixed-width types.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types::number {

class TryFromNumberError final : public ErrorBase<TryFromNumberError> {
public:
    enum class Kind : std::uint8_t {
        OutsideIntegerRange,
        U64ToFloatLossyConversion,
        I64ToFloatLossyConversion,
        F64ToF32LossyConversion,
        FloatToIntegerLossyConversion,
        NegativeToUnsignedLossyConversion,
    };
    using Payload = std::variant<std::monostate, std::uint64_t, std::int64_t, double>;

    TryFromNumberError(Kind kind, Payload payload) : kind_(kind), payload_(payload) {}
    Kind kind() const noexcept { return kind_; }
    const Payload& payload() const noexcept { return payload_; }
    std::string display() const override;
    std::string debug() const override;

private:
    Kind kind_;
    Payload payload_;
};

/// `PosInt` (unsigned 64-bit), `NegInt` (signed 64-bit, for negative values) or `Float`.
class Number {
public:
    struct PosInt {
        std::uint64_t value;
        friend bool operator==(PosInt, PosInt) = default;
    };
    struct NegInt {
        std::int64_t value;
        friend bool operator==(NegInt, NegInt) = default;
    };
    struct Float {
        double value;
        friend bool operator==(Float, Float) = default;
    };
    using Value = std::variant<PosInt, NegInt, Float>;

    constexpr Number(PosInt v) noexcept : value_(v) {}
    constexpr Number(NegInt v) noexcept : value_(v) {}
    constexpr Number(Float v) noexcept : value_(v) {}
    static constexpr Number pos_int(std::uint64_t v) noexcept { return Number(PosInt{v}); }
    static constexpr Number neg_int(std::int64_t v) noexcept { return Number(NegInt{v}); }
    static constexpr Number float_(double v) noexcept { return Number(Float{v}); }

    const Value& value() const noexcept { return value_; }
    bool is_pos_int() const noexcept { return std::holds_alternative<PosInt>(value_); }
    bool is_neg_int() const noexcept { return std::holds_alternative<NegInt>(value_); }
    bool is_float() const noexcept { return std::holds_alternative<Float>(value_); }

    /// The value as a double, whatever its kind (integers may lose precision).
    double to_f64_lossy() const noexcept;

    /// Checked conversion: fails unless the value survives the conversion unchanged.
    template <class T>
    requires(std::integral<T> || std::floating_point<T>) &&
        (!std::same_as<T, bool>)std::expected<T, TryFromNumberError> try_into() const;

    /// The wire text: integers in decimal, floats by the primitive text form.
    std::string encode() const;
    /// `PosInt(1)`, `NegInt(-1)`, `Float(1.5)`.
    void debug_fmt(debug::Formatter& f) const;
    std::string debug() const { return debug::to_string(*this); }

    friend bool operator==(const Number&, const Number&) = default;

private:
    Value value_;
};

}  // namespace orv_kestro_types::number

namespace orv_kestro_types {
using number::Number;
}  // namespace orv_kestro_types
