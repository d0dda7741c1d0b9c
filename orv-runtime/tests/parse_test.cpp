#include "orv_runtime/env_config/parse.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "orv_runtime/env_config/normalize.hpp"
#include "test_support.hpp"

// This program's allocation functions refuse what a test's bound forbids.
#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include "orv_kestro_test_util/allocation_limit.hpp"
#undef ORV_ALLOCATION_LIMIT_IMPLEMENTATION

namespace orv_runtime::env_config {
namespace {

using orv_kestro_types::WipingText;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using source::LoadedProfileFile;
using source::LoadedProfileSources;
using source::ProfileSourceKind;
using test_support::dump;
using test_support::messages;

struct ParseCase {
    const char* name;
    const char* config;       // null: no configuration file
    const char* credentials;  // null: no credentials file
    std::string expected;     // the dump of the sections, or the error display
    std::vector<std::string> warnings;
};

LoadedProfileSources sources_of(const ParseCase& c) {
    LoadedProfileSources s;
    s.profile = "default";
    if (c.config) s.files.push_back({ProfileSourceKind::Config, "/h/.orv/config", WipingText(c.config)});
    if (c.credentials)
        s.files.push_back({ProfileSourceKind::Credentials, "/h/.orv/credentials", WipingText(c.credentials)});
    return s;
}

TEST(ParseProfileFiles, TextsGiveSectionsOrTheFirstError) {
    const ParseCase cases[] = {
        {"empty and comment-only files", "", "# only a note\n;another\n\n", "selected default\n", {}},
        {"continuation after a header",
         "[default]\n  region = x\n",
         nullptr,
         "error parsing /h/.orv/config on line 2:\n  Expected a property definition, found continuation",
         {}},
        {"continuation before any header",
         "  region = x\n",
         nullptr,
         "error parsing /h/.orv/config on line 1:\n  Expected a profile definition",
         {}},
        {"property before any header",
         "region = x\n",
         nullptr,
         "error parsing /h/.orv/config on line 1:\n  Expected a profile definition",
         {}},
        {"continuations after a value are appended trimmed, comments and case kept",
         "[default]\nnote = one\n  Two = 2 # kept\n\t# three\n",
         nullptr,
         "selected default\nprofile default: note=one\nTwo = 2 # kept\n# three\n",
         {}},
        {"continuations after an empty value must be sub-properties",
         "[default]\ns3 =\n  max = 1\n  Other=2\n",
         nullptr,
         "selected default\nprofile default: s3=\nmax = 1\nOther=2\n",
         {}},
        {"a comment continuation after an empty value is no sub-property",
         "[default]\ns3 =\n  # note\n",
         nullptr,
         "error parsing /h/.orv/config on line 3:\n  Expected an '=' sign defining a sub-property",
         {}},
        {"a sub-property needs a name",
         "[default]\ns3 =\n  max = 1\n  = 2\n",
         nullptr,
         "error parsing /h/.orv/config on line 4:\n  Sub-property did not have a name",
         {}},
        {"# and ; start a comment only after white space in values",
         "[default]\na = b #c\nb = b#c\nc = b ;c\nd = b;c\ne = #c\nf = x\u00a0#c\n",
         nullptr,
         "selected default\nprofile default: a=b, b=b#c, c=b, d=b;c, e=, f=x\u00a0\n",
         {}},
        {"# and ; cut a header anywhere",
         "[default]#x\na = 1\n[profile p] ;x\nb = 2\n",
         nullptr,
         "selected default\nprofile default: a=1\nprofile p: b=2\n",
         {}},
        {"an unclosed header",
         "[default\na = 1\n",
         nullptr,
         "error parsing /h/.orv/config on line 1:\n  Profile definition must end with ']'",
         {}},
        {"text after the closing bracket",
         "[default] x\n",
         nullptr,
         "error parsing /h/.orv/config on line 1:\n  Profile definition must end with ']'",
         {}},
        {"a lone opening bracket",
         "[\n",
         nullptr,
         "error parsing /h/.orv/config on line 1:\n  Profile definition must end with ']'",
         {}},
        {"a property without =",
         "[default]\nregion\n",
         nullptr,
         "error parsing /h/.orv/config on line 2:\n  Expected an '=' sign defining a property",
         {}},
        {"a property without a name",
         "[default]\n= x\n",
         nullptr,
         "error parsing /h/.orv/config on line 2:\n  Property did not have a name",
         {}},
        {"keys lower-cased, values may hold =",
         "[default]\nRegion = a=b = c\n",
         nullptr,
         "selected default\nprofile default: region=a=b = c\n",
         {}},
        {"CRLF line ends",
         "[default]\r\nregion = a\r\nnote =\r\n  x = 1\r\n",
         nullptr,
         "selected default\nprofile default: note=\nx = 1, region=a\n",
         {}},
        {"a bare CR at the end stays in the value",
         "[default]\nregion = a\r",
         nullptr,
         "selected default\nprofile default: region=a\r\n",
         {}},
        {"line numbers count blank and comment lines",
         "\n# note\n[default]\n\n;x\nbad\n",
         nullptr,
         "error parsing /h/.orv/config on line 6:\n  Expected an '=' sign defining a property",
         {}},
        {"repeated headers feed one section, the later key wins",
         "[default]\na = 1\nb = 1\n[default]\na = 2\n",
         nullptr,
         "selected default\nprofile default: a=2, b=1\n",
         {}},
        {"[default] beside [profile default]",
         "[default]\na = 1\nb = 1\n[profile default]\na = 2\n",
         nullptr,
         "selected default\nprofile default: a=2\n",
         {"profile `[default]` ignored because `[profile default]` was found which takes priority"}},
        {"[default] in both files merges, the credentials file winning key by key",
         "[default]\nregion = config\nonly_config = 1\n",
         "[default]\nregion = creds\nonly_creds = 2\n",
         "selected default\nprofile default: only_config=1, only_creds=2, region=creds\n",
         {}},
        {"[dev] and [profile dev] in each file",
         "[dev]\na = 1\n[profile dev]\nb = 2\n",
         "[dev]\nc = 3\n[profile dev]\nd = 4\n",
         "selected default\nprofile dev: b=2, c=3\n",
         {"profile [dev] ignored; sections in the ORV config file (other than [default]) must have a prefix "
          "i.e. "
          "[profile my-profile]",
          "profile `dev` ignored because credential profiles must NOT begin with `profile`"}},
        {"names: spacing, bad characters, case",
         "[profile   dev  ]\na = 1\n[profile my dev]\nb = 2\n[Profile x]\nc = 3\n",
         "[bad!]\nd = 4\n[sso-session corp]\ne = 5\n",
         "selected default\nprofile dev: a=1\n",
         {"section [profile my dev] ignored; `my dev` is not a valid identifier",
          "`3` ignored because it is not a valid sub-property",
          "profile [bad!] ignored because `bad!` is not a valid identifier",
          "section [sso-session corp] ignored; config must be in the ORV config file rather than the "
          "credentials "
          "file"}},
        {"sessions and bad keys",
         "[sso-session corp]\nsso_region = r\n[profile p]\nregion! = x\nok = y\n",
         nullptr,
         "selected default\nprofile p: ok=y\nsso corp: sso_region=r\n",
         {"key ignored because `region!` was not a valid identifier"}},
        {"[services …] sub-properties",
         "[profile default]\nservices = shared\n[services shared]\nkeyvora-v2 =\n  endpoint_url = x\n  Max = "
         "2\n"
         "plain = value\nbad! =\n  a = b\n",
         nullptr,
         "selected default\nprofile default: services=shared\n[services shared].keyvora-v2.Max=2\n"
         "[services shared].keyvora-v2.endpoint_url=x\n",
         {"`value` ignored because it is not a valid sub-property",
          "`[services shared].bad!` ignored because `bad!` was not a valid identifier"}},
        {"an error in the second file discards both",
         "[default]\nregion = a\n",
         "[default]\n  x\n",
         "error parsing /h/.orv/credentials on line 2:\n  Expected a property definition, found continuation",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSubscriber sub(Level::Warn);
        ScopedSubscriber guard(sub);
        auto parsed = parse::parse_profile_files(sources_of(c));
        EXPECT_EQ(parsed ? dump(*parsed) : parsed.error().display(), c.expected);
        EXPECT_EQ(messages(sub, Level::Warn), c.warnings);
    }
}

TEST(ParseProfileFiles, ContentsWithoutPathReportAnEmptyPath) {
    LoadedProfileSources s;
    s.profile = "";
    s.files.push_back({ProfileSourceKind::Config, std::nullopt, WipingText("[profile ]\nx\n")});
    const auto parsed = parse::parse_profile_files(std::move(s));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().display(),
              "error parsing  on line 2:\n  Expected an '=' sign defining a property");
    EXPECT_EQ(
        parsed.error().debug(),
        R"(EnvConfigParseError { location: Location { line_number: 2, path: "" }, message: "Expected an '=' )"
        R"(sign defining a property" })");
}

