// Moving a request onto a resolved endpoint, and the error values of endpoint resolution.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_runtime_api/http/uri.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_http::endpoint {

using orv_kestro_runtime_api::http::Uri;
using orv_kestro_runtime_api::http::UriError;

/// An endpoint resolver's failure: a message and an optional cause.
class ResolveEndpointError final : public orv_kestro_types::ErrorBase<ResolveEndpointError> {
public:
    explicit ResolveEndpointError(std::string message) : message_(std::move(message)) {}
    /// Replaces (and releases) any earlier cause; null clears it.
    ResolveEndpointError&& with_source(orv_kestro_types::BoxError source) && {
        source_ = std::move(source);
        return std::move(*this);
    }
    const std::string& message() const noexcept { return message_; }
    std::string display() const override { return message_; }
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    std::string message_;
    orv_kestro_types::BoxError source_;
};

class InvalidEndpointError final : public orv_kestro_types::ErrorBase<InvalidEndpointError> {
public:
    enum class Kind : std::uint8_t {
        EndpointMustHaveScheme,
        FailedToConstructAuthority,
        FailedToConstructUri
    };

    static InvalidEndpointError endpoint_must_have_scheme() {
        return InvalidEndpointError(Kind::EndpointMustHaveScheme, {}, {});
    }
    static InvalidEndpointError failed_to_construct_authority(std::string authority, UriError source) {
        return InvalidEndpointError(Kind::FailedToConstructAuthority, std::move(authority),
                                    std::move(source));
    }
    static InvalidEndpointError failed_to_construct_uri(UriError source) {
        return InvalidEndpointError(Kind::FailedToConstructUri, {}, std::move(source));
    }

    Kind kind() const noexcept { return kind_; }
    /// The authority text that failed (`FailedToConstructAuthority`).
    const std::string& authority() const noexcept { return authority_; }
    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_ ? &*source_ : nullptr; }

private:
    InvalidEndpointError(Kind kind, std::string authority, std::optional<UriError> source)
        : kind_(kind), authority_(std::move(authority)), source_(std::move(source)) {}
    Kind kind_;
    std::string authority_;
    std::optional<UriError> source_;
};

/// A host prefix (for example a label and a dot) put directly in front of the endpoint's authority.
/// Validated where it is created (the service clients' host-label checks).
struct EndpointPrefix {
    std::string prefix;
    std::string_view as_str() const noexcept { return prefix; }
};

/// Takes scheme and authority (with the optional prefix) from the endpoint and joins the endpoint's
/// path with the request's path and query. On failure the request URI is left unchanged.
std::expected<void, InvalidEndpointError> apply_endpoint(Uri& request_uri, const Uri& endpoint,
                                                         const std::optional<EndpointPrefix>& prefix);

}  // namespace orv_kestro_http::endpoint
