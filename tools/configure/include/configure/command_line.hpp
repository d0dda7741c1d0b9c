// The command line of each executable name: its definition (data only), the parse on top of the
// argument parser, and the getters through which the main flow reads the parse result.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "configure/errors.hpp"
#include "provider_config/config.hpp"

namespace configure {

enum class ValueCount { Switch, One, OneOrMore, OneOrTwoCommaSplit };
enum class ValueCheck { None, HsmAddress, ClusterId, Timeout, U32, PossibleValues };

struct OptionDef {
    std::string id;
    std::string long_name;  // typed with "--"; empty when the option has only a short letter
    char short_name = 0;    // typed with "-"
    std::string value_name;
    ValueCount values = ValueCount::One;
    ValueCheck check = ValueCheck::None;
    std::vector<std::string> possible_values;
    bool shown = true;
    std::vector<std::string> conflicts;
    std::vector<std::string> requires_;
    std::string help;
};

struct CommandDef {
    std::string name;
    std::string about;
    std::vector<OptionDef> options;
    std::vector<CommandDef> subcommands;
    /// The option that is required unless one of `required_unless_any` is given (empty: none).
    std::string required_option;
    std::vector<std::string> required_unless_any;

    const OptionDef* find(std::string_view id) const;
};

/// The definition for an executable name (suffix tests decide the options and subcommands).
CommandDef build_command(std::string_view exe_name);

/// What the parser hands on: the selected subcommand and, by option id, the given values.
/// Switches that were given map to an empty list.
struct ParseResult {
    std::optional<std::string> subcommand;
    std::map<std::string, std::vector<std::string>> given;

    bool has(std::string_view id) const { return given.find(std::string(id)) != given.end(); }
    const std::vector<std::string>* values(std::string_view id) const;
};

/// Either a parse result, or the parser's own ending: help (stdout, 0) or a usage error (stderr, 2).
struct ParseOutcome {
    std::optional<ParseResult> result;
    int exit_code = 0;
    std::string out;
    std::string err;
};

/// Parses the process arguments (program name first).
ParseOutcome parse_command_line(const CommandDef& command, const std::vector<std::string>& args);

// Getters. An option the parse result does not hold is absent (also when the kind lacks it).
std::optional<std::vector<std::string>> get_addresses(const ParseResult& parsed);
std::string get_config_path(const ParseResult& parsed);
std::optional<std::string> get_proxy_type(const ParseResult& parsed);
std::optional<std::string> get_optional_value(const ParseResult& parsed, std::string_view id);
std::expected<std::optional<provider_config::TextMap>, ArgumentError> get_key_wrap_mapping(
    const ParseResult& parsed);
std::expected<std::optional<std::vector<provider_config::ProxyEntry>>, ArgumentError> get_proxies(
    const ParseResult& parsed);
/// True when the first flag was given, false when the second was, absent otherwise.
std::optional<bool> get_switch_pair(const ParseResult& parsed, std::string_view first,
                                    std::string_view second);

}  // namespace configure
