/*
 * Holds the error that stops an orchestrator run and turns it into the SDK error shown to the
 * caller. The stored variant index says what kind of failure it was, and each switch here depends
 * on the same index order. Conversion first reduces the phase to a group, then combines group,
 * index and the optional response. Some kinds map to one SDK error whatever the phase, while
 * interceptor and plain errors go through by_phase().
 */
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"

namespace orv_kestro_runtime_api::client::orchestrator {

namespace {

// Phases are reduced to three groups because conversion only needs to know whether a response
// cannot exist yet, may exist or must exist.
enum class Group { Building, Transmitting, AfterResponse };

Group group_of(OrchestratorPhase phase) noexcept {
    switch (phase) {
        case OrchestratorPhase::BeforeSerialization:
        case OrchestratorPhase::Serialization:
            return Group::Building;
        case OrchestratorPhase::BeforeTransmit:
        case OrchestratorPhase::Transmit:
            return Group::Transmitting;
        // The three deserialization phases land here, as would a phase added later without its own
        // case.
        default:
            return Group::AfterResponse;
    }
}

// Enforces that a response is present and ends in fatal() otherwise. The value is moved out but
// the optional stays engaged, so call it once per response.
http::Response required(std::optional<http::Response>& response) {
    if (!response) orv_kestro_types::fatal("phase has a response");
    return std::move(*response);
}

// An interceptor failure, or any other failure, by phase: building it is a construction failure;
// while transmitting it is a response error when a response is at hand, else a dispatch failure
// around a new connector error; after a response it is a response error.
SdkError by_phase(BoxError source, Group group, std::optional<http::Response>& response) {
    switch (group) {
        case Group::Building:
            return SdkError::construction_failure(std::move(source));
        case Group::Transmitting:
            // A response can already be present while transmitting, and it is kept with the error
            // rather than lost.
            if (response) return SdkError::response_error(std::move(source), std::move(*response));
            return SdkError::dispatch_failure(ConnectorError::other(std::move(source), std::nullopt));
        case Group::AfterResponse:
            break;
    }
    return SdkError::response_error(std::move(source), required(response));
}

}  // namespace

std::string_view phase_name(OrchestratorPhase phase) noexcept {
    switch (phase) {
        case OrchestratorPhase::BeforeSerialization:
            return "BeforeSerialization";
        case OrchestratorPhase::Serialization:
            return "Serialization";
        case OrchestratorPhase::BeforeTransmit:
            return "BeforeTransmit";
        case OrchestratorPhase::Transmit:
            return "Transmit";
        case OrchestratorPhase::BeforeDeserialization:
            return "BeforeDeserialization";
        case OrchestratorPhase::Deserialization:
            return "Deserialization";
        case OrchestratorPhase::AfterDeserialization:
            return "AfterDeserialization";
    }
    // Reached only for a value outside the enumerators; the empty text keeps the function noexcept
    // and defined.
    return "";
}

void debug_fmt(orv_kestro_types::debug::Formatter& f, OrchestratorPhase phase) {
    f.write_str(phase_name(phase));
}

// Alternatives 0, 1 and 3 hold the error itself, while 2, 4 and 5 hold it behind a source pointer,
// hence the dereference. The returned reference points into this object, so it must not be used
// after into_sdk_error() has moved the content out.
const orv_kestro_types::Error& OrchestratorError::payload() const noexcept {
    switch (value_.index()) {
        case 0:
            return std::get<0>(value_);
        case 1:
            return std::get<1>(value_);
        case 2:
            return *std::get<2>(value_).source;
        case 3:
            return std::get<3>(value_);
        case 4:
            return *std::get<4>(value_).source;
        default:
            return *std::get<5>(value_).source;
    }
}

// Timeouts and connector errors ignore both phase and response. Operation and response errors end
// in fatal() without a response, whatever the phase. For the rest the phase matters: a plain error
// raised in Deserialization with a response at hand becomes a response error, but in Serialization
// a construction failure.
SdkError OrchestratorError::into_sdk_error(OrchestratorPhase phase,
                                           std::optional<http::Response> response) && {
    const Group group = group_of(phase);
    switch (value_.index()) {
        case 0:
            return by_phase(std::make_unique<InterceptorError>(std::move(std::get<0>(value_))), group,
                            response);
        case 1:
            return SdkError::service_error(std::move(std::get<1>(value_)), required(response));
        case 2:
            return SdkError::timeout_error(std::move(std::get<2>(value_).source));
        case 3:
            return SdkError::dispatch_failure(std::move(std::get<3>(value_)));
        case 4:
            if (!response) orv_kestro_types::fatal("bad optional access");
            return SdkError::response_error(std::move(std::get<4>(value_).source), std::move(*response));
        default: {
            BoxError source = std::move(std::get<5>(value_).source);
            // The downcast is tried only in this group. When it yields nothing, source is used
            // again below, so a failed downcast must leave the error in place.
            if (group == Group::Transmitting) {
                // A transport failure that arrived as a plain error keeps its identity.
                if (auto connector = orv_kestro_types::downcast_box<ConnectorError>(source)) {
                    return SdkError::dispatch_failure(std::move(*connector));
                }
            }
            return by_phase(std::move(source), group, response);
        }
    }
}

// Nests the kind inside a fixed wrapper, giving for a timeout: OrchestratorError { kind: Timeout {
// source: ... } }. The operation kind labels its inner error err, not source.
std::string OrchestratorError::debug() const {
    std::string kind;
    switch (value_.index()) {
        case 0:
            kind = "Interceptor { source: " + std::get<0>(value_).debug() + " }";
            break;
        case 1:
            kind = "Operation { err: " + std::get<1>(value_).debug() + " }";
            break;
        case 2:
            kind = "Timeout { source: " + std::get<2>(value_).source->debug() + " }";
            break;
        case 3:
            kind = "Connector { source: " + std::get<3>(value_).debug() + " }";
            break;
        case 4:
            kind = "Response { source: " + std::get<4>(value_).source->debug() + " }";
            break;
        default:
            kind = "Other { source: " + std::get<5>(value_).source->debug() + " }";
            break;
    }
    return "OrchestratorError { kind: " + kind + " }";
}

void OrchestratorError::debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(debug()); }

}  // namespace orv_kestro_runtime_api::client::orchestrator
