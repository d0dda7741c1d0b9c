/*
 * Parses profile files into raw sections and combines them into one EnvConfigSections. FileParser
 * reads a file line by line, tracking the open section and property so that an indented line can
 * extend the value before it. parse_profile_files runs it on the files in the order given and
 * passes each result to normalize::merge_file. A syntax error or a lack of memory ends the whole
 * load with an error that carries path and line, whereas names refused during the merge merely
 * give warnings.
 */
#include "orv_runtime/env_config/parse.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <unordered_map>

#include "orv_kestro_types/debug.hpp"
#include "orv_runtime/env_config/normalize.hpp"
#include "orv_types/fs.hpp"
#include "text.hpp"

namespace orv_runtime::env_config::parse {

using orv_kestro_types::WipingText;

namespace {

enum class PropertyError { NoEquals, NoName };

/// The line without its comment, trimmed of spaces and tabs. A comment starts at "#" or ";"
/// anywhere (headers) or only right after white space (properties).
std::string_view strip_comment(std::string_view line, bool markers_anywhere) {
    line = text::trim_space_tab(line);
    bool prev_whitespace = false;
    for (std::size_t pos = 0; pos < line.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = text::decode_utf8(line, pos, cp);
        // For a property, "a = b #c" becomes "a = b", while "a = b#c" keeps its '#'. For a header
        // the marker needs no white space before it, so "[dev]#c" becomes "[dev]".
        if ((cp == '#' || cp == ';') && (markers_anywhere || prev_whitespace))
            return text::trim_space_tab(line.substr(0, pos));
        prev_whitespace = text::is_unicode_whitespace(cp);
        pos += n;
    }
    return line;
}

// The key comes back as an owned lowercase copy, but the value is a view into `line` and must be
// copied before that text goes away. Comments are cut before the '=' is sought, so one inside a
// comment does not count. "a = b=c" splits at the first '=' into "a" and "b=c"; "= b" gives
// NoName.
std::expected<std::pair<std::string, std::string_view>, PropertyError> parse_property_line(
    std::string_view line) {
    const std::string_view stripped = strip_comment(line, false);
    const std::size_t eq = stripped.find('=');
    if (eq == std::string_view::npos) return std::unexpected(PropertyError::NoEquals);
    const std::string_view key = text::trim_space_tab(stripped.substr(0, eq));
    const std::string_view value = text::trim_space_tab(stripped.substr(eq + 1));
    if (key.empty()) return std::unexpected(PropertyError::NoName);
    return std::pair{text::ascii_lower(key), value};
}

/// The error of a file that cannot be held parsed: memory ran out at `location`.
EnvConfigParseError out_of_memory(Location location) {
    return EnvConfigParseError(std::move(location), orv_types::fs::FsError::out_of_memory().display());
}

EnvConfigParseError property_error(PropertyError code, std::string_view word, Location location) {
    if (code == PropertyError::NoEquals)
        return EnvConfigParseError(std::move(location),
                                   "Expected an '=' sign defining a " + std::string(word));
    std::string capitalised(word);
    // Raises the first ASCII letter, so "sub-property" begins the message as "Sub-property".
    if (!capitalised.empty() && capitalised[0] >= 'a' && capitalised[0] <= 'z') capitalised[0] -= 'a' - 'A';
    return EnvConfigParseError(std::move(location), capitalised + " did not have a name");
}

// Holds the state of one pass over one file, and run moves the result out at the end, so an
// instance serves for a single run. `section_` and `property_` point into vectors inside `raw_`,
// so they have to be set again whenever those vectors may have grown.
class FileParser {
public:
    explicit FileParser(std::string_view path) : path_(path) {}

