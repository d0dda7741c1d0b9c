// The instance-metadata session token. Every metadata request carries a token that a separate
// request ("PUT /latest/api/token") obtains; the token is an identity of its own auth scheme, so the
// orchestrator resolves it (through TokenResolver, which caches it until 120 seconds before the
// service stops accepting it) and signs the request with it (TokenSigner adds the token header).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_config/imds/client/error.hpp"
#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/header_map.hpp"

namespace orv_config::imds::client::token {

/// The scheme's identifier: the same text as the header that carries the token.
inline constexpr std::string_view kTokenHeader = "x-orv-brenn-metadata-token";
/// The lifetime asked for, and granted, in whole seconds (request and reply).
inline constexpr std::string_view kTtlHeader = "x-orv-brenn-metadata-token-ttl-seconds";
inline constexpr std::string_view kTokenPath = "/latest/api/token";
/// A token is replaced this long before the service stops accepting it.
inline constexpr std::chrono::seconds kTokenRefreshBuffer{120};

inline orv_kestro_runtime_api::client::auth::AuthSchemeId token_scheme_id() {
    return orv_kestro_runtime_api::client::auth::AuthSchemeId::from_static(kTokenHeader);
}

/// The token request's output: the reply body as a (sensitive) header value and the granted
/// lifetime in whole seconds.
struct TtlToken {
    orv_kestro_types::RawHeaderValue value;
    std::uint64_t ttl_seconds = 0;

    /// TtlToken { value: Sensitive, ttl: 21600s }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// The cached session token: the header value (marked sensitive) and the time after which the
/// service no longer accepts it. Copies share the value bytes.
struct Token {
    std::shared_ptr<const orv_kestro_types::RawHeaderValue> value;
    std::chrono::system_clock::time_point expiry;

    /// Token { value: "** redacted **", expiry: SystemTime { .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Token").field("value", "** redacted **").field("expiry", expiry).finish();
    }
};

/// The token request: PUT of the token path asking for the whole seconds of `ttl`.
std::expected<orv_kestro_runtime_api::http::Request, orv_kestro_types::BoxError> token_request(
    std::chrono::nanoseconds ttl);
/// Reads any reply to the token request, whatever its status: 400 and 403 are refusals; otherwise
/// the body is the token (no control bytes but tab) and the TTL header its lifetime.
std::expected<TtlToken, error::TokenError> read_token_reply(
    const orv_kestro_runtime_api::http::Response& reply);
/// An optional "+" and one or more ASCII digits whose value fits 64 bits; nothing else.
std::optional<std::uint64_t> parse_ttl(std::string_view text) noexcept;
/// `received + ttl`, saturating at the latest time the clock can hold.
std::chrono::system_clock::time_point token_expiry(std::chrono::system_clock::time_point received,
                                                   std::uint64_t ttl_seconds) noexcept;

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

/// Resolves the session token: the cached one while it is fresh, else a new one from the token
/// request (one request at a time per client; failures are not remembered). Clones share the
/// cache. Prints TokenResolver { inner: .. }.
class TokenResolver final : public orv_kestro_runtime_api::client::identity::ResolveIdentity {
public:
    /// Builds the token operation over the common plugin (same endpoint, HTTP client, time-outs,
    /// retries and clock as the metadata requests), asking for `ttl`.
    TokenResolver(orv_kestro_runtime_api::client::runtime_plugin::SharedRuntimePlugin common,
                  std::chrono::nanoseconds ttl);

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    boost::asio::awaitable<orv_kestro_runtime_api::client::identity::IdentityResult> resolve_identity(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
        const orv_kestro_runtime_api::client::ConfigBag& cfg) const override;

    struct Inner;

private:
    std::shared_ptr<const Inner> inner_;
};

/// Adds the token scheme to the metadata request: the scheme, a static option list naming it, the
/// no-caching identity cache (the resolver caches by itself) and the resolver.
class TokenRuntimePlugin final : public orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugin {
public:
    TokenRuntimePlugin(orv_kestro_runtime_api::client::runtime_plugin::SharedRuntimePlugin common,
                       std::chrono::nanoseconds ttl);

    /// TokenRuntimePlugin { components: RuntimeComponentsBuilder { .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    orv_kestro_runtime_api::client::runtime_plugin::PluginOrder order() const override {
        return orv_kestro_runtime_api::client::runtime_plugin::PluginOrder::Overrides;
    }
    /// Lends the stored builder.
    orv_kestro_runtime_api::client::runtime_plugin::BuilderRef runtime_components(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder&) const override {
        return components_;
    }

private:
    orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder components_{
        "TokenRuntimePlugin"};
};

}  // namespace orv_config::imds::client::token
