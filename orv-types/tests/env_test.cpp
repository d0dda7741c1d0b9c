/*
 * Tests `Env` over a fixed list of variables and over the real process environment. The second
 * test changes one variable of the process between calls and removes it again before it ends.
 */
#include "orv_types/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "orv_kestro_types/debug.hpp"

namespace orv_types::env {
namespace {

using orv_kestro_types::debug::to_string;

TEST(Env, MapAnswersOnlyItsOwnNamesExactly) {
    const Env env = Env::from_slice({{"ORV_REGION", " us-west-2 "}, {"EMPTY", ""}});
    struct Case {
        std::string_view name;
        std::optional<std::string_view> value;
    };
    const Case cases[] = {
        {"ORV_REGION", " us-west-2 "},  // no trimming
        {"EMPTY", ""},                  // an empty value is a value
        {"orv_region", std::nullopt},   // names compare exactly
        {"HOME", std::nullopt},         // the process environment is not consulted
    };
    for (const auto& c : cases) {
        const auto got = env.get(c.name);
        // An empty optional in the table means that the lookup must fail, and with the right kind
        // and text.
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().kind(), EnvError::Kind::NotPresent);
            EXPECT_EQ(got.error().display(), "environment variable not found");
        }
    }
    const Env copy = env;
    EXPECT_EQ(copy.get("ORV_REGION").value(), " us-west-2 ");
    EXPECT_EQ(to_string(Env::from_slice({{"A", "1"}})), R"(Env(Fake({"A": "1"})))");
    EXPECT_EQ(to_string(Env()), "Env(Real)");
}

TEST(Env, RealEnvironmentIsReadAtEachCallAndMustBeUtf8) {
    constexpr const char* kName = "ORV_TYPES_ENV_TEST_VARIABLE";
    const Env env;
    ::unsetenv(kName);
    EXPECT_EQ(env.get(kName).error().kind(), EnvError::Kind::NotPresent);
    ::setenv(kName, "", 1);
    EXPECT_EQ(env.get(kName).value(), "");
    ::setenv(kName, "later", 1);
    // The same `Env` object gives the new value, so nothing was kept from the earlier calls.
    EXPECT_EQ(env.get(kName).value(), "later");
    ::setenv(kName, "a\xff", 1);
    // The byte 0xff never occurs in UTF-8, so this value cannot be returned as text.
    const auto bad = env.get(kName);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), EnvError::Kind::NotUnicode);
    EXPECT_EQ(bad.error().raw(), "a\xff");
    // The message shows the bad byte as U+FFFD (EF BF BD), while `raw()` above keeps the original
    // byte.
    EXPECT_EQ(bad.error().display(), "environment variable was not valid unicode: \"a\xef\xbf\xbd\"");
    ::unsetenv(kName);
    // No variable can have '=' in its name or an empty name; both lookups must fail as ordinary
    // errors.
    EXPECT_FALSE(env.get("A=B").has_value());
    EXPECT_FALSE(env.get("").has_value());
}

}  // namespace
}  // namespace orv_types::env
