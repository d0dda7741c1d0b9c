/*
 * Checks conversions that must either keep a number exactly or fail with a specific error, the
 * text forms of primitives and their readers, and the endpoint value with its builder. A Number
 * holds a non-negative integer, a negative integer or a float, and the conversion rules depend on
 * which one it holds.
 */
#include "orv_kestro_types/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orv_kestro_types/document.hpp"
#include "orv_kestro_types/endpoint.hpp"
#include "orv_kestro_types/primitive.hpp"

namespace orv_kestro_types {
namespace {

using primitive::Primitive;

// Integers are tested at both 32-bit limits and one step beyond each. Floats convert only when
// they are whole and in range: 2.0 passes, while 2.5, 3e9 and NaN fail. A float out of range gets
// the same message as one with a fraction, not "integer too large".
TEST(Number, ToI32) {
    EXPECT_EQ(*Number::pos_int(2147483647).try_into<std::int32_t>(), 2147483647);
    EXPECT_EQ(*Number::neg_int(-2147483648LL).try_into<std::int32_t>(), INT32_MIN);
    EXPECT_EQ(Number::pos_int(2147483648ULL).try_into<std::int32_t>().error().display(), "integer too large");
    EXPECT_EQ(Number::neg_int(-2147483649LL).try_into<std::int32_t>().error().display(), "integer too large");
    EXPECT_EQ(*Number::float_(2.0).try_into<std::int32_t>(), 2);
    EXPECT_EQ(Number::float_(2.5).try_into<std::int32_t>().error().display(),
              "cannot convert floating point number 2.5 into an integer");
    EXPECT_EQ(Number::float_(3e9).try_into<std::int32_t>().error().display(),
              "cannot convert floating point number 3000000000 into an integer");
    EXPECT_FALSE(Number::float_(std::nan("")).try_into<std::int32_t>().has_value());
}

TEST(Number, OtherWidthsFailWithTheirKind) {
    using K = number::TryFromNumberError::Kind;
    EXPECT_EQ(Number::neg_int(-1).try_into<std::uint64_t>().error().display(),
              "cannot convert negative integer -1 into an unsigned integer type");
    // What counts is the value, not the variant: a zero stored as a negative integer still fits an
    // unsigned type.
    EXPECT_EQ(*Number::neg_int(0).try_into<std::uint8_t>(), 0);
    EXPECT_EQ(Number::pos_int(256).try_into<std::uint8_t>().error().kind(), K::OutsideIntegerRange);
    // A double holds every integer up to 2^53 exactly, but 2^53 + 1 falls between two doubles, so
    // the conversion is refused instead of rounded.
    EXPECT_EQ(Number::pos_int((1ULL << 53) + 1).try_into<double>().error().display(),
              "cannot convert 9007199254740993u64 into a floating point type without precision loss");
    EXPECT_EQ(Number::neg_int(-(1LL << 53) - 1).try_into<double>().error().display(),
              "cannot convert -9007199254740993i64 into a floating point type without precision loss");
    EXPECT_EQ(*Number::pos_int(1ULL << 53).try_into<double>(), 9007199254740992.0);
    // 0.1 would change when narrowed to a float, while 0.5 is a power of two and survives
    // unchanged.
    EXPECT_EQ(Number::float_(0.1).try_into<float>().error().display(),
              "will not attempt to convert 0.1f64 into a f32");
    EXPECT_EQ(*Number::float_(0.5).try_into<float>(), 0.5f);
    // 2^63 saturates to the largest i64 but is not that value.
    EXPECT_EQ(Number::float_(9223372036854775808.0).try_into<std::int64_t>().error().kind(),
              K::FloatToIntegerLossyConversion);
    // -2^63 is exactly the smallest 64-bit integer, so unlike its positive twin it converts.
    EXPECT_EQ(*Number::float_(-9223372036854775808.0).try_into<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(Number::float_(-1.0).try_into<std::uint32_t>().error().kind(),
              K::FloatToIntegerLossyConversion);
}

// Floats are written with the fewest digits that identify them in their own width, so 0.1f reads
// "0.1" and not its longer value as a double. Whole values keep ".0", negative zero keeps its
// sign, and the special values use the words NaN and Infinity.
TEST(Primitive, TextForms) {
    const std::pair<Primitive, std::string_view> cases[] = {
        {Primitive(std::int8_t{-128}), "-128"},
        {Primitive(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
        {Primitive(false), "false"},
        {Primitive(true), "true"},
        {Primitive(std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {Primitive(std::numeric_limits<double>::infinity()), "Infinity"},
        {Primitive(-std::numeric_limits<float>::infinity()), "-Infinity"},
        {Primitive(0.1), "0.1"},
        {Primitive(0.1f), "0.1"},
        {Primitive(2.0), "2.0"},
        {Primitive(-0.0), "-0.0"},
        {Primitive(1e300), "1e+300"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(value.encode(), text);
    EXPECT_EQ(Number::neg_int(-5).encode(), "-5");
    EXPECT_EQ(Number::float_(-std::numeric_limits<double>::infinity()).encode(), "-Infinity");
}

TEST(Primitive, Readers) {
    EXPECT_EQ(*primitive::parse_i32("+7"), 7);
    EXPECT_EQ(*primitive::parse_i32("-2147483648"), INT32_MIN);
    // The whole text must be one decimal number with at most one sign. Spaces are not trimmed, and
    // 2147483648 is one past the limit.
    for (std::string_view bad : {"2147483648", "", "7 ", "+", "-", "+-1", " 7", "0x10"}) {
        auto r = primitive::parse_i32(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().display(), "failed to parse input as i32");
    }
    EXPECT_EQ(*primitive::parse_f64("Infinity"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*primitive::parse_f64("-Infinity"), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(*primitive::parse_f64("NaN")));
    EXPECT_EQ(*primitive::parse_f64("+1.5e3"), 1500.0);
    // Doubles out of range are not errors here: too large becomes infinity and too small becomes
    // zero, whereas integers out of range are refused.
    EXPECT_EQ(*primitive::parse_f64("1e400"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*primitive::parse_f64("1e-400"), 0.0);
    EXPECT_EQ(primitive::parse_f64("1.5x").error().display(), "failed to parse input as f64");
    EXPECT_FALSE(primitive::parse_f64("").has_value());
    EXPECT_EQ(*primitive::parse_bool("true"), true);
    EXPECT_FALSE(primitive::parse_bool("True").has_value());
}

// A repeated header name collects its values in call order instead of replacing them. A
// default-made endpoint has an empty URL, but the builder insists that one be set.
TEST(EndpointValue, BuilderAndDefaults) {
    EXPECT_TRUE(Endpoint().url().empty());
    auto e = Endpoint::builder()
                 .url("https://svc.example.com")
                 .header("x-a", "1")
                 .header("x-a", "2")
                 .property("authSchemes", Document(Document::Array{Document("sigv4")}))
                 .build();
    EXPECT_EQ(e.url(), "https://svc.example.com");
    EXPECT_EQ(e.headers().at("x-a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(e.debug(),
              "Endpoint { url: \"https://svc.example.com\", headers: {\"x-a\": [\"1\", \"2\"]}, properties: "
              "{\"authSchemes\": Array([String(\"sigv4\")])} }");
}

// Leaving out url() ends the process with a message, so nothing is returned to be checked.
TEST(EndpointValueDeathTest, BuildWithoutUrl) {
    EXPECT_DEATH((void)Endpoint::builder().build(), "URL was unset");
}

// An empty URL comes from configuration (an empty endpoint variable), not from a resolver's bug:
// it is a value, and applying it to a request fails there.
TEST(EndpointValue, AnEmptyUrlIsAValue) { EXPECT_EQ(Endpoint::builder().url("").build().url(), ""); }

}  // namespace
}  // namespace orv_kestro_types
