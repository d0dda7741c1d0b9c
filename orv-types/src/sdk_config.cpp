/*
 * Answers where a setting came from, copies a finished configuration back into a builder, and
 * prints the configuration for debugging. The fields live together in `f_`, which `to_builder`
 * hands over whole. `debug_fmt` prints them one by one, using the local helpers for the checksum
 * settings, which it prints by name.
 */
#include "orv_types/sdk_config.hpp"

namespace orv_types::sdk_config {

namespace {

std::string_view checksum_name(orv_kestro_types::checksum_config::RequestChecksumCalculation v) {
    // Any value other than `WhenSupported` prints as "WhenRequired", so a new enumerator would
    // need its own case here.
    return v == orv_kestro_types::checksum_config::RequestChecksumCalculation::WhenSupported ? "WhenSupported"
                                                                                             : "WhenRequired";
}
std::string_view checksum_name(orv_kestro_types::checksum_config::ResponseChecksumValidation v) {
    return v == orv_kestro_types::checksum_config::ResponseChecksumValidation::WhenSupported ? "WhenSupported"
                                                                                             : "WhenRequired";
}

// An optional whose value prints through `print(f, value)`: None or Some(..).
template <class T, class Print>
auto optional_with(const std::optional<T>& value, Print print) {
    // Holds `value` by reference but `print` by copy, so the result must be printed while the
    // optional still exists. `debug_fmt` meets this by passing members of `f_`.
    return orv_kestro_types::debug::With{[&value, print](orv_kestro_types::debug::Formatter& f) {
        if (!value) {
            f.write_str("None");
            return;
        }
        f.debug_tuple("Some")
            .field_with([&](orv_kestro_types::debug::Formatter& inner) { print(inner, *value); })
            .finish();
    }};
}

}  // namespace

Origin SdkConfig::get_origin(std::string_view key) const noexcept {
    const auto it = f_.config_origins.find(key);
    // A key with no recorded origin gives `Origin::unknown()` rather than an error, so callers
    // need no check beforehand.
    return it == f_.config_origins.end() ? Origin::unknown() : it->second;
}

// The builder starts from the current fields, and this const configuration stays as it is.
SdkConfigBuilder SdkConfig::to_builder() const { return SdkConfigBuilder(f_); }

void SdkConfig::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    namespace debug = orv_kestro_types::debug;
    // The `auto` parameter lets one lambda serve both checksum enums, as overload resolution picks
    // the matching `checksum_name`.
    auto print_checksum = [](debug::Formatter& out, auto value) { out.write_str(checksum_name(value)); };
    f.debug_struct("SdkConfig")
        .field("app_name", f_.app_name)
        .field("auth_scheme_preference", f_.auth_scheme_preference)
        .field("identity_cache", f_.identity_cache)
        .field("credentials_provider", f_.credentials_provider)
        .field("token_provider", f_.token_provider)
        .field("region", f_.region)
        .field("account_id_endpoint_mode", f_.account_id_endpoint_mode)
        .field("endpoint_url", f_.endpoint_url)
        .field("retry_config", f_.retry_config)
        .field("sleep_impl", f_.sleep_impl)
        .field("time_source", f_.time_source)
        .field("timeout_config", f_.timeout_config)
        .field("stalled_stream_protection_config", f_.stalled_stream_protection_config)
        .field("http_client", f_.http_client)
        .field("use_fips", f_.use_fips)
        .field("use_dual_stack", f_.use_dual_stack)
        .field("behavior_version", f_.behavior_version)
        .field_with("service_config",
                    [&](debug::Formatter& out) {
                        // Prints the object pointed to, not the pointer, and must test it before
                        // the dereference; an unset one prints as None.
                        if (f_.service_config) {
                            out.debug_tuple("Some").field(*f_.service_config).finish();
                        } else {
                            out.write_str("None");
                        }
                    })
        .field("config_origins", f_.config_origins)
        .field("disable_request_compression", f_.disable_request_compression)
        .field("request_min_compression_size_bytes", f_.request_min_compression_size_bytes)
        .field("request_checksum_calculation", optional_with(f_.request_checksum_calculation, print_checksum))
        .field("response_checksum_validation", optional_with(f_.response_checksum_validation, print_checksum))
        .finish();
}

}  // namespace orv_types::sdk_config
