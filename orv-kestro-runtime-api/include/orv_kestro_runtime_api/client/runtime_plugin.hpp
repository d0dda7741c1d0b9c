// Runtime plugins: contributors to an operation's set-up, each adding an optional frozen
// configuration layer and a components builder. Plugins are kept sorted by their order class and
// applied in that order, so later classes override earlier ones.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api::client::runtime_plugin {

using orv_kestro_types::config_bag::FrozenLayer;
using runtime_components::RuntimeComponentsBuilder;

/// Sorting order: an earlier class is applied earlier, so a later one overrides it.
enum class PluginOrder { Defaults = 0, Overrides = 1, NestedComponents = 2 };
void debug_fmt(orv_kestro_types::debug::Formatter& f, PluginOrder order);

/// A builder a plugin hands out: borrowed from the plugin, or newly made and owned here.
class BuilderRef {
public:
    BuilderRef(const RuntimeComponentsBuilder& borrowed)
        : builder_(&borrowed) {}  // NOLINT: implicit by design
    BuilderRef(RuntimeComponentsBuilder&& owned) : builder_(std::move(owned)) {}  // NOLINT
    const RuntimeComponentsBuilder& get() const noexcept {
        if (const auto* b = std::get_if<const RuntimeComponentsBuilder*>(&builder_)) return **b;
        return std::get<RuntimeComponentsBuilder>(builder_);
    }
    bool is_owned() const noexcept { return builder_.index() == 1; }

private:
    std::variant<const RuntimeComponentsBuilder*, RuntimeComponentsBuilder> builder_;
};

class RuntimePlugin {
public:
    virtual ~RuntimePlugin() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual PluginOrder order() const { return PluginOrder::Overrides; }
    /// The layer this plugin adds to the bag; none by default.
    virtual std::optional<FrozenLayer> config() const { return std::nullopt; }
    /// The components this plugin adds, given the builder accumulated so far (read-only); the
    /// empty builder by default.
    virtual BuilderRef runtime_components(const RuntimeComponentsBuilder& current) const;
};

/// Prints SharedRuntimePlugin(<inner>).
class SharedRuntimePlugin final : public RuntimePlugin {
public:
    explicit SharedRuntimePlugin(std::shared_ptr<const RuntimePlugin> inner) : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, RuntimePlugin> &&
        (!std::same_as<T, SharedRuntimePlugin>)explicit SharedRuntimePlugin(T plugin)
        : inner_(std::make_shared<const T>(std::move(plugin))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedRuntimePlugin").field(*inner_).finish();
    }
    PluginOrder order() const override { return inner_->order(); }
    std::optional<FrozenLayer> config() const override { return inner_->config(); }
    BuilderRef runtime_components(const RuntimeComponentsBuilder& current) const override {
        return inner_->runtime_components(current);
    }

private:
    std::shared_ptr<const RuntimePlugin> inner_;
};

/// The general-purpose plugin: an optional layer, an optional builder, an optional order
/// (Overrides when unset).
class StaticRuntimePlugin final : public RuntimePlugin {
public:
    StaticRuntimePlugin() = default;
    StaticRuntimePlugin&& with_config(FrozenLayer config) && {
        config_ = std::move(config);
        return std::move(*this);
    }
    StaticRuntimePlugin&& with_runtime_components(RuntimeComponentsBuilder components) && {
        runtime_components_ = std::move(components);
        return std::move(*this);
    }
    StaticRuntimePlugin&& with_order(PluginOrder order) && {
        order_ = order;
        return std::move(*this);
    }

    /// StaticRuntimePlugin { config: None, runtime_components: None, order: None }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    PluginOrder order() const override { return order_.value_or(PluginOrder::Overrides); }
    std::optional<FrozenLayer> config() const override { return config_; }
    BuilderRef runtime_components(const RuntimeComponentsBuilder& current) const override;

private:
    std::optional<FrozenLayer> config_;
    std::optional<RuntimeComponentsBuilder> runtime_components_;
    std::optional<PluginOrder> order_;
};

/// The client's and the operation's plugin lists, each kept sorted by order class (equal classes
/// in insertion order).
class RuntimePlugins {
public:
    RuntimePlugins() = default;

    RuntimePlugins& add_client_plugin(SharedRuntimePlugin plugin) {
        insert_sorted(client_plugins_, std::move(plugin));
        return *this;
    }
    RuntimePlugins& add_operation_plugin(SharedRuntimePlugin plugin) {
        insert_sorted(operation_plugins_, std::move(plugin));
        return *this;
    }
    template <class T>
    requires std::derived_from<T, RuntimePlugin> RuntimePlugins && with_client_plugin(T plugin) && {
        add_client_plugin(as_shared(std::move(plugin)));
        return std::move(*this);
    }
    template <class T>
    requires std::derived_from<T, RuntimePlugin> RuntimePlugins && with_operation_plugin(T plugin) && {
        add_operation_plugin(as_shared(std::move(plugin)));
        return std::move(*this);
    }

    const std::vector<SharedRuntimePlugin>& client_plugins() const noexcept { return client_plugins_; }
    const std::vector<SharedRuntimePlugin>& operation_plugins() const noexcept { return operation_plugins_; }

    /// Applies the client list to the bag: each plugin's layer is added as the newest frozen layer
    /// and its builder merged into one named "apply_client_configuration". Never fails.
    std::expected<RuntimeComponentsBuilder, BoxError> apply_client_configuration(ConfigBag& cfg) const;
    /// The same over the operation list, into a builder named "apply_operation_configuration".
    std::expected<RuntimeComponentsBuilder, BoxError> apply_operation_configuration(ConfigBag& cfg) const;

    /// RuntimePlugins { client_plugins: [..], operation_plugins: [..] }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    template <class T>
    static SharedRuntimePlugin as_shared(T plugin) {
        if constexpr (std::same_as<T, SharedRuntimePlugin>) {
            return plugin;
        } else {
            return SharedRuntimePlugin(std::move(plugin));
        }
    }
    static void insert_sorted(std::vector<SharedRuntimePlugin>& list, SharedRuntimePlugin plugin);

    std::vector<SharedRuntimePlugin> client_plugins_;
    std::vector<SharedRuntimePlugin> operation_plugins_;
};

}  // namespace orv_kestro_runtime_api::client::runtime_plugin
