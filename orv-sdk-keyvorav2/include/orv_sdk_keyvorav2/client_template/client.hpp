// Client construction, the same for every service client: the default plugins, the configuration's
// own layer and components, the service plugin, no-auth and metrics, then the caller's plugins;
// proven once against a base bag.
#pragma once

#include <string>

#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/defaults.hpp"
#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_sdk_keyvorav2/client_template/config.hpp"
#include "orv_sdk_keyvorav2/client_template/service_client.hpp"

namespace orv_sdk_keyvorav2::client_template {

/// The service plugin's frozen layer, named after the service, with the orchestration marker.
orv_kestro_types::config_bag::FrozenLayer service_config_layer(std::string name);

/// Registers, in this order, what every service plugin holds: the service's auth-option and endpoint
/// resolvers, connection poisoning, the status-code classifier, the retry-mode tracker, clock skew,
/// request info, user agent, invocation id, recursion detection, the SigV4 scheme, and the
/// endpoint-override and observability trackers.
void add_service_components(api::runtime_components::RuntimeComponentsBuilder& c,
                            api::auth::SharedAuthSchemeOptionResolver auth_options,
                            api::endpoint::SharedEndpointResolver endpoint_resolver);

/// The client plugin list of `conf` (whose own plugins are taken out of it). `partition_base` names
/// the retry partition ("{base}-{region}" with a region); `metrics_scope` the metrics plugin.
template <class Service>
api::runtime_plugin::RuntimePlugins client_runtime_plugins(
    ServiceConfig<Service>& conf, api::runtime_plugin::SharedRuntimePlugin service_plugin,
    std::string_view partition_base, std::string_view metrics_scope) {
    auto own_plugins = conf.take_runtime_plugins();
    std::string partition(partition_base);
    if (const auto* region = conf.config().template load<orv_types::region::Region>()) {
        partition += "-" + std::string(region->name());
    }
    if (!conf.behavior_version()) {
        orv_kestro_types::fatal(
            "Invalid client configuration: A behavior major version must be set when sending a request or "
            "constructing a client. You must set it during client construction or by enabling the "
            "`behavior-version-latest` CMake option feature.");
    }
    api::runtime_plugin::RuntimePlugins plugins;
    for (auto& p :
         orv_kestro_runtime::client::defaults::default_plugins({partition, true, conf.behavior_version()})) {
        plugins.add_client_plugin(std::move(p));
    }
    plugins.add_client_plugin(
        api::runtime_plugin::SharedRuntimePlugin(api::runtime_plugin::StaticRuntimePlugin()
                                                     .with_config(conf.config())
                                                     .with_runtime_components(conf.runtime_components())));
    plugins.add_client_plugin(std::move(service_plugin));
    plugins.add_client_plugin(api::runtime_plugin::SharedRuntimePlugin(
        orv_kestro_runtime::client::auth::no_auth::NoAuthRuntimePlugin()));
    const auto& ts = conf.runtime_components().time_source();
    auto metrics = orv_kestro_runtime::client::metrics::MetricsRuntimePlugin::Builder()
                       .scope(metrics_scope)
                       .time_source(ts ? ts->value : orv_kestro_async::time::default_time_source())
                       .build();
    if (!metrics) orv_kestro_types::fatal("All required fields have been set");
    plugins.add_client_plugin(api::runtime_plugin::SharedRuntimePlugin(std::move(*metrics)));
    for (auto& p : own_plugins) plugins.add_client_plugin(std::move(p));

    orv_kestro_types::config_bag::ConfigBag bag;
    auto components = plugins.apply_client_configuration(bag);
    if (!components) {
        orv_kestro_types::fatal("Invalid client configuration: " + components.error()->display());
    }
    if (auto valid = components->validate_base_client_config(bag); !valid) {
        orv_kestro_types::fatal("Invalid client configuration: " + valid.error()->display());
    }
    return plugins;
}

/// The shared handle of a client of `conf`: the configuration as given and the client plugins built
/// from it with the service's plugin, retry partition (`Service::kRetryPartition`) and metrics scope
/// (`Service::kMetricsScope`).
template <class Service>
std::shared_ptr<const ClientHandle<ServiceConfig<Service>>> client_handle(
    ServiceConfig<Service> conf, api::runtime_plugin::SharedRuntimePlugin service_plugin) {
    ServiceConfig<Service> copy = conf;
    auto plugins = client_runtime_plugins(conf, std::move(service_plugin), Service::kRetryPartition,
                                          Service::kMetricsScope);
    return std::make_shared<const ClientHandle<ServiceConfig<Service>>>(
        ClientHandle<ServiceConfig<Service>>{std::move(copy), std::move(plugins)});
}

}  // namespace orv_sdk_keyvorav2::client_template
