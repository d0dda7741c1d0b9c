/*
 * Reads single settings from an environment variable or a profile key and turns their text into
 * typed values. The first half holds the text parsers and error texts, the second one function per
 * setting, which passes its names and parser to `EnvConfigValue`. Apart from `retry_config`, which
 * returns the error to its caller, these functions log a warning for an invalid value and go on as
 * if it were unset. No state is kept between calls.
 */
#include "orv_config/default_provider/settings.hpp"

#include <array>
#include <cctype>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::default_provider {

using orv_runtime::env_config::EnvConfigValue;
using orv_runtime::env_config::write_error_chain;

namespace {

// Folds the letters A to Z without regard to the locale; other bytes must match exactly. The size
// check comes first because the loop indexes both texts by the length of `a`.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Accepts digits with one optional '+' in front: "+5" gives 5. Empty text has its own error kind,
// while "+" alone, "-1" and " 5" are invalid digits.
std::expected<std::uint32_t, ParseIntError> parse_decimal_u32(std::string_view text) {
    if (text.empty()) return std::unexpected(ParseIntError(ParseIntError::Kind::Empty));
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::unexpected(ParseIntError(ParseIntError::Kind::InvalidDigit));
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::unexpected(ParseIntError(ParseIntError::Kind::InvalidDigit));
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value can't wrap: it is at most 4294967295
        // before a step and at most 42949672959 after it. "4294967296" is the smallest number
        // refused.
        if (value > 0xFFFFFFFFull) return std::unexpected(ParseIntError(ParseIntError::Kind::PosOverflow));
    }
    return static_cast<std::uint32_t>(value);
}

// Covers control characters, the space, DEL and the characters that delimit parts of a URL. The
// unsigned cast matters: where `char` is signed, a byte from 0x80 up would be negative and would
// pass the `<= 0x20` test. '%' is not in the set because the caller handles escapes first.
bool is_forbidden_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return true;
    return std::string_view("#/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

/// Whether `text` parses as an absolute URL: a scheme, and for the special schemes a valid host and
/// port.
bool is_absolute_url(std::string_view text) {
    // Works on a cleaned copy: tabs and line breaks are dropped anywhere, then control characters
    // and spaces are trimmed from both ends. The copy serves the check alone; the caller keeps its
    // own text.
    std::string s;
    for (const char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
    std::string_view v = s;
    while (!v.empty() && static_cast<unsigned char>(v.front()) <= 0x20) v.remove_prefix(1);
    while (!v.empty() && static_cast<unsigned char>(v.back()) <= 0x20) v.remove_suffix(1);
    if (v.empty() || !std::isalpha(static_cast<unsigned char>(v.front()))) return false;
    // Starts at 1 because the first character has just been checked to be a letter. The rest of a
    // scheme may also hold digits, '+', '-' and '.'.
    std::size_t colon = 1;
    while (colon < v.size() && v[colon] != ':') {
        const char c = v[colon];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
        ++colon;
    }
    // Without a colon there is no scheme, so `example.com` is refused.
    if (colon == v.size()) return false;
    std::string scheme(v.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view rest = v.substr(colon + 1);
    static constexpr std::array<std::string_view, 5> kSpecial = {"http", "https", "ws", "wss", "ftp"};
    // A `file` URL may have no host, so nothing after the scheme is checked.
    if (scheme == "file") return true;
    bool special = false;
    for (const auto k : kSpecial) special = special || scheme == k;
    // For other schemes, having a scheme is enough. `localhost:8080` passes this way, read as the
    // scheme `localhost` followed by `8080`.
    if (!special) return true;
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    // Searches from the end, so an '@' inside the user information does not cut it short:
    // `a@b@host` leaves `host`.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    // A host in brackets is an IPv6 address, whose own colons must not be taken for the port's.
    // For `[::1]:8080` the inside is `::1` and the port `8080`; after the bracket there may be
    // nothing or a colon with the port.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view inside = host.substr(1, close - 1);
        if (inside.empty()) return false;
        for (const char c : inside)
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        const std::string_view after = host.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        if (!after.empty()) port = after.substr(1);
        host = host.substr(0, close + 1);
    } else {
        // Splits at the last colon. In `a:b:80` the host becomes `a:b`, and the colon left in it
        // is refused below as a forbidden character.
        if (const std::size_t c = host.rfind(':'); c != std::string_view::npos) {
            port = host.substr(c + 1);
            host = host.substr(0, c);
        }
        if (host.empty()) return false;
        for (std::size_t i = 0; i < host.size(); ++i) {
            if (host[i] == '%') {
                // An escape needs two hex digits after '%'. In `a%4` the '%' is at 1 and the size
                // is 3, so 1 + 2 reaches the end and the host is refused. After a good escape the
                // loop goes on to its digits, which pass as ordinary characters.
                if (i + 2 >= host.size() || !std::isxdigit(static_cast<unsigned char>(host[i + 1])) ||
                    !std::isxdigit(static_cast<unsigned char>(host[i + 2])))
                    return false;
                continue;
            }
            if (is_forbidden_host_char(host[i])) return false;
        }
    }
    // A missing or empty port passes, since the loop then has nothing to check. The limit is
    // tested after each digit, which keeps the value at or below 655359 and so clear of overflow;
    // 65536 is refused.
    std::uint32_t port_value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        port_value = port_value * 10 + static_cast<std::uint32_t>(c - '0');
        if (port_value > 65535) return false;
    }
    return true;
}

/// Runs one lookup; an invalid value is warned about (target, message) and counts as nothing.
template <class Parser>
auto lookup_or_warn(const Env& env, const EnvConfigSections* sections, std::string_view variable,
                    std::string_view key, Parser parser, std::string_view target, std::string_view message) {
    // The result has two layers: an error for an invalid value, and inside it an optional that is
    // empty when nothing is set. `Value` is that optional, so an invalid setting and an unset one
    // look the same to the caller, and the warning is what tells them apart.
    auto result = EnvConfigValue().env(variable).profile(key).validate(env, sections, parser);
    using Value = typename decltype(result)::value_type;
    if (!result) {
        ORV_WARN(target, std::string(message),
                 orv_kestro_types::tracing::field("err", write_error_chain(result.error())));
        return Value();
    }
    return std::move(*result);
}

}  // namespace

