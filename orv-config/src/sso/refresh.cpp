/*
 * Trades a refresh token for a new access token and stores the result in the cache file, with two
 * clock helpers that clamp on overflow. An empty result lets the caller go on with the record it
 * already has, while an error ends its load. Whether a refresh is due is not decided here: the
 * caller checks that first and passes in the time at which it decided.
 */
#include "sso/refresh.hpp"

#include <limits>

#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sdk_ssooidc/client.hpp"

namespace orv_config::sso::token {

namespace {
constexpr std::string_view kRefreshTarget = "orv_config::sso::token";
}

SystemTime saturating_add(SystemTime t, std::chrono::nanoseconds d) {
    using Rep = SystemTime::duration::rep;
    const Rep base = t.time_since_epoch().count();
    const Rep delta = std::chrono::duration_cast<SystemTime::duration>(d).count();
    Rep out;
    // A sum overflows only when both operands have the same sign, so the sign of delta alone tells
    // which limit was passed: the largest time point plus one hour stays the largest time point.
    if (__builtin_add_overflow(base, delta, &out))
        out = delta > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    return SystemTime(SystemTime::duration(out));
}

std::chrono::nanoseconds saturating_diff(SystemTime a, SystemTime b) {
    using Rep = std::chrono::nanoseconds::rep;
    const Rep x = std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count();
    const Rep y = std::chrono::duration_cast<std::chrono::nanoseconds>(b.time_since_epoch()).count();
    Rep out;
    // A difference overflows only when the signs differ, so x > y means the true result lies above
    // the maximum, as with the largest x and y = -1.
    if (__builtin_sub_overflow(x, y, &out))
        out = x > y ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    return std::chrono::nanoseconds(out);
}

boost::asio::awaitable<std::expected<std::optional<CachedSsoToken>, SsoTokenProviderError>>
refresh_cached_token(const RefreshRequest& request, const CachedSsoToken& loaded) {
    using Result = std::expected<std::optional<CachedSsoToken>, SsoTokenProviderError>;
    // A client for this refresh only: the session's region, and no identity caching (CreateToken
    // needs no identity at all).
    auto builder = request.sdk_config.to_builder();
    builder.set_region(request.region);
    builder.set_identity_cache(orv_kestro_runtime::client::orchestrator::auth::no_cache());
    const orv_sdk_ssooidc::Client client(std::move(builder).build());

    // The three optionals are dereferenced unchecked; load_token calls this function only after
    // its refreshable test has found them all present.
    auto call = client.create_token()
                    .grant_type("refresh_token")
                    .client_id(*loaded.client_id)
                    .client_secret(loaded.client_secret->expose())
                    .refresh_token(loaded.refresh_token->expose())
                    .send();
    auto reply = co_await std::move(call);
    if (!reply) {
        // The printed chain carries the debug form of the error, whose raw reply of this
        // sensitive operation shows no body.
        ORV_DEBUG(kRefreshTarget,
                  "call to SSO OIDC CreateToken for SSO token refresh failed: " +
                      orv_kestro_runtime_api::client::result::ErrorChainDisplay(reply.error()).to_string());
        co_return Result(std::optional<CachedSsoToken>());
    }
    if (!reply->access_token) {
        ORV_DEBUG(kRefreshTarget, "SSO OIDC CreateToken responded without an access token");
        co_return Result(std::optional<CachedSsoToken>());
    }
    // Checked before the save, so a negative lifetime never reaches the file. Zero passes and
    // gives a record that expires at the decision time.
    if (reply->expires_in < 0)
        co_return std::unexpected(SsoTokenProviderError::bad_expiration_time_from_sso_oidc());

    // The new expiry counts from request.now, taken before the call, so the time spent waiting is
    // not added to the token's life: with now at 12:00:00 and expires_in 3600 it is 13:00:00, even
    // if the reply came at 12:00:02. Without a new refresh token in the reply the old one is
    // carried over, as is the client registration, so that a later refresh still has what it
    // needs.
    CachedSsoToken refreshed{std::move(*reply->access_token),
                             loaded.client_id,
                             loaded.client_secret,
                             saturating_add(request.now, std::chrono::seconds(reply->expires_in)),
                             reply->refresh_token ? std::move(*reply->refresh_token) : *loaded.refresh_token,
                             std::string(request.region.name()),
                             loaded.registration_expires_at,
                             request.start_url};
    auto saved = co_await cache::save_cached_token(request.env, request.fs, request.session_name, refreshed);
    if (!saved) {
        // The service has issued this token (and may have rotated the refresh token): dropping it
        // would lose the session. It is kept and used; the file is left as it was.
        ORV_WARN(kRefreshTarget, "failed to save the refreshed SSO token; it is used from memory only",
                 orv_kestro_types::tracing::field("error", orv_kestro_types::display_chain(saved.error())));
        co_return Result(std::move(refreshed));
    }
    ORV_DEBUG(kRefreshTarget, "saved refreshed SSO token");
    co_return Result(std::move(refreshed));
}

}  // namespace orv_config::sso::token
