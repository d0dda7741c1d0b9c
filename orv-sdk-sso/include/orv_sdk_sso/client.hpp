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

using Handle = orv_sdk_keyvorav2::client_template::ClientHandle<config::Config>;

/// The resolvers, interceptors, classifier and auth scheme every call of the portal uses.
class ServiceRuntimePlugin final : public orv_sdk_keyvorav2::client_template::ServicePlugin {
public:
    ServiceRuntimePlugin();
};

/// Thread safety: distinct objects: safe. Shared objects: safe; operations on several threads may
/// share one client (see `client_template::ServiceClient`). Each operation runs in a coroutine
/// whose executor never runs two of its handlers at once, and its cancellation is emitted there.
class Client : public orv_sdk_keyvorav2::client_template::ServiceClient<config::Config> {
public:
    /// The client of the shared configuration: `from_conf` over `Builder::from(config).build()`.
    explicit Client(const orv_types::sdk_config::SdkConfig& config);
    /// Ends the process ("Invalid client configuration: ...") for a configuration without a
    /// behaviour version or one the base validation refuses.
    static Client from_conf(config::Config conf);

    operation::get_role_credentials::GetRoleCredentialsFluentBuilder get_role_credentials() const {
        return operation::get_role_credentials::GetRoleCredentialsFluentBuilder(handle_);
    }

private:
    using ServiceClient::ServiceClient;
};

}  // namespace orv_sdk_sso::client

namespace orv_sdk_sso {
using client::Client;
}
