// ConfigLoader: turns its own options, the environment variables and the shared profile files into
// one SdkConfig. Every setting comes from the first of: the option, the environment variable, the
// selected profile's key, the default. An invalid value is warned about and ignored, except for
// the retry settings, whose error is the load's result.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_config/provider_config.hpp"
#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_runtime_api/client/auth.hpp"
#include "orv_kestro_runtime_api/client/identity_resolver.hpp"
#include "orv_kestro_runtime_api/client/stalled_stream_protection.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/settings.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_runtime/env_config.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_config::loader {

using orv_runtime::env_config::EnvConfigError;

// Defines one chainable setter. The name argument is pasted with an underscore, so
// ORV_CONFIG_LOADER_OPTION(bool, use_fips) yields use_fips(bool value) &&, which writes use_fips_;
// a member whose name does not match fails to compile. A Type with a comma outside parentheses
// would be split into two macro arguments and needs an alias first.
#define ORV_CONFIG_LOADER_OPTION(Type, name) \
    ConfigLoader name(Type value)&& {        \
        name##_ = std::move(value);          \
        return std::move(*this);             \
    }

// Collects options by value and is consumed by load(). The setters accept only an rvalue, so calls
// are chained on a temporary, and a named loader has to be passed through std::move and the result
// kept. Do not reuse the moved-from loader: a moved-from std::optional stays engaged, so its
// options would still look set.
class ConfigLoader {
public:
    // Every option starts empty, which leaves each setting to the sources after the option.
    ConfigLoader() = default;

    // A new option needs a line in this list and a std::optional member of the matching name
    // below. Calling the same setter twice keeps the later value.
    ORV_CONFIG_LOADER_OPTION(orv_types::env::Env, env)
    ORV_CONFIG_LOADER_OPTION(orv_types::fs::Fs, fs)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_runtime_api::client::auth::AuthSchemePreference,
                             auth_scheme_preference)
    ORV_CONFIG_LOADER_OPTION(std::string, endpoint_url)
    ORV_CONFIG_LOADER_OPTION(provider_config::ProviderConfig, provider_config)
    ORV_CONFIG_LOADER_OPTION(provider_config::ProfileSourceFiles, profile_files)
    ORV_CONFIG_LOADER_OPTION(std::string, profile_name)
    ORV_CONFIG_LOADER_OPTION(orv_types::app_name::AppName, app_name)
    ORV_CONFIG_LOADER_OPTION(std::uint32_t, request_min_compression_size_bytes)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_types::RetryConfig, retry_config)
    ORV_CONFIG_LOADER_OPTION(
        orv_kestro_runtime_api::client::stalled_stream_protection::StalledStreamProtectionConfig,
        stalled_stream_protection_config)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_types::timeout::TimeoutConfig, timeout_config)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_runtime_api::client::identity::SharedIdentityCache, identity_cache)
    ORV_CONFIG_LOADER_OPTION(orv_credential_types::SharedTokenProvider, token_provider)
    ORV_CONFIG_LOADER_OPTION(std::shared_ptr<const orv_types::region::ProvideRegion>, region)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_async::sleep::SharedAsyncSleep, sleep_impl)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_runtime_api::client::http_client::SharedHttpClient, http_client)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_async::time::SharedTimeSource, time_source)
    ORV_CONFIG_LOADER_OPTION(bool, use_fips)
    ORV_CONFIG_LOADER_OPTION(bool, use_dual_stack)
    ORV_CONFIG_LOADER_OPTION(bool, disable_request_compression)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_types::checksum_config::RequestChecksumCalculation,
                             request_checksum_calculation)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_types::checksum_config::ResponseChecksumValidation,
                             response_checksum_validation)
    ORV_CONFIG_LOADER_OPTION(orv_types::account_id_endpoint_mode::AccountIdEndpointMode,
                             account_id_endpoint_mode)
    ORV_CONFIG_LOADER_OPTION(orv_kestro_types::BehaviorVersion, behavior_version)

    /// Uses this credentials provider.
    ConfigLoader credentials_provider(orv_credential_types::SharedCredentialsProvider provider) && {
        // Replaces the whole option, so the later of this call and no_credentials() decides.
        credentials_provider_ = CredentialsOption{true, std::move(provider)};
        // Inside an && method *this is still an lvalue; without the move the return would copy the
        // loader instead of moving it.
        return std::move(*this);
    }
    /// No credentials provider at all.
    ConfigLoader no_credentials() && {
        // The outer optional becomes engaged while the inner one stays empty, which keeps
        // "explicitly none" apart from "never asked".
        credentials_provider_ = CredentialsOption{true, std::nullopt};
        return std::move(*this);
    }

    /// Consumes the loader. Never aborts: the only error is an invalid retry setting.
    boost::asio::awaitable<std::expected<orv_types::sdk_config::SdkConfig, EnvConfigError>> load() &&;

