// SdkConfig: the shared configuration every service client takes its defaults from. The loader
// assembles it once; clients copy it (handles are shared, never the objects). Beside some settings it
// records where the value came from, so a client can tell a value the program set itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime_api/client/auth.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"
#include "orv_kestro_runtime_api/client/stalled_stream_protection.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/settings.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_types/account_id_endpoint_mode.hpp"
#include "orv_types/app_name.hpp"
#include "orv_types/origin.hpp"
#include "orv_types/region.hpp"
#include "orv_types/service_config.hpp"

namespace orv_types::sdk_config {

using app_name::AppName;
using origin::Origin;
using region::Region;

// Declared ahead because SdkConfig names it as the return type of builder() and to_builder(); an
// incomplete type is enough for those declarations, but not for their bodies.
class SdkConfigBuilder;

namespace detail {
// The settings, in declaration (and debug) order; shared by the configuration and its builder.
struct Fields {
    // An empty optional means the setting was not given, which stays distinct from a given false
    // or empty string. No default is filled in here, so whoever reads a setting decides what empty
    // means. A new setting needs a field here, a getter in SdkConfig and a setter in
    // SdkConfigBuilder; the setter macro uses one name for both method and field.
    std::optional<AppName> app_name;
    std::optional<orv_kestro_runtime_api::client::auth::AuthSchemePreference> auth_scheme_preference;
    std::optional<orv_kestro_runtime_api::client::identity::SharedIdentityCache> identity_cache;
    std::optional<orv_credential_types::SharedCredentialsProvider> credentials_provider;
    std::optional<orv_credential_types::SharedTokenProvider> token_provider;
    std::optional<Region> region;
    std::optional<account_id_endpoint_mode::AccountIdEndpointMode> account_id_endpoint_mode;
    std::optional<std::string> endpoint_url;
    std::optional<orv_kestro_types::RetryConfig> retry_config;
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep_impl;
    std::optional<orv_kestro_async::time::SharedTimeSource> time_source;
    std::optional<orv_kestro_types::timeout::TimeoutConfig> timeout_config;
    std::optional<orv_kestro_runtime_api::client::stalled_stream_protection::StalledStreamProtectionConfig>
        stalled_stream_protection_config;
    std::optional<orv_kestro_runtime_api::client::http_client::SharedHttpClient> http_client;
    // Three states: empty, false and true. Testing the optional itself only tells whether a value
    // was given, so a stored false also passes `if (use_fips)`.
    std::optional<bool> use_fips;
    std::optional<bool> use_dual_stack;
    std::optional<orv_kestro_types::BehaviorVersion> behavior_version;
    // A plain shared pointer, with null in the role of an empty optional. Copies of the
    // configuration call the same loader object, and only through its const methods.
    std::shared_ptr<const service_config::ServiceSettingLoader> service_config;
    // The keys are views that own no text, and copying the map copies only the views. The
    // characters must therefore outlive every configuration and builder holding them, as string
    // literals do.
    std::unordered_map<std::string_view, Origin> config_origins;
    std::optional<bool> disable_request_compression;
    std::optional<std::uint32_t> request_min_compression_size_bytes;
    std::optional<orv_kestro_types::checksum_config::RequestChecksumCalculation> request_checksum_calculation;
    std::optional<orv_kestro_types::checksum_config::ResponseChecksumValidation> response_checksum_validation;
};
}  // namespace detail

// Holds a finished set of Fields and offers no setter: to change a setting, call to_builder(), set
// it on the result and build() again, which leaves the original as it was. Getters that return a
// reference point into this object, so the result is valid only while the configuration lives;
// copy the value when the configuration is a temporary.
class SdkConfig {
public:
    static SdkConfigBuilder builder();

