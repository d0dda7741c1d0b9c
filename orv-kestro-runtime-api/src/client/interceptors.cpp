/*
 * Turns interceptor error kinds into names and messages, and builds the display and debug texts of
 * the errors that carry them. One table, kKinds, holds both strings for each kind: debug() takes
 * the name and display() the text. The table falls into two groups, failures of an interceptor
 * hook and attempts to access data in the wrong phase, and display() treats them differently.
 */
#include "orv_kestro_runtime_api/client/interceptors.hpp"

#include <array>

namespace orv_kestro_runtime_api::client::interceptors {

namespace {
// One row per InterceptorErrorKind. Rows must stand in the order of the enum's values, so a new
// kind needs its row at the matching place and a larger array size; a shifted row would pair kinds
// with the wrong strings.
struct KindInfo {
    std::string_view name;
    // Hook texts begin with a space because the interceptor's name is put in front of them; the
    // access texts stand alone and have none.
    std::string_view text;
};
// Indexed by the kind's value.
constexpr std::array<KindInfo, 23> kKinds = {{
    {"ReadBeforeExecution", " read_before_execution interceptor encountered an error"},
    {"ModifyBeforeSerialization", " modify_before_serialization interceptor encountered an error"},
    {"ReadBeforeSerialization", " read_before_serialization interceptor encountered an error"},
    {"ReadAfterSerialization", " read_after_serialization interceptor encountered an error"},
    {"ModifyBeforeRetryLoop", " modify_before_retry_loop interceptor encountered an error"},
    {"ReadBeforeAttempt", " read_Before_attempt interceptor encountered an error"},
    {"ModifyBeforeSigning", " modify_before_signing interceptor encountered an error"},
    {"ReadBeforeSigning", " read_before_signing interceptor encountered an error"},
    {"ReadAfterSigning", " read_after_signing interceptor encountered an error"},
    {"ModifyBeforeTransmit", " modify_before_transmit interceptor encountered an error"},
    {"ReadBeforeTransmit", " read_before_transmit interceptor encountered an error"},
    {"ReadAfterTransmit", " read_after_transmit interceptor encountered an error"},
    {"ModifyBeforeDeserialization", " modify_before_deserialization interceptor encountered an error"},
    {"ReadBeforeDeserialization", " read_before_deserialization interceptor encountered an error"},
    {"ReadAfterDeserialization", " read_after_deserialization interceptor encountered an error"},
    {"ModifyBeforeAttemptCompletion", " modify_before_attempt_completion interceptor encountered an error"},
    {"ReadAfterAttempt", " read_after_attempt interceptor encountered an error"},
    {"ModifyBeforeCompletion", " modify_before_completion interceptor encountered an error"},
    {"ReadAfterExecution", " read_after_execution interceptor encountered an error"},
    {"InvalidRequestAccess", "tried to access the request before request serialization"},
    {"InvalidResponseAccess", "tried to access the response before transmitting a request"},
    {"InvalidInputAccess", "tried to access the input after request serialization"},
    {"InvalidOutputAccess", "tried to access the output before response deserialization"},
}};

// Relies on the access kinds coming last in the enum, with InvalidRequestAccess first among them.
// A hook kind added after it would be taken for an access kind and lose the interceptor's name in
// display().
bool is_access_kind(InterceptorErrorKind kind) { return kind >= InterceptorErrorKind::InvalidRequestAccess; }

std::string optional_error_debug(const orv_kestro_types::BoxError& e) {
    return e ? "Some(" + e->debug() + ")" : std::string("None");
}
}  // namespace

std::string_view kind_name(InterceptorErrorKind kind) noexcept {
    // The index is not checked, so kind must be a declared enumerator. The view points at a string
    // literal and stays valid for the whole run.
    return kKinds[static_cast<std::size_t>(kind)].name;
}
std::string_view kind_text(InterceptorErrorKind kind) noexcept {
    return kKinds[static_cast<std::size_t>(kind)].text;
}

std::string InterceptorError::display() const {
    std::string out;
    // With the name "Signer", ReadAfterSigning gives "Signer read_after_signing interceptor
    // encountered an error". For InvalidInputAccess the name is left out even when it is set. The
    // source is not part of this text; debug() shows it.
    if (!is_access_kind(kind_) && interceptor_name_) out = *interceptor_name_;
    out += kind_text(kind_);
    return out;
}

std::string InterceptorError::debug() const {
    std::string out = "InterceptorError { kind: ";
    out += kind_name(kind_);
    out += ", interceptor_name: " + orv_kestro_types::debug::to_string(interceptor_name_);
    out += ", source: " + optional_error_debug(source_) + " }";
    return out;
}

std::string ContextAttachedError::debug() const {
    // The context goes through quoted(), while the source is printed in its own debug form inside
    // Some(...), or as None when there is none.
    return "ContextAttachedError { context: " + orv_kestro_types::debug::quoted(context_) +
           ", source: " + optional_error_debug(source_) + " }";
}

}  // namespace orv_kestro_runtime_api::client::interceptors