private:
    // Static with the loader by value, because a coroutine keeps its parameters in its own frame.
    // A member coroutine would hold only a reference to the loader, which dangles if the awaitable
    // outlives the temporary it was called on.
    static boost::asio::awaitable<std::expected<orv_types::sdk_config::SdkConfig, EnvConfigError>> run(
        ConfigLoader self);

    // Together with the optional around it this tells three states apart: no option at all, {true,
    // provider} and {true, nullopt}.
    struct CredentialsOption {
        // Both setters write true; false is only the value of a default-constructed option.
        bool given = false;
        std::optional<orv_credential_types::SharedCredentialsProvider> provider;
    };

    // In this and the following members, an empty optional means the setter was not called.
    std::optional<orv_types::env::Env> env_;
    std::optional<orv_types::fs::Fs> fs_;
    // Test the outer optional before looking at provider: an empty provider means "no credentials"
    // only when the option itself is present.
    std::optional<CredentialsOption> credentials_provider_;
    std::optional<orv_kestro_runtime_api::client::auth::AuthSchemePreference> auth_scheme_preference_;
    std::optional<std::string> endpoint_url_;
    std::optional<provider_config::ProviderConfig> provider_config_;
    std::optional<provider_config::ProfileSourceFiles> profile_files_;
    std::optional<std::string> profile_name_;
    std::optional<orv_types::app_name::AppName> app_name_;
    // Zero is a given value like any other, so presence has to be tested with has_value() and not
    // by comparing the number.
    std::optional<std::uint32_t> request_min_compression_size_bytes_;
    std::optional<orv_kestro_types::RetryConfig> retry_config_;
    std::optional<orv_kestro_runtime_api::client::stalled_stream_protection::StalledStreamProtectionConfig>
        stalled_stream_protection_config_;
    std::optional<orv_kestro_types::timeout::TimeoutConfig> timeout_config_;
    std::optional<orv_kestro_runtime_api::client::identity::SharedIdentityCache> identity_cache_;
    std::optional<orv_credential_types::SharedTokenProvider> token_provider_;
    // The pointer has a presence of its own: a null pointer passed to region() still engages the
    // optional. The provider is shared with the caller, not copied.
    std::optional<std::shared_ptr<const orv_types::region::ProvideRegion>> region_;
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep_impl_;
    std::optional<orv_kestro_runtime_api::client::http_client::SharedHttpClient> http_client_;
    std::optional<orv_kestro_async::time::SharedTimeSource> time_source_;
    // A plain condition on this optional tests presence, not the flag: after use_fips(false), `if
    // (use_fips_)` is taken. An explicit false is thus different from unset; the same holds for
    // the two bool options below.
    std::optional<bool> use_fips_;
    std::optional<bool> use_dual_stack_;
    std::optional<bool> disable_request_compression_;
    std::optional<orv_kestro_types::checksum_config::RequestChecksumCalculation>
        request_checksum_calculation_;
    std::optional<orv_kestro_types::checksum_config::ResponseChecksumValidation>
        response_checksum_validation_;
    std::optional<orv_types::account_id_endpoint_mode::AccountIdEndpointMode> account_id_endpoint_mode_;
    std::optional<orv_kestro_types::BehaviorVersion> behavior_version_;
};

#undef ORV_CONFIG_LOADER_OPTION

}  // namespace orv_config::loader
