/*
 * Fixes the debug text of values in its two layouts: compact on one line, and pretty with
 * four-space indents and a comma after each item. A type joins in through a debug_fmt member that
 * names its fields to a builder, and nested values are written by the same rules.
 */
#include "orv_kestro_types/debug.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orv_kestro_types::debug {
namespace {

struct Point {
    int x;
    std::optional<std::string> label;
    void debug_fmt(Formatter& f) const {
        f.debug_struct("Point").field("x", x).field("label", label).finish();
    }
};

TEST(Debug, CompactForms) {
    EXPECT_EQ(to_string(Point{1, "a"}), "Point { x: 1, label: Some(\"a\") }");
    EXPECT_EQ(to_string(Point{-2, std::nullopt}), "Point { x: -2, label: None }");
    EXPECT_EQ(to_string(std::vector<int>{}), "[]");
    EXPECT_EQ(to_string(std::vector<int>{1, 2}), "[1, 2]");
    EXPECT_EQ(to_string(std::map<std::string, int>{{"a", 1}, {"b", 2}}), "{\"a\": 1, \"b\": 2}");
    EXPECT_EQ(to_string(Raw{"Standard"}), "Standard");
    // Builders append to the string given to the formatter, so successive writes line up in it.
    // Without fields, finish() leaves the bare name with no brackets.
    std::string out;
    Formatter f(out);
    f.debug_tuple("Empty").finish();
    f.write_str("|");
    f.debug_struct("Unit").finish();
    EXPECT_EQ(out, "Empty|Unit");
}

TEST(Debug, PrettyForms) {
    EXPECT_EQ(to_pretty_string(std::vector<Raw>{Raw{"Standard"}}), "[\n    Standard,\n]");
    EXPECT_EQ(to_pretty_string(Point{1, "a"}),
              "Point {\n    x: 1,\n    label: Some(\n        \"a\",\n    ),\n}");
    EXPECT_EQ(to_pretty_string(std::vector<int>{}), "[]");
}

// A duration uses the largest unit whose whole part is not zero, so 1500us reads 1.5ms; zero falls
// to 0ns. Whole doubles keep ".0", which tells them from integers.
TEST(Debug, ScalarsTextsAndDurations) {
    using namespace std::chrono_literals;
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {to_string(true), "true"},
        {to_string(2.5), "2.5"},
        {to_string(2.0), "2.0"},
        {to_string(std::string("tab\there \"q\" \\ \x01")), "\"tab\\there \\\"q\\\" \\\\ \\u{1}\""},
        {duration_text(2s), "2s"},
        {duration_text(1500ms), "1.5s"},
        {duration_text(1s + 1ns), "1.000000001s"},
        {duration_text(250ms), "250ms"},
        {duration_text(1500us), "1.5ms"},
        {duration_text(7ns), "7ns"},
        {duration_text(0ns), "0ns"},
        {to_string(std::chrono::system_clock::time_point(10s)), "SystemTime { tv_sec: 10, tv_nsec: 0 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace orv_kestro_types::debug
