/*
 * Finds the request ID in a response's headers and copies it into error metadata.
 */
#include "orv_types/request_id.hpp"

#include <string>

namespace orv_types::request_id {

std::optional<std::string_view> request_id_from_headers(
    const orv_kestro_runtime_api::http::Headers& headers) {
    // Presence decides, not content: an empty first header still wins over the second.
    if (auto id = headers.get("x-vlrn-requestid")) return id;
    return headers.get("x-vlr-request-id");
}

orv_kestro_types::error_metadata::ErrorMetadataBuilder& apply_request_id(
    orv_kestro_types::error_metadata::ErrorMetadataBuilder& builder,
    const orv_kestro_runtime_api::http::Headers& headers) {
    // Without either header the builder comes back unchanged.
    if (const auto id = request_id_from_headers(headers)) builder.custom("orv_request_id", std::string(*id));
    return builder;
}

}  // namespace orv_types::request_id
