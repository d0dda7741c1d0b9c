/*
 * Chooses how a request is authenticated, resolves the identity for it and later signs the
 * request. `orchestrate_auth` walks the candidate options in order of preference, notes why each
 * unsuitable one was passed over and takes the first that fits; if none does, the notes become the
 * text of the error. `sign_request` is a separate, later step that needs the serialized request in
 * the context and the endpoint in the config bag. Both steps use
 * `extract_endpoint_auth_scheme_config` to find the endpoint's settings for a scheme, though the
 * selection does so only on the legacy route.
 */
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"

#include <algorithm>
#include <unordered_map>

#include "orv_kestro_runtime/client/orchestrator/endpoints.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::orchestrator::auth {

namespace {

constexpr std::string_view kAuthTarget = "orv_kestro_runtime::client::orchestrator::auth";
constexpr std::string_view kNoAuth = "noAuth";
// Help pages of this SDK quoted by the no-match explanation.
constexpr std::string_view kEndpointAuthHelp = "https://docs.keyvora.example/sdk/endpoint-auth-config";
constexpr std::string_view kDisableAuthHelp = "https://docs.keyvora.example/sdk/disable-auth";

using orv_kestro_runtime_api::client::auth::AuthSchemeOptionResolverParams;
using orv_kestro_runtime_api::client::endpoint::EndpointResolverParams;
using orv_kestro_runtime_api::client::identity::IdentityCacheLocation;
using orv_kestro_runtime_api::client::identity::IdentityResult;
using orv_kestro_runtime_api::client::identity::ResolveCachedIdentity;
using orv_kestro_runtime_api::client::identity::SharedIdentityResolver;

// Stands in for an identity cache without storing anything: each request goes straight to the
// resolver, so a resolver that isn't to be cached can use the same call path as the others.
class NoCache final : public ResolveCachedIdentity {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("NoCache"); }
    boost::asio::awaitable<IdentityResult> resolve_cached_identity(SharedIdentityResolver resolver,
                                                                   const RuntimeComponents& rc,
                                                                   const ConfigBag& cfg) const override {
        co_return co_await resolver.resolve_identity(rc, cfg);
    }
};

bool is_v2(const ConfigBag& cfg) { return cfg.load<AuthSchemeAndEndpointOrchestrationV2>() != nullptr; }

// The legacy route's endpoint for one candidate: nothing on the current route.
boost::asio::awaitable<std::expected<std::optional<Endpoint>, AuthSchemeEndpointError>>
resolve_endpoint_for_auth(const RuntimeComponents& rc, const ConfigBag& cfg, const AuthSchemeId& scheme_id) {
    // An empty optional is a success here, not an error: it tells the caller that no endpoint was
    // resolved during auth selection.
    if (is_v2(cfg)) co_return std::optional<Endpoint>();
    const auto* params = cfg.load<EndpointResolverParams>();
    if (params == nullptr) orv_kestro_types::fatal("endpoint resolver params must be set");
    ORV_DEBUG(kAuthTarget,
              "using legacy auth and endpoint orchestration, resolving endpoint for auth scheme selection",
              orv_kestro_types::tracing::field("scheme_id", scheme_id.text()),
              orv_kestro_types::tracing::field("endpoint_params", *params));
    // This runs once for every candidate that gets this far, so one call may resolve the endpoint
    // several times on the legacy route.
    auto endpoint = co_await rc.endpoint_resolver().resolve_endpoint(*params);
    if (!endpoint)
        co_return std::unexpected(
            AuthSchemeEndpointError::failed_to_resolve_endpoint(std::move(endpoint.error())));
    // Only success or failure matters here. The config points into `*endpoint`, which is moved out
    // below, so it is dropped, and `sign_request` extracts it again from the endpoint in the bag.
    auto config = extract_endpoint_auth_scheme_config(*endpoint, scheme_id);
    if (!config) co_return std::unexpected(std::move(config.error()));
    co_return std::optional<Endpoint>(std::move(*endpoint));
}

}  // namespace

void debug_fmt(orv_kestro_types::debug::Formatter& f, ExplorationResult result) {
    switch (result) {
        case ExplorationResult::NotExplored:
            f.write_str("NotExplored");
            return;
        case ExplorationResult::NoAuthScheme:
            f.write_str("NoAuthScheme");
            return;
        case ExplorationResult::NoIdentityResolver:
            f.write_str("NoIdentityResolver");
            return;
        case ExplorationResult::MissingEndpointConfig:
            f.write_str("MissingEndpointConfig");
            return;
    }
}

