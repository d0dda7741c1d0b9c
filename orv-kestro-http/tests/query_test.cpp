/*
 * Checks percent-encoding of query values and the writers that add pairs to a URI. A table pins
 * exact encodings, and a seeded random run decodes them back and sends the same bytes through
 * QueryWriter. The other cases cover how a writer treats an existing query, clearing it, and bases
 * it refuses. QueryWriter encodes what it is given, whereas QueryParamWriter at the end appends
 * its input untouched.
 */
#include "orv_kestro_http/query.hpp"

#include <gtest/gtest.h>

#include <random>

namespace orv_kestro_http::query {
namespace {

// Letters, digits and "-._~" pass through; other bytes become "%" and two upper-case hex digits.
// Encoding works byte by byte, so the two-byte character in the second row yields two groups. The
// row with a zero byte passes its length of 4, because a plain literal would end at that byte.
TEST(EncodeQueryValue, OnlyUnreservedStay) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a b/c~d", "a%20b%2Fc~d"},
        {"\xc3\xa9", "%C3%A9"},
        {"*", "%2A"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"+=&?#%", "%2B%3D%26%3F%23%25"},
        {std::string_view("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(encode_query_value(text), encoded) << text;
}

// Inverse of the encoder for the round trip. Each "%" must be followed by two hex digits: "%2F" is
// read as 0x2F, and the index moves by two here and by one in the loop header.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Property: the encoding holds only unreserved bytes and "%XX", and decodes back to the input bytes.
TEST(EncodeQueryValue, RoundTripOnRandomBytes) {
    // The fixed seed makes a failing run repeatable. Lengths run from 0 to 23, so empty input is
    // covered too and must build the query "=".
    std::mt19937 rng(42);
    for (int i = 0; i < 5000; ++i) {
        std::string bytes(rng() % 24, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        const std::string encoded = encode_query_value(bytes);
        EXPECT_EQ(
            encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
            std::string::npos);
        EXPECT_EQ(percent_decode(encoded), bytes);
        // Through a writer the pair survives too.
        auto writer = QueryWriter::from_text("/p");
        ASSERT_TRUE(writer.has_value());
        // The same bytes serve as key and value, which shows that both sides are encoded.
        writer->insert(bytes, bytes);
        EXPECT_EQ(writer->build_query(), encoded + "=" + encoded);
    }
}

struct WriterCase {
    std::string_view uri;
    std::string_view built;
};

// The separator depends on what is there: "?" after a bare path, "&" after an existing pair, and
// nothing extra after a trailing "?". A base with only a host gains the path "/".
TEST(QueryWriter, InsertKeepsSchemeAuthorityAndExistingQuery) {
    const WriterCase cases[] = {
        {"/p", "/p?k=v"},
        {"/p?x=1", "/p?x=1&k=v"},
        {"/p?", "/p?k=v"},
        {"https://svc.example.com:8443/p?x=1", "https://svc.example.com:8443/p?x=1&k=v"},
        {"https://svc.example.com", "https://svc.example.com/?k=v"},
    };
    for (const auto& c : cases) {
        auto writer = QueryWriter::from_text(c.uri);
        ASSERT_TRUE(writer.has_value()) << c.uri;
        writer->insert("k", "v");
        const Uri built = writer->build_uri();
        EXPECT_EQ(built.as_string(), c.built);
        const Uri base = *Uri::parse(c.uri);
        EXPECT_EQ(built.scheme(), base.scheme());
        EXPECT_EQ(built.authority(), base.authority());
    }
}

TEST(QueryWriter, ClearBuildAndErrors) {
    auto writer = QueryWriter::from_text("/p?x=1");
    // Dropping "x=1" also resets the separator, so the next pair follows "?" and not "&". An empty
    // value still writes its "=".
    writer->clear_params();
    writer->insert("k", "v w");
    writer->insert("a", "");
    EXPECT_EQ(writer->build_uri().as_string(), "/p?k=v%20w&a=");
    EXPECT_EQ(writer->build_query(), "k=v%20w&a=");

    auto plain = QueryWriter::from_text("/p");
    plain->clear_params();  // nothing to cut
    EXPECT_EQ(plain->build_query(), "");
    EXPECT_EQ(plain->build_uri().as_string(), "/p");

    EXPECT_FALSE(QueryWriter::from_text("/a b").has_value());
    EXPECT_FALSE(QueryWriter::from_text("").has_value());
}

// Bases that parse as URIs but cannot carry a query are refused up front, so no insert can make
// the built URI invalid.
TEST(QueryWriter, RefusesBasesWithoutAPathForTheQuery) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"example.com:8080", "scheme missing"},
        {"example.com", "scheme missing"},
        {"*", "invalid format"},
    };
    for (const auto& [uri, error] : cases) {
        // Shows that the text is a valid URI, so the refusal below comes from the writer and not
        // from the parser.
        ASSERT_TRUE(Uri::parse(uri).has_value()) << uri;
        const auto writer = QueryWriter::from_text(uri);
        ASSERT_FALSE(writer.has_value()) << uri;
        EXPECT_EQ(writer.error().display(), error) << uri;
    }
}

// Only the separators are added, "?" for the first pair and "&" after it. Callers encode values
// themselves; "%2F" stays as it is and does not turn into "%252F".
TEST(QueryParamWriter, PushesPairsAsGiven) {
    std::string path = "/op";
    QueryParamWriter w(path);
    w.push_kv("Action", "AssumeRole");
    w.push_kv("Version", encode_query_value("2011-06-15"));
    w.push_kv("x", "%2F");
    EXPECT_EQ(path, "/op?Action=AssumeRole&Version=2011-06-15&x=%2F");
}

}  // namespace
}  // namespace orv_kestro_http::query
