// The default runtime plugins every operation starts from: identity cache, retry strategy with its
// configuration and token bucket, sleep, time source, time-outs, content-length enforcement and
// stalled-stream protection (and the HTTP client, once the transport offers a default one).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_types/settings.hpp"

namespace orv_kestro_runtime::client::defaults {

using orv_kestro_runtime_api::client::Fallible;
using orv_kestro_runtime_api::client::runtime_plugin::SharedRuntimePlugin;
using orv_kestro_types::BehaviorVersion;

struct DefaultPluginSettings {
    /// Required: the retry partition whose token bucket this client's operations share.
    std::optional<std::string> retry_partition_name;
    /// True for a generated service client, false for the operation builder.
    bool is_sdk_client = false;
    /// Absent means the latest version.
    std::optional<BehaviorVersion> behavior_version;
};

/// The default plugins in their order (absent ones left out).
std::vector<SharedRuntimePlugin> default_plugins(DefaultPluginSettings settings);

// The configuration validators the default plugins register (base client check only).
Fallible validate_retry_components(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder& components,
    const orv_kestro_types::config_bag::ConfigBag& cfg);
Fallible validate_timeout_components(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder& components,
    const orv_kestro_types::config_bag::ConfigBag& cfg);
Fallible validate_stalled_stream_components_default(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder& components,
    const orv_kestro_types::config_bag::ConfigBag& cfg);

}  // namespace orv_kestro_runtime::client::defaults