void ExploredList::push(AuthSchemeId scheme_id, ExplorationResult result) {
    // The list has a fixed capacity. Once it is full, further entries are dropped and only the
    // flag remembers them; exactly kCapacity entries still count as complete.
    if (len_ == kCapacity) {
        truncated_ = true;
        return;
    }
    items_[len_++] = ExploredAuthOption{std::move(scheme_id), result};
}

void ExploredList::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ExploredList")
        .field_with("items",
                    [&](orv_kestro_types::debug::Formatter& g) { g.debug_list().entries(items()).finish(); })
        .field("truncated", truncated_)
        .finish();
}

std::string NoMatchingAuthSchemeError::display() const {
    const auto items = explored_.items();
    constexpr std::string_view kModelHint =
        ". This can happen if there's a problem with the service model, or if there is a codegen bug.";
    // This test has to come before the next one, because `all_of` is true for an empty range and
    // would report missing schemes instead of missing options.
    if (items.empty()) return "no auth options are available" + std::string(kModelHint);
    if (std::all_of(items.begin(), items.end(),
                    [](const auto& i) { return i.result == ExplorationResult::NoAuthScheme; })) {
        return "no auth schemes are registered" + std::string(kModelHint);
    }
    std::string out = "failed to select an auth scheme to sign the request with.";
    // These flags collect what the per-option reasons have in common, so that the closing advice
    // is given once, after the loop, however many options were listed.
    bool identity_hint = false;
    bool defect_hint = false;
    bool any_no_auth = false;
    for (const auto& item : items) {
        out += " \"" + std::string(item.scheme_id.text()) + "\" wasn't a valid option because ";
        any_no_auth = any_no_auth || item.scheme_id.text() == kNoAuth;
        switch (item.result) {
            case ExplorationResult::NotExplored:
                out += "<unknown>";
                break;
            case ExplorationResult::NoAuthScheme:
                out += "no auth scheme was registered for it.";
                defect_hint = true;
                break;
            case ExplorationResult::NoIdentityResolver:
                out += "there was no identity resolver for it.";
                identity_hint = true;
                break;
            case ExplorationResult::MissingEndpointConfig:
                out +=
                    "there is auth config in the endpoint config, but this scheme wasn't listed in it (see " +
                    std::string(kEndpointAuthHelp) + " for more details).";
                defect_hint = true;
                break;
        }
    }
    // Advice about identities wins over the bug remark. With one option lacking an identity
    // resolver and another lacking a registered scheme, both flags are set, but only the identity
    // hint is added.
    if (identity_hint) {
        out +=
            " Be sure to set an identity, such as credentials, auth token, or other identity type that is "
            "required "
            "for this service.";
    } else if (defect_hint) {
        out += " This is likely a bug.";
    }
    // Left out when a defect was found or "noAuth" was already among the options. A single option
    // without an identity resolver gets both the identity hint above and this one.
    if (!defect_hint && !any_no_auth) {
        out +=
            " If you intended to make an unauthenticated request, consider using `@optionalAuth` or "
            "`@auth([])` on "
            "the operation in the service model and regenerating the client SDK. If modifying the model is "
            "not "
            "possible, you can disable authentication at runtime as described in " +
            std::string(kDisableAuthHelp) + ".";
    }
    if (explored_.truncated())
        out += " Note: there were other auth schemes that were evaluated that weren't listed here.";
    return out;
}

std::string NoMatchingAuthSchemeError::debug() const {
    return "NoMatchingAuthSchemeError(" + orv_kestro_types::debug::to_string(explored_) + ")";
}

std::string AuthSchemeEndpointError::display() const {
    switch (kind_) {
        case Kind::MissingEndpointConfig:
            return "missing endpoint config";
        case Kind::BadAuthSchemeEndpointConfig:
            return message_;
        case Kind::FailedToResolveEndpoint:
            return "failed to resolve endpoint: " + source_->display();
    }
    return {};
}

std::string AuthSchemeEndpointError::debug() const {
    switch (kind_) {
        case Kind::MissingEndpointConfig:
            return "MissingEndpointConfig";
        case Kind::BadAuthSchemeEndpointConfig:
            return "BadAuthSchemeEndpointConfig(" + orv_kestro_types::debug::quoted(message_) + ")";
        case Kind::FailedToResolveEndpoint:
            return "FailedToResolveEndpoint(" + source_->debug() + ")";
    }
    return {};
}

