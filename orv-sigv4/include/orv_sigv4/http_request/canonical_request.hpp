// The canonical request: the normalised method, path, query and signed headers of a request whose
// text is hashed into the string to sign, with the values signing later puts on the request.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orv_kestro_runtime_api/http/uri.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_sigv4/http_request/settings.hpp"
#include "orv_sigv4/sign/v4.hpp"

namespace orv_sigv4::http_request {

using orv_kestro_runtime_api::http::Uri;
using SigningParams = sign::v4::SigningParams<SigningSettings>;

inline constexpr std::string_view kAlgorithm = "ORV4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kStreamingUnsignedPayloadTrailer = "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
inline constexpr std::string_view kStreamingSignedPayloadTrailer =
    "STREAMING-ORV4-HMAC-SHA256-PAYLOAD-TRAILER";

/// What the payload hash is made from.
class SignableBody {
public:
    struct Bytes {
        std::string bytes;
        friend bool operator==(const Bytes&, const Bytes&) = default;
    };
    struct UnsignedPayload {
        friend bool operator==(const UnsignedPayload&, const UnsignedPayload&) = default;
    };
    struct Precomputed {
        std::string hash;
        friend bool operator==(const Precomputed&, const Precomputed&) = default;
    };
    struct StreamingUnsignedPayloadTrailer {
        friend bool operator==(const StreamingUnsignedPayloadTrailer&,
                               const StreamingUnsignedPayloadTrailer&) = default;
    };
    struct StreamingSignedPayloadTrailer {
        friend bool operator==(const StreamingSignedPayloadTrailer&,
                               const StreamingSignedPayloadTrailer&) = default;
    };
    using Value = std::variant<Bytes, UnsignedPayload, Precomputed, StreamingUnsignedPayloadTrailer,
                               StreamingSignedPayloadTrailer>;

    SignableBody(Value v) : value_(std::move(v)) {}
    static SignableBody bytes(std::string b) { return SignableBody(Bytes{std::move(b)}); }
    static SignableBody unsigned_payload() { return SignableBody(UnsignedPayload{}); }
    static SignableBody precomputed(std::string h) { return SignableBody(Precomputed{std::move(h)}); }

    const Value& value() const noexcept { return value_; }
    /// The payload hash the body yields.
    std::string payload_hash() const;
    /// Bytes are printed only when LOG_SIGNABLE_BODY is "true" (any case); otherwise a redaction text
    /// with the length.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    friend bool operator==(const SignableBody&, const SignableBody&) = default;

private:
    Value value_;
};
class SigningError;

/// The request as the signer sees it: method, parsed URI, header pairs as they stand, body.
class SignableRequest {
public:
    /// Parses the URI; a text that does not parse fails with FailedToCreateCanonicalRequest
    /// holding InvalidUri.
    static std::expected<SignableRequest, SigningError> create(
        std::string_view method, std::string_view uri,
        std::vector<std::pair<std::string, std::string>> headers, SignableBody body);

    std::string_view method() const noexcept { return method_; }
    const Uri& uri() const noexcept { return uri_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
    const SignableBody& body() const noexcept { return body_; }

    /// SignableRequest { method, uri, headers, body }; the URI without user information, the token
    /// header's value redacted.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    SignableRequest(std::string method, Uri uri, std::vector<std::pair<std::string, std::string>> headers,
                    SignableBody body)
        : method_(std::move(method)),
          uri_(std::move(uri)),
          headers_(std::move(headers)),
          body_(std::move(body)) {}
    std::string method_;
    Uri uri_;
    std::vector<std::pair<std::string, std::string>> headers_;
    SignableBody body_;
};

enum class CanonicalRequestErrorKind : std::uint8_t {
    InvalidHeaderName,
    InvalidHeaderValue,
    InvalidUri,
    UnsupportedIdentityType,
};

class CanonicalRequestError final : public orv_kestro_types::ErrorBase<CanonicalRequestError> {
public:
    CanonicalRequestError(CanonicalRequestErrorKind kind, orv_kestro_types::BoxError source)
        : kind_(kind), source_(std::move(source)) {}
    CanonicalRequestErrorKind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    CanonicalRequestErrorKind kind_;
    orv_kestro_types::BoxError source_;
};

struct SignedHeaders {
    std::vector<std::string> headers;  // sorted by bytes
    std::string formatted;             // joined with ";"
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

struct HeaderValues {
    std::string content_sha256;
    std::string date_time;
    std::optional<std::string> security_token;
    SignedHeaders signed_headers;
};

struct QueryParamValues {
    std::string algorithm;
    std::string content_sha256;
    std::string credential;
    std::string date_time;
    std::string expires;
    std::optional<std::string> security_token;
    SignedHeaders signed_headers;
};

using SigningValues = std::variant<HeaderValues, QueryParamValues>;

/// One canonical header value; a sensitive one is redacted wherever the canonical request is logged.
struct CanonicalValue {
    std::string text;
    bool sensitive = false;
};

class CanonicalRequest {
public:
    static std::expected<CanonicalRequest, CanonicalRequestError> from_request(const SignableRequest& request,
                                                                               const SigningParams& params);

    const std::string& method() const noexcept { return method_; }
    const std::string& path() const noexcept { return path_; }
    const std::optional<std::string>& query() const noexcept { return query_; }
    const std::map<std::string, std::vector<CanonicalValue>>& headers() const noexcept { return headers_; }
    const SigningValues& values() const noexcept { return values_; }
    const SignedHeaders& signed_headers() const noexcept;
    const std::string& content_sha256() const noexcept;
    const std::string& date_time() const noexcept;

    /// The text that is hashed.
    std::string text() const { return render(false); }
    /// The same text with every secret (the session token, in a header or in the query) replaced
    /// by "** redacted **": the form that may be logged.
    std::string redacted_text() const { return render(true); }

private:
    std::string render(bool redact) const;

    std::string method_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> redacted_query_;
    std::map<std::string, std::vector<CanonicalValue>> headers_;
    SigningValues values_;
};

/// Dot-segment and empty-segment removal of a canonical path.
std::string normalize_path_segments(std::string_view path);
/// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ (and "/" when `keep_slash`).
std::string percent_encode(std::string_view text, bool keep_slash);

}  // namespace orv_sigv4::http_request
