/*
 * Checks how one setting is looked up in environment variables and parsed profile text, and how
 * the place it came from is reported. Config text goes through sections_of to become parsed
 * sections, which are passed by pointer, next to an in-memory environment, to the load or validate
 * calls of an EnvConfigValue builder. The tests then compare the value, the description of its
 * source, the trace messages written on the way and the error or origin given after validation.
 * Nothing here reads the real process environment.
 */
#include "orv_runtime/env_config.hpp"

#include <gtest/gtest.h>

#include "orv_runtime/env_config/parse.hpp"
#include "test_support.hpp"

namespace orv_runtime::env_config {
namespace {

using orv_kestro_types::WipingText;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;

// Parses one in-memory text as a Config source. The text travels with the path "/c", which serves
// as its label, and profile names the section that lookups start from.
EnvConfigSections sections_of(std::string_view config, std::string profile = "default") {
    source::LoadedProfileSources s;
    s.profile = std::move(profile);
    s.files.push_back({source::ProfileSourceKind::Config, "/c", WipingText(config)});
    auto parsed = parse::parse_profile_files(std::move(s));
    EXPECT_TRUE(parsed.has_value());
    return std::move(*parsed);
}

// The default profile holds its own endpoint_url and also points through services to a section
// with a nested one, so both candidates exist at once. The service id "Keyvora V2" has to match
// keyvora-v2 here and the suffix KEYVORA_V2 in the variable name.
constexpr std::string_view kServicesConfig =
    "[default]\nendpoint_url = http://profile\nservices = shared\n"
    "[services shared]\nkeyvora-v2 =\n  endpoint_url = http://services\n";

TEST(EnvConfigValue, PrecedenceWithSources) {
    const EnvConfigSections sections = sections_of(kServicesConfig);
    const EnvConfigSections no_services = sections_of("[default]\nendpoint_url = http://profile\n");
    // The services key names a section that is absent. Lookup must carry on to the profile's own
    // endpoint_url and not fail.
    const EnvConfigSections missing_services =
        sections_of("[default]\nendpoint_url = http://profile\nservices = nowhere\n");
    struct Case {
        const char* name;
        Env::Map env;
        // Null stands for no profile files at all, which differs from parsed sections that lack
        // the key.
        const EnvConfigSections* sections;
        std::optional<std::string> value;
        // Expected text of the source. For the service variable it still shows the base key
        // ORV_ENDPOINT_URL, without the _KEYVORA_V2 suffix that was matched.
        std::string source;
    };
    // The cases step down the precedence: with both variables set the service one wins, then the
    // global one, then the services section, then the profile key. An empty variable stops the
    // descent too, so "" is returned although the profile has a value.
    const Case cases[] = {
        {"service variable first",
         {{"ORV_ENDPOINT_URL_KEYVORA_V2", "http://svc-env"}, {"ORV_ENDPOINT_URL", "http://env"}},
         &sections,
         "http://svc-env",
         "service-specific (`Keyvora V2`) environment variable key: `ORV_ENDPOINT_URL`"},
        {"then the global variable",
         {{"ORV_ENDPOINT_URL", "http://env"}},
         &sections,
         "http://env",
         "global environment variable key: `ORV_ENDPOINT_URL`"},
        {"an empty variable is a value",
         {{"ORV_ENDPOINT_URL", ""}},
         &sections,
         "",
         "global environment variable key: `ORV_ENDPOINT_URL`"},
        {"then the services section",
         {},
         &sections,
         "http://services",
         "service-specific (`Keyvora V2`) profile (`default`) key: `endpoint_url`"},
        {"then the profile key",
         {},
         &no_services,
         "http://profile",
         "global profile (`default`) key: `endpoint_url`"},
        {"a services key naming no section",
         {},
         &missing_services,
         "http://profile",
         "global profile (`default`) key: `endpoint_url`"},
        {"no profile files", {}, nullptr, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Env env = Env::from_map(c.env);
        const auto found = EnvConfigValue()
                               .env("ORV_ENDPOINT_URL")
                               .profile("endpoint_url")
                               .service_id("Keyvora V2")
                               .load(env, c.sections);
        // Stops the case on a mismatch, so the block below dereferences c.value only when it holds
        // something. The source of the case without a value is not compared.
        ASSERT_EQ(found.has_value(), c.value.has_value());
        if (found) {
            EXPECT_EQ(found->first, *c.value);
            EXPECT_EQ(found->second.display(), c.source);
        }
        // The service view gives the same value, text only.
        const EnvServiceConfig view(
            env, c.sections ? std::make_shared<const EnvConfigSections>(*c.sections) : nullptr);
        // The key lists service id, profile key and variable name in that order. The same expected
        // value covers the null sections case, where the result is nullopt.
        EXPECT_EQ(view.load_config({"Keyvora V2", "endpoint_url", "ORV_ENDPOINT_URL"}), c.value);
    }
}

TEST(EnvConfigValue, TracesBothHalvesAndTheDebugForm) {
    const EnvConfigSections sections = sections_of("[default]\nmax_attempts = 2\n");
    // The subscriber has to be in place before load runs, because the trace messages are written
    // during the lookup.
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    const auto found = EnvConfigValue()
                           .env("ORV_MAX_ATTEMPTS")
                           .profile("max_attempts")
                           .load(Env::from_slice({{"ORV_MAX_ATTEMPTS", "5"}}), &sections);
    ASSERT_TRUE(found.has_value());
    // The variable's 5 wins over the profile's 2, yet the messages below show that the profile was
    // looked up as well.
    EXPECT_EQ(found->first, "5");
    EXPECT_EQ(
        test_support::messages(sub, Level::Trace),
        (std::vector<std::string>{
            R"((global env) ORV_MAX_ATTEMPTS = ("5", EnvConfigSource { key: "ORV_MAX_ATTEMPTS", location: )"
            R"(Environment, scope: Global }))",
            R"((global profile) max_attempts = ("2", EnvConfigSource { key: "max_attempts", location: )"
            R"(Profile { name: "default" }, scope: Global }))",
        }));
    // Drops the messages of the first lookup so that the next comparison sees only its own.
    sub.clear();
    // With a service id set and neither source holding a value, each half writes one message
    // saying so, environment first.
    EXPECT_EQ(EnvConfigValue().env("ORV_X").profile("x").service_id("S").load(Env::from_slice({}), &sections),
              std::nullopt);
    EXPECT_EQ(
        test_support::messages(sub, Level::Trace),
        (std::vector<std::string>{"(env) no value set for ORV_X", "(service profile) no value set for x"}));
    sub.clear();
    // A builder given neither a variable nor a profile key has nothing to look up, so it returns
    // nullopt without a trace even though the environment is not empty.
    EXPECT_EQ(EnvConfigValue().load(Env::from_slice({{"X", "1"}}), &sections), std::nullopt);
    EXPECT_TRUE(sub.events().empty());
    EXPECT_EQ(
        orv_kestro_types::debug::to_string(
            EnvConfigSource{"k", EnvConfigLocation::profile("p"), EnvConfigScope::service("S")}),
        R"(EnvConfigSource { key: "k", location: Profile { name: "p" }, scope: Service { service_id: "S" } )"
        R"(})");
}

TEST(EnvConfigValue, ValidateNamesTheSourceOfABadValue) {
    const EnvConfigSections sections = sections_of("[default]\nuse_fips_endpoint = true\n");
    // Accepts only the exact text "true". Any other text, "yes" included, becomes an error that
    // quotes it.
    auto parse_flag = [](std::string_view t) -> std::expected<bool, orv_kestro_types::MessageError> {
        if (t == "true") return true;
        return std::unexpected(orv_kestro_types::MessageError(std::string(t) + " is not a valid boolean"));
    };
    const auto value = EnvConfigValue().env("ORV_USE_FIPS_ENDPOINT").profile("use_fips_endpoint");
    // The variable is the winning source, so its bad value is reported. The valid "true" in the
    // profile is not used as a substitute.
    const auto from_env =
        value.validate(Env::from_slice({{"ORV_USE_FIPS_ENDPOINT", "yes"}}), &sections, parse_flag);
    ASSERT_FALSE(from_env.has_value());
    EXPECT_EQ(from_env.error().display(),
              "yes is not a valid boolean. source: global environment variable key: `ORV_USE_FIPS_ENDPOINT`");
    // The chain repeats the parser's message: first inside the outer text with its source, then as
    // the cause, and finally in the debug form.
    EXPECT_EQ(write_error_chain(from_env.error()),
              "yes is not a valid boolean. source: global environment variable key: `ORV_USE_FIPS_ENDPOINT`: "
              "yes is "
              "not a valid boolean (EnvConfigError { property_source: \"global environment variable key: "
              "`ORV_USE_FIPS_ENDPOINT`\", err: yes is not a valid boolean })");
    // With an empty environment the profile's "true" is parsed, and the origin returned beside it
    // is a profile file with shared scope, as no service id was given.
    const auto from_profile = value.validate_and_return_origin(Env::from_slice({}), &sections, parse_flag);
    ASSERT_TRUE(from_profile.has_value());
    EXPECT_EQ(from_profile->first, true);
    EXPECT_EQ(from_profile->second,
              orv_types::origin::Origin::profile_file(orv_types::origin::OriginScope::Shared));
    // Finding nothing is a success that carries an empty optional and an unknown origin, so
    // callers can tell an absent setting from a bad one.
    const auto nothing =
        EnvConfigValue().env("ORV_NONE").validate_and_return_origin(Env::from_slice({}), nullptr, parse_flag);
    EXPECT_EQ(nothing->first, std::nullopt);
    EXPECT_EQ(nothing->second, orv_types::origin::Origin::unknown());
    // Parsed sections compare by value: the same text parses to equal sections.
    EXPECT_TRUE(sections == sections_of("[default]\nuse_fips_endpoint = true\n"));
}

}  // namespace
}  // namespace orv_runtime::env_config
