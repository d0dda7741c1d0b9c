// The feature-tracking interceptors every service client registers: they record what the user
// agent's business metrics report (retry mode, an endpoint override, an installed telemetry provider).
#pragma once

#include "orv_kestro_runtime_api/client/interceptors.hpp"

namespace orv_sdk_keyvorav2::client_template {

namespace api = orv_kestro_runtime_api::client;

/// RetryModeStandard or RetryModeAdaptive for a set retry configuration.
class RetryModeFeatureTrackerInterceptor final : public api::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("RetryModeFeatureTrackerInterceptor");
    }
    std::string_view name() const override { return "RetryModeFeatureTrackerInterceptor"; }
    api::Fallible read_before_serialization(const api::interceptors::BeforeSerializationView&,
                                            const api::interceptors::RuntimeComponents&,
                                            orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

/// EndpointOverride when the configuration holds an endpoint URL.
class EndpointOverrideFeatureTrackerInterceptor final : public api::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("EndpointOverrideFeatureTrackerInterceptor");
    }
    std::string_view name() const override { return "EndpointOverrideFeatureTrackerInterceptor"; }
    api::Fallible read_before_execution(const api::interceptors::BeforeSerializationView&,
                                        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

/// ObservabilityOtelMetrics when the process-wide meter provider is the OpenTelemetry one.
class ObservabilityFeatureTrackerInterceptor final : public api::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("ObservabilityFeatureTrackerInterceptor");
    }
    std::string_view name() const override { return "ObservabilityFeatureTrackerInterceptor"; }
    api::Fallible read_before_execution(const api::interceptors::BeforeSerializationView&,
                                        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

}  // namespace orv_sdk_keyvorav2::client_template
