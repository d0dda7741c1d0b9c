// The user agent: "x-vlr-user-agent" with the full structured value (SDK, format version, service
// API, operating system, language, execution environment, business metrics, libraries, extra
// metadata, application name) and "user-agent" with the short legacy value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_types/app_name.hpp"
#include "orv_types/env.hpp"

/// The application name travels in the bag as a single value.
template <>
struct orv_kestro_types::config_bag::Storable<orv_types::app_name::AppName> {
    using Storer = StoreReplace;
};

namespace orv_runtime::user_agent {

namespace api = orv_kestro_runtime_api;

/// Every SDK feature that can be reported; the id of each comes from its position.
enum class BusinessMetric : std::uint8_t {
    ResourceModel,
    Waiter,
    Paginator,
    RetryModeLegacy,
    RetryModeStandard,
    RetryModeAdaptive,
    BoccaTransfer,
    BoccaCryptoV1n,
    BoccaCryptoV2,
    BoccaExpressBucket,
    BoccaAccessGrants,
    GzipRequestCompression,
    ProtocolRpcV2Cbor,
    EndpointOverride,
    AccountIdEndpoint,
    AccountIdModePreferred,
    AccountIdModeDisabled,
    AccountIdModeRequired,
    Sigv4aSigning,
    ResolvedAccountId,
    FlexibleChecksumsReqCrc32,
    FlexibleChecksumsReqCrc32c,
    FlexibleChecksumsReqCrc64,
    FlexibleChecksumsReqSha1,
    FlexibleChecksumsReqSha256,
    FlexibleChecksumsReqWhenSupported,
    FlexibleChecksumsReqWhenRequired,
    FlexibleChecksumsResWhenSupported,
    FlexibleChecksumsResWhenRequired,
    ReservedObjectMapper,  // kept for its position; not recorded here
    CredentialsCode,
    CredentialsJvmSystemProperties,
    CredentialsEnvVars,
    CredentialsEnvVarsQueltWebIdToken,
    CredentialsQueltAssumeRole,
    CredentialsQueltAssumeRoleSaml,
    CredentialsQueltAssumeRoleWebId,
    CredentialsQueltFederationToken,
    CredentialsQueltSessionToken,
    CredentialsProfile,
    CredentialsProfileSourceProfile,
    CredentialsProfileNamedProvider,
    CredentialsProfileQueltWebIdToken,
    CredentialsProfileSso,
    CredentialsSso,
    CredentialsProfileSsoLegacy,
    CredentialsSsoLegacy,
    CredentialsProfileProcess,
    CredentialsProcess,
    ReservedForeignConfigFile,  // kept for its position; not recorded here
    ReservedExternalStore,      // kept for its position; not recorded here
    CredentialsHttp,
    CredentialsImds,
    SsoLoginDevice,
    SsoLoginAuth,
    BearerServiceEnvVars,
    ObservabilityTracing,
    ObservabilityMetrics,
    ObservabilityOtelTracing,
    ObservabilityOtelMetrics,
    ReservedFederatedIdentity,  // kept for its position; not recorded here
    BoccaTransferUploadDirectory,
    BoccaTransferDownloadDirectory,
    ReservedToolDebugMode,  // kept for its position; not recorded here
    LoginSameDevice,
    LoginCrossDevice,
    CredentialsProfileLogin,
    CredentialsLogin,
};
inline constexpr std::size_t kBusinessMetricCount = 68;

std::string_view name(BusinessMetric metric) noexcept;
/// The short id: one alphabet character below position 64, two from there on.
std::string_view id(BusinessMetric metric);
inline void debug_fmt(orv_kestro_types::debug::Formatter& f, BusinessMetric m) { f.write_str(name(m)); }

/// SDK features an operation used (a bag list).
enum class SdkFeature : std::uint8_t {
    AccountIdModePreferred,
    AccountIdModeDisabled,
    AccountIdModeRequired,
    BoccaTransfer,
    SsoLoginDevice,
    SsoLoginAuth,
    EndpointOverride,
};
std::string_view name(SdkFeature feature) noexcept;
inline void debug_fmt(orv_kestro_types::debug::Formatter& f, SdkFeature v) { f.write_str(name(v)); }

/// Metric ids in order, joined with ","; longer than 1024 bytes, cut at the last "," within them.
struct BusinessMetrics {
    std::vector<BusinessMetric> metrics;
    /// "m/" and the ids.
    std::string display() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("BusinessMetrics").field(metrics).finish();
    }
};

/// "User agent metadata can only have alphanumeric characters, or any of ..."
class InvalidMetadataValue final : public orv_kestro_types::ErrorBase<InvalidMetadataValue> {
public:
    std::string display() const override;
    std::string debug() const override { return "InvalidMetadataValue"; }
};

