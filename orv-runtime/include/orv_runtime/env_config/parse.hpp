// The profile-file parser: a small INI dialect of section headers, `key = value` properties,
// comment lines and indented continuation lines (which extend a value or hold sub-properties).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/wiping_text.hpp"
#include "orv_runtime/env_config/section.hpp"
#include "orv_runtime/env_config/source.hpp"

namespace orv_runtime::env_config::parse {

struct Location {
    std::uint64_t line_number = 0;
    /// The file's path, or empty for contents given directly.
    std::string path;
};

class EnvConfigParseError final : public orv_kestro_types::ErrorBase<EnvConfigParseError> {
public:
    EnvConfigParseError(Location location, std::string message)
        : location_(std::move(location)), message_(std::move(message)) {}
    const Location& location() const noexcept { return location_; }
    const std::string& message() const noexcept { return message_; }
    /// "error parsing {path} on line {n}:\n  {message}"
    std::string display() const override;
    std::string debug() const override;

private:
    Location location_;
    std::string message_;
};

/// One raw section of one file: its header text and its properties in order of first appearance.
struct RawSection {
    std::string header;
    std::vector<std::pair<std::string, orv_kestro_types::WipingText>> properties;
};

/// A file's raw sections in order of first appearance; a repeated header feeds the earlier one.
struct RawSections {
    std::vector<RawSection> sections;
};

/// Parses one file's text into raw sections. Text that memory cannot hold parsed fails at the line
/// where memory ran out, with the operating system's text for that ("Cannot allocate memory (os
/// error 12)").
std::expected<RawSections, EnvConfigParseError> parse_file(std::string_view text, std::string_view path);

/// Parses and merges every loaded file in order; the first syntax error discards everything, and so
/// does a file that memory cannot hold merged (the error then names its last line).
std::expected<section::EnvConfigSections, EnvConfigParseError> parse_profile_files(
    source::LoadedProfileSources sources);

}  // namespace orv_runtime::env_config::parse