TEST(ParseProfileFiles, KeyWarningCarriesProfileAndKeyFields) {
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    LoadedProfileSources s;
    s.profile = "dev";
    s.files.push_back({ProfileSourceKind::Config, "/c", WipingText("[profile dev]\nregion! = x\n")});
    const auto parsed = parse::parse_profile_files(std::move(s));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->selected_profile(), "dev");
    const auto events = sub.find("key ignored because `region!` was not a valid identifier");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "orv_runtime::env_config::normalize");
    EXPECT_EQ(*events[0].field("profile"), "dev");
    EXPECT_EQ(*events[0].field("key"), "region!");
}

// A warning quotes a key, a section name or a sub-property line that it refuses as far as 64 bytes
// go, cut where a character starts: a text of any length makes a warning of a few bytes, and of
// UTF-8 (the key's field too).
TEST(ParseProfileFiles, WarningsQuoteABoundedPrefixOfWhatTheyRefuse) {
    const std::string kept(63, 'k');  // a character of two bytes follows, across byte 64
    const std::string text = kept + "\u00e9" + std::string(1000, 'k');
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    LoadedProfileSources s;
    s.profile = "dev";
    const std::string config = "[profile dev]\n" + text + " = x\n[profile " + text +
                               "]\na = 1\n[services s]\n" + text + " =\n  a = b\nplain = " + text + "\n";
    s.files.push_back({ProfileSourceKind::Config, "/c", WipingText(config)});
    ASSERT_TRUE(parse::parse_profile_files(std::move(s)).has_value());
    EXPECT_EQ(messages(sub, Level::Warn),
              (std::vector<std::string>{
                  "section [profile " + kept + "] ignored; `" + kept + "` is not a valid identifier",
                  "key ignored because `" + kept + "` was not a valid identifier",
                  "`[services s]." + kept + "` ignored because `" + kept + "` was not a valid identifier",
                  "`" + kept + "` ignored because it is not a valid sub-property",
              }));
    const auto events = sub.find("key ignored because `" + kept + "` was not a valid identifier");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("key"), kept);
}

