// The refresh step of the single sign-on token provider: one CreateToken call through a token
// client built for it, and the refreshed record written back to the cache file.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_config/sso/cache.hpp"
#include "orv_config/sso/token.hpp"
#include "orv_types/env.hpp"
#include "orv_types/fs.hpp"
#include "orv_types/region.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_config::sso::token {

/// `t + d`, held at the clock's limits instead of wrapping.
SystemTime saturating_add(SystemTime t, std::chrono::nanoseconds d);
/// `a - b`, held at the duration's limits instead of wrapping.
std::chrono::nanoseconds saturating_diff(SystemTime a, SystemTime b);

/// What a refresh needs of the provider; every member must outlive the refresh's awaitable.
struct RefreshRequest {
    const orv_types::env::Env& env;
    const orv_types::fs::Fs& fs;
    const orv_types::region::Region& region;
    const std::string& session_name;
    const std::string& start_url;
    const orv_types::sdk_config::SdkConfig& sdk_config;
    /// The loader's decision time: the base of the new expiry.
    SystemTime now;
};

/// The refreshed record (already saved, or kept after a failed save), nothing when the call failed
/// or answered without an access token, or BadExpirationTimeFromSsoOidc for a negative lifetime.
/// `loaded` must hold a refresh token, client id and client secret.
boost::asio::awaitable<std::expected<std::optional<CachedSsoToken>, SsoTokenProviderError>>
refresh_cached_token(const RefreshRequest& request, const CachedSsoToken& loaded);

}  // namespace orv_config::sso::token
