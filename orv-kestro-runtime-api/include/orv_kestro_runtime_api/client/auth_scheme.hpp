// Auth interfaces: the auth scheme (its id, its identity resolver, its signer), the signer, and the
// auth scheme option resolver, with their shared handles.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/auth.hpp"
#include "orv_kestro_runtime_api/client/auth_option.hpp"
#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api::client::auth {

/// The endpoint's configuration for one auth scheme (an entry of its "authSchemes" property), or
/// empty when the endpoint has none for the scheme.
class AuthSchemeEndpointConfig {
public:
    AuthSchemeEndpointConfig() = default;
    explicit AuthSchemeEndpointConfig(const orv_kestro_types::document::Document* config) : config_(config) {}
    static AuthSchemeEndpointConfig empty() { return {}; }
    /// The configuration document, or null.
    const orv_kestro_types::document::Document* as_document() const noexcept { return config_; }

private:
    const orv_kestro_types::document::Document* config_ = nullptr;
};

class Sign {
public:
    virtual ~Sign() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// Signs the request in place.
    virtual Fallible sign_http_request(::orv_kestro_runtime_api::http::Request& request,
                                       const identity::Identity& identity,
                                       AuthSchemeEndpointConfig endpoint_config,
                                       const runtime_components::RuntimeComponents& components,
                                       const ConfigBag& cfg) const = 0;
};

class AuthScheme {
public:
    virtual ~AuthScheme() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual AuthSchemeId scheme_id() const = 0;
    /// The identity resolver for this scheme; by default the one the components register under
    /// the scheme's id.
    virtual std::optional<identity::SharedIdentityResolver> identity_resolver(
        const runtime_components::RuntimeComponents& components) const;
    virtual const Sign& signer() const = 0;
};

class SharedAuthScheme final : public AuthScheme {
public:
    explicit SharedAuthScheme(std::shared_ptr<const AuthScheme> inner) : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, AuthScheme> &&
        (!std::same_as<T, SharedAuthScheme>)explicit SharedAuthScheme(T scheme)
        : inner_(std::make_shared<const T>(std::move(scheme))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedAuthScheme").field(*inner_).finish();
    }
    AuthSchemeId scheme_id() const override { return inner_->scheme_id(); }
    std::optional<identity::SharedIdentityResolver> identity_resolver(
        const runtime_components::RuntimeComponents& components) const override {
        return inner_->identity_resolver(components);
    }
    const Sign& signer() const override { return inner_->signer(); }

private:
    std::shared_ptr<const AuthScheme> inner_;
};

using AuthSchemeOptionsResult = std::expected<std::vector<AuthSchemeOption>, BoxError>;

class ResolveAuthSchemeOptions {
public:
    virtual ~ResolveAuthSchemeOptions() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// Superseded. Unless an implementation provides it, calling it ends the process with
    /// "not implemented: This method is deprecated, use `resolve_auth_scheme_options_v2` instead.".
    virtual std::expected<std::span<const AuthSchemeId>, BoxError> resolve_auth_scheme_options(
        const AuthSchemeOptionResolverParams& params) const;
    /// The candidate schemes for this request, in order.
    virtual boost::asio::awaitable<AuthSchemeOptionsResult> resolve_auth_scheme_options_v2(
        const AuthSchemeOptionResolverParams& params, const ConfigBag& cfg,
        const runtime_components::RuntimeComponents& components) const = 0;
};

class SharedAuthSchemeOptionResolver final : public ResolveAuthSchemeOptions {
public:
    explicit SharedAuthSchemeOptionResolver(std::shared_ptr<const ResolveAuthSchemeOptions> inner)
        : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, ResolveAuthSchemeOptions> &&
        (!std::same_as<T, SharedAuthSchemeOptionResolver>)explicit SharedAuthSchemeOptionResolver(T resolver)
        : inner_(std::make_shared<const T>(std::move(resolver))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedAuthSchemeOptionResolver").field(*inner_).finish();
    }
    std::expected<std::span<const AuthSchemeId>, BoxError> resolve_auth_scheme_options(
        const AuthSchemeOptionResolverParams& params) const override {
        return inner_->resolve_auth_scheme_options(params);
    }
    boost::asio::awaitable<AuthSchemeOptionsResult> resolve_auth_scheme_options_v2(
        const AuthSchemeOptionResolverParams& params, const ConfigBag& cfg,
        const runtime_components::RuntimeComponents& components) const override {
        return inner_->resolve_auth_scheme_options_v2(params, cfg, components);
    }

private:
    std::shared_ptr<const ResolveAuthSchemeOptions> inner_;
};

}  // namespace orv_kestro_runtime_api::client::auth
