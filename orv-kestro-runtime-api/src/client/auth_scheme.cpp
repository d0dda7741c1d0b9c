/*
 * Ties an auth scheme to its identity resolver by looking the scheme's own id up in the runtime
 * components, so the resolver must be registered under that same id.
 */
#include "orv_kestro_runtime_api/client/auth_scheme.hpp"

#include "orv_kestro_runtime_api/client/runtime_components.hpp"

namespace orv_kestro_runtime_api::client::auth {

std::optional<identity::SharedIdentityResolver> AuthScheme::identity_resolver(
    const runtime_components::RuntimeComponents& components) const {
    return components.identity_resolver(scheme_id());
}

std::expected<std::span<const AuthSchemeId>, BoxError> ResolveAuthSchemeOptions::resolve_auth_scheme_options(
    const AuthSchemeOptionResolverParams&) const {
    // No list is ever returned from here; callers must use the v2 method that the message names.
    orv_kestro_types::fatal(
        "not implemented: This method is deprecated, use `resolve_auth_scheme_options_v2` instead.");
}

}  // namespace orv_kestro_runtime_api::client::auth
