#include "orv_kestro_runtime_api/client/static_auth_scheme_option_resolver.hpp"

namespace orv_kestro_runtime_api::client::auth {

namespace {
// The options are made before the coroutine starts, so the answer does not borrow the resolver.
boost::asio::awaitable<AuthSchemeOptionsResult> ready(std::vector<AuthSchemeOption> options) {
    co_return options;
}
}  // namespace

std::expected<std::span<const AuthSchemeId>, BoxError>
StaticAuthSchemeOptionResolver::resolve_auth_scheme_options(const AuthSchemeOptionResolverParams&) const {
    return std::span<const AuthSchemeId>(auth_scheme_options_);
}

boost::asio::awaitable<AuthSchemeOptionsResult>
StaticAuthSchemeOptionResolver::resolve_auth_scheme_options_v2(
    const AuthSchemeOptionResolverParams&, const ConfigBag&,
    const runtime_components::RuntimeComponents&) const {
    return ready(build_auth_scheme_options(auth_scheme_options_));
}

}  // namespace orv_kestro_runtime_api::client::auth