std::string InvalidSettingValue::debug() const {
    return "InvalidSettingValue { value: " + orv_kestro_types::debug::quoted(value_) + " }";
}

std::string ParseIntError::display() const {
    switch (kind_) {
        case Kind::Empty:
            return "cannot parse integer from empty string";
        case Kind::InvalidDigit:
            return "invalid digit found in string";
        case Kind::PosOverflow:
            return "number too large to fit in target type";
    }
    return {};
}

std::string ParseIntError::debug() const {
    // Indexed by the number of the enumerator, so the names must stay in the order in which `Kind`
    // declares them.
    static constexpr const char* kNames[] = {"Empty", "InvalidDigit", "PosOverflow"};
    return std::string("ParseIntError { kind: ") + kNames[static_cast<int>(kind_)] + " }";
}

std::string RetryConfigError::display() const {
    switch (kind_) {
        case Kind::MaxAttemptsMustNotBeZero:
            return "invalid configuration: It is invalid to set max attempts to 0. Unset it or set it to an "
                   "integer "
                   "greater than or equal to one.";
        case Kind::FailedToParseMaxAttempts:
            return "failed to parse max attempts";
        case Kind::InvalidRetryMode:
            return "invalid retry configuration";
    }
    return {};
}

// Two of the kinds read `cause_` and so must be built with one; the zero case carries none.
std::string RetryConfigError::debug() const {
    switch (kind_) {
        case Kind::MaxAttemptsMustNotBeZero:
            return "RetryConfigError { kind: MaxAttemptsMustNotBeZero }";
        case Kind::FailedToParseMaxAttempts:
            return "RetryConfigError { kind: FailedToParseMaxAttempts { source: " + cause_->debug() + " } }";
        case Kind::InvalidRetryMode:
            return "RetryConfigError { kind: InvalidRetryMode { source: " + cause_->debug() + " } }";
    }
    return {};
}

// Takes the two words in any letter case. Text such as "1", "yes" or " true" is refused, as
// nothing is trimmed here.
std::expected<bool, InvalidSettingValue> parse_bool_setting(std::string_view text) {
    if (eq_ignore_ascii_case(text, "true")) return true;
    if (eq_ignore_ascii_case(text, "false")) return false;
    return std::unexpected(InvalidSettingValue(std::string(text), "boolean"));
}

// The reason for the failure is dropped: "-1" and "4294967296" give the same kind of error,
// holding the original text.
std::expected<std::uint32_t, InvalidSettingValue> parse_u32_setting(std::string_view text) {
    auto v = parse_decimal_u32(text);
    if (!v) return std::unexpected(InvalidSettingValue(std::string(text), "u32"));
    return *v;
}

// Returns the text as it was given, not the cleaned form that the check works on.
std::expected<std::string, InvalidSettingValue> validate_endpoint_url_setting(std::string_view text) {
    if (!is_absolute_url(text)) return std::unexpected(InvalidSettingValue(std::string(text), "URL"));
    return std::string(text);
}

