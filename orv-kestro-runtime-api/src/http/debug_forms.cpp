// The HTTP values print through the common debug formatter with the forms their debug() builds.
#include "orv_kestro_runtime_api/client/connection.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api {

// Each definition hands the formatter one finished string, so debug_fmt() and debug() give the
// same text, and a change to a type's printed form belongs in its debug().
void http::Uri::debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(debug()); }
void http::HeaderValue::debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(debug()); }
void http::Headers::debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(debug()); }
void http::StatusCode::debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(debug()); }
void http::Extensions::debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(debug()); }
void http::Request::debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(debug()); }
// Response::debug() prints a fixed marker for the body when the extensions hold SensitiveBody, so
// going through it keeps the redaction here too. Writing the body directly would bypass that.
void http::Response::debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(debug()); }
void client::connection::ConnectionMetadata::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.write_str(debug());
}
void client::connection::CaptureKestroConnection::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.write_str(debug());
}

}  // namespace orv_kestro_runtime_api
