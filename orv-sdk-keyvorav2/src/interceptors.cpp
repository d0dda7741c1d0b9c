/*
 * Interceptors that note which optional client features a request uses. Each hook looks at
 * configuration or global state and, on a match, appends a feature marker to the interceptor state
 * of the config bag it was given. They share nothing else, and they return success even when there
 * is nothing to record, so tracking does not fail a request.
 */
#include "orv_sdk_keyvorav2/client_template/interceptors.hpp"

#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime_api/client/runtime_feature.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_runtime/user_agent.hpp"
#include "orv_types/endpoint_config.hpp"

namespace orv_sdk_keyvorav2::client_template {

using orv_kestro_runtime_api::client::runtime_feature::RuntimeFeature;

api::Fallible RetryModeFeatureTrackerInterceptor::read_before_serialization(
    const api::interceptors::BeforeSerializationView&, const api::interceptors::RuntimeComponents&,
    orv_kestro_types::config_bag::ConfigBag& cfg) const {
    if (const auto* retry = cfg.load<orv_kestro_types::RetryConfig>()) {
        // Every mode other than Adaptive is recorded as standard; without a RetryConfig neither
        // marker is added.
        cfg.interceptor_state().append(retry->mode == orv_kestro_types::RetryMode::Adaptive
                                           ? RuntimeFeature::RetryModeAdaptive
                                           : RuntimeFeature::RetryModeStandard);
    }
    return {};
}

api::Fallible EndpointOverrideFeatureTrackerInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView&, orv_kestro_types::config_bag::ConfigBag& cfg) const {
    if (cfg.load<orv_types::endpoint_config::EndpointUrl>()) {
        cfg.interceptor_state().append(orv_runtime::user_agent::SdkFeature::EndpointOverride);
    }
    return {};
}

api::Fallible ObservabilityFeatureTrackerInterceptor::read_before_execution(
    const api::interceptors::BeforeSerializationView&, orv_kestro_types::config_bag::ConfigBag& cfg) const {
    auto provider = orv_kestro_runtime::client::metrics::get_global_telemetry_provider();
    // The checks run from the outside in, because each one makes the next dereference valid.
    if (!provider || !*provider || !(*provider)->meter_provider) return {};
    if ((*provider)->meter_provider->as_any() == "OrvKestroObservabilityOtelProvider") {
        cfg.interceptor_state().append(RuntimeFeature::ObservabilityOtelMetrics);
    }
    return {};
}

}  // namespace orv_sdk_keyvorav2::client_template
