/*
 * Turns the IMDS client's failures into text and hands out what caused them. Each error class has
 * a display() wording for people and a debug() form that names the kind and, where there is one,
 * nests the cause. ImdsError is the centre: its factories wrap a cause in one alternative of a
 * variant, and the accessors and printers then branch on that alternative. Causes are owned by the
 * error, so the pointers it returns are borrowed from it.
 */
#include "orv_config/imds/client/error.hpp"

#include "orv_kestro_types/debug.hpp"

namespace orv_config::imds::client::error {

// The switch has no default, and Forbidden leaves it to reach the final return. An enumerator
// without a case of its own would therefore also be named "Forbidden"; display() below behaves the
// same way.
std::string_view kind_name(TokenError::Kind kind) noexcept {
    switch (kind) {
        case TokenError::Kind::InvalidToken:
            return "InvalidToken";
        case TokenError::Kind::NoTtl:
            return "NoTtl";
        case TokenError::Kind::InvalidTtl:
            return "InvalidTtl";
        case TokenError::Kind::InvalidParameters:
            return "InvalidParameters";
        case TokenError::Kind::Forbidden:
            break;
    }
    return "Forbidden";
}

std::string TokenError::display() const {
    switch (kind_) {
        case Kind::InvalidToken:
            return "invalid token";
        case Kind::NoTtl:
            return "token response did not contain a TTL header";
        case Kind::InvalidTtl:
            return "the returned TTL was invalid";
        case Kind::InvalidParameters:
            return "invalid request parameters. This indicates an SDK bug.";
        case Kind::Forbidden:
            break;
    }
    return "request forbidden: IMDS is disabled or the caller has insufficient permissions.";
}

std::string TokenError::debug() const { return "TokenError { kind: " + std::string(kind_name(kind_)) + " }"; }

std::string InnerImdsError::display() const {
    return kind_ == Kind::BadStatus ? "failing status code returned from IMDS"
                                    : "IMDS did not return valid UTF-8";
}

std::string InnerImdsError::debug() const { return kind_ == Kind::BadStatus ? "BadStatus" : "InvalidUtf8"; }

ImdsError ImdsError::failed_to_load_token(TokenFailure failure) {
    return ImdsError(TokenKind{std::make_unique<TokenFailure>(std::move(failure))});
}

ImdsError ImdsError::error_response(orv_kestro_runtime_api::http::Response raw) {
    return ImdsError(ResponseKind{std::make_unique<orv_kestro_runtime_api::http::Response>(std::move(raw))});
}

ImdsError ImdsError::io_error(BoxError source) { return ImdsError(IoKind{std::move(source)}); }

ImdsError ImdsError::unexpected(BoxError source) { return ImdsError(UnexpectedKind{std::move(source)}); }

// Null for every other kind, so callers check kind() before they dereference. The pointer stays
// owned by this error and must not outlive it.
const TokenFailure* ImdsError::token_failure() const noexcept {
    const auto* kind = std::get_if<TokenKind>(&value_);
    return kind ? kind->source.get() : nullptr;
}

const orv_kestro_runtime_api::http::Response* ImdsError::response() const noexcept {
    const auto* kind = std::get_if<ResponseKind>(&value_);
    return kind ? kind->raw.get() : nullptr;
}

// Moves the cause out and leaves the kind as it was. Afterwards a token error holds a null source,
// which debug() would dereference, so treat the error as spent. A response error has no underlying
// error and gives null.
BoxError ImdsError::into_source() && noexcept {
    // The numbers are positions in the variant: 0 token, 1 response, 2 IO, 3 unexpected.
    // Reordering its alternatives would silently change the switches here and in display(),
    // debug() and source().
    switch (value_.index()) {
        case 0:
            return std::move(std::get<0>(value_).source);
        case 1:
            return nullptr;
        case 2:
            return std::move(std::get<2>(value_).source);
        default:
            return std::move(std::get<3>(value_).source);
    }
}

std::string ImdsError::display() const {
    switch (value_.index()) {
        case 0:
            return "failed to load IMDS session token";
        case 1: {
            const auto& raw = *std::get<1>(value_).raw;
            // The response's whole debug text follows the code, so a 500 reads "error response
            // from IMDS (code: 500). " and then the dump.
            return "error response from IMDS (code: " + std::to_string(raw.status().as_u16()) + "). " +
                   raw.debug();
        }
        case 2:
            return "an IO error occurred communicating with IMDS";
        default:
            return "an unexpected error occurred communicating with IMDS";
    }
}

std::string ImdsError::debug() const {
    // IO and unexpected errors may carry a null source, which prints as "None".
    const auto of = [](const Error* e) { return e ? e->debug() : std::string("None"); };
    switch (value_.index()) {
        case 0:
            return "FailedToLoadToken(FailedToLoadToken { source: " + std::get<0>(value_).source->debug() +
                   " })";
        case 1:
            return "ErrorResponse(ErrorResponse { raw: " + std::get<1>(value_).raw->debug() + " })";
        case 2:
            return "IoError(IoError { source: " + of(std::get<2>(value_).source.get()) + " })";
        default:
            return "Unexpected(Unexpected { source: " + of(std::get<3>(value_).source.get()) + " })";
    }
}

// Borrowing counterpart of into_source(): the cause stays owned by this error.
const Error* ImdsError::source() const noexcept {
    switch (value_.index()) {
        case 0:
            return std::get<0>(value_).source.get();
        case 1:
            return nullptr;
        case 2:
            return std::get<2>(value_).source.get();
        default:
            return std::get<3>(value_).source.get();
    }
}

std::string InvalidEndpointMode::display() const {
    return "`" + mode_ + "` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]";
}

std::string InvalidEndpointMode::debug() const {
    return "InvalidEndpointMode { mode: " + orv_kestro_types::debug::quoted(mode_) + " }";
}

std::string BuildError::display() const {
    return kind_ == Kind::InvalidEndpointMode ? "failed to build IMDS client: invalid endpoint mode"
                                              : "failed to build IMDS client: invalid URI";
}

std::string BuildError::debug() const {
    // Without a source, a URI failure prints as "BuildError { kind: InvalidEndpointUri(None) }".
    const std::string inner = source_ ? source_->debug() : std::string("None");
    return std::string("BuildError { kind: ") +
           (kind_ == Kind::InvalidEndpointMode ? "InvalidEndpointMode(" : "InvalidEndpointUri(") + inner +
           ") }";
}

}  // namespace orv_config::imds::client::error