    const std::optional<AppName>& app_name() const noexcept { return f_.app_name; }
    const auto& auth_scheme_preference() const noexcept { return f_.auth_scheme_preference; }
    const auto& identity_cache() const noexcept { return f_.identity_cache; }
    const auto& credentials_provider() const noexcept { return f_.credentials_provider; }
    const auto& token_provider() const noexcept { return f_.token_provider; }
    const std::optional<Region>& region() const noexcept { return f_.region; }
    const auto& account_id_endpoint_mode() const noexcept { return f_.account_id_endpoint_mode; }
    const std::optional<std::string>& endpoint_url() const noexcept { return f_.endpoint_url; }
    const auto& retry_config() const noexcept { return f_.retry_config; }
    const auto& sleep_impl() const noexcept { return f_.sleep_impl; }
    const auto& time_source() const noexcept { return f_.time_source; }
    const auto& timeout_config() const noexcept { return f_.timeout_config; }
    const auto& stalled_stream_protection_config() const noexcept {
        return f_.stalled_stream_protection_config;
    }
    const auto& http_client() const noexcept { return f_.http_client; }
    std::optional<bool> use_fips() const noexcept { return f_.use_fips; }
    std::optional<bool> use_dual_stack() const noexcept { return f_.use_dual_stack; }
    const auto& behavior_version() const noexcept { return f_.behavior_version; }
    /// The loader of service-specific settings, or null.
    const std::shared_ptr<const service_config::ServiceSettingLoader>& service_config() const noexcept {
        return f_.service_config;
    }
    const std::unordered_map<std::string_view, Origin>& config_origins() const noexcept {
        return f_.config_origins;
    }
    std::optional<bool> disable_request_compression() const noexcept {
        return f_.disable_request_compression;
    }
    std::optional<std::uint32_t> request_min_compression_size_bytes() const noexcept {
        return f_.request_min_compression_size_bytes;
    }
    const auto& request_checksum_calculation() const noexcept { return f_.request_checksum_calculation; }
    const auto& response_checksum_validation() const noexcept { return f_.response_checksum_validation; }

    /// Where the value of `key` came from; Unknown for a key never recorded. Keys compare exactly.
    Origin get_origin(std::string_view key) const noexcept;

    /// A builder holding every setting: handles shared, texts and the origin map copied.
    SdkConfigBuilder to_builder() const;

    /// SdkConfig { app_name: .., ..., response_checksum_validation: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    // Lets build() reach the private constructor, so a configuration comes from a builder or from
    // copying or moving another one.
    friend class SdkConfigBuilder;
    explicit SdkConfig(detail::Fields fields) : f_(std::move(fields)) {}
    detail::Fields f_;
};

// One in-place setter (`set_x`, taking an optional) and one chaining setter (`x`) per setting.
#define ORV_SDK_CONFIG_SETTER(Type, name)                     \
    SdkConfigBuilder& set_##name(std::optional<Type> value) { \
        f_.name = std::move(value);                           \
        return *this;                                         \
    }                                                         \
    SdkConfigBuilder&& name(Type value)&& {                   \
        f_.name = std::move(value);                           \
        return std::move(*this);                              \
    }

// Collects settings in the same Fields that the configuration will hold. A named builder is filled
// with the set_ methods, which return an lvalue; the chaining methods and build() need an rvalue,
// as in SdkConfig::builder().use_fips(true).build() or std::move(b).build(). Chaining returns a
// reference to the same builder, so a chain begun on a temporary must end in that statement or be
// stored by value.
class SdkConfigBuilder {
public:
    SdkConfigBuilder() = default;

