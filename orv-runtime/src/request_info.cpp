/*
 * Builds the request header that tells the service about the current attempt.
 * modify_before_transmit collects key and value pairs from the config bag in the order ttl,
 * attempt, max, and join_request_pairs turns them into one header value. The ttl needs the clock
 * skew that another interceptor stores after a response, so it is left out until that value
 * exists.
 */
#include "orv_runtime/request_info.hpp"

#include "orv_kestro_runtime/client/retries/request_attempts.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_runtime/service_clock_skew.hpp"

namespace orv_runtime::request_info {

std::string remove_date_separators(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Turns "03:04:05Z" into "030405Z"; letters and digits are kept.
        if (c != '-' && c != ':') out.push_back(c);
    }
    return out;
}

std::expected<api::http::HeaderValue, api::http::HttpError> join_request_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string text;
    for (const auto& [key, value] : pairs) {
        // Text is empty only before the first pair, so there is no leading separator: attempt 1
        // and max 3 give "attempt=1; max=3".
        if (!text.empty()) text.append("; ");
        text.append(key).append("=").append(value);
    }
    return api::http::HeaderValue::from_text(std::move(text));
}

namespace {

/// now + skew + read time-out, whole seconds, as YYYYMMDDTHHMMSSZ; nothing when not writable.
std::optional<std::string> ttl(std::chrono::system_clock::time_point now, std::chrono::nanoseconds skew,
                               std::chrono::nanoseconds read_timeout) {
    // Skew moves the local time to the server's clock, and the read time-out adds how long the
    // client will wait: 100.7 s + 2 s + 30.5 s = 133.2 s.
    const __int128 nanos =
        orv_kestro_types::DateTime::from_system_time(now).as_nanos() + skew.count() + read_timeout.count();
    auto expiry = orv_kestro_types::DateTime::from_nanos(nanos);
    if (!expiry) return std::nullopt;
    // Rebuilding from whole seconds drops the fraction, 133.2 to 133, because a fraction would
    // show up in the formatted text.
    const auto whole = orv_kestro_types::DateTime::from_secs(expiry->secs());
    auto text = whole.fmt(orv_kestro_types::TimestampFormat::Rfc3339);
    if (!text) return std::nullopt;
    return remove_date_separators(*text);
}

}  // namespace

api::client::Fallible RequestInfoInterceptor::modify_before_transmit(
    api::client::interceptors::BeforeTransmitViewMut& context,
    const api::client::interceptors::RuntimeComponents& components, api::client::ConfigBag& cfg) const {
    const auto time_source = components.time_source();
    if (!time_source) return std::unexpected(orv_kestro_types::box_message("A timesource must be provided"));
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto timeouts = cfg.load_merged<orv_kestro_types::timeout::TimeoutConfig>();
    const auto* skew = cfg.load<service_clock_skew::ServiceClockSkew>();
    if (const auto read = timeouts.read_timeout.duration(); read && skew != nullptr) {
        // An expiry that can't be represented or formatted only costs the ttl pair; the request
        // still goes out.
        if (auto t = ttl(time_source->now(), skew->inner, *read)) pairs.emplace_back("ttl", *std::move(t));
    }
    const auto* attempts = cfg.load<orv_kestro_runtime::client::retries::RequestAttempts>();
    // Without a stored attempt count the pair is still written, as "attempt=0".
    pairs.emplace_back("attempt", std::to_string(attempts ? attempts->attempts : 0));
    if (const auto* retry = cfg.load<orv_kestro_types::retry::RetryConfig>()) {
        pairs.emplace_back("max", std::to_string(retry->max_attempts));
    }
    auto& request = context.request_mut();
    auto value = join_request_pairs(pairs);
    if (!value) return std::unexpected(std::make_unique<api::http::HttpError>(std::move(value.error())));
    if (auto r = request.headers().insert("vlr-sdk-request", *std::move(value)); !r) {
        return std::unexpected(std::make_unique<api::http::HttpError>(std::move(r.error())));
    }
    return {};
}

}  // namespace orv_runtime::request_info
