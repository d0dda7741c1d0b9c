/*
 * Turns a `CreateTokenInput` into the JSON request and a reply into either a `CreateTokenOutput`
 * or a `CreateTokenError`. The serializer sizes and writes the body first, then builds the request
 * around it. The deserializer passes two readers to the shared reply template: one for success
 * bodies and one that reads error metadata, picks a modelled shape by its code and fills it from
 * the same body. Both readers walk the top-level object key by key with the same helpers, skip
 * unknown keys and refuse anything after the closing brace. Secrets go into wiping texts, and the
 * debug output puts a fixed mark in their place.
 */
#include "orv_sdk_ssooidc/operation/create_token.hpp"

#include "orv_kestro_json/serialize.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sdk_keyvorav2/client_template/json_errors.hpp"
#include "orv_sdk_keyvorav2/client_template/reply.hpp"
#include "orv_types/request_id.hpp"

namespace orv_sdk_ssooidc::operation::create_token {
namespace {

namespace de = orv_kestro_json::deserialize;
namespace http = orv_kestro_runtime_api::http;
using TokenKind = de::JsonToken::Kind;
using ShapeKind = CreateTokenErrorShape::Kind;

constexpr std::string_view kCreateTokenTarget = "orv_sdk_ssooidc::operation::create_token";
// Printed in place of a secret whatever its state, so debug text shows neither its length nor
// whether it was set.
constexpr std::string_view kSensitive = "*** Sensitive Data Redacted ***";

// The rows must stand in the order of the `Kind` enumerators, because `name()` uses the
// enumerator's value as the index. For example, `ExpiredTokenException` has value 2 and is row 2.
// A kind added in the middle of the enumeration needs its row at the same place.
constexpr std::pair<ShapeKind, std::string_view> kShapeNames[] = {
    {ShapeKind::AccessDeniedException, "AccessDeniedException"},
    {ShapeKind::AuthorizationPendingException, "AuthorizationPendingException"},
    {ShapeKind::ExpiredTokenException, "ExpiredTokenException"},
    {ShapeKind::InternalServerException, "InternalServerException"},
    {ShapeKind::InvalidClientException, "InvalidClientException"},
    {ShapeKind::InvalidGrantException, "InvalidGrantException"},
    {ShapeKind::InvalidRequestException, "InvalidRequestException"},
    {ShapeKind::InvalidScopeException, "InvalidScopeException"},
    {ShapeKind::SlowDownException, "SlowDownException"},
    {ShapeKind::UnauthorizedClientException, "UnauthorizedClientException"},
    {ShapeKind::UnsupportedGrantTypeException, "UnsupportedGrantTypeException"},
};

std::string optional_text_debug(const std::optional<std::string>& v) {
    return orv_kestro_types::debug::to_string(v);
}

// True only when the tokenizer succeeds and has no token left. A tokenizer error after the object
// therefore also counts as trailing content, and the readers report it with the same message.
bool at_end(de::PeekableTokens& tokens) {
    auto after = tokens.next();
    return after && !*after;
}

// The first token must open an object; a token of another kind is named by its offset.
std::expected<void, de::DeserializeError> expect_object_start(de::TokenResult token) {
    // Three cases are kept apart: a tokenizer error is passed on unchanged, a wrong token gets its
    // offset, and the end of the input gets the message without an offset.
    if (!token) return std::unexpected(std::move(token.error()));
    if (*token && (**token).kind == TokenKind::StartObject) return {};
    auto error = de::DeserializeError::custom("expected StartObject");
    if (*token) return std::unexpected(std::move(error).with_offset((**token).offset.value));
    return std::unexpected(std::move(error));
}

de::DeserializeError unescape_error(orv_kestro_json::EscapeError e) {
    return de::DeserializeError::unescape_failed(std::move(e));
}

// A string or null value for `slot`: null clears it, a string is unescaped into it.
template <class Slot, class Make>
std::expected<void, de::DeserializeError> read_text_or_null(de::PeekableTokens& tokens, Slot& slot,
                                                            Make make) {
    // Takes exactly one value token, so the caller must have consumed the key already. When a key
    // occurs twice the last value wins: a string followed by null leaves the slot empty.
    auto value = de::expect_string_or_null(tokens.next());
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) {
        slot.reset();
        return {};
    }
    auto text = (**value).to_unescaped();
    // The slot is assigned only after unescaping has succeeded, so a bad escape leaves its earlier
    // value in place.
    if (!text) return std::unexpected(unescape_error(std::move(text.error())));
    slot = make(std::move(*text));
    return {};
}

// Both makers end the dependence on the tokenizer's text, which may be only a view into the reply
// body.
auto as_string = [](orv_kestro_types::Cow text) { return std::move(text).into_owned(); };
// An owned unescaping buffer is taken over and wiped by the wiping text.
auto as_secret = [](orv_kestro_types::Cow text) {
    return text.is_borrowed() ? WipingText(text.view()) : WipingText(std::move(text).into_owned());
};

// Makes every block of the string's storage wiped when the body lets it go.
orv_kestro_types::Bytes wiped_bytes(std::string text) {
    return orv_kestro_types::Bytes::wiped_on_release(std::move(text));
}

}  // namespace