    // Passing nullopt to a set_ method clears the setting, while the chaining form can only store
    // a value. Neither touches config_origins; the origin is recorded separately with
    // insert_origin. The loader has no line here because its field is a shared_ptr, not an
    // optional. A type with a comma in its template arguments would be split by the macro and
    // needs an alias.
    ORV_SDK_CONFIG_SETTER(AppName, app_name)
    ORV_SDK_CONFIG_SETTER(orv_kestro_runtime_api::client::auth::AuthSchemePreference, auth_scheme_preference)
    ORV_SDK_CONFIG_SETTER(orv_kestro_runtime_api::client::identity::SharedIdentityCache, identity_cache)
    ORV_SDK_CONFIG_SETTER(orv_credential_types::SharedCredentialsProvider, credentials_provider)
    ORV_SDK_CONFIG_SETTER(orv_credential_types::SharedTokenProvider, token_provider)
    ORV_SDK_CONFIG_SETTER(Region, region)
    ORV_SDK_CONFIG_SETTER(account_id_endpoint_mode::AccountIdEndpointMode, account_id_endpoint_mode)
    ORV_SDK_CONFIG_SETTER(std::string, endpoint_url)
    ORV_SDK_CONFIG_SETTER(orv_kestro_types::RetryConfig, retry_config)
    ORV_SDK_CONFIG_SETTER(orv_kestro_async::sleep::SharedAsyncSleep, sleep_impl)
    ORV_SDK_CONFIG_SETTER(orv_kestro_async::time::SharedTimeSource, time_source)
    ORV_SDK_CONFIG_SETTER(orv_kestro_types::timeout::TimeoutConfig, timeout_config)
    ORV_SDK_CONFIG_SETTER(
        orv_kestro_runtime_api::client::stalled_stream_protection::StalledStreamProtectionConfig,
        stalled_stream_protection_config)
    ORV_SDK_CONFIG_SETTER(orv_kestro_runtime_api::client::http_client::SharedHttpClient, http_client)
    ORV_SDK_CONFIG_SETTER(bool, use_fips)
    ORV_SDK_CONFIG_SETTER(bool, use_dual_stack)
    ORV_SDK_CONFIG_SETTER(orv_kestro_types::BehaviorVersion, behavior_version)
    ORV_SDK_CONFIG_SETTER(bool, disable_request_compression)
    ORV_SDK_CONFIG_SETTER(std::uint32_t, request_min_compression_size_bytes)
    ORV_SDK_CONFIG_SETTER(orv_kestro_types::checksum_config::RequestChecksumCalculation,
                          request_checksum_calculation)
    ORV_SDK_CONFIG_SETTER(orv_kestro_types::checksum_config::ResponseChecksumValidation,
                          response_checksum_validation)

    /// Stores the loader behind a shared handle (null clears it).
    SdkConfigBuilder& set_service_config(std::shared_ptr<const service_config::ServiceSettingLoader> loader) {
        f_.service_config = std::move(loader);
        return *this;
    }
    SdkConfigBuilder&& service_config(std::shared_ptr<const service_config::ServiceSettingLoader> loader) && {
        // set_service_config returns an lvalue reference; std::move makes it an rvalue again so
        // that the chain can go on to build().
        return std::move(set_service_config(std::move(loader)));
    }

    /// Records where the value of `key` (a program constant) came from, replacing an earlier record.
    SdkConfigBuilder& insert_origin(std::string_view key, Origin origin) {
        // For a key already present only the Origin is replaced. The map keeps the view from the
        // first insertion, so that call's text must stay alive even when a later call passes an
        // equal key stored elsewhere.
        f_.config_origins.insert_or_assign(key, origin);
        return *this;
    }

    const detail::Fields& fields() const noexcept { return f_; }

    // Moves the fields out without checking them. The builder is spent afterwards: moved-from
    // optionals stay engaged, so use_fips would still read true while a text is left unspecified.
    // To build twice, copy the builder first.
    SdkConfig build() && { return SdkConfig(std::move(f_)); }

private:
    friend class SdkConfig;
    explicit SdkConfigBuilder(detail::Fields fields) : f_(std::move(fields)) {}
    detail::Fields f_;
};

#undef ORV_SDK_CONFIG_SETTER

// Placed after SdkConfigBuilder because returning one by value needs the complete type.
inline SdkConfigBuilder SdkConfig::builder() { return SdkConfigBuilder(); }

}  // namespace orv_types::sdk_config
