/*
 * Estimates how far the service's clock runs ahead of the local one, using the date header of a
 * response. The result goes into the config bag as ServiceClockSkew, where the request header code
 * picks it up to compute its ttl. An absent time source is an error, but an absent or unreadable
 * date is only logged.
 */
#include "orv_runtime/service_clock_skew.hpp"

#include <cmath>

#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/duration.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_runtime::service_clock_skew {
namespace {
constexpr std::string_view kClockSkewTarget = "orv_runtime::service_clock_skew";
}

api::client::Fallible ServiceClockSkewInterceptor::modify_before_deserialization(
    api::client::interceptors::BeforeDeserializationViewMut& context,
    const api::client::interceptors::RuntimeComponents& components, api::client::ConfigBag& cfg) const {
    const auto time_source = components.time_source();
    if (!time_source)
        return std::unexpected(
            orv_kestro_types::box_message("a time source is required (service clock skew)"));
    // The local time is taken before the header is parsed, so that parsing does not add to the
    // measured difference.
    const auto received = orv_kestro_types::DateTime::from_system_time(time_source->now());
    const auto& response = context.response();

    // Starts out as the error for an absent header; the block below replaces it with the parsed
    // date or with the parse error.
    std::expected<orv_kestro_types::DateTime, std::string> server_time =
        std::unexpected(std::string("Response from server does not include a `date` header"));
    if (const auto date = response.headers().get("date")) {
        auto parsed =
            orv_kestro_types::DateTime::from_str(*date, orv_kestro_types::TimestampFormat::HttpDate);
        if (parsed) {
            server_time = *parsed;
        } else {
            server_time = std::unexpected(parsed.error().display());
        }
    }
    if (!server_time) {
        ORV_DEBUG(kClockSkewTarget, "failed to calculate clock skew of service from response: " +
                                        server_time.error() + ". Ignoring this error...");
        // Nothing is stored on this path, so a skew measured earlier stays in use.
        return {};
    }
    // A date centuries ahead saturates at the longest skew rather than wrapping to a negative one.
    const double skew = std::max(0.0, server_time->as_secs_f64() - received.as_secs_f64());
    // Server time 105 s against 100 s received stores 5 s. A server clock that is behind gives 0,
    // so the stored skew is not negative.
    cfg.interceptor_state().put(ServiceClockSkew{orv_kestro_types::duration::saturating_from_secs(skew)});
    return {};
}

}  // namespace orv_runtime::service_clock_skew
