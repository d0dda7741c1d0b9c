/*
 * Tests the JSON token reader and the helpers built on it: typed readers, timestamps, value
 * skipping and error formatting. Most tests feed a short input to a fresh reader and compare the
 * debug text of its tokens, or the display text of its error, with a literal. A TokenResult has
 * two layers, which the tests unwrap in turn: the outer one holds an error or a result, and the
 * inner one is empty when the input has run out. Offsets in the expected texts count bytes from
 * zero.
 */
#include "orv_kestro_json/deserialize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orv_kestro_json::deserialize {
namespace {

using orv_kestro_types::DateTime;
using orv_kestro_types::TimestampFormat;

// Every result until the first "nothing" or error, in a compact form.
std::vector<std::string> run(std::string_view input) {
    std::vector<std::string> out;
    JsonTokenIterator it(input);
    // The cap ends the loop even if the reader kept returning tokens. It must stay above the
    // longest stream tested, which is the 2 * kMaxDepth tokens of the nesting test.
    for (int i = 0; i < 4096; ++i) {
        TokenResult r = it.next();
        if (!r) {
            // An error becomes the last entry, so one list shows both the tokens read before it
            // and the error itself.
            out.push_back("Err(" + r.error().display() + ")");
            // After an error the reader yields nothing.
            {
                auto after = it.next();
                EXPECT_TRUE(after.has_value() && !after->has_value());
            }
            break;
        }
        // An empty inner value is the normal end of input and adds no entry, so blank input gives
        // an empty list.
        if (!r->has_value()) break;
        out.push_back((*r)->debug());
    }
    return out;
}

struct TokenCase {
    std::string_view input;
    std::vector<std::string> results;
};

// Covers the grammar around tokens. Strings come back still escaped, and an unknown escape such as
// a backslash before byte 0x01 passes here, because escapes are only judged when the text is
// unescaped. Several values in a row at the top level are accepted, as "1 2" shows.
TEST(JsonTokenIterator, TokenStreamsAndErrors) {
    // What the reader lists as expected where a value must start. It also appears after the comma
    // in "[1,]", so a trailing comma is an error.
    const std::string value_start = "'{', '[', '\"', 'null', 'true', 'false', <number>";
    // What may follow a literal or number directly; "truex" and "12a" fail at the first byte
    // outside this set.
    const std::string delimiter = "<whitespace>, '}', ']', ','";
    // A wrong letter inside a literal is reported at the literal's start ("trUe" at 0), but input
    // that ends early at the end ("tru" at 3). Invalid UTF-8 in a string is reported at the
    // closing quote, so "a\xff" in quotes gives offset 3. An unexpected byte is shown as the
    // character with that code: the 0xC3 that begins the last but one input is printed as U+00C3,
    // whose UTF-8 form is C3 83.
    const TokenCase cases[] = {
        {"", {}},
        {" \t\r\n", {}},
        {"[1",
         {"StartArray { offset: Offset(0) }", "ValueNumber { offset: Offset(1), value: PosInt(1) }",
          "Err(Error at offset 2: unexpected end of stream)"}},
        {"{\"a\":{}",
         {"StartObject { offset: Offset(0) }", "ObjectKey { offset: Offset(1), key: EscapedStr(\"a\") }",
          "StartObject { offset: Offset(5) }", "EndObject { offset: Offset(6) }",
          "Err(Error at offset 7: unexpected end of stream)"}},
        {"[]", {"StartArray { offset: Offset(0) }", "EndArray { offset: Offset(1) }"}},
        {"[1 ",
         {"StartArray { offset: Offset(0) }", "ValueNumber { offset: Offset(1), value: PosInt(1) }",
          "Err(Error at offset 3: unexpected end of stream)"}},
        {"[1,]",
         {"StartArray { offset: Offset(0) }", "ValueNumber { offset: Offset(1), value: PosInt(1) }",
          "Err(Error at offset 3: unexpected token ']'. Expected one of " + value_start + ")"}},
        {"{\"a\" 1}",
         {"StartObject { offset: Offset(0) }", "ObjectKey { offset: Offset(1), key: EscapedStr(\"a\") }",
          "Err(Error at offset 5: unexpected token '1'. Expected one of ':')"}},
        {"{ \"a\" : [true, false, null], \"b\\n\": \"x\\\"y\" }",
         {"StartObject { offset: Offset(0) }", "ObjectKey { offset: Offset(2), key: EscapedStr(\"a\") }",
          "StartArray { offset: Offset(8) }", "ValueBool { offset: Offset(9), value: true }",
          "ValueBool { offset: Offset(15), value: false }", "ValueNull { offset: Offset(22) }",
          "EndArray { offset: Offset(26) }", "ObjectKey { offset: Offset(29), key: EscapedStr(\"b\\\\n\") }",
          "ValueString { offset: Offset(36), value: EscapedStr(\"x\\\\\\\"y\") }",
          "EndObject { offset: Offset(43) }"}},
        {"{\"a\":1 \"b\"",
         {"StartObject { offset: Offset(0) }", "ObjectKey { offset: Offset(1), key: EscapedStr(\"a\") }",
          "ValueNumber { offset: Offset(5), value: PosInt(1) }",
          "Err(Error at offset 7: unexpected token '\"'. Expected one of '}', ',')"}},
        {"[1 2]",
         {"StartArray { offset: Offset(0) }", "ValueNumber { offset: Offset(1), value: PosInt(1) }",
          "Err(Error at offset 3: unexpected token '2'. Expected one of ']', ',')"}},
        {"{,",
         {"StartObject { offset: Offset(0) }",
          "Err(Error at offset 1: unexpected token ','. Expected one of '\"')"}},
        {"{\"a\":",
         {"StartObject { offset: Offset(0) }", "ObjectKey { offset: Offset(1), key: EscapedStr(\"a\") }",
          "Err(Error at offset 5: unexpected end of stream)"}},
        {"{\"a\":1,",
         {"StartObject { offset: Offset(0) }", "ObjectKey { offset: Offset(1), key: EscapedStr(\"a\") }",
          "ValueNumber { offset: Offset(5), value: PosInt(1) }",
          "Err(Error at offset 7: unexpected end of stream)"}},
        {"truex", {"Err(Error at offset 4: unexpected token 'x'. Expected one of " + delimiter + ")"}},
        {"12a", {"Err(Error at offset 2: unexpected token 'a'. Expected one of " + delimiter + ")"}},
        {"tru", {"Err(Error at offset 3: unexpected end of stream)"}},
        {"trUe", {"Err(Error at offset 0: expected literal: true)"}},
        {"nul!", {"Err(Error at offset 0: expected literal: null)"}},
        {"1 2",
         {"ValueNumber { offset: Offset(0), value: PosInt(1) }",
          "ValueNumber { offset: Offset(2), value: PosInt(2) }"}},
        {"\"a\"\"b\"",
         {"ValueString { offset: Offset(0), value: EscapedStr(\"a\") }",
          "ValueString { offset: Offset(3), value: EscapedStr(\"b\") }"}},
        {"\"a\tb\"", {"Err(Error at offset 2: encountered unescaped control character in string: 0x9)"}},
        {"\"\x1f\"", {"Err(Error at offset 1: encountered unescaped control character in string: 0x1F)"}},
        {"\"abc", {"Err(Error at offset 4: unexpected end of stream)"}},
        {"\"abc\\\"", {"Err(Error at offset 6: unexpected end of stream)"}},
        {"\"a\xff\"", {"Err(Error at offset 3: invalid UTF-8 codepoint in JSON stream)"}},
        {"\"\xed\xa0\x80\"", {"Err(Error at offset 4: invalid UTF-8 codepoint in JSON stream)"}},
        {"\"\\\x01\"", {"ValueString { offset: Offset(0), value: EscapedStr(\"\\\\\\u{1}\") }"}},
        {"\xc3\xa9",
         {"Err(Error at offset 0: unexpected token '\xc3\x83'. Expected one of " + value_start + ")"}},
        {"]", {"Err(Error at offset 0: unexpected token ']'. Expected one of " + value_start + ")"}},
    };
    // The input is streamed into the failure message, since the table rows have no names.
    for (const auto& c : cases) EXPECT_EQ(run(c.input), c.results) << c.input;
}

// result holds either the debug text of the number or the display text of the error, so one table
// serves both outcomes.
struct NumberCase {
    std::string_view input;
    std::string result;
};

// Pins down which kind a number gets. Integers stay exact up to 18446744073709551615 and down to
// -9223372036854775808; one step beyond either end they become Float and are rounded. The sign
// alone selects NegInt, even for -0.
TEST(JsonTokenIterator, NumberClassification) {
    // The reader is looser than the JSON grammar: 007, 1. and -.5 are accepted. An exponent
    // without digits, a second point or a bare minus is invalid, and the error points to the start
    // of the number. 1e400 overflows to infinity without an error at this level.
    const NumberCase cases[] = {
        {"0", "PosInt(0)"},
        {"007", "PosInt(7)"},
        {"9999999999999999", "PosInt(9999999999999999)"},
        {"18446744073709551615", "PosInt(18446744073709551615)"},
        {"18446744073709551616", "Float(18446744073709551616.0)"},
        {"-9223372036854775807", "NegInt(-9223372036854775807)"},
        {"-9223372036854775808", "NegInt(-9223372036854775808)"},
        {"-9223372036854775809", "Float(-9223372036854775808.0)"},
        {"-18446744073709551616", "Float(-18446744073709551616.0)"},
        {"-0", "NegInt(0)"},
        {"1.5", "Float(1.5)"},
        {"-2.5e-3", "Float(-0.0025)"},
        {"1E+3", "Float(1000.0)"},
        {"1.", "Float(1.0)"},
        {"-.5", "Float(-0.5)"},
        {"1e400", "Float(inf)"},
        {"1e-400", "Float(0.0)"},
        {"1.2.3", "Error at offset 0: invalid number"},
        {"-", "Error at offset 0: invalid number"},
        {"-x", "Error at offset 0: invalid number"},
        {"1e", "Error at offset 0: invalid number"},
        {"1e5e3", "Error at offset 0: invalid number"},
        {"-e5", "Error at offset 0: invalid number"},
    };
    for (const auto& c : cases) {
        JsonTokenIterator it(c.input);
        TokenResult r = it.next();
        std::string got;
        if (!r) {
            got = r.error().display();
        } else {
            // Both assertions guard the dereference and the read of number below. A failure leaves
            // the whole test, so later rows are not run.
            ASSERT_TRUE(r->has_value()) << c.input;
            ASSERT_EQ((*r)->kind, JsonToken::Kind::ValueNumber) << c.input;
            got = (*r)->number.debug();
        }
        EXPECT_EQ(got, c.result) << c.input;
    }
}

TEST(JsonTokenIterator, NestingIsBounded) {
    // Exactly kMaxDepth levels must still work, giving one token for each opening and closing
    // bracket.
    const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    auto tokens = run(ok);
    EXPECT_EQ(tokens.size(), 2 * kMaxDepth);
    // One bracket more: the first 512 are read, and the one at index 512 is refused, which is why
    // the error carries that offset.
    const std::string deep(kMaxDepth + 1, '[');
    auto deep_tokens = run(deep);
    EXPECT_EQ(deep_tokens.back(),
              "Err(Error at offset 512: failed to parse JSON: nesting is deeper than 512 levels)");
    // Deep input never reaches a recursive reader: skipping it fails cleanly too.
    const std::string very_deep(100000, '[');
    JsonTokenIterator it(very_deep);
    EXPECT_FALSE(json_skip_value(it).has_value());
}

// Reads a single token. The iterator is a temporary that is gone on return, while the literals
// passed in last for the whole program.
TokenResult first(std::string_view input) { return JsonTokenIterator(input).next(); }

// The typed readers take a finished TokenResult, so a test can pass them one token directly. A
// token of the wrong kind gives a message that names the accepted kinds, while an error from the
// token reader comes through with its own offset.
TEST(TypedReaders, AcceptAndReject) {
    EXPECT_TRUE(expect_start_object(first("{}")).has_value());
    EXPECT_EQ(expect_start_object(first("[]")).error().display(),
              "failed to parse JSON: expected StartObject");
    // Empty input is no error for the token reader; the typed reader turns the missing token into
    // one.
    EXPECT_EQ(expect_start_object(first("")).error().display(), "failed to parse JSON: expected StartObject");
    EXPECT_EQ(expect_start_object(first("x")).error().offset(), 0u);  // reader errors pass through

    // The text is still in its escaped form, a backslash followed by n.
    EXPECT_EQ((*expect_string_or_null(first("\"a\\nb\"")))->as_escaped_str(), "a\\nb");
    // A JSON null is a success with an empty optional, not an error.
    EXPECT_EQ(*expect_string_or_null(first("null")), std::nullopt);
    EXPECT_EQ(expect_string_or_null(first("1")).error().display(),
              "failed to parse JSON: expected ValueString or ValueNull");

    EXPECT_EQ(*expect_bool_or_null(first("false")), false);
    EXPECT_EQ(expect_bool_or_null(first("\"true\"")).error().display(),
              "failed to parse JSON: expected ValueBool or ValueNull");

    EXPECT_EQ(*expect_number_or_null(first("-3")), Number::neg_int(-3));
    EXPECT_EQ(*expect_number_or_null(first("null")), std::nullopt);
    // Numbers that JSON cannot write arrive as quoted names, and the number reader converts them.
    EXPECT_TRUE(std::isinf((*expect_number_or_null(first("\"-Infinity\"")))->to_f64_lossy()));
    EXPECT_TRUE(std::isnan((*expect_number_or_null(first("\"NaN\"")))->to_f64_lossy()));
    // The token reader let this through as infinity; here it is refused, so infinity has to be
    // spelled out as a string.
    EXPECT_EQ(expect_number_or_null(first("1e400")).error().display(),
              "Error at offset 0: failed to parse JSON: number must be finite");
    // Any other string is refused even if it looks like a number. The leading blank shows that the
    // offset is that of the token, 1, and not of the input.
    EXPECT_EQ(expect_number_or_null(first(" \"1.5\"")).error().display(),
              "Error at offset 1: failed to parse JSON: only `Infinity`, `-Infinity`, `NaN` can represent a "
              "float as "
              "a string but found `1.5`");
    // The string is unescaped before it is compared with the special names, so a bad escape
    // appears as the cause of the error; display_chain joins the messages with colons.
    auto bad_escape = expect_number_or_null(first("\"\\x\""));
    EXPECT_EQ(
        orv_kestro_types::display_chain(bad_escape.error()),
        "Error at offset 0: failed to parse JSON: expected a valid string, escape was invalid: invalid JSON "
        "escape: \\x");
    EXPECT_EQ(expect_number_or_null(first("[")).error().display(),
              "failed to parse JSON: expected ValueString, ValueNumber, or ValueNull");
}

TEST(TypedReaders, Timestamps) {
    // The double dereference unwraps the expected and then the optional.
    EXPECT_EQ(**expect_timestamp_or_null(first("1576540098.5"), TimestampFormat::EpochSeconds),
              DateTime::from_secs_and_nanos(1576540098, 500000000));
    // Nanoseconds count forward from the second below: -3 + 0.5 = -2.5. Truncating towards zero
    // would give -2 as the seconds and need a negative fraction.
    EXPECT_EQ(**expect_timestamp_or_null(first("-2.5"), TimestampFormat::EpochSeconds),
              DateTime::from_secs_and_nanos(-3, 500000000));
    EXPECT_EQ(**expect_timestamp_or_null(first("42"), TimestampFormat::EpochSeconds),
              DateTime::from_secs(42));
    // NaN and infinity are valid for the number reader, so the timestamp reader has to refuse them
    // itself.
    EXPECT_EQ(expect_timestamp_or_null(first("\"NaN\""), TimestampFormat::EpochSeconds).error().display(),
              "failed to parse JSON: NaN is not a valid epoch");
    EXPECT_EQ(
        expect_timestamp_or_null(first("\"Infinity\""), TimestampFormat::EpochSeconds).error().display(),
        "failed to parse JSON: infinity is not a valid epoch");
    // The same instant as the 1576540098 used above, written as text.
    EXPECT_EQ(**expect_timestamp_or_null(first("\"2019-12-16T23:48:18Z\""), TimestampFormat::Rfc3339),
              DateTime::from_secs(1576540098));
    EXPECT_EQ(*expect_timestamp_or_null(first("null"), TimestampFormat::HttpDate), std::nullopt);
    // A date without a time fails inside the timestamp parser, whose own error is kept as the
    // cause.
    auto bad = expect_timestamp_or_null(first("\"2019-12-16\""), TimestampFormat::Rfc3339);
    EXPECT_EQ(orv_kestro_types::display_chain(bad.error()),
              "failed to parse JSON: failed to parse timestamp: invalid date-time: Kestro does not support "
              "timezone "
              "offsets in RFC-3339 date times");
    // The format decides the accepted token: a number is fine for EpochSeconds but not for a text
    // format.
    EXPECT_EQ(expect_timestamp_or_null(first("1"), TimestampFormat::Rfc3339).error().display(),
              "failed to parse JSON: expected ValueString or ValueNull");
}

// Walks one object by hand. If a skip consumed a token too few or too many, the next kind or key
// checked would be wrong.
TEST(SkipValue, ConsumesExactlyOneValue) {
    PeekableTokens tokens(R"({"skip":{"a":[1,{"b":null}],"c":"d"},"next":true})");
    ASSERT_TRUE(expect_start_object(tokens.next()).has_value());
    EXPECT_EQ((*tokens.next())->kind, JsonToken::Kind::ObjectKey);
    // The key is already consumed, so this skips the nested object with its inner array and
    // objects as one value.
    ASSERT_TRUE(json_skip_value(tokens).has_value());
    // peek leaves the token in place, which is why next returns the same key on the following
    // line.
    EXPECT_EQ((*tokens.peek())->text.as_escaped_str(), "next");
    EXPECT_EQ((*tokens.next())->kind, JsonToken::Kind::ObjectKey);
    ASSERT_TRUE(json_skip_value(tokens).has_value());
    EXPECT_EQ((*tokens.next())->kind, JsonToken::Kind::EndObject);

    // Skipping starts at the outer brace here, so the missing brackets are noticed at the end of
    // the nine bytes.
    JsonTokenIterator truncated(R"({"a":[1,2)");
    EXPECT_EQ(json_skip_value(truncated).error().display(), "Error at offset 9: unexpected end of stream");
    JsonTokenIterator empty("");
    // With no token at all there is nothing to skip, and that counts as an error.
    EXPECT_EQ(json_skip_value(empty).error().display(), "failed to parse JSON: expected value");
    JsonTokenIterator broken("[1,x]");
    // The reader's own error passes through the skip, so its kind is still UnexpectedToken.
    EXPECT_EQ(json_skip_value(broken).error().kind(), DeserializeError::Kind::UnexpectedToken);
}

TEST(DeserializeErrorForms, DebugAndSource) {
    // The first token of "[tru" is the opening bracket, so the condition holds and e is the result
    // of reading "tru" alone, which ends at offset 3.
    auto e = first("[tru").has_value() ? JsonTokenIterator("tru").next() : first("");
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().debug(), "DeserializeError { kind: UnexpectedEos, offset: Some(3) }");
    // A custom error starts with neither a cause nor an offset, and the debug form prints both as
    // None.
    EXPECT_EQ(DeserializeError::custom("m").debug(),
              "DeserializeError { kind: Custom { message: \"m\", source: None }, offset: None }");
    // With no offset set, display leaves out the "Error at offset" prefix; the EscapeError follows
    // as the cause.
    auto unescape = DeserializeError::unescape_failed(EscapeError::unexpected_end_of_string());
    EXPECT_EQ(orv_kestro_types::display_chain(unescape),
              "failed to unescape JSON string: unexpected end of string");
    EXPECT_EQ(DeserializeError::invalid_escape('q', 4).display(),
              "Error at offset 4: invalid JSON escape: \\q");
}

}  // namespace
}  // namespace orv_kestro_json::deserialize
