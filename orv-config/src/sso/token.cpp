/*
 * Supplies access tokens for a sign-on session from three places in turn: the in-memory cache, the
 * session's cache file, and a refresh call. resolve_token asks the memory cache and, on a miss,
 * runs load_token, which reads the file, weighs the expiry times and refreshes if that is due and
 * possible. provide_token wraps the same path for callers that want a plain token. Copies of a
 * provider share one Inner, whose time of the last refresh attempt spaces out refreshes among
 * them.
 */
#include "orv_config/sso/token.hpp"

#include <limits>

#include "orv_credential_types/token.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "sso/refresh.hpp"

namespace orv_config::sso::token {

namespace {

namespace tracing = orv_kestro_types::tracing;
using orv_kestro_types::debug::Formatter;

constexpr std::string_view kTokenTarget = "orv_config::sso::token";

TokenError provider_error(SsoTokenProviderError e) {
    return TokenError::provider_error(std::make_unique<SsoTokenProviderError>(std::move(e)));
}

}  // namespace

// ---- shared state

struct SsoTokenProvider::Inner {
    // The members set by the constructor are not written afterwards and are read without the lock;
    // the mutex guards last_refresh_attempt alone.
    orv_types::env::Env env;
    orv_types::fs::Fs fs;
    orv_types::region::Region region;
    std::string session_name;
    std::string start_url;
    orv_types::sdk_config::SdkConfig sdk_config;
    // Mutable so that the const readers, last_attempt and through it debug_fmt, can lock it.
    mutable std::mutex mutex;
    std::optional<SystemTime> last_refresh_attempt;

    Inner(orv_types::env::Env env, orv_types::fs::Fs fs, orv_types::region::Region region,
          std::string session_name, std::string start_url, orv_types::sdk_config::SdkConfig sdk_config)
        : env(std::move(env)),
          fs(std::move(fs)),
          region(std::move(region)),
          session_name(std::move(session_name)),
          start_url(std::move(start_url)),
          sdk_config(std::move(sdk_config)) {}

    // Returns a copy, so the lock is released before the caller goes on and is not held across a
    // co_await.
    std::optional<SystemTime> last_attempt() const {
        std::lock_guard lock(mutex);
        return last_refresh_attempt;
    }
    void record_attempt(SystemTime at) {
        std::lock_guard lock(mutex);
        last_refresh_attempt = at;
    }

