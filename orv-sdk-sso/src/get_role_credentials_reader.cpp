// The reply side of GetRoleCredentials: the success reader, the error dispatch and the error texts.
#include <cmath>
#include <limits>

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sdk_keyvorav2/client_template/json_errors.hpp"
#include "orv_sdk_keyvorav2/client_template/reply.hpp"
#include "orv_sdk_sso/operation/get_role_credentials.hpp"
#include "orv_types/request_id.hpp"

namespace orv_sdk_sso::operation::get_role_credentials {
namespace {

namespace de = orv_kestro_json::deserialize;
namespace http = orv_kestro_runtime_api::http;
namespace tmpl = orv_sdk_keyvorav2::client_template;
using TokenKind = de::JsonToken::Kind;
// The result of each reader below; a failure travels up unchanged until the public reader wraps
// it.
template <class T>
using Read = std::expected<T, de::DeserializeError>;

// Consumes exactly one token. JSON null becomes an empty optional, while "" stays a present, empty
// string. The text is copied out, so the result does not depend on the body buffer.
Read<std::optional<std::string>> sso_string_or_null(de::PeekableTokens& tokens) {
    auto v = de::expect_string_or_null(tokens.next());
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::optional<std::string>();
    auto text = (**v).to_unescaped();
    if (!text) return std::unexpected(de::DeserializeError::unescape_failed(std::move(text.error())));
    return std::optional<std::string>(std::string(text->view()));
}

// A number that a signed 64-bit integer holds: integers within range; a float converted with
// saturation and kept only when it converts back to itself (so fractions fail, 2^63 saturates).
Read<std::int64_t> sso_i64(const orv_kestro_types::Number& number) {
    using Limits = std::numeric_limits<std::int64_t>;
    if (const auto* p = std::get_if<orv_kestro_types::Number::PosInt>(&number.value())) {
        // 9223372036854775807 is the largest integer accepted; one more is refused here instead of
        // wrapping to a negative number in the cast.
        if (p->value > static_cast<std::uint64_t>(Limits::max()))
            return std::unexpected(
                de::DeserializeError::custom("expected i64, found an unsigned integer out of range"));
        return static_cast<std::int64_t>(p->value);
    }
    if (const auto* n = std::get_if<orv_kestro_types::Number::NegInt>(&number.value())) return n->value;
    const double f = std::get<orv_kestro_types::Number::Float>(number.value()).value;
    std::int64_t converted = 0;
    // NaN and the two bounds are handled before the cast, because converting a double outside the
    // target's range is undefined behaviour.
    if (std::isnan(f)) {
        converted = 0;
    } else if (f >= 0x1p63) {
        converted = Limits::max();
    } else if (f <= -0x1p63) {
        converted = Limits::min();
    } else {
        converted = static_cast<std::int64_t>(f);
    }
    // The round trip decides. 1.5 becomes 1 and is refused; 1e300 saturates to the maximum, which
    // converts back to 2^63 and differs, so it is refused too; 1704114000000.0 comes back equal
    // and is accepted.
    if (std::isnan(f) || static_cast<double>(converted) != f)
        return std::unexpected(
            de::DeserializeError::custom("expected i64, found a float that is not an integer"));
    return converted;
}

// Call it after the root object has closed: only the end of the input is accepted, so "{} {}"
// fails.
Read<void> sso_trailing(de::PeekableTokens& tokens) {
    auto after = tokens.next();
    if (!after) return std::unexpected(std::move(after.error()));
    if (*after)
        return std::unexpected(
            de::DeserializeError::custom("found more JSON tokens after completing parsing"));
    return {};
}

// Walks the members of the object whose start was read; `member(key)` reads one value and answers
// false for a key it does not know (that value is skipped).
template <class Member>
Read<void> sso_members(de::PeekableTokens& tokens, Member&& member) {
    // Each round reads one key and must leave its value fully consumed, either by the callback or
    // by the skip; otherwise the next token would be taken for a key.
    for (;;) {
        auto t = tokens.next();
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t && (**t).kind == TokenKind::EndObject) return {};
        // An empty token means the input ended inside the object, which is an error just like a
        // token of the wrong kind.
        if (!*t || (**t).kind != TokenKind::ObjectKey)
            return std::unexpected(de::DeserializeError::custom(tmpl::found_token_text(*t)));
        auto key = (**t).text.to_unescaped();
        if (!key) return std::unexpected(de::DeserializeError::unescape_failed(std::move(key.error())));
        // The view points into `key`, so a callback must not keep it beyond its own call.
        auto known = member(key->view());
        if (!known) return std::unexpected(std::move(known.error()));
        if (!*known) {
            if (auto r = de::json_skip_value(tokens); !r) return std::unexpected(std::move(r.error()));
        }
    }
}

Read<std::optional<types::RoleCredentials>> sso_role_credentials(de::PeekableTokens& tokens) {
    auto first = tokens.next();
    if (!first) return std::unexpected(std::move(first.error()));
    // An explicit null gives the same result as a reply without the member: no credentials and no
    // error.
    if (*first && (**first).kind == TokenKind::ValueNull) return std::optional<types::RoleCredentials>();
    if (!*first || (**first).kind != TokenKind::StartObject)
        return std::unexpected(de::DeserializeError::custom("expected start object or null"));
    types::RoleCredentials out;
    // The start of the object is already consumed, as sso_members requires. No member is
    // mandatory, so "{}" yields a record with empty fields and expiration 0.
    auto members = sso_members(tokens, [&](std::string_view key) -> Read<bool> {
        if (key == "accessKeyId") {
            auto v = sso_string_or_null(tokens);
            if (!v) return std::unexpected(std::move(v.error()));
            out.access_key_id = std::move(*v);
            return true;
        }
        if (key == "secretAccessKey" || key == "sessionToken") {
            auto v = sso_string_or_null(tokens);
            if (!v) return std::unexpected(std::move(v.error()));
            auto& slot = key == "secretAccessKey" ? out.secret_access_key : out.session_token;
            // Cleared first so that the last of repeated keys wins: a "sessionToken" with text
            // followed by one with null ends up empty.
            slot.reset();
            if (*v) slot.emplace(std::move(**v));
            return true;
        }
        if (key == "expiration") {
            auto number = de::expect_number_or_null(tokens.next());
            if (!number) return std::unexpected(std::move(number.error()));
            if (!*number) {
                // Set explicitly, since an earlier "expiration" in the same object may have stored
                // another number.
                out.expiration = 0;
                return true;
            }
            auto value = sso_i64(**number);
            if (!value) return std::unexpected(std::move(value.error()));
            out.expiration = *value;
            return true;
        }
        return false;
    });
    if (!members) return std::unexpected(std::move(members.error()));
    return std::optional<types::RoleCredentials>(std::move(out));
}

Read<GetRoleCredentialsOutput> sso_output(std::string_view body) {
    // An empty body is read as an empty object, so it succeeds with no credentials; callers must
    // check role_credentials even on success.
    if (body.empty()) body = "{}";
    de::PeekableTokens tokens(body);
    if (auto r = de::expect_start_object(tokens.next()); !r) return std::unexpected(std::move(r.error()));
    GetRoleCredentialsOutput out;
    auto members = sso_members(tokens, [&](std::string_view key) -> Read<bool> {
        if (key != "roleCredentials") return false;
        auto credentials = sso_role_credentials(tokens);
        if (!credentials) return std::unexpected(std::move(credentials.error()));
        // A repeated "roleCredentials" replaces the whole earlier record; the two are not merged.
        out.role_credentials = std::move(*credentials);
        return true;
    });
    if (!members) return std::unexpected(std::move(members.error()));
    if (auto r = sso_trailing(tokens); !r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace

std::expected<GetRoleCredentialsOutput, GetRoleCredentialsError> read_get_role_credentials_output(
    const http::Headers& headers, std::string_view body) {
    auto out = sso_output(body);
    if (!out) {
        // The parser's error becomes the source of an Unhandled error without a code, which
        // displays as plain "unhandled error".
        return std::unexpected(GetRoleCredentialsError::unhandled(
            std::make_unique<de::DeserializeError>(std::move(out.error()))));
    }
    // The request id comes from the headers, not from the JSON, and its absence does not fail the
    // call.
    if (auto id = orv_types::request_id::request_id_from_headers(headers))
        out->_request_id = std::string(*id);
    return std::move(*out);
}

GetRoleCredentialsError read_get_role_credentials_error(const http::Headers& headers, std::string_view body) {
    return tmpl::read_message_shape_error<GetRoleCredentialsError>(headers, body, "message");
}

api::ser_de::OutputOrError GetRoleCredentialsResponseDeserializer::deserialize_nonstreaming(
    const http::Response& response) const {
    // The shared routine picks the success or the error reader; both ignore the status they are
    // given, because that choice has already been made.
    return tmpl::deserialize_reply(
        response, kOperationTarget,
        [](std::uint16_t, const http::Headers& headers, std::string_view body) {
            return read_get_role_credentials_output(headers, body);
        },
        [](std::uint16_t, const http::Headers& headers, std::string_view body) {
            return read_get_role_credentials_error(headers, body);
        });
}

}  // namespace orv_sdk_sso::operation::get_role_credentials
