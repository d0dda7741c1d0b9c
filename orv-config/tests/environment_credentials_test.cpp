/*
 * Drives the environment credentials provider with fixed variable maps from one table and compares
 * each outcome, credentials or error, as a single string.
 */
#include <gtest/gtest.h>

#include "orv_config/environment/credentials.hpp"
#include "orv_kestro_test_util/run.hpp"

namespace orv_config::environment::credentials {
namespace {

using orv_credential_types::CredentialFeature;
using orv_types::env::Env;

TEST(EnvironmentVariableCredentialsProvider, Variables) {
    struct Case {
        const char* name;
        Env::Map env;
        // Expected: "akid|secret|token|account" (unset parts as "-"), or the error's display chain.
        std::string expected;
    };
    // Blank counts as unset for the key id, the secret and the session token, and white space
    // includes non-ASCII characters. Optional values are trimmed, so "  tok\t" becomes "tok",
    // while the key id and secret are kept as they are: " AK" stays " AK". A blank first secret
    // gives way to SECRET_ACCESS_KEY.
    const Case cases[] = {
        {"all four, optional ones trimmed",
         {{"ORV_ACCESS_KEY_ID", "AK"},
          {"ORV_SECRET_ACCESS_KEY", "SK"},
          {"ORV_SESSION_TOKEN", "  tok\t"},
          {"ORV_ACCOUNT_ID",
           "\xe3\x80\x80"
           "123 "}},
         "AK|SK|tok|123"},
        {"only the key id: the secret is missing",
         {{"ORV_ACCESS_KEY_ID", "AK"}, {"ORV_SESSION_TOKEN", "tok"}},
         "the credential provider was not enabled: environment variable not set"},
        {"a blank key id is unset",
         {{"ORV_ACCESS_KEY_ID", " \t\xc2\xa0"}, {"ORV_SECRET_ACCESS_KEY", "SK"}},
         "the credential provider was not enabled: environment variable not set"},
        {"the key id and secret keep their white space",
         {{"ORV_ACCESS_KEY_ID", " AK"}, {"ORV_SECRET_ACCESS_KEY", "SK "}},
         " AK|SK |-|-"},
        {"SECRET_ACCESS_KEY when the first is unset",
         {{"ORV_ACCESS_KEY_ID", "AK"}, {"SECRET_ACCESS_KEY", "fallback"}},
         "AK|fallback|-|-"},
        {"SECRET_ACCESS_KEY when the first is blank",
         {{"ORV_ACCESS_KEY_ID", "AK"}, {"ORV_SECRET_ACCESS_KEY", "  "}, {"SECRET_ACCESS_KEY", "fallback"}},
         "AK|fallback|-|-"},
        {"ORV_SECRET_ACCESS_KEY wins when both are set",
         {{"ORV_ACCESS_KEY_ID", "AK"}, {"ORV_SECRET_ACCESS_KEY", "first"}, {"SECRET_ACCESS_KEY", "fallback"}},
         "AK|first|-|-"},
        {"blank optional values are simply absent",
         {{"ORV_ACCESS_KEY_ID", "AK"}, {"ORV_SECRET_ACCESS_KEY", "SK"}, {"ORV_SESSION_TOKEN", " \n "}},
         "AK|SK|-|-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own map, so the variables of the process running the test have no
        // effect.
        const EnvironmentVariableCredentialsProvider provider(Env::from_map(c.env));
        auto future = provider.provide_credentials();
        // The provider has nothing to wait for, so its result can be taken without an event loop;
        // the check comes before take() for that reason.
        ASSERT_TRUE(future.is_ready()) << "answers at once";
        auto result = future.take();
        if (!result) {
            EXPECT_EQ(orv_kestro_types::display_chain(result.error()), c.expected);
            // An error row ends here, since there are no credentials to take apart.
            continue;
        }
        // Shows an unset value as "-", which keeps it apart from an empty one: a row with two keys
        // only reads "AK|SK|-|-".
        auto part = [](std::optional<std::string_view> v) { return v ? std::string(*v) : std::string("-"); };
        EXPECT_EQ(std::string(result->access_key_id()) + "|" + std::string(result->secret_access_key()) +
                      "|" + part(result->session_token()) + "|" + part(result->account_id()),
                  c.expected);
        EXPECT_EQ(result->provider_name(), "EnvironmentVariable");
        // None of the variables carries an expiry, so these credentials must not claim one.
        EXPECT_FALSE(result->expiry().has_value());
        ASSERT_NE(result->credential_features(), nullptr);
        EXPECT_EQ(*result->credential_features(),
                  std::vector<CredentialFeature>{CredentialFeature::CredentialsEnvVars});
    }
}

}  // namespace
}  // namespace orv_config::environment::credentials
