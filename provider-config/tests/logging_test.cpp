/*
 * Tests the logging section from field readers to written JSON, using small builders in place of a
 * JSON parser. The tables cover accepted spellings, defaults and reasons for rejection. Two
 * further tests install a capturing subscriber to check which events a rejection emits and how
 * much of the text they quote. The last one compares the serialized text, so the order of keys
 * matters too.
 */
#include "provider_config/logging.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orv_kestro_types/tracing.hpp"

namespace provider_config {
namespace {

JsonValue str(std::string s) {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    v.text = std::move(s);
    return v;
}
// Takes a list of members rather than a map, so a test can repeat a key and choose the order.
JsonValue obj(std::vector<JsonMember> members) {
    JsonValue v;
    v.kind = JsonValue::Kind::Object;
    v.members = std::move(members);
    return v;
}
JsonValue null_value() { return JsonValue{}; }
// The text "3" would be a valid level in a string, so a rejection of this value can only come from
// its kind.
JsonValue number() {
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    v.text = "3";
    return v;
}

TEST(ReadLogLevel, NamesAnyCaseAndDigits) {
    // An empty level means that a FieldFault is expected. The long row of nines is refused at its
    // first digit, because 9 is already above 5, so its length never matters.
    struct Case {
        std::string text;
        std::optional<LogLevel> level;
    } cases[] = {
        {"WARN", LogLevel::Warn}, {"trace", LogLevel::Trace},
        {"3", LogLevel::Info},    {"+5", LogLevel::Trace},
        {"01", LogLevel::Error},  {"2", LogLevel::Warn},
        {"4", LogLevel::Debug},   {"0", std::nullopt},
        {"6", std::nullopt},      {"warning", std::nullopt},
        {" info", std::nullopt},  {"+", std::nullopt},
        {"-1", std::nullopt},     {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_log_level(str(c.text));
        if (c.level) {
            // Asserted first because std::get throws if the variant holds the other alternative.
            ASSERT_TRUE(std::holds_alternative<LogLevel>(got)) << c.text;
            EXPECT_EQ(std::get<LogLevel>(got), *c.level) << c.text;
        } else {
            EXPECT_TRUE(std::holds_alternative<FieldFault>(got)) << c.text;
        }
    }
    // A number is refused even though the string "3" is accepted, and the fault carries the text
    // describing the expected form.
    EXPECT_EQ(std::get<FieldFault>(read_log_level(number())).expected,
              "Log level - trace, debug, info, warn, error");
}

TEST(ReadLogDetails, SectionsAndDefaults) {
    // An empty expected value means that the whole section is refused. In the term row with file
    // keys, the interval "bad" does no harm because it is never read. The row with two equal
    // levels shows that a repeat is refused even when the values agree.
    struct Case {
        const char* name;
        JsonValue value;
        std::optional<LogDetails> expected;
    } cases[] = {
        {"file defaults", obj({{"log_type", str("file")}, {"log_file", str("/l")}}), FileLogDetails{"/l"}},
        {"term default", obj({{"log_type", str("term")}}), TermLogDetails{LogLevel::Error}},
        {"tag last", obj({{"log_level", str("debug")}, {"log_type", str("term")}}),
         TermLogDetails{LogLevel::Debug}},
        {"term ignores file keys",
         obj({{"log_type", str("term")}, {"log_file", str("x")}, {"log_interval", str("bad")}}),
         TermLogDetails{}},
        {"interval any case",
         obj({{"log_type", str("file")}, {"log_file", str("/")}, {"log_interval", str("DAILY")}}),
         FileLogDetails{"/", LogLevel::Info, LogInterval::Daily}},
        {"null", null_value(), std::nullopt},
        {"tag in capitals", obj({{"log_type", str("File")}, {"log_file", str("/l")}}), std::nullopt},
        {"no tag", obj({{"log_level", str("info")}}), std::nullopt},
        {"two tags", obj({{"log_type", str("term")}, {"log_type", str("term")}}), std::nullopt},
        {"level twice",
         obj({{"log_type", str("term")}, {"log_level", str("info")}, {"log_level", str("info")}}),
         std::nullopt},
        {"file without path", obj({{"log_type", str("file")}}), std::nullopt},
        {"relative path", obj({{"log_type", str("file")}, {"log_file", str("logs/c.log")}}), std::nullopt},
        {"home path", obj({{"log_type", str("file")}, {"log_file", str("~/c.log")}}), std::nullopt},
        {"empty path", obj({{"log_type", str("file")}, {"log_file", str("")}}), std::nullopt},
        {"null level", obj({{"log_type", str("term")}, {"log_level", null_value()}}), std::nullopt},
        {"number level", obj({{"log_type", str("term")}, {"log_level", number()}}), std::nullopt},
        {"bad interval",
         obj({{"log_type", str("file")}, {"log_file", str("/l")}, {"log_interval", str("weekly")}}),
         std::nullopt},
        {"array", JsonValue(JsonValue::Kind::Array), std::nullopt},
    };
    // Whole values are compared, so the rows that leave fields out of the expected details also
    // check that the struct defaults agree with those of the reader.
    for (const auto& c : cases) EXPECT_EQ(read_log_details(c.value), c.expected) << c.name;
}

TEST(ReadLogDetails, RejectedTextsEmitAnErrorEvent) {
    orv_kestro_types::tracing::CapturingSubscriber events;
    // Declared after events so that it is destroyed first, while the subscriber it was given still
    // exists.
    orv_kestro_types::tracing::ScopedSubscriber scope(events);
    EXPECT_FALSE(read_log_details(obj({{"log_type", str("file")}, {"log_file", str("rel.log")}})));
    // The path is valid here, so reading gets as far as the interval and the event comes from
    // there.
    EXPECT_FALSE(read_log_details(
        obj({{"log_type", str("file")}, {"log_file", str("/l")}, {"log_interval", str("weekly")}})));
    EXPECT_FALSE(read_log_details(obj({{"log_type", str("term")}, {"log_level", number()}})));
    EXPECT_TRUE(events.contains("log file must be an absolute path. Found rel.log"));
    EXPECT_TRUE(events.contains("The log rotation interval must be daily, hourly, or never. Found: weekly"));
    // Three sections were refused but only two events are expected, as the third held a number.
    EXPECT_EQ(events.events().size(), 2u);  // a value that is no string emits nothing
}

// An event quotes a rejected text as far as 64 bytes go, cut where a character starts: a value of
// a megabyte makes an event of a few bytes.
TEST(ReadLogDetails, EventsQuoteABoundedPrefix) {
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber scope(events);
    const std::string head(63, 'r');
    // The two-byte character takes bytes 64 and 65. A plain cut at 64 would split it, so the quote
    // must stop after the 63 bytes of head.
    const std::string text = head + "\xc3\xa9" + std::string(1 << 20, 'r');  // 'é' across byte 64
    // The same long text goes through the path, level and interval readers in turn, which fixes
    // the order of the events compared below.
    EXPECT_FALSE(read_log_details(obj({{"log_type", str("file")}, {"log_file", str(text)}})));
    EXPECT_FALSE(read_log_details(obj({{"log_type", str("term")}, {"log_level", str(text)}})));
    EXPECT_FALSE(read_log_details(
        obj({{"log_type", str("file")}, {"log_file", str("/l")}, {"log_interval", str(text)}})));
    const auto all = events.events();
    // Stops the test if an event is missing, because the lines below index the list.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].message, "log file must be an absolute path. Found " + head);
    EXPECT_EQ(all[1].message, "Invalid value " + head +
                                  ". Error expected a level number from 1 to 5 or one of trace, debug, info, "
                                  "warn, error");
    EXPECT_EQ(all[2].message, "The log rotation interval must be daily, hourly, or never. Found: " + head);

    // Clearing matters because the earlier events also contain head. With one more "r" the text is
    // exactly 64 bytes long and nothing may be cut.
    events.clear();  // a text of 64 bytes is quoted whole
    EXPECT_FALSE(read_log_details(obj({{"log_type", str("file")}, {"log_file", str(head + "r")}})));
    EXPECT_TRUE(events.contains("log file must be an absolute path. Found " + head + "r"));
}

TEST(WriteLogDetails, NormalFormTagFirst) {
    nlohmann::ordered_json j;
    write_log_details(FileLogDetails{"/var/log/x", LogLevel::Warn, LogInterval::Hourly}, j);
    EXPECT_EQ(j.dump(),
              R"({"log_type":"file","log_file":"/var/log/x","log_level":"warn","log_interval":"hourly"})");
    // Reuses j on purpose: log_file and log_interval from the first call must be gone from the
    // second result.
    write_log_details(TermLogDetails{LogLevel::Trace}, j);
    EXPECT_EQ(j.dump(), R"({"log_type":"term","log_level":"trace"})");
}

}  // namespace
}  // namespace provider_config
