/*
 * Composes the user agent headers that describe the SDK, platform, application and features in
 * use. read_after_serialization makes an OrvUserAgent from the environment and the service's
 * metadata and stores it in the config bag, unless one is there already. modify_before_signing
 * takes a copy, adds feature metrics and HTTP client details, and writes a short and a full
 * header. Features of three kinds are mapped to one BusinessMetric enumeration, whose numeric
 * values index both the name table and the table of short IDs.
 */
#include "orv_runtime/user_agent.hpp"

#include <array>
#include <set>

#include "orv_credential_types/credential_feature.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/client/runtime_feature.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_runtime::user_agent {
namespace {

namespace debug = orv_kestro_types::debug;
using api::client::runtime_feature::RuntimeFeature;
using orv_credential_types::CredentialFeature;

constexpr std::string_view kUserAgentTarget = "orv_runtime::user_agent";
constexpr std::string_view kLang = "cpp";
// Two levels are needed: # does not expand its argument, so a single macro would yield the text
// "__GNUC__" and not its number.
#define ORV_UA_STR2(x) #x
#define ORV_UA_STR(x) ORV_UA_STR2(x)
// Adjacent literals are joined at compile time, so major 13, minor 2 and patch level 0 give
// "13.2.0".
constexpr std::string_view kToolchainVersion =
    ORV_UA_STR(__GNUC__) "." ORV_UA_STR(__GNUC_MINOR__) "." ORV_UA_STR(__GNUC_PATCHLEVEL__);
constexpr std::string_view kSdkVersion = "1.3.14";
constexpr std::string_view kUaVersion = "2.1";

// Entries are found by the numeric value of BusinessMetric, so their order must follow that
// enumeration. Too many names fail to compile, but too few leave empty names at the end, and a
// swapped pair goes unnoticed while giving credential features the wrong metric.
constexpr std::array<std::string_view, kBusinessMetricCount> kMetricNames = {
    "ResourceModel",
    "Waiter",
    "Paginator",
    "RetryModeLegacy",
    "RetryModeStandard",
    "RetryModeAdaptive",
    "BoccaTransfer",
    "BoccaCryptoV1n",
    "BoccaCryptoV2",
    "BoccaExpressBucket",
    "BoccaAccessGrants",
    "GzipRequestCompression",
    "ProtocolRpcV2Cbor",
    "EndpointOverride",
    "AccountIdEndpoint",
    "AccountIdModePreferred",
    "AccountIdModeDisabled",
    "AccountIdModeRequired",
    "Sigv4aSigning",
    "ResolvedAccountId",
    "FlexibleChecksumsReqCrc32",
    "FlexibleChecksumsReqCrc32c",
    "FlexibleChecksumsReqCrc64",
    "FlexibleChecksumsReqSha1",
    "FlexibleChecksumsReqSha256",
    "FlexibleChecksumsReqWhenSupported",
    "FlexibleChecksumsReqWhenRequired",
    "FlexibleChecksumsResWhenSupported",
    "FlexibleChecksumsResWhenRequired",
    "ReservedObjectMapper",
    "CredentialsCode",
    "CredentialsJvmSystemProperties",
    "CredentialsEnvVars",
    "CredentialsEnvVarsQueltWebIdToken",
    "CredentialsQueltAssumeRole",
    "CredentialsQueltAssumeRoleSaml",
    "CredentialsQueltAssumeRoleWebId",
    "CredentialsQueltFederationToken",
    "CredentialsQueltSessionToken",
    "CredentialsProfile",
    "CredentialsProfileSourceProfile",
    "CredentialsProfileNamedProvider",
    "CredentialsProfileQueltWebIdToken",
    "CredentialsProfileSso",
    "CredentialsSso",
    "CredentialsProfileSsoLegacy",
    "CredentialsSsoLegacy",
    "CredentialsProfileProcess",
    "CredentialsProcess",
    "ReservedForeignConfigFile",
    "ReservedExternalStore",
    "CredentialsHttp",
    "CredentialsImds",
    "SsoLoginDevice",
    "SsoLoginAuth",
    "BearerServiceEnvVars",
    "ObservabilityTracing",
    "ObservabilityMetrics",
    "ObservabilityOtelTracing",
    "ObservabilityOtelMetrics",
    "ReservedFederatedIdentity",
    "BoccaTransferUploadDirectory",
    "BoccaTransferDownloadDirectory",
    "ReservedToolDebugMode",
    "LoginSameDevice",
    "LoginCrossDevice",
    "CredentialsProfileLogin",
    "CredentialsLogin"};

/// The id table, built on first use (the first call runs under the static's one-time guard).
const std::vector<std::string>& id_table() {
    // The ID depends only on the position k, so moving a metric within its enumeration changes
    // what is sent for it.
    static const std::vector<std::string> table = [] {
        constexpr std::string_view kAlphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
        constexpr std::size_t kMaxMetrics = 350;
        std::vector<std::string> ids;
        for (std::size_t k = 0; k < kMaxMetrics; ++k) {
            if (k < 64) {
                // The first 64 positions get one character: 0 is "A", 26 is "a", 63 is "-". The
                // arguments mean one copy of that character.
                ids.emplace_back(1, kAlphabet[k]);
            } else {
                // From 64 on IDs have two characters, like digits in base 64: 64 is "AA", 65 is
                // "AB", 128 is "BA", and the last, 349, is "Ed" since 285 = 4 * 64 + 29.
                ids.push_back(std::string{kAlphabet[(k - 64) / 64], kAlphabet[(k - 64) % 64]});
            }
        }
        return ids;
    }();
    return table;
}

BusinessMetric metric_of(RuntimeFeature f) {
    // Mapped case by case, because the two enumerations number their members independently and a
    // cast would pick the wrong metric. With no default label, compilers can warn when a new
    // feature lacks a case.
    switch (f) {
        case RuntimeFeature::Waiter:
            return BusinessMetric::Waiter;
        case RuntimeFeature::Paginator:
            return BusinessMetric::Paginator;
        case RuntimeFeature::GzipRequestCompression:
            return BusinessMetric::GzipRequestCompression;
        case RuntimeFeature::ProtocolRpcV2Cbor:
            return BusinessMetric::ProtocolRpcV2Cbor;
        case RuntimeFeature::RetryModeStandard:
            return BusinessMetric::RetryModeStandard;
        case RuntimeFeature::RetryModeAdaptive:
            return BusinessMetric::RetryModeAdaptive;
        case RuntimeFeature::FlexibleChecksumsReqCrc32:
            return BusinessMetric::FlexibleChecksumsReqCrc32;
        case RuntimeFeature::FlexibleChecksumsReqCrc32c:
            return BusinessMetric::FlexibleChecksumsReqCrc32c;
        case RuntimeFeature::FlexibleChecksumsReqCrc64:
            return BusinessMetric::FlexibleChecksumsReqCrc64;
        case RuntimeFeature::FlexibleChecksumsReqSha1:
            return BusinessMetric::FlexibleChecksumsReqSha1;
        case RuntimeFeature::FlexibleChecksumsReqSha256:
            return BusinessMetric::FlexibleChecksumsReqSha256;
        case RuntimeFeature::FlexibleChecksumsReqWhenSupported:
            return BusinessMetric::FlexibleChecksumsReqWhenSupported;
        case RuntimeFeature::FlexibleChecksumsReqWhenRequired:
            return BusinessMetric::FlexibleChecksumsReqWhenRequired;
        case RuntimeFeature::FlexibleChecksumsResWhenSupported:
            return BusinessMetric::FlexibleChecksumsResWhenSupported;
        case RuntimeFeature::FlexibleChecksumsResWhenRequired:
            return BusinessMetric::FlexibleChecksumsResWhenRequired;
        case RuntimeFeature::ObservabilityOtelMetrics:
            return BusinessMetric::ObservabilityOtelMetrics;
    }
    // Reached when the value matches no case, for example a feature added without a mapping.
    orv_kestro_types::fatal("unknown runtime feature");
}

BusinessMetric metric_of(SdkFeature f) {
    switch (f) {
        case SdkFeature::AccountIdModePreferred:
            return BusinessMetric::AccountIdModePreferred;
        case SdkFeature::AccountIdModeDisabled:
            return BusinessMetric::AccountIdModeDisabled;
        case SdkFeature::AccountIdModeRequired:
            return BusinessMetric::AccountIdModeRequired;
        case SdkFeature::BoccaTransfer:
            return BusinessMetric::BoccaTransfer;
        case SdkFeature::SsoLoginDevice:
            return BusinessMetric::SsoLoginDevice;
        case SdkFeature::SsoLoginAuth:
            return BusinessMetric::SsoLoginAuth;
        case SdkFeature::EndpointOverride:
            return BusinessMetric::EndpointOverride;
    }
    orv_kestro_types::fatal("unknown sdk feature");
}

/// Credential features share their metric's name.
BusinessMetric metric_of(CredentialFeature f) {
    // Matching is by text, so renaming a credential feature or its table entry on one side alone
    // compiles but ends in the fatal call below.
    const std::string_view wanted = orv_credential_types::name(f);
    for (std::size_t i = 0; i < kMetricNames.size(); ++i) {
        if (kMetricNames[i] == wanted) return static_cast<BusinessMetric>(i);
    }
    orv_kestro_types::fatal("credential feature without a business metric");
}

bool metadata_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // Space and "/" are not accepted, as the header uses them to separate its parts: "a/b" is
    // refused, "a-b" passes.
    return std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
}

