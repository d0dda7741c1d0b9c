// The errors of the instance-metadata client: the session-token request's own error, the "get"
// operation's error, the error every metadata request ends in (ImdsError) and the failure to find
// the endpoint (BuildError).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_config::imds::client::error {

using orv_kestro_types::BoxError;
using orv_kestro_types::Error;
using orv_kestro_types::ErrorBase;

/// What went wrong with the reply to the session-token request. No source.
class TokenError final : public ErrorBase<TokenError> {
public:
    enum class Kind { InvalidToken, NoTtl, InvalidTtl, InvalidParameters, Forbidden };

    explicit TokenError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string display() const override;
    /// TokenError { kind: NoTtl }
    std::string debug() const override;

private:
    Kind kind_;
};
std::string_view kind_name(TokenError::Kind kind) noexcept;

/// The "get" operation's own error: a failing status or a body that is not UTF-8. Prints its bare
/// kind name; no source.
class InnerImdsError final : public ErrorBase<InnerImdsError> {
public:
    enum class Kind { BadStatus, InvalidUtf8 };

    explicit InnerImdsError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string display() const override;
    std::string debug() const override;

private:
    Kind kind_;
};

/// The envelope of a failed session-token request.
using TokenFailure =
    orv_kestro_runtime_api::client::result::ServiceCallError<TokenError,
                                                             orv_kestro_runtime_api::http::Response>;

/// How a metadata request failed, as the providers see it.
class ImdsError final : public ErrorBase<ImdsError> {
public:
    enum class Kind { FailedToLoadToken, ErrorResponse, IoError, Unexpected };

    /// The session token could not be obtained; the source is the token request's envelope.
    static ImdsError failed_to_load_token(TokenFailure failure);
    /// The service answered with a status outside 200..=299.
    static ImdsError error_response(orv_kestro_runtime_api::http::Response raw);
    static ImdsError io_error(BoxError source);
    static ImdsError unexpected(BoxError source);

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    /// The token request's envelope of FailedToLoadToken, else null.
    const TokenFailure* token_failure() const noexcept;
    /// The response of ErrorResponse, else null.
    const orv_kestro_runtime_api::http::Response* response() const noexcept;
    /// The carried failure as one owned error (null for ErrorResponse).
    BoxError into_source() && noexcept;

    /// "failed to load IMDS session token", "error response from IMDS (code: 404). Response {..}",
    /// "an IO error occurred communicating with IMDS", "an unexpected error occurred communicating
    /// with IMDS".
    std::string display() const override;
    /// The kind with its context: FailedToLoadToken(FailedToLoadToken { source: .. }).
    std::string debug() const override;
    /// The carried failure; none for ErrorResponse.
    const Error* source() const noexcept override;

private:
    struct TokenKind {
        std::unique_ptr<TokenFailure> source;
    };
    struct ResponseKind {
        std::unique_ptr<orv_kestro_runtime_api::http::Response> raw;
    };
    struct IoKind {
        BoxError source;
    };
    struct UnexpectedKind {
        BoxError source;
    };
    template <class V>
    explicit ImdsError(V v) : value_(std::move(v)) {}
    std::variant<TokenKind, ResponseKind, IoKind, UnexpectedKind> value_;
};

/// A text that is not an endpoint mode. No source.
class InvalidEndpointMode final : public ErrorBase<InvalidEndpointMode> {
public:
    explicit InvalidEndpointMode(std::string mode) : mode_(std::move(mode)) {}
    const std::string& mode() const noexcept { return mode_; }
    /// "`ipv5` is not a valid endpoint mode. Valid values are [`IPv4`, `IPv6`]"
    std::string display() const override;
    /// InvalidEndpointMode { mode: "ipv5" }
    std::string debug() const override;

private:
    std::string mode_;
};

/// The endpoint of a metadata request could not be determined.
class BuildError final : public ErrorBase<BuildError> {
public:
    enum class Kind { InvalidEndpointMode, InvalidEndpointUri };

    static BuildError invalid_endpoint_mode(InvalidEndpointMode source) {
        return BuildError(Kind::InvalidEndpointMode,
                          std::make_unique<InvalidEndpointMode>(std::move(source)));
    }
    static BuildError invalid_endpoint_uri(BoxError source) {
        return BuildError(Kind::InvalidEndpointUri, std::move(source));
    }

    Kind kind() const noexcept { return kind_; }
    /// "failed to build IMDS client: invalid endpoint mode" / "... invalid URI"
    std::string display() const override;
    /// BuildError { kind: InvalidEndpointUri(..) }
    std::string debug() const override;
    const Error* source() const noexcept override { return source_.get(); }

private:
    BuildError(Kind kind, BoxError source) : kind_(kind), source_(std::move(source)) {}
    Kind kind_;
    BoxError source_;
};

}  // namespace orv_config::imds::client::error
