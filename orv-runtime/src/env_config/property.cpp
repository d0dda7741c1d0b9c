/*
 * Builds keys of the form section key, section name, property name and optional sub-property, and
 * keeps one text value under each. PropertiesKeyBuilder checks that the required parts are there,
 * and Properties stores the values in a keyed container that insert fills and get reads.
 */
#include "orv_runtime/env_config/property.hpp"

#include "orv_kestro_types/tracing.hpp"

namespace orv_runtime::env_config::property {

namespace {
constexpr std::string_view kPropertyTarget = "orv_runtime::env_config::property";
}

std::string PropertiesKey::display() const {
    // Section key "profile", name "dev" and property "region" give "[profile dev].region"; a
    // sub-property "x" makes it "[profile dev].region.x".
    std::string out = "[" + section_key + " " + section_name + "]." + property_name;
    if (sub_property_name) out += "." + *sub_property_name;
    return out;
}

void PropertiesKey::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("PropertiesKey")
        .field("section_key", section_key)
        .field("section_name", section_name)
        .field("property_name", property_name)
        .field("sub_property_name", sub_property_name)
        .finish();
}

std::expected<PropertiesKey, orv_kestro_types::MessageError> PropertiesKeyBuilder::build() const {
    using orv_kestro_types::MessageError;
    // Parts are checked in this order and the first absent one is reported, while
    // sub_property_name_ may stay unset. An empty string counts as set.
    if (!section_key_) return std::unexpected(MessageError("A section_key is required"));
    if (!section_name_) return std::unexpected(MessageError("A section_name is required"));
    if (!property_name_) return std::unexpected(MessageError("A property_name is required"));
    return PropertiesKey{*section_key_, *section_name_, *property_name_, sub_property_name_};
}

void Properties::insert(PropertiesKey key, orv_kestro_types::WipingText value) {
    auto it = inner_.find(key);
    if (it == inner_.end()) {
        inner_.emplace(std::move(key), std::move(value));
        return;
    }
    ORV_TRACE(kPropertyTarget, "overwriting " + it->first.display() + ": was " +
                                   std::string(it->second.expose()) + ", now " + std::string(value.expose()));
    // Only the value is replaced; the key stored first stays in place.
    it->second = std::move(value);
}

std::optional<std::string_view> Properties::get(const PropertiesKey& key) const {
    const auto it = inner_.find(key);
    if (it == inner_.end()) return std::nullopt;
    // The view borrows the stored text, so it must not be used after that entry is overwritten.
    return it->second.expose();
}

void Properties::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Properties").field("inner", inner_).finish();
}

}  // namespace orv_runtime::env_config::property
