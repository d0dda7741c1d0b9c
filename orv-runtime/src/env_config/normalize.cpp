/*
 * Turns the raw sections of one parsed file into the merged profiles, sso-sessions and other
 * sections. merge_file splits and validates the headers first, then moves the properties of
 * accepted sections into the shared EnvConfigSections, so that successive calls build up one set
 * from several files. Which headers are accepted depends on whether the file is a config or a
 * credentials file. Bad sections, keys and sub-properties are dropped with a warning and do not
 * stop the merge.
 */
#include "orv_runtime/env_config/normalize.hpp"

#include <vector>

#include "orv_kestro_types/tracing.hpp"
#include "text.hpp"

namespace orv_runtime::env_config::normalize {

using orv_kestro_types::WipingText;
using orv_kestro_types::tracing::field;
using source::ProfileSourceKind;

namespace {

constexpr std::string_view kNormalizeTarget = "orv_runtime::env_config::normalize";

// What a warning quotes of a key, a line or a section name it rejects: at most 64 bytes, cut where a
// character starts, so that a text of any length makes a warning of a few bytes.
using orv_kestro_types::tracing::quoted_prefix;

// Moves the values out of `properties`, so the raw section is spent afterwards. A bad key costs
// that one property; the rest still go in.
void merge_properties(section::Section& target, std::vector<std::pair<std::string, WipingText>>& properties) {
    for (auto& [key, value] : properties) {
        if (!is_valid_identifier(key)) {
            ORV_WARN(kNormalizeTarget,
                     "key ignored because `" + quoted_prefix(key) + "` was not a valid identifier",
                     field("profile", target.name()), field("key", quoted_prefix(key)));
            continue;
        }
        target.insert(key, section::Property{key, std::move(value)});
    }
}

// Expects `header.prefix` to be set, which merge_file ensures by sending headers without a prefix
// to the profile branch. Properties are stored one level deeper than in a profile: section prefix,
// section name, property key, then the name on the sub-property line.
void merge_other_section(property::Properties& other, const SectionHeader& header,
                         std::vector<std::pair<std::string, WipingText>>& properties) {
    const std::string& prefix = *header.prefix;
    for (auto& [key, value] : properties) {
        if (!is_valid_identifier(key)) {
            ORV_WARN(kNormalizeTarget, "`[" + prefix + " " + header.name + "]." + quoted_prefix(key) +
                                           "` ignored because `" + quoted_prefix(key) +
                                           "` was not a valid identifier");
            continue;
        }
        const std::string_view all = value.expose();
        // The parser joins continuation lines with '\n', so `keyvora-v2 =` followed by two
        // indented lines arrives as "\na = 1\nb = 2". The walk sees an empty line, "a = 1" and "b
        // = 2". On the last line find gives npos, `end` becomes the size and `pos` the size plus
        // one, which ends the loop.
        for (std::size_t pos = 0; pos <= all.size();) {
            const std::size_t end = std::min(all.find('\n', pos), all.size());
            const std::string_view line = all.substr(pos, end - pos);
            pos = end + 1;
            // A property with nothing after its '=' starts with such an empty line, so this is
            // normal input and gets no warning.
            if (line.empty()) continue;
            const std::size_t eq = line.find('=');
            // A plain value such as `key = text` in one of these sections ends up here, as "text"
            // holds no '='.
            if (eq == std::string_view::npos) {
                ORV_WARN(kNormalizeTarget,
                         "`" + quoted_prefix(line) + "` ignored because it is not a valid sub-property");
                continue;
            }
            // The split is at the first '=', so a later one stays in the value: "a = b=c" stores
            // "b=c" under "a".
            other.insert(property::PropertiesKey{prefix, header.name, key,
                                                 std::string(text::trim_space_tab(line.substr(0, eq)))},
                         WipingText(text::trim_space_tab(line.substr(eq + 1))));
        }
    }
}

}  // namespace

// Accepts ASCII letters, digits and the punctuation listed; a space or a non-ASCII byte is
// refused. An empty name passes, because the loop meets nothing to refuse.
bool is_valid_identifier(std::string_view name) noexcept {
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '/' || c == '_' || c == '%' || c == '+' || c == '.' || c == ':' ||
                        c == '@';
        if (!ok) return false;
    }
    return true;
}