// ---- reasons

AccessDeniedReason AccessDeniedReason::from_wire(std::string_view text) {
    // The remaining members are braced in declaration order, so a known value leaves `unknown`
    // empty. This matters for the defaulted equality, which compares both members.
    if (text == "HARL_AccessDeniedException") return {Value::HarlAccessDenied, {}};
    return {Value::Unknown, {std::string(text)}};
}

void AccessDeniedReason::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    if (value == Value::HarlAccessDenied) {
        f.write_str("HarlAccessDenied");
        return;
    }
    // The wire text is quoted, so an unrecognised `X` prints as Unknown(UnknownVariantValue("X")).
    f.write_str("Unknown(UnknownVariantValue(" + orv_kestro_types::debug::quoted(unknown.value) + "))");
}

// Tests the four known wire texts by exact comparison. Any other text, the empty one included,
// becomes `Unknown` and keeps its spelling for the debug output.
InvalidRequestReason InvalidRequestReason::from_wire(std::string_view text) {
    if (text == "HARL_DisabledException") return {Value::HarlDisabledKey, {}};
    if (text == "HARL_InvalidKeyUsageException") return {Value::HarlInvalidKeyUsage, {}};
    if (text == "HARL_InvalidStateException") return {Value::HarlInvalidState, {}};
    if (text == "HARL_NotFoundException") return {Value::HarlKeyNotFound, {}};
    return {Value::Unknown, {std::string(text)}};
}

void InvalidRequestReason::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    switch (value) {
        case Value::HarlDisabledKey:
            f.write_str("HarlDisabledKey");
            return;
        case Value::HarlInvalidKeyUsage:
            f.write_str("HarlInvalidKeyUsage");
            return;
        case Value::HarlInvalidState:
            f.write_str("HarlInvalidState");
            return;
        case Value::HarlKeyNotFound:
            f.write_str("HarlKeyNotFound");
            return;
        // Leaves the switch for the shared line below. With no default label, a compiler that
        // warns about unhandled enumerators can point out a newly added value here.
        case Value::Unknown:
            break;
    }
    f.write_str("Unknown(UnknownVariantValue(" + orv_kestro_types::debug::quoted(unknown.value) + "))");
}

// ---- errors

std::optional<ShapeKind> CreateTokenErrorShape::kind_for_code(std::string_view code) noexcept {
    // The comparison is exact, so a code with a prefix or other letter case finds no kind and
    // `parse_create_token_error` makes a generic error of it.
    for (const auto& [kind, name] : kShapeNames)
        if (code == name) return kind;
    return std::nullopt;
}

std::string_view CreateTokenErrorShape::name() const noexcept {
    return kShapeNames[static_cast<std::size_t>(kind_)].second;
}

// Empty for another kind, and also when the body had no reason or a null one. A reason that is
// present but not recognised gives a value of `Unknown` instead, so callers can tell the two
// apart.
std::optional<AccessDeniedReason> CreateTokenErrorShape::access_denied_reason() const {
    if (kind_ != Kind::AccessDeniedException || !reason_text) return std::nullopt;
    return AccessDeniedReason::from_wire(*reason_text);
}

std::optional<InvalidRequestReason> CreateTokenErrorShape::invalid_request_reason() const {
    if (kind_ != Kind::InvalidRequestException || !reason_text) return std::nullopt;
    return InvalidRequestReason::from_wire(*reason_text);
}

std::string CreateTokenErrorShape::display() const {
    // With the message "wait", a `SlowDownException` displays as "SlowDownException: wait". A
    // message that is set but empty still adds the colon and space.
    std::string out(name());
    if (message) out += ": " + *message;
    return out;
}

