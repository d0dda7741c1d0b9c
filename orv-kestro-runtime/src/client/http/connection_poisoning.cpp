/*
 * Marks a connection for closure when the attempt made on it ended in a transient error, so that a
 * retry does not reuse it. Before transmission a capture handle is attached to the request and
 * also kept in the config bag. After deserialization the retry classifiers judge the attempt, and
 * for a transient error the connection found through the kept handle is poisoned. This works only
 * if the HTTP connector has filled in the handle in between.
 */
#include "orv_kestro_runtime/client/http/connection_poisoning.hpp"

#include "orv_kestro_runtime/client/retries/classifiers.hpp"
#include "orv_kestro_runtime_api/client/connection.hpp"
#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::http {

namespace {
constexpr std::string_view kConnectionPoisoningTarget =
    "orv_kestro_runtime::client::http::connection_poisoning";
using orv_kestro_runtime_api::client::connection::CaptureKestroConnection;
using orv_kestro_runtime_api::client::retries::RetryAction;
}  // namespace

orv_kestro_runtime_api::client::Fallible ConnectionPoisoningInterceptor::modify_before_transmit(
    orv_kestro_runtime_api::client::interceptors::BeforeTransmitViewMut& ctx,
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&,
    orv_kestro_runtime_api::client::ConfigBag& cfg) const {
    CaptureKestroConnection capture;
    // The request gets a copy and the bag the original, so both must refer to the same state for a
    // connection set through one to be seen through the other. The copy has to come first, as the
    // next line moves the handle away.
    ctx.request_mut().add_extension(capture);
    cfg.interceptor_state().put(std::move(capture));
    return {};
}

orv_kestro_runtime_api::client::Fallible ConnectionPoisoningInterceptor::read_after_deserialization(
    const orv_kestro_runtime_api::client::interceptors::AfterDeserializationView& ctx,
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& rc,
    orv_kestro_runtime_api::client::ConfigBag& cfg) const {
    using orv_kestro_types::retry::ReconnectMode;
    const auto* retry = cfg.load<orv_kestro_types::retry::RetryConfig>();
    // A missing retry config counts as enabled; only an explicit other reconnect mode turns
    // poisoning off.
    const bool enabled =
        retry == nullptr || retry->reconnect_mode == ReconnectMode::ReconnectOnTransientError;
    const auto* capture = cfg.load<CaptureKestroConnection>();
    if (ctx.context() == nullptr) return {};
    const RetryAction verdict =
        retries::classifiers::run_retry_classifiers(rc.retry_classifiers(), *ctx.context());
    if (!enabled || verdict != RetryAction::transient_error()) return {};
    ORV_DEBUG(kConnectionPoisoningTarget,
              "received a transient error, marking the connection for closure...");
    std::optional<orv_kestro_runtime_api::client::connection::ConnectionMetadata> metadata;
    // A handle missing from the bag and a handle never filled in end the same way: an error is
    // logged, yet the hook still succeeds, so the call's own outcome stands.
    if (capture != nullptr) metadata = capture->get();
    if (metadata) {
        metadata->poison();
        ORV_DEBUG(kConnectionPoisoningTarget, "the connection was marked for closure");
    } else {
        ORV_ERROR(kConnectionPoisoningTarget,
                  "unable to mark the connection for closure because no connection was found! The underlying "
                  "HTTP connector never set a connection.");
    }
    return {};
}

}  // namespace orv_kestro_runtime::client::http
