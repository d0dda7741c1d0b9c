/*
 * Looks up settings in parsed profile sections. EnvConfigSections finds a profile or SSO session
 * by name, and its get goes through the selected profile, while the detail functions read and
 * write one section's property map.
 */
#include "orv_runtime/env_config/section.hpp"

#include "text.hpp"

namespace orv_runtime::env_config::section {

namespace detail {

std::optional<std::string_view> get(const SectionInner& inner, std::string_view key) {
    // Insert lowers the key in the same way, so "Region" and "region" reach one entry; changing
    // either side alone would lose matches.
    const auto it = inner.properties.find(text::ascii_lower(key));
    if (it == inner.properties.end()) return std::nullopt;
    return it->second.value.expose();
}

void insert(SectionInner& inner, std::string_view key, Property property) {
    inner.properties.insert_or_assign(text::ascii_lower(key), std::move(property));
}

}  // namespace detail

const Profile* EnvConfigSections::get_profile(std::string_view name) const {
    const auto it = profiles_.find(name);
    // The pointer refers into profiles_, which keeps ownership; null means no such profile.
    return it == profiles_.end() ? nullptr : &it->second;
}

const SsoSession* EnvConfigSections::get_sso_session(std::string_view name) const {
    const auto it = sso_sessions_.find(name);
    return it == sso_sessions_.end() ? nullptr : &it->second;
}

std::optional<std::string_view> EnvConfigSections::get(std::string_view key) const {
    const Profile* profile = get_profile(selected_profile_);
    // An absent selected profile and an absent key both come back as nullopt.
    if (profile == nullptr) return std::nullopt;
    return profile->get(key);
}

void EnvConfigSections::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("EnvConfigSections")
        .field("profiles", profiles_)
        .field("selected_profile", selected_profile_)
        .field("sso_sessions", sso_sessions_)
        .field("other_sections", other_sections_)
        .finish();
}

}  // namespace orv_runtime::env_config::section