    std::expected<RawSections, EnvConfigParseError> run(std::string_view input) {
        std::uint64_t line_number = 0;
        std::size_t pos = 0;
        while (pos <= input.size()) {
            const std::size_t nl = input.find('\n', pos);
            std::string_view line =
                input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            // Drops the '\r' of a CRLF ending. A '\r' at the end of a last line without a newline
            // is left as part of the text.
            if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
            ++line_number;
            std::expected<void, EnvConfigParseError> r;
            // Running out of memory becomes a parse error at the current line and does not leave
            // the parser as an exception.
            try {
                r = line_of(line, line_number);
            } catch (const std::bad_alloc&) {
                return std::unexpected(out_of_memory(location(line_number)));
            }
            if (!r) return std::unexpected(std::move(r.error()));
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        return std::move(raw_);
    }

private:
    Location location(std::uint64_t line) const { return Location{line, std::string(path_)}; }

    std::expected<void, EnvConfigParseError> line_of(std::string_view line, std::uint64_t number) {
        // Blank lines and the comment lines below return without touching `property_`, so a
        // continuation after them still extends the same property.
        if (text::trim_space_tab(line).empty()) return {};
        const char first = line.front();
        // Looks at the first column alone. An indented '#' line is treated as a continuation, not
        // as a comment.
        if (first == '#' || first == ';') return {};
        if (first == '[') {
            const std::string_view header = strip_comment(line, true);
            if (header.size() < 2 || header.back() != ']')
                return std::unexpected(
                    EnvConfigParseError(location(number), "Profile definition must end with ']'"));
            // Passes on the text between the brackets: "[default]" has 9 characters, and 7 of them
            // from index 1 give "default".
            open_section(header.substr(1, header.size() - 2));
            return {};
        }
        if (first == ' ' || first == '\t') {
            if (section_ == nullptr)
                return std::unexpected(
                    EnvConfigParseError(location(number), "Expected a profile definition"));
            if (property_ == nullptr) {
                return std::unexpected(EnvConfigParseError(
                    location(number), "Expected a property definition, found continuation"));
            }
            // After a property with an empty value, the indented lines must have the form `name =
            // value`. The parsed result is dropped, as this is a check alone; merge_other_section
            // splits the stored text again later. The flag stays set until the next property, so
            // further indented lines are checked too.
            if (property_was_empty_) {
                if (auto sub = parse_property_line(line); !sub)
                    return std::unexpected(property_error(sub.error(), "sub-property", location(number)));
            }
            // The newline keeps the lines separable. An empty value followed by "  a = 1" becomes
            // "\na = 1".
            property_->append("\n");
            property_->append(text::trim_space_tab(line));
            return {};
        }
        if (section_ == nullptr)
            return std::unexpected(EnvConfigParseError(location(number), "Expected a profile definition"));
        auto parsed = parse_property_line(line);
        if (!parsed) return std::unexpected(property_error(parsed.error(), "property", location(number)));
        auto& [key, value] = *parsed;
        auto& props = section_->properties;
        auto& index = property_index_[section_index_];
        const auto found = index.find(key);
        // A repeated key in a section takes the later value but keeps its first position. Keys
        // were lowercased, so `Region` and `region` are the same one.
        if (found != index.end()) {
            props[found->second].second = WipingText(value);
            property_ = &props[found->second].second;
        } else {
            // Has to come before emplace_back: the size is still the slot the new property will
            // get, and `key` is moved away on the next line.
            index.emplace(key, props.size());
            props.emplace_back(std::move(key), WipingText(value));
            property_ = &props.back().second;
        }
        property_was_empty_ = value.empty();
        return {};
    }

    // Reopens a section whose header text was seen before, so its later properties join the
    // earlier ones. The text is compared exactly, spacing included.
    void open_section(std::string_view header) {
        const auto found = section_by_header_.find(std::string(header));
        if (found != section_by_header_.end()) {
            section_index_ = found->second;
        } else {
            section_index_ = raw_.sections.size();
            section_by_header_.emplace(std::string(header), section_index_);
            raw_.sections.push_back(RawSection{std::string(header), {}});
            property_index_.emplace_back();
        }
        // Taken from the index after the push_back, which may have moved the sections. Clearing
        // `property_` stops an indented line right after a header from extending a property of the
        // previous section.
        section_ = &raw_.sections[section_index_];
        property_ = nullptr;
    }

    std::string_view path_;
    RawSections raw_;
    std::unordered_map<std::string, std::size_t> section_by_header_;
    // Runs parallel to `raw_.sections`: entry i maps the keys of section i to their places in its
    // `properties`. open_section has to extend both together.
    std::vector<std::unordered_map<std::string, std::size_t>> property_index_;
    RawSection* section_ = nullptr;
    std::size_t section_index_ = 0;
    WipingText* property_ = nullptr;
    bool property_was_empty_ = false;
};

}  // namespace

std::string EnvConfigParseError::display() const {
    return "error parsing " + location_.path + " on line " + std::to_string(location_.line_number) + ":\n  " +
           message_;
}

std::string EnvConfigParseError::debug() const {
    return "EnvConfigParseError { location: Location { line_number: " +
           std::to_string(location_.line_number) +
           ", path: " + orv_kestro_types::debug::quoted(location_.path) +
           " }, message: " + orv_kestro_types::debug::quoted(message_) + " }";
}

std::expected<RawSections, EnvConfigParseError> parse_file(std::string_view text, std::string_view path) {
    return FileParser(path).run(text);
}

// Later files are merged into what earlier ones built, so the order of `sources.files` matters. On
// an error the sections gathered so far are discarded.
std::expected<section::EnvConfigSections, EnvConfigParseError> parse_profile_files(
    source::LoadedProfileSources sources) {
    section::EnvConfigSections sections;
    sections.set_selected_profile(std::move(sources.profile));
    for (const auto& file : sources.files) {
        const std::string_view text = file.contents.expose();
        const std::string_view path = file.path ? std::string_view(*file.path) : std::string_view();
        auto raw = parse_file(text, path);
        if (!raw) return std::unexpected(std::move(raw.error()));
        try {
            normalize::merge_file(sections, std::move(*raw), file.kind);
        } catch (const std::bad_alloc&) {
            const auto last_line = static_cast<std::uint64_t>(std::ranges::count(text, '\n')) + 1;
            return std::unexpected(out_of_memory(Location{last_line, std::string(path)}));
        }
    }
    return sections;
}

}  // namespace orv_runtime::env_config::parse
