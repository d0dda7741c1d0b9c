/*
 * Tests how authentication scheme ids and preference lists are read from text. The first test
 * covers single ids, the others cover the comma-separated list that is built from them, both when
 * it parses and when it fails. The expected values are spelled out in tables, and each check
 * prints its input so that a failing row can be found.
 */
#include "orv_kestro_runtime_api/client/auth.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api::client::auth {
namespace {

// Near misses such as "noauth", "No_Auth" and "no_auth " with a trailing space must come back
// unchanged.
TEST(AuthSchemeId, OnlyExactNoAuthIsNormalised) {
    struct Case {
        std::string text;
        std::string_view expected;
        bool becomes_static;
    };
    const Case cases[] = {
        {"no_auth", "noAuth", true},   {"noAuth", "noAuth", false},   {"noauth", "noauth", false},
        {"no-auth", "no-auth", false}, {"No_Auth", "No_Auth", false}, {"no_auth ", "no_auth ", false},
        {"sigv4", "sigv4", false},
    };
    for (const auto& c : cases) {
        const AuthSchemeId owned(c.text);
        EXPECT_EQ(owned.text(), c.expected) << c.text;
        // An id built from an owned string turns static only when it is replaced by the constant
        // "noAuth".
        EXPECT_EQ(owned.is_static(), c.becomes_static) << c.text;
        const AuthSchemeId constant = AuthSchemeId::from_static(c.text);
        EXPECT_EQ(constant.text(), c.expected) << c.text;
        EXPECT_TRUE(constant.is_static());
    }
    EXPECT_EQ(AuthSchemeId(std::string("no_auth")), AuthSchemeId::from_static("noAuth"));
    EXPECT_NE(AuthSchemeId::from_static("sigv4"), AuthSchemeId::from_static("sigv4a"));
    // An owned and a static id with the same text must hash and compare alike, so the set keeps
    // just one of them.
    const std::unordered_set<AuthSchemeId> set{AuthSchemeId::from_static("sigv4"),
                                               AuthSchemeId(std::string("sigv4"))};
    EXPECT_EQ(set.size(), 1u);
    EXPECT_EQ(orv_kestro_types::debug::to_string(AuthSchemeId::from_static("sigv4")),
              R"(AuthSchemeId { scheme_id: "sigv4" })");
}

// Copies the ids into plain strings, so that lists can be compared in order and with their
// duplicates.
std::vector<std::string> texts(const AuthSchemePreference& p) {
    std::vector<std::string> out;
    for (const auto& id : p.preference_list()) out.emplace_back(id.text());
    return out;
}

// The rows show that text up to the last "#" is dropped, that white space inside a name is removed
// as well as at its ends, and that "no_auth" is normalised within a list too.
TEST(AuthSchemePreference, ParsesPiecesInOrder) {
    struct Case {
        std::string_view text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"sigv4", {"sigv4"}},
        {"  sigv4 ,\tsigv4a  ", {"sigv4", "sigv4a"}},
        {"kestro.auth#sigv4", {"sigv4"}},
        {"a#b#httpBearerAuth", {"httpBearerAuth"}},
        {"no_auth", {"noAuth"}},
        {"sig v4", {"sigv4"}},
        {"sig\tv4, sigv4", {"sigv4", "sigv4"}},  // duplicates stay
        {"\u00a0sigv4\u3000", {"sigv4"}},        // Unicode white space trimmed at the ends
    };
    for (const auto& c : cases) {
        const auto parsed = AuthSchemePreference::parse(c.text);
        // Stops the test on a failed parse, before the result is dereferenced below.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(texts(*parsed), c.expected) << c.text;
    }
    EXPECT_EQ(
        orv_kestro_types::debug::to_string(*AuthSchemePreference::parse("sigv4,no_auth")),
        R"(AuthSchemePreference { preference_list: [AuthSchemeId { scheme_id: "sigv4" }, AuthSchemeId { )"
        R"(scheme_id: "noAuth" }] })");
}

TEST(AuthSchemePreference, EmptyPieceFailsNamingTheWholeText) {
    // Covers an empty piece in the middle, at the end and at the start, pieces of nothing but
    // white space, and the empty text, which counts as one empty piece.
    for (std::string_view text : {"sigv4,,noAuth", "sigv4,", "", " , sigv4", "sigv4, \t "}) {
        const auto parsed = AuthSchemePreference::parse(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // The message must quote the original text unchanged, white space included, and not just
        // the empty piece.
        EXPECT_EQ(parsed.error().display(), "Empty name found in `" + std::string(text) + "`.");
    }
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::auth
