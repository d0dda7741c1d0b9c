// The Keyvora V2 client: a shared handle on its configuration and the client runtime plugins every
// call starts from, and the service's own runtime plugin.
#pragma once

#include <memory>

#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_sdk_keyvorav2/config.hpp"
#include "orv_sdk_keyvorav2/operation/describe_clusters.hpp"

namespace orv_sdk_keyvorav2::client {

namespace api = orv_kestro_runtime_api::client;

using Handle = orv_sdk_keyvorav2::client_template::ClientHandle<config::Config>;

/// The resolvers, interceptors, classifier and auth scheme every call of the service uses.
class ServiceRuntimePlugin final : public orv_sdk_keyvorav2::client_template::ServicePlugin {
public:
    ServiceRuntimePlugin();
};

/// Thread safety: distinct objects: safe. Shared objects: safe; operations on several threads may
/// share one client (see `client_template::ServiceClient`). Each operation runs in a coroutine
/// whose executor never runs two of its handlers at once, and its cancellation is emitted there.
class Client : public orv_sdk_keyvorav2::client_template::ServiceClient<config::Config> {
public:
    /// Ends the process ("Invalid client configuration: ...") for a configuration without a
    /// behaviour version or one the base validation refuses.
    static Client from_conf(config::Config conf);

    operation::describe_clusters::DescribeClustersFluentBuilder describe_clusters() const {
        return operation::describe_clusters::DescribeClustersFluentBuilder(handle_);
    }

private:
    using ServiceClient::ServiceClient;
};

}  // namespace orv_sdk_keyvorav2::client

namespace orv_sdk_keyvorav2 {
using client::Client;
}
