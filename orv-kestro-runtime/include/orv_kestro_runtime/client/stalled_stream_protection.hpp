// Stalled-stream protection: wraps request bodies before transmission and response bodies before
// deserialization in the throughput guards, and puts the upload check around the connector call,
// as the StalledStreamProtectionConfig in the bag says.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime/client/http/body/throughput_guards.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/client/stalled_stream_protection.hpp"

namespace orv_kestro_runtime::client::stalled_stream_protection {

using orv_kestro_runtime_api::client::Fallible;
using orv_kestro_runtime_api::client::stalled_stream_protection::StalledStreamProtectionConfig;
using orv_kestro_types::config_bag::ConfigBag;

/// The guards' options: 1 B/s over a one-second window, the configuration's grace period.
http::body::minimum_throughput::MinimumThroughputBodyOptions options_from(
    const StalledStreamProtectionConfig& config);

class StalledStreamProtectionInterceptor final
    : public orv_kestro_runtime_api::client::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("StalledStreamProtectionInterceptor");
    }
    std::string_view name() const override { return "StalledStreamProtectionInterceptor"; }
    Fallible modify_before_transmit(
        orv_kestro_runtime_api::client::interceptors::BeforeTransmitViewMut& ctx,
        const orv_kestro_runtime_api::client::interceptors::RuntimeComponents& components,
        ConfigBag& cfg) const override;
    Fallible modify_before_deserialization(
        orv_kestro_runtime_api::client::interceptors::BeforeDeserializationViewMut& ctx,
        const orv_kestro_runtime_api::client::interceptors::RuntimeComponents& components,
        ConfigBag& cfg) const override;
};

/// The connector call, under the upload check when this attempt's request body was wrapped.
boost::asio::awaitable<http::body::minimum_throughput::ConnectorResult> guarded_transmit(
    const ConfigBag& cfg,
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
    boost::asio::awaitable<http::body::minimum_throughput::ConnectorResult> call);

}  // namespace orv_kestro_runtime::client::stalled_stream_protection