// Finds the entry of the endpoint's "authSchemes" list whose name equals the scheme id. An
// endpoint without that property yields an empty config, which is a success, while a list that
// doesn't name the scheme is an error.
std::expected<AuthSchemeEndpointConfig, AuthSchemeEndpointError> extract_endpoint_auth_scheme_config(
    const Endpoint& endpoint, const AuthSchemeId& scheme_id) {
    // "noAuth" is let through before the list is looked at, so neither a malformed list nor one
    // that omits it can rule it out.
    if (scheme_id.text() == kNoAuth || endpoint.properties().empty())
        return AuthSchemeEndpointConfig::empty();
    auto it = endpoint.properties().find("authSchemes");
    if (it == endpoint.properties().end()) return AuthSchemeEndpointConfig::empty();
    const auto* list = it->second.get_if<orv_kestro_types::Document::Array>();
    if (list == nullptr) {
        return std::unexpected(AuthSchemeEndpointError::bad_auth_scheme_endpoint_config(
            "expected an array for `authSchemes` in endpoint config"));
    }
    for (const auto& element : *list) {
        const auto* object = element.get_if<orv_kestro_types::Document::Object>();
        // Elements that aren't objects, or that have no string name, are skipped without an error.
        // Only a property that isn't an array at all counts as a bad config.
        if (object == nullptr || object->empty()) continue;
        auto name = object->find("name");
        if (name == object->end()) continue;
        const auto* text = name->second.get_if<std::string>();
        // The first match wins. The result points at the element inside the endpoint instead of
        // copying it, so the endpoint must outlive the config.
        if (text != nullptr && *text == scheme_id.text()) return AuthSchemeEndpointConfig(&element);
    }
    // A list naming only "a" ends here when the scheme is "b", and so does an empty list.
    return std::unexpected(AuthSchemeEndpointError::missing_endpoint_config());
}

// Moves preferred options to the front in preference order and keeps the others behind them, so a
// preference never removes an option. Options a, b, c with the preference c, a become c, a, b.
std::vector<AuthSchemeOption> apply_preference(std::vector<AuthSchemeOption> options,
                                               const AuthSchemePreference& preference) {
    std::unordered_map<std::string_view, std::size_t> position;
    const auto& list = preference.preference_list();
    // Keys are views into the preference's own ids, so the map is valid only while `preference`
    // lives. A repeated id keeps its last index: for a, b, a the map holds a = 2 and b = 1, which
    // puts b first.
    for (std::size_t i = 0; i < list.size(); ++i) position[list[i].text()] = i;
    // Stable, so that options without a preference keep the order the resolver gave them. `rest`
    // marks where they begin.
    auto rest = std::stable_partition(options.begin(), options.end(), [&](const AuthSchemeOption& o) {
        return position.contains(o.scheme_id().text());
    });
    // Only the front part is sorted, and each id in it is known to be in the map, so `at` can't
    // throw. Options that share a scheme id keep their relative order.
    std::stable_sort(options.begin(), rest, [&](const AuthSchemeOption& a, const AuthSchemeOption& b) {
        return position.at(a.scheme_id().text()) < position.at(b.scheme_id().text());
    });
    return options;
}

SharedIdentityCache no_cache() { return SharedIdentityCache(NoCache()); }

