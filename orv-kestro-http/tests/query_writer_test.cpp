/*
 * Checks the text that the body, parameter and list writers append to a shared string. The body
 * test follows that string step by step, showing that creating a writer adds nothing. The list
 * tests cover element names, the form of an empty list and how indexes advance when elements write
 * nothing. Writers built directly on an empty string leave a leading "&", which the expected texts
 * include.
 */
#include "orv_kestro_http/query_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv_kestro_http::query_writer {
namespace {

using orv_kestro_types::number::Number;

TEST(QueryBodyWriter, HeadThenMembersWithEncodedValues) {
    std::string out;
    auto body = QueryBodyWriter::start(out, "Assume Role", "2011-06-15");
    EXPECT_EQ(out, "Action=Assume%20Role&Version=2011-06-15");
    auto role = body.param("Role.Arn");
    EXPECT_EQ(out, "Action=Assume%20Role&Version=2011-06-15");  // nothing until a value is written
    // Only the value is encoded; the dot in the name "Role.Arn" is written as given.
    role.write_text(":/+=&\xc3\xa9 ~");
    body.param("Empty").write_text("");
    EXPECT_EQ(out, "Action=Assume%20Role&Version=2011-06-15&Role.Arn=%3A%2F%2B%3D%26%C3%A9%20~&Empty=");
}

// Covers both ends of the integer ranges, a negative-kind zero that prints without a sign, and the
// non-finite floats, which are written as words.
TEST(QueryParamWriter, NumbersInTheirTextForms) {
    const std::pair<Number, std::string_view> cases[] = {
        {Number::pos_int(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Number::neg_int(0), "0"},
        {Number::neg_int(-3600), "-3600"},
        {Number::neg_int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Number::float_(1.5), "1.5"},
        {Number::float_(std::nan("")), "NaN"},
        {Number::float_(INFINITY), "Infinity"},
        {Number::float_(-INFINITY), "-Infinity"},
    };
    for (const auto& [number, text] : cases) {
        std::string out;
        QueryParamWriter(out, "N").write_number(number);
        EXPECT_EQ(out, "&N=" + std::string(text)) << number.debug();
    }
}

// Indexes start at 1. A list without elements gives "&L=" whether flat or not, so the receiver can
// tell an empty list from an absent one. That pair comes from close(), which adds nothing once an
// element was taken.
TEST(QueryParamList, ElementNamesAndTheEmptyForm) {
    struct Case {
        bool flat;
        std::optional<std::string_view> member;
        int elements;
        std::string_view expected;
    };
    const Case cases[] = {
        {false, std::nullopt, 2, "&L.member.1=v&L.member.2=v"},
        {false, "entry", 2, "&L.entry.1=v&L.entry.2=v"},
        {true, std::nullopt, 2, "&L.1=v&L.2=v"},
        {false, std::nullopt, 0, "&L="},
        {true, std::nullopt, 0, "&L="},
    };
    for (const auto& c : cases) {
        std::string out;
        auto list = QueryParamWriter(out, "L").begin_list(c.flat, c.member);
        for (int i = 0; i < c.elements; ++i) list.next_entry().write_text("v");
        list.close();
        EXPECT_EQ(out, c.expected);
    }
}

// An element that writes nothing still takes its index, and the list is then not empty.
TEST(QueryParamList, SilentElementsLeaveGapsAndNoEmptyForm) {
    std::string out;
    auto list = QueryParamWriter(out, "PolicyArns").begin_list(false);
    (void)list.next_entry();
    list.next_entry().child("arn").write_text("a");
    list.close();
    EXPECT_EQ(out, "&PolicyArns.member.2.arn=a");

    std::string silent;
    auto quiet = QueryParamWriter(silent, "P").begin_list(false);
    (void)quiet.next_entry();
    quiet.close();
    EXPECT_EQ(silent, "");
}

// Eleven silent elements use up 1 to 11, so the first one that writes is "K.12". This pins
// multi-digit indexes.
TEST(QueryParamList, IndexesPastNineAreDecimal) {
    std::string out;
    auto list = QueryParamWriter(out, "K").begin_list(true);
    for (int i = 0; i < 11; ++i) (void)list.next_entry();
    list.next_entry().write_text("x");
    EXPECT_EQ(out, "&K.12=x");
}

}  // namespace
}  // namespace orv_kestro_http::query_writer
