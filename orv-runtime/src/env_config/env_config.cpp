/*
 * Looks up a setting in environment variables and parsed profile sections, and records where the
 * value came from. EnvConfigValue::load gathers one candidate from the environment and one from
 * the profile, trying the service-specific key before the global one in both, and lets the
 * environment win. The EnvConfigSource paired with the value can be printed for messages or turned
 * into an Origin by origin_of. EnvServiceConfig::load_config runs the same lookup for a service
 * setting key and keeps the value alone.
 */
#include "orv_runtime/env_config.hpp"

#include "orv_kestro_types/tracing.hpp"
#include "text.hpp"

namespace orv_runtime::env_config {

using orv_kestro_types::debug::Formatter;

namespace {

constexpr std::string_view kEnvConfigTarget = "orv_runtime::env_config";

std::string pair_debug(const std::string& value, const EnvConfigSource& source) {
    std::string out;
    Formatter f(out);
    f.debug_tuple("").field(value).field(source).finish();
    return out;
}

/// "Keyvora V2" -> "KEYVORA_V2" (for variables) or "keyvora-v2" (for services sections).
std::string service_suffix(std::string_view id, bool upper) {
    std::string out = upper ? text::ascii_upper(id) : text::ascii_lower(id);
    // Just the space is swapped, so a '-' already in the id stays in the variable name as well.
    for (char& c : out)
        if (c == ' ') c = upper ? '_' : '-';
    return out;
}

}  // namespace

// Builds text such as "service-specific (`Keyvora V2`) environment variable key: `NAME`". The key
// shown is the base one that load stored, without the service suffix, since the scope already
// tells the service.
std::string EnvConfigSource::display() const {
    std::string scope_text =
        scope.service_id ? "service-specific (`" + *scope.service_id + "`)" : std::string("global");
    std::string location_text = location.kind == EnvConfigLocation::Kind::Environment
                                    ? std::string("environment variable")
                                    : "profile (`" + location.profile_name + "`)";
    return scope_text + " " + location_text + " key: `" + key + "`";
}

// Prints a location or scope that carries no data as a bare word, and one that carries a name or
// id as a nested struct.
void EnvConfigSource::debug_fmt(Formatter& f) const {
    f.debug_struct("EnvConfigSource")
        .field("key", key)
        .field_with("location",
                    [&](Formatter& g) {
                        if (location.kind == EnvConfigLocation::Kind::Environment) {
                            g.write_str("Environment");
                        } else {
                            g.debug_struct("Profile").field("name", location.profile_name).finish();
                        }
                    })
        .field_with("scope",
                    [&](Formatter& g) {
                        if (!scope.service_id) {
                            g.write_str("Global");
                        } else {
                            g.debug_struct("Service").field("service_id", *scope.service_id).finish();
                        }
                    })
        .finish();
}

std::string EnvConfigError::debug() const {
    return "EnvConfigError { property_source: " + orv_kestro_types::debug::quoted(property_source_) +
           ", err: " + err_->debug() + " }";
}

// Puts the readable chain of causes first and the debug form of the outermost error after it in
// parentheses.
std::string write_error_chain(const orv_kestro_types::Error& error) {
    return orv_kestro_types::display_chain(error) + " (" + error.debug() + ")";
}

// The order of preference is service variable, global variable, service entry in the profile,
// global entry in the profile. A null `sections` or an unset `profile_` skips the profile half,
// and an unset `env_` skips the environment half. A result of nullopt means that no place had the
// setting.
std::optional<std::pair<std::string, EnvConfigSource>> EnvConfigValue::load(
    const orv_types::env::Env& env, const EnvConfigSections* sections) const {
    using orv_kestro_types::tracing::field;
    std::optional<std::pair<std::string, EnvConfigSource>> from_env;
    if (env_) {
        std::optional<std::string> service_value;
        if (service_id_) {
            // With `env_` "ENDPOINT" and service id "Keyvora V2" this asks for
            // "ENDPOINT_KEYVORA_V2". Presence decides, not content: an empty string that get
            // returns still counts as found and hides the global variable.
            if (auto v = env.get(*env_ + "_" + service_suffix(*service_id_, true)))
                service_value = std::move(*v);
        }
        if (service_value) {
            // The source keeps the base name `*env_`, and the service scope is what tells this hit
            // from a global one.
            from_env.emplace(std::move(*service_value),
                             EnvConfigSource{*env_, EnvConfigLocation::environment(),
                                             EnvConfigScope::service(*service_id_)});
            ORV_TRACE(kEnvConfigTarget,
                      "(service env) " + *env_ + " = " + pair_debug(from_env->first, from_env->second));
        } else if (auto v = env.get(*env_)) {
            from_env.emplace(std::move(*v), EnvConfigSource{*env_, EnvConfigLocation::environment(),
                                                            EnvConfigScope::global()});
            ORV_TRACE(kEnvConfigTarget,
                      "(global env) " + *env_ + " = " + pair_debug(from_env->first, from_env->second));
        } else {
            ORV_TRACE(kEnvConfigTarget, "(env) no value set for " + *env_);
        }
    }
    std::optional<std::pair<std::string, EnvConfigSource>> from_profile;
    if (profile_ && sections != nullptr) {
        const std::string& selected = sections->selected_profile();
        if (service_id_) {
            // The `services` property names the section that holds the per-service settings. With
            // `services = dev`, id "Keyvora V2" and profile key "endpoint_url", the key becomes
            // {"services", "dev", "keyvora-v2", "endpoint_url"}, which matches an indented
            // `endpoint_url = ...` line below `keyvora-v2 =` in `[services dev]`. The parser
            // lowercases property names but not the names on indented lines, so `*profile_` has to
            // match those in case.
            if (const auto services = sections->get("services")) {
                const property::PropertiesKey key{"services", std::string(*services),
                                                  service_suffix(*service_id_, false), *profile_};
                if (const auto v = sections->other_sections().get(key)) {
                    from_profile.emplace(std::string(*v),
                                         EnvConfigSource{*profile_, EnvConfigLocation::profile(selected),
                                                         EnvConfigScope::service(*service_id_)});
                    ORV_TRACE(kEnvConfigTarget, "(service profile) " + *profile_ + " = " +
                                                    pair_debug(from_profile->first, from_profile->second));
                }
            }
        }
        // Reached with nothing found when there is no service id, no `services` property, or no
        // entry for this service and key. The three cases fall back to the plain property alike.
        if (!from_profile) {
            if (const auto v = sections->get(*profile_)) {
                from_profile.emplace(std::string(*v),
                                     EnvConfigSource{*profile_, EnvConfigLocation::profile(selected),
                                                     EnvConfigScope::global()});
                ORV_TRACE(kEnvConfigTarget, "(global profile) " + *profile_ + " = " +
                                                pair_debug(from_profile->first, from_profile->second));
            } else {
                ORV_TRACE(kEnvConfigTarget, "(service profile) no value set for " + *profile_);
            }
        }
    }
    // The profile is searched even when the environment has a value, so the trace shows both
    // candidates before this choice drops the profile's.
    if (from_env) return from_env;
    return from_profile;
}

// Reduces a source to its two kinds, environment or profile and service or shared. The key, the
// profile name and the service id are lost.
orv_types::origin::Origin EnvConfigValue::origin_of(const EnvConfigSource& source) noexcept {
    using orv_types::origin::Origin;
    using orv_types::origin::OriginScope;
    const OriginScope scope = source.scope.is_service() ? OriginScope::Service : OriginScope::Shared;
    if (source.location.kind == EnvConfigLocation::Kind::Environment)
        return Origin::environment_variable(scope);
    return Origin::profile_file(scope);
}

std::optional<std::string> EnvServiceConfig::load_config(
    const orv_types::service_config::ServiceSettingKey& key) const {
    // A null `sections_` is passed through, and load then looks at the environment alone.
    auto found = EnvConfigValue()
                     .env(key.env)
                     .profile(key.profile_key)
                     .service_id(key.service_id)
                     .load(env_, sections_.get());
    if (!found) return std::nullopt;
    return std::move(found->first);
}

void EnvServiceConfig::debug_fmt(Formatter& f) const {
    f.debug_struct("EnvServiceConfig").field("env", env_).field("env_config_sections", sections_).finish();
}

}  // namespace orv_runtime::env_config
