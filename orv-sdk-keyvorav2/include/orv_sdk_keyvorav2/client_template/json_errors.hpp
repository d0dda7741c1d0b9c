// Reading a JSON 1.1 error reply, the same for every service client: the error code (header
// "x-vlrn-errortype", else the body's "code", else its "__type", cut to the bare name) and message
// ("message", "Message" or "errorMessage"); and the message member of a modelled error shape.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_kestro_types/error_metadata.hpp"

namespace orv_sdk_keyvorav2::client_template {

/// What precedes the first ':', then what follows the first '#'.
std::string_view sanitize_error_code(std::string_view code) noexcept;

/// The error metadata of an error reply; a body that is empty or no object gives neither code nor
/// message. Member names are compared as written (escapes not resolved).
std::expected<orv_kestro_types::error_metadata::ErrorMetadataBuilder,
              orv_kestro_json::deserialize::DeserializeError>
parse_error_metadata(std::string_view body, const orv_kestro_runtime_api::http::Headers& headers);

/// The message member of a modelled error shape's body ("Message" unless the service spells it
/// otherwise; an empty body reads as "{}"); null or absent gives nothing. Member names are compared
/// unescaped and exactly.
std::expected<std::optional<std::string>, orv_kestro_json::deserialize::DeserializeError>
read_error_shape_message(std::string_view body, std::string_view member = "Message");

/// "expected object key or end object, found: None" or "..., found: Some(<token>)".
std::string found_token_text(const std::optional<orv_kestro_json::deserialize::JsonToken>& token);

}  // namespace orv_sdk_keyvorav2::client_template
