/*
 * These tests check the client defaults that a set of plugins installs, and the validators that
 * report a missing setting. `apply` runs the plugins as a client would, leaving configuration in a
 * bag and components in a builder, and the first test compares both with a table of behaviour
 * versions. The second test calls the validators directly on hand-made layers, adding one piece at
 * a time so that each error appears in turn. Layers pushed later take precedence over earlier
 * ones, so the order of the steps in that test matters.
 */
#include <gtest/gtest.h>

#include "../../orv-kestro-runtime-api/tests/fakes.hpp"
#include "orv_kestro_runtime/client/defaults.hpp"
#include "orv_kestro_runtime/client/retries/partition.hpp"
#include "orv_kestro_runtime_api/client/stalled_stream_protection.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/timeout.hpp"

namespace orv_kestro_runtime::client::retries::strategy {
// The orchestrator's context answers this; until it joins the package the test supplies it.
bool attempt_failed(const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext&) {
    // A fixed answer is enough, as the tests here only inspect configuration and never run an
    // operation.
    return false;
}
}  // namespace orv_kestro_runtime::client::retries::strategy

namespace {

using namespace orv_kestro_runtime::client::defaults;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder;
using orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugins;
using orv_kestro_runtime_api::client::stalled_stream_protection::StalledStreamProtectionConfig;
using orv_kestro_types::RetryConfig;
using orv_kestro_types::config_bag::ConfigBag;
using orv_kestro_types::timeout::TimeoutConfig;
using Version = BehaviorVersion::Version;

// The two halves of what plugins produce: settings go into the bag, while interceptors, clients
// and other components go into the builder.
struct Applied {
    ConfigBag bag;
    RuntimeComponentsBuilder components{"applied"};
};

Applied apply(DefaultPluginSettings settings) {
    Applied a;
    RuntimePlugins plugins;
    for (auto& p : default_plugins(std::move(settings))) plugins.add_client_plugin(std::move(p));
    // The bag is filled as a side effect of this call, and the returned builder replaces the
    // placeholder made by the member initializer.
    a.components = *plugins.apply_client_configuration(a.bag);
    return a;
}

TEST(DefaultPlugins, DependOnTheBehaviourVersion) {
    struct Case {
        bool sdk_client;
        std::optional<BehaviorVersion> version;
        std::uint32_t max_attempts;
        bool connect_timeout_set;
        bool upload_enabled;
        const char* http_client;  // the default client's connector: current or legacy stack
    };
    // With no version given, the timeouts and the HTTP stack match the newest row, but a client
    // that is not an SDK client still gets a single attempt. The last two rows differ only in
    // upload protection.
    const Case cases[] = {
        {false, std::nullopt, 1, true, true, "http#orv-http1-1.x"},
        {true, BehaviorVersion(Version::V2026_01_12), 3, true, true, "http#orv-http1-1.x"},
        {true, BehaviorVersion(Version::V2025_08_07), 1, false, true, "http#orv-http1-0.x"},
        {true, BehaviorVersion(Version::V2023_11_09), 1, false, false, "http#orv-http1-0.x"},
    };
    for (const auto& c : cases) {
        auto a = apply({"svc", c.sdk_client, c.version});
        EXPECT_EQ(a.bag.load<RetryConfig>()->max_attempts, c.max_attempts);
        EXPECT_EQ(a.bag.load<RetryConfig>()->max_backoff, std::chrono::seconds(20));
        // The service name passed in the settings doubles as the name of the retry partition.
        EXPECT_EQ(*a.bag.load<orv_kestro_runtime::client::retries::RetryPartition>(),
                  orv_kestro_runtime::client::retries::RetryPartition("svc"));
        // Timeouts are read merged, because their fields may be set by different layers. Unset and
        // disabled are distinct states: unset means that no layer decided, disabled is an explicit
        // choice. Rows without a connect timeout expect the explicit form.
        const auto timeouts = a.bag.load_merged<TimeoutConfig>();
        EXPECT_EQ(timeouts.connect_timeout.is_set(), c.connect_timeout_set);
        if (c.connect_timeout_set) {
            EXPECT_EQ(*timeouts.connect_timeout.duration(), std::chrono::milliseconds(3100));
            EXPECT_TRUE(timeouts.operation_timeout.is_unset());
        } else {
            EXPECT_TRUE(timeouts.operation_timeout.is_disabled());
        }
        EXPECT_EQ(a.bag.load<StalledStreamProtectionConfig>()->upload_enabled, c.upload_enabled);
        EXPECT_TRUE(a.bag.load<StalledStreamProtectionConfig>()->download_enabled);
        // Identity cache, retry strategy, sleep, time source; the token-bucket provider and the
        // content-length interceptor, in that order.
        EXPECT_TRUE(a.components.identity_cache() && a.components.retry_strategy() &&
                    a.components.sleep_impl() && a.components.time_source());
        // The size is asserted first because the next lines index the list.
        ASSERT_EQ(a.components.interceptors().size(), 2U);
        EXPECT_EQ(a.components.interceptors()[0].value.name(), "TokenBucketProvider");
        EXPECT_EQ(a.components.interceptors()[1].value.name(), "EnforceContentLength");
        // The complete defaults must satisfy their own validators. The row with 3 attempts, for
        // example, needs the sleep implementation checked above.
        EXPECT_TRUE(a.components.validate_base_client_config(a.bag));
        ASSERT_TRUE(a.components.http_client().has_value());
        EXPECT_EQ(a.components.http_client()->origin, "default_http_client_plugin");
        EXPECT_EQ(a.components.http_client()->value.connector_metadata()->display(), c.http_client);
    }
    // Both settings give 8 plugins although their results differ, so for these two the difference
    // lies in what the plugins set, not in how many there are.
    EXPECT_EQ(default_plugins({"svc", false, std::nullopt}).size(), 8U);
    EXPECT_EQ(default_plugins({"svc", true, BehaviorVersion(Version::V2025_08_07)}).size(), 8U);
}

TEST(DefaultPlugins, ValidatorsNameWhatIsMissing) {
    ConfigBag bag;
    // With an empty builder and an empty bag, each validator complains about the absent config
    // before it looks at any component.
    const RuntimeComponentsBuilder none("none");
    EXPECT_EQ(validate_retry_components(none, bag).error()->display(),
              "The default retry config was removed, and no other config was put in its place.");
    EXPECT_EQ(validate_timeout_components(none, bag).error()->display(),
              "The default timeout config was removed, and no other config was put in its place.");
    EXPECT_EQ(validate_stalled_stream_components_default(none, bag).error()->display(),
              "The default stalled stream protection config was removed, and no other config was put in its "
              "place.");

    orv_kestro_types::config_bag::Layer layer("settings");
    RetryConfig one;
    // One attempt means no retries and therefore no waiting, so the retry validator passes without
    // a sleep implementation. Disabled timeouts pass for the same reason.
    one.max_attempts = 1;
    layer.put(one);
    layer.put(TimeoutConfig::disabled());
    // A default-constructed value counts as enabled protection, so it needs a sleep implementation
    // and a time source. The sleep is checked first: with both absent, only the sleep is named.
    layer.put(StalledStreamProtectionConfig{});
    bag.push_frozen_layer(std::move(layer).freeze());
    EXPECT_TRUE(validate_retry_components(none, bag));
    EXPECT_TRUE(validate_timeout_components(none, bag));
    EXPECT_EQ(
        validate_stalled_stream_components_default(none, bag).error()->display(),
        "An async sleep implementation is required for stalled stream protection to work. Please provide a "
        "`sleep_impl` on the config, or disable stalled stream protection.");
    // Adding only the sleep moves the stalled stream check on to its next requirement, the time
    // source.
    const auto with_sleep =
        RuntimeComponentsBuilder("s").with_sleep_impl(orv_kestro_async::sleep::default_async_sleep());
    EXPECT_EQ(validate_stalled_stream_components_default(with_sleep, bag).error()->display(),
              "A time source is required for stalled stream protection to work.Please provide a "
              "`time_source` on the "
              "config, or disable stalled stream protection.");

    orv_kestro_types::config_bag::Layer three("three");
    RetryConfig retries;
    // This layer hides the earlier value of 1. With 3 attempts there is a wait between tries, so
    // the same empty builder that passed before is now refused.
    retries.max_attempts = 3;
    three.put(retries);
    // Marking the type unset hides the disabled config in the layer below. The validator then
    // reports it as removed, even though a sleep implementation is supplied.
    three.mark_unset<TimeoutConfig>();
    bag.push_frozen_layer(std::move(three).freeze());
    EXPECT_EQ(
        validate_retry_components(none, bag).error()->display(),
        "An async sleep implementation is required for retry to work. Please provide a `sleep_impl` on the "
        "config, or disable timeouts.");
    EXPECT_TRUE(validate_retry_components(with_sleep, bag));
    EXPECT_EQ(validate_timeout_components(with_sleep, bag).error()->display(),
              "The default timeout config was removed, and no other config was put in its place.");
}

}  // namespace
