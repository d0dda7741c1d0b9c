// The registrations every service plugin makes, written once for all service clients.
#include "orv_kestro_runtime/client/http/connection_poisoning.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime/client/retries/classifiers.hpp"
#include "orv_runtime/auth/sigv4.hpp"
#include "orv_runtime/invocation_id.hpp"
#include "orv_runtime/recursion_detection.hpp"
#include "orv_runtime/request_info.hpp"
#include "orv_runtime/service_clock_skew.hpp"
#include "orv_runtime/user_agent.hpp"
#include "orv_sdk_keyvorav2/client_template/client.hpp"
#include "orv_sdk_keyvorav2/client_template/interceptors.hpp"
#include "orv_types/env.hpp"

namespace orv_sdk_keyvorav2::client_template {

orv_kestro_types::config_bag::FrozenLayer service_config_layer(std::string name) {
    orv_kestro_types::config_bag::Layer layer(std::move(name));
    layer.put(orv_kestro_runtime::client::orchestrator::auth::AuthSchemeAndEndpointOrchestrationV2{});
    return std::move(layer).freeze();
}

void add_service_components(api::runtime_components::RuntimeComponentsBuilder& c,
                            api::auth::SharedAuthSchemeOptionResolver auth_options,
                            api::endpoint::SharedEndpointResolver endpoint_resolver) {
    using api::interceptors::SharedInterceptor;
    c.set_auth_scheme_option_resolver(std::move(auth_options));
    c.set_endpoint_resolver(std::move(endpoint_resolver));
    c.add_interceptor(SharedInterceptor(orv_kestro_runtime::client::http::ConnectionPoisoningInterceptor()));
    c.add_retry_classifier(api::retries::SharedRetryClassifier(
        orv_kestro_runtime::client::retries::classifiers::HttpStatusCodeClassifier()));
    c.add_interceptor(SharedInterceptor(RetryModeFeatureTrackerInterceptor()));
    c.add_interceptor(SharedInterceptor(orv_runtime::service_clock_skew::ServiceClockSkewInterceptor()));
    c.add_interceptor(SharedInterceptor(orv_runtime::request_info::RequestInfoInterceptor()));
    c.add_interceptor(SharedInterceptor(orv_runtime::user_agent::UserAgentInterceptor()));
    c.add_interceptor(SharedInterceptor(orv_runtime::invocation_id::InvocationIdInterceptor()));
    c.add_interceptor(SharedInterceptor(
        orv_runtime::recursion_detection::RecursionDetectionInterceptor(orv_types::env::Env::real())));
    c.add_auth_scheme(api::auth::SharedAuthScheme(orv_runtime::auth::sigv4::SigV4AuthScheme()));
    c.add_interceptor(SharedInterceptor(EndpointOverrideFeatureTrackerInterceptor()));
    c.add_interceptor(SharedInterceptor(ObservabilityFeatureTrackerInterceptor()));
}

}  // namespace orv_sdk_keyvorav2::client_template
