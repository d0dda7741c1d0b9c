// Forwards the trace id of a surrounding serverless-function invocation in "x-vlrn-trace-id".
#pragma once

#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_types/env.hpp"

namespace orv_runtime::recursion_detection {

namespace api = orv_kestro_runtime_api;

class RecursionDetectionInterceptor final : public api::client::interceptors::Intercept {
public:
    /// Reads the process environment.
    RecursionDetectionInterceptor() = default;
    explicit RecursionDetectionInterceptor(orv_types::env::Env env) : env_(std::move(env)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("RecursionDetectionInterceptor").field("env", env_).finish();
    }
    std::string_view name() const override { return "RecursionDetectionInterceptor"; }
    api::client::Fallible modify_before_signing(
        api::client::interceptors::BeforeTransmitViewMut& context,
        const api::client::interceptors::RuntimeComponents& components,
        api::client::ConfigBag& cfg) const override;

private:
    orv_types::env::Env env_;
};

/// Control bytes, 0x7F and non-ASCII bytes as %XX; everything else unchanged.
std::string encode_trace_id(std::string_view value);

}  // namespace orv_runtime::recursion_detection
