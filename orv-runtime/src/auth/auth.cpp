/*
 * Works out how one operation is signed and writes the signature into the request. The stored
 * signing configuration is copied and overlaid with values from the config bag and the endpoint's
 * properties, then translated into the signer's own settings. Once the signer has produced its
 * additions, they are written into the request as headers and query parameters. Failures to settle
 * the configuration come back as OperationSigningError, whose two text forms are built here too.
 */
#include "orv_runtime/auth.hpp"

#include "orv_kestro_http/query.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/document.hpp"

namespace orv_runtime::auth {

namespace debug = orv_kestro_types::debug;
using orv_kestro_types::document::Document;
namespace hr = orv_sigv4::http_request;

void debug_fmt(debug::Formatter& f, SignaturePlacement v) {
    f.write_str(v == SignaturePlacement::HttpRequestHeaders ? "HttpRequestHeaders"
                                                            : "HttpRequestQueryParams");
}

void SigningOptions::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("SigningOptions")
        .field("double_uri_encode", double_uri_encode)
        .field("content_sha256_header", content_sha256_header)
        .field("normalize_uri_path", normalize_uri_path)
        .field("omit_session_token", omit_session_token)
        .field("payload_override", payload_override)
        .field("signature_type", signature_type)
        .field("signing_optional", signing_optional)
        .field("expires_in", expires_in)
        .finish();
}

void SigV4OperationSigningConfig::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("SigV4OperationSigningConfig")
        .field("region", region)
        .field("region_set", region_set)
        .field("name", name)
        .field("signing_options", signing_options)
        .finish();
}

// Only Precomputed carries data, the hash, which is handed over as it stands; the other kinds map
// to a marker without a value.
SignableBody PayloadOverride::to_signable_body() const {
    switch (kind_) {
        case Kind::UnsignedPayload:
            return SignableBody::unsigned_payload();
        case Kind::Precomputed:
            return SignableBody::precomputed(hash_);
        case Kind::StreamingUnsignedPayloadTrailer:
            return SignableBody(SignableBody::StreamingUnsignedPayloadTrailer{});
        case Kind::StreamingSignedPayloadTrailer:
            // Leaves the switch for the return below it, so the function has a result on every
            // path.
            break;
    }
    return SignableBody(SignableBody::StreamingSignedPayloadTrailer{});
}

void PayloadOverride::debug_fmt(debug::Formatter& f) const {
    switch (kind_) {
        case Kind::UnsignedPayload:
            f.write_str("UnsignedPayload");
            return;
        case Kind::Precomputed:
            f.debug_tuple("Precomputed").field(hash_).finish();
            return;
        case Kind::StreamingUnsignedPayloadTrailer:
            f.write_str("StreamingUnsignedPayloadTrailer");
            return;
        case Kind::StreamingSignedPayloadTrailer:
            f.write_str("StreamingSignedPayloadTrailer");
            return;
    }
}

// The identity is dereferenced only for WrongIdentityType, so an error of that kind must hold one.
// The key is read only for the bad-type kind: with "signingName" the text is "unexpected type for
// `signingName` in endpoint auth scheme config".
std::string OperationSigningError::display() const {
    switch (kind_) {
        case OperationSigningErrorKind::MissingOperationSigningConfig:
            return "missing operation signing config";
        case OperationSigningErrorKind::MissingSigningRegion:
            return "missing signing region";
        case OperationSigningErrorKind::MissingSigningName:
            return "missing signing name";
        case OperationSigningErrorKind::WrongIdentityType:
            return "wrong identity type for SigV4/sigV4a. Expected ORV credentials but got `" +
                   debug::to_string(*identity_) + "`";
        case OperationSigningErrorKind::BadTypeInEndpointAuthSchemeConfig:
            return "unexpected type for `" + std::string(key_) + "` in endpoint auth scheme config";
    }
    // Reached only when the kind matches none of the cases above.
    return {};
}

std::string OperationSigningError::debug() const {
    switch (kind_) {
        case OperationSigningErrorKind::MissingOperationSigningConfig:
            return "MissingOperationSigningConfig";
        case OperationSigningErrorKind::MissingSigningRegion:
            return "MissingSigningRegion";
        case OperationSigningErrorKind::MissingSigningName:
            return "MissingSigningName";
        case OperationSigningErrorKind::WrongIdentityType:
            return "WrongIdentityType(" + debug::to_string(*identity_) + ")";
        case OperationSigningErrorKind::BadTypeInEndpointAuthSchemeConfig:
            return "BadTypeInEndpointAuthSchemeConfig(" + debug::quoted(key_) + ")";
    }
    return {};
}

namespace {

/// A string property: nothing when absent, an error when of another kind.
std::expected<std::optional<std::string>, OperationSigningError> string_property(
    const Document::Object& props, std::string_view key) {
    const auto it = props.find(std::string(key));
    if (it == props.end()) return std::nullopt;
    if (const auto* s = it->second.get_if<std::string>()) return *s;
    return std::unexpected(OperationSigningError::bad_type_in_endpoint_auth_scheme_config(key));
}

// Has the same three outcomes as string_property. Nothing is converted, so a property holding the
// text "true" is an error, not true.
std::expected<std::optional<bool>, OperationSigningError> bool_property(const Document::Object& props,
                                                                        std::string_view key) {
    const auto it = props.find(std::string(key));
    if (it == props.end()) return std::nullopt;
    if (const auto* b = it->second.get_if<bool>()) return *b;
    return std::unexpected(OperationSigningError::bad_type_in_endpoint_auth_scheme_config(key));
}

}  // namespace