// Returns the chosen scheme id, its identity and, on the legacy route, the endpoint. An option
// that lacks a scheme, an identity resolver or an endpoint entry only moves the search on, but
// other failures end it. The bag may gain up to two layers on the way, and the caller keeps them.
boost::asio::awaitable<std::expected<AuthSelection, BoxError>> orchestrate_auth(const RuntimeComponents& rc,
                                                                                ConfigBag& cfg) {
    const auto* params = cfg.load<AuthSchemeOptionResolverParams>();
    if (params == nullptr) orv_kestro_types::fatal("auth scheme option resolver params must be set");
    auto resolved =
        co_await rc.auth_scheme_option_resolver().resolve_auth_scheme_options_v2(*params, cfg, rc);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    std::vector<AuthSchemeOption> options = std::move(*resolved);
    // Reordering has to happen before the loop, since the loop takes the first option that fits.
    if (const auto* preference = cfg.load<AuthSchemePreference>())
        options = apply_preference(std::move(options), *preference);

    ORV_TRACE(kAuthTarget, "orchestrating auth",
              orv_kestro_types::tracing::field("auth_scheme_option_resolver_params", *params),
              orv_kestro_types::tracing::field("auth_scheme_options", options));

    ExploredList explored;
    for (const AuthSchemeOption& option : options) {
        const AuthSchemeId& id = option.scheme_id();
        auto scheme = rc.auth_scheme(id);
        if (!scheme) {
            explored.push(id, ExplorationResult::NoAuthScheme);
            continue;
        }
        auto resolver = scheme->identity_resolver(rc);
        if (!resolver) {
            explored.push(id, ExplorationResult::NoIdentityResolver);
            continue;
        }
        auto endpoint = co_await resolve_endpoint_for_auth(rc, cfg, id);
        if (!endpoint) {
            // A scheme the endpoint doesn't list is a reason to try the next option, and
            // `continue` here applies to the enclosing loop. The other two kinds abort the
            // selection. A failed resolution is unwrapped, so the caller gets the resolver's own
            // error without the wrapper.
            switch (endpoint.error().kind()) {
                case AuthSchemeEndpointError::Kind::MissingEndpointConfig:
                    explored.push(id, ExplorationResult::MissingEndpointConfig);
                    continue;
                case AuthSchemeEndpointError::Kind::FailedToResolveEndpoint:
                    co_return std::unexpected(std::move(endpoint.error()).into_source());
                case AuthSchemeEndpointError::Kind::BadAuthSchemeEndpointConfig:
                    co_return std::unexpected(
                        std::make_unique<AuthSchemeEndpointError>(std::move(endpoint.error())));
            }
        }
        // Accepted: no later option is examined, whatever happens from here.
        ORV_TRACE(kAuthTarget, "resolving identity",
                  orv_kestro_types::tracing::field("scheme_id", id.text()));
        // When the resolver names itself as the cache location, the shared identity cache is
        // bypassed, and the pass-through cache calls the resolver directly.
        const SharedIdentityCache cache =
            resolver->cache_location() == IdentityCacheLocation::IdentityResolver ? no_cache()
                                                                                  : rc.identity_cache();
        // Pushed before the identity is resolved, so that the cache and the resolver can already
        // read the option's properties from the bag.
        if (option.properties()) cfg.push_frozen_layer(*option.properties());
        auto identity = co_await cache.resolve_cached_identity(*resolver, rc, cfg);
        if (!identity) co_return std::unexpected(std::move(identity.error()));
        ORV_TRACE(kAuthTarget, "resolved identity", orv_kestro_types::tracing::field("identity", *identity));
        // An identity may carry a config layer of its own. It is pushed after the option's layer
        // and before returning, so later steps such as signing can read it.
        if (const auto* layer = identity->property<orv_kestro_types::config_bag::FrozenLayer>())
            cfg.push_frozen_layer(*layer);
        co_return AuthSelection{id, std::move(*identity), std::move(*endpoint)};
    }
    // Reached only when every option was passed over or there were none; `display` tells these
    // cases apart from the list.
    co_return std::unexpected(std::make_unique<NoMatchingAuthSchemeError>(std::move(explored)));
}

// Signs the request in place with the scheme picked earlier. A missing request or endpoint is
// fatal, because earlier steps must have set them, while an unregistered scheme or an unusable
// endpoint config comes back as an ordinary error.
std::expected<void, BoxError> sign_request(const AuthSchemeId& scheme_id, const Identity& identity,
                                           OrchestratorContext& ctx, const RuntimeComponents& rc,
                                           const ConfigBag& cfg) {
    ORV_TRACE(kAuthTarget, "signing request");
    auto* request = ctx.request_mut();
    if (request == nullptr) orv_kestro_types::fatal("set during serialization");
    const auto* endpoint = cfg.load<Endpoint>();
    if (endpoint == nullptr) orv_kestro_types::fatal("endpoint added to config bag by endpoint orchestrator");
    auto scheme = rc.auth_scheme(scheme_id);
    if (!scheme) return std::unexpected(orv_kestro_types::box_message("should be configured"));
    const auto& signer = scheme->signer();
    // Uses the endpoint from the bag, not the one tried during selection. The config points into
    // that endpoint, so the bag's entry must stay in place until the signer returns.
    auto config = extract_endpoint_auth_scheme_config(*endpoint, scheme_id);
    if (!config) return std::unexpected(std::make_unique<AuthSchemeEndpointError>(std::move(config.error())));
    ORV_TRACE(kAuthTarget, "signing implementation", orv_kestro_types::tracing::field("signer", signer));
    return signer.sign_http_request(*request, identity, *config, rc, cfg);
}

}  // namespace orv_kestro_runtime::client::orchestrator::auth
