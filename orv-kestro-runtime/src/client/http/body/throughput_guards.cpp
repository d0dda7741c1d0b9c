#include "orv_kestro_runtime/client/http/body/throughput_guards.hpp"

#include "orv_kestro_runtime/client/http/body/background.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::http::body::minimum_throughput {

namespace {

namespace asio = boost::asio;
using background::Background;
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

asio::awaitable<FrameResult> read_frame(std::shared_ptr<SdkBody> body) {
    co_return co_await orv_kestro_types::poll_frame(*body);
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

class MinimumThroughputBody final : public orv_kestro_types::StreamingBody {
public:
    MinimumThroughputBody(SharedTimeSource ts, SharedAsyncSleep sleep, SdkBody inner,
                          MinimumThroughputBodyOptions options)
        : inner_(std::make_shared<SdkBody>(std::move(inner))),
          logs_(options.check_window, ts.now()),
          options_(options),
          sleep_(std::move(sleep)),
          time_source_(std::move(ts)) {}

    asio::awaitable<FrameResult> poll_frame() override {
        if (!read_.running()) read_ = co_await Background<FrameResult>::start(read_frame(inner_));
        for (;;) {
            const bool ready = co_await read_.wait(sleep_.sleep(logs_.resolution()));
            const SystemTime now = time_source_.now();
            std::optional<FrameResult> frame;
            if (ready) {
                frame = read_.take();
                if (!*frame || !**frame) co_return std::move(*frame);  // end of stream or error: as it is
                if (const auto* data = (**frame)->data_ref()) {
                    ORV_TRACE(kDownloadTarget, "received data: " + std::to_string(data->size()));
                    logs_.record_bytes(now, data->size());
                } else {
                    ORV_TRACE(kDownloadTarget, "received trailer");
                }
            } else {
                // A full resolution passed with nothing ready: the same as a poll that found nothing.
                ORV_TRACE(kDownloadTarget, "received poll pending");
                logs_.record_pending(now);
            }
            const auto [violated, observed] =
                is_below_minimum(logs_.report(now), options_.minimum_throughput, Direction::Download);
            if (violated) {
                if (grace_.violated(now, options_.grace_period, kDownloadTarget,
                                    "entering minimum throughput grace period")) {
                    read_ = {};  // a frame just read is dropped in favour of the error
                    co_return std::unexpected(BoxError(
                        std::make_unique<MinimumThroughputError>(options_.minimum_throughput, observed)));
                }
            } else {
                grace_.recovered(kDownloadTarget, "throughput recovered; exiting grace period");
            }
            if (frame) co_return std::move(*frame);
        }
    }
    bool is_end_of_stream() const override { return !read_.running() && inner_->is_end_of_stream(); }
    orv_kestro_types::SizeHint size_hint() const override { return inner_->size_hint(); }

private:
    std::shared_ptr<SdkBody> inner_;
    ThroughputLogs logs_;
    MinimumThroughputBodyOptions options_;
    SharedAsyncSleep sleep_;
    SharedTimeSource time_source_;
    Background<FrameResult> read_;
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

asio::awaitable<ConnectorResult> upload_stall_guard(asio::awaitable<ConnectorResult> call,
                                                    SharedTimeSource time_source, SharedAsyncSleep sleep,
                                                    UploadThroughput throughput,
                                                    MinimumThroughputBodyOptions options) {
    const auto resolution = throughput.with_logs([](ThroughputLogs& l) { return l.resolution(); });
    auto running = co_await Background<ConnectorResult>::start(std::move(call));
    std::optional<Throughput> failing;
    Grace grace;
    for (;;) {
        if (co_await running.wait(sleep.sleep(resolution))) co_return running.take();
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

}  // namespace orv_kestro_runtime::client::http::body::minimum_throughput