std::string CreateTokenErrorShape::debug() const {
    std::string out = std::string(name()) + " { error: " + optional_text_debug(error);
    // The reason is printed through the kind's own enumeration and only for the two kinds that
    // carry one; the other nine show no such field, not even an empty one.
    if (kind_ == Kind::AccessDeniedException)
        out += ", reason: " + orv_kestro_types::debug::to_string(access_denied_reason());
    if (kind_ == Kind::InvalidRequestException)
        out += ", reason: " + orv_kestro_types::debug::to_string(invalid_request_reason());
    out += ", error_description: " + optional_text_debug(error_description) +
           ", message: " + optional_text_debug(message) + ", meta: " + meta.debug() + " }";
    return out;
}

// Writes into `shape` as it goes, so a failure can leave some fields set. The caller drops the
// shape in that case.
std::expected<void, de::DeserializeError> read_error_shape_json(std::string_view body,
                                                                CreateTokenErrorShape& shape) {
    if (body.empty()) body = "{}";
    de::PeekableTokens tokens(body);
    if (auto r = expect_object_start(tokens.next()); !r) return std::unexpected(std::move(r.error()));
    for (;;) {
        auto t = tokens.next();
        if (!t) return std::unexpected(std::move(t.error()));
        // This brace can only be the outer object's: nested objects are consumed whole by the skip
        // below, and the text reader accepts no object as a value.
        if (*t && (**t).kind == TokenKind::EndObject) break;
        // Reaching the end of the input here means the object was never closed, and is refused
        // like a token of the wrong kind.
        if (!*t || (**t).kind != TokenKind::ObjectKey)
            return std::unexpected(
                de::DeserializeError::custom(orv_sdk_keyvorav2::client_template::found_token_text(*t)));
        auto key = (**t).text.to_unescaped();
        if (!key) return std::unexpected(unescape_error(std::move(key.error())));
        const std::string_view k = key->view();
        std::expected<void, de::DeserializeError> read;
        if (k == "error") {
            read = read_text_or_null(tokens, shape.error, as_string);
        } else if (k == "error_description") {
            read = read_text_or_null(tokens, shape.error_description, as_string);
        } else if (k == "Message") {
            read = read_text_or_null(tokens, shape.message, as_string);
        } else if (k == "reason" && shape.has_reason()) {
            // Depends on the kind given to the shape's constructor. For a kind without a reason,
            // this key falls through to the skip like an unknown one.
            read = read_text_or_null(tokens, shape.reason_text, as_string);
        } else {
            // The value has to be consumed even when nobody wants it, or the next round would meet
            // it where a key is expected.
            read = de::json_skip_value(tokens);
        }
        if (!read) return std::unexpected(std::move(read.error()));
    }
    if (!at_end(tokens))
        return std::unexpected(
            de::DeserializeError::custom("found more JSON tokens after completing parsing"));
    return {};
}

// Classifies in steps: metadata first, then the code, then the kind, and last the kind's own
// fields. Unreadable metadata, a missing code or an unreadable shape ends in `unhandled`, while a
// code with no modelled kind ends in `generic` with its metadata. The status has no part in the
// choice.
CreateTokenError parse_create_token_error(std::uint16_t, const http::Headers& headers,
                                          std::string_view body) {
    auto builder = orv_sdk_keyvorav2::client_template::parse_error_metadata(body, headers);
    if (!builder)
        return CreateTokenError::unhandled(
            std::make_unique<de::DeserializeError>(std::move(builder.error())));
    // The request id comes from the headers and must be added before `build()` consumes the
    // builder. Every later outcome that keeps the metadata then carries it.
    if (auto id = orv_types::request_id::request_id_from_headers(headers)) {
        builder->custom("orv_request_id", std::string(*id));
    }
    ErrorMetadata meta = std::move(*builder).build();
    if (!meta.code()) return CreateTokenError::unhandled(std::make_unique<ErrorMetadata>(std::move(meta)));
    // Copied now because `meta` is moved into the shape before the fallback below needs the
    // message.
    const std::optional<std::string> generic_message = meta.message();
    const auto kind = CreateTokenErrorShape::kind_for_code(*meta.code());
    if (!kind) return CreateTokenError::generic(std::move(meta));
    CreateTokenErrorShape shape(*kind);
    // On failure the reader's error becomes the source, and the metadata gathered so far does not
    // go with it.
    if (auto read = read_error_shape_json(body, shape); !read)
        return CreateTokenError::unhandled(std::make_unique<de::DeserializeError>(std::move(read.error())));
    shape.meta = std::move(meta);
    // The body's own "Message" takes precedence; the metadata's message fills in only when that
    // key was absent or null.
    if (!shape.message) shape.message = generic_message;
    return CreateTokenError(std::move(shape));
}