// Splits at the first space or tab. "profile  dev" gives prefix "profile" and name "dev", as the
// extra space is trimmed; "default" gives no prefix. "profile my dev" gives the name "my dev",
// which validate_section then refuses for its space.
SectionHeader split_section_header(std::string_view header) {
    header = text::trim_space_tab(header);
    const std::size_t split = header.find_first_of(" \t");
    if (split == std::string_view::npos)
        return SectionHeader{std::nullopt, std::string(text::trim_unicode(header))};
    return SectionHeader{std::string(text::trim_unicode(header.substr(0, split))),
                         std::string(text::trim_unicode(header.substr(split + 1)))};
}

// Returns the header when the section is accepted, or the warning text when it is refused; the
// caller logs it.
std::variant<SectionHeader, std::string> validate_section(SectionHeader header, ProfileSourceKind kind) {
    const std::string& name = header.name;
    // The text of a refused section quotes its prefix and name as far as 64 bytes go.
    const auto quoted = [&] { return quoted_prefix(name); };
    if (kind == ProfileSourceKind::Config) {
        if (!header.prefix) {
            if (name == "default") return header;
            return "profile [" + quoted() +
                   "] ignored; sections in the ORV config file (other than [default]) must have a prefix "
                   "i.e. "
                   "[profile my-profile]";
        }
        // The prefix itself is not checked against a list. Besides `profile` and `sso-session`,
        // other prefixes such as `services` pass and are kept by merge_file as other sections.
        if (is_valid_identifier(name)) return header;
        return "section [" + quoted_prefix(*header.prefix) + " " + quoted() + "] ignored; `" + quoted() +
               "` is not a valid identifier";
    }
    // A credentials file takes bare names alone, so `[dev]` is a profile here although a config
    // file would refuse it.
    if (!header.prefix) {
        if (is_valid_identifier(name)) return header;
        return "profile [" + quoted() + "] ignored because `" + quoted() + "` is not a valid identifier";
    }
    if (*header.prefix == "profile")
        return "profile `" + quoted() + "` ignored because credential profiles must NOT begin with `profile`";
    return "section [" + quoted_prefix(*header.prefix) + " " + quoted() +
           "] ignored; config must be in the ORV config file rather than the credentials file";
}

// Works in two passes, because `[profile default]` may stand after the `[default]` that it
// overrides. `raw` is taken by value and its section list is not resized, so the pointers in
// `accepted` stay valid through the second pass.
void merge_file(section::EnvConfigSections& sections, parse::RawSections raw, ProfileSourceKind kind) {
    struct Accepted {
        SectionHeader header;
        parse::RawSection* raw;
    };
    std::vector<Accepted> accepted;
    // Local to one call, so `[profile default]` in one file does not suppress a `[default]` in
    // another.
    bool has_profile_default = false;
    for (auto& raw_section : raw.sections) {
        auto checked = validate_section(split_section_header(raw_section.header), kind);
        if (auto* warning = std::get_if<std::string>(&checked)) {
            ORV_WARN(kNormalizeTarget, std::move(*warning));
            continue;
        }
        auto& header = std::get<SectionHeader>(checked);
        if (header.prefix == "profile" && header.name == "default") has_profile_default = true;
        accepted.push_back(Accepted{std::move(header), &raw_section});
    }
    for (auto& [header, raw_section] : accepted) {
        if (!header.prefix || header.prefix == "profile") {
            if (!header.prefix && header.name == "default" && has_profile_default) {
                ORV_WARN(
                    kNormalizeTarget,
                    "profile `[default]` ignored because `[profile default]` was found which takes priority");
                continue;
            }
            auto& profiles = sections.profiles_mut();
            auto it = profiles.find(header.name);
            // An existing profile is extended, not replaced. This joins the same profile from
            // several files, and also headers that differ in spacing alone, such as `[profile
            // dev]` and `[profile  dev]`, which the parser keeps apart.
            if (it == profiles.end()) it = profiles.emplace(header.name, section::Profile(header.name)).first;
            merge_properties(it->second, raw_section->properties);
        } else if (header.prefix == "sso-session") {
            auto& sessions = sections.sso_sessions_mut();
            auto it = sessions.find(header.name);
            if (it == sessions.end())
                it = sessions.emplace(header.name, section::SsoSession(header.name)).first;
            merge_properties(it->second, raw_section->properties);
        } else {
            merge_other_section(sections.other_sections_mut(), header, raw_section->properties);
        }
    }
}

}  // namespace orv_runtime::env_config::normalize
