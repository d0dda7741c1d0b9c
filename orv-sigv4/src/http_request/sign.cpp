/*
 * Signs an HTTP request and returns what the caller has to add to it. sign() has the canonical
 * request built, hashes its text, wraps the hash in the string to sign and applies a key derived
 * from secret, time, region and name. Depending on the signature location the result holds either
 * headers or query parameters, plus the bare signature. The request itself is not changed, so the
 * signature holds only once the additions are applied.
 */
#include "orv_sigv4/http_request/sign.hpp"

#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_sigv4::http_request {

namespace debug = orv_kestro_types::debug;
namespace tracing = orv_kestro_types::tracing;
using orv_credential_types::Credentials;

std::string SigningError::display() const {
    return kind_ == SigningErrorKind::UnsupportedIdentityType
               ? "only 'ORV credentials' are supported for signing"
               : "failed to create canonical request";
}

std::string SigningError::debug() const {
    // Returns before source_ is touched. The other kind dereferences it without a test, so an
    // error of that kind must carry a source.
    if (kind_ == SigningErrorKind::UnsupportedIdentityType)
        return "SigningError { kind: UnsupportedIdentityType }";
    return "SigningError { kind: FailedToCreateCanonicalRequest { source: " + source_->debug() + " } }";
}

void AddedHeader::debug_fmt(debug::Formatter& f) const {
    auto s = f.debug_struct("AddedHeader").field("name", name);
    // Only the value is hidden; the name and the flag still show that a secret header was added.
    if (sensitive) {
        s.field("value", debug::Raw{"** redacted **"});
    } else {
        s.field("value", value);
    }
    s.field("sensitive", sensitive).finish();
}

// Gives four lines: algorithm, time, scope and hash, with no newline after the hash. The scope
// takes the form date/region/name/orv4_request and must match the one in the credential that is
// sent along.
std::string string_to_sign(sign::v4::SystemTime time, std::string_view region, std::string_view name,
                           std::string_view hashed_canonical_request) {
    std::string out(kAlgorithm);
    out.push_back('\n');
    out.append(sign::v4::format_date_time(time)).push_back('\n');
    out.append(sign::v4::format_date(time)).append("/").append(region).append("/").append(name);
    out.append("/orv4_request\n");
    out.append(hashed_canonical_request);
    return out;
}

std::expected<SigningResult, SigningError> sign(SignableRequest request, const SigningParams& params) {
    ORV_TRACE(kSignTarget, "signing request", tracing::field("request", request),
              tracing::field("params", params));
    const Credentials* creds = params.identity->data<Credentials>();
    // from_request makes the same test, but here the failure comes back as its own kind instead of
    // wrapped in a canonical request error, and creds can be used below.
    if (creds == nullptr) return std::unexpected(SigningError::unsupported_identity_type());

    auto canonical = CanonicalRequest::from_request(request, params);
    if (!canonical)
        return std::unexpected(
            SigningError::failed_to_create_canonical_request(std::move(canonical.error())));
    const std::string text = canonical->text();
    const std::string hashed = sign::v4::sha256_hex_string(text);
    const std::string to_sign = string_to_sign(params.time, params.region, params.name, hashed);
    // The key takes the same time, region and name as the scope in the string to sign; if they
    // differed, the signature would not fit the scope it is sent with.
    const auto key =
        sign::v4::generate_signing_key(creds->secret_access_key(), params.time, params.region, params.name);
    std::string signature = sign::v4::calculate_signature(key, to_sign);

    const SigningSettings& settings = params.settings;
    const std::optional<std::string_view> token = creds->session_token();
    SigningResult result;
    if (const auto* values = std::get_if<HeaderValues>(&canonical->values())) {
        // from_request picks the kind of values from this same setting, so the test guards the
        // agreement between the two functions.
        if (settings.signature_location != SignatureLocation::Headers)
            orv_kestro_types::fatal("signing with headers");
        // The logged text shows the token redacted; the hashed text above holds it.
        ORV_TRACE(kSignTarget, "", tracing::field("canonical_request", canonical->redacted_text()));
        const std::string scope = sign::v4::format_date(params.time) + "/" + std::string(params.region) +
                                  "/" + std::string(params.name) + "/orv4_request";
        auto& headers = result.additions.headers;
        // Takes the date from the canonical values rather than formatting it again, so the header
        // sent is the text that was signed.
        headers.push_back({"x-vlr-date", values->date_time, false});
        headers.push_back({"authorization",
                           std::string(kAlgorithm) + " Credential=" + std::string(creds->access_key_id()) +
                               "/" + scope + ", SignedHeaders=" + values->signed_headers.formatted +
                               ", Signature=" + signature,
                           false});
        // Follows the condition under which from_request puts this header among the canonical
        // ones; the two must change together, or a signed header would not be sent.
        if (settings.payload_checksum_kind == PayloadChecksumKind::XVlrSha256) {
            headers.push_back({"x-vlr-content-sha256", values->content_sha256, false});
        }
        // Added whatever the session token mode is. With Exclude it travels with the request but
        // is not covered by the signature.
        if (token) headers.push_back({settings.token_header_name(), std::string(*token), true});
    } else {
        const auto& q = std::get<QueryParamValues>(canonical->values());
        if (settings.signature_location != SignatureLocation::QueryParams)
            orv_kestro_types::fatal("signing with query");
        ORV_TRACE(kSignTarget, "calculated signing parameters",
                  tracing::field("canonical_request", canonical->redacted_text()),
                  tracing::field("string_to_sign", to_sign));
        // The values are returned without percent-encoding, so the credential still has its plain
        // slashes. The canonical query was built from the encoded forms, so whoever adds these to
        // the URI has to encode them.
        auto& p = result.additions.params;
        p.emplace_back("X-Vlr-Algorithm", q.algorithm);
        p.emplace_back("X-Vlr-Credential", q.credential);
        p.emplace_back("X-Vlr-Date", q.date_time);
        p.emplace_back("X-Vlr-Expires", q.expires);
        p.emplace_back("X-Vlr-SignedHeaders", q.signed_headers.formatted);
        // This parameter has no place in the canonical query, because it is computed from that
        // query.
        p.emplace_back("X-Vlr-Signature", signature);
        if (token) p.emplace_back(settings.token_param_name(), std::string(*token));
    }
    // Moved last, as both branches above still copy the signature into their additions.
    result.signature = std::move(signature);
    return result;
}

}  // namespace orv_sigv4::http_request
