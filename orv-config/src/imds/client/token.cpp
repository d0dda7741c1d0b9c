#include "orv_config/imds/client/token.hpp"

#include "orv_kestro_runtime_api/client/identity.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"

namespace orv_config::imds::client::token {

namespace api = orv_kestro_runtime_api;

api::client::Fallible TokenSigner::sign_http_request(
    api::http::Request& request, const api::client::identity::Identity& identity,
    api::client::auth::AuthSchemeEndpointConfig, const api::client::runtime_components::RuntimeComponents&,
    const api::client::ConfigBag&) const {
    const Token* token = identity.data<Token>();
    // Only the session-token resolver is registered under this scheme's id.
    if (token == nullptr) orv_kestro_types::fatal("correct type");
    auto value = api::http::HeaderValue::from_native(token->value);
    if (!value) return std::unexpected(std::make_unique<api::http::HttpError>(std::move(value.error())));
    // The token is a secret whatever mark it arrived with: printed headers must never show it.
    value->set_sensitive(true);
    auto appended = request.headers().append(kTokenHeader, *std::move(value));
    if (!appended)
        return std::unexpected(std::make_unique<api::http::HttpError>(std::move(appended.error())));
    return {};
}

}  // namespace orv_config::imds::client::token
