// The body guards built on the throughput logs: the download body that fails when its peer stalls,
// the upload body that only logs, the shared upload log, and the guard around a connector call
// that fails the call with a time-out when the upload stalls.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime/client/http/body/minimum_throughput.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_types/body.hpp"
#include "orv_kestro_types/config_bag.hpp"

namespace orv_kestro_runtime::client::http::body::minimum_throughput {

using orv_kestro_async::sleep::SharedAsyncSleep;
using orv_kestro_async::time::SharedTimeSource;
using orv_kestro_runtime_api::client::http_client::ConnectorResult;

/// One log shared by the request-body wrapper (writer) and the upload guard (reader).
class UploadThroughput {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    UploadThroughput(std::chrono::nanoseconds time_window, SystemTime now)
        : shared_(std::make_shared<Shared>(time_window, now)) {}

    /// Runs `fn` on the log under its lock.
    template <class Fn>
    decltype(auto) with_logs(Fn&& fn) const {
        std::lock_guard lock(shared_->mutex);
        return std::forward<Fn>(fn)(shared_->logs);
    }
    /// UploadThroughput { logs: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    struct Shared {
        Shared(std::chrono::nanoseconds w, SystemTime now) : logs(w, now) {}
        std::mutex mutex;
        ThroughputLogs logs;
    };
    std::shared_ptr<Shared> shared_;
};

/// A response body that fails with ThroughputBelowMinimum once the peer has stalled for the whole
/// grace period while the consumer kept reading.
orv_kestro_types::SdkBody minimum_throughput_body(SharedTimeSource time_source, SharedAsyncSleep sleep,
                                                  orv_kestro_types::SdkBody inner,
                                                  MinimumThroughputBodyOptions options);

/// A request body that records its polls into `throughput`.
orv_kestro_types::SdkBody upload_logging_body(SharedTimeSource time_source, UploadThroughput throughput,
                                              orv_kestro_types::SdkBody inner);

/// The connector call under the upload check: its own result, or a time-out ConnectorError with a
/// ThroughputBelowMinimum source when the upload stayed below the minimum for the grace period.
boost::asio::awaitable<ConnectorResult> upload_stall_guard(boost::asio::awaitable<ConnectorResult> call,
                                                           SharedTimeSource time_source,
                                                           SharedAsyncSleep sleep,
                                                           UploadThroughput throughput,
                                                           MinimumThroughputBodyOptions options);

}  // namespace orv_kestro_runtime::client::http::body::minimum_throughput