// For the region and the name, the endpoint property wins over the bag's value, which wins over
// the stored configuration. With "a" stored, "b" in the bag and "c" from the endpoint, the result
// is "c"; without the endpoint's value it is "b". A missing stored configuration is an error even
// when the endpoint supplies everything. The first property of the wrong type ends the call.
std::expected<SigV4OperationSigningConfig, OperationSigningError> resolve_operation_signing_config(
    const Document* endpoint_properties, const ConfigBag& cfg) {
    const auto* stored = cfg.load<SigV4OperationSigningConfig>();
    if (stored == nullptr) return std::unexpected(OperationSigningError::missing_operation_signing_config());
    static const Document::Object kEmpty;
    const Document::Object* props =
        endpoint_properties ? endpoint_properties->get_if<Document::Object>() : nullptr;
    // Absent properties, and properties that are not an object, both count as an empty set, so the
    // lookups below need no null checks.
    if (props == nullptr) props = &kEmpty;

    auto endpoint_name = string_property(*props, "signingName");
    // The outer result tells a wrong type from success; the optional inside it tells whether the
    // property was there.
    if (!endpoint_name) return std::unexpected(endpoint_name.error());
    std::optional<std::string> name = *endpoint_name;
    // Tests for presence, not for text: an empty name from the endpoint still counts as set and
    // keeps the bag's name from being used.
    if (!name) {
        if (const auto* n = cfg.load<SigningName>()) name = n->value;
    }
    auto endpoint_region = string_property(*props, "signingRegion");
    if (!endpoint_region) return std::unexpected(endpoint_region.error());
    std::optional<std::string> region = *endpoint_region;
    if (!region) {
        if (const auto* r = cfg.load<SigningRegion>()) region = r->value;
    }
    auto disable_double = bool_property(*props, "disableDoubleEncoding");
    if (!disable_double) return std::unexpected(disable_double.error());
    auto disable_normalize = bool_property(*props, "disableNormalizePath");
    if (!disable_normalize) return std::unexpected(disable_normalize.error());

    // Changes go to a copy, so the configuration in the bag stays as it was. Fields not assigned
    // below, such as the region set, keep their stored values.
    SigV4OperationSigningConfig out = *stored;
    if (region) out.region = SigningRegion{*region};
    if (name) out.name = SigningName{*name};
    // The property says "disable" while the option says "enable", hence the negation: true turns
    // double encoding off, and an explicit false turns it on even if the stored option was off.
    // When the property is absent, the stored option stays.
    if (*disable_double) out.signing_options.double_uri_encode = !**disable_double;
    if (*disable_normalize) out.signing_options.normalize_uri_path = !**disable_normalize;
    return out;
}

SigningSettings signing_settings_for(const SigV4OperationSigningConfig& config) {
    const SigningOptions& o = config.signing_options;
    // Starting from the signer's defaults keeps a valid value in any setting that is not assigned
    // below.
    SigningSettings s = SigningSettings::defaults();
    s.percent_encoding_mode =
        o.double_uri_encode ? hr::PercentEncodingMode::Double : hr::PercentEncodingMode::Single;
    s.payload_checksum_kind =
        o.content_sha256_header ? hr::PayloadChecksumKind::XVlrSha256 : hr::PayloadChecksumKind::NoHeader;
    s.uri_path_normalization_mode =
        o.normalize_uri_path ? hr::UriPathNormalizationMode::Enabled : hr::UriPathNormalizationMode::Disabled;
    s.session_token_mode =
        o.omit_session_token ? hr::SessionTokenMode::Exclude : hr::SessionTokenMode::Include;
    s.signature_location = o.signature_type == SignaturePlacement::HttpRequestHeaders
                               ? hr::SignatureLocation::Headers
                               : hr::SignatureLocation::QueryParams;
    s.expires_in = o.expires_in;
    return s;
}

// Changes the request in place, headers first. If the URI then fails to parse, the error is
// returned with the headers already inserted.
Fallible apply_signing_output(const hr::SigningAdditions& additions,
                              orv_kestro_runtime_api::http::Request& request) {
    namespace http = orv_kestro_runtime_api::http;
    for (const auto& added : additions.headers) {
        auto value = http::HeaderValue::from_text(added.value);
        // A bad value here is treated as a broken signer and ends in fatal, not in a returned
        // error; the next line dereferences the value and relies on that.
        if (!value) orv_kestro_types::fatal("signer produced an invalid header value");
        // The signer's mark must be carried over before the value is moved into the header map.
        value->set_sensitive(added.sensitive);
        if (!request.headers().insert(added.name, *std::move(value))) {
            orv_kestro_types::fatal("signer produced an invalid header");
        }
    }
    // With signatures placed in headers there may be no parameters; the URI is then neither parsed
    // nor rebuilt.
    if (additions.params.empty()) return {};
    // The writer starts from the request's current URI, takes every parameter, and replaces the
    // URI once at the end.
    auto writer = orv_kestro_http::query::QueryWriter::from_text(request.uri().as_string());
    if (!writer) return std::unexpected(std::make_unique<http::UriError>(writer.error()));
    for (const auto& [name, value] : additions.params) writer->insert(name, value);
    request.uri() = writer->build_uri();
    return {};
}

}  // namespace orv_runtime::auth
