/*
 * Pins down UTF-8 validation, lossy decoding, the escaped form of byte strings and the sharing of
 * storage between Bytes values. The validation cases run from one table, and a failing case prints
 * its input through escape_byte_string, because raw bad bytes would be unreadable in the log.
 */
#include "orv_kestro_types/utf8.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_types/bytes.hpp"

namespace orv_kestro_types {
namespace {

TEST(Utf8, FindsFirstBadByteAndSequenceLength) {
    struct Case {
        std::string_view bytes;
        // Nothing means valid input. Otherwise the first number counts the good bytes before the
        // fault and the second is the length of the bad sequence, absent when the input stops too
        // early: "ab\xE2\x82x" gives {2, 2}.
        std::optional<Utf8Error> want;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"plain ascii", std::nullopt},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},  // euro sign, emoji
        {"\xFF", Utf8Error{0, 1}},
        {"ab\xC3", Utf8Error{2, std::nullopt}},  // ends inside a sequence
        {"\xE2\x82", Utf8Error{0, std::nullopt}},
        {"ab\xE2\x82x", Utf8Error{2, 2}},
        {"\xC0\xAF", Utf8Error{0, 1}},          // overlong
        {"\xE0\x80\x80", Utf8Error{0, 1}},      // overlong three-byte form
        {"\xED\xA0\x80", Utf8Error{0, 1}},      // surrogate
        {"\xF4\x90\x80\x80", Utf8Error{0, 1}},  // above U+10FFFF
        {"a\x80", Utf8Error{1, 1}},             // lone continuation byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_utf8(c.bytes), c.want) << escape_byte_string(c.bytes);
    }
}

TEST(Utf8, LossyDecodingReplacesEachBadSequence) {
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(utf8_lossy("ok\xF0\x9F"), "ok\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Bytes, EscapedByteStringForm) {
    EXPECT_EQ(escape_byte_string("abc"), "b\"abc\"");
    // The explicit length of 9 keeps the bytes after the embedded NUL, where a plain C string
    // would end.
    EXPECT_EQ(escape_byte_string(std::string_view("q\"\\\n\r\t\0\x7f\xff", 9)),
              "b\"q\\\"\\\\\\n\\r\\t\\0\\x7f\\xff\"");
}

TEST(Bytes, CopiesShareOneBuffer) {
    Bytes a(std::string("hello world"));
    Bytes b = a;
    EXPECT_TRUE(a.shares_storage_with(b));
    // The text has 11 bytes, so the bound of 100 is cut back to its end.
    Bytes world = a.slice(6, 100);
    EXPECT_EQ(world, "world");
    EXPECT_TRUE(world.shares_storage_with(a));
}

}  // namespace
}  // namespace orv_kestro_types
