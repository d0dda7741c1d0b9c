// The parts of a service client's public face that are the same for every service: the auth-option
// resolver over the operation names, the service's runtime plugin, the shared handle a client and its
// fluent builders hold, and the client's own accessors. Light enough for public headers: the
// registrations behind them live in the library.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/auth_option.hpp"
#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_sdk_keyvorav2::client_template {

/// The auth-option parameters: Params { operation_name: .. }
struct AuthParams {
    std::string operation_name;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Params").field("operation_name", operation_name).finish();
    }
};

/// "sigv4" for every operation but the ones a service names, which are sent with "noAuth".
/// Reads `AuthParams`; debug form
/// DefaultAuthSchemeResolver { service_defaults: .., operation_overrides: .. }.
class OperationAuthSchemeResolver : public orv_kestro_runtime_api::client::auth::ResolveAuthSchemeOptions {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    boost::asio::awaitable<orv_kestro_runtime_api::client::auth::AuthSchemeOptionsResult>
    resolve_auth_scheme_options_v2(
        const orv_kestro_runtime_api::client::auth::AuthSchemeOptionResolverParams& params,
        const orv_kestro_types::config_bag::ConfigBag& cfg,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components)
        const override;

protected:
    explicit OperationAuthSchemeResolver(std::initializer_list<std::string_view> no_auth_operations);

private:
    std::vector<orv_kestro_runtime_api::client::auth::AuthSchemeOption> service_defaults_;
    std::map<std::string, std::vector<orv_kestro_runtime_api::client::auth::AuthSchemeOption>>
        operation_overrides_;
};

/// A service's runtime plugin: its frozen layer (named after the service, with the orchestration
/// marker) and the components every call of the service uses (see `add_service_components`).
/// Debug form ServiceRuntimePlugin { config: .., runtime_components: .. }.
class ServicePlugin : public orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugin {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    orv_kestro_runtime_api::client::runtime_plugin::PluginOrder order() const override {
        return orv_kestro_runtime_api::client::runtime_plugin::PluginOrder::Defaults;
    }
    std::optional<orv_kestro_types::config_bag::FrozenLayer> config() const override { return config_; }
    orv_kestro_runtime_api::client::runtime_plugin::BuilderRef runtime_components(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder&) const override {
        return runtime_components_;
    }

protected:
    ServicePlugin(std::string layer_name,
                  orv_kestro_runtime_api::client::auth::SharedAuthSchemeOptionResolver auth_options,
                  orv_kestro_runtime_api::client::endpoint::SharedEndpointResolver endpoint_resolver);

private:
    orv_kestro_types::config_bag::FrozenLayer config_;
    orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder runtime_components_{
        "ServiceRuntimePlugin"};
};

/// What a client shares with the fluent builders it hands out: its configuration and the client
/// runtime plugins every call starts from. Handle { conf: .., runtime_plugins: .. }
template <class Config>
struct ClientHandle {
    Config conf;
    orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugins runtime_plugins;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Handle").field("conf", conf).field("runtime_plugins", runtime_plugins).finish();
    }
};

/// A service client's accessors over its shared handle; the service's `Client` adds its operations.
/// Client { handle: Handle { .. } }
///
/// Thread safety: distinct objects: safe. Shared objects: safe, and so are copies, which share the
/// handle: the configuration and plugins are not changed after the client is built, and the parts
/// operations share (HTTP client and pool, identity cache, retry partitions, credential providers,
/// endpoint table) synchronise themselves. Run each operation in a coroutine whose executor never
/// runs two of its handlers at once (a strand of its own, or an event loop one thread runs), and
/// emit its cancellation there.
template <class Config>
class ServiceClient {
public:
    const Config& config() const noexcept { return handle_->conf; }
    const orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugins& runtime_plugins() const noexcept {
        return handle_->runtime_plugins;
    }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Client").field("handle", *handle_).finish();
    }

protected:
    explicit ServiceClient(std::shared_ptr<const ClientHandle<Config>> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<const ClientHandle<Config>> handle_;
};

}  // namespace orv_sdk_keyvorav2::client_template
