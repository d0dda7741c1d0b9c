#include "orv_kestro_runtime/client/http/body/throughput_guards.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_kestro_async/timeout.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::http::body::minimum_throughput {

namespace {

namespace asio = boost::asio;
using orv_kestro_types::BoxError;
using orv_kestro_types::FrameResult;
using orv_kestro_types::SdkBody;
using orv_kestro_types::tracing::field;

constexpr std::string_view kThroughputGuardsTarget =
    "orv_kestro_runtime::client::http::body::minimum_throughput";
constexpr std::string_view kDownloadTarget =
    "orv_kestro_runtime::client::http::body::minimum_throughput::http_body";
constexpr std::string_view kUploadBodyTarget =
    "orv_kestro_runtime::client::http::body::minimum_throughput::http_body::upload";

// The body is awaited by the guard that started the read, so the reference outlives the read.
asio::awaitable<FrameResult> read_guarded_frame(SdkBody& body) {
    co_return co_await orv_kestro_types::poll_frame(body);
}

// One tick of a guard's check loop: a resolution on the sleep, then one more turn of the executor,
// so that work completing at the same moment is seen before the tick is judged.
asio::awaitable<void> guard_tick(SharedAsyncSleep sleep, std::chrono::nanoseconds resolution) {
    co_await sleep.sleep(resolution);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// A violation must persist for the whole grace period, measured on the time source from the first
// violating check; a check without violation ends the grace period.
class Grace {
public:
    /// Whether the violation has now lasted the whole grace period.
    bool violated(SystemTime now, std::chrono::nanoseconds grace_period, std::string_view target,
                  std::string_view entering) {
        if (!started_) {
            if (!entering.empty()) ORV_DEBUG(target, std::string(entering));
            started_ = now;
        }
        return now - *started_ >= grace_period;
    }
    void recovered(std::string_view target, std::string_view message) {
        if (started_) ORV_DEBUG(target, std::string(message));
        started_.reset();
    }
    bool running() const noexcept { return started_.has_value(); }

private:
    std::optional<SystemTime> started_;
};

// Each request for a frame races the inner read against a check loop ticking once per resolution;
// whichever ends first ends the request, and the other is cancelled and awaited before the request
// returns, so no read of the inner body outlives it.
class MinimumThroughputBody final : public orv_kestro_types::StreamingBody {
public:
    MinimumThroughputBody(SharedTimeSource ts, SharedAsyncSleep sleep, SdkBody inner,
                          MinimumThroughputBodyOptions options)
        : inner_(std::move(inner)),
          logs_(options.check_window, ts.now()),
          options_(options),
          sleep_(std::move(sleep)),
          time_source_(std::move(ts)) {}

    asio::awaitable<FrameResult> poll_frame() override {
        auto outcome = co_await orv_kestro_async::timeout::first_of(read_guarded_frame(inner_), watch());
        if (outcome.index() == 1) co_return std::move(std::get<1>(outcome));  // the throughput error
        FrameResult frame = std::move(std::get<0>(outcome));
        if (!frame || !*frame) co_return frame;  // end of stream or error: as it is
        const SystemTime now = time_source_.now();
        if (const auto* data = (*frame)->data_ref()) {
            ORV_TRACE(kDownloadTarget, "received data: " + std::to_string(data->size()));
            logs_.record_bytes(now, data->size());
        } else {
            ORV_TRACE(kDownloadTarget, "received trailer");
        }
        if (auto failed = judge(now)) co_return std::move(*failed);  // the frame is dropped
        co_return frame;
    }
    bool is_end_of_stream() const override { return inner_.is_end_of_stream(); }
    orv_kestro_types::SizeHint size_hint() const override { return inner_.size_hint(); }

private:
    // Ticks while the read has nothing: each full resolution counts as a poll that found nothing.
    // Ends only with the throughput error.
    asio::awaitable<FrameResult> watch() {
        for (;;) {
            co_await guard_tick(sleep_, logs_.resolution());
            const SystemTime now = time_source_.now();
            ORV_TRACE(kDownloadTarget, "received poll pending");
            logs_.record_pending(now);
            if (auto failed = judge(now)) co_return std::move(*failed);
        }
    }
    // The throughput error once a violation has lasted the grace period.
    std::optional<FrameResult> judge(SystemTime now) {
        const auto [violated, observed] =
            is_below_minimum(logs_.report(now), options_.minimum_throughput, Direction::Download);
        if (!violated) {
            grace_.recovered(kDownloadTarget, "throughput recovered; exiting grace period");
            return std::nullopt;
        }
        if (!grace_.violated(now, options_.grace_period, kDownloadTarget,
                             "entering minimum throughput grace period")) {
            return std::nullopt;
        }
        return FrameResult(std::unexpected(
            BoxError(std::make_unique<MinimumThroughputError>(options_.minimum_throughput, observed))));
    }

    SdkBody inner_;
    ThroughputLogs logs_;
    MinimumThroughputBodyOptions options_;
    SharedAsyncSleep sleep_;
    SharedTimeSource time_source_;
    Grace grace_;
};

class UploadLoggingBody final : public orv_kestro_types::StreamingBody {
public:
    UploadLoggingBody(SharedTimeSource ts, UploadThroughput throughput, SdkBody inner)
        : inner_(std::move(inner)), time_source_(std::move(ts)), throughput_(std::move(throughput)) {}

    asio::awaitable<FrameResult> poll_frame() override {
        FrameResult frame = co_await orv_kestro_types::poll_frame(inner_);
        const SystemTime now = time_source_.now();
        if (!frame || !*frame) {
            if (throughput_.with_logs([](ThroughputLogs& l) { return l.finish(); })) {
                ORV_TRACE(kUploadBodyTarget,
                          std::string("stream completed: ") + (frame ? "Ok(None)" : "Err(..)"));
            }
            co_return frame;
        }
        if (const auto* data = (*frame)->data_ref()) {
            ORV_TRACE(kUploadBodyTarget, "received data: " + std::to_string(data->size()));
            throughput_.with_logs([&](ThroughputLogs& l) { l.record_bytes(now, data->size()); });
            if (inner_.is_end_of_stream()) {
                ORV_TRACE(kUploadBodyTarget,
                          "stream reported end of stream before Poll::Ready(None) reached; marking stream "
                          "complete");
                throughput_.with_logs([](ThroughputLogs& l) { return l.finish(); });
            }
        }
        co_return frame;
    }
    bool is_end_of_stream() const override { return inner_.is_end_of_stream(); }
    orv_kestro_types::SizeHint size_hint() const override { return inner_.size_hint(); }

private:
    SdkBody inner_;
    SharedTimeSource time_source_;
    UploadThroughput throughput_;
};

}  // namespace

void UploadThroughput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("UploadThroughput")
        .field_with("logs", [](orv_kestro_types::debug::Formatter& g) { g.write_str("ThroughputLogs"); })
        .finish();
}

