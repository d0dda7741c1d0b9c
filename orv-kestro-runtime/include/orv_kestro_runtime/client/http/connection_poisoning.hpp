// Connection poisoning: before each transmission a capture slot goes into the request's extensions
// (the transport fills it) and into the bag; when the attempt's outcome classifies as a transient
// error, the connection found through it is marked for closure, so the next attempt opens a new
// one instead of reusing the pooled connection.
#pragma once

#include "orv_kestro_runtime_api/client/interceptors.hpp"

namespace orv_kestro_runtime::client::http {

class ConnectionPoisoningInterceptor final : public orv_kestro_runtime_api::client::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("ConnectionPoisoningInterceptor");
    }
    std::string_view name() const override { return "ConnectionPoisoningInterceptor"; }
    orv_kestro_runtime_api::client::Fallible modify_before_transmit(
        orv_kestro_runtime_api::client::interceptors::BeforeTransmitViewMut& ctx,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& rc,
        orv_kestro_runtime_api::client::ConfigBag& cfg) const override;
    orv_kestro_runtime_api::client::Fallible read_after_deserialization(
        const orv_kestro_runtime_api::client::interceptors::AfterDeserializationView& ctx,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& rc,
        orv_kestro_runtime_api::client::ConfigBag& cfg) const override;
};

}  // namespace orv_kestro_runtime::client::http
