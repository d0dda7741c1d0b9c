// The reply readers of both operations: success documents into outputs, error envelopes into the
// operations' typed errors. Malformed or truncated documents are errors, never shorter replies.
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_types/primitive.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_types/type_erasure.hpp"
#include "orv_kestro_xml/decode.hpp"
#include "orv_sdk_keyvorav2/client_template/reply.hpp"
#include "orv_sdk_quelt/operation/assume_role.hpp"
#include "orv_sdk_quelt/operation/assume_role_with_web_identity.hpp"
#include "orv_types/request_id.hpp"

namespace orv_sdk_quelt {
namespace {

namespace http = orv_kestro_runtime_api::http;
namespace xml = orv_kestro_xml::decode;
using orv_kestro_types::ErrorMetadata;
using xml::ScopedDecoder;
using xml::XmlDecodeError;
// The readers below pass the first decode error straight outward, so a caller gets either a
// complete value or the error, not a partly filled one.
template <class T>
using XmlResult = std::expected<T, XmlDecodeError>;

// Describes an element for error messages. Prefix "ns" with local name "Error" becomes ns:Error;
// without a prefix the colon is left out too.
std::string start_el_debug(const xml::StartEl& el) {
    std::string name(el.name.prefix);
    if (!name.empty()) name += ':';
    name += el.name.local;
    return "StartEl { name: " + orv_kestro_types::debug::quoted(name) +
           ", closed: " + (el.closed ? "true" : "false") + ", depth: " + std::to_string(el.depth) + " }";
}

// Returns an owned string, so the result does not depend on the decoder or the body once the
// reader has finished.
XmlResult<std::string> text_of(ScopedDecoder& el) {
    auto text = el.read_text();
    if (!text) return std::unexpected(std::move(text.error()));
    return std::move(*text).into_owned();
}

// Walks the children in whatever order they arrive. An absent child leaves its member at the
// default value, an unknown one is ignored, and a repeated one overwrites the earlier value.
XmlResult<types::Credentials> read_credentials(ScopedDecoder& scope) {
    types::Credentials out;
    while (true) {
        auto child = scope.next_tag();
        // The result has two layers: the outer one is a decode failure, while an empty inner one
        // means the scope has ended normally. They must be tested in this order, because the inner
        // layer exists only when the outer one succeeded.
        if (!child) return std::unexpected(std::move(child.error()));
        if (!*child) break;
        auto& el = **child;
        if (el.start_el().matches("AccessKeyId")) {
            auto t = text_of(el);
            if (!t) return std::unexpected(std::move(t.error()));
            out.access_key_id = std::move(*t);
        } else if (el.start_el().matches("SecretAccessKey")) {
            auto t = text_of(el);
            if (!t) return std::unexpected(std::move(t.error()));
            // The secret key and the session token are kept in WipingText, whereas the access key
            // id stays a plain string.
            out.secret_access_key = orv_kestro_types::WipingText(std::move(*t));
        } else if (el.start_el().matches("SessionToken")) {
            auto t = text_of(el);
            if (!t) return std::unexpected(std::move(t.error()));
            out.session_token = orv_kestro_types::WipingText(std::move(*t));
        } else if (el.start_el().matches("Expiration")) {
            auto t = text_of(el);
            if (!t) return std::unexpected(std::move(t.error()));
            // The format admits a UTC offset, so 02:00:00+02:00 and 00:00:00Z on the same day name
            // the same instant. The parser's own error is replaced by the fixed message below.
            auto when = orv_kestro_types::DateTime::from_str(
                *t, orv_kestro_types::date_time::TimestampFormat::Rfc3339WithOffset);
            if (!when)
                return std::unexpected(
                    XmlDecodeError::custom("expected (timestamp: `com.velmarnet.quelt#dateType`)"));
            out.expiration = *when;
        }
    }
    return out;
}

// Uses the same loop as read_credentials, but both members are plain strings, so one read path
// serves them.
XmlResult<types::AssumedRoleUser> read_assumed_role_user(ScopedDecoder& scope) {
    types::AssumedRoleUser out;
    while (true) {
        auto child = scope.next_tag();
        if (!child) return std::unexpected(std::move(child.error()));
        if (!*child) break;
        auto& el = **child;
        // Picks the destination first; the pointer refers into the local `out`, which stays in
        // place until the loop is done.
        std::string* target = el.start_el().matches("AssumedRoleId") ? &out.assumed_role_id
                              : el.start_el().matches("Arn")         ? &out.arn
                                                                     : nullptr;
        // The text of an unknown child is left unread, so the loop relies on the next call to
        // next_tag to move past it.
        if (target == nullptr) continue;
        auto t = text_of(el);
        if (!t) return std::unexpected(std::move(t.error()));
        *target = std::move(*t);
    }
    return out;
}

// Text that does not fit a signed 32-bit integer, such as 2147483648, fails the whole reply
// instead of leaving the size unset.
XmlResult<std::int32_t> read_packed_policy_size(ScopedDecoder& el) {
    auto t = text_of(el);
    if (!t) return std::unexpected(std::move(t.error()));
    auto v = orv_kestro_types::primitive::parse_i32(*t);
    if (!v)
        return std::unexpected(
            XmlDecodeError::custom("expected (integer: `com.velmarnet.quelt#nonNegativeIntegerType`)"));
    return *v;
}

// Copies the id out of the headers so that an output can keep it after the response is gone; a
// missing id is not an error.
std::optional<std::string> request_id_of(const http::Headers& headers) {
    auto id = orv_types::request_id::request_id_from_headers(headers);
    if (!id) return std::nullopt;
    return std::string(*id);
}

// Opens the document and its result element, then hands each child of the result to `member`, which
// answers whether it took the child.
template <class Member>
XmlResult<std::monostate> read_result(std::string_view body, std::string_view response,
                                      std::string_view result, Member&& member) {
    // The document is declared first so that it outlives the root and the scopes below, which
    // decode through it.
    auto doc = xml::XmlDocument::from_bytes(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto root = doc->root_element();
    if (!root) return std::unexpected(std::move(root.error()));
    // A well-formed document of the wrong kind stops here: an ErrorResponse body read as
    // AssumeRoleResponse gives "invalid root, expected AssumeRoleResponse got ..." followed by the
    // element found.
    if (!root->start_el().matches(response)) {
        return std::unexpected(XmlDecodeError::custom("invalid root, expected " + std::string(response) +
                                                      " got " + start_el_debug(root->start_el())));
    }
    // Only the first child of the root is examined, so the result element has to come first.
    // Siblings after it are not visited.
    auto first = root->next_tag();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(XmlDecodeError::custom("expected " + std::string(result) + " tag"));
    auto& scope = **first;
    if (!scope.start_el().matches(result)) {
        return std::unexpected(XmlDecodeError::custom("invalid result, expected " + std::string(result) +
                                                      " got " + start_el_debug(scope.start_el())));
    }
    while (true) {
        auto child = scope.next_tag();
        if (!child) return std::unexpected(std::move(child.error()));
        if (!*child) break;
        // The value returned by `member` carries no information: it is the same for a child that
        // was stored and one that was ignored. Only an error ends the loop early.
        if (auto r = member(**child); !r) return std::unexpected(std::move(r.error()));
    }
    return std::monostate{};
}

// Lets a member handler read and store in one expression. On failure the target keeps its old
// value and the error is passed on; on success a repeated element replaces the earlier value.
template <class T>
XmlResult<std::monostate> assign(std::optional<T>& target, XmlResult<T> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return std::monostate{};
}

// ---- error envelopes

XmlResult<orv_kestro_types::error_metadata::ErrorMetadataBuilder> parse_query_error_metadata(
    std::string_view body) {
    // The root's name is not checked at this stage. If no Error child turns up, the builder comes
    // back without a code, which read_query_error treats as a case of its own.
    auto doc = xml::XmlDocument::from_bytes(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto root = doc->root_element();
    if (!root) return std::unexpected(std::move(root.error()));
    auto builder = ErrorMetadata::builder();
    while (true) {
        auto child = root->next_tag();
        if (!child) return std::unexpected(std::move(child.error()));
        if (!*child) break;
        // Compares only the local part of the name, so an element with a namespace prefix is
        // accepted as well.
        if ((*child)->start_el().name.local != "Error") continue;
        while (true) {
            auto item = (*child)->next_tag();
            if (!item) return std::unexpected(std::move(item.error()));
            if (!*item) break;
            // This reference points into the item's start element and is used again after the text
            // has been read, so the item must stay alive for the whole iteration.
            const auto& local = (*item)->start_el().name.local;
            if (local != "Code" && local != "Message") continue;
            auto t = text_of(**item);
            if (!t) return std::unexpected(std::move(t.error()));
            // The capitalised Message goes into the general metadata. The lower-case `message` is
            // looked up separately by read_error_shape_message, and read_query_error chooses
            // between the two.
            if (local == "Code") {
                builder.code(std::move(*t));
            } else {
                builder.message(std::move(*t));
            }
        }
    }
    return builder;
}

// The lower-case `message` member of the envelope's Error element (none when absent).
XmlResult<std::optional<std::string>> read_error_shape_message(std::string_view body) {
    // An empty body counts as having no message rather than as malformed XML. The caller in
    // read_query_error has already found a code in the same body, so it does not take this path.
    if (body.empty()) return std::optional<std::string>();
    auto doc = xml::XmlDocument::from_bytes(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // This reader pulls start elements from the document as a flat stream instead of through
    // nested scopes, which is why the depth has to be checked further down.
    auto first = doc->next_start_element();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(XmlDecodeError::custom("no root found searching for an Error"));
    // Stricter than parse_query_error_metadata, which accepts a root of any name.
    if (!(*first)->matches("ErrorResponse"))
        return std::unexpected(XmlDecodeError::custom("expected ErrorResponse as root"));
    while (true) {
        auto next = doc->next_start_element();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) return std::unexpected(XmlDecodeError::custom("no error found inside of ErrorResponse"));
        // With the root at depth 0, only a direct child qualifies. In ErrorResponse > Detail >
        // Error the inner element has depth 2 and is passed over.
        if (!(*next)->matches("Error") || (*next)->depth != 1) continue;
        // Takes over the start element already pulled from the stream, so that from here the loop
        // sees only what lies inside this Error.
        ScopedDecoder scope(*doc, std::move(**next));
        std::optional<std::string> message;
        while (true) {
            auto child = scope.next_tag();
            if (!child) return std::unexpected(std::move(child.error()));
            if (!*child) break;
            if (!(*child)->start_el().matches("message")) continue;
            auto t = text_of(**child);
            if (!t) return std::unexpected(std::move(t.error()));
            message = std::move(*t);
        }
        // Returns after the first matching Error, whether or not it held a message; later ones are
        // not looked at.
        return message;
    }
}

// Sorts an error body into four outcomes: undecodable gives unhandled with the decode error, no
// code gives unhandled with the metadata, an unknown code gives unhandled with the metadata as
// both source and meta, and a known code gives a modeled error. E supplies the mapping from code
// to kind.
template <class E>
E read_query_error(const http::Headers& headers, std::string_view body) {
    auto builder = parse_query_error_metadata(body);
    if (!builder) return E::unhandled(std::make_unique<XmlDecodeError>(std::move(builder.error())));
    // The request id goes in before build, so every error that carries this metadata carries the
    // id too.
    orv_types::request_id::apply_request_id(*builder, headers);
    ErrorMetadata meta = std::move(*builder).build();
    if (!meta.code()) return E::unhandled(std::make_unique<ErrorMetadata>(std::move(meta)));
    const auto kind = E::kind_for_code(*meta.code());
    if (kind == E::Kind::Unhandled) {
        // The copy for the source has to be made before the next line moves `meta` away.
        auto source = std::make_unique<ErrorMetadata>(meta);
        return E::unhandled(std::move(source), std::move(meta));
    }
    // Parses the body a second time, since the first pass kept only the capitalised Message.
    auto message = read_error_shape_message(body);
    if (!message) return E::unhandled(std::make_unique<XmlDecodeError>(std::move(message.error())));
    // The test looks at the inner optional: a lower-case `message` wins, otherwise the metadata's
    // text is used. A body with only Message "Expired" therefore yields "Expired". It must be read
    // before `meta` is moved in the return.
    std::optional<std::string> text = *message ? std::move(*message) : meta.message();
    return E::modeled(kind, std::move(text), std::move(meta));
}

// Writes a fixed text and looks at no value, so debug output does not even show whether
// credentials were present.
void redacted(orv_kestro_types::debug::Formatter& g) { g.write_str("*** Sensitive Data Redacted ***"); }

}  // namespace

namespace operation::assume_role {

// The status code is not consulted. Members are matched by name, so their order inside the result
// element does not matter.
std::expected<AssumeRoleOutput, AssumeRoleError> read_assume_role_output(std::uint16_t,
                                                                         const http::Headers& headers,
                                                                         std::string_view body) {
    AssumeRoleOutput out;
    auto read = read_result(body, "AssumeRoleResponse", "AssumeRoleResult",
                            [&](ScopedDecoder& el) -> XmlResult<std::monostate> {
                                const auto& s = el.start_el();
                                if (s.matches("Credentials"))
                                    return assign(out.credentials, read_credentials(el));
                                if (s.matches("AssumedRoleUser"))
                                    return assign(out.assumed_role_user, read_assumed_role_user(el));
                                if (s.matches("PackedPolicySize"))
                                    return assign(out.packed_policy_size, read_packed_policy_size(el));
                                if (s.matches("SourceIdentity"))
                                    return assign(out.source_identity, text_of(el));
                                // An unknown member is accepted without being stored, so a reply
                                // with additional elements still decodes.
                                return std::monostate{};
                            });
    if (!read)
        return std::unexpected(
            AssumeRoleError::unhandled(std::make_unique<XmlDecodeError>(std::move(read.error()))));
    // Reached only once the body has decoded; a decode failure has already returned without
    // looking at the headers.
    out._request_id = request_id_of(headers);
    return out;
}

AssumeRoleError read_assume_role_error(std::uint16_t, const http::Headers& headers, std::string_view body) {
    return read_query_error<AssumeRoleError>(headers, body);
}

// Passes both readers to deserialize_reply, which leaves the parsing of success and error bodies
// to functions that need only status, headers and body text.
orv_kestro_runtime_api::client::ser_de::OutputOrError
AssumeRoleResponseDeserializer::deserialize_nonstreaming(const http::Response& response) const {
    return orv_sdk_keyvorav2::client_template::deserialize_reply(
        response, "orv_sdk_quelt::operation::assume_role", read_assume_role_output, read_assume_role_error);
}

void AssumeRoleOutput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("AssumeRoleOutput")
        .field_with("credentials", redacted)
        .field("assumed_role_user", assumed_role_user)
        .field("packed_policy_size", packed_policy_size)
        .field("source_identity", source_identity)
        .field("_request_id", _request_id)
        .finish();
}

}  // namespace operation::assume_role

namespace operation::assume_role_with_web_identity {

// Works like read_assume_role_output, with three more text members: the subject taken from the
// token, the provider and the audience. A new member needs a branch here and a field in debug_fmt
// below.
std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError>
read_assume_role_with_web_identity_output(std::uint16_t, const http::Headers& headers,
                                          std::string_view body) {
    AssumeRoleWithWebIdentityOutput out;
    auto read = read_result(body, "AssumeRoleWithWebIdentityResponse", "AssumeRoleWithWebIdentityResult",
                            [&](ScopedDecoder& el) -> XmlResult<std::monostate> {
                                const auto& s = el.start_el();
                                if (s.matches("Credentials"))
                                    return assign(out.credentials, read_credentials(el));
                                if (s.matches("SubjectFromWebIdentityToken"))
                                    return assign(out.subject_from_web_identity_token, text_of(el));
                                if (s.matches("AssumedRoleUser"))
                                    return assign(out.assumed_role_user, read_assumed_role_user(el));
                                if (s.matches("PackedPolicySize"))
                                    return assign(out.packed_policy_size, read_packed_policy_size(el));
                                if (s.matches("Provider")) return assign(out.provider, text_of(el));
                                if (s.matches("Audience")) return assign(out.audience, text_of(el));
                                if (s.matches("SourceIdentity"))
                                    return assign(out.source_identity, text_of(el));
                                return std::monostate{};
                            });
    // A decode failure of a success reply is reported as an unhandled operation error with the XML
    // error as its source.
    if (!read) {
        return std::unexpected(AssumeRoleWithWebIdentityError::unhandled(
            std::make_unique<XmlDecodeError>(std::move(read.error()))));
    }
    out._request_id = request_id_of(headers);
    return out;
}

AssumeRoleWithWebIdentityError read_assume_role_with_web_identity_error(std::uint16_t,
                                                                        const http::Headers& headers,
                                                                        std::string_view body) {
    return read_query_error<AssumeRoleWithWebIdentityError>(headers, body);
}

orv_kestro_runtime_api::client::ser_de::OutputOrError
AssumeRoleWithWebIdentityResponseDeserializer::deserialize_nonstreaming(
    const http::Response& response) const {
    return orv_sdk_keyvorav2::client_template::deserialize_reply(
        response, "orv_sdk_quelt::operation::assume_role_with_web_identity",
        read_assume_role_with_web_identity_output, read_assume_role_with_web_identity_error);
}

// Only the credentials are masked; the subject, provider and audience are printed as received.
void AssumeRoleWithWebIdentityOutput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("AssumeRoleWithWebIdentityOutput")
        .field_with("credentials", redacted)
        .field("subject_from_web_identity_token", subject_from_web_identity_token)
        .field("assumed_role_user", assumed_role_user)
        .field("packed_policy_size", packed_policy_size)
        .field("provider", provider)
        .field("audience", audience)
        .field("source_identity", source_identity)
        .field("_request_id", _request_id)
        .finish();
}

}  // namespace operation::assume_role_with_web_identity

}  // namespace orv_sdk_quelt
