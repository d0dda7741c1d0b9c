/*
 * Lets an operation run without credentials: the plugin's constructor registers an identity
 * resolver and an auth scheme in its components, and that resolver hands out a default-made marker
 * identity.
 */
#include "orv_kestro_runtime/client/auth/no_auth.hpp"

namespace orv_kestro_runtime::client::auth::no_auth {

using orv_kestro_runtime_api::client::identity::Identity;
using orv_kestro_runtime_api::client::identity::IdentityResult;

boost::asio::awaitable<IdentityResult> NoAuthIdentityResolver::resolve_identity(const RuntimeComponents&,
                                                                                const ConfigBag&) const {
    // Completes without suspending, and reads neither the components nor the config.
    co_return Identity(NoAuthIdentity{}, std::nullopt);
}

NoAuthRuntimePlugin::NoAuthRuntimePlugin() : components_("NoAuthRuntimePlugin") {
    components_.add_identity_resolver(
        no_auth_scheme_id(),
        orv_kestro_runtime_api::client::identity::SharedIdentityResolver(NoAuthIdentityResolver()));
    components_.add_auth_scheme(orv_kestro_runtime_api::client::auth::SharedAuthScheme(NoAuthScheme()));
}

}  // namespace orv_kestro_runtime::client::auth::no_auth
