// The per-operation signing configuration in the bag, its correction by the endpoint's auth-scheme
// properties and by the client's separate signing name and region, the settings derived from it,
// and the writing of the signer's additions into the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_runtime_api/client/identity.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_sigv4/http_request/sign.hpp"

namespace orv_runtime::auth {

using orv_kestro_runtime_api::client::ConfigBag;
using orv_kestro_runtime_api::client::Fallible;
using orv_kestro_runtime_api::client::identity::Identity;
using orv_sigv4::http_request::SignableBody;
using orv_sigv4::http_request::SigningSettings;

/// The service's signing name (a bag value).
struct SigningName {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::string value;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("SigningName").field(value).finish();
    }
};

/// The signing region (a bag value).
struct SigningRegion {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::string value;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("SigningRegion").field(value).finish();
    }
};

/// Carried with the signing configuration; nothing on the SigV4 path reads it.
struct SigningRegionSet {
    std::string value;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("SigningRegionSet").field(value).finish();
    }
};

enum class SignaturePlacement : std::uint8_t { HttpRequestHeaders, HttpRequestQueryParams };
void debug_fmt(orv_kestro_types::debug::Formatter& f, SignaturePlacement v);

struct SigningOptions {
    bool double_uri_encode = true;
    bool content_sha256_header = false;
    bool normalize_uri_path = true;
    bool omit_session_token = false;
    std::optional<SignableBody> payload_override;
    SignaturePlacement signature_type = SignaturePlacement::HttpRequestHeaders;
    bool signing_optional = false;
    std::optional<std::chrono::nanoseconds> expires_in;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// The operation's signing configuration (a bag value).
struct SigV4OperationSigningConfig {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::optional<SigningRegion> region;
    std::optional<SigningRegionSet> region_set;
    std::optional<SigningName> name;
    SigningOptions signing_options;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// Forces the payload hash the signer uses (a bag value).
class PayloadOverride {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    enum class Kind : std::uint8_t {
        UnsignedPayload,
        Precomputed,
        StreamingUnsignedPayloadTrailer,
        StreamingSignedPayloadTrailer
    };
    static PayloadOverride unsigned_payload() { return PayloadOverride(Kind::UnsignedPayload, {}); }
    static PayloadOverride precomputed(std::string hash) {
        return PayloadOverride(Kind::Precomputed, std::move(hash));
    }
    static PayloadOverride streaming_unsigned_payload_trailer() {
        return PayloadOverride(Kind::StreamingUnsignedPayloadTrailer, {});
    }
    static PayloadOverride streaming_signed_payload_trailer() {
        return PayloadOverride(Kind::StreamingSignedPayloadTrailer, {});
    }
    Kind kind() const noexcept { return kind_; }
    /// The body description the override stands for.
    SignableBody to_signable_body() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    PayloadOverride(Kind kind, std::string hash) : kind_(kind), hash_(std::move(hash)) {}
    Kind kind_;
    std::string hash_;
};

/// Overrides the session-token header name (a bag value): called with the derived settings and
/// the bag; a name, nothing, or an error that fails the signing.
struct SessionTokenNameHook {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    using Fn = std::function<std::expected<std::optional<std::string_view>, orv_kestro_types::BoxError>(
        const SigningSettings&, const ConfigBag&)>;
    std::shared_ptr<const Fn> hook;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("SessionTokenNameHook"); }
};

enum class OperationSigningErrorKind : std::uint8_t {
    MissingOperationSigningConfig,
    MissingSigningRegion,
    MissingSigningName,
    WrongIdentityType,
    BadTypeInEndpointAuthSchemeConfig,
};

class OperationSigningError final : public orv_kestro_types::ErrorBase<OperationSigningError> {
public:
    static OperationSigningError missing_operation_signing_config() {
        return OperationSigningError(OperationSigningErrorKind::MissingOperationSigningConfig);
    }
    static OperationSigningError missing_signing_region() {
        return OperationSigningError(OperationSigningErrorKind::MissingSigningRegion);
    }
    static OperationSigningError missing_signing_name() {
        return OperationSigningError(OperationSigningErrorKind::MissingSigningName);
    }
    static OperationSigningError wrong_identity_type(Identity identity) {
        OperationSigningError e(OperationSigningErrorKind::WrongIdentityType);
        e.identity_.emplace(std::move(identity));
        return e;
    }
    static OperationSigningError bad_type_in_endpoint_auth_scheme_config(std::string_view key) {
        OperationSigningError e(OperationSigningErrorKind::BadTypeInEndpointAuthSchemeConfig);
        e.key_ = key;
        return e;
    }
    OperationSigningErrorKind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;

private:
    explicit OperationSigningError(OperationSigningErrorKind kind) : kind_(kind) {}
    OperationSigningErrorKind kind_;
    std::optional<Identity> identity_;
    std::string_view key_;
};

/// The configuration that applies: the stored record, its name and region taken from the
/// endpoint properties, else the bag's SigningName and SigningRegion, and the two option overrides
/// of the endpoint applied.
std::expected<SigV4OperationSigningConfig, OperationSigningError> resolve_operation_signing_config(
    const orv_kestro_types::document::Document* endpoint_properties, const ConfigBag& cfg);

SigningSettings signing_settings_for(const SigV4OperationSigningConfig& config);

/// Sets every added header (replacing earlier values, keeping the sensitive mark) and appends
/// every parameter to the URI's query.
Fallible apply_signing_output(const orv_sigv4::http_request::SigningAdditions& additions,
                              orv_kestro_runtime_api::http::Request& request);

}  // namespace orv_runtime::auth
