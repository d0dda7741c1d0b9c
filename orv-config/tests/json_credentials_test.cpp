/*
 * Checks how a JSON credentials document is turned into refreshed credentials, a reported failure
 * or an error. A table of input texts runs through one helper that calls the parser and flattens
 * its result to a single line, so success, failure and error compare as plain strings. Two further
 * tests cover what that line cannot show: whether a parsed text points into the input or owns its
 * bytes, and how the error type prints itself and keeps its cause.
 */
#include "orv_config/json_credentials.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace orv_config::json_credentials {
namespace {

// The outcome as one line: "ok akid/secret/token/<epoch seconds>/<account or ->",
// "failure code/message", or "error <Kind>: <display>".
std::string outcome(std::string_view text) {
    // The result may hold views into `text`, so the bytes behind it must live until the line has
    // been built. The table passes string literals, which last for the whole program.
    auto r = parse_json_credentials(text);
    if (!r) {
        // Indexed by the numeric value of the error kind, so the names must stay in the order of
        // that enumeration. A new kind needs an entry here, or the lookup reads past the array.
        static constexpr const char* kKinds[] = {"JsonError", "MissingField", "InvalidField", "Other"};
        return std::string("error ") + kKinds[static_cast<int>(r.error().kind())] + ": " +
               r.error().display();
    }
    // A failure document is still a successful parse, so it arrives as a value and not through
    // `r.error()`. It has to be ruled out first, because the `std::get<Refreshed>` below throws on
    // any other alternative.
    if (const auto* f = std::get_if<Failure>(&*r))
        return "failure " + std::string(f->code.view()) + "/" + std::string(f->message.view());
    const auto& c = std::get<Refreshed>(*r);
    // The cast drops fractions of a second, so an expiration at 05.5 seconds would print like one
    // at 05. The borrowing test compares the full time for that reason.
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(c.expiration.time_since_epoch()).count();
    return "ok " + std::string(c.access_key_id.view()) + "/" + std::string(c.secret_access_key.view()) + "/" +
           std::string(c.session_token.view()) + "/" + std::to_string(secs) + "/" +
           (c.account_id ? std::string(c.account_id->view()) : "-");
}

// Expected for empty text as well as for valid JSON that is not an object, such as `null` and
// `[]`.
constexpr std::string_view kNotObject =
    "error JsonError: invalid JSON in response: expected a JSON document starting with `{`";
// Expected when the text stops right after `{` or right after a member's value. One blank after
// the brace is enough to get a `JsonError` instead, as the "{ " case shows.
constexpr std::string_view kNoKey = "error Other: expected object key, found: None";
// Whatever follows the closing brace, apart from white space, gives this error, even `@@`, which
// is no JSON token. It also takes precedence over the failure that `"Code":"x"` would otherwise
// report.
constexpr std::string_view kTrailing = "error Other: found more JSON tokens after completing parsing";
// 2024-01-02T03:04:05Z
constexpr std::string_view kOk = "ok A/S/T/1704164645/-";

TEST(ParseJsonCredentials, Table) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view expected;
    };
    // The order of checks shows in pairs of defects. `{"Code":"x",}` gives a `JsonError`, so the
    // whole structure is read before the code counts. With `"ExpiresAt":"x"` and no token, the
    // missing token is reported, so presence is checked before the date is parsed. A value of the
    // wrong type counts as absent: `"Token":7` leaves an earlier "T" in place, and a numeric
    // `Expiration` ends as a missing field. An empty string counts as present.
    const Case cases[] = {
        {"empty text", "", kNotObject},
        {"null", "null", kNotObject},
        {"array", "[]", kNotObject},
        {"tokenizer error first", "{x",
         "error JsonError: invalid JSON in response: "},  // prefix checked below
        {"empty object", "{}",
         "error MissingField: Expected field `AccessKeyId` in response but it was missing"},
        {"success code",
         R"({"Code":"Success","AccessKeyId":"A","SecretAccessKey":"S","Token":"T",)"
         R"("Expiration":"2024-01-02T03:04:05Z"})",
         kOk},
        {"no code",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2024-01-02T03:04:05Z"})", kOk},
        {"lower-case names",
         R"({"code":"Success","accesskeyid":"A","secretaccesskey":"S","token":"T",)"
         R"("expiration":"2024-01-02T03:04:05Z"})",
         kOk},
        {"upper-case names",
         R"({"ACCESSKEYID":"A","SECRETACCESSKEY":"S","TOKEN":"T","EXPIRATION":"2024-01-02T03:04:05Z",)"
         R"("ACCOUNTID":"1"})",
         "ok A/S/T/1704164645/1"},
        {"success in another case is a failure code", R"({"Code":"success","AccessKeyId":"A"})",
         "failure success/no message"},
        {"failure document needs no credentials",
         R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"denied"})",
         "failure AssumeRoleUnauthorizedAccess/denied"},
        {"escaped Success is not the success code",
         R"({"Code":"Succ\u0065ss","AccessKeyId":"A","SecretAccessKey":"S","Token":"T",)"
         R"("Expiration":"2024-01-02T03:04:05Z"})",
         "failure Success/no message"},
        {"SessionToken alone",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","SessionToken":"T",)"
         R"("Expiration":"2024-01-02T03:04:05Z"})",
         kOk},
        {"the later token alias wins",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","SessionToken":"X","Token":"T",)"
         R"("Expiration":"2024-01-02T03:04:05Z"})",
         kOk},
        {"ExpiresAt alone",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","ExpiresAt":"2024-01-02T03:04:05Z"})", kOk},
        {"a later non-string keeps the slot",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2024-01-02T03:04:05Z",)"
         R"("Token":7})",
         kOk},
        {"numeric expiration is skipped",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":1704164645})",
         "error MissingField: Expected field `Expiration` in response but it was missing"},
        {"missing members are named in order", R"({"Token":"T"})",
         "error MissingField: Expected field `AccessKeyId` in response but it was missing"},
        {"missing secret", R"({"AccessKeyId":"A","Expiration":"x"})",
         "error MissingField: Expected field `SecretAccessKey` in response but it was missing"},
        {"missing token under either name", R"({"AccessKeyId":"A","SecretAccessKey":"S","ExpiresAt":"x"})",
         "error MissingField: Expected field `Token` in response but it was missing"},
        {"numeric offset refused",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2024-01-02T05:04:05+02:00"})",
         "error InvalidField: Invalid field in response: `Expiration`. "},  // prefix
        {"nested members are skipped whole",
         R"({"Extra":{"AccessKeyId":"X","Code":"Bad"},"List":[{"Token":"X"},1,[2]],"AccessKeyId":"A",)"
         R"("SecretAccessKey":"S","Token":"T","Expiration":"2024-01-02T03:04:05Z"})",
         kOk},
        {"escaped values are unescaped",
         R"({"AccessKeyId":"\u0041","SecretAccessKey":"S","Token":"T","Expiration":"2024-01-02T03:04:05Z"})",
         kOk},
        {"escaped key matches",
         R"({"Acc\u0065ssKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2024-01-02T03:04:05Z"})",
         kOk},
        {"account id",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2024-01-02T03:04:05Z",)"
         R"("AccountId":"123"})",
         "ok A/S/T/1704164645/123"},
        {"non-string account id ignored",
         R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2024-01-02T03:04:05Z",)"
         R"("AccountId":123})",
         kOk},
        {"an empty member is used as given",
         R"({"AccessKeyId":"","SecretAccessKey":"S","Token":"T","Expiration":"2024-01-02T03:04:05Z"})",
         "ok /S/T/1704164645/-"},
        {"trailing value", R"({"Code":"x"} {)", kTrailing},
        {"trailing garbage that is not JSON", R"({"Code":"x"} @@)", kTrailing},
        {"trailing white space is fine", "{\"Code\":\"x\"} \n\t", "failure x/no message"},
        {"ends after the opening brace", "{", kNoKey},
        {"ends after a member's value", R"({"Code":"x")", kNoKey},
        {"ends after a key", R"({"Code":)", "error JsonError: invalid JSON in response: "},      // prefix
        {"ends after white space inside", "{ ", "error JsonError: invalid JSON in response: "},  // prefix
        {"structure is checked before the code", R"({"Code":"x",})",
         "error JsonError: invalid JSON in response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = outcome(c.text);
        // An expectation ending in ": " or ". " is only a prefix, used where the detail comes from
        // a lower layer. The size check demands that some detail follows. A full expectation must
        // therefore not end in either pair of characters, or it would be compared loosely.
        if (c.expected.ends_with(": ") || c.expected.ends_with(". "))
            EXPECT_TRUE(got.starts_with(c.expected) && got.size() > c.expected.size()) << got;
        else
            EXPECT_EQ(got, c.expected);
    }
}

