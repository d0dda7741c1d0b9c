/*
 * Builds a service client from a configuration: a plugin supplies the service name and the default
 * auth and endpoint resolvers, and from_conf joins it with the configuration in the handle that
 * the client is made from.
 */
#include "orv_sdk_keyvorav2/client.hpp"

#include "orv_sdk_keyvorav2/client_template/client.hpp"
#include "orv_sdk_keyvorav2/client_template/downcast_params.hpp"
#include "orv_sdk_keyvorav2/config/endpoint.hpp"

namespace orv_sdk_keyvorav2::client {

using endpoint_resolver =
    client_template::DowncastParams<config::endpoint::DefaultResolver, config::endpoint::Params>;

ServiceRuntimePlugin::ServiceRuntimePlugin()
    : ServicePlugin(
          "TovinApiService",
          api::auth::SharedAuthSchemeOptionResolver(config::auth::DefaultAuthSchemeResolver()),
          api::endpoint::SharedEndpointResolver(endpoint_resolver(config::endpoint::DefaultResolver()))) {}

Client Client::from_conf(config::Config conf) {
    // The configuration is taken by value and moved on, so a caller keeps its own copy unless it
    // moves it in.
    return Client(client_template::client_handle(
        std::move(conf), api::runtime_plugin::SharedRuntimePlugin(ServiceRuntimePlugin())));
}

}  // namespace orv_sdk_keyvorav2::client
