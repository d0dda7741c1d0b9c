/*
 * Makes the body of a GET response fail at its end when its size differs from the content-length
 * header. The work is split over two interceptor hooks: the one before transmission leaves a
 * marker in the config bag, and the one before deserialization looks for that marker, parses the
 * header and wraps the body in the counting body. The bag is the only link between the hooks, so
 * the first must have run on the same bag. A runtime plugin carries the interceptor into the
 * client's components.
 */
#include "orv_kestro_runtime/client/http/body/content_length_enforcement.hpp"

#include <limits>

#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::http::body::content_length_enforcement {

namespace {

constexpr std::string_view kContentLengthEnforcementTarget =
    "orv_kestro_runtime::client::http::body::content_length_enforcement";
using orv_kestro_types::BoxError;

// Responses that by their status carry no body: informational, 204 No Content, 304 Not Modified.
// Their content-length describes the representation, not this message.
bool status_has_no_body(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

orv_kestro_runtime_api::client::Fallible EnforceContentLengthInterceptor::read_before_transmit(
    const orv_kestro_runtime_api::client::interceptors::BeforeTransmitView& ctx,
    const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&,
    orv_kestro_types::config_bag::ConfigBag& cfg) const {
    if (ctx.request().method() == "GET") cfg.interceptor_state().put(EnableContentLengthEnforcement{});
    return {};
}

orv_kestro_runtime_api::client::Fallible EnforceContentLengthInterceptor::modify_before_deserialization(
    orv_kestro_runtime_api::client::interceptors::BeforeDeserializationViewMut& ctx,
    const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&,
    orv_kestro_types::config_bag::ConfigBag& cfg) const {
    // No marker means the request was not a GET, and its response body stays as it is.
    if (cfg.load<EnableContentLengthEnforcement>() == nullptr) return {};
    auto& response = ctx.response_mut();
    if (status_has_no_body(response.status().as_u16())) return {};
    const auto values = response.headers().get_all("content-length");
    if (values.empty()) {
        ORV_TRACE(kContentLengthEnforcementTarget,
                  "No content length header was set. Will not validate content length");
        return {};
    }
    // Several header values count as an error even when they agree. The empty case has already
    // returned, so front() is reached with exactly one value.
    std::expected<std::uint64_t, BoxError> length =
        values.size() > 1 ? std::unexpected(orv_kestro_types::box_message(
                                "Found multiple content length headers. This is invalid"))
                          : parse_content_length(values.front());
    // An unusable header does not fail the call: the hook logs a warning and succeeds, and the
    // body goes on without a length check.
    if (!length) {
        ORV_WARN(kContentLengthEnforcementTarget,
                 "could not parse content length from content-length header. This header will be ignored",
                 orv_kestro_types::tracing::field("err", length.error()->debug()));
        return {};
    }
    ORV_TRACE(kContentLengthEnforcementTarget, "Wrapping response body in content-length enforcement.",
              orv_kestro_types::tracing::field("expected_length", *length));
    // The body is taken out of the response, wrapped and put back. Nothing is read here, so a
    // mismatch shows up later, as an error from reading the wrapped body.
    response.body() = enforce_content_length(response.take_body(), *length);
    return {};
}

// The builder is made once and held as const. runtime_components returns a reference into it,
// which callers may use only while something still owns the builder, as this plugin does.
EnforceContentLengthRuntimePlugin::EnforceContentLengthRuntimePlugin()
    : components_(std::make_shared<
                  const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder>(
          orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder("EnforceContentLength")
              .with_interceptor(orv_kestro_runtime_api::client::interceptors::SharedInterceptor(
                  EnforceContentLengthInterceptor())))) {}

orv_kestro_runtime_api::client::runtime_plugin::BuilderRef
EnforceContentLengthRuntimePlugin::runtime_components(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder&) const {
    return *components_;
}

}  // namespace orv_kestro_runtime::client::http::body::content_length_enforcement
