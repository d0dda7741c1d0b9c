/*
 * Reads error details out of JSON response bodies with a pull tokenizer. parse_error_metadata
 * gathers a generic code and message and lets a header decide the code, while
 * read_error_shape_message fetches one named string member. Both look only at members of the
 * top-level object, skip values they do not need, and reject tokens left after that object. They
 * are independent passes, each with its own token reader over the body.
 */
#include "orv_sdk_keyvorav2/client_template/json_errors.hpp"

namespace orv_sdk_keyvorav2::client_template {
namespace {

namespace de = orv_kestro_json::deserialize;
using Kind = de::JsonToken::Kind;

// A reader error counts as not being at the end, so callers report malformed trailing input as
// extra tokens.
bool at_end(de::PeekableTokens& tokens) {
    auto after = tokens.next();
    return after && !*after;
}

}  // namespace

std::string found_token_text(const std::optional<de::JsonToken>& token) {
    return "expected object key or end object, found: " +
           (token ? "Some(" + token->debug() + ")" : std::string("None"));
}

// The order of the cuts matters: "Foo:x#y" becomes "Foo", whereas cutting at the hash first would
// give "y". A code such as "ns#Foo:x" loses both ends and becomes "Foo". The result is a view into
// the argument's characters, so it must not outlive them.
std::string_view sanitize_error_code(std::string_view code) noexcept {
    if (auto colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
    if (auto hash = code.find('#'); hash != std::string_view::npos) code = code.substr(hash + 1);
    return code;
}

std::expected<orv_kestro_types::error_metadata::ErrorMetadataBuilder, de::DeserializeError>
parse_error_metadata(std::string_view body, const orv_kestro_runtime_api::http::Headers& headers) {
    std::optional<std::string> body_code;
    std::optional<std::string> body_type;
    std::optional<std::string> message;
    de::PeekableTokens tokens(body);
    auto first = tokens.next();
    if (!first) return std::unexpected(std::move(first.error()));
    // A first token other than an object start, or no token at all, is not an error here; the code
    // can then still come from the header.
    if (*first && (**first).kind == Kind::StartObject) {
        for (;;) {
            auto t = tokens.next();
            if (!t) return std::unexpected(std::move(t.error()));
            if (*t && (**t).kind == Kind::EndObject) break;
            if (!*t || (**t).kind != Kind::ObjectKey)
                return std::unexpected(de::DeserializeError::custom("expected object key or end object"));
            const std::string_view key = (**t).text.as_escaped_str();
            // The value is only peeked at, so the json_skip_value call below consumes it whether
            // or not it was stored.
            const auto& value = tokens.peek();
            if (value && *value && (**value).kind == Kind::ValueString) {
                std::optional<std::string>* slot =
                    key == "code"                                                     ? &body_code
                    : key == "__type"                                                 ? &body_type
                    : (key == "message" || key == "Message" || key == "errorMessage") ? &message
                                                                                      : nullptr;
                if (slot) {
                    auto text = (**value).text.to_unescaped();
                    if (!text)
                        return std::unexpected(
                            de::DeserializeError::unescape_failed(std::move(text.error())));
                    *slot = std::string(text->view());
                }
            }
            if (auto r = de::json_skip_value(tokens); !r) return std::unexpected(std::move(r.error()));
        }
        if (!at_end(tokens))
            return std::unexpected(
                de::DeserializeError::custom("found more JSON tokens after completing parsing"));
    }
    // Precedence for the code is the header, then "code", then "__type".
    std::optional<std::string> code = body_code ? body_code : body_type;
    if (auto header = headers.get("x-vlrn-errortype")) code = std::string(*header);
    orv_kestro_types::error_metadata::ErrorMetadataBuilder builder;
    if (code) builder.code(std::string(sanitize_error_code(*code)));
    if (message) builder.message(std::move(*message));
    return builder;
}

std::expected<std::optional<std::string>, de::DeserializeError> read_error_shape_message(
    std::string_view body, std::string_view member) {
    // An empty body reads as an object without members, which gives no message rather than an
    // error.
    if (body.empty()) body = "{}";
    de::PeekableTokens tokens(body);
    if (auto r = de::expect_start_object(tokens.next()); !r) return std::unexpected(std::move(r.error()));
    std::optional<std::string> message;
    for (;;) {
        auto t = tokens.next();
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t && (**t).kind == Kind::EndObject) break;
        if (!*t || (**t).kind != Kind::ObjectKey)
            return std::unexpected(de::DeserializeError::custom(found_token_text(*t)));
        auto key = (**t).text.to_unescaped();
        if (!key) return std::unexpected(de::DeserializeError::unescape_failed(std::move(key.error())));
        if (key->view() == member) {
            auto v = de::expect_string_or_null(tokens.next());
            if (!v) return std::unexpected(std::move(v.error()));
            // A null clears an earlier value, so for duplicate members the last one wins.
            if (!*v) {
                message.reset();
                continue;
            }
            auto text = (**v).to_unescaped();
            if (!text) return std::unexpected(de::DeserializeError::unescape_failed(std::move(text.error())));
            message = std::string(text->view());
        } else if (auto r = de::json_skip_value(tokens); !r) {
            return std::unexpected(std::move(r.error()));
        }
    }
    if (!at_end(tokens))
        return std::unexpected(
            de::DeserializeError::custom("found more JSON tokens after completing parsing"));
    return message;
}

}  // namespace orv_sdk_keyvorav2::client_template
