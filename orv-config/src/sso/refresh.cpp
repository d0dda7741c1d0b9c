#include "sso/refresh.hpp"

#include <limits>

#include "orv_kestro_types/tracing.hpp"

namespace orv_config::sso::token {

namespace {
constexpr std::string_view kRefreshTarget = "orv_config::sso::token";
}

SystemTime saturating_add(SystemTime t, std::chrono::nanoseconds d) {
    using Rep = SystemTime::duration::rep;
    const Rep base = t.time_since_epoch().count();
    const Rep delta = std::chrono::duration_cast<SystemTime::duration>(d).count();
    Rep out;
    if (__builtin_add_overflow(base, delta, &out))
        out = delta > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    return SystemTime(SystemTime::duration(out));
}

std::chrono::nanoseconds saturating_diff(SystemTime a, SystemTime b) {
    using Rep = std::chrono::nanoseconds::rep;
    const Rep x = std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count();
    const Rep y = std::chrono::duration_cast<std::chrono::nanoseconds>(b.time_since_epoch()).count();
    Rep out;
    if (__builtin_sub_overflow(x, y, &out))
        out = x > y ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
    return std::chrono::nanoseconds(out);
}

boost::asio::awaitable<std::expected<std::optional<CachedSsoToken>, SsoTokenProviderError>>
refresh_cached_token(const RefreshRequest&, const CachedSsoToken&) {
    // The token client is not built yet: every refresh ends as a failed call, which keeps the
    // loaded record.
    ORV_DEBUG(kRefreshTarget,
              "call to SSO OIDC CreateToken for SSO token refresh failed: the token client is not available");
    co_return std::optional<CachedSsoToken>();
}

}  // namespace orv_config::sso::token
