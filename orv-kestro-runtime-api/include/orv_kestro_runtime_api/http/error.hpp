// HttpError: the one error type of the SDK's HTTP values (conversions, header and status checks,
// endpoint updates). Its display is the kind's fixed text; the detail is in its source.
#pragma once

#include <optional>
#include <string>

#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/utf8.hpp"

namespace orv_kestro_runtime_api::http {

enum class HttpErrorKind {
    InvalidExtensions,
    InvalidHeaderName,
    InvalidHeaderValue,
    InvalidStatusCode,
    InvalidUri,
    InvalidUriParts,
    MissingAuthority,
    MissingScheme,
    NonUtf8Header,
};

/// A header value that is not UTF-8.
struct NonUtf8Header {
    orv_kestro_types::Utf8Error error;
    /// The value's bytes.
    std::string value;
    /// Present when the value came from a whole header map.
    std::optional<std::string> name;

    /// "header `{name}={value}` contains non-UTF8 octet at index {valid_up_to}"
    std::string display() const;
    std::string debug() const;
};

class HttpError final : public orv_kestro_types::ErrorBase<HttpError> {
public:
    static HttpError invalid_extensions() { return HttpError(HttpErrorKind::InvalidExtensions, nullptr); }
    static HttpError invalid_header_name(orv_kestro_types::BoxError source) {
        return HttpError(HttpErrorKind::InvalidHeaderName, std::move(source));
    }
    static HttpError invalid_header_value(orv_kestro_types::BoxError source) {
        return HttpError(HttpErrorKind::InvalidHeaderValue, std::move(source));
    }
    static HttpError invalid_status_code() { return HttpError(HttpErrorKind::InvalidStatusCode, nullptr); }
    static HttpError invalid_uri(orv_kestro_types::BoxError source) {
        return HttpError(HttpErrorKind::InvalidUri, std::move(source));
    }
    static HttpError invalid_uri_parts(orv_kestro_types::BoxError source) {
        return HttpError(HttpErrorKind::InvalidUriParts, std::move(source));
    }
    static HttpError missing_authority() { return HttpError(HttpErrorKind::MissingAuthority, nullptr); }
    static HttpError missing_scheme() { return HttpError(HttpErrorKind::MissingScheme, nullptr); }
    static HttpError non_utf8_header(NonUtf8Header header);

    HttpErrorKind kind() const noexcept { return kind_; }
    /// The record of a NonUtf8Header error, else null.
    const NonUtf8Header* non_utf8_header() const noexcept { return header_ ? &*header_ : nullptr; }

    std::string display() const override;
    /// HttpError { kind: InvalidUri, source: Some(...) }
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    HttpError(HttpErrorKind kind, orv_kestro_types::BoxError source)
        : kind_(kind), source_(std::move(source)) {}
    HttpErrorKind kind_;
    orv_kestro_types::BoxError source_;
    std::optional<NonUtf8Header> header_;
};

/// The kind's name as its debug form prints it ("InvalidUri").
std::string_view kind_name(HttpErrorKind kind) noexcept;

}  // namespace orv_kestro_runtime_api::http