    // Takes the mutex through last_attempt, so it must not be called by code that already holds
    // it: std::mutex is not recursive.
    void debug_fmt(Formatter& f) const {
        f.debug_struct("Inner")
            .field("env", env)
            .field("fs", fs)
            .field("region", region)
            .field("session_name", session_name)
            .field("start_url", start_url)
            .field("sdk_config", sdk_config)
            .field("last_refresh_attempt", last_attempt())
            .finish();
    }
};

// ---- errors

std::string SsoTokenProviderError::display() const {
    switch (kind_) {
        case Kind::BadExpirationTimeFromSsoOidc:
            return "SSO OIDC responded with a negative expiration duration";
        case Kind::FailedToLoadToken:
            return "failed to load the cached SSO token";
        case Kind::ExpiredToken:
            return "the SSO token has expired and cannot be refreshed";
    }
    return {};
}

std::string SsoTokenProviderError::debug() const {
    switch (kind_) {
        case Kind::BadExpirationTimeFromSsoOidc:
            return "BadExpirationTimeFromSsoOidc";
        case Kind::FailedToLoadToken:
            // The cause is printed here only; display() gives the bare message without it.
            return "FailedToLoadToken { source: " + (source_ ? source_->debug() : std::string("None")) + " }";
        case Kind::ExpiredToken:
            return "ExpiredToken";
    }
    return {};
}

// ---- builder

SsoTokenProvider::Builder& SsoTokenProvider::Builder::configure(
    const orv_types::sdk_config::SdkConfig& config) {
    sdk_config_ = config;
    return *this;
}
SsoTokenProvider::Builder& SsoTokenProvider::Builder::session_name(std::string name) {
    session_name_ = std::move(name);
    return *this;
}
SsoTokenProvider::Builder& SsoTokenProvider::Builder::start_url(std::string url) {
    start_url_ = std::move(url);
    return *this;
}
SsoTokenProvider::Builder& SsoTokenProvider::Builder::region(orv_types::region::Region region) {
    region_ = std::move(region);
    return *this;
}

SsoTokenProvider SsoTokenProvider::Builder::build(orv_types::env::Env env, orv_types::fs::Fs fs) const {
    // All four settings are mandatory, and the dereferences below rely on these checks. With
    // several unset, the first in this order is the one reported.
    if (!region_) orv_kestro_types::fatal("region is required");
    if (!session_name_) orv_kestro_types::fatal("session_name is required");
    if (!start_url_) orv_kestro_types::fatal("start_url is required");
    if (!sdk_config_) orv_kestro_types::fatal("sdk_config is required");
    // Copies the settings instead of moving them, so the builder keeps its values, and each build
    // makes an Inner of its own with no recorded attempt.
    auto inner = std::make_shared<Inner>(std::move(env), std::move(fs), *region_, *session_name_, *start_url_,
                                         *sdk_config_);
    return SsoTokenProvider(std::move(inner));
}

// ---- resolving

namespace {

using LoadResult = std::expected<std::pair<CachedSsoToken, SystemTime>, TokenError>;

// The loader: read the file, decide, refresh when due, hand the record to the cache.
boost::asio::awaitable<LoadResult> load_token(std::shared_ptr<SsoTokenProvider::Inner> inner,
                                              orv_kestro_async::time::SharedTimeSource time_source) {
    ORV_DEBUG(kTokenTarget, "expiring cache asked for an updated SSO token");
    auto loaded = co_await cache::load_cached_token(inner->env, inner->fs, inner->session_name);
    if (!loaded) {
        co_return std::unexpected(provider_error(SsoTokenProviderError::failed_to_load_token(
            std::make_unique<cache::CachedSsoTokenError>(std::move(loaded.error())))));
    }
    ORV_DEBUG(kTokenTarget, "loaded cached SSO token");
    CachedSsoToken token = std::move(*loaded);

    // Read once, so that every test below, the new expiry and the recorded attempt agree on a
    // single instant.
    const SystemTime now = time_source.now();
    // A token whose expiry equals now already counts as expired; the tests below treat the
    // boundary the same way.
    const bool expired = !(token.expires_at > now);
    // Moves the expiry forward by the refresh window. If the window were five minutes, a token
    // running out at 12:04 would count as expiring soon at 12:00, and one running out at 12:06
    // would not.
    const bool expires_soon = !(saturating_add(token.expires_at, -SsoTokenProvider::kRefreshWindow) > now);
    const auto last = inner->last_attempt();
    // An attempt recorded after the decision time (the clock stepped back) does not hold off a refresh.
    const bool min_time_passed =
        !last || *last > now || saturating_diff(now, *last) >= SsoTokenProvider::kMinTimeBetweenRefresh;
    // A registration without an expiry time counts as expired, which rules out a refresh.
    const bool registration_expired =
        !token.registration_expires_at || !(*token.registration_expires_at > now);
    const bool refreshable = token.refresh_token && token.client_id && token.client_secret &&
                             token.registration_expires_at && min_time_passed && !registration_expired;
    const bool will_refresh = expires_soon && refreshable;
    ORV_DEBUG(kTokenTarget, "cached SSO token refresh decision", tracing::field("expired", expired),
              tracing::field("expires_soon", expires_soon),
              tracing::field("min_time_passed", min_time_passed),
              tracing::field("registration_expired", registration_expired),
              tracing::field("refreshable", refreshable), tracing::field("will_refresh", will_refresh));

    // A token that is still valid gets past this point even when it cannot be refreshed, and is
    // used as it is.
    if (expired && !refreshable) {
        ORV_DEBUG(kTokenTarget, "cached SSO token is expired and cannot be refreshed");
        co_return std::unexpected(provider_error(SsoTokenProviderError::expired_token()));
    }
    if (will_refresh) {
        ORV_DEBUG(kTokenTarget, "attempting to refresh SSO token");
        // The request holds references into inner, which this frame keeps alive through its own
        // shared pointer until the refresh has finished.
        RefreshRequest request{
            inner->env,        inner->fs, inner->region, inner->session_name, inner->start_url,
            inner->sdk_config, now};
        auto refreshed = co_await refresh_cached_token(request, token);
        if (!refreshed) co_return std::unexpected(provider_error(std::move(refreshed.error())));
        // An empty result means the refresh brought no token, and the loaded record stays in use.
        if (*refreshed) token = std::move(**refreshed);  // the loaded record is wiped as it goes
        // Recorded whether or not a new token came back, so a failing service is not asked again
        // until the minimum time has passed. An error returned above skips this line and leaves
        // the earlier attempt time in place.
        inner->record_attempt(now);
    }
    // Copied out first, because the pair moves from token while it is being built.
    const SystemTime expiry = token.expires_at;
    co_return std::pair<CachedSsoToken, SystemTime>(std::move(token), expiry);
}

// The provider's record as an access token; the record copy is wiped when this frame ends.
boost::asio::awaitable<orv_credential_types::TokenResult> access_token_of(
    SsoTokenProvider provider, orv_kestro_async::time::SharedTimeSource time_source) {
    // The provider is a by-value parameter, so it lives in this frame until resolve_token has
    // finished.
    auto step = provider.resolve_token(std::move(time_source));
    auto record = co_await std::move(step);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return orv_credential_types::Token(record->access_token.expose(), record->expires_at);
}

}  // namespace

boost::asio::awaitable<std::expected<CachedSsoToken, TokenError>> SsoTokenProvider::resolve_token(
    orv_kestro_async::time::SharedTimeSource time_source) const {
    // Copies keep the shared state alive for the whole wait.
    const auto inner = inner_;
    const auto cache = token_cache_;
    // A hit returns here without reading the file or weighing a refresh.
    if (auto cached = cache.yield_or_clear_if_expired(time_source.now())) {
        ORV_DEBUG(kTokenTarget, "using cached SSO token");
        co_return std::move(*cached);
    }
    // The lambda captures locals of this frame by reference, which holds because the frame waits
    // for the load; load_token then takes its own copies.
    auto out = co_await cache.get_or_load([&]() { return load_token(inner, time_source); });
    co_return out;
}

orv_credential_types::ProvideTokenFuture SsoTokenProvider::provide_token() const {
    // Callers of resolve_token pass a clock themselves; this entry point has no such parameter and
    // needs one in the SDK config.
    const auto& source = inner_->sdk_config.time_source();
    if (!source) orv_kestro_types::fatal("a time source required by SsoTokenProvider");
    return orv_credential_types::ProvideTokenFuture::later(access_token_of(*this, *source));
}

// Prints the shared state through Inner::debug_fmt, which takes the mutex for a moment.
void SsoTokenProvider::debug_fmt(Formatter& f) const {
    f.debug_struct("SsoTokenProvider").field("inner", *inner_).field("token_cache", token_cache_).finish();
}

}  // namespace orv_config::sso::token