// Zero is a well-formed number but allows no attempt at all, so it gets an error of its own. "abc"
// instead gives a parse failure that keeps the integer error as its cause.
std::expected<std::uint32_t, RetryConfigError> parse_max_attempts_setting(std::string_view text) {
    auto v = parse_decimal_u32(text);
    if (!v) return std::unexpected(RetryConfigError::failed_to_parse_max_attempts(v.error()));
    if (*v == 0) return std::unexpected(RetryConfigError::zero_max_attempts());
    return *v;
}

std::expected<orv_kestro_types::RetryMode, RetryConfigError> parse_retry_mode_setting(std::string_view text) {
    auto mode = orv_kestro_types::retry::parse_retry_mode(text);
    if (!mode) return std::unexpected(RetryConfigError::invalid_retry_mode(std::move(mode.error())));
    return *mode;
}

// Wraps the parser's error by its display text, giving the lookup an error type of this module.
std::expected<orv_kestro_runtime_api::client::auth::AuthSchemePreference, InvalidAuthSchemePreference>
parse_auth_scheme_preference(std::string_view text) {
    auto parsed = orv_kestro_runtime_api::client::auth::AuthSchemePreference::parse(text);
    if (!parsed) return std::unexpected(InvalidAuthSchemePreference(parsed.error().display()));
    return std::move(*parsed);
}

// An empty result leaves the choice to the caller; it is not the same as an explicit "false".
std::optional<bool> use_fips(const Env& env, const EnvConfigSections* sections) {
    return lookup_or_warn(env, sections, "ORV_USE_FIPS_ENDPOINT", "use_fips_endpoint", parse_bool_setting,
                          "orv_config::default_provider::use_fips", "invalid value for FIPS setting");
}

std::optional<bool> use_dual_stack(const Env& env, const EnvConfigSections* sections) {
    return lookup_or_warn(env, sections, "ORV_USE_DUALSTACK_ENDPOINT", "use_dualstack_endpoint",
                          parse_bool_setting, "orv_config::default_provider::use_dual_stack",
                          "invalid value for dual-stack setting");
}

// Unlike the other settings, an invalid value here is an error for the caller. Both lookups run
// before either is judged, and if both are invalid the one for the attempts is returned.
std::expected<orv_kestro_types::RetryConfig, EnvConfigError> retry_config(const Env& env,
                                                                          const EnvConfigSections* sections) {
    auto attempts = EnvConfigValue()
                        .env("ORV_MAX_ATTEMPTS")
                        .profile("max_attempts")
                        .validate(env, sections, parse_max_attempts_setting);
    auto mode = EnvConfigValue()
                    .env("ORV_RETRY_MODE")
                    .profile("retry_mode")
                    .validate(env, sections, parse_retry_mode_setting);
    if (!attempts) return std::unexpected(std::move(attempts.error()));
    if (!mode) return std::unexpected(std::move(mode.error()));
    orv_kestro_types::RetryConfig config;
    // The first `*` opens the expected value, the second the optional inside it. An unset value
    // leaves the default of `RetryConfig`: with `ORV_MAX_ATTEMPTS=5` and no mode set, the attempts
    // become 5 and the mode stays as it was.
    if (*attempts) config.max_attempts = **attempts;
    if (*mode) config.mode = **mode;
    return config;
}

// Looks under two profile keys: the one with underscores, together with the variable, and then the
// older spelling with hyphens, which has no variable.
std::optional<orv_types::app_name::AppName> app_name(const Env& env, const EnvConfigSections* sections) {
    using orv_types::app_name::AppName;
    constexpr std::string_view kTarget = "orv_config::default_provider::app_name";
    constexpr std::string_view kMessage = "invalid value for App Name setting";
    auto parse = [](std::string_view t) { return AppName::create(std::string(t)); };
    auto first =
        EnvConfigValue().env("ORV_SDK_UA_APP_ID").profile("sdk_ua_app_id").validate(env, sections, parse);
    // An invalid value ends the search: the hyphenated key is a substitute for a missing value,
    // not for a bad one.
    if (!first) {
        ORV_WARN(kTarget, std::string(kMessage),
                 orv_kestro_types::tracing::field("err", write_error_chain(first.error())));
        return std::nullopt;
    }
    if (*first) return std::move(*first);
    auto legacy = EnvConfigValue().profile("sdk-ua-app-id").validate(env, sections, parse);
    if (!legacy) {
        ORV_WARN(kTarget, std::string(kMessage),
                 orv_kestro_types::tracing::field("err", write_error_chain(legacy.error())));
        return std::nullopt;
    }
    return std::move(*legacy);
}

