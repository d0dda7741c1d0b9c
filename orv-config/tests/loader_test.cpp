/*
 * Loads an SdkConfig from an environment map and profile files and checks the resolved settings
 * along with the recorded origins, captured warnings and file read counts. Helpers build the
 * loader, run its coroutine to the end and turn origins into text, so a test mostly states inputs
 * and expected values. The cases fix which source wins, which bad values stop the load and which
 * only warn, and what is filled in by default. The last test uses real files in a temporary
 * directory, because file locks need real descriptors.
 */
#include "orv_config/loader.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orv_kestro_test_util/file_lock_holder.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::loader {
namespace {

using orv_kestro_test_util::block_on;
using orv_kestro_types::BehaviorVersion;
using orv_kestro_types::timeout::TimeoutConfig;
using orv_kestro_types::timeout::TimeoutSetting;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;
using orv_types::origin::Origin;
using orv_types::origin::OriginScope;
using orv_types::sdk_config::SdkConfig;

constexpr auto kConnect = std::chrono::milliseconds(3100);

/// A loader over a fixed environment (HOME=/h) and a map file system with the given config file.
ConfigLoader loader_over(Env::Map env, const std::string& config = "", Fs* fs_out = nullptr) {
    env.emplace("HOME", "/h");
    // The metadata service is never asked here.
    env.emplace("ORV_BRENN_METADATA_DISABLED", "true");
    // The config file exists even when its text is empty, while the credentials file is never in
    // the map. A test that expects one read of the credentials path therefore counts an attempt
    // that finds no file.
    Fs fs = Fs::from_map({{"/h/.orv/config", config}});
    // The tests read the counters through this copy after the loader has used its own, which works
    // because copies of an Fs over a map share the map and its counts.
    if (fs_out) *fs_out = fs;
    return ConfigLoader().env(Env::from_map(std::move(env))).fs(std::move(fs));
}

// Takes the loader by value because load() consumes it, and blocks until the coroutine is done. It
// is for loads that have to succeed; tests that expect an error call load() themselves.
SdkConfig load_ok(ConfigLoader loader) {
    auto loaded = block_on(std::move(loader).load());
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().display());
    return std::move(*loaded);
}

std::map<std::string, std::string> origins(const SdkConfig& config) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : config.config_origins())
        out[std::string(k)] = orv_kestro_types::debug::to_string(v);
    return out;
}

// With an empty profile and no options, plain settings have to stay unset instead of being given a
// value, while the credentials and token chains, retry, timeouts, sleep, time source and service
// view must be present.
TEST(ConfigLoader, NothingConfiguredGivesTheDefaults) {
    Fs fs;
    const SdkConfig config = load_ok(loader_over({}, "", &fs));
    EXPECT_FALSE(config.region().has_value());
    EXPECT_FALSE(config.use_fips().has_value());
    EXPECT_FALSE(config.use_dual_stack().has_value());
    EXPECT_FALSE(config.app_name().has_value());
    EXPECT_FALSE(config.disable_request_compression().has_value());
    EXPECT_FALSE(config.request_min_compression_size_bytes().has_value());
    EXPECT_FALSE(config.request_checksum_calculation().has_value());
    EXPECT_FALSE(config.response_checksum_validation().has_value());
    EXPECT_FALSE(config.account_id_endpoint_mode().has_value());
    EXPECT_FALSE(config.auth_scheme_preference().has_value());
    EXPECT_FALSE(config.endpoint_url().has_value());
    ASSERT_TRUE(config.credentials_provider().has_value());
    EXPECT_TRUE(orv_kestro_types::debug::to_string(*config.credentials_provider())
                    .starts_with("SharedCredentialsProvider(DefaultCredentialsChain { provider_chain: "));
    // The default token chain: one entry, the profile token provider.
    ASSERT_TRUE(config.token_provider().has_value());
    EXPECT_TRUE(
        orv_kestro_types::debug::to_string(*config.token_provider())
            .starts_with("SharedTokenProvider(DefaultTokenChain { provider_chain: TokenProviderChain { "
                         "providers: [(\"Profile\", SharedTokenProvider(ProfileFileTokenProvider { "))
        << orv_kestro_types::debug::to_string(*config.token_provider());
    EXPECT_FALSE(config.behavior_version().has_value());
    EXPECT_FALSE(config.identity_cache().has_value());
    EXPECT_EQ(config.retry_config(), orv_kestro_types::RetryConfig{});
    TimeoutConfig timeouts;
    timeouts.connect_timeout = TimeoutSetting::set(kConnect);
    EXPECT_EQ(config.timeout_config(), timeouts);
    EXPECT_TRUE(config.sleep_impl().has_value());
    EXPECT_TRUE(config.time_source().has_value());
    EXPECT_NE(config.service_config(), nullptr);
    // An endpoint lookup that finds nothing still records an entry, with an unknown origin. That
    // differs from a lookup that is switched off, which records no entry at all, as the ignore
    // case in the next test shows.
    EXPECT_EQ(origins(config),
              (std::map<std::string, std::string>{{"endpoint_url", "Origin { inner: Unknown }"}}));
    // One read of each profile file for the whole load.
    EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/config"), 1u);
    EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/credentials"), 1u);
}

