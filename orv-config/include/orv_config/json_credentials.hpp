// The JSON credentials document that the instance-metadata service and the container credentials
// endpoint both answer with, and the one-pass member reader beneath it (also used by the external
// credential process, whose document has other members). Pure functions: no state, no I/O, no
// logging.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/wiping_text.hpp"

namespace orv_kestro_json::deserialize {
struct JsonToken;
}

namespace orv_config::json_credentials {

/// The text is not a readable credentials document.
class JsonCredentialsError final : public orv_kestro_types::ErrorBase<JsonCredentialsError> {
public:
    enum class Kind : std::uint8_t { JsonError, MissingField, InvalidField, Other };

    /// "invalid JSON in response: {cause}"
    static JsonCredentialsError json_error(orv_kestro_types::BoxError cause);
    /// "Expected field `{field}` in response but it was missing"; `field` must be a program constant.
    static JsonCredentialsError missing_field(std::string_view field);
    /// "Invalid field in response: `{field}`. {err}"; `field` must be a program constant.
    static JsonCredentialsError invalid_field(std::string_view field, orv_kestro_types::BoxError err);
    /// The text alone.
    static JsonCredentialsError other(std::string text);

    Kind kind() const noexcept { return kind_; }
    /// The field of `MissingField` and `InvalidField`.
    std::string_view field() const noexcept { return field_; }

    std::string display() const override;
    /// `JsonError(..)`, `MissingField("..")`, `InvalidField { field: "..", err: .. }`, `Other("..")`.
    std::string debug() const override;
    /// The cause of `JsonError`, the `err` of `InvalidField`; none otherwise.
    const orv_kestro_types::Error* source() const noexcept override { return cause_.get(); }

private:
    JsonCredentialsError(Kind kind, std::string_view field, std::string text,
                         orv_kestro_types::BoxError cause)
        : kind_(kind), field_(field), text_(std::move(text)), cause_(std::move(cause)) {}
    Kind kind_;
    std::string_view field_;
    std::string text_;
    orv_kestro_types::BoxError cause_;
};

/// A member's text: a view of the document when the JSON string held no escape sequence, else the
/// unescaped copy, which is wiped when released.
class DocText {
public:
    static DocText borrowed(std::string_view text) { return DocText(text); }
    static DocText owned(std::string text) { return DocText(orv_kestro_types::WipingText(std::move(text))); }

    std::string_view view() const noexcept { return owned_ ? owned_->expose() : view_; }
    bool is_borrowed() const noexcept { return !owned_.has_value(); }

private:
    explicit DocText(std::string_view text) : view_(text) {}
    explicit DocText(orv_kestro_types::WipingText text) : owned_(std::move(text)) {}
    std::string_view view_;
    std::optional<orv_kestro_types::WipingText> owned_;
};

/// The document carries credentials. Borrowed texts live as long as the document text.
struct Refreshed {
    DocText access_key_id;
    DocText secret_access_key;
    DocText session_token;
    std::chrono::system_clock::time_point expiration;
    std::optional<DocText> account_id;
};

/// The document reports a failure code. The message is "no message" when the document has none.
struct Failure {
    DocText code;
    DocText message;
};

using CredentialsDocument = std::variant<Refreshed, Failure>;

/// Reads the credentials document. A code other than exactly "Success" (byte for byte, written
/// without escapes) makes it a `Failure`; otherwise "AccessKeyId", "SecretAccessKey", "Token" (or
/// "SessionToken") and "Expiration" (or "ExpiresAt", RFC 3339 ending in "Z") are required.
std::expected<CredentialsDocument, JsonCredentialsError> parse_json_credentials(std::string_view text);

/// Called for each member of the document's object, with the member's unescaped key and its value
/// token; the value is skipped whole afterwards, whatever the visitor did.
using MemberVisitor = std::function<std::expected<void, JsonCredentialsError>(
    std::string_view key, const orv_kestro_json::deserialize::JsonToken& value)>;

/// The structural core of both credentials documents: the text must be exactly one JSON object.
/// Fails with "invalid JSON in response: expected a JSON document starting with `{`", "expected
/// object key, found: ..." or "found more JSON tokens after completing parsing", or with the
/// tokenizer's error as `JsonError`. A visitor failure ends the reading with that failure.
std::expected<void, JsonCredentialsError> read_document_members(std::string_view text,
                                                                const MemberVisitor& visit);

/// ASCII-case-insensitive comparison of a document key with a member name.
bool key_matches(std::string_view key, std::string_view name) noexcept;

/// The text of a string value token: borrowed when it holds no escape sequence. An escape that does
/// not resolve is a `JsonError`.
std::expected<DocText, JsonCredentialsError> string_value(
    const orv_kestro_json::deserialize::JsonToken& value);

}  // namespace orv_config::json_credentials