std::optional<bool> disable_request_compression(const Env& env, const EnvConfigSections* sections) {
    return lookup_or_warn(env, sections, "ORV_DISABLE_REQUEST_COMPRESSION", "disable_request_compression",
                          parse_bool_setting, "orv_config::default_provider::disable_request_compression",
                          "invalid value for `disable request compression` setting");
}

// Accepts the whole range of the parser, 0 to 4294967295; unlike the maximum of attempts, zero is
// allowed.
std::optional<std::uint32_t> request_min_compression_size_bytes(const Env& env,
                                                                const EnvConfigSections* sections) {
    return lookup_or_warn(env, sections, "ORV_REQUEST_MIN_COMPRESSION_SIZE_BYTES",
                          "request_min_compression_size_bytes", parse_u32_setting,
                          "orv_config::default_provider::request_min_compression_size_bytes",
                          "invalid value for `request minimum compression size bytes` setting");
}

// Unset and invalid both become false, so the caller gets a plain bool.
bool ignore_configured_endpoint_urls(const Env& env, const EnvConfigSections* sections) {
    return lookup_or_warn(env, sections, "ORV_IGNORE_CONFIGURED_ENDPOINT_URLS",
                          "ignore_configured_endpoint_urls", parse_bool_setting,
                          "orv_config::default_provider::ignore_configured_endpoint_urls",
                          "invalid value for 'ignore configured endpoint URLs' setting")
        .value_or(false);
}

// Returns where the URL was found along with the URL, which is why it does not go through
// `lookup_or_warn`. An invalid value gives no URL and an unknown origin.
std::pair<std::optional<std::string>, orv_types::origin::Origin> endpoint_url(
    const Env& env, const EnvConfigSections* sections) {
    auto result = EnvConfigValue()
                      .env("ORV_ENDPOINT_URL")
                      .profile("endpoint_url")
                      .validate_and_return_origin(env, sections, validate_endpoint_url_setting);
    if (!result) {
        ORV_WARN("orv_config::default_provider::endpoint_url", "invalid value for endpoint URL setting",
                 orv_kestro_types::tracing::field("err", write_error_chain(result.error())));
        return {std::nullopt, orv_types::origin::Origin::unknown()};
    }
    return std::move(*result);
}

// Logs under the same target as `response_checksum_validation`; the message tells the two apart.
std::optional<orv_kestro_types::checksum_config::RequestChecksumCalculation> request_checksum_calculation(
    const Env& env, const EnvConfigSections* sections) {
    return lookup_or_warn(env, sections, "ORV_REQUEST_CHECKSUM_CALCULATION", "request_checksum_calculation",
                          orv_kestro_types::checksum_config::parse_request_checksum_calculation,
                          "orv_config::default_provider::checksums",
                          "invalid value for request_checksum_calculation setting");
}

std::optional<orv_kestro_types::checksum_config::ResponseChecksumValidation> response_checksum_validation(
    const Env& env, const EnvConfigSections* sections) {
    return lookup_or_warn(env, sections, "ORV_RESPONSE_CHECKSUM_VALIDATION", "response_checksum_validation",
                          orv_kestro_types::checksum_config::parse_response_checksum_validation,
                          "orv_config::default_provider::checksums",
                          "invalid value for response_checksum_validation setting");
}

std::optional<orv_types::account_id_endpoint_mode::AccountIdEndpointMode> account_id_endpoint_mode(
    const Env& env, const EnvConfigSections* sections) {
    return lookup_or_warn(env, sections, "ORV_ACCOUNT_ID_ENDPOINT_MODE", "account_id_endpoint_mode",
                          orv_types::account_id_endpoint_mode::AccountIdEndpointMode::parse,
                          "orv_config::default_provider::account_id_endpoint_mode",
                          "invalid value for `AccountIdEndpointMode`");
}

// Uses the wrapper above instead of the preference's own `parse`, so that a failure reaches the
// warning as `InvalidAuthSchemePreference`.
std::optional<orv_kestro_runtime_api::client::auth::AuthSchemePreference> auth_scheme_preference(
    const Env& env, const EnvConfigSections* sections) {
    return lookup_or_warn(
        env, sections, "ORV_AUTH_SCHEME_PREFERENCE", "auth_scheme_preference", parse_auth_scheme_preference,
        "orv_config::default_provider::auth_scheme_preference", "invalid value for `AuthSchemePreference`");
}

}  // namespace orv_config::default_provider
