// How a request is signed: path encoding and normalisation, where the signature goes, which
// headers are left out, and how the session token is treated.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kestro_types/debug.hpp"

namespace orv_sigv4::http_request {

enum class PercentEncodingMode : std::uint8_t { Double, Single };
enum class PayloadChecksumKind : std::uint8_t { XVlrSha256, NoHeader };
enum class SignatureLocation : std::uint8_t { Headers, QueryParams };
enum class UriPathNormalizationMode : std::uint8_t { Enabled, Disabled };
enum class SessionTokenMode : std::uint8_t { Include, Exclude };

void debug_fmt(orv_kestro_types::debug::Formatter& f, PercentEncodingMode v);
void debug_fmt(orv_kestro_types::debug::Formatter& f, PayloadChecksumKind v);
void debug_fmt(orv_kestro_types::debug::Formatter& f, SignatureLocation v);
void debug_fmt(orv_kestro_types::debug::Formatter& f, UriPathNormalizationMode v);
void debug_fmt(orv_kestro_types::debug::Formatter& f, SessionTokenMode v);

inline constexpr std::string_view kDefaultTokenHeader = "x-vlr-security-token";
inline constexpr std::string_view kDefaultTokenParam = "X-Vlr-Security-Token";

struct SigningSettings {
    PercentEncodingMode percent_encoding_mode = PercentEncodingMode::Double;
    PayloadChecksumKind payload_checksum_kind = PayloadChecksumKind::NoHeader;
    SignatureLocation signature_location = SignatureLocation::Headers;
    /// Whole seconds only are used; required for query placement.
    std::optional<std::chrono::nanoseconds> expires_in;
    std::optional<std::vector<std::string>> excluded_headers =
        std::vector<std::string>{"authorization", "user-agent", "x-vlrn-trace-id", "transfer-encoding"};
    UriPathNormalizationMode uri_path_normalization_mode = UriPathNormalizationMode::Enabled;
    SessionTokenMode session_token_mode = SessionTokenMode::Include;
    /// A program constant: a valid lower-case header name.
    std::optional<std::string_view> session_token_name_override;

    static SigningSettings defaults() { return {}; }

    /// The token's header name with header placement.
    std::string_view token_header_name() const noexcept {
        return session_token_name_override.value_or(kDefaultTokenHeader);
    }
    /// The token's query parameter name with query placement.
    std::string_view token_param_name() const noexcept {
        return session_token_name_override.value_or(kDefaultTokenParam);
    }

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

}  // namespace orv_sigv4::http_request
