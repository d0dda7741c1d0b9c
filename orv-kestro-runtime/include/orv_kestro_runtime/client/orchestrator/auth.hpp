// Auth scheme selection, identity resolution and signing for one attempt. The operation's auth
// scheme option resolver offers candidates (reordered by the user's preference); the first one
// whose scheme is registered and has an identity resolver (and, on the legacy route, which the
// endpoint's auth configuration lists) is chosen and its identity resolved. When none can be used
// the error explains, candidate by candidate, why each was passed over.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/auth.hpp"
#include "orv_kestro_runtime_api/client/auth_option.hpp"
#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_kestro_runtime_api/client/identity.hpp"
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"
#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/endpoint.hpp"
#include "orv_kestro_types/error.hpp"

template <>
struct orv_kestro_types::config_bag::Storable<orv_kestro_runtime_api::client::auth::AuthSchemePreference> {
    using Storer = StoreReplace;
};

namespace orv_kestro_runtime::client::orchestrator::auth {

using orv_kestro_runtime_api::client::BoxError;
using orv_kestro_runtime_api::client::ConfigBag;
using orv_kestro_runtime_api::client::auth::AuthSchemeEndpointConfig;
using orv_kestro_runtime_api::client::auth::AuthSchemeId;
using orv_kestro_runtime_api::client::auth::AuthSchemeOption;
using orv_kestro_runtime_api::client::auth::AuthSchemePreference;
using orv_kestro_runtime_api::client::identity::Identity;
using orv_kestro_runtime_api::client::identity::SharedIdentityCache;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponents;
using orv_kestro_types::endpoint::Endpoint;

/// Marker: when set in the bag, the identity is resolved before the endpoint (current route);
/// otherwise the endpoint is resolved for every candidate during selection (legacy route).
struct AuthSchemeAndEndpointOrchestrationV2 {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.write_str("AuthSchemeAndEndpointOrchestrationV2");
    }
};

/// Why a candidate was passed over.
enum class ExplorationResult : std::uint8_t {
    NotExplored = 0,
    NoAuthScheme = 1,
    NoIdentityResolver = 2,
    MissingEndpointConfig = 3,
};
void debug_fmt(orv_kestro_types::debug::Formatter& f, ExplorationResult result);

struct ExploredAuthOption {
    AuthSchemeId scheme_id = AuthSchemeId::from_static("");
    ExplorationResult result = ExplorationResult::NotExplored;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("ExploredAuthOption").field("scheme_id", scheme_id).field("result", result).finish();
    }
};

/// The rejected candidates of one selection: up to eight kept inline; more only set `truncated`.
class ExploredList {
public:
    static constexpr std::size_t kCapacity = 8;
    void push(AuthSchemeId scheme_id, ExplorationResult result);
    std::span<const ExploredAuthOption> items() const noexcept { return {items_.data(), len_}; }
    bool truncated() const noexcept { return truncated_; }
    /// ExploredList { items: [..], truncated: false }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::array<ExploredAuthOption, kCapacity> items_{};
    std::size_t len_ = 0;
    bool truncated_ = false;
};

/// No candidate could be used; the text explains each rejection.
class NoMatchingAuthSchemeError final : public orv_kestro_types::ErrorBase<NoMatchingAuthSchemeError> {
public:
    explicit NoMatchingAuthSchemeError(ExploredList explored) : explored_(std::move(explored)) {}
    const ExploredList& explored() const noexcept { return explored_; }
    std::string display() const override;
    /// NoMatchingAuthSchemeError(ExploredList { .. })
    std::string debug() const override;

private:
    ExploredList explored_;
};

/// The endpoint's auth configuration could not serve the scheme.
class AuthSchemeEndpointError final : public orv_kestro_types::ErrorBase<AuthSchemeEndpointError> {
public:
    enum class Kind { MissingEndpointConfig, BadAuthSchemeEndpointConfig, FailedToResolveEndpoint };
    static AuthSchemeEndpointError missing_endpoint_config() {
        return AuthSchemeEndpointError(Kind::MissingEndpointConfig, {}, nullptr);
    }
    static AuthSchemeEndpointError bad_auth_scheme_endpoint_config(std::string message) {
        return AuthSchemeEndpointError(Kind::BadAuthSchemeEndpointConfig, std::move(message), nullptr);
    }
    static AuthSchemeEndpointError failed_to_resolve_endpoint(BoxError source) {
        return AuthSchemeEndpointError(Kind::FailedToResolveEndpoint, {}, std::move(source));
    }
    Kind kind() const noexcept { return kind_; }
    BoxError into_source() && noexcept { return std::move(source_); }
    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    AuthSchemeEndpointError(Kind kind, std::string message, BoxError source)
        : kind_(kind), message_(std::move(message)), source_(std::move(source)) {}
    Kind kind_;
    std::string message_;
    BoxError source_;
};

/// The endpoint's "authSchemes" entry for the scheme: empty for "noAuth" or an endpoint without
/// that property; MissingEndpointConfig when the list names other schemes only.
std::expected<AuthSchemeEndpointConfig, AuthSchemeEndpointError> extract_endpoint_auth_scheme_config(
    const Endpoint& endpoint, const AuthSchemeId& scheme_id);

/// The options in preference order: the named ones first, by their (last) position in the
/// preference list; the rest after them in their own order.
std::vector<AuthSchemeOption> apply_preference(std::vector<AuthSchemeOption> options,
                                               const AuthSchemePreference& preference);

/// An identity cache that keeps nothing: every lookup asks the resolver.
SharedIdentityCache no_cache();

struct AuthSelection {
    AuthSchemeId scheme_id;
    Identity identity;
    /// Resolved during selection on the legacy route only.
    std::optional<Endpoint> endpoint;
};

/// Chooses the auth scheme and resolves its identity. Layers of the chosen option and of the
/// identity are pushed onto the bag.
boost::asio::awaitable<std::expected<AuthSelection, BoxError>> orchestrate_auth(const RuntimeComponents& rc,
                                                                                ConfigBag& cfg);

/// Signs the context's request with the chosen scheme and identity, using the endpoint stored in
/// the bag.
std::expected<void, BoxError> sign_request(const AuthSchemeId& scheme_id, const Identity& identity,
                                           OrchestratorContext& ctx, const RuntimeComponents& rc,
                                           const ConfigBag& cfg);

}  // namespace orv_kestro_runtime::client::orchestrator::auth