std::string_view os_text(OsKind k) {
    switch (k) {
        case OsKind::Windows:
            return "windows";
        case OsKind::Linux:
            return "linux";
        case OsKind::Macos:
            return "macos";
        case OsKind::Android:
            return "android";
        case OsKind::Ios:
            return "ios";
        case OsKind::Other:
            // Leaves the switch for the shared return, which also covers a value outside the
            // enumeration.
            break;
    }
    return "other";
}

// Leave source null only for MissingApiMetadata, because UserAgentBuildError::debug dereferences
// it for the other kinds.
api::client::Fallible build_error(UserAgentBuildErrorKind kind, orv_kestro_types::BoxError source = nullptr) {
    return std::unexpected(std::make_unique<UserAgentBuildError>(kind, std::move(source)));
}

}  // namespace

std::string_view name(BusinessMetric metric) noexcept {
    // The index is not checked, so metric must be a real enumerator; id uses at(), which throws
    // when out of range.
    return kMetricNames[static_cast<std::size_t>(metric)];
}
std::string_view id(BusinessMetric metric) { return id_table().at(static_cast<std::size_t>(metric)); }

std::string_view name(SdkFeature feature) noexcept { return name(metric_of(feature)); }

void debug_fmt(debug::Formatter& f, OsKind kind) {
    // Indexed by the numeric value of OsKind, so the names must stand in the enumeration's order.
    constexpr std::string_view kNames[] = {"Windows", "Linux", "Macos", "Android", "Ios", "Other"};
    f.write_str(kNames[static_cast<std::size_t>(kind)]);
}

