// The instance-metadata session token as an auth scheme: the identity is the session token, and
// signing a metadata request means adding the token header.
#pragma once

#include <chrono>

#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_kestro_types/header_map.hpp"

namespace orv_config::imds::client::token {

/// The scheme's identifier: the same text as the header that carries the token.
inline constexpr std::string_view kTokenHeader = "x-orv-brenn-metadata-token";
inline orv_kestro_runtime_api::client::auth::AuthSchemeId token_scheme_id() {
    return orv_kestro_runtime_api::client::auth::AuthSchemeId::from_static(kTokenHeader);
}

/// The cached session token: the header value (marked sensitive) and the time after which the
/// service no longer accepts it. Copies share nothing mutable.
struct Token {
    orv_kestro_types::RawHeaderValue value;
    std::chrono::system_clock::time_point expiry;

    /// Token { value: "** redacted **", expiry: SystemTime { .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Token").field("value", "** redacted **").field("expiry", expiry).finish();
    }
};

/// Adds the session token to a metadata request. Prints TokenSigner.
class TokenSigner final : public orv_kestro_runtime_api::client::auth::Sign {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("TokenSigner"); }
    /// Appends the token header, marked sensitive. A token that is not UTF-8 text
    /// cannot be a header value of the request and is reported as an error.
    orv_kestro_runtime_api::client::Fallible sign_http_request(
        orv_kestro_runtime_api::http::Request& request,
        const orv_kestro_runtime_api::client::identity::Identity& identity,
        orv_kestro_runtime_api::client::auth::AuthSchemeEndpointConfig endpoint_config,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
        const orv_kestro_runtime_api::client::ConfigBag& cfg) const override;
};

/// Prints TokenAuthScheme { signer: TokenSigner }.
class TokenAuthScheme final : public orv_kestro_runtime_api::client::auth::AuthScheme {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("TokenAuthScheme").field("signer", signer_).finish();
    }
    /// The identity resolver is the one the components hold under this id (the default lookup).
    orv_kestro_runtime_api::client::auth::AuthSchemeId scheme_id() const override {
        return token_scheme_id();
    }
    const orv_kestro_runtime_api::client::auth::Sign& signer() const override { return signer_; }

private:
    TokenSigner signer_;
};

}  // namespace orv_config::imds::client::token
