// Turns one file's raw sections into profiles, sign-on sessions and other sections, dropping (with
// a warning) headers and keys that are not acceptable in that file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orv_runtime/env_config/parse.hpp"
#include "orv_runtime/env_config/section.hpp"
#include "orv_runtime/env_config/source.hpp"

namespace orv_runtime::env_config::normalize {

struct SectionHeader {
    std::optional<std::string> prefix;
    std::string name;
    friend bool operator==(const SectionHeader&, const SectionHeader&) = default;
};

/// "profile   dev" gives prefix "profile" and name "dev"; " default " no prefix and "default".
SectionHeader split_section_header(std::string_view header);

/// The header when it is acceptable in a file of this kind, else the warning text.
std::variant<SectionHeader, std::string> validate_section(SectionHeader header,
                                                          source::ProfileSourceKind kind);

/// ASCII letters, digits and - / _ % + . : @ (the empty text included).
bool is_valid_identifier(std::string_view name) noexcept;

/// Merges one file's raw sections into `sections`; later values replace earlier ones key by key.
void merge_file(section::EnvConfigSections& sections, parse::RawSections raw, source::ProfileSourceKind kind);

}  // namespace orv_runtime::env_config::normalize
