// The single sign-on token client: a shared handle on its configuration and the client runtime
// plugins every call starts from, and the service's own runtime plugin.
#pragma once

#include <memory>

#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_sdk_ssooidc/config.hpp"
#include "orv_sdk_ssooidc/operation/create_token.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_sdk_ssooidc::client {

namespace api = orv_kestro_runtime_api::client;

using Handle = orv_sdk_keyvorav2::client_template::ClientHandle<config::Config>;

/// The resolvers, interceptors, classifier and auth schemes every call of the service uses.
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

    operation::create_token::CreateTokenFluentBuilder create_token() const {
        return operation::create_token::CreateTokenFluentBuilder(handle_);
    }

private:
    using ServiceClient::ServiceClient;
};

}  // namespace orv_sdk_ssooidc::client

namespace orv_sdk_ssooidc {
using client::Client;
}