// ---- input, output and the wire

void CreateTokenInput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("CreateTokenInput")
        .field("client_id", client_id)
        .field("client_secret", kSensitive)
        .field("grant_type", grant_type)
        .field("device_code", device_code)
        .field("code", code)
        .field("refresh_token", kSensitive)
        .field("scope", scope)
        .field("redirect_uri", redirect_uri)
        .field("code_verifier", kSensitive)
        .finish();
}

void CreateTokenOutput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("CreateTokenOutput")
        .field("access_token", kSensitive)
        .field("token_type", token_type)
        .field("expires_in", expires_in)
        .field("refresh_token", kSensitive)
        .field("id_token", kSensitive)
        .field("_request_id", _request_id)
        .finish();
}

orv_kestro_types::SdkBody create_token_body(const CreateTokenInput& input) {
    // Sized for the worst case (every byte escaped as \u00XX), so the text never grows: a grown-out
    // buffer holding a secret would be freed unwiped.
    std::size_t bound = 16;
    // Six bytes per input byte cover the longest escape, and 32 cover the member's key, quotes,
    // colon and comma. The longest key, with 12 letters, needs 18 of them. A client id of 10 bytes
    // adds 92, taking the bound from 16 to 108. The initial 16 holds the outer braces and the
    // scope array's key and brackets, 13 bytes at most.
    auto add = [&](std::size_t n) { bound += 6 * n + 32; };
    for (const auto* t :
         {&input.client_id, &input.grant_type, &input.device_code, &input.code, &input.redirect_uri})
        if (*t) add((*t)->size());
    for (const auto* t : {&input.client_secret, &input.refresh_token, &input.code_verifier})
        if (*t) add((*t)->size());
    if (input.scope)
        for (const auto& s : *input.scope) add(s.size());
    std::string out;
    // Must come before the writer's first byte. A member added to the body below also has to be
    // counted in the bound above, or the buffer could grow while it holds a secret.
    out.reserve(bound);
    orv_kestro_json::serialize::JsonObjectWriter object(out);
    // Unset members are left out rather than written as null. The writes follow the alphabetical
    // order of the JSON names, so a new member belongs at its sorted place.
    if (input.client_id) object.key("clientId").string(*input.client_id);
    if (input.client_secret) object.key("clientSecret").string(input.client_secret->expose());
    if (input.code) object.key("code").string(*input.code);
    if (input.code_verifier) object.key("codeVerifier").string(input.code_verifier->expose());
    if (input.device_code) object.key("deviceCode").string(*input.device_code);
    if (input.grant_type) object.key("grantType").string(*input.grant_type);
    if (input.redirect_uri) object.key("redirectUri").string(*input.redirect_uri);
    if (input.refresh_token) object.key("refreshToken").string(input.refresh_token->expose());
    // A scope that is set but empty is still sent, as "scope":[]; only an unset one is omitted.
    if (input.scope) {
        auto array = object.key("scope").start_array();
        for (const auto& s : *input.scope) array.value().string(s);
        array.finish();
    }
    // Closes the object, and so must precede the move of `out`, which the writer still refers to.
    object.finish();
    return orv_kestro_types::SdkBody::from_bytes(wiped_bytes(std::move(out)));
}

std::expected<http::Request, BoxError> CreateTokenRequestSerializer::serialize_input(
    api::ser_de::Input input, orv_kestro_types::config_bag::ConfigBag&) const {
    // The input arrives type-erased. Another type here is a wiring mistake between operation and
    // serializer, not a caller's error, so it is fatal instead of being returned.
    auto typed = std::move(input).downcast<CreateTokenInput>();
    if (!typed) orv_kestro_types::fatal("correct type");
    // Only the path is set here; the request has no host at this point.
    auto uri = http::Uri::parse("/token");
    if (!uri) orv_kestro_types::fatal("valid request");
    orv_kestro_types::SdkBody body = create_token_body(*typed);
    // Read before the body is moved into the request below.
    const auto length = body.content_length();
    http::Request request(http::Method::post(), std::move(*uri), std::move(body));
    auto& headers = request.headers();
    // Defaults: only where the request has none yet (nothing here stores header settings that
    // would suppress them).
    if (!headers.contains_key("content-type")) {
        if (auto r = headers.insert("content-type", "application/json"); !r)
            orv_kestro_types::fatal("valid request");
    }
    // Written only when the body reports a length. A 57-byte body gives "57".
    if (length && !headers.contains_key("content-length")) {
        if (auto r = headers.insert("content-length", std::to_string(*length)); !r)
            orv_kestro_types::fatal("valid request");
    }
    return request;
}

