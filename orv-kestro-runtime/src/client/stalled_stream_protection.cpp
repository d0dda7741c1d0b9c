/*
 * Adds throughput checks to request and response bodies so that a stalled transfer can be
 * detected. For uploads the work is split: the before-transmit hook wraps the request body so that
 * it logs into an UploadThroughput and puts that record into the interceptor state, and
 * guarded_transmit later loads the record and wraps the connector call. The hook therefore has to
 * run before guarded_transmit, or the call goes out without a guard. Downloads need one step,
 * since the wrapped response body gets the clock, the sleep and the options itself.
 */
#include "orv_kestro_runtime/client/stalled_stream_protection.hpp"

#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::stalled_stream_protection {

namespace {

namespace mt = http::body::minimum_throughput;
using orv_kestro_types::SdkBody;
constexpr std::string_view kStalledStreamProtectionTarget =
    "orv_kestro_runtime::client::stalled_stream_protection";
constexpr std::string_view kGuardTarget = "orv_kestro_runtime::client::http::body::minimum_throughput";

// Both parts are required, and a missing one is an error, not a reason to skip protection. The
// sleep is checked first, so when both are missing the error names the sleep.
std::expected<std::pair<mt::SharedAsyncSleep, mt::SharedTimeSource>, orv_kestro_types::BoxError>
components_for(const orv_kestro_runtime_api::client::interceptors::RuntimeComponents& rc) {
    auto sleep = rc.sleep_impl();
    if (!sleep) {
        return std::unexpected(orv_kestro_types::box_message(
            "An async sleep implementation is required when stalled stream protection is enabled"));
    }
    auto ts = rc.time_source();
    if (!ts) {
        return std::unexpected(orv_kestro_types::box_message(
            "A time source is required when stalled stream protection is enabled"));
    }
    return std::pair(std::move(*sleep), std::move(*ts));
}

}  // namespace

// Carries over the grace period alone; the other options keep the defaults of
// MinimumThroughputBodyOptions.
mt::MinimumThroughputBodyOptions options_from(const StalledStreamProtectionConfig& config) {
    mt::MinimumThroughputBodyOptions options;
    options.grace_period = config.grace_period;
    return options;
}

Fallible StalledStreamProtectionInterceptor::modify_before_transmit(
    orv_kestro_runtime_api::client::interceptors::BeforeTransmitViewMut& ctx,
    const orv_kestro_runtime_api::client::interceptors::RuntimeComponents& rc, ConfigBag& cfg) const {
    const auto* config = cfg.load<StalledStreamProtectionConfig>();
    if (config == nullptr || !config->upload_enabled) return {};
    auto& request = ctx.request_mut();
    // An unknown length is an empty optional and does not equal 0, so a streaming body of unknown
    // size still gets wrapped. Returning here also comes before the component check, so an empty
    // body needs neither sleep nor time source.
    if (request.body().content_length() == std::optional<std::uint64_t>(0)) {
        ORV_TRACE(kStalledStreamProtectionTarget,
                  "skipping stalled stream protection for zero length request body");
        return {};
    }
    auto handles = components_for(rc);
    if (!handles) return std::unexpected(std::move(handles.error()));
    auto [sleep, ts] = std::move(*handles);
    mt::UploadThroughput throughput(std::chrono::seconds(1), ts.now());
    // guarded_transmit finds the record through the config bag; without this put it returns the
    // call unguarded.
    cfg.interceptor_state().put(throughput);
    ORV_TRACE(kStalledStreamProtectionTarget, "adding stalled stream protection to request body");
    // The clock and the record are captured by value, so the wrapper does not depend on locals of
    // this hook.
    request.body() = request.take_body().map_keeping_contents(
        [ts, throughput](SdkBody body) { return mt::upload_logging_body(ts, throughput, std::move(body)); });
    return {};
}

Fallible StalledStreamProtectionInterceptor::modify_before_deserialization(
    orv_kestro_runtime_api::client::interceptors::BeforeDeserializationViewMut& ctx,
    const orv_kestro_runtime_api::client::interceptors::RuntimeComponents& rc, ConfigBag& cfg) const {
    const auto* config = cfg.load<StalledStreamProtectionConfig>();
    if (config == nullptr || !config->download_enabled) return {};
    auto handles = components_for(rc);
    if (!handles) return std::unexpected(std::move(handles.error()));
    auto [sleep, ts] = std::move(*handles);
    ORV_TRACE(kStalledStreamProtectionTarget, "adding stalled stream protection to response body");
    auto& response = ctx.response_mut();
    const auto options = options_from(*config);
    response.body() = response.take_body().map_keeping_contents([ts, sleep, options](SdkBody body) {
        return mt::minimum_throughput_body(ts, sleep, std::move(body), options);
    });
    return {};
}

// This is a plain function, not a coroutine: the bag and the components are read when it is
// called, not when the result is awaited.
boost::asio::awaitable<mt::ConnectorResult> guarded_transmit(
    const ConfigBag& cfg, const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& rc,
    boost::asio::awaitable<mt::ConnectorResult> call) {
    const auto* config = cfg.load<StalledStreamProtectionConfig>();
    if (config == nullptr || !config->is_enabled()) {
        ORV_DEBUG(kGuardTarget, "no minimum upload throughput checks");
        return call;
    }
    auto ts = rc.time_source();
    auto sleep = rc.sleep_impl();
    const auto* throughput = cfg.load<mt::UploadThroughput>();
    // Unlike in the hooks, a missing part is no error here. The record is absent, for example,
    // when the hook skipped a zero length body.
    if (!ts || !sleep || throughput == nullptr) return call;
    const auto options = options_from(*config);
    ORV_DEBUG(kGuardTarget, "applying minimum upload throughput check future",
              orv_kestro_types::tracing::field("options", options));
    return mt::upload_stall_guard(std::move(call), std::move(*ts), std::move(*sleep), *throughput, options);
}

}  // namespace orv_kestro_runtime::client::stalled_stream_protection