std::string BusinessMetrics::display() const {
    std::string joined;
    for (const auto m : metrics) {
        if (!joined.empty()) joined.push_back(',');
        joined.append(id(m));
    }
    // The limit of 1024 covers the IDs and their commas, not the "m/" prefix added at the end.
    if (joined.size() > 1024) {
        // Cutting at the last comma within the limit keeps the IDs whole. With 600 one-character
        // IDs the text has 1199 characters, the last comma in range is at index 1023, and 512 IDs
        // remain.
        const std::size_t comma = std::string_view(joined).substr(0, 1024).rfind(',');
        joined.resize(comma == std::string_view::npos ? 1024 : comma);
    }
    return "m/" + joined;
}

std::string InvalidMetadataValue::display() const {
    return "User agent metadata can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  "
           "'&' |  "
           "'\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";
}

std::expected<AdditionalMetadata, InvalidMetadataValue> AdditionalMetadata::create(std::string value) {
    // One character outside the set rejects the whole value; nothing is replaced or dropped. An
    // empty value passes, as there is nothing to check.
    for (const char c : value) {
        if (!metadata_char(c)) return std::unexpected(InvalidMetadataValue());
    }
    return AdditionalMetadata(std::move(value));
}

OrvUserAgent OrvUserAgent::new_from_environment(const orv_types::env::Env& env, ApiMetadata api_metadata) {
    // The values are matched to the struct's fields by position, so reordering or adding a field
    // means changing this list too. App name, metrics and additional metadata start out empty; the
    // interceptor fills them in later.
    OrvUserAgent ua{
        SdkMetadata{kLang, kSdkVersion},
        UaMetadata{kUaVersion},
        std::move(api_metadata),
        OsMetadata{OsKind::Linux, std::nullopt},
        LanguageMetadata{kLang, kToolchainVersion, {}},
        std::nullopt,
        {},
        {},
        std::nullopt,
        std::nullopt,
        {},
    };
    if (auto exec_env = env.get("ORV_EXECUTION_ENV")) {
        // create serves only as a check here, and its result is discarded. It gets a copy, so the
        // original text can still be moved into the metadata on the next line.
        if (AdditionalMetadata::create(*exec_env)) {
            ua.exec_env_metadata = ExecEnvMetadata{*std::move(exec_env)};
        } else {
            // A bad value is left out with a warning and does not fail the request, since it comes
            // from the surroundings and not from the caller.
            ORV_WARN(kUserAgentTarget,
                     "ORV_EXECUTION_ENV holds characters a user agent cannot carry; it is left out of the "
                     "user agent");
        }
    }
    return ua;
}

