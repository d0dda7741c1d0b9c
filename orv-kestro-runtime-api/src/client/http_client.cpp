/*
 * Forwards HTTP calls from the shared connector to the one it wraps, and gives HttpClient
 * validation hooks that accept every configuration.
 */
#include "orv_kestro_runtime_api/client/http_client.hpp"

#include "orv_kestro_runtime_api/http/request.hpp"

namespace orv_kestro_runtime_api::client::http_client {

boost::asio::awaitable<ConnectorResult> SharedHttpConnector::call(
    ::orv_kestro_runtime_api::http::Request request) const {
    // This is a plain function, not a coroutine: it passes the request on at once and returns the
    // inner connector's awaitable.
    return inner_->call(std::move(request));
}

Fallible HttpClient::validate_base_client_config(const runtime_components::RuntimeComponentsBuilder&,
                                                 const ConfigBag&) const {
    return {};
}

Fallible HttpClient::validate_final_config(const runtime_components::RuntimeComponents&,
                                           const ConfigBag&) const {
    return {};
}

}  // namespace orv_kestro_runtime_api::client::http_client
