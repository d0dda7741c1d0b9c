/*
 * Writes the signing settings and their enums as text for diagnostic output. Each enum overload
 * tests for one enumerator and gives the second name to whatever else comes in, so an enumerator
 * added later would print under that second name until its overload is extended.
 */
#include "orv_sigv4/http_request/settings.hpp"

namespace orv_sigv4::http_request {

namespace debug = orv_kestro_types::debug;

void debug_fmt(debug::Formatter& f, PercentEncodingMode v) {
    f.write_str(v == PercentEncodingMode::Double ? "Double" : "Single");
}
void debug_fmt(debug::Formatter& f, PayloadChecksumKind v) {
    f.write_str(v == PayloadChecksumKind::XVlrSha256 ? "XVlrSha256" : "NoHeader");
}
void debug_fmt(debug::Formatter& f, SignatureLocation v) {
    f.write_str(v == SignatureLocation::Headers ? "Headers" : "QueryParams");
}
void debug_fmt(debug::Formatter& f, UriPathNormalizationMode v) {
    f.write_str(v == UriPathNormalizationMode::Enabled ? "Enabled" : "Disabled");
}
void debug_fmt(debug::Formatter& f, SessionTokenMode v) {
    f.write_str(v == SessionTokenMode::Include ? "Include" : "Exclude");
}

// The fields are listed by hand, so a new setting stays out of the output until it is added here.
// The names are literal text and do not follow when a member is renamed.
void SigningSettings::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("SigningSettings")
        .field("percent_encoding_mode", percent_encoding_mode)
        .field("payload_checksum_kind", payload_checksum_kind)
        .field("signature_location", signature_location)
        .field("expires_in", expires_in)
        .field("excluded_headers", excluded_headers)
        .field("uri_path_normalization_mode", uri_path_normalization_mode)
        .field("session_token_mode", session_token_mode)
        .field("session_token_name_override", session_token_name_override)
        .finish();
}

}  // namespace orv_sigv4::http_request
