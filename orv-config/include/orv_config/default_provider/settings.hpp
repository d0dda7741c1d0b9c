// The loader's settings that come from the environment and the selected profile: one lookup per
// setting (variable, then profile key), each with its parser. An invalid value is warned about and
// treated as not configured, except for the retry settings, whose error is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orv_kestro_runtime_api/client/auth.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/settings.hpp"
#include "orv_runtime/env_config.hpp"
#include "orv_types/account_id_endpoint_mode.hpp"
#include "orv_types/app_name.hpp"
#include "orv_types/env.hpp"
#include "orv_types/origin.hpp"

namespace orv_config::default_provider {

using orv_runtime::env_config::EnvConfigError;
using orv_runtime::env_config::EnvConfigSections;

/// A setting text its parser refused: "{text} is not a valid boolean" (u32, URL likewise).
class InvalidSettingValue final : public orv_kestro_types::ErrorBase<InvalidSettingValue> {
public:
    InvalidSettingValue(std::string value, std::string_view what) : value_(std::move(value)), what_(what) {}
    const std::string& value() const noexcept { return value_; }
    std::string display() const override { return value_ + " is not a valid " + what_; }
    std::string debug() const override;

private:
    std::string value_;
    std::string what_;
};

/// Why a decimal number could not be read.
class ParseIntError final : public orv_kestro_types::ErrorBase<ParseIntError> {
public:
    enum class Kind { Empty, InvalidDigit, PosOverflow };
    explicit ParseIntError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }
    /// "cannot parse integer from empty string", "invalid digit found in string",
    /// "number too large to fit in target type"
    std::string display() const override;
    std::string debug() const override;

private:
    Kind kind_;
};

/// An invalid retry setting.
class RetryConfigError final : public orv_kestro_types::ErrorBase<RetryConfigError> {
public:
    enum class Kind { MaxAttemptsMustNotBeZero, FailedToParseMaxAttempts, InvalidRetryMode };
    static RetryConfigError zero_max_attempts() {
        return RetryConfigError(Kind::MaxAttemptsMustNotBeZero, nullptr);
    }
    static RetryConfigError failed_to_parse_max_attempts(ParseIntError cause) {
        return RetryConfigError(Kind::FailedToParseMaxAttempts, std::make_unique<ParseIntError>(cause));
    }
    static RetryConfigError invalid_retry_mode(orv_kestro_types::retry::RetryModeParseError cause) {
        return RetryConfigError(
            Kind::InvalidRetryMode,
            std::make_unique<orv_kestro_types::retry::RetryModeParseError>(std::move(cause)));
    }
    Kind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return cause_.get(); }

private:
    RetryConfigError(Kind kind, orv_kestro_types::BoxError cause) : kind_(kind), cause_(std::move(cause)) {}
    Kind kind_;
    orv_kestro_types::BoxError cause_;
};

/// An auth-scheme list with an empty item: "Not a valid comma-separated auth scheme names: {}".
class InvalidAuthSchemePreference final : public orv_kestro_types::ErrorBase<InvalidAuthSchemePreference> {
public:
    explicit InvalidAuthSchemePreference(std::string item_error) : item_error_(std::move(item_error)) {}
    std::string display() const override {
        return "Not a valid comma-separated auth scheme names: " + item_error_;
    }

private:
    std::string item_error_;
};

// The parsers. Texts are taken untrimmed unless said otherwise.
/// "true" or "false" in any ASCII case.
std::expected<bool, InvalidSettingValue> parse_bool_setting(std::string_view text);
/// Decimal digits with an optional leading "+", up to 4294967295.
std::expected<std::uint32_t, InvalidSettingValue> parse_u32_setting(std::string_view text);
/// An absolute URL; the value is the text unchanged.
std::expected<std::string, InvalidSettingValue> validate_endpoint_url_setting(std::string_view text);
/// A decimal number from 1 to 4294967295 (leading "+" allowed).
std::expected<std::uint32_t, RetryConfigError> parse_max_attempts_setting(std::string_view text);
/// "standard" or "adaptive" after trimming, any ASCII case.
std::expected<orv_kestro_types::RetryMode, RetryConfigError> parse_retry_mode_setting(std::string_view text);
/// Comma-separated auth scheme ids; an empty item refuses the whole list.
std::expected<orv_kestro_runtime_api::client::auth::AuthSchemePreference, InvalidAuthSchemePreference>
parse_auth_scheme_preference(std::string_view text);

// The lookups (global variable, then the selected profile's key; `sections` may be null).
using orv_types::env::Env;
std::optional<bool> use_fips(const Env& env, const EnvConfigSections* sections);
std::optional<bool> use_dual_stack(const Env& env, const EnvConfigSections* sections);
/// The standard retry configuration with the configured attempts and mode; both values are read
/// before either is judged, and an invalid one is the error (max attempts first).
std::expected<orv_kestro_types::RetryConfig, EnvConfigError> retry_config(const Env& env,
                                                                          const EnvConfigSections* sections);
std::optional<orv_types::app_name::AppName> app_name(const Env& env, const EnvConfigSections* sections);
std::optional<bool> disable_request_compression(const Env& env, const EnvConfigSections* sections);
std::optional<std::uint32_t> request_min_compression_size_bytes(const Env& env,
                                                                const EnvConfigSections* sections);
/// False when nothing valid is configured.
bool ignore_configured_endpoint_urls(const Env& env, const EnvConfigSections* sections);
/// The endpoint URL and where it came from (Unknown when nothing valid was found).
std::pair<std::optional<std::string>, orv_types::origin::Origin> endpoint_url(
    const Env& env, const EnvConfigSections* sections);
std::optional<orv_kestro_types::checksum_config::RequestChecksumCalculation> request_checksum_calculation(
    const Env& env, const EnvConfigSections* sections);
std::optional<orv_kestro_types::checksum_config::ResponseChecksumValidation> response_checksum_validation(
    const Env& env, const EnvConfigSections* sections);
std::optional<orv_types::account_id_endpoint_mode::AccountIdEndpointMode> account_id_endpoint_mode(
    const Env& env, const EnvConfigSections* sections);
std::optional<orv_kestro_runtime_api::client::auth::AuthSchemePreference> auth_scheme_preference(
    const Env& env, const EnvConfigSections* sections);

}  // namespace orv_config::default_provider
