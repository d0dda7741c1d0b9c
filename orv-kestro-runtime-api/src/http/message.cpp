/*
 * Converts requests and responses from their native HTTP/1.x forms, turns requests back again, and
 * prints both. Headers are the part that can be refused on the way in, since try_from_native()
 * checks every value for UTF-8; the other parts are moved across as they are.
 */
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"

namespace orv_kestro_runtime_api::http {

std::expected<Request, HttpError> Request::try_from_http1x(NativeRequest native) {
    auto headers = Headers::try_from_native(std::move(native.headers));
    // The headers are checked before the message is built, so a bad value means that no Request
    // exists at all.
    if (!headers) return std::unexpected(std::move(headers.error()));
    Request request(std::move(native.method), std::move(native.uri), std::move(native.body));
    request.headers_ = std::move(*headers);
    request.extensions_ = std::move(native.extensions);
    return request;
}

// Callable only on an rvalue, because the members are moved out and the request is spent
// afterwards.
std::expected<NativeRequest, HttpError> Request::try_into_http1x() && {
    // One representation of headers and extensions is kept, so nothing here can fail; the result
    // type stays fallible for the transport's sake.
    return NativeRequest{std::move(method_), std::move(uri_), std::move(headers_).into_native(),
                         std::move(body_), std::move(extensions_)};
}

std::optional<Request> Request::try_clone() const {
    std::optional<orv_kestro_types::SdkBody> body = body_.try_clone();
    // A body that cannot be duplicated makes the whole clone fail.
    if (!body) return std::nullopt;
    Request copy(method_, uri_, std::move(*body));
    // Headers are copied but extensions are not, so the clone starts with empty ones and callers
    // must add again what they need.
    copy.headers_ = headers_;
    return copy;
}

std::string Request::debug() const {
    return "Request { body: " + body_.debug() + ", uri: " + uri_.debug() +
           ", method: " + std::string(method_.as_str()) + ", extensions: " + extensions_.debug() +
           ", headers: " + headers_.debug() + " }";
}

std::expected<Response, HttpError> Response::try_from_http1x(NativeResponse native) {
    auto headers = Headers::try_from_native(std::move(native.headers));
    if (!headers) return std::unexpected(std::move(headers.error()));
    Response response(native.status, std::move(native.body));
    response.headers_ = std::move(*headers);
    response.extensions_ = std::move(native.extensions);
    return response;
}

std::string Response::debug() const {
    // The presence of SensitiveBody in the extensions is what hides the body, so the marker must
    // be set before the response is printed.
    const std::string body = extensions_.get<SensitiveBody>() != nullptr
                                 ? std::string("\"*** Sensitive Data Redacted ***\"")
                                 : body_.debug();
    return "Response { status: " + status_.debug() + ", headers: " + headers_.debug() + ", body: " + body +
           ", extensions: " + extensions_.debug() + " }";
}

}  // namespace orv_kestro_runtime_api::http
