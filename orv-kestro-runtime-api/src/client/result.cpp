/*
 * Renders client errors as text and searches their cause chains. Short user texts come from
 * display(), which mostly leaves out the cause, while debug() adds the stored fields and sources.
 * ErrorChainDisplay joins the two by walking source() links, and has_timed_out_cause() walks the
 * same links to look for a type.
 */
#include "orv_kestro_runtime_api/client/result.hpp"

namespace orv_kestro_runtime_api::client::result {

std::string ConnectionStatus::debug() const {
    switch (kind_) {
        case Kind::NeverConnected:
            return "NeverConnected";
        case Kind::Unknown:
            return "Unknown";
        case Kind::Connected:
            // The metadata is dereferenced without a test, so a Connected status must be built
            // with metadata set.
            return "Connected(" + metadata_->debug() + ")";
    }
    return "";
}

std::string ConnectorError::display() const {
    switch (kind_) {
        case Kind::Timeout:
            return "timeout";
        case Kind::User:
            return "user error";
        case Kind::Io:
            return "io error";
        case Kind::Other:
            return "other";
    }
    return "";
}

std::string ConnectorError::debug() const {
    std::string kind;
    switch (kind_) {
        case Kind::Timeout:
            kind = "Timeout";
            break;
        case Kind::User:
            kind = "User";
            break;
        case Kind::Io:
            kind = "Io";
            break;
        case Kind::Other:
            // The optional retry kind is spelled out, so the text is Other(None) without one and
            // Other(Some(...)) with one.
            kind = "Other(" +
                   (retry_kind_ ? "Some(" + std::string(orv_kestro_types::retry::name(*retry_kind_)) + ")"
                                : std::string("None")) +
                   ")";
            break;
    }
    return "ConnectorError { kind: " + kind + ", source: " + detail::debug_of(source_) +
           ", connection: " + connection_.debug() + " }";
}

std::string HttpTimeoutError::display() const {
    return std::string(kind_) + " timeout occurred after " +
           orv_kestro_types::debug::duration_text(duration_);
}

std::string HttpTimeoutError::debug() const {
    return "HttpTimeoutError { kind: " + orv_kestro_types::debug::quoted(kind_) +
           ", duration: " + orv_kestro_types::debug::duration_text(duration_) + " }";
}

// Tests the error itself before its causes and stops at the first match. The chain must end in a
// null source, or the loop would not finish.
bool has_timed_out_cause(const Error& error) noexcept {
    for (const Error* e = &error; e != nullptr; e = e->source()) {
        if (e->is<TimedOutError>()) return true;
    }
    return false;
}

// Field name and details appear only for the first two kinds. The others give a fixed sentence,
// and their source is printed by debug().
std::string InputBuildError::display() const {
    switch (kind_) {
        case Kind::MissingField:
            return std::string(field_) + " was missing: " + details_;
        case Kind::InvalidField:
            return "invalid field in input: " + std::string(field_) + " (details: " + details_ + ")";
        case Kind::SerializationError:
            return "failed to serialize input";
        case Kind::Other:
            return "error during request construction";
    }
    return "";
}

std::string InputBuildError::debug() const {
    using orv_kestro_types::debug::quoted;
    // Field and details are quoted here, unlike in display(), so an empty string stays visible.
    std::string kind;
    switch (kind_) {
        case Kind::MissingField:
            kind = "MissingField { field: " + quoted(field_) + ", details: " + quoted(details_) + " }";
            break;
        case Kind::InvalidField:
            kind = "InvalidField { field: " + quoted(field_) + ", details: " + quoted(details_) + " }";
            break;
        case Kind::SerializationError:
            kind = "SerializationError(" + detail::debug_of(source_) + ")";
            break;
        case Kind::Other:
            kind = "Other(" + detail::debug_of(source_) + ")";
            break;
    }
    return "InputBuildError { kind: " + kind + " }";
}

// Joins the messages from the outermost error inwards, then adds the debug text of the outermost
// error only. Messages a, b and c with outer debug text D give "a: b: c (D)". The wrapped error
// must outlive this object's use.
std::string ErrorChainDisplay::to_string() const {
    std::string out = error_->display();
    for (const Error* cause = error_->source(); cause != nullptr; cause = cause->source()) {
        out += ": ";
        out += cause->display();
    }
    return out + " (" + error_->debug() + ")";
}

}  // namespace orv_kestro_runtime_api::client::result
