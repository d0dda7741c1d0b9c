/*
 * Builds the list of runtime plugins that give a client its default HTTP client, identity cache,
 * retries, sleep, time source, timeouts and stream protections, with several choices depending on
 * the behaviour version. The retry, timeout and stalled stream plugins each pair a config layer
 * with a validator. Those validators read the config bag and component builder they are given, so
 * they judge the configuration in force there and not just the defaults set here. They fail when
 * the config is absent or when it needs a sleep implementation or time source that nobody
 * supplied.
 */
#include "orv_kestro_runtime/client/defaults.hpp"

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_http_client/client/caching.hpp"
#include "orv_kestro_http_client/legacy.hpp"
#include "orv_kestro_runtime/client/dns.hpp"
#include "orv_kestro_runtime/client/http/body/content_length_enforcement.hpp"
#include "orv_kestro_runtime/client/identity/cache/lazy.hpp"
#include "orv_kestro_runtime/client/retries/strategy/standard.hpp"
#include "orv_kestro_runtime_api/client/stalled_stream_protection.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/timeout.hpp"

namespace orv_kestro_runtime::client::defaults {

namespace {

using orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder;
using orv_kestro_runtime_api::client::runtime_components::SharedConfigValidator;
using orv_kestro_runtime_api::client::runtime_plugin::PluginOrder;
using orv_kestro_runtime_api::client::runtime_plugin::StaticRuntimePlugin;
using orv_kestro_runtime_api::client::stalled_stream_protection::StalledStreamProtectionConfig;
using orv_kestro_types::RetryConfig;
using orv_kestro_types::config_bag::ConfigBag;
using orv_kestro_types::config_bag::Layer;
using orv_kestro_types::timeout::TimeoutConfig;
using orv_kestro_types::timeout::TimeoutSetting;
using Version = BehaviorVersion::Version;

// Wraps one set of components, and a config layer if given, as a plugin ordered among the
// defaults. The setters' return values are discarded, so this relies on them changing `p` in
// place. The layer is frozen before it is attached.
SharedRuntimePlugin plugin(RuntimeComponentsBuilder components, std::optional<Layer> layer = std::nullopt) {
    StaticRuntimePlugin p;
    std::move(p).with_order(PluginOrder::Defaults).with_runtime_components(std::move(components));
    if (layer) std::move(p).with_config(std::move(*layer).freeze());
    return SharedRuntimePlugin(std::move(p));
}

// Boxes the message as an error, so that a validator can return it directly; a validator reports
// success with `{}`.
Fallible fail(std::string_view message) {
    return std::unexpected(orv_kestro_types::box_message(std::string(message)));
}

}  // namespace

std::vector<SharedRuntimePlugin> default_plugins(DefaultPluginSettings settings) {
    // A caller that names no version gets the latest one, and with it the newest choice at each
    // version check below.
    const BehaviorVersion version = settings.behavior_version.value_or(BehaviorVersion::latest());
    std::vector<SharedRuntimePlugin> out;

    // The current HTTP stack serves the newest behaviour version; older versions keep the legacy
    // stack they were written against.
    if (version.is_at_least(BehaviorVersion(Version::V2026_01_12))) {
        // Host names go through BlockingDnsResolver, which runs its lookups on a separate thread
        // pool, so a slow lookup does not hold up the event loop.
        out.push_back(plugin(
            RuntimeComponentsBuilder("default_http_client_plugin")
                .with_http_client(orv_kestro_http_client::client::caching::new_default_http_client(
                    4, orv_kestro_runtime_api::client::dns::SharedDnsResolver(dns::BlockingDnsResolver())))));
    } else {
        out.push_back(
            plugin(RuntimeComponentsBuilder("default_http_client_plugin")
                       .with_http_client(orv_kestro_http_client::legacy::new_default_legacy_http_client())));
    }

    out.push_back(plugin(RuntimeComponentsBuilder("default_identity_cache_plugin")
                             .with_identity_cache(identity::cache::lazy::LazyCacheBuilder().build())));

    // Checked before the name is dereferenced for the partition below; a missing name is fatal and
    // not a returned error.
    if (!settings.retry_partition_name) orv_kestro_types::fatal("retry partition name is required");
    RetryConfig retry;
    retry.mode = orv_kestro_types::RetryMode::Standard;
    // Three attempts need both an SDK client and version V2026_01_12 or newer. An SDK client on
    // V2024_03_28, or a non-SDK client on the latest version, gets 1, which means no retries.
    retry.max_attempts =
        settings.is_sdk_client && version.is_at_least(BehaviorVersion(Version::V2026_01_12)) ? 3 : 1;
    retry.initial_backoff = std::chrono::seconds(1);
    retry.max_backoff = std::chrono::seconds(20);
    retry.use_static_exponential_base = false;
    const retries::RetryPartition partition(*settings.retry_partition_name);
    Layer retry_layer("default_retry_config");
    retry_layer.put(retry);
    // The same partition goes into the config layer and to the token bucket interceptor below, so
    // both name one partition; change them together.
    retry_layer.put(partition);
    out.push_back(plugin(
        RuntimeComponentsBuilder("default_retry_config_plugin")
            .with_retry_strategy(orv_kestro_runtime_api::client::retries::SharedRetryStrategy(
                retries::strategy::StandardRetryStrategy()))
            .with_config_validator(SharedConfigValidator::base_client_config_fn(&validate_retry_components))
            .with_interceptor(orv_kestro_runtime_api::client::interceptors::SharedInterceptor(
                retries::TokenBucketProvider(partition))),
        std::move(retry_layer)));

    // The platform may offer no default sleep. The plugin is then left out, and the validators
    // below reject a config that needs sleep unless another plugin supplies one.
    if (auto sleep = orv_kestro_async::sleep::default_async_sleep()) {
        out.push_back(
            plugin(RuntimeComponentsBuilder("default_sleep_impl_plugin").with_sleep_impl(std::move(*sleep))));
    }
    out.push_back(plugin(RuntimeComponentsBuilder("default_time_source_plugin")
                             .with_time_source(orv_kestro_async::time::default_time_source())));

    // Versions before V2026_01_12 keep this disabled config as it is. Newer ones get a 3.1 second
    // connect timeout and have the other three marked unset, not disabled.
    TimeoutConfig timeouts = TimeoutConfig::disabled();
    if (version.is_at_least(BehaviorVersion(Version::V2026_01_12))) {
        timeouts.connect_timeout = TimeoutSetting::set(std::chrono::milliseconds(3100));
        timeouts.read_timeout = TimeoutSetting::unset();
        timeouts.operation_timeout = TimeoutSetting::unset();
        timeouts.operation_attempt_timeout = TimeoutSetting::unset();
    }
    Layer timeout_layer("default_timeout_config");
    timeout_layer.put(timeouts);
    out.push_back(plugin(RuntimeComponentsBuilder("default_timeout_config_plugin")
                             .with_config_validator(
                                 SharedConfigValidator::base_client_config_fn(&validate_timeout_components)),
                         std::move(timeout_layer)));

    // Added directly instead of through `plugin()`, so it does not receive the Defaults order from
    // here.
    out.push_back(
        SharedRuntimePlugin(http::body::content_length_enforcement::EnforceContentLengthRuntimePlugin()));

    StalledStreamProtectionConfig stalled;
    // Downloads are protected in every version, uploads only from V2024_03_28 on.
    stalled.upload_enabled = version.is_at_least(BehaviorVersion(Version::V2024_03_28));
    stalled.download_enabled = true;
    stalled.grace_period = std::chrono::seconds(5);
    Layer stalled_layer("default_stalled_stream_protection_config");
    stalled_layer.put(stalled);
    out.push_back(plugin(RuntimeComponentsBuilder("default_stalled_stream_protection_config_plugin")
                             .with_config_validator(SharedConfigValidator::base_client_config_fn(
                                 &validate_stalled_stream_components_default)),
                         std::move(stalled_layer)));
    return out;
}

Fallible validate_retry_components(const RuntimeComponentsBuilder& components, const ConfigBag& cfg) {
    const auto* retry = cfg.load<RetryConfig>();
    if (retry == nullptr)
        return fail("The default retry config was removed, and no other config was put in its place.");
    // A single attempt never waits between tries, so it passes without a sleep implementation; the
    // default of 3 attempts does need one.
    if (retry->max_attempts <= 1 || components.sleep_impl()) return {};
    return fail(
        "An async sleep implementation is required for retry to work. Please provide a `sleep_impl` on the "
        "config, or "
        "disable timeouts.");
}

Fallible validate_timeout_components(const RuntimeComponentsBuilder& components, const ConfigBag& cfg) {
    // Presence is tested separately because the merged load below yields a config object, not a
    // pointer that could be null.
    if (cfg.load<TimeoutConfig>() == nullptr) {
        return fail("The default timeout config was removed, and no other config was put in its place.");
    }
    // The merged config decides: if it holds no timeouts, a missing sleep implementation is
    // accepted.
    if (!cfg.load_merged<TimeoutConfig>().has_timeouts() || components.sleep_impl()) return {};
    return fail(
        "An async sleep implementation is required for timeouts to work. Please provide a `sleep_impl` on "
        "the config, "
        "or disable timeouts.");
}

Fallible validate_stalled_stream_components_default(const RuntimeComponentsBuilder& components,
                                                    const ConfigBag& cfg) {
    const auto* config = cfg.load<StalledStreamProtectionConfig>();
    if (config == nullptr) {
        return fail(
            "The default stalled stream protection config was removed, and no other config was put in its "
            "place.");
    }
    // Disabled protection needs neither component, so both checks below are skipped.
    if (!config->is_enabled()) return {};
    if (!components.sleep_impl()) {
        return fail(
            "An async sleep implementation is required for stalled stream protection to work. Please provide "
            "a "
            "`sleep_impl` on the config, or disable stalled stream protection.");
    }
    // Reached only once a sleep implementation is found; when both are missing, the error mentions
    // sleep alone.
    if (!components.time_source()) {
        return fail(
            "A time source is required for stalled stream protection to work.Please provide a `time_source` "
            "on the "
            "config, or disable stalled stream protection.");
    }
    return {};
}

}  // namespace orv_kestro_runtime::client::defaults
