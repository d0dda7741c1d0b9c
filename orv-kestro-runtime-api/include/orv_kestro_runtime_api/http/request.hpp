// Request: the SDK's HTTP request. An operation serializes its input into one, interceptors,
// the endpoint step and the signer change it, and the transport sends it after `try_into_http1x`.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "orv_kestro_runtime_api/http/error.hpp"
#include "orv_kestro_runtime_api/http/extensions.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_kestro_runtime_api/http/method.hpp"
#include "orv_kestro_runtime_api/http/uri.hpp"
#include "orv_kestro_types/body.hpp"

namespace orv_kestro_types::debug {
class Formatter;
}  // namespace orv_kestro_types::debug

namespace orv_kestro_runtime_api::http {

/// A request as the transport's HTTP machinery holds it: header values are bytes, not yet known
/// to be text.
struct NativeRequest {
    Method method = Method::get();
    Uri uri;
    orv_kestro_types::HeaderMap headers;
    orv_kestro_types::SdkBody body;
    Extensions extensions;
};

class Request {
public:
    /// GET "/" with an empty body.
    Request() = default;
    Request(Method method, Uri uri, orv_kestro_types::SdkBody body = {})
        : body_(std::move(body)), uri_(std::move(uri)), method_(std::move(method)) {}

    /// Fails with NonUtf8Header when a header value is not text.
    static std::expected<Request, HttpError> try_from_http1x(NativeRequest native);
    /// Hands method, URI, headers, body and extensions over to the transport's form.
    std::expected<NativeRequest, HttpError> try_into_http1x() &&;

    const orv_kestro_types::SdkBody& body() const noexcept { return body_; }
    orv_kestro_types::SdkBody& body() noexcept { return body_; }
    /// Moves the body out, leaving a Taken body in its place.
    orv_kestro_types::SdkBody take_body() { return std::exchange(body_, orv_kestro_types::SdkBody::taken()); }
    const Uri& uri() const noexcept { return uri_; }
    Uri& uri() noexcept { return uri_; }
    std::string_view method() const noexcept { return method_.as_str(); }
    const Method& method_value() const noexcept { return method_; }
    const Extensions& extensions() const noexcept { return extensions_; }
    Extensions& extensions() noexcept { return extensions_; }
    template <class T>
    void add_extension(T value) {
        extensions_.insert(std::move(value));
    }
    const Headers& headers() const noexcept { return headers_; }
    Headers& headers() noexcept { return headers_; }

    /// An independent copy with a fresh body and no extensions; nothing when the body cannot be
    /// rebuilt.
    std::optional<Request> try_clone() const;

    /// Request { body: ..., uri: ..., method: GET, extensions: Extensions, headers: ... }
    std::string debug() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    orv_kestro_types::SdkBody body_;
    Uri uri_;
    Method method_ = Method::get();
    Extensions extensions_;
    Headers headers_;
};

}  // namespace orv_kestro_runtime_api::http
