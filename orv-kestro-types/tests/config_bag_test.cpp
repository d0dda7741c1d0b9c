/*
 * Checks how a ConfigBag resolves values from stacked layers. Frozen layers are added oldest
 * first, and the bag's own interceptor_state lies above them, so a lookup meets it first. Region
 * keeps one value that newer layers replace, Feature gathers a list across layers, and load_merged
 * combines the TimeoutConfig values of the layers into one. An unset marker is stored in a layer
 * like a value and hides older layers from single and list lookups.
 */
#include "orv_kestro_types/config_bag.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "orv_kestro_types/timeout.hpp"

namespace orv_kestro_types::config_bag {
namespace {

struct Region {
    using Storer = StoreReplace;
    std::string name;
    bool operator==(const Region&) const = default;
    void debug_fmt(debug::Formatter& f) const { f.debug_tuple("Region").field(name).finish(); }
};
struct Feature {
    using Storer = StoreAppend;
    char id;
    void debug_fmt(debug::Formatter& f) const { f.debug_tuple("Feature").field(id).finish(); }
};

FrozenLayer frozen(Layer layer) { return std::move(layer).freeze(); }

// Gives the ids in the order the walk yields them, so one string compare checks both content and
// order.
std::string features(const ConfigBag& bag) {
    std::string out;
    for (const Feature& f : bag.load_list<Feature>()) out.push_back(f.id);
    return out;
}

TEST(ConfigBag, NewestLayerDecidesAndUnsetHidesOlder) {
    ConfigBag bag;
    // put returns the layer by reference, and std::move lets frozen take over the temporary
    // instead of copying it.
    bag.add_frozen_layer(frozen(std::move(Layer("a").put(Region{"old"}))));
    bag.add_frozen_layer(frozen(std::move(Layer("b").put(Region{"new"}))));
    ASSERT_NE(bag.load<Region>(), nullptr);
    EXPECT_EQ(bag.load<Region>()->name, "new");

    bag.interceptor_state().mark_unset<Region>();
    EXPECT_EQ(bag.load<Region>(), nullptr);  // the marker hides both frozen layers
    bag.interceptor_state().put(Region{"top"});
    EXPECT_EQ(bag.load<Region>()->name, "top");
    // An empty optional stores the marker, so "top" is replaced and the older layers stay hidden.
    bag.interceptor_state().put_or_unset<Region>(std::nullopt);
    EXPECT_EQ(bag.load<Region>(), nullptr);
}

TEST(ConfigBag, PutAndMarkUnsetReplaceEachOtherInOneLayer) {
    Layer layer("x");
    layer.put(Region{"r"}).mark_unset<Region>();
    EXPECT_EQ(layer.size(), 1u);
    EXPECT_EQ(layer.load<Region>(), nullptr);
    // load gives null for the marker, but entry still finds it, because it is stored like a value.
    ASSERT_NE(layer.entry<Region>(), nullptr);
    EXPECT_EQ(debug::to_string(*layer.entry<Region>()),
              "ExplicitlyUnset(" + debug::quoted(type_name<Region>()) + ")");
    EXPECT_EQ(type_name<timeout::TimeoutConfig>(), "orv_kestro_types::timeout::TimeoutConfig");
    layer.put(Region{"s"});
    EXPECT_EQ(layer.size(), 1u);
    EXPECT_EQ(layer.load<Region>()->name, "s");
    EXPECT_EQ(debug::to_string(*layer.entry<Region>()), "Set(Region(\"s\"))");
}

TEST(ConfigBag, ListsYieldNewestFirstAndStopAtAnUnsetMarker) {
    ConfigBag bag;
    bag.add_frozen_layer(frozen(std::move(Layer("old").append(Feature{'a'}).append(Feature{'b'}))));
    bag.add_frozen_layer(frozen(std::move(Layer("newer").append(Feature{'c'}).append(Feature{'d'}))));
    // Both the layers and the items in each are walked backwards: d and c, then b and a.
    EXPECT_EQ(features(bag), "dcba");

    ConfigBag hidden;
    hidden.add_frozen_layer(frozen(std::move(Layer("old").append(Feature{'a'}).append(Feature{'b'}))));
    hidden.add_frozen_layer(frozen(std::move(Layer("middle").mark_unset<Feature>())));
    hidden.interceptor_state().append(Feature{'c'});
    // The walk reads c, meets the marker in "middle" and ends before a and b.
    EXPECT_EQ(features(hidden), "c");

    // Appending over a marker replaces it with a one-item list; the walk then continues below.
    ConfigBag replaced;
    replaced.add_frozen_layer(frozen(std::move(Layer("old").append(Feature{'a'}))));
    replaced.interceptor_state().mark_unset<Feature>().append(Feature{'z'});
    EXPECT_EQ(features(replaced), "za");
    EXPECT_EQ(features(ConfigBag()), "");
}

TEST(ConfigBag, GetMutCopiesAnOlderValueIntoTheTopLayer) {
    ConfigBag bag;
    FrozenLayer shared = frozen(std::move(Layer("client").put(Region{"a"})));
    bag.add_frozen_layer(shared);
    // Writing through the pointer must not reach the shared frozen layer, so the value is copied
    // up and r points to the copy.
    Region* r = bag.get_mut<Region>();
    ASSERT_NE(r, nullptr);
    r->name = "b";
    EXPECT_EQ(bag.load<Region>()->name, "b");
    EXPECT_EQ(shared.load<Region>()->name, "a");  // the frozen layer is untouched
    bag.interceptor_state().mark_unset<Region>();
    // The marker in the top layer stops the search, so the older value is not copied up again.
    EXPECT_EQ(bag.get_mut<Region>(), nullptr);
}

TEST(ConfigBag, LayerDebugForms) {
    EXPECT_EQ(debug::to_string(Layer("x")), "Layer { name: \"x\", items: [] }");
    EXPECT_EQ(debug::to_string(frozen(Layer("interceptor_state"))),
              "FrozenLayer(Layer { name: \"interceptor_state\", items: [] })");
    CloneableLayer c("c");
    c.put(Region{"r"});
    EXPECT_EQ(debug::to_string(c),
              "CloneableLayer(Layer { name: \"c\", items: [TypeErasedBox[Clone]:Set(Region(\"r\"))] })");
}

TEST(CloneableLayer, CopiesAreIndependent) {
    CloneableLayer source("config");
    source.put(Region{"r"}).append(Feature{'a'});
    CloneableLayer copy = source;
    EXPECT_EQ(copy.name(), "config");
    EXPECT_EQ(*copy.load<Region>(), Region{"r"});
    copy.put(Region{"changed"}).append(Feature{'b'});
    EXPECT_EQ(source.load<Region>()->name, "r");
    // Lists are independent too: the b appended to the copy leaves the source with one item.
    EXPECT_EQ(source.entry<Feature>()->value()->size(), 1u);

    Layer plain = source.to_layer();
    EXPECT_EQ(plain.load<Region>()->name, "r");
    EXPECT_EQ(source.load<Region>()->name, "r");  // the source keeps its own items
}

using timeout::TimeoutConfig;
using timeout::TimeoutSetting;
using namespace std::chrono_literals;

TimeoutConfig all(TimeoutSetting s) { return {s, s, s, s}; }

TEST(ConfigBag, MergedTimeoutsFillUnsetSettingsFromOlderLayers) {
    const auto S = [](std::chrono::nanoseconds d) { return TimeoutSetting::set(d); };
    const auto U = TimeoutSetting::unset();
    const auto D = TimeoutSetting::disabled();
    struct Case {
        const char* name;
        std::vector<std::optional<TimeoutConfig>> oldest_first;  // nullopt: an unset marker
        TimeoutConfig expected;
    };
    // Rows are resolved from the last layer back to the first. In the second, the newest config
    // sets only 9s, and the older one fills the rest with 1s, 2s and 4s. In the third, the marker
    // comes last in the walk and resets even the newer durations. In the fourth, the newest config
    // has no duration at all, so nothing is filled, though three settings are unset.
    const std::vector<Case> cases = {
        {"no layer holds one", {}, all(D)},
        {"newer op time-out over four older durations",
         {TimeoutConfig{S(1s), S(2s), S(3s), S(4s)}, TimeoutConfig{U, U, S(9s), U}},
         TimeoutConfig{S(1s), S(2s), S(9s), S(4s)}},
        {"unset marker in the oldest layer disables everything",
         {std::nullopt, TimeoutConfig{S(1s), S(2s), S(3s), S(4s)}, TimeoutConfig{U, U, S(9s), U}},
         all(D)},
        {"a newer config without durations stays as it is",
         {TimeoutConfig{S(1s), S(2s), S(3s), S(4s)}, TimeoutConfig{D, U, U, U}},
         TimeoutConfig{D, U, U, U}},
        {"disabled in a newer layer is not filled",
         {TimeoutConfig{S(1s), S(2s), S(3s), S(4s)}, TimeoutConfig{D, U, S(5s), U}},
         TimeoutConfig{D, S(2s), S(5s), S(4s)}},
        {"older unset settings stay unset",
         {TimeoutConfig{U, U, U, U}, TimeoutConfig{S(1s), U, U, U}},
         TimeoutConfig{S(1s), U, U, U}},
    };
    for (const auto& c : cases) {
        ConfigBag bag;
        for (const auto& layer : c.oldest_first) {
            Layer l("layer");
            if (layer) {
                l.put(*layer);
            } else {
                l.mark_unset<TimeoutConfig>();
            }
            // Added in the order of the case, so the last one is the newest.
            bag.add_frozen_layer(std::move(l).freeze());
        }
        EXPECT_EQ(bag.load_merged<TimeoutConfig>(), c.expected) << c.name;
    }
}

TEST(TimeoutConfig, DebugForm) {
    // Covers all three kinds of setting; a duration prints in seconds here, with a fraction where
    // needed: 1500ms gives 1.5s and 2s stays 2s.
    TimeoutConfig tc{TimeoutSetting::set(1500ms), TimeoutSetting::disabled(), TimeoutSetting::unset(),
                     TimeoutSetting::set(2s)};
    EXPECT_EQ(debug::to_string(tc),
              "TimeoutConfig { connect_timeout: Set(1.5s), read_timeout: Disabled, operation_timeout: Unset, "
              "operation_attempt_timeout: Set(2s) }");
}

}  // namespace
}  // namespace orv_kestro_types::config_bag
