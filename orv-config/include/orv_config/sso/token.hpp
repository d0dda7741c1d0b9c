// The single sign-on token provider: the bearer token of one sign-on session, read from the
// session's token cache file, refreshed through the token service's CreateToken when it is close
// to expiry (and written back), and kept in memory until shortly before it expires.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_config/sso/cache.hpp"
#include "orv_credential_types/provider.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime/expiring_cache.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_types/env.hpp"
#include "orv_types/fs.hpp"
#include "orv_types/region.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_config::sso::token {

using cache::CachedSsoToken;
using cache::SystemTime;
using orv_credential_types::TokenError;

/// A failure of the provider's resolve step; it reaches callers as the source of a TokenError of
/// kind ProviderError.
class SsoTokenProviderError final : public orv_kestro_types::ErrorBase<SsoTokenProviderError> {
public:
    enum class Kind { BadExpirationTimeFromSsoOidc, FailedToLoadToken, ExpiredToken };

    static SsoTokenProviderError bad_expiration_time_from_sso_oidc() {
        return SsoTokenProviderError(Kind::BadExpirationTimeFromSsoOidc, nullptr);
    }
    /// The cache file could not be read, parsed or written back.
    static SsoTokenProviderError failed_to_load_token(orv_kestro_types::BoxError source) {
        return SsoTokenProviderError(Kind::FailedToLoadToken, std::move(source));
    }
    static SsoTokenProviderError expired_token() {
        return SsoTokenProviderError(Kind::ExpiredToken, nullptr);
    }

    Kind kind() const noexcept { return kind_; }
    std::string display() const override;
    /// BadExpirationTimeFromSsoOidc, FailedToLoadToken { source: .. }, ExpiredToken
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    SsoTokenProviderError(Kind kind, orv_kestro_types::BoxError source)
        : kind_(kind), source_(std::move(source)) {}
    Kind kind_;
    orv_kestro_types::BoxError source_;
};

/// Thread safety: distinct objects: safe. Shared objects: safe; the token record is an
/// `ExpiringCache` (one load at a time), and the last refresh attempt is under a mutex. The
/// builder is a plain value (unsafe while one is changed).
class SsoTokenProvider final : public orv_credential_types::ProvideToken {
public:
    /// The token is refreshed when it expires within this window.
    static constexpr std::chrono::seconds kRefreshWindow{300};
    /// At most one refresh attempt per this interval.
    static constexpr std::chrono::seconds kMinTimeBetweenRefresh{30};
    /// The in-memory record counts as expired this long before its expiry.
    static constexpr std::chrono::seconds kBufferTime{300};

    class Builder {
    public:
        /// Stores a copy of the shared configuration: the time source of provide_token and the
        /// base of the token client built for a refresh.
        Builder& configure(const orv_types::sdk_config::SdkConfig& config);
        /// The sign-on session: names the cache file.
        Builder& session_name(std::string name);
        /// Written into a refreshed record.
        Builder& start_url(std::string url);
        /// The region of the token service call, written into a refreshed record.
        Builder& region(orv_types::region::Region region);
        /// Ends the process when region, session_name, start_url or sdk_config is missing (in that
        /// order): every caller sets all four.
        SsoTokenProvider build(orv_types::env::Env env, orv_types::fs::Fs fs) const;

    private:
        std::optional<std::string> session_name_;
        std::optional<std::string> start_url_;
        std::optional<orv_types::sdk_config::SdkConfig> sdk_config_;
        std::optional<orv_types::region::Region> region_;
    };

    static Builder builder() { return Builder(); }

    /// The access token and its expiry; errors are those of resolve_token. Takes the time source
    /// of the configuration (ending the process when there is none). The future's work carries the
    /// executor rule:
    /// Run the call in a coroutine whose executor never runs two of its handlers at once (a strand
    /// of its own, or an event loop one thread runs), and emit its cancellation there.
    orv_credential_types::ProvideTokenFuture provide_token() const override;

    /// A copy of the current token record, loading (and refreshing) it when the in-memory one is
    /// within its buffer time of expiry. Failures are TokenError ProviderError whose source is the
    /// SsoTokenProviderError. The awaitable keeps the provider's shared state alive. (Pass the time
    /// source as its own statement's argument: `auto t = p.resolve_token(ts); co_await std::move(t);`.)
    boost::asio::awaitable<std::expected<CachedSsoToken, TokenError>> resolve_token(
        orv_kestro_async::time::SharedTimeSource time_source) const;

    /// SsoTokenProvider { inner: Inner { .. }, token_cache: ExpiringCache { .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

    struct Inner;

private:
    SsoTokenProvider(std::shared_ptr<Inner> inner)
        : inner_(std::move(inner)),
          token_cache_(std::chrono::duration_cast<std::chrono::nanoseconds>(kBufferTime)) {}

    std::shared_ptr<Inner> inner_;
    orv_kestro_runtime::expiring_cache::ExpiringCache<CachedSsoToken, TokenError> token_cache_;
};

}  // namespace orv_config::sso::token