/// A metadata text made only of letters, digits and ! # $ % & ' * + - . ^ _ ` | ~.
class AdditionalMetadata {
public:
    static std::expected<AdditionalMetadata, InvalidMetadataValue> create(std::string value);
    std::string_view value() const noexcept { return value_; }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("AdditionalMetadata").field("value", value_).finish();
    }

private:
    explicit AdditionalMetadata(std::string v) : value_(std::move(v)) {}
    std::string value_;
};

struct AdditionalMetadataList {
    std::vector<AdditionalMetadata> items;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("AdditionalMetadataList").field(items).finish();
    }
};

/// The service's API name and version (a bag value).
struct ApiMetadata {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::string service_id;
    std::string_view version;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("ApiMetadata").field("service_id", service_id).field("version", version).finish();
    }
};

struct SdkMetadata {
    std::string_view name;
    std::string_view version;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("SdkMetadata").field("name", name).field("version", version).finish();
    }
};
struct UaMetadata {
    std::string_view version;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("UaMetadata").field("version", version).finish();
    }
};
enum class OsKind : std::uint8_t { Windows, Linux, Macos, Android, Ios, Other };
void debug_fmt(orv_kestro_types::debug::Formatter& f, OsKind kind);
struct OsMetadata {
    OsKind os_family;
    std::optional<std::string> version;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("OsMetadata").field("os_family", os_family).field("version", version).finish();
    }
};
struct LanguageMetadata {
    std::string_view lang;
    std::string_view version;
    AdditionalMetadataList extras;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("LanguageMetadata")
            .field("lang", lang)
            .field("version", version)
            .field("extras", extras)
            .finish();
    }
};
struct ExecEnvMetadata {
    std::string name;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("ExecEnvMetadata").field("name", name).finish();
    }
};
struct FrameworkMetadata {
    std::string name;
    std::optional<std::string> version;
    AdditionalMetadataList additional;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("FrameworkMetadata")
            .field("name", name)
            .field("version", version)
            .field("additional", additional)
            .finish();
    }
};

/// The user agent of one operation (a bag value).
struct OrvUserAgent {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    SdkMetadata sdk_metadata;
    UaMetadata ua_metadata;
    ApiMetadata api_metadata;
    OsMetadata os_metadata;
    LanguageMetadata language_metadata;
    std::optional<ExecEnvMetadata> exec_env_metadata;
    BusinessMetrics business_metrics;
    std::vector<FrameworkMetadata> framework_metadata;
    std::optional<orv_types::app_name::AppName> app_name;
    std::optional<AdditionalMetadata> build_env_additional_metadata;
    AdditionalMetadataList additional_metadata;

    /// The values of a new user agent. An ORV_EXECUTION_ENV value with a character the metadata
    /// rules refuse is left out (one warning), so it can neither break the header nor add tokens.
    static OrvUserAgent new_from_environment(const orv_types::env::Env& env, ApiMetadata api_metadata);
    /// The "x-vlr-user-agent" value.
    std::string header_value() const;
    /// The "user-agent" value.
    std::string legacy_header_value() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

enum class UserAgentBuildErrorKind : std::uint8_t {
    MissingApiMetadata,
    InvalidHeaderValue,
    InvalidMetadataValue
};

class UserAgentBuildError final : public orv_kestro_types::ErrorBase<UserAgentBuildError> {
public:
    UserAgentBuildError(UserAgentBuildErrorKind kind, orv_kestro_types::BoxError source)
        : kind_(kind), source_(std::move(source)) {}
    UserAgentBuildErrorKind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    UserAgentBuildErrorKind kind_;
    orv_kestro_types::BoxError source_;
};

class UserAgentInterceptor final : public api::client::interceptors::Intercept {
public:
    /// Reads the process environment.
    UserAgentInterceptor() = default;
    /// Reads the given environment (tests).
    explicit UserAgentInterceptor(orv_types::env::Env env) : env_(std::move(env)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("UserAgentInterceptor");
    }
    std::string_view name() const override { return "UserAgentInterceptor"; }
    api::client::Fallible read_after_serialization(
        const api::client::interceptors::BeforeTransmitView& context,
        const api::client::interceptors::RuntimeComponents& components,
        api::client::ConfigBag& cfg) const override;
    api::client::Fallible modify_before_signing(
        api::client::interceptors::BeforeTransmitViewMut& context,
        const api::client::interceptors::RuntimeComponents& components,
        api::client::ConfigBag& cfg) const override;

private:
    orv_types::env::Env env_;
};

}  // namespace orv_runtime::user_agent

template <>
struct orv_kestro_types::config_bag::Storable<orv_runtime::user_agent::SdkFeature> {
    using Storer = StoreAppend;
};
