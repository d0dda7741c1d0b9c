// The client configuration from the shared configuration: stored settings, explicit unsets, the
// service's endpoint URL lookup, merged time-outs, the constants added at build; the retry-after
// reading and the classifiers' names and ranks.
#include <gtest/gtest.h>

#include "orv_runtime/env_config.hpp"
#include "orv_sdk_keyvorav2/client_template/classifiers.hpp"
#include "orv_sdk_keyvorav2/config.hpp"
#include "orv_sdk_keyvorav2/operation/describe_clusters_error.hpp"

namespace orv_sdk_keyvorav2::config_test {
namespace {

using orv_types::endpoint_config::EndpointUrl;
using orv_types::origin::Origin;
using orv_types::region::Region;
using namespace std::chrono_literals;

// Two lookups are contrasted: entry() shows what is stored, including an explicit unset, while
// load() gives a null pointer when there is no value to use.
TEST(ClientConfig, UnsetSettingsAreExplicitAndRegionGivesSigningRegion) {
    auto sdk = orv_types::sdk_config::SdkConfig::builder().build();
    auto plain = config::Builder::from(sdk);
    const auto& layer = plain.layer();
    EXPECT_EQ(orv_kestro_types::debug::to_string(*layer.entry<Region>()),
              R"(ExplicitlyUnset("orv_types::region::Region"))");
    EXPECT_EQ(orv_kestro_types::debug::to_string(*layer.entry<EndpointUrl>()),
              R"(ExplicitlyUnset("orv_types::endpoint_config::EndpointUrl"))");
    // Unlike region and endpoint, an absent retry configuration leaves no entry at all.
    EXPECT_EQ(layer.entry<orv_kestro_types::RetryConfig>(), nullptr);
    EXPECT_FALSE(plain.runtime_components().identity_resolvers());
    // Built from a copy, because build() is called on an rvalue and plain is changed and built
    // again below.
    auto built = config::Builder(plain).build();
    EXPECT_EQ(built.config().load<orv_runtime::auth::SigningRegion>(), nullptr);
    EXPECT_EQ(built.config()->name(), "orv_sdk_keyvorav2::config::Config");
    // The signing name and the service id in the metadata are separate constants with different
    // values; both are present though the test set neither.
    EXPECT_EQ(built.config().load<orv_runtime::auth::SigningName>()->value, "keyvora");
    EXPECT_EQ(built.config().load<orv_runtime::user_agent::ApiMetadata>()->service_id, "keyvorav2");
    EXPECT_TRUE(built.runtime_components().time_source());

    plain.set_region(Region("xx-test-2"));
    // The signing region is derived from the region at build, so setting the region late is
    // enough.
    auto with_region = std::move(plain).build();
    EXPECT_EQ(with_region.config().load<orv_runtime::auth::SigningRegion>()->value, "xx-test-2");

    auto regional =
        config::Builder::from(orv_types::sdk_config::SdkConfig::builder().region(Region("a-1")).build());
    // Clearing a region that came from the shared configuration leaves a marker behind: load()
    // finds nothing, but the entry is still there.
    regional.set_region(std::nullopt);
    EXPECT_EQ(regional.layer().load<Region>(), nullptr);
    EXPECT_NE(regional.layer().entry<Region>(), nullptr);
}

// A settings source that gives the same answer for any key and records what it was asked, so the
// test can check the lookup itself. The list is mutable because load_config is const.
struct FixedSettings final : orv_types::service_config::ServiceSettingLoader {
    std::optional<std::string> value;
    mutable std::vector<std::string> asked;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FixedSettings"); }
    std::optional<std::string> load_config(
        const orv_types::service_config::ServiceSettingKey& key) const override {
        // Copied into one string, because the key's parts need not outlive this call.
        asked.push_back(std::string(key.service_id) + "|" + std::string(key.profile_key) + "|" +
                        std::string(key.env));
        return value;
    }
};

// An endpoint the program set itself wins outright. One from the shared environment variable, or
// of unknown origin, gives way to the service's own setting if there is one and is used otherwise.
// With neither, no EndpointUrl can be loaded.
TEST(ClientConfig, EndpointUrlFromTheProgramTheServiceSettingOrTheSharedValue) {
    const struct {
        std::optional<Origin> origin;
        std::optional<std::string> shared;
        std::optional<std::string> service;
        std::optional<std::string> expected;
    } cases[] = {
        {Origin::shared_programmatic(), "http://shared", "http://service", "http://shared"},
        {Origin::environment_variable(orv_types::origin::OriginScope::Shared), "http://shared",
         "http://service", "http://service"},
        {std::nullopt, "http://shared", std::nullopt, "http://shared"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto settings = std::make_shared<FixedSettings>();
        settings->value = c.service;
        auto b = orv_types::sdk_config::SdkConfig::builder().service_config(settings);
        b.set_endpoint_url(c.shared);
        // Rows without an origin skip this, which covers a shared value whose source was not
        // recorded.
        if (c.origin) b.insert_origin("endpoint_url", *c.origin);
        auto conf = config::Builder::from(std::move(b).build());
        const auto* url = conf.layer().load<EndpointUrl>();
        EXPECT_EQ(url ? std::optional(url->value) : std::nullopt, c.expected);
        // The service setting must be asked for exactly once, under these names. The row with the
        // program's own value is left out of the check.
        if (!c.origin || !c.origin->is_client_config()) {
            EXPECT_EQ(settings->asked,
                      (std::vector<std::string>{"Keyvora V2|endpoint_url|ORV_ENDPOINT_URL"}));
        }
    }
}

TEST(ClientConfig, ServiceSpecificVariableAndProfileServicesSection) {
    // Both variables are set, so the result shows which one wins. The specific name is the shared
    // one followed by the service id in upper case, with an underscore for the space. The profile
    // sections are empty.
    orv_runtime::env_config::EnvServiceConfig settings(
        orv_types::env::Env::from_slice(
            {{"ORV_ENDPOINT_URL_KEYVORA_V2", "http://specific"}, {"ORV_ENDPOINT_URL", "http://global"}}),
        std::make_shared<orv_runtime::env_config::EnvConfigSections>());
    auto v = settings.load_config({config::Keyvorav2Service::kServiceId, "endpoint_url", "ORV_ENDPOINT_URL"});
    EXPECT_EQ(v, "http://specific");
}

// Merging goes setting by setting: the newer value wins where it is given, and the held one stays
// where it is not.
TEST(ClientConfig, TimeoutsMergeWithTheHeldOnes) {
    using orv_kestro_types::timeout::TimeoutConfig;
    using orv_kestro_types::timeout::TimeoutSetting;
    config::Builder b;
    TimeoutConfig first;
    first.read_timeout = TimeoutSetting::set(2s);
    first.operation_timeout = TimeoutSetting::set(9s);
    b.set_timeout_config(first);
    // An empty optional must not wipe the held time-outs; the read time-out of 2s checked below
    // would be gone if it did.
    b.set_timeout_config(std::nullopt);
    TimeoutConfig second;
    second.connect_timeout = TimeoutSetting::set(1s);
    // Disabled counts as a given value, so it replaces the 9s. An unset one would have let the 9s
    // stand.
    second.operation_timeout = TimeoutSetting::disabled();
    b.set_timeout_config(second);
    const auto* held = b.layer().load<TimeoutConfig>();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->connect_timeout.duration(), 1s);
    EXPECT_EQ(held->read_timeout.duration(), 2s);
    EXPECT_TRUE(held->operation_timeout.is_disabled());
    // Neither configuration mentioned this one, so it must stay unset and not turn into disabled.
    EXPECT_TRUE(held->operation_attempt_timeout.is_unset());
}

// An override made for one call derives its signing region as the client configuration does.
// Otherwise the request would go to one region and be signed for another.
TEST(ConfigOverride, RegionBringsItsSigningRegion) {
    config::Builder with;
    with.set_region(Region("zz-1"));
    config::ConfigOverrideRuntimePlugin plugin(std::move(with));
    auto layer = plugin.config();
    ASSERT_TRUE(layer);
    EXPECT_EQ((*layer)->name(), "orv_sdk_keyvorav2::config::ConfigOverrideRuntimePlugin");
    EXPECT_EQ(layer->load<orv_runtime::auth::SigningRegion>()->value, "zz-1");
    config::ConfigOverrideRuntimePlugin without{config::Builder()};
    // An override without a region still has a layer, which simply holds no signing region.
    EXPECT_EQ(without.config()->load<orv_runtime::auth::SigningRegion>(), nullptr);
}

TEST(Classifiers, RetryAfterNamesAndRanks) {
    using client_template::parse_retry_after_millis;
    // Accepted are decimal digits with an optional plus sign. A minus sign, a unit, a fraction, a
    // space, a lone "+" and empty text give no hint. The value 18446744073709551616 is 2^64, one
    // more than an unsigned 64-bit count can hold.
    const struct {
        std::string_view text;
        std::optional<std::chrono::nanoseconds> hint;
    } cases[] = {
        {"1500", 1500ms},       {"+250", 250ms},        {"0", 0ms},
        {"-250", std::nullopt}, {"1.5s", std::nullopt}, {"250ms", std::nullopt},
        {"", std::nullopt},     {"+", std::nullopt},    {"18446744073709551616", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_retry_after_millis(c.text), c.hint) << c.text;
    // The largest accepted count, 2^64 - 1 milliseconds. A 64-bit nanosecond count can't hold
    // that, so just the presence of a hint is checked.
    EXPECT_TRUE(parse_retry_after_millis("18446744073709551615").has_value());

    using E = operation::describe_clusters::DescribeClustersError;
    client_template::OrvErrorCodeClassifier<E> code;
    client_template::ModeledAsRetryableClassifier<E> modeled;
    client_template::TransientErrorClassifier<E> transient;
    EXPECT_EQ(code.name(), "ORV Error Code");
    EXPECT_EQ(modeled.name(), "Errors Modeled As Retryable");
    EXPECT_EQ(transient.name(), "Retryable Kestro Errors");
    // The ranks must be strictly increasing in this order, so that the classifiers run in a
    // defined sequence.
    EXPECT_LT(code.priority(), modeled.priority());
    EXPECT_LT(modeled.priority(), transient.priority());
    // The first 44 characters are exactly the expected text; the list of codes after it stays
    // open.
    EXPECT_EQ(orv_kestro_types::debug::to_string(code).substr(0, 44),
              "OrvErrorCodeClassifier { throttling_errors: ");
}

}  // namespace
}  // namespace orv_sdk_keyvorav2::config_test
