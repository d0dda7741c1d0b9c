// The "noAuth" scheme: a signer that leaves the request alone, a resolver handing out an empty
// identity, and the runtime plugin that registers both for every service client.
#pragma once

#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"

namespace orv_kestro_runtime::client::auth::no_auth {

using orv_kestro_runtime_api::client::ConfigBag;
using orv_kestro_runtime_api::client::Fallible;
using orv_kestro_runtime_api::client::auth::AuthSchemeId;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponents;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder;

/// "noAuth"
inline AuthSchemeId no_auth_scheme_id() { return AuthSchemeId::from_static("noAuth"); }

// Carries no data; it exists so that the scheme has an identity to hand over where the signing
// interface asks for one.
struct NoAuthIdentity {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("NoAuthIdentity"); }
};

// Signing here means reporting success with the request unchanged. The identity, endpoint
// settings, components and bag are ignored, so it can't fail for lack of any of them.
class NoAuthSigner final : public orv_kestro_runtime_api::client::auth::Sign {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("NoAuthSigner"); }
    Fallible sign_http_request(orv_kestro_runtime_api::http::Request&,
                               const orv_kestro_runtime_api::client::identity::Identity&,
                               orv_kestro_runtime_api::client::auth::AuthSchemeEndpointConfig,
                               const RuntimeComponents&, const ConfigBag&) const override {
        return {};
    }
};

// Ties the "noAuth" identifier to the signer that does nothing, so unauthenticated operations can
// take the same path as signed ones.
class NoAuthScheme final : public orv_kestro_runtime_api::client::auth::AuthScheme {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("NoAuthScheme").field("signer", signer_).finish();
    }
    AuthSchemeId scheme_id() const override { return no_auth_scheme_id(); }
    // Returns a reference to the member, which stays valid only as long as this scheme object.
    const orv_kestro_runtime_api::client::auth::Sign& signer() const override { return signer_; }

private:
    // Owned by value, so the scheme needs no allocation or separate lifetime for its signer.
    NoAuthSigner signer_;
};

// Needs neither components nor configuration to produce its identity. It doesn't override the
// cache partition, so the shared handle that wraps it draws one.
class NoAuthIdentityResolver final : public orv_kestro_runtime_api::client::identity::ResolveIdentity {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("NoAuthIdentityResolver");
    }
    boost::asio::awaitable<orv_kestro_runtime_api::client::identity::IdentityResult> resolve_identity(
        const RuntimeComponents&, const ConfigBag&) const override;
};

/// Order Overrides, no layer; its builder "NoAuthRuntimePlugin" holds the scheme and a resolver
/// with a fresh cache partition.
class NoAuthRuntimePlugin final : public orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugin {
public:
    // Fills the builder once, when the plugin is made. Later calls only hand it out, so the
    // partition drawn for the resolver stays the same for the life of the plugin, while a second
    // plugin gets another one.
    NoAuthRuntimePlugin();
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("NoAuthRuntimePlugin").field("runtime_components", components_).finish();
    }
    // Ignores the builder collected so far and gives the same member each time, so what it
    // registers doesn't depend on the plugins applied before it.
    orv_kestro_runtime_api::client::runtime_plugin::BuilderRef runtime_components(
        const RuntimeComponentsBuilder&) const override {
        return components_;
    }

private:
    // Must stay alive as long as callers use what `runtime_components` returned, since that refers
    // to this member.
    RuntimeComponentsBuilder components_;
};

}  // namespace orv_kestro_runtime::client::auth::no_auth
