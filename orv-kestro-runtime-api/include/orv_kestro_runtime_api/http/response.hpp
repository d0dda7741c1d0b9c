#pragma once

#include <expected>
#include <string>

#include "orv_kestro_runtime_api/http/error.hpp"
#include "orv_kestro_runtime_api/http/extensions.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_kestro_runtime_api/http/status_code.hpp"
#include "orv_kestro_types/body.hpp"

namespace orv_kestro_types::debug {
class Formatter;
}  // namespace orv_kestro_types::debug

namespace orv_kestro_runtime_api::http {

/// A response as the transport's HTTP machinery hands it over (the status already checked with
/// StatusCode::try_from, header values still bytes).
struct NativeResponse {
    StatusCode status;
    orv_kestro_types::HeaderMap headers;
    orv_kestro_types::SdkBody body;
    Extensions extensions;
};

/// Marker extension: the response answers an operation whose output is sensitive, so its debug
/// form prints the body as "*** Sensitive Data Redacted ***" (an error that keeps the raw response
/// must not show new secrets when it is printed).
struct SensitiveBody {};

class Response {
public:
    explicit Response(StatusCode status, orv_kestro_types::SdkBody body = {})
        : status_(status), body_(std::move(body)) {}

    /// Fails with NonUtf8Header (naming the header) when a header value is not text; the native
    /// body is dropped then.
    static std::expected<Response, HttpError> try_from_http1x(NativeResponse native);

    StatusCode status() const noexcept { return status_; }
    void set_status(StatusCode status) noexcept { status_ = status; }
    const Headers& headers() const noexcept { return headers_; }
    Headers& headers() noexcept { return headers_; }
    const orv_kestro_types::SdkBody& body() const noexcept { return body_; }
    orv_kestro_types::SdkBody& body() noexcept { return body_; }
    /// Moves the body out, leaving a Taken body in its place.
    orv_kestro_types::SdkBody take_body() { return std::exchange(body_, orv_kestro_types::SdkBody::taken()); }
    const Extensions& extensions() const noexcept { return extensions_; }
    Extensions& extensions() noexcept { return extensions_; }

    /// Response { status: StatusCode(200), headers: ..., body: ..., extensions: Extensions }
    std::string debug() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    StatusCode status_;
    Headers headers_;
    orv_kestro_types::SdkBody body_;
    Extensions extensions_;
};

}  // namespace orv_kestro_runtime_api::http
