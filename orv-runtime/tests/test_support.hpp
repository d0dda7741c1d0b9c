// Helpers shared by the profile-file tests: a readable dump of parsed sections and the messages of
// captured events.
#pragma once

#include <string>
#include <vector>

#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/env_config/section.hpp"

namespace orv_runtime::test_support {

/// One line per profile, session and other-section value:
/// "profile dev: region=us-west-2, x=1", "sso corp: ..", "[services s].kv.endpoint_url=x".
inline std::string dump(const env_config::section::EnvConfigSections& s) {
    std::string out = "selected " + s.selected_profile() + "\n";
    auto section_line = [&](std::string_view kind, const env_config::section::Section& section) {
        out += std::string(kind) + " " + section.name() + ":";
        bool first = true;
        for (const auto& [key, prop] : section.properties()) {
            out += first ? " " : ", ";
            first = false;
            out += key + "=" + std::string(prop.value.expose());
        }
        out += "\n";
    };
    for (const auto& [name, profile] : s.profiles()) section_line("profile", profile);
    for (const auto& [name, session] : s.sso_sessions()) section_line("sso", session);
    for (const auto& [key, value] : s.other_sections().inner())
        out += key.display() + "=" + std::string(value.expose()) + "\n";
    return out;
}

/// Messages of captured events at `level`, in order.
inline std::vector<std::string> messages(const orv_kestro_types::tracing::CapturingSubscriber& sub,
                                         orv_kestro_types::tracing::Level level) {
    std::vector<std::string> out;
    for (const auto& e : sub.events())
        if (e.level == level) out.push_back(e.message);
    return out;
}

}  // namespace orv_runtime::test_support