std::string OrvUserAgent::header_value() const {
    // Parts are written in a fixed order: sdk, ua, api, os, lang, exec-env, metrics, frameworks,
    // additional metadata, app. Most of them write their own trailing space, so an optional part
    // can be skipped without leaving a double space.
    std::string out;
    out.append("orv-sdk-").append(sdk_metadata.name).append("/").append(sdk_metadata.version).append(" ");
    out.append("ua/").append(ua_metadata.version).append(" ");
    out.append("api/").append(api_metadata.service_id).append("/").append(api_metadata.version).append(" ");
    out.append("os/").append(os_text(os_metadata.os_family)).append(" ");
    out.append("lang/").append(language_metadata.lang).append("/").append(language_metadata.version);
    // These extras carry a leading space instead, because the language version before them is
    // written without a trailing one; the single space after the loop closes the group.
    for (const auto& extra : language_metadata.extras.items) out.append(" md/").append(extra.value());
    out.append(" ");
    if (exec_env_metadata) out.append("exec-env/").append(exec_env_metadata->name).append(" ");
    // Skipped when empty, as display would otherwise return a bare "m/".
    if (!business_metrics.metrics.empty()) out.append(business_metrics.display()).append(" ");
    for (const auto& fw : framework_metadata) {
        // A framework "web" with version "2" and one extra "x" is written as "lib/web/2 md/x ".
        out.append("lib/").append(fw.name);
        if (fw.version) out.append("/").append(*fw.version);
        for (const auto& extra : fw.additional.items) out.append(" md/").append(extra.value());
        out.append(" ");
    }
    for (const auto& md : additional_metadata.items) out.append("md/").append(md.value()).append(" ");
    if (app_name) out.append("app/").append(app_name->text());
    // The app name, when present, ends the text without a space; in the other cases the last part
    // leaves one, which is removed here.
    if (out.ends_with(' ')) out.pop_back();
    return out;
}

std::string OrvUserAgent::legacy_header_value() const {
    // The short form holds only the sdk, os and language parts, and its last part adds no trailing
    // space, so nothing needs trimming.
    std::string out;
    out.append("orv-sdk-").append(sdk_metadata.name).append("/").append(sdk_metadata.version).append(" ");
    out.append("os/").append(os_text(os_metadata.os_family)).append(" ");
    out.append("lang/").append(language_metadata.lang).append("/").append(language_metadata.version);
    for (const auto& extra : language_metadata.extras.items) out.append(" md/").append(extra.value());
    return out;
}

void OrvUserAgent::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("OrvUserAgent")
        .field("sdk_metadata", sdk_metadata)
        .field("ua_metadata", ua_metadata)
        .field("api_metadata", api_metadata)
        .field("os_metadata", os_metadata)
        .field("language_metadata", language_metadata)
        .field("exec_env_metadata", exec_env_metadata)
        .field("business_metrics", business_metrics)
        .field("framework_metadata", framework_metadata)
        .field("app_name", app_name ? std::optional<std::string_view>(app_name->text()) : std::nullopt)
        .field("build_env_additional_metadata", build_env_additional_metadata)
        .field("additional_metadata", additional_metadata)
        .finish();
}

std::string UserAgentBuildError::display() const {
    switch (kind_) {
        case UserAgentBuildErrorKind::MissingApiMetadata:
            return "The UserAgentInterceptor requires ApiMetadata to be set before the request is made. This "
                   "is a "
                   "bug. Please file an issue.";
        case UserAgentBuildErrorKind::InvalidHeaderValue:
            return "OrvUserAgent generated an invalid HTTP header value. This is a bug. Please file an "
                   "issue.";
        case UserAgentBuildErrorKind::InvalidMetadataValue:
            // The last kind shares the return after the switch, so the function also returns text
            // for a value outside the enumeration.
            break;
    }
    return "OrvUserAgent generated an invalid metadata value. This is a bug. Please file an issue.";
}

std::string UserAgentBuildError::debug() const {
    switch (kind_) {
        case UserAgentBuildErrorKind::MissingApiMetadata:
            return "MissingApiMetadata";
        case UserAgentBuildErrorKind::InvalidHeaderValue:
            // source_ must be set for this kind and the next; the calls to build_error for them
            // pass the underlying error.
            return "InvalidHeaderValue(" + source_->debug() + ")";
        case UserAgentBuildErrorKind::InvalidMetadataValue:
            break;
    }
    return "InvalidMetadataValue(" + source_->debug() + ")";
}

