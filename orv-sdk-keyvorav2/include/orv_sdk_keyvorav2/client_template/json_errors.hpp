// Reading a JSON 1.1 error reply, the same for every service client: the error code (header
// "x-vlrn-errortype", else the body's "code", else its "__type", cut to the bare name) and message
// ("message", "Message" or "errorMessage"); the message member of a modelled error shape; and the
// error of an operation whose modelled errors carry only a message.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_kestro_types/error_metadata.hpp"
#include "orv_types/request_id.hpp"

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

/// The error of an error reply for an operation whose shapes carry only a message (see
/// `ShapedOperationError` and `MessageShape`): unreadable metadata or a shape body that cannot be
/// read is Unhandled with the reader's error; no code is Unhandled with the metadata as source; a
/// code no shape has is the generic error. The request id joins the metadata; the shape's message
/// is its body's `message_member`, else the metadata's message.
template <class Error>
Error read_message_shape_error(const orv_kestro_runtime_api::http::Headers& headers, std::string_view body,
                               std::string_view message_member = "Message") {
    using orv_kestro_json::deserialize::DeserializeError;
    using orv_kestro_types::error_metadata::ErrorMetadata;
    auto builder = parse_error_metadata(body, headers);
    if (!builder) return Error::unhandled(std::make_unique<DeserializeError>(std::move(builder.error())));
    if (auto id = orv_types::request_id::request_id_from_headers(headers)) {
        builder->custom("orv_request_id", std::string(*id));
    }
    ErrorMetadata meta = std::move(*builder).build();
    if (!meta.code()) return Error::unhandled(std::make_unique<ErrorMetadata>(std::move(meta)));
    const auto kind = Error::Shape::kind_for_code(*meta.code());
    if (!kind) return Error::generic(std::move(meta));
    auto message = read_error_shape_message(body, message_member);
    if (!message) return Error::unhandled(std::make_unique<DeserializeError>(std::move(message.error())));
    if (!*message) *message = meta.message();
    return Error(typename Error::Shape(*kind, std::move(*message), std::move(meta)));
}

}  // namespace orv_sdk_keyvorav2::client_template
