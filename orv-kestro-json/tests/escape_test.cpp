/*
 * Pins the exact text that escaping, unescaping and the JSON writer produce, including the wording
 * of each error. The escape and unescape tests also compare data pointers, so input that needs no
 * change must come back as a view of the caller's bytes. The writer test builds documents in one
 * string and compares them whole, which ties escaping to commas and brackets.
 */
#include "orv_kestro_json/escape.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_json/serialize.hpp"

namespace orv_kestro_json {
namespace {

TEST(Escape, EscapesExactlyControlsQuoteAndBackslash) {
    const std::string input = std::string("a\"b\\c\t") + '\x01';
    EXPECT_EQ(escape_json_string(input).view(), "a\\\"b\\\\c\\t\\u0001");
    EXPECT_EQ(escape_json_string("\b\f\n\r\x1f").view(), "\\b\\f\\n\\r\\u001f");
    for (std::string_view unchanged : {"a/b", "\xc3\xa9", "\x7f", ""}) {
        auto out = escape_json_string(unchanged);
        EXPECT_TRUE(out.is_borrowed()) << unchanged;
        EXPECT_EQ(out.view().data(), unchanged.data());
    }
    // The explicit length keeps the NUL; a view built from the bare literal would stop before it
    // and be empty.
    EXPECT_EQ(escape_json_string(std::string_view("\0", 1)).view(), "\\u0000");
}

struct UnescapeCase {
    std::string_view escaped;
    std::string_view result;  // or the error display
    bool ok;
};

TEST(Unescape, EscapesAndErrors) {
    // The first row joins its surrogates as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes
    // in UTF-8. After a high surrogate the rows expect six more bytes, so a lone x ends too early
    // while abcdef is quoted back. Literals are split where a hex digit follows, since \xa9A would
    // be read as one escape.
    const UnescapeCase cases[] = {
        {"\\ud83d\\ude00", "\xf0\x9f\x98\x80", true},
        {"a\\\"\\/\\\\\\b\\f\\n\\r\\tz", "a\"/\\\b\f\n\r\tz", true},
        {"\\u00e9\\u0041\\u20AC",
         "\xc3\xa9"
         "A"
         "\xe2\x82\xac",
         true},
        {"x\\u0000y", std::string_view("x\0y", 3), true},
        {"\\ud83dx", "unexpected end of string", false},
        {"\\ud83d\\u0041", "invalid surrogate pair: \\uD83D\\u0041", false},
        {"\\ud83dabcdef", "expected a UTF-16 surrogate pair, but got abcdef as the low word", false},
        {"\\ud83d\xc3\xa9"
         "abcd",
         "expected a UTF-16 surrogate pair, but got \xc3\xa9"
         "abcd as the low word",
         false},
        {"\\ud83d\\u\xc3\xa9"
         "ab",
         "invalid JSON Unicode escape: \\u\xc3\xa9"
         "ab",
         false},
        {"\\uab\xe2\x82\xac", "invalid UTF-8 codepoint in JSON string", false},
        {"\\ude00", "invalid JSON Unicode escape: \\ude00", false},
        {"\\u12G4", "invalid JSON Unicode escape: \\u12G4", false},
        {"\\u12", "unexpected end of string", false},
        {"\\x", "invalid JSON escape: \\x", false},
        // The message names the whole character after the backslash, never a part of it.
        {"\\\xc3\xa9", "invalid JSON escape: \\\xc3\xa9", false},
        {"a\\\xe2\x82\xac", "invalid JSON escape: \\\xe2\x82\xac", false},
        {"\\\xf0\x9f\x98\x80z", "invalid JSON escape: \\\xf0\x9f\x98\x80", false},
        {"\\\xc3", "invalid UTF-8 codepoint in JSON string", false},
        {"\\\xff", "invalid UTF-8 codepoint in JSON string", false},
        {"abc\\", "unexpected end of string", false},
    };
    for (const auto& c : cases) {
        auto r = unescape_json_string(c.escaped);
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << c.escaped << ": " << r.error().display();
            EXPECT_EQ(r->view(), c.result);
        } else {
            // ASSERT leaves the test here, so error() is not read from a result that holds a
            // value.
            ASSERT_FALSE(r.has_value()) << c.escaped;
            EXPECT_EQ(r.error().display(), c.result) << c.escaped;
        }
    }
    const std::string_view plain = "no escapes here";
    auto borrowed = unescape_json_string(plain);
    EXPECT_TRUE(borrowed->is_borrowed());
    EXPECT_EQ(borrowed->view().data(), plain.data());
}

TEST(Writer, CompactDocuments) {
    using orv_kestro_types::Number;
    using namespace serialize;
    std::string out;
    JsonObjectWriter(out).finish();
    EXPECT_EQ(out, "{}");

    out.clear();
    JsonObjectWriter doc(out);
    doc.key("a\"b").string("x\ny");
    {
        auto arr = doc.key("list").start_array();
        arr.value().number(Number::neg_int(-5));
        // 2^64 - 1 must keep every digit; going through a double would round it to
        // 18446744073709551616.
        arr.value().number(Number::pos_int(18446744073709551615ULL));
        arr.value().number(Number::float_(1.0e300));
        // JSON has no literal for NaN or infinity, so the writer puts them out as strings.
        arr.value().number(Number::float_(std::numeric_limits<double>::quiet_NaN()));
        arr.value().number(Number::float_(-std::numeric_limits<double>::infinity()));
        arr.value().start_array().finish();
        arr.finish();
    }
    auto inner = doc.key("o").start_object();
    inner.key("t").boolean(true);
    inner.key("n").null();
    inner.key("p").string("a/b \xc3\xa9");
    // The inner object is closed before the outer one, because both write to the same string in
    // call order.
    inner.finish();
    doc.finish();
    EXPECT_EQ(out,
              "{\"a\\\"b\":\"x\\ny\",\"list\":[-5,18446744073709551615,1e+300,\"NaN\",\"-Infinity\",[]],"
              "\"o\":{\"t\":true,\"n\":null,\"p\":\"a/b \xc3\xa9\"}}");
}

}  // namespace
}  // namespace orv_kestro_json
