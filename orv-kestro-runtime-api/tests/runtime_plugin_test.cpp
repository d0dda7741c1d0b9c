/*
 * Checks how a list of runtime plugins is kept in order and applied to a config bag and a
 * components builder. Tagged plugins leave their tag in two places, as a Name in a config layer
 * and as the name of an interceptor, so one tag shows the order of both layers and merged
 * components. Plugins are sorted when they are added; applying then walks the list, adds each
 * layer to the bag and merges each builder into a new one that is returned. The last case covers a
 * plugin whose parts are all optional.
 */
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime_api::client::testing {
namespace {

using namespace runtime_plugin;
using orv_kestro_types::config_bag::Layer;

// A config value that exists only to show whose layer wins. With StoreReplace a load gives one
// value, the one from the newest layer that has it, and does not collect them all.
struct Name {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::string value;
    void debug_fmt(debug::Formatter& f) const { f.debug_tuple("Name").field(value).finish(); }
};

/// A plugin with an order, a layer holding Name{tag}, and a builder that adds one interceptor.
struct TaggedPlugin final : RuntimePlugin {
    TaggedPlugin(std::string tag, PluginOrder order);
    std::string tag;
    PluginOrder order_;
    // Kept as a member because `runtime_components` hands out a reference to it; a builder local
    // to that function would be gone on return.
    RuntimeComponentsBuilder builder{"tagged"};
    void debug_fmt(debug::Formatter& f) const override { f.debug_tuple("TaggedPlugin").field(tag).finish(); }
    PluginOrder order() const override { return order_; }
    // Makes a new frozen layer on each call, with nothing but the tag in it.
    std::optional<FrozenLayer> config() const override {
        Layer layer("tagged");
        layer.put(Name{tag});
        return std::move(layer).freeze();
    }
    // Ignores the builder passed in, so this plugin's contribution doesn't depend on what earlier
    // plugins registered.
    BuilderRef runtime_components(const RuntimeComponentsBuilder&) const override { return builder; }
};

// Carries the tag into the merged interceptor list, where `name()` is read back. The returned view
// points into `n` and lasts as long as the interceptor.
struct NamedInterceptor final : interceptors::Intercept {
    explicit NamedInterceptor(std::string n) : n(std::move(n)) {}
    std::string n;
    void debug_fmt(debug::Formatter& f) const override { f.write_str("NamedInterceptor"); }
    std::string_view name() const override { return n; }
};

// The body has to read the member `tag`, since the parameter `t` was moved from. The builder
// already exists by then, because its default initializer runs before the constructor body.
TaggedPlugin::TaggedPlugin(std::string t, PluginOrder order) : tag(std::move(t)), order_(order) {
    builder.add_interceptor(interceptors::SharedInterceptor(NamedInterceptor(tag)));
    builder.set_time_source(
        orv_kestro_async::time::SharedTimeSource(orv_kestro_async::time::SystemTimeSource()));
}

// Reads the tags back from the debug text, as the shared handle is printed through to the plugin
// inside it.
std::vector<std::string> tags(const std::vector<SharedRuntimePlugin>& plugins) {
    std::vector<std::string> out;
    for (const auto& p : plugins) {
        std::string text = debug::to_string(p);  // SharedRuntimePlugin(TaggedPlugin("P1"))
        // Takes exactly two characters after the first quote, so it suits tags such as "P1";
        // "late" would come back as "la".
        out.push_back(text.substr(text.find('"') + 1, 2));
    }
    return out;
}

// Adding goes by order class, not by time: the two Defaults plugins P2 and P5 move ahead of P1 and
// P3 with Overrides, and P4 with NestedComponents goes last. Within a class the order of adding
// holds.
TEST(RuntimePlugins, InsertionKeepsOrderClassesSortedAndEqualClassesInOrder) {
    auto plugins = RuntimePlugins()
                       .with_client_plugin(TaggedPlugin("P1", PluginOrder::Overrides))
                       .with_client_plugin(TaggedPlugin("P2", PluginOrder::Defaults))
                       .with_client_plugin(TaggedPlugin("P3", PluginOrder::Overrides))
                       .with_client_plugin(TaggedPlugin("P4", PluginOrder::NestedComponents))
                       .with_client_plugin(TaggedPlugin("P5", PluginOrder::Defaults));
    EXPECT_EQ(tags(plugins.client_plugins()), (std::vector<std::string>{"P2", "P5", "P1", "P3", "P4"}));
    EXPECT_TRUE(plugins.operation_plugins().empty());
}

// "late" is added first on purpose: its class Overrides puts it behind "early" with Defaults, so
// the results below come from the sorting and not from the order of the calls.
TEST(RuntimePlugins, ApplyingAddsLayersInOrderAndMergesBuilders) {
    orv_kestro_types::tracing::CapturingSubscriber capture;
    // Declared after `capture` so that it is destroyed first, which ends the capturing while the
    // subscriber still exists.
    orv_kestro_types::tracing::ScopedSubscriber guard(capture);
    auto plugins = RuntimePlugins()
                       .with_operation_plugin(TaggedPlugin("late", PluginOrder::Overrides))
                       .with_operation_plugin(TaggedPlugin("early", PluginOrder::Defaults));
    ConfigBag cfg;
    auto builder = plugins.apply_operation_configuration(cfg);
    ASSERT_TRUE(builder.has_value());
    EXPECT_EQ(builder->builder_name(), "apply_operation_configuration");
    EXPECT_EQ(cfg.load<Name>()->value, "late");  // the later plugin's layer is newer
    ASSERT_EQ(builder->interceptors().size(), 2u);
    EXPECT_EQ(builder->interceptors()[0].value.name(), "early");
    EXPECT_EQ(builder->interceptors()[1].value.name(), "late");
    // The origin stays that of the plugin's own builder, although the merged builder is named
    // after the apply function.
    EXPECT_EQ(builder->interceptors()[0].origin, "tagged");
    const auto events = capture.find("applying operation runtime plugins");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "orv_kestro_runtime_api::client::runtime_plugin");
    EXPECT_EQ(events[0].level, orv_kestro_types::tracing::Level::Trace);
}

TEST(RuntimePlugins, ApplyingAnEmptyListChangesNothing) {
    ConfigBag cfg;
    auto builder = RuntimePlugins().apply_client_configuration(cfg);
    ASSERT_TRUE(builder.has_value());
    EXPECT_EQ(builder->builder_name(), "apply_client_configuration");
    // A new bag already counts one layer, so 1 means that applying added none.
    EXPECT_EQ(cfg.layer_count(), 1u);
    // Comparing debug texts covers all the printed fields at once: the result must look like a new
    // builder of the same name.
    EXPECT_EQ(debug::to_string(*builder),
              debug::to_string(RuntimeComponentsBuilder("apply_client_configuration")));
}

// The parts of this plugin are optional, and the debug text shows what was set, not what is in
// effect: it prints `order: None` while `order()` answers Overrides.
TEST(StaticRuntimePlugin, DefaultsAndDebugForm) {
    StaticRuntimePlugin plugin;
    EXPECT_EQ(plugin.order(), PluginOrder::Overrides);
    EXPECT_FALSE(plugin.config().has_value());
    // Without components of its own the plugin returns a builder named "empty", not the "x" that
    // was passed in.
    EXPECT_EQ(plugin.runtime_components(RuntimeComponentsBuilder("x")).get().builder_name(), "empty");
    EXPECT_EQ(debug::to_string(plugin),
              "StaticRuntimePlugin { config: None, runtime_components: None, order: None }");

    auto configured = StaticRuntimePlugin()
                          .with_config(Layer("static").freeze())
                          .with_order(PluginOrder::Defaults)
                          .with_runtime_components(RuntimeComponentsBuilder("mine"));
    EXPECT_EQ(configured.order(), PluginOrder::Defaults);
    EXPECT_EQ(configured.runtime_components(RuntimeComponentsBuilder("x")).get().builder_name(), "mine");
    EXPECT_EQ(
        debug::to_string(SharedRuntimePlugin(StaticRuntimePlugin())),
        "SharedRuntimePlugin(StaticRuntimePlugin { config: None, runtime_components: None, order: None })");
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::testing
