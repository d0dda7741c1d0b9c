// The one lookup for settings that come from the environment or the selected profile: the value
// together with where it was found, so errors can name the source and origins can be recorded.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_runtime/env_config/section.hpp"
#include "orv_types/env.hpp"
#include "orv_types/origin.hpp"
#include "orv_types/service_config.hpp"

namespace orv_runtime::env_config {

using section::EnvConfigSections;

/// Where a value was found: the environment, or the named (selected) profile.
struct EnvConfigLocation {
    enum class Kind { Environment, Profile };
    Kind kind = Kind::Environment;
    std::string profile_name;

    static EnvConfigLocation environment() { return {}; }
    static EnvConfigLocation profile(std::string name) { return {Kind::Profile, std::move(name)}; }
    friend bool operator==(const EnvConfigLocation&, const EnvConfigLocation&) = default;
};

/// Whether a value applies to every service or to one.
struct EnvConfigScope {
    std::optional<std::string> service_id;

    static EnvConfigScope global() { return {}; }
    static EnvConfigScope service(std::string id) { return {std::move(id)}; }
    bool is_service() const noexcept { return service_id.has_value(); }
    friend bool operator==(const EnvConfigScope&, const EnvConfigScope&) = default;
};

struct EnvConfigSource {
    /// The environment-variable name or the profile key that held the value.
    std::string key;
    EnvConfigLocation location;
    EnvConfigScope scope;

    friend bool operator==(const EnvConfigSource&, const EnvConfigSource&) = default;
    /// "global environment variable key: `ORV_MAX_ATTEMPTS`",
    /// "service-specific (`Keyvora V2`) profile (`default`) key: `endpoint_url`"
    std::string display() const;
    /// EnvConfigSource { key: "..", location: Environment, scope: Service { service_id: ".." } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// A configured value that its parser rejected; the display names where the value came from.
class EnvConfigError final : public orv_kestro_types::ErrorBase<EnvConfigError> {
public:
    EnvConfigError(std::string property_source, orv_kestro_types::BoxError err)
        : property_source_(std::move(property_source)), err_(std::move(err)) {}
    const std::string& property_source() const noexcept { return property_source_; }
    const orv_kestro_types::Error& err() const noexcept { return *err_; }

    /// "{err}. source: {property_source}"
    std::string display() const override { return err_->display() + ". source: " + property_source_; }
    /// EnvConfigError { property_source: "..", err: .. }
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return err_.get(); }

private:
    std::string property_source_;
    orv_kestro_types::BoxError err_;
};

/// The context display of an error: its display, ": " and each cause's display, then its debug form
/// in parentheses.
std::string write_error_chain(const orv_kestro_types::Error& error);

/// A lookup descriptor: environment-variable name, profile key and service id, each optional.
class EnvConfigValue {
public:
    EnvConfigValue() = default;
    EnvConfigValue& env(std::string_view name) {
        env_ = std::string(name);
        return *this;
    }
    EnvConfigValue& profile(std::string_view key) {
        profile_ = std::string(key);
        return *this;
    }
    EnvConfigValue& service_id(std::string_view id) {
        service_id_ = std::string(id);
        return *this;
    }

    /// The first of: the service-specific variable, the variable, the selected profile's services
    /// section for the service, the selected profile's key. `sections` may be null (no profiles).
    std::optional<std::pair<std::string, EnvConfigSource>> load(const orv_types::env::Env& env,
                                                                const EnvConfigSections* sections) const;

    /// The looked-up value run through `parser` (text -> std::expected<T, E>, E an Error): nothing when
    /// nothing is configured, the value, or an EnvConfigError naming the source.
    template <class Parser>
    auto validate(const orv_types::env::Env& env, const EnvConfigSections* sections, Parser&& parser) const
        -> std::expected<std::optional<typename std::invoke_result_t<Parser, std::string_view>::value_type>,
                         EnvConfigError> {
        auto found = load(env, sections);
        if (!found) return std::nullopt;
        auto parsed = parser(std::string_view(found->first));
        if (!parsed) return std::unexpected(make_error(found->second, std::move(parsed.error())));
        return std::optional(std::move(*parsed));
    }

    /// Like validate, also giving the origin of the value (Unknown when nothing valid was found).
    template <class Parser>
    auto validate_and_return_origin(const orv_types::env::Env& env, const EnvConfigSections* sections,
                                    Parser&& parser) const
        -> std::expected<
            std::pair<std::optional<typename std::invoke_result_t<Parser, std::string_view>::value_type>,
                      orv_types::origin::Origin>,
            EnvConfigError> {
        using T = typename std::invoke_result_t<Parser, std::string_view>::value_type;
        auto found = load(env, sections);
        if (!found) return std::pair{std::optional<T>(), orv_types::origin::Origin::unknown()};
        auto parsed = parser(std::string_view(found->first));
        if (!parsed) return std::unexpected(make_error(found->second, std::move(parsed.error())));
        return std::pair{std::optional<T>(std::move(*parsed)), origin_of(found->second)};
    }

    static orv_types::origin::Origin origin_of(const EnvConfigSource& source) noexcept;

private:
    template <class E>
    static EnvConfigError make_error(const EnvConfigSource& source, E error) {
        if constexpr (std::is_same_v<E, orv_kestro_types::BoxError>) {
            return EnvConfigError(source.display(), std::move(error));
        } else {
            return EnvConfigError(source.display(), std::make_unique<E>(std::move(error)));
        }
    }

    std::optional<std::string> env_;
    std::optional<std::string> profile_;
    std::optional<std::string> service_id_;
};

/// The service-setting view stored in the shared configuration: the environment and the parsed
/// profile files (shared, never copied), through which a service client reads its own settings.
class EnvServiceConfig final : public orv_types::service_config::ServiceSettingLoader {
public:
    EnvServiceConfig(orv_types::env::Env env, std::shared_ptr<const EnvConfigSections> sections)
        : env_(std::move(env)), sections_(std::move(sections)) {}

    const orv_types::env::Env& env() const noexcept { return env_; }
    const std::shared_ptr<const EnvConfigSections>& env_config_sections() const noexcept { return sections_; }

    std::optional<std::string> load_config(
        const orv_types::service_config::ServiceSettingKey& key) const override;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

private:
    orv_types::env::Env env_;
    std::shared_ptr<const EnvConfigSections> sections_;
};

}  // namespace orv_runtime::env_config
