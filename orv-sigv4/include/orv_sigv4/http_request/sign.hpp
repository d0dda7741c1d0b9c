// Request signing: the canonical request is hashed into the string to sign, the signature is
// computed with the derived key, and the result says what to add to the request (headers, or
// query parameters for a presigned request).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_sigv4/http_request/canonical_request.hpp"

namespace orv_sigv4::http_request {

inline constexpr std::string_view kSignTarget = "orv_sigv4::http_request::sign";

enum class SigningErrorKind : std::uint8_t { FailedToCreateCanonicalRequest, UnsupportedIdentityType };

class SigningError final : public orv_kestro_types::ErrorBase<SigningError> {
public:
    static SigningError unsupported_identity_type() {
        return SigningError(SigningErrorKind::UnsupportedIdentityType, {});
    }
    static SigningError failed_to_create_canonical_request(CanonicalRequestError source) {
        return SigningError(SigningErrorKind::FailedToCreateCanonicalRequest, std::move(source));
    }
    SigningErrorKind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_ ? &*source_ : nullptr; }

private:
    SigningError(SigningErrorKind kind, std::optional<CanonicalRequestError> source)
        : kind_(kind), source_(std::move(source)) {}
    SigningErrorKind kind_;
    std::optional<CanonicalRequestError> source_;
};

/// One header the caller sets on the request (replacing earlier values of the name).
struct AddedHeader {
    std::string_view name;
    std::string value;
    /// The value is a secret: it stays out of debug output once on the request.
    bool sensitive = false;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// Exactly one list is non-empty: headers with header placement, params with query placement.
struct SigningAdditions {
    std::vector<AddedHeader> headers;
    std::vector<std::pair<std::string_view, std::string>> params;
};

struct SigningResult {
    SigningAdditions additions;
    std::string signature;
};

/// The four-line string to sign.
std::string string_to_sign(sign::v4::SystemTime time, std::string_view region, std::string_view name,
                           std::string_view hashed_canonical_request);

/// Signs the request. Nothing but the result is kept; the request is consumed.
std::expected<SigningResult, SigningError> sign(SignableRequest request, const SigningParams& params);

}  // namespace orv_sigv4::http_request