std::expected<CreateTokenOutput, CreateTokenError> read_create_token_output(std::string_view body,
                                                                            const http::Headers& headers) {
    // Gives every failure the same form: an unhandled error that owns the reader's error as its
    // source.
    auto fail = [](de::DeserializeError e) {
        return std::unexpected(
            CreateTokenError::unhandled(std::make_unique<de::DeserializeError>(std::move(e))));
    };
    // An empty success body yields an output with no tokens and an `expires_in` of 0, not an
    // error.
    if (body.empty()) body = "{}";
    de::PeekableTokens tokens(body);
    if (auto r = expect_object_start(tokens.next()); !r) return fail(std::move(r.error()));
    CreateTokenOutput out;
    std::optional<std::int32_t> expires_in;
    // The same loop as in `read_error_shape_json`, but each error goes through `fail`. `out` is
    // returned only from the end, so a late failure never hands out a partly filled output.
    for (;;) {
        auto t = tokens.next();
        if (!t) return fail(std::move(t.error()));
        if (*t && (**t).kind == TokenKind::EndObject) break;
        if (!*t || (**t).kind != TokenKind::ObjectKey)
            return fail(
                de::DeserializeError::custom(orv_sdk_keyvorav2::client_template::found_token_text(*t)));
        auto key = (**t).text.to_unescaped();
        if (!key) return fail(unescape_error(std::move(key.error())));
        const std::string_view k = key->view();
        std::expected<void, de::DeserializeError> read;
        if (k == "accessToken") {
            read = read_text_or_null(tokens, out.access_token, as_secret);
        } else if (k == "tokenType") {
            read = read_text_or_null(tokens, out.token_type, as_string);
        } else if (k == "refreshToken") {
            read = read_text_or_null(tokens, out.refresh_token, as_secret);
        } else if (k == "idToken") {
            read = read_text_or_null(tokens, out.id_token, as_secret);
        } else if (k == "expiresIn") {
            // The offset has to be peeked before the number is consumed, since the conversion
            // error below reports it. If the peek finds an error or no token the offset is 0.
            const std::size_t at = tokens.peek() && *tokens.peek() ? (**tokens.peek()).offset.value : 0;
            auto number = de::expect_number_or_null(tokens.next());
            if (!number) return fail(std::move(number.error()));
            if (!*number) {
                // A null undoes an earlier "expiresIn", just as it clears a text slot.
                expires_in.reset();
                continue;
            }
            auto value = (*number)->try_into<std::int32_t>();
            // A number that does not convert to 32 bits fails the whole reply, tokens included,
            // rather than being cut to fit.
            if (!value) return fail(de::DeserializeError::invalid_number(at));
            expires_in = *value;
        } else {
            read = de::json_skip_value(tokens);
        }
        if (!read) return fail(std::move(read.error()));
    }
    if (!at_end(tokens))
        return fail(de::DeserializeError::custom("found more JSON tokens after completing parsing"));
    // The output's field is not optional, so an absent or null lifetime cannot be told from a sent
    // 0.
    out.expires_in = expires_in.value_or(0);
    // The id is taken from the headers alone; a body key of that name would be skipped.
    if (auto id = orv_types::request_id::request_id_from_headers(headers)) out._request_id = std::string(*id);
    return out;
}

api::ser_de::OutputOrError CreateTokenResponseDeserializer::deserialize_nonstreaming(
    const http::Response& response) const {
    // Both readers have to accept the same three arguments, so the lambda takes the status and
    // drops it.
    return tmpl::deserialize_reply(
        response, kCreateTokenTarget,
        [](std::uint16_t, const http::Headers& headers, std::string_view body) {
            return read_create_token_output(body, headers);
        },
        parse_create_token_error);
}

}  // namespace orv_sdk_ssooidc::operation::create_token
