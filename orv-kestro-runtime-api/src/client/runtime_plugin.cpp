/*
 * Applies ordered plugins to build up configuration and runtime components. Client and operation
 * plugins sit in separate lists, each applied by its own call with the same loop. A plugin
 * contributes a config layer, written into the caller's bag, and a components builder, merged into
 * the one returned. Later plugins override earlier ones, so the order kept by insert_sorted()
 * decides the result.
 */
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"

#include <algorithm>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime_api::client::runtime_plugin {

namespace debug = orv_kestro_types::debug;

namespace {
constexpr std::string_view kRuntimePluginTarget = "orv_kestro_runtime_api::client::runtime_plugin";

std::expected<RuntimeComponentsBuilder, BoxError> apply(const std::vector<SharedRuntimePlugin>& plugins,
                                                        ConfigBag& cfg, std::string_view builder_name) {
    RuntimeComponentsBuilder builder(builder_name);
    for (const auto& plugin : plugins) {
        if (auto layer = plugin.config()) cfg.add_frozen_layer(std::move(*layer));
        // The plugin is shown the components merged so far, so it can build on those of earlier
        // plugins. Its own config layer is already in the bag by then.
        BuilderRef contribution = plugin.runtime_components(builder);
        builder.merge_from(contribution.get());
    }
    return builder;
}
}  // namespace

void debug_fmt(debug::Formatter& f, PluginOrder order) {
    switch (order) {
        case PluginOrder::Defaults:
            f.write_str("Defaults");
            break;
        case PluginOrder::Overrides:
            f.write_str("Overrides");
            break;
        case PluginOrder::NestedComponents:
            f.write_str("NestedComponents");
            break;
    }
}

// A plugin that only supplies config needs no override, since merging the empty builder changes
// nothing.
BuilderRef RuntimePlugin::runtime_components(const RuntimeComponentsBuilder&) const {
    return BuilderRef(RuntimeComponentsBuilder::empty());
}

void StaticRuntimePlugin::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("StaticRuntimePlugin")
        .field("config", config_)
        .field("runtime_components", runtime_components_)
        .field("order", order_)
        .finish();
}

BuilderRef StaticRuntimePlugin::runtime_components(const RuntimeComponentsBuilder&) const {
    // Without stored components the shared empty builder stands in, so the caller need not handle
    // a missing one.
    if (runtime_components_) return BuilderRef(*runtime_components_);
    return BuilderRef(RuntimeComponentsBuilder::empty());
}

// Expects a list already sorted by order and inserts before the first plugin with a greater one.
// Equal orders therefore keep their insertion sequence: adding order 1 to 0, 1, 1, 2 places it at
// index 3, just before the 2.
void RuntimePlugins::insert_sorted(std::vector<SharedRuntimePlugin>& list, SharedRuntimePlugin plugin) {
    // Read before the plugin is moved into the list.
    const PluginOrder order = plugin.order();
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const SharedRuntimePlugin& p) { return p.order() > order; });
    list.insert(at, std::move(plugin));
}

std::expected<RuntimeComponentsBuilder, BoxError> RuntimePlugins::apply_client_configuration(
    ConfigBag& cfg) const {
    ORV_TRACE(kRuntimePluginTarget, "applying client runtime plugins");
    return apply(client_plugins_, cfg, "apply_client_configuration");
}

// Works like the client variant on the other list. The returned builder holds operation components
// only, so combining it with the client's is up to the caller.
std::expected<RuntimeComponentsBuilder, BoxError> RuntimePlugins::apply_operation_configuration(
    ConfigBag& cfg) const {
    ORV_TRACE(kRuntimePluginTarget, "applying operation runtime plugins");
    return apply(operation_plugins_, cfg, "apply_operation_configuration");
}

void RuntimePlugins::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("RuntimePlugins")
        .field("client_plugins", client_plugins_)
        .field("operation_plugins", operation_plugins_)
        .finish();
}

}  // namespace orv_kestro_runtime_api::client::runtime_plugin
