/*
 * Checks header names, header values and the map that holds them. Names are lowered when parsed
 * and values are screened for control bytes; the map keeps names in order of first arrival, each
 * with one or more values.
 */
#include "orv_kestro_types/header_map.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_types {
namespace {

// Both helpers read the result without checking it, so pass them only input that parses.
HeaderName name(std::string_view n) { return *HeaderName::parse(n); }
RawHeaderValue value(std::string v) { return *RawHeaderValue::from_bytes(std::move(v)); }

TEST(HeaderName, LowersCapitalsAndRefusesNonTokens) {
    EXPECT_EQ(name("Content-Type").as_str(), "content-type");
    EXPECT_EQ(name("X-Vlr_Id~1").as_str(), "x-vlr_id~1");
    for (std::string_view bad : {"", "a b", "a:b", "caf\xC3\xA9", "a\tb", "(x)", "a/b"}) {
        EXPECT_FALSE(HeaderName::parse(bad).has_value()) << bad;
    }
    // The longest accepted name has 65535 bytes.
    EXPECT_TRUE(HeaderName::parse(std::string(65535, 'a')).has_value());
    EXPECT_FALSE(HeaderName::parse(std::string(65536, 'a')).has_value());
}

TEST(RawHeaderValue, RefusesControlBytesButTabAndHighBytes) {
    struct Case {
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {"text/plain", true}, {"a\tb", true},  {"caf\xC3\xA9", true}, {"\xFF", true},
        {"", true},           {"a\nb", false}, {"a\rb", false},       {std::string("a\0b", 3), false},
        {"\x08", false},      {"\x1F", false}, {"\x7F", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RawHeaderValue::from_bytes(c.bytes).has_value(), c.ok) << c.bytes;
    }
}

TEST(HeaderMap, InsertAppendRemoveKeepOrder) {
    HeaderMap m;
    // append() tells whether the name was already there, and size() counts values, not names: two
    // under "a" and one under "b" make 3.
    EXPECT_FALSE(m.append(name("a"), value("1")));
    EXPECT_FALSE(m.append(name("b"), value("x")));
    EXPECT_TRUE(m.append(name("A"), value("2")));
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.debug(), R"({"a": ["1", "2"], "b": "x"})");

    // insert() drops all the earlier values but returns only the first, so "2" is gone.
    std::optional<RawHeaderValue> previous = m.insert(name("a"), value("3"));
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->bytes(), "1");
    EXPECT_EQ(m.debug(), R"({"a": "3", "b": "x"})");  // the name keeps its place

    EXPECT_EQ(m.get("B")->bytes(), "x");
    EXPECT_EQ(m.get("c"), nullptr);
    EXPECT_EQ(m.remove("A")->bytes(), "3");
    EXPECT_FALSE(m.remove("a"));
    EXPECT_EQ(m.debug(), R"({"b": "x"})");
}

// The flag hides a value in debug text only by replacing it; other values show bytes outside ASCII
// as hex escapes.
TEST(HeaderMap, DebugHidesSensitiveValuesAndEscapesBytes) {
    HeaderMap m;
    RawHeaderValue secret = value("Bearer abc");
    secret.set_sensitive(true);
    m.insert(name("authorization"), std::move(secret));
    m.insert(name("x-bin"), value("q\"\xFF"));
    EXPECT_EQ(m.debug(), R"({"authorization": Sensitive, "x-bin": "q\"\xff"})");
}

}  // namespace
}  // namespace orv_kestro_types
