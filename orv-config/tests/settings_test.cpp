/*
 * Checks how single settings are parsed and how they are looked up in the environment and the
 * profile. One table feeds texts straight to the parsers and compares the printed value or the
 * whole error chain. The lookup tests then pass an in-memory environment and parsed profile
 * sections, with a subscriber capturing warnings. Most lookups answer an invalid value with one
 * warning and no value, while the retry settings hand the error back to their caller instead. The
 * expected texts are exact, so a change of wording in the library shows up here.
 */
#include "orv_config/default_provider/settings.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/env_config/parse.hpp"

namespace orv_config::default_provider {
namespace {

using orv_kestro_types::WipingText;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;

/// "ok <debug form>" or "err <display chain>".
template <class R>
std::string outcome(const R& r) {
    // A value is printed in its debug form, so texts come out in quotes and an enum by its name.
    // An error is printed as its message followed by its causes, which lets one string check the
    // whole chain.
    if (r) return "ok " + orv_kestro_types::debug::to_string(*r);
    return "err " + orv_kestro_types::display_chain(r.error());
}

// One row of the parser table. The parser name has to be one that run_parser knows; a misspelt one
// gives "unknown parser", which matches no expected text and so fails the row.
struct ParserCase {
    const char* parser;
    const char* input;
    std::string expected;
};

// Picks the parser by its short name and brings the different result types down to one string, so
// that a single table can cover them all.
std::string run_parser(std::string_view parser, std::string_view input) {
    if (parser == "bool") return outcome(parse_bool_setting(input));
    if (parser == "u32") return outcome(parse_u32_setting(input));
    if (parser == "url") return outcome(validate_endpoint_url_setting(input));
    if (parser == "attempts") return outcome(parse_max_attempts_setting(input));
    if (parser == "mode") return outcome(parse_retry_mode_setting(input));
    if (parser == "app") return outcome(orv_types::app_name::AppName::create(std::string(input)));
    // The checksum modes have no debug form of their own.
    auto mode_name = [](auto mode) {
        // Relies on WhenSupported having the value 0; any other value prints as WhenRequired. A
        // new or reordered enumerator needs a change here.
        return std::string(static_cast<int>(mode) == 0 ? "WhenSupported" : "WhenRequired");
    };
    // The two checksum parsers cannot go through outcome(), which needs a debug form for the
    // value, so their results are put together by hand in the same "ok" and "err" shape.
    if (parser == "request") {
        const auto r = orv_kestro_types::checksum_config::parse_request_checksum_calculation(input);
        return r ? "ok " + mode_name(*r) : "err " + orv_kestro_types::display_chain(r.error());
    }
    if (parser == "response") {
        const auto r = orv_kestro_types::checksum_config::parse_response_checksum_validation(input);
        return r ? "ok " + mode_name(*r) : "err " + orv_kestro_types::display_chain(r.error());
    }
    if (parser == "account")
        return outcome(orv_types::account_id_endpoint_mode::AccountIdEndpointMode::parse(input));
    if (parser == "schemes") return outcome(parse_auth_scheme_preference(input));
    return "unknown parser";
}

TEST(SettingParsers, AcceptAndRejectWithExactTexts) {
    // Shared by the name with a blank and the empty name, which are refused with the same text.
    const std::string kAppError =
        "err The app name can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  '&' | "
        " '\\'' "
        "|  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";
    // The rows mark where the parsers differ. Booleans ignore case but not blanks, so "TRUE"
    // passes and " true" fails, while a retry mode is also trimmed, so " Adaptive\t" passes.
    // Numbers may carry a plus sign and end at 4294967295, the largest 32-bit value; one more is
    // refused. For max attempts the empty text, a bad digit, an overflow and zero each have their
    // own error. "host:8080" passes as a URL because the part before the colon reads as a scheme,
    // while "localhost" has no colon and fails.
    const ParserCase cases[] = {
        {"bool", "true", "ok true"},
        {"bool", "TRUE", "ok true"},
        {"bool", "False", "ok false"},
        {"bool", " true", "err  true is not a valid boolean"},
        {"bool", "1", "err 1 is not a valid boolean"},
        {"bool", "yes", "err yes is not a valid boolean"},
        {"u32", "0", "ok 0"},
        {"u32", "+10", "ok 10"},
        {"u32", "4294967295", "ok 4294967295"},
        {"u32", "4294967296", "err 4294967296 is not a valid u32"},
        {"u32", "-1", "err -1 is not a valid u32"},
        {"u32", "", "err  is not a valid u32"},
        {"u32", " 1", "err  1 is not a valid u32"},
        {"url", "http://localhost:8080", "ok \"http://localhost:8080\""},
        {"url", "https://user@h.example/p?q#f", "ok \"https://user@h.example/p?q#f\""},
        {"url", "http://[::1]:80/", "ok \"http://[::1]:80/\""},
        {"url", "host:8080", "ok \"host:8080\""},
        {"url", "localhost", "err localhost is not a valid URL"},
        {"url", "http://", "err http:// is not a valid URL"},
        {"url", "http://exa mple.com", "err http://exa mple.com is not a valid URL"},
        {"url", "http://h:65536", "err http://h:65536 is not a valid URL"},
        {"url", "1http://h", "err 1http://h is not a valid URL"},
        {"attempts", "+7", "ok 7"},
        {"attempts", "4294967295", "ok 4294967295"},
        {"attempts", "0",
         "err invalid configuration: It is invalid to set max attempts to 0. Unset it or set it to an "
         "integer greater "
         "than or equal to one."},
        {"attempts", "-1", "err failed to parse max attempts: invalid digit found in string"},
        {"attempts", "x", "err failed to parse max attempts: invalid digit found in string"},
        {"attempts", "+", "err failed to parse max attempts: invalid digit found in string"},
        {"attempts", "", "err failed to parse max attempts: cannot parse integer from empty string"},
        {"attempts", "4294967296",
         "err failed to parse max attempts: number too large to fit in target type"},
        {"mode", " Adaptive\t", "ok Adaptive"},
        {"mode", "STANDARD", "ok Standard"},
        {"mode", "fast",
         "err invalid retry configuration: error parsing string 'fast' as RetryMode, valid options are: [\n  "
         "  "
         "Standard,\n]"},
        {"app", "my-app_1.0~", "ok AppName(\"my-app_1.0~\")"},
        {"app", "my app", kAppError},
        {"app", "", kAppError},
        {"request", "WHEN_REQUIRED", "ok WhenRequired"},
        {"request", "when-required",
         "err unknown request_checksum_calculation value \"when-required\", please pass a known name "
         "(\"when_supported\", \"when_required\")"},
        {"response", "When_Supported", "ok WhenSupported"},
        {"response", " when_supported",
         "err unknown response_checksum_validation value \" when_supported\", please pass a known name "
         "(\"when_supported\", \"when_required\")"},
        {"account", "Required", "ok Required"},
        {"account", "always",
         "err error parsing string `always` as `AccountIdEndpointMode`, valid options are: [\"preferred\", "
         "\"disabled\", \"required\"]"},
        {"schemes", "sigv4, ns#no_auth",
         "ok AuthSchemePreference { preference_list: [AuthSchemeId { scheme_id: \"sigv4\" }, AuthSchemeId { "
         "scheme_id: \"noAuth\" }] }"},
        {"schemes", "sigv4,,sigv4a",
         "err Not a valid comma-separated auth scheme names: Empty name found in `sigv4,,sigv4a`."},
    };
    // Parser and input are added to the failure message, since the expected text alone may not
    // show which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(run_parser(c.parser, c.input), c.expected) << c.parser << " " << c.input;
}

// Parses one config text as if it were the only profile file, with "default" as the selected
// profile. The result is dereferenced without a check, so the text given has to parse.
orv_runtime::env_config::EnvConfigSections sections_of(std::string_view config) {
    orv_runtime::env_config::source::LoadedProfileSources s;
    s.profile = "default";
    // The path is just a label here: the contents are handed over with it, and nothing is read
    // from disk.
    s.files.push_back({orv_runtime::env_config::source::ProfileSourceKind::Config, "/c", WipingText(config)});
    return *orv_runtime::env_config::parse::parse_profile_files(std::move(s));
}

TEST(SettingLookups, InvalidValueWarnsOnceWithTheSourceAndIsIgnored) {
    const auto sections = sections_of("[default]\nuse_fips_endpoint = true\n");
    // Installed after the sections are parsed, so the events counted below come from the lookup
    // and not from the parser.
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    // The variable wins even though it is invalid: the profile's true is not used.
    EXPECT_EQ(use_fips(Env::from_slice({{"ORV_USE_FIPS_ENDPOINT", "yes"}}), &sections), std::nullopt);
    // Taken before the two lookups further down, so the count belongs to the invalid value alone.
    const auto events = sub.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "orv_config::default_provider::use_fips");
    EXPECT_EQ(events[0].message, "invalid value for FIPS setting");
    // The field holds two renderings of one error: first the display chain with the source of the
    // value, then the debug form in brackets. The rejected value "yes" therefore appears three
    // times.
    EXPECT_EQ(*events[0].field("err"),
              "yes is not a valid boolean. source: global environment variable key: `ORV_USE_FIPS_ENDPOINT`: "
              "yes is "
              "not a valid boolean (EnvConfigError { property_source: \"global environment variable key: "
              "`ORV_USE_FIPS_ENDPOINT`\", err: InvalidSettingValue { value: \"yes\" } })");
    // With the variable absent the profile's value is used, which shows that the nullopt above
    // came from the invalid variable and not from a profile that could not be read.
    EXPECT_EQ(use_fips(Env::from_slice({}), &sections), true);
    // A null sections pointer stands for having no profile at all; the environment alone then
    // decides.
    EXPECT_EQ(use_fips(Env::from_slice({{"ORV_USE_FIPS_ENDPOINT", "True"}}), nullptr), true);
}

TEST(SettingLookups, EachSettingWarnsUnderItsOwnTargetAndMessage) {
    struct Case {
        const char* variable;
        // Runs one lookup without a profile and returns true when it gave no value. Wrapping the
        // call this way lets lookups with different result types share a table.
        std::function<bool(const Env&)> unset;
        const char* target;
        const char* message;
    };
    const Case cases[] = {
        {"ORV_USE_DUALSTACK_ENDPOINT", [](const Env& e) { return !use_dual_stack(e, nullptr); },
         "orv_config::default_provider::use_dual_stack", "invalid value for dual-stack setting"},
        {"ORV_SDK_UA_APP_ID", [](const Env& e) { return !app_name(e, nullptr); },
         "orv_config::default_provider::app_name", "invalid value for App Name setting"},
        {"ORV_DISABLE_REQUEST_COMPRESSION",
         [](const Env& e) { return !disable_request_compression(e, nullptr); },
         "orv_config::default_provider::disable_request_compression",
         "invalid value for `disable request compression` setting"},
        {"ORV_REQUEST_MIN_COMPRESSION_SIZE_BYTES",
         [](const Env& e) { return !request_min_compression_size_bytes(e, nullptr); },
         "orv_config::default_provider::request_min_compression_size_bytes",
         "invalid value for `request minimum compression size bytes` setting"},
        {"ORV_IGNORE_CONFIGURED_ENDPOINT_URLS",
         [](const Env& e) { return !ignore_configured_endpoint_urls(e, nullptr); },
         "orv_config::default_provider::ignore_configured_endpoint_urls",
         "invalid value for 'ignore configured endpoint URLs' setting"},
        {"ORV_ENDPOINT_URL",
         [](const Env& e) {
             // This lookup returns the origin together with the URL. After a rejected value the
             // origin has to be unknown as well, so a caller is not told that the environment
             // supplied an endpoint.
             const auto [url, origin] = endpoint_url(e, nullptr);
             return !url && origin == orv_types::origin::Origin::unknown();
         },
         "orv_config::default_provider::endpoint_url", "invalid value for endpoint URL setting"},
        {"ORV_REQUEST_CHECKSUM_CALCULATION",
         [](const Env& e) { return !request_checksum_calculation(e, nullptr); },
         "orv_config::default_provider::checksums", "invalid value for request_checksum_calculation setting"},
        {"ORV_RESPONSE_CHECKSUM_VALIDATION",
         [](const Env& e) { return !response_checksum_validation(e, nullptr); },
         "orv_config::default_provider::checksums", "invalid value for response_checksum_validation setting"},
        {"ORV_ACCOUNT_ID_ENDPOINT_MODE", [](const Env& e) { return !account_id_endpoint_mode(e, nullptr); },
         "orv_config::default_provider::account_id_endpoint_mode",
         "invalid value for `AccountIdEndpointMode`"},
        {"ORV_AUTH_SCHEME_PREFERENCE", [](const Env& e) { return !auth_scheme_preference(e, nullptr); },
         "orv_config::default_provider::auth_scheme_preference", "invalid value for `AuthSchemePreference`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        // Made anew for each row, so that exactly one event can be asked for without counting
        // those of earlier rows.
        CapturingSubscriber sub(Level::Warn);
        ScopedSubscriber guard(sub);
        // ",," is invalid for every one of these parsers.
        EXPECT_TRUE(c.unset(Env::from_map({{c.variable, ",,"}})));
        const auto events = sub.events();
        // Stops the test before events[0] is used on an empty list.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].target, c.target);
        EXPECT_EQ(events[0].message, c.message);
        // Only the part that names the source is searched for, because the wording of the cause
        // differs from parser to parser.
        EXPECT_NE(events[0].field("err")->find(std::string(". source: global environment variable key: `") +
                                               c.variable + "`"),
                  std::string::npos);
    }
}

// Retry settings are handled unlike the others: an invalid value makes the whole call fail, and
// when both values are invalid the error for max attempts is the one returned.
TEST(SettingLookups, RetrySettingsReadBothAndReportTheAttemptsFirst) {
    struct Case {
        Env::Map env;
        const char* profile;
        std::string expected;
    };
    // The first row fixes the defaults, 3 attempts in standard mode. The second takes the attempts
    // from the environment and the mode from the profile, so the two are looked up separately. In
    // the fourth both are invalid and the attempts error wins, although it comes from the profile
    // and the bad mode from the environment. The two full stops after "equal to one" are right:
    // the message ends in one and the source is joined on with another.
    const Case cases[] = {
        {{},
         "",
         "ok RetryConfig { mode: Standard, max_attempts: 3, initial_backoff: 1s, max_backoff: 20s, "
         "reconnect_mode: ReconnectOnTransientError, use_static_exponential_base: false }"},
        {{{"ORV_MAX_ATTEMPTS", "5"}},
         "retry_mode = adaptive\n",
         "ok RetryConfig { mode: Adaptive, max_attempts: 5, initial_backoff: 1s, max_backoff: 20s, "
         "reconnect_mode: "
         "ReconnectOnTransientError, use_static_exponential_base: false }"},
        {{{"ORV_MAX_ATTEMPTS", "0"}},
         "",
         "err invalid configuration: It is invalid to set max attempts to 0. Unset it or set it to an "
         "integer greater "
         "than or equal to one.. source: global environment variable key: `ORV_MAX_ATTEMPTS`: invalid "
         "configuration: "
         "It is invalid to set max attempts to 0. Unset it or set it to an integer greater than or equal to "
         "one."},
        {{{"ORV_RETRY_MODE", "fast"}},
         "max_attempts = x\n",
         "err failed to parse max attempts. source: global profile (`default`) key: `max_attempts`: failed "
         "to parse "
         "max attempts: invalid digit found in string"},
        {{{"ORV_RETRY_MODE", "fast"}},
         "",
         "err invalid retry configuration. source: global environment variable key: `ORV_RETRY_MODE`: "
         "invalid retry "
         "configuration: error parsing string 'fast' as RetryMode, valid options are: [\n    Standard,\n]"},
    };
    for (const auto& c : cases) {
        CapturingSubscriber sub(Level::Warn);
        ScopedSubscriber guard(sub);
        // The header is added here, so the rows list just their keys and an empty row is an empty
        // default profile.
        const auto sections = sections_of(std::string("[default]\n") + c.profile);
        // The sections have to outlive the call, which gets them by pointer; hence the named
        // local.
        EXPECT_EQ(outcome(retry_config(Env::from_map(c.env), &sections)), c.expected);
        EXPECT_TRUE(sub.events().empty());  // never a warning
    }
}

// The app name may stand under two profile keys. The spelling with hyphens is looked at when the
// one with underscores is absent, and not when that one is present but invalid.
TEST(SettingLookups, AppNameLegacyKeyOnlyWhenNothingFound) {
    struct Case {
        const char* profile;
        std::optional<std::string> expected;
        std::size_t warnings;
    };
    // The third row is the telling one: "has blank" under the first key is refused with one
    // warning, and the valid "second" below it is still not used. The last row shows that a value
    // under the other key is checked in the same way.
    const Case cases[] = {
        {"sdk_ua_app_id = first\nsdk-ua-app-id = second\n", "first", 0},
        {"sdk-ua-app-id = second\n", "second", 0},
        {"sdk_ua_app_id = has blank\nsdk-ua-app-id = second\n", std::nullopt, 1},
        {"sdk-ua-app-id = has blank\n", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        CapturingSubscriber sub(Level::Warn);
        ScopedSubscriber guard(sub);
        const auto sections = sections_of(std::string("[default]\n") + c.profile);
        const auto name = app_name(Env::from_slice({}), &sections);
        EXPECT_EQ(name ? std::optional<std::string>(std::string(name->text())) : std::nullopt, c.expected);
        // Zero is checked as strictly as one, so a needless warning for a valid name fails the row
        // too.
        EXPECT_EQ(sub.find("invalid value for App Name setting").size(), c.warnings);
    }
    // A name over 50 characters is accepted; only the first one in the process warns.
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    // The warning is given once per process, so without the reset an earlier test with a long name
    // would use it up and the count below would be 0.
    orv_types::app_name::reset_long_name_warning_for_testing();  // as if no long name came before
    // 51 characters is the shortest length that warns, one over the recommended 50.
    const std::string long_name(51, 'a');
    EXPECT_TRUE(app_name(Env::from_map({{"ORV_SDK_UA_APP_ID", long_name}}), nullptr).has_value());
    // A different name, 52 characters long, so that the single event shows a limit per process and
    // not per name.
    EXPECT_TRUE(app_name(Env::from_map({{"ORV_SDK_UA_APP_ID", long_name + "b"}}), nullptr).has_value());
    const auto events = sub.events();
    ASSERT_EQ(events.size(), 1u);
    // The warning comes from the app name type itself, not from the lookup, hence a target unlike
    // those in the table above.
    EXPECT_EQ(events[0].target, "orv_types::app_name");
    EXPECT_EQ(events[0].message,
              "The `app_name` set when configuring the SDK client is recommended to have no more than 50 "
              "characters.");
}

}  // namespace
}  // namespace orv_config::default_provider