SdkBody minimum_throughput_body(SharedTimeSource time_source, SharedAsyncSleep sleep, SdkBody inner,
                                MinimumThroughputBodyOptions options) {
    return SdkBody::from_body(std::make_unique<MinimumThroughputBody>(
        std::move(time_source), std::move(sleep), std::move(inner), options));
}

SdkBody upload_logging_body(SharedTimeSource time_source, UploadThroughput throughput, SdkBody inner) {
    return SdkBody::from_body(
        std::make_unique<UploadLoggingBody>(std::move(time_source), std::move(throughput), std::move(inner)));
}

namespace {

// The upload guard's check loop: ticks once per resolution and judges the shared log; ends only with
// the time-out error, once the upload has stayed below the minimum for the grace period.
asio::awaitable<ConnectorResult> watch_upload(SharedTimeSource time_source, SharedAsyncSleep sleep,
                                              UploadThroughput throughput,
                                              MinimumThroughputBodyOptions options,
                                              std::chrono::nanoseconds resolution) {
    std::optional<Throughput> failing;
    Grace grace;
    for (;;) {
        co_await guard_tick(sleep, resolution);
        const SystemTime now = time_source.now();
        const auto verdict = throughput.with_logs([&](ThroughputLogs& l) { return l.report(now); });
        const auto [violated, observed] =
            is_below_minimum(verdict, options.minimum_throughput, Direction::Upload);
        if (!violated) {
            failing.reset();
            grace.recovered(kThroughputGuardsTarget,
                            "upload minimum throughput recovered during grace period");
            continue;
        }
        if (!failing) failing = observed;
        if (!grace.running()) {
            ORV_DEBUG(kThroughputGuardsTarget,
                      "upload minimum throughput below configured minimum; starting grace period",
                      field("grace_period", options.grace_period));
        }
        if (grace.violated(now, options.grace_period, kThroughputGuardsTarget, "")) {
            ORV_DEBUG(kThroughputGuardsTarget, "grace period ended; timing out request");
            co_return std::unexpected(orv_kestro_runtime_api::client::result::ConnectorError::timeout(
                BoxError(std::make_unique<MinimumThroughputError>(options.minimum_throughput, *failing))));
        }
    }
}

}  // namespace

asio::awaitable<ConnectorResult> upload_stall_guard(asio::awaitable<ConnectorResult> call,
                                                    SharedTimeSource time_source, SharedAsyncSleep sleep,
                                                    UploadThroughput throughput,
                                                    MinimumThroughputBodyOptions options) {
    const auto resolution = throughput.with_logs([](ThroughputLogs& l) { return l.resolution(); });
    // The call and the check loop are one race: when the guard ends (the call answered, the upload
    // stalled, or the caller was cancelled or timed out) the other side has been cancelled and has
    // finished, so the call never runs on after the attempt has dropped its connector.
    auto outcome = co_await orv_kestro_async::timeout::first_of(
        std::move(call),
        watch_upload(std::move(time_source), std::move(sleep), std::move(throughput), options, resolution));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::move(std::get<1>(outcome));
}

}  // namespace orv_kestro_runtime::client::http::body::minimum_throughput
