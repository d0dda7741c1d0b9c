// Values of profile-file sections that are neither profiles nor sign-on sessions (for instance a
// services section), kept per sub-property under a four-part key.
#pragma once

#include <compare>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/wiping_text.hpp"

namespace orv_runtime::env_config::property {

/// [services shared].keyvora-v2.endpoint_url: section key, section name, property, sub-property.
struct PropertiesKey {
    std::string section_key;
    std::string section_name;
    std::string property_name;
    std::optional<std::string> sub_property_name;

    friend auto operator<=>(const PropertiesKey&, const PropertiesKey&) = default;
    friend bool operator==(const PropertiesKey&, const PropertiesKey&) = default;

    /// "[{} {}].{}" or "[{} {}].{}.{}"
    std::string display() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

class PropertiesKeyBuilder {
public:
    PropertiesKeyBuilder& section_key(std::string v) {
        section_key_ = std::move(v);
        return *this;
    }
    PropertiesKeyBuilder& section_name(std::string v) {
        section_name_ = std::move(v);
        return *this;
    }
    PropertiesKeyBuilder& property_name(std::string v) {
        property_name_ = std::move(v);
        return *this;
    }
    PropertiesKeyBuilder& sub_property_name(std::string v) {
        sub_property_name_ = std::move(v);
        return *this;
    }
    /// Fails with "A section_key is required" (likewise section_name, property_name).
    std::expected<PropertiesKey, orv_kestro_types::MessageError> build() const;

private:
    std::optional<std::string> section_key_, section_name_, property_name_, sub_property_name_;
};

class Properties {
public:
    /// Stores the value, replacing an earlier one (with a trace event naming both).
    void insert(PropertiesKey key, orv_kestro_types::WipingText value);
    /// The value stored under the key, or nothing.
    std::optional<std::string_view> get(const PropertiesKey& key) const;
    const std::map<PropertiesKey, orv_kestro_types::WipingText>& inner() const noexcept { return inner_; }
    bool empty() const noexcept { return inner_.empty(); }

    friend bool operator==(const Properties&, const Properties&) = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::map<PropertiesKey, orv_kestro_types::WipingText> inner_;
};

}  // namespace orv_runtime::env_config::property
