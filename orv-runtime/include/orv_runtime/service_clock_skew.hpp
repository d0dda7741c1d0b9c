// How far the service's clock runs ahead of ours, measured from each response's "date" header.
#pragma once

#include <chrono>

#include "orv_kestro_runtime_api/client/interceptors.hpp"

namespace orv_runtime::service_clock_skew {

namespace api = orv_kestro_runtime_api;

/// The service's clock minus ours, never negative (a bag value of the operation).
struct ServiceClockSkew {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::chrono::nanoseconds inner{0};
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("ServiceClockSkew").field("inner", inner).finish();
    }
};

class ServiceClockSkewInterceptor final : public api::client::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("ServiceClockSkewInterceptor");
    }
    std::string_view name() const override { return "ServiceClockSkewInterceptor"; }
    /// Stores the skew; a response without a usable date is logged and ignored.
    api::client::Fallible modify_before_deserialization(
        api::client::interceptors::BeforeDeserializationViewMut& context,
        const api::client::interceptors::RuntimeComponents& components,
        api::client::ConfigBag& cfg) const override;
};

}  // namespace orv_runtime::service_clock_skew
