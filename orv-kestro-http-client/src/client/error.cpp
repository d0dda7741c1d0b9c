/*
 * Gives transport errors their text and sorts failed requests into the ConnectorError kinds that
 * callers act on. classify_transport_error owns the boxed error, searches its chain of causes with
 * find_in_chain and returns at the first rule that fits, so the order of the tests is part of the
 * result.
 */
#include "orv_kestro_http_client/client/error.hpp"

#include <cstdio>

#include "error_chain.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::client::error {

namespace {

constexpr std::string_view kErrorTarget = "orv_kestro_http_client::client::error";
using orv_kestro_runtime_api::client::result::ErrorChainDisplay;
using orv_kestro_types::retry::ErrorKind;

// With no default case, compilers that check enum switches can report a kind added later; the
// final return serves values outside the enumerators.
std::string_view kind_name(ProtocolError::Kind kind) {
    switch (kind) {
        case ProtocolError::Kind::User:
            return "User";
        case ProtocolError::Kind::Canceled:
            return "Canceled";
        case ProtocolError::Kind::ChannelClosed:
            return "ChannelClosed";
        case ProtocolError::Kind::IncompleteMessage:
            return "IncompleteMessage";
        case ProtocolError::Kind::Io:
            return "Io";
        case ProtocolError::Kind::Parse:
            return "Parse";
        case ProtocolError::Kind::Http2:
            return "Http2";
    }
    return "Parse";
}

}  // namespace

std::string IoError::debug() const {
    return "IoError { code: " + std::to_string(code_.value()) + ", message: \"" + code_.message() + "\" }";
}

std::string ProtocolError::display() const {
    std::string text;
    switch (kind_) {
        case Kind::User:
            text = "error from the request body";
            break;
        case Kind::Canceled:
            text = "request canceled";
            break;
        case Kind::ChannelClosed:
            text = "connection closed";
            break;
        case Kind::IncompleteMessage:
            text = "connection closed before message completed";
            break;
        case Kind::Io:
            text = "connection error";
            break;
        case Kind::Parse:
            text = "invalid HTTP response";
            break;
        case Kind::Http2:
            text = "http2 error";
            break;
    }
    // A Parse error with the detail "response head too large" reads "invalid HTTP response
    // (response head too large)".
    if (!detail_.empty()) text += " (" + detail_ + ")";
    return text;
}

std::string ProtocolError::debug() const {
    std::string out = "ProtocolError { kind: ";
    out += kind_name(kind_);
    if (!detail_.empty()) out += ", detail: \"" + detail_ + "\"";
    if (source_) out += ", source: " + source_->debug();
    return out + " }";
}

std::string PoolError::debug() const {
    std::string out = kind_ == Kind::Connect ? "PoolError { kind: Connect" : "PoolError { kind: Other";
    if (source_) out += ", source: " + source_->debug();
    return out + " }";
}

std::string Http2Error::display() const {
    // A 32-bit code takes at most 11 bytes: "0x", eight digits and the terminating null. Code 8 on
    // a reset stream gives "stream reset, code 0x8".
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", code_);
    return std::string(go_away_ ? "connection refused by GOAWAY, code " : "stream reset, code ") + code;
}

ConnectorError classify_transport_error(BoxError error) {
    // Time-outs are tested first, so they win over whatever error wraps them.
    if (orv_kestro_runtime_api::client::result::has_timed_out_cause(*error)) {
        return ConnectorError::timeout(std::move(error));
    }
    // Looks at the outermost error alone: one that is already classified passes through with its
    // kind unchanged, not wrapped again.
    if (error->is<ConnectorError>()) return std::move(*orv_kestro_types::downcast_box<ConnectorError>(error));
    // p points into the chain that error owns, so it must be read before error is moved away.
    if (const ProtocolError* p = find_in_chain<ProtocolError>(error.get())) {
        if (find_in_chain<ProtocolTimeout>(p->source()) != nullptr)
            return ConnectorError::timeout(std::move(error));
        switch (p->kind()) {
            case ProtocolError::Kind::Canceled:
            case ProtocolError::Kind::ChannelClosed:
                return ConnectorError::io(std::move(error));
            // Decided before the search for an IoError: a request body that failed on its own I/O
            // must not count as a connection failure.
            case ProtocolError::Kind::User:
                return ConnectorError::user(std::move(error));
            default:
                break;
        }
        if (find_in_chain<IoError>(p) != nullptr) return ConnectorError::io(std::move(error));
        // The peer closed before the response was whole and no IoError explains it; the transient
        // kind marks the failure as retryable.
        if (p->kind() == ProtocolError::Kind::IncompleteMessage) {
            return ConnectorError::other(std::move(error), ErrorKind::TransientError);
        }
        // Under REFUSED_STREAM the peer has not processed the request, so it is reported like a
        // lost connection, as is a GOAWAY. Other reset codes fall through to the warning and get
        // no retry kind.
        if (const Http2Error* h2 = find_in_chain<Http2Error>(p);
            h2 != nullptr && (h2->is_go_away() || h2->code() == Http2Error::kRefusedStream)) {
            return ConnectorError::io(std::move(error));
        }
        ORV_WARN(kErrorTarget,
                 "HTTP machinery error not recognized; if this error should be retried, please file an issue",
                 orv_kestro_types::tracing::field("err", ErrorChainDisplay(*p).to_string()));
        return ConnectorError::other(std::move(error), std::nullopt);
    }
    // Reached only when the chain holds no ProtocolError: a failed connect that wraps one follows
    // the rules above. A pool error of another kind counts as I/O only with an IoError beneath it.
    if (const PoolError* c = find_in_chain<PoolError>(error.get())) {
        if (c->kind() == PoolError::Kind::Connect || find_in_chain<IoError>(c) != nullptr) {
            return ConnectorError::io(std::move(error));
        }
    }
    return ConnectorError::other(std::move(error), std::nullopt);
}

}  // namespace orv_kestro_http_client::client::error
