// OrchestratorError: how a failure travels inside the orchestrator (what failed, not where), and
// its conversion into the operation error envelope from the phase the run had reached and the
// response it holds. Which envelope kind a failure lands in is part of the contract: callers
// decide on retries and messages from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_runtime_api::client::orchestrator {

using interceptors::InterceptorError;
using orv_kestro_types::BoxError;
using orv_kestro_types::type_erasure::TypeErasedBox;
using orv_kestro_types::type_erasure::TypeErasedError;
using result::ConnectorError;

/// How far an operation run has got. Building: the first two; transmitting: the next two; after a
/// response: the last three.
enum class OrchestratorPhase : std::uint8_t {
    BeforeSerialization = 0,
    Serialization = 1,
    BeforeTransmit = 2,
    Transmit = 3,
    BeforeDeserialization = 4,
    Deserialization = 5,
    AfterDeserialization = 6,
};
std::string_view phase_name(OrchestratorPhase phase) noexcept;
void debug_fmt(orv_kestro_types::debug::Formatter& f, OrchestratorPhase phase);

/// The envelope every operation run ends in: the service error still type-erased.
using SdkError = result::ServiceCallError<TypeErasedError, http::Response>;

/// The texts with which the retry loop refuses to send the initial request (kind Other).
inline constexpr std::string_view kInitialDelayWithoutSleep =
    "the retry strategy requested a delay before sending the initial request, but no 'async sleep' "
    "implementation "
    "was set";
inline constexpr std::string_view kInitialRequestRefused =
    "the retry strategy indicates that an initial request shouldn't be made, but it didn't specify why";

class OrchestratorError {
public:
    enum class Kind { Interceptor, Operation, Timeout, Connector, Response, Other };

    /// An interceptor hook failed.
    static OrchestratorError interceptor(InterceptorError source) {
        return OrchestratorError(std::move(source));
    }
    /// The response deserializer produced the operation's modelled error.
    static OrchestratorError operation(TypeErasedError err) { return OrchestratorError(std::move(err)); }
    /// A time-out expired.
    static OrchestratorError timeout(BoxError source) {
        return OrchestratorError(TimeoutKind{std::move(source)});
    }
    /// The transport failed.
    static OrchestratorError connector(ConnectorError source) { return OrchestratorError(std::move(source)); }
    /// The response could not be read.
    static OrchestratorError response(BoxError source) {
        return OrchestratorError(ResponseKind{std::move(source)});
    }
    /// Anything else (a failed request serializer, a refusal of the retry strategy, ...).
    static OrchestratorError other(BoxError source) {
        return OrchestratorError(OtherKind{std::move(source)});
    }
    static OrchestratorError other(std::string_view text) {
        return other(orv_kestro_types::box_message(std::string(text)));
    }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    const InterceptorError* as_interceptor() const noexcept { return std::get_if<InterceptorError>(&value_); }
    /// The operation error of an Operation kind, else null.
    const TypeErasedError* as_operation_error() const noexcept {
        return std::get_if<TypeErasedError>(&value_);
    }
    /// The connector error of a Connector kind, else null.
    const ConnectorError* as_connector() const noexcept { return std::get_if<ConnectorError>(&value_); }
    /// The kind's payload viewed as an error (the source, or the operation error).
    const orv_kestro_types::Error& payload() const noexcept;

    /// The envelope for a run that failed in `phase`, holding `response` if one was received.
    SdkError into_sdk_error(OrchestratorPhase phase, std::optional<http::Response> response) &&;

    /// OrchestratorError { kind: Timeout { source: ... } }
    std::string debug() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    struct TimeoutKind {
        BoxError source;
    };
    struct ResponseKind {
        BoxError source;
    };
    struct OtherKind {
        BoxError source;
    };
    template <class V>
    explicit OrchestratorError(V v) : value_(std::move(v)) {}

    std::variant<InterceptorError, TypeErasedError, TimeoutKind, ConnectorError, ResponseKind, OtherKind>
        value_;
};

/// The operation's own error out of the envelope's type-erased service error ("correct error
/// type" ends the process on a mismatch, which the operation's own deserializer rules out).
template <class E>
result::ServiceCallError<E, http::Response> downcast_service_error(SdkError error) {
    return std::move(error).map_service_error([](TypeErasedError erased) -> E {
        auto typed = std::move(erased).template downcast<E>();
        if (!typed) orv_kestro_types::fatal("correct error type");
        return std::move(*typed);
    });
}

/// The operation's output out of the type-erased output ("correct output type" on a mismatch).
template <class O>
O downcast_output(TypeErasedBox output) {
    auto typed = std::move(output).template downcast<O>();
    if (!typed) orv_kestro_types::fatal("correct output type");
    return std::move(*typed);
}

}  // namespace orv_kestro_runtime_api::client::orchestrator