api::client::Fallible UserAgentInterceptor::read_after_serialization(
    const api::client::interceptors::BeforeTransmitView&, const api::client::interceptors::RuntimeComponents&,
    api::client::ConfigBag& cfg) const {
    // A user agent already in the config wins and is left as it is; ApiMetadata and the
    // environment are then not consulted.
    if (cfg.load<OrvUserAgent>() != nullptr) return {};
    const auto* api_metadata = cfg.load<ApiMetadata>();
    if (api_metadata == nullptr) return build_error(UserAgentBuildErrorKind::MissingApiMetadata);
    auto ua = OrvUserAgent::new_from_environment(env_, *api_metadata);
    if (const auto* app = cfg.load<orv_types::app_name::AppName>()) ua.app_name = *app;
    // modify_before_signing depends on this entry and ends the program if it finds none, so this
    // hook has to run first.
    cfg.interceptor_state().put(std::move(ua));
    return {};
}

api::client::Fallible UserAgentInterceptor::modify_before_signing(
    api::client::interceptors::BeforeTransmitViewMut& context,
    const api::client::interceptors::RuntimeComponents& components, api::client::ConfigBag& cfg) const {
    const auto* stored = cfg.load<OrvUserAgent>();
    if (stored == nullptr) orv_kestro_types::fatal("the user agent is stored before signing");
    // Changes are made to a copy, so running this hook again on the same config starts from the
    // stored user agent and does not pile up metrics and metadata.
    OrvUserAgent ua = *stored;
    // One set serves all three lists below, so a metric reported by more than one kind of feature
    // is added only once, at its first appearance.
    std::set<BusinessMetric> seen;
    const auto add = [&](BusinessMetric m, std::vector<BusinessMetric>& into) {
        // insert reports false in second for a metric already seen, which is then skipped.
        if (seen.insert(m).second) into.push_back(m);
    };
    // Runtime features come first, then SDK features, both in the order load_list gives them.
    for (const auto f : cfg.load_list<RuntimeFeature>()) add(metric_of(f), ua.business_metrics.metrics);
    for (const auto f : cfg.load_list<SdkFeature>()) add(metric_of(f), ua.business_metrics.metrics);
    // Credential metrics are gathered apart so that they can be reversed without disturbing the
    // ones already added.
    std::vector<BusinessMetric> credential_metrics;
    for (const auto f : cfg.load_list<CredentialFeature>()) add(metric_of(f), credential_metrics);
    // Reverse iterators append them back to front: if load_list gives CredentialsProfile, then
    // CredentialsHttp, the header lists CredentialsHttp first. Duplicates were removed before the
    // reversal, so the first one in load order decides the place.
    ua.business_metrics.metrics.insert(ua.business_metrics.metrics.end(), credential_metrics.rbegin(),
                                       credential_metrics.rend());

    if (const auto client = components.http_client()) {
        if (const auto meta = client->connector_metadata()) {
            auto md = AdditionalMetadata::create(meta->display());
            // Unlike a bad ORV_EXECUTION_ENV, client metadata with characters that aren't allowed
            // makes the hook fail, with the cause attached.
            if (!md) {
                return build_error(UserAgentBuildErrorKind::InvalidMetadataValue,
                                   std::make_unique<InvalidMetadataValue>(md.error()));
            }
            ua.additional_metadata.items.push_back(*std::move(md));
        }
    }
    auto& request = context.request_mut();
    // Both values are built and checked before either header is added, so a value that is not
    // valid leaves the request's headers untouched.
    auto legacy = api::http::HeaderValue::from_text(ua.legacy_header_value());
    if (!legacy) {
        return build_error(UserAgentBuildErrorKind::InvalidHeaderValue,
                           std::make_unique<api::http::HttpError>(std::move(legacy.error())));
    }
    auto full = api::http::HeaderValue::from_text(ua.header_value());
    if (!full) {
        return build_error(UserAgentBuildErrorKind::InvalidHeaderValue,
                           std::make_unique<api::http::HttpError>(std::move(full.error())));
    }
    // The short form goes into the standard "user-agent" header and the full form, with metrics
    // and app name, into "x-vlr-user-agent".
    if (auto r = request.headers().append("user-agent", *std::move(legacy)); !r) {
        return std::unexpected(std::make_unique<api::http::HttpError>(std::move(r.error())));
    }
    // If this append fails, the first header has already been added, and the returned error
    // reports the failure.
    if (auto r = request.headers().append("x-vlr-user-agent", *std::move(full)); !r) {
        return std::unexpected(std::make_unique<api::http::HttpError>(std::move(r.error())));
    }
    return {};
}

}  // namespace orv_runtime::user_agent
