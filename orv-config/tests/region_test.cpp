/*
 * Checks how a region is found: from environment variables, from profile files and through a
 * hand-built provider chain. The tests build a provider over an in-memory environment and file
 * map, run its future to the end with a small helper, and compare the region name, or its absence,
 * with the expected one. Read counters on the file map, captured warnings and spans, and a
 * provider that counts its calls show which sources were asked and when. The counters and
 * subscribers are made afresh for each test or table row, so the counts belong to that case alone.
 */
#include <gtest/gtest.h>

#include "orv_config/default_provider/region.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config {
namespace {

using orv_kestro_test_util::block_on;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;
using orv_types::region::ProvideRegion;
using orv_types::region::Region;
using provider_config::ProviderConfig;

// Runs the provider's future to completion and copies the name out, so the result does not depend
// on the region's lifetime. A region with an empty name gives "" and no region gives nullopt; the
// tables rely on that difference.
std::optional<std::string> ask(const ProvideRegion& provider) {
    auto region = block_on(provider.region().get());
    return region ? std::optional<std::string>(std::string(region->name())) : std::nullopt;
}

// Takes the map by value because it adds entries of its own. HOME becomes "/h", which is why the
// file maps below use "/h/.orv/config". As emplace leaves an existing key alone, a case that sets
// HOME itself would keep its value.
ProviderConfig config_over(const Fs& fs, Env::Map env) {
    env.emplace("HOME", "/h");
    // The metadata service is never asked here.
    env.emplace("ORV_BRENN_METADATA_DISABLED", "true");
    return ProviderConfig().with_fs(fs).with_env(Env::from_map(std::move(env)));
}

TEST(DefaultRegionChain, EnvironmentThenProfileChain) {
    struct Case {
        const char* name;
        Env::Map env;
        const char* config;
        const char* credentials;
        std::optional<std::string> expected;
    };
    // The rows go from the strongest source to the weakest and then through source_profile links.
    // An expected "" means that an empty region was found, while nullopt means that the search
    // ended with nothing. In the loop rows the lookup has to stop by itself: a names b, b names a,
    // and neither has a region.
    const Case cases[] = {
        {"ORV_REGION wins over everything",
         {{"ORV_REGION", "us-a"}, {"ORV_DEFAULT_REGION", "us-b"}},
         "[default]\nregion = p\n",
         "",
         "us-a"},
        {"then ORV_DEFAULT_REGION", {{"ORV_DEFAULT_REGION", "us-b"}}, "[default]\nregion = p\n", "", "us-b"},
        {"an empty ORV_REGION is a region and ends the chain",
         {{"ORV_REGION", ""}, {"ORV_DEFAULT_REGION", "us-b"}},
         "[default]\nregion = p\n",
         "",
         ""},
        {"white space is kept", {{"ORV_REGION", " us-a "}}, "", "", " us-a "},
        {"the selected profile's region", {}, "[default]\nregion = p\n", "", "p"},
        {"from the credentials file", {}, "", "[default]\nregion = c\n", "c"},
        {"nothing anywhere", {}, "", "", std::nullopt},
        {"only sign-on sessions", {}, "[sso-session s]\nregion = x\n", "", std::nullopt},
        {"a missing selected profile does not fall back to default",
         {{"ORV_PROFILE", "gone"}},
         "[default]\nregion = p\n",
         "",
         std::nullopt},
        {"own region before source_profile",
         {{"ORV_PROFILE", "a"}},
         "[profile a]\nregion = ra\nsource_profile = b\n[profile b]\nregion = rb\n",
         "",
         "ra"},
        {"through source_profile",
         {{"ORV_PROFILE", "a"}},
         "[profile a]\nsource_profile = b\n",
         "[b]\nregion = rb\n",
         "rb"},
        {"a chain of three",
         {{"ORV_PROFILE", "a"}},
         "[profile a]\nsource_profile = b\n[profile b]\nsource_profile = c\n[profile c]\nregion = rc\n",
         "",
         "rc"},
        {"a loop of one", {{"ORV_PROFILE", "a"}}, "[profile a]\nsource_profile = a\n", "", std::nullopt},
        {"a loop of two",
         {{"ORV_PROFILE", "a"}},
         "[profile a]\nsource_profile = b\n[profile b]\nsource_profile = a\n",
         "",
         std::nullopt},
        {"source_profile naming a missing profile",
         {{"ORV_PROFILE", "a"}},
         "[profile a]\nsource_profile = zz\n",
         "",
         std::nullopt},
        {"names match exactly",
         {{"ORV_PROFILE", "a"}},
         "[profile a]\nsource_profile = B\n[profile b]\nregion = rb\n",
         "",
         std::nullopt},
        {"an empty region is present", {}, "[default]\nregion =\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files exist in every row, though often empty, so "nothing anywhere" tests empty
        // files and not absent ones. The map is built anew for each row, so its read count starts
        // at zero.
        const Fs fs = Fs::from_map({{"/h/.orv/config", c.config}, {"/h/.orv/credentials", c.credentials}});
        const auto chain =
            default_provider::region::DefaultRegionChain::Builder().configure(config_over(fs, c.env)).build();
        EXPECT_EQ(ask(chain), c.expected);
        // An environment answer never touches the profile files.
        if (c.env.contains("ORV_REGION")) {
            EXPECT_EQ(fs.map_fs()->reads(), 0u);
        }
    }
}

TEST(ProfileFileRegionProvider, ReadsOnlyWhenAskedAndWarnsOncePerCell) {
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    // The section header lacks its closing bracket, so parsing fails and there is a warning to
    // count.
    const Fs fs = Fs::from_map({{"/h/.orv/config", "[default\n"}});
    const ProviderConfig config = config_over(fs, {});
    const auto first = profile::region::ProfileFileRegionProvider::Builder().configure(config).build();
    // Built from the same config as the first provider, so that both share one parsed result:
    // three questions below lead to one read and one warning.
    const auto second = profile::region::ProfileFileRegionProvider::Builder().configure(config).build();
    auto future = first.region();  // created, not awaited: nothing read
    EXPECT_EQ(fs.map_fs()->reads(), 0u);
    EXPECT_EQ(block_on(std::move(future).get()), std::nullopt);
    EXPECT_EQ(ask(first), std::nullopt);
    EXPECT_EQ(ask(second), std::nullopt);
    EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/config"), 1u);
    EXPECT_EQ(sub.find("failed to parse profile").size(), 1u);
    // With its own profile name the provider gets a cell of its own.
    const Fs good = Fs::from_map({{"/h/.orv/config", "[profile dev]\nregion = d\n"}});
    const auto own = profile::region::ProfileFileRegionProvider::Builder()
                         .configure(config_over(good, {}))
                         .profile_name("dev")
                         .build();
    EXPECT_EQ(ask(own), "d");
}

/// A provider that answers a fixed region (or none) and counts the questions.
struct FixedProvider final : ProvideRegion {
    // With no answer set, the provider reports no region and a chain moves on to its next one.
    std::optional<std::string> answer;
    // Held through a pointer, so that copies of the provider count into the same int and the const
    // region() can still raise it.
    std::shared_ptr<int> asked = std::make_shared<int>(0);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("Fixed").field(answer).finish();
    }
    orv_types::region::ProvideRegionFuture region() const override {
        ++*asked;
        if (!answer) return orv_types::region::ProvideRegionFuture::ready(std::nullopt);
        return orv_types::region::ProvideRegionFuture::ready(Region(*answer));
    }
};

TEST(RegionProviderChain, AsksInOrderUntilOneAnswersEachInASpan) {
    CapturingSubscriber sub(Level::Debug);
    ScopedSubscriber guard(sub);
    FixedProvider none, found, later;
    found.answer = "r";
    later.answer = "never";
    const auto chain = meta::region::RegionProviderChain::first_try(none).or_else(found).or_else(later);
    EXPECT_EQ(ask(chain), "r");
    EXPECT_EQ(*later.asked, 0);
    // One span for the provider without an answer and one for the provider that gave "r"; the
    // third was not asked and has none. This has to be compared before the next ask, which runs
    // under the same subscriber.
    EXPECT_EQ(sub.span_names(), (std::vector<std::string>{"region_provider_chain", "region_provider_chain"}));
    EXPECT_EQ(ask(meta::region::RegionProviderChain::first_try(none)), std::nullopt);
    EXPECT_EQ(orv_kestro_types::debug::to_string(chain),
              R"(RegionProviderChain { providers: [Fixed(None), Fixed(Some("r")), Fixed(Some("never"))] })");
    // Building the default chain reads nothing; it is the environment, profile and metadata providers.
    const auto from_default = meta::region::RegionProviderChain::from_default_chain();
    // Only the start and the end of the text are compared, which leaves the long provider config
    // in the middle free to change. The chain is printed and not asked, so the real environment it
    // names does not affect the result.
    EXPECT_TRUE(
        orv_kestro_types::debug::to_string(from_default)
            .starts_with("RegionProviderChain { providers: [DefaultRegionChain(RegionProviderChain { "
                         "providers: [EnvironmentVariableRegionProvider { env: Env(Real) }, "
                         "ProfileFileRegionProvider { provider_config: ProviderConfig { env: Env(Real), fs: "
                         "Fs(Real), "));
    EXPECT_TRUE(
        orv_kestro_types::debug::to_string(from_default)
            .ends_with(", ImdsRegionProvider { client: \"IMDS client truncated for readability\", env: "
                       "Env(Real) }] })] }"));
}

}  // namespace
}  // namespace orv_config