// Each case runs one load and compares the URL, the full origin map and the exact warnings. A URL
// given as an option wins even when configured URLs are ignored; without an option the ignore
// switch discards the variable, and with the switch off the variable beats the profile.
TEST(ConfigLoader, EndpointUrlAndItsOrigin) {
    struct Case {
        const char* name;
        Env::Map env;
        const char* profile;
        std::optional<std::string> option;
        std::optional<std::string> url;
        std::map<std::string, std::string> origins;
        std::vector<std::string> warnings;
    };
    // Bad values here do not fail the load. "yes" is not an accepted boolean, so the switch counts
    // as off, a warning is logged and the URL from the variable is used. "not a url" also warns,
    // but leaves the URL unset and its origin Unknown.
    const Case cases[] = {
        {"from the variable",
         {{"ORV_ENDPOINT_URL", "http://env"}},
         "endpoint_url = http://profile\n",
         {},
         "http://env",
         {{"endpoint_url", "Origin { inner: EnvironmentVariable(Shared) }"}},
         {}},
        {"from the profile",
         {},
         "endpoint_url = http://profile\n",
         {},
         "http://profile",
         {{"endpoint_url", "Origin { inner: ProfileFile(Shared) }"}},
         {}},
        {"ignored when asked",
         {{"ORV_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}, {"ORV_ENDPOINT_URL", "http://env"}},
         "",
         {},
         std::nullopt,
         {},
         {}},
        {"the option beats ignoring",
         {{"ORV_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}, {"ORV_ENDPOINT_URL", "http://env"}},
         "",
         "http://option",
         "http://option",
         {{"endpoint_url", "Origin { inner: Programmatic(Shared) }"}},
         {}},
        {"an invalid ignore switch is warned about and the URL still read",
         {{"ORV_IGNORE_CONFIGURED_ENDPOINT_URLS", "yes"}, {"ORV_ENDPOINT_URL", "http://env"}},
         "",
         {},
         "http://env",
         {{"endpoint_url", "Origin { inner: EnvironmentVariable(Shared) }"}},
         {"invalid value for 'ignore configured endpoint URLs' setting"}},
        {"an invalid URL",
         {{"ORV_ENDPOINT_URL", "not a url"}},
         "",
         {},
         std::nullopt,
         {{"endpoint_url", "Origin { inner: Unknown }"}},
         {"invalid value for endpoint URL setting"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new subscriber for each case keeps warnings from leaking into the next. The guard is
        // declared after it and so is destroyed first, while the subscriber it refers to still
        // exists.
        CapturingSubscriber sub(Level::Warn);
        ScopedSubscriber guard(sub);
        auto loader = loader_over(c.env, std::string("[default]\n") + c.profile);
        if (c.option) loader = std::move(loader).endpoint_url(*c.option);
        const SdkConfig config = load_ok(std::move(loader));
        EXPECT_EQ(config.endpoint_url(), c.url);
        EXPECT_EQ(origins(config), c.origins);
        std::vector<std::string> warnings;
        for (const auto& e : sub.events()) warnings.push_back(e.message);
        EXPECT_EQ(warnings, c.warnings);
    }
}

// Unlike a bad endpoint URL, a bad retry setting fails the whole load, and the message names where
// it came from. The first load shows the plain path: ORV_MAX_ATTEMPTS=5 gives five attempts.
TEST(ConfigLoader, RetrySettingsAndTheirError) {
    EXPECT_EQ(load_ok(loader_over({{"ORV_MAX_ATTEMPTS", "5"}})).retry_config()->max_attempts, 5u);
    orv_kestro_types::RetryConfig given;
    given.max_attempts = 9;
    given.initial_backoff = std::chrono::seconds(4);
    // The option is used unchanged and the variables are not judged.
    EXPECT_EQ(load_ok(loader_over({{"ORV_MAX_ATTEMPTS", "0"}}).retry_config(given)).retry_config(), given);
    // Zero parses as a number but is out of range, so the text differs from the parse failure
    // below. The same variable had no effect above, where a retry config was passed as an option.
    const auto zero = block_on(loader_over({{"ORV_MAX_ATTEMPTS", "0"}}).load());
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().display(),
              "invalid configuration: It is invalid to set max attempts to 0. Unset it or set it to an "
              "integer greater "
              "than or equal to one.. source: global environment variable key: `ORV_MAX_ATTEMPTS`");
    const auto bad =
        block_on(loader_over({{"ORV_PROFILE", "dev"}}, "[profile dev]\nmax_attempts = x\n").load());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(),
              "failed to parse max attempts. source: global profile (`dev`) key: `max_attempts`");
}

// The cache is supplied by default for V2024_03_28 and the latest version. V2023_11_09 gets none,
// and neither does a load without a behavior version, as the defaults test shows.
TEST(ConfigLoader, IdentityCacheFollowsTheBehaviorVersion) {
    using V = BehaviorVersion::Version;
    EXPECT_FALSE(load_ok(loader_over({}).behavior_version(BehaviorVersion(V::V2023_11_09))).identity_cache());
    EXPECT_TRUE(load_ok(loader_over({}).behavior_version(BehaviorVersion(V::V2024_03_28))).identity_cache());
    const SdkConfig latest = load_ok(loader_over({}).behavior_version(BehaviorVersion::latest()));
    EXPECT_TRUE(latest.identity_cache());
    EXPECT_EQ(latest.behavior_version(), BehaviorVersion::latest());
}

// The option is merged with the default instead of replacing it: a caller who sets only a read
// timeout of 5 s also gets the 3100 ms connect timeout.
TEST(ConfigLoader, TimeoutOptionTakesTheDefaultConnectTimeout) {
    TimeoutConfig read_only;
    read_only.read_timeout = TimeoutSetting::set(std::chrono::seconds(5));
    TimeoutConfig expected = read_only;
    expected.connect_timeout = TimeoutSetting::set(kConnect);
    EXPECT_EQ(load_ok(loader_over({}).timeout_config(read_only)).timeout_config(), expected);
    // Disabled is a set value, distinct from unset, so the default must not overwrite it.
    // Otherwise a caller could not turn the connect timeout off.
    TimeoutConfig disabled;
    disabled.connect_timeout = TimeoutSetting::disabled();
    EXPECT_EQ(load_ok(loader_over({}).timeout_config(disabled)).timeout_config(), disabled);
}

TEST(ConfigLoader, SettingsFromEnvironmentAndProfile) {
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    // The spellings are unusual but accepted: TRUE and WHEN_REQUIRED in capitals, +10 with a sign,
    // the hyphenated app id key. The empty event list at the end shows that none of them drew a
    // warning. The region is in both sources, and the variable wins.
    const SdkConfig config = load_ok(
        loader_over({{"ORV_USE_FIPS_ENDPOINT", "TRUE"},
                     {"ORV_REGION", "us-env"},
                     {"ORV_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "+10"}},
                    "[default]\nuse_dualstack_endpoint = false\nsdk-ua-app-id = "
                    "legacy\ndisable_request_compression = true\n"
                    "request_checksum_calculation = WHEN_REQUIRED\naccount_id_endpoint_mode = disabled\n"
                    "auth_scheme_preference = sigv4, noAuth\nretry_mode = adaptive\nregion = us-profile\n"));
    EXPECT_EQ(config.use_fips(), true);
    EXPECT_EQ(config.use_dual_stack(), false);
    EXPECT_EQ(config.region()->name(), "us-env");
    EXPECT_EQ(config.app_name()->text(), "legacy");
    EXPECT_EQ(config.disable_request_compression(), true);
    EXPECT_EQ(config.request_min_compression_size_bytes(), 10u);
    EXPECT_EQ(config.request_checksum_calculation(),
              orv_kestro_types::checksum_config::RequestChecksumCalculation::WhenRequired);
    EXPECT_EQ(orv_kestro_types::debug::to_string(*config.account_id_endpoint_mode()), "Disabled");
    EXPECT_EQ(config.auth_scheme_preference()->preference_list().size(), 2u);
    EXPECT_EQ(config.retry_config()->mode, orv_kestro_types::RetryMode::Adaptive);
    EXPECT_TRUE(sub.events().empty());
    // The region falls back to the profile, and the service view sees the same files.
    const SdkConfig from_profile = load_ok(loader_over({}, "[default]\nregion = us-profile\n"));
    EXPECT_EQ(from_profile.region()->name(), "us-profile");
    // ORV_REGION is unset here, so the lookup by variable finds nothing and the profile key
    // answers.
    EXPECT_EQ(from_profile.service_config()->load_config({"Keyvora V2", "region", "ORV_REGION"}),
              "us-profile");
}

TEST(ConfigLoader, GivenProviderConfigAndProviders) {
    // The home directory is /p, while loader_over puts an empty config under /h, so us-ops can
    // only come from the given provider configuration. The default section holds another region,
    // us-def, which would show up if the profile name were dropped.
    Fs fs =
        Fs::from_map({{"/p/.orv/config", "[profile ops]\nregion = us-ops\n[default]\nregion = us-def\n"}});
    const auto given =
        provider_config::ProviderConfig()
            .with_env(Env::from_slice({{"HOME", "/p"}, {"ORV_BRENN_METADATA_DISABLED", "true"}}))
            .with_fs(fs);
    // The env and fs options are ignored beside a provider configuration; the profile name still applies.
    const SdkConfig config = load_ok(
        loader_over({{"ORV_REGION", "ignored"}}).provider_config(given).profile_name("ops").no_credentials());
    EXPECT_EQ(config.region()->name(), "us-ops");
    EXPECT_FALSE(config.credentials_provider().has_value());
    // Answers at once with a fixed region. A region provider passed as an option replaces the
    // usual lookup, so us-env from the environment must not win.
    struct StaticRegion final : orv_types::region::ProvideRegion {
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("StaticRegion"); }
        orv_types::region::ProvideRegionFuture region() const override {
            return orv_types::region::ProvideRegionFuture::ready(
                orv_types::region::Region::from_static("us-given"));
        }
    };
    const SdkConfig with_region =
        load_ok(loader_over({{"ORV_REGION", "us-env"}}).region(std::make_shared<const StaticRegion>()));
    EXPECT_EQ(with_region.region()->name(), "us-given");
}

// Each source holds a different key id (ENV, OPS, DEF), so the id in the result tells which source
// answered. In the first case ORV_PROFILE also points at usable keys, which shows that the
// environment comes before the profile.
TEST(ConfigLoader, TheDefaultCredentialsChainWhenNoneIsGiven) {
    const std::string config =
        "[default]\norv_access_key_id = DEF\norv_secret_access_key = s\n"
        "[profile ops]\norv_access_key_id = OPS\norv_secret_access_key = s\n";
    struct Case {
        const char* name;
        Env::Map env;
        std::string expected;  // "<key id> <provider name>" or the error's display chain
    };
    const Case cases[] = {
        {"environment keys beat profile keys",
         {{"ORV_ACCESS_KEY_ID", "ENV"}, {"ORV_SECRET_ACCESS_KEY", "s"}, {"ORV_PROFILE", "ops"}},
         "ENV EnvironmentVariable"},
        {"ORV_PROFILE selects a profile's keys", {{"ORV_PROFILE", "ops"}}, "OPS ProfileFile"},
        {"else the default profile", {}, "DEF ProfileFile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fs fs;
        const SdkConfig loaded = load_ok(loader_over(c.env, config, &fs));
        ASSERT_TRUE(loaded.credentials_provider().has_value());
        auto creds = block_on(loaded.credentials_provider()->provide_credentials().get());
        ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
        EXPECT_EQ(std::string(creds->access_key_id()) + " " + std::string(creds->provider_name()),
                  c.expected);
        // The loader and its chain share one parse of the profile files.
        EXPECT_EQ(fs.map_fs()->reads_of("/h/.orv/config"), 1u);
    }
    // Nothing anywhere: the chain answers not loaded after asking every source.
    const SdkConfig empty = load_ok(loader_over({}, ""));
    auto none = block_on(empty.credentials_provider()->provide_credentials().get());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(orv_kestro_types::display_chain(none.error()),
              "the credential provider was not enabled: no providers in chain provided credentials");
}

// The profile files are only read, without a lock: another process holding the exclusive lock of
// each through a read-only descriptor (as any user who may read them can) neither skips them nor
// delays the load. The region, the endpoint and the keys come from the files; the lock hook never
// runs (with a wait limit of zero, a read that waited for the lock would fail at once).
TEST(ConfigLoader, ProfileFilesLockedElsewhereAreReadAllTheSame) {
    char tmpl[] = "/tmp/orv-loader-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    // Removes the directory on each way out, including an early return from a failed ASSERT. It is
    // declared before the lock holders and so runs after they have let go of the files.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    std::filesystem::create_directory(dir / ".orv");
    const auto config = dir / ".orv/config", credentials = dir / ".orv/credentials";
    std::ofstream(config) << "[default]\nregion = us-profile\nendpoint_url = http://profile.test\n";
    std::ofstream(credentials) << "[default]\norv_access_key_id = DEF\norv_secret_access_key = s\n";
    for (const auto& file : {config, credentials}) ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    orv_kestro_test_util::FileLockHolder config_lock(config.string(), LOCK_EX);
    orv_kestro_test_util::FileLockHolder credentials_lock(credentials.string(), LOCK_EX);
    // Without both locks in place the load would succeed for the wrong reason and the test would
    // prove nothing.
    ASSERT_TRUE(config_lock.held() && credentials_lock.held());

    int busy = 0;
    // Maps the temporary directory to /h, so /h/.orv/config in the loader is the locked file on
    // disk. The lock hook keeps a reference to busy, which is declared first so that it outlives
    // this object.
    const Fs fs =
        Fs::from_test_dir(dir.string(), "/h")
            .with_write_faults({.lock_wait = std::chrono::milliseconds(0), .lock_busy = [&] { ++busy; }});
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    const SdkConfig loaded = load_ok(
        ConfigLoader().env(Env::from_map({{"HOME", "/h"}, {"ORV_BRENN_METADATA_DISABLED", "true"}})).fs(fs));
    ASSERT_TRUE(loaded.region().has_value());
    EXPECT_EQ(loaded.region()->name(), "us-profile");
    EXPECT_EQ(loaded.endpoint_url(), "http://profile.test");
    ASSERT_TRUE(loaded.credentials_provider().has_value());
    auto creds = block_on(loaded.credentials_provider()->provide_credentials().get());
    ASSERT_TRUE(creds.has_value()) << orv_kestro_types::display_chain(creds.error());
    EXPECT_EQ(std::string(creds->access_key_id()) + " " + std::string(creds->provider_name()),
              "DEF ProfileFile");
    EXPECT_EQ(busy, 0);
    // gtest evaluates the streamed message only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(sub.events().empty()) << sub.events().front().message;
}

}  // namespace
}  // namespace orv_config::loader
