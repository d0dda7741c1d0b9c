/*
 * Checks how a token service record becomes credentials and how default session names are made,
 * with no service involved. The conversion tests feed quelt_credentials_to_credentials() a record
 * and an optional assumed-role user, then compare either the resulting fields or the full error
 * text. The session name test moves a manual clock and reads the name after each move.
 */
#include <gtest/gtest.h>

#include "orv_config/quelt/util.hpp"
#include "orv_kestro_test_util/time.hpp"

namespace orv_config::quelt::util {
namespace {

using orv_kestro_types::DateTime;
using orv_sdk_quelt::types::AssumedRoleUser;

// A complete record whose key id and secret can be replaced, so a case can blank one of them and
// leave the rest valid.
orv_sdk_quelt::types::Credentials record(std::string akid = "ASIA", std::string secret = "sk") {
    return orv_sdk_quelt::types::Credentials{std::move(akid), orv_kestro_types::WipingText(secret),
                                             orv_kestro_types::WipingText("tok"),
                                             DateTime::from_secs(1700000000)};
}

TEST(QueltCredentialsToCredentials, RecordAndAssumedRoleArn) {
    // One string covers both outcomes. "account:-" means no account id, which differs from
    // "account:", an id that is present but empty.
    struct Case {
        const char* name;
        std::optional<orv_sdk_quelt::types::Credentials> record;
        std::optional<std::string> arn;
        // "account:<id or ->" for success, else the error's display chain.
        std::string expected;
    };
    // The account is the fifth part between colons: "arn:orv:quelt:::role" has six parts with an
    // empty fifth, while "arn:orv:quelt::123456789012" stops at five and is refused.
    const Case cases[] = {
        {"six components", record(), "arn:orv:quelt::123456789012:assumed-role/r/s", "account:123456789012"},
        {"seven colons still give the fifth component", record(), "arn:orv:quelt::210987654321:a:b:c",
         "account:210987654321"},
        {"an empty account component", record(), "arn:orv:quelt:::role", "account:"},
        {"five components", record(), "arn:orv:quelt::123456789012",
         "unexpected credentials error: ARN must have 6 components delimited by `:`"},
        {"no user, no account id", record(), std::nullopt, "account:-"},
        {"no record, even with a user", std::nullopt, "arn:orv:quelt::1:x",
         "unexpected credentials error: QUELT credentials must be defined"},
        {"an empty key id is no record", record("", "sk"), std::nullopt,
         "unexpected credentials error: QUELT credentials must be defined"},
        {"an empty secret is no record", record("ASIA", ""), std::nullopt,
         "unexpected credentials error: QUELT credentials must be defined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<AssumedRoleUser> user;
        if (c.arn) user = AssumedRoleUser{"id", *c.arn};
        auto result = quelt_credentials_to_credentials(c.record, user, "AssumeRoleProvider");
        // A case that expects success but gets an error fails here too, as an error text never
        // matches "account:...".
        if (!result) {
            EXPECT_EQ(orv_kestro_types::display_chain(result.error()), c.expected);
            continue;
        }
        EXPECT_EQ("account:" + std::string(result->account_id().value_or("-")), c.expected);
        EXPECT_EQ(result->access_key_id(), "ASIA");
        EXPECT_EQ(result->secret_access_key(), "sk");
        EXPECT_EQ(result->session_token(), std::optional<std::string_view>("tok"));
        EXPECT_EQ(result->expiry(), std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
        EXPECT_EQ(result->provider_name(), "AssumeRoleProvider");
    }
}

TEST(QueltCredentialsToCredentials, AnExpiryNoSystemTimeCanHoldIsRefused) {
    auto far = record();
    // The largest 64-bit count of seconds overflows any 64-bit clock that ticks faster than once a
    // second, so converting it must be refused, not wrapped.
    far.expiration = DateTime::from_secs(std::numeric_limits<std::int64_t>::max());
    auto result = quelt_credentials_to_credentials(far, std::nullopt, "WebIdentityToken");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(
        orv_kestro_types::display_chain(result.error()),
        "unexpected credentials error: credential expiration time cannot be represented by a SystemTime");
}

TEST(SessionNameWithTimestamp, MillisecondsOfTheClock) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    using std::chrono::seconds;
    // 987654321 ns is 987.65 ms; the expected 987 shows that the fraction is cut off, not rounded
    // up to 988.
    const orv_kestro_test_util::ManualClock clock(
        orv_kestro_test_util::SystemTime(seconds(1700000000) + nanoseconds(987654321)));
    EXPECT_EQ(session_name_with_timestamp("assume-role-from-profile", clock.time_source()),
              "assume-role-from-profile-1700000000987");
    // 987 + 5 gives 992, so the name follows the clock at each call.
    clock.advance(milliseconds(5));
    EXPECT_EQ(session_name_with_timestamp("assume-role-from-profile", clock.time_source()),
              "assume-role-from-profile-1700000000992");
    // Before the epoch: a defined name, no abort.
    clock.set_time(orv_kestro_test_util::SystemTime(seconds(-5)));
    // Five seconds before the epoch gives 0 in place of a negative number.
    EXPECT_EQ(session_name_with_timestamp("web-identity-token", clock.time_source()), "web-identity-token-0");
}

}  // namespace
}  // namespace orv_config::quelt::util