// A file whose text is held but whose parsed sections cannot be: however many copies of its one
// large key memory still grants, the parse either completes or fails at the key's line with the
// operating system's out-of-memory text (in the parse itself, or in merging the parsed file).
TEST(ParseProfileFiles, SectionsThatCannotBeHeldFailAtTheLineReached) {
    constexpr std::size_t kLargest = 1 << 20;
    const std::string key(kLargest, 'k');
    std::size_t completed = 0;
    for (std::size_t granted = 0; granted < 8; ++granted) {
        SCOPED_TRACE(granted);
        LoadedProfileSources s;
        s.profile = "default";
        s.files.push_back({ProfileSourceKind::Config, "/c", WipingText("[default]\n" + key + " = v")});
        std::optional<std::expected<section::EnvConfigSections, parse::EnvConfigParseError>> parsed;
        {
            orv_kestro_test_util::LargestAllocation bound(kLargest / 2, granted);
            try {
                parsed = parse::parse_profile_files(std::move(s));
            } catch (const std::bad_alloc&) {}
        }
        ASSERT_TRUE(parsed.has_value()) << "std::bad_alloc thrown";
        if (parsed->has_value()) {
            ++completed;
            continue;
        }
        EXPECT_EQ(parsed->error().display(),
                  "error parsing /c on line 2:\n  Cannot allocate memory (os error 12)");
    }
    EXPECT_GT(completed, 0u);
    EXPECT_LT(completed, 8u);
}

TEST(Sections, LookupsMatchNamesExactlyAndKeysInAnyCase) {
    LoadedProfileSources s;
    s.profile = "Dev";
    s.files.push_back({ProfileSourceKind::Config, "/c", WipingText("[profile Dev]\nRegion = r\n")});
    auto parsed = parse::parse_profile_files(std::move(s));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_NE(parsed->get_profile("Dev"), nullptr);
    EXPECT_EQ(parsed->get_profile("dev"), nullptr);
    EXPECT_EQ(parsed->get("REGION"), "r");
    parsed->set_selected_profile("missing");
    EXPECT_EQ(parsed->get("region"), std::nullopt);
    // Values are secret: the debug form never shows them.
    EXPECT_EQ(
        orv_kestro_types::debug::to_string(*parsed->get_profile("Dev")),
        R"(Profile(SectionInner { name: "Dev", properties: {"region": Property { key: "region", value: ** )"
        R"(redacted ** }} }))");
}

TEST(PropertiesKey, BuilderNeedsThreePartsAndDisplays) {
    property::PropertiesKeyBuilder b;
    EXPECT_EQ(b.build().error().display(), "A section_key is required");
    b.section_key("services");
    EXPECT_EQ(b.build().error().display(), "A section_name is required");
    b.section_name("shared");
    EXPECT_EQ(b.build().error().display(), "A property_name is required");
    b.property_name("keyvora-v2");
    EXPECT_EQ(b.build()->display(), "[services shared].keyvora-v2");
    b.sub_property_name("endpoint_url");
    EXPECT_EQ(b.build()->display(), "[services shared].keyvora-v2.endpoint_url");
}

TEST(Properties, OverwriteIsTraced) {
    CapturingSubscriber sub;
    ScopedSubscriber guard(sub);
    property::Properties p;
    const property::PropertiesKey key{"services", "s", "kv", "endpoint_url"};
    p.insert(key, WipingText("a"));
    p.insert(key, WipingText("b"));
    EXPECT_EQ(p.get(key), "b");
    EXPECT_EQ(messages(sub, Level::Trace),
              std::vector<std::string>{"overwriting [services s].kv.endpoint_url: was a, now b"});
}

}  // namespace
}  // namespace orv_runtime::env_config
