// Reading an operation's reply, the same for every service client: the request id goes to the debug
// log, a success status (200 to 299) is read as the output, any other as the operation's error.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_types/type_erasure.hpp"
#include "orv_types/request_id.hpp"

namespace orv_sdk_keyvorav2::client_template {

/// `read_output(status, headers, body)` gives the output or the operation's error;
/// `read_error(status, headers, body)` always gives the error. `target` is the operation's log target.
template <class ReadOutput, class ReadError>
orv_kestro_runtime_api::client::ser_de::OutputOrError deserialize_reply(
    const orv_kestro_runtime_api::http::Response& response, std::string_view target, ReadOutput&& read_output,
    ReadError&& read_error) {
    using orv_kestro_runtime_api::client::orchestrator::OrchestratorError;
    using orv_kestro_types::type_erasure::TypeErasedError;
    const auto* bytes = response.body().bytes();
    if (bytes == nullptr) orv_kestro_types::fatal("the response body is loaded before it is read");
    auto request_id = orv_types::request_id::request_id_from_headers(response.headers());
    ORV_DEBUG(target, "",
              orv_kestro_types::tracing::field(
                  "request_id",
                  request_id ? "Some(" + orv_kestro_types::debug::quoted(*request_id) + ")" : "None"));
    const std::string_view body = bytes->view();
    const std::uint16_t status = response.status().as_u16();
    if (status >= 200 && status <= 299) {
        auto out = read_output(status, response.headers(), body);
        if (out) return orv_kestro_types::type_erasure::TypeErasedBox(std::move(*out));
        return std::unexpected(OrchestratorError::operation(TypeErasedError(std::move(out.error()))));
    }
    return std::unexpected(
        OrchestratorError::operation(TypeErasedError(read_error(status, response.headers(), body))));
}

}  // namespace orv_sdk_keyvorav2::client_template