// A text is copied only when it contains an escape, so the parsed result depends on the input
// staying alive. The named `text` here outlives `r`, which keeps the pointer comparison below
// valid.
TEST(ParseJsonCredentials, TextsWithoutEscapesBorrowTheInput) {
    const std::string text =
        R"({"AccessKeyId":"A","SecretAccessKey":"S\/","Token":"T","Expiration":"2024-01-02T03:04:05.5Z"})";
    auto r = parse_json_credentials(text);
    ASSERT_TRUE(r);
    const auto& c = std::get<Refreshed>(*r);
    EXPECT_TRUE(c.access_key_id.is_borrowed());
    // The search finds the value and not the key, since `"AccessKeyId"` has no quote directly
    // after its first letter. It returns 15, the opening quote, and adding 1 gives 16, the
    // position of the letter itself.
    EXPECT_EQ(c.access_key_id.view().data(), text.data() + text.find("\"A\"") + 1);
    // The secret is written `S\/` in the raw string. Unescaping makes it `S/`, which appears
    // nowhere in the input as contiguous bytes and so needs its own storage.
    EXPECT_FALSE(c.secret_access_key.is_borrowed());
    EXPECT_EQ(c.secret_access_key.view(), "S/");
    // The fraction `.5` must survive as 500 milliseconds on top of the whole seconds.
    EXPECT_EQ(c.expiration.time_since_epoch(),
              std::chrono::seconds(1704164645) + std::chrono::milliseconds(500));
}

TEST(JsonCredentialsError, DebugForms) {
    EXPECT_EQ(JsonCredentialsError::missing_field("Version").debug(), R"(MissingField("Version"))");
    EXPECT_EQ(JsonCredentialsError::other("x").debug(), R"(Other("x"))");
    // The cause is boxed, so display appends its text after the field name, while debug prints it
    // unquoted beside the quoted field. The error also keeps it reachable through `source()`.
    auto invalid = JsonCredentialsError::invalid_field(
        "version", orv_kestro_types::box_message("unknown version number: 2"));
    EXPECT_EQ(invalid.display(), "Invalid field in response: `version`. unknown version number: 2");
    EXPECT_EQ(invalid.debug(), R"(InvalidField { field: "version", err: unknown version number: 2 })");
    ASSERT_NE(invalid.source(), nullptr);
}

}  // namespace
}  // namespace orv_config::json_credentials
