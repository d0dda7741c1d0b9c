// An auth scheme option resolver that offers the same schemes to every request, in list order.
#pragma once

#include <vector>

#include "orv_kestro_runtime_api/client/auth_scheme.hpp"

namespace orv_kestro_runtime_api::client::auth {

/// Prints StaticAuthSchemeOptionResolver { auth_scheme_options: [AuthSchemeId { .. }, ..] }.
class StaticAuthSchemeOptionResolver final : public ResolveAuthSchemeOptions {
public:
    explicit StaticAuthSchemeOptionResolver(std::vector<AuthSchemeId> auth_scheme_options)
        : auth_scheme_options_(std::move(auth_scheme_options)) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("StaticAuthSchemeOptionResolver")
            .field("auth_scheme_options", auth_scheme_options_)
            .finish();
    }
    /// The stored identifiers, borrowed; the parameters are not read.
    std::expected<std::span<const AuthSchemeId>, BoxError> resolve_auth_scheme_options(
        const AuthSchemeOptionResolverParams& params) const override;
    /// One option per identifier, without properties, answered at once; nothing is read.
    boost::asio::awaitable<AuthSchemeOptionsResult> resolve_auth_scheme_options_v2(
        const AuthSchemeOptionResolverParams& params, const ConfigBag& cfg,
        const runtime_components::RuntimeComponents& components) const override;

private:
    std::vector<AuthSchemeId> auth_scheme_options_;
};

}  // namespace orv_kestro_runtime_api::client::auth
