// The single sign-on portal client: a shared handle on its configuration and the client runtime
// plugins every call starts from, and the service's own runtime plugin.
#pragma once

#include <memory>

#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_sdk_sso/config.hpp"
#include "orv_sdk_sso/operation/get_role_credentials.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_sdk_sso::client {

namespace api = orv_kestro_runtime_api::client;

struct Handle {
    config::Config conf;
    api::runtime_plugin::RuntimePlugins runtime_plugins;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Handle").field("conf", conf).field("runtime_plugins", runtime_plugins).finish();
    }
};

/// The resolvers, interceptors, classifier and auth scheme every call of the portal uses.
class ServiceRuntimePlugin final : public api::runtime_plugin::RuntimePlugin {
public:
    ServiceRuntimePlugin();
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    api::runtime_plugin::PluginOrder order() const override {
        return api::runtime_plugin::PluginOrder::Defaults;
    }
    std::optional<orv_kestro_types::config_bag::FrozenLayer> config() const override { return config_; }
    api::runtime_plugin::BuilderRef runtime_components(
        const api::runtime_components::RuntimeComponentsBuilder&) const override {
        return runtime_components_;
    }

private:
    orv_kestro_types::config_bag::FrozenLayer config_;
    api::runtime_components::RuntimeComponentsBuilder runtime_components_{"ServiceRuntimePlugin"};
};

class Client {
public:
    /// The client of the shared configuration: `from_conf` over `Builder::from(config).build()`.
    explicit Client(const orv_types::sdk_config::SdkConfig& config);
    /// Ends the process ("Invalid client configuration: ...") for a configuration without a
    /// behaviour version or one the base validation refuses.
    static Client from_conf(config::Config conf);

    operation::get_role_credentials::GetRoleCredentialsFluentBuilder get_role_credentials() const {
        return operation::get_role_credentials::GetRoleCredentialsFluentBuilder(handle_);
    }
    const config::Config& config() const noexcept { return handle_->conf; }
    const api::runtime_plugin::RuntimePlugins& runtime_plugins() const noexcept {
        return handle_->runtime_plugins;
    }

    /// Client { handle: Handle { .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Client").field("handle", *handle_).finish();
    }

private:
    explicit Client(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<const Handle> handle_;
};

}  // namespace orv_sdk_sso::client

namespace orv_sdk_sso {
using client::Client;
}
