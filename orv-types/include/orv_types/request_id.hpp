// The request id a service returns with a response, for error messages and support requests.
#pragma once

#include <optional>
#include <string_view>

#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_kestro_types/error_metadata.hpp"

namespace orv_types::request_id {

/// The value of "x-vlrn-requestid", else of "x-vlr-request-id", else nothing (borrowed from the headers).
std::optional<std::string_view> request_id_from_headers(const orv_kestro_runtime_api::http::Headers& headers);

/// Adds the response's request id to an error's metadata as the extra "orv_request_id"; without one
/// the builder is left unchanged.
orv_kestro_types::error_metadata::ErrorMetadataBuilder& apply_request_id(
    orv_kestro_types::error_metadata::ErrorMetadataBuilder& builder,
    const orv_kestro_runtime_api::http::Headers& headers);

}  // namespace orv_types::request_id
