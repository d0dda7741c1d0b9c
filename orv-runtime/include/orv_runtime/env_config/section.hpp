// The merged profile files: profiles, sign-on sessions and other sections. Profile and session
// names match exactly; property keys match in ASCII lower case. Values are kept in wiping storage,
// since profiles hold secret keys.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/wiping_text.hpp"
#include "orv_runtime/env_config/property.hpp"

namespace orv_runtime::env_config::section {

struct Property {
    std::string key;
    orv_kestro_types::WipingText value;

    friend bool operator==(const Property&, const Property&) = default;
    /// Property { key: "region", value: ** redacted ** }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Property").field("key", key).field("value", value).finish();
    }
};

struct SectionInner {
    std::string name;
    std::map<std::string, Property> properties;

    friend bool operator==(const SectionInner&, const SectionInner&) = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("SectionInner").field("name", name).field("properties", properties).finish();
    }
};

/// What profiles and sign-on sessions have in common.
class Section {
public:
    virtual ~Section() = default;
    virtual const std::string& name() const noexcept = 0;
    virtual const std::map<std::string, Property>& properties() const noexcept = 0;
    /// The value of `key` (compared in ASCII lower case), or nothing.
    virtual std::optional<std::string_view> get(std::string_view key) const = 0;
    virtual bool is_empty() const noexcept = 0;
    /// Stores the property under the ASCII lower-cased key, replacing an earlier one.
    virtual void insert(std::string_view key, Property property) = 0;
};

namespace detail {
std::optional<std::string_view> get(const SectionInner& inner, std::string_view key);
void insert(SectionInner& inner, std::string_view key, Property property);
}  // namespace detail

/// The shared operations of Profile and SsoSession, which differ only in where they are kept.
template <class Self>
class NamedSection : public Section {
public:
    NamedSection() = default;
    explicit NamedSection(std::string name) { inner_.name = std::move(name); }
    const std::string& name() const noexcept override { return inner_.name; }
    const std::map<std::string, Property>& properties() const noexcept override { return inner_.properties; }
    std::optional<std::string_view> get(std::string_view key) const override {
        return detail::get(inner_, key);
    }
    bool is_empty() const noexcept override { return inner_.properties.empty(); }
    void insert(std::string_view key, Property property) override {
        detail::insert(inner_, key, std::move(property));
    }
    friend bool operator==(const NamedSection& a, const NamedSection& b) { return a.inner_ == b.inner_; }

    /// Profile(SectionInner { .. })
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple(Self::kTypeName).field(inner_).finish();
    }

private:
    SectionInner inner_;
};

class Profile final : public NamedSection<Profile> {
public:
    static constexpr std::string_view kTypeName = "Profile";
    using NamedSection::NamedSection;
};

class SsoSession final : public NamedSection<SsoSession> {
public:
    static constexpr std::string_view kTypeName = "SsoSession";
    using NamedSection::NamedSection;
};

class EnvConfigSections {
public:
    /// No profiles, no sessions, no other sections; the selected profile is "default".
    EnvConfigSections() = default;

    /// The profile of exactly this name, or null.
    const Profile* get_profile(std::string_view name) const;
    /// The sign-on session of exactly this name, or null.
    const SsoSession* get_sso_session(std::string_view name) const;
    /// The value of `key` in the selected profile, or nothing.
    std::optional<std::string_view> get(std::string_view key) const;

    const std::string& selected_profile() const noexcept { return selected_profile_; }
    void set_selected_profile(std::string name) { selected_profile_ = std::move(name); }
    const std::map<std::string, Profile, std::less<>>& profiles() const noexcept { return profiles_; }
    const std::map<std::string, SsoSession, std::less<>>& sso_sessions() const noexcept {
        return sso_sessions_;
    }
    const property::Properties& other_sections() const noexcept { return other_sections_; }

    /// Mutable access for the merge.
    std::map<std::string, Profile, std::less<>>& profiles_mut() noexcept { return profiles_; }
    std::map<std::string, SsoSession, std::less<>>& sso_sessions_mut() noexcept { return sso_sessions_; }
    property::Properties& other_sections_mut() noexcept { return other_sections_; }

    friend bool operator==(const EnvConfigSections&, const EnvConfigSections&) = default;
    /// EnvConfigSections { profiles: .., selected_profile: .., sso_sessions: .., other_sections: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::map<std::string, Profile, std::less<>> profiles_;
    std::string selected_profile_ = "default";
    std::map<std::string, SsoSession, std::less<>> sso_sessions_;
    property::Properties other_sections_;
};

}  // namespace orv_runtime::env_config::section
