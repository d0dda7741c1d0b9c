/*
 * Reads the logging section from a parsed JSON value and writes it back as JSON. read_log_details
 * finds the tag, collects the fields that belong to that kind, then passes each one to a field
 * reader. A field reader returns either the value or a FieldFault with the expected form, and
 * emits an error event only when a string was rejected. read_log_details reduces every fault to an
 * empty optional, so the event is what tells a reader of the log which text was wrong.
 */
#include "provider_config/logging.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orv_kestro_types/tracing.hpp"

namespace provider_config {
namespace {

constexpr std::string_view kLoggingTarget = "provider_config::logging";
constexpr std::string_view kPathExpectation = "An absolute path string";
constexpr std::string_view kLevelExpectation = "Log level - trace, debug, info, warn, error";
constexpr std::string_view kIntervalExpectation = "The log rotation interval. Either daily, hourly, or never";

// What an event quotes of a rejected text (at most 64 bytes, cut where a character starts).
using orv_kestro_types::tracing::quoted_prefix;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    // Comparing sizes first also keeps b[i] in range. It is why "warning" does not match "warn".
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A level given as a number: an optional '+' and digits only, 1 = error ... 5 = trace.
std::optional<LogLevel> level_from_number(std::string_view text) noexcept {
    // One leading plus is dropped, so "+5" means trace, while "+" alone leaves nothing and is
    // rejected.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 5) return std::nullopt;  // also stops any overflow
    }
    switch (value) {
        case 1:
            return LogLevel::Error;
        case 2:
            return LogLevel::Warn;
        case 3:
            return LogLevel::Info;
        case 4:
            return LogLevel::Debug;
        case 5:
            return LogLevel::Trace;
        // Zero ends here, as does any run of zeros. "01" has the value 1 and means error.
        default:
            return std::nullopt;
    }
}

constexpr std::array<LogLevel, 5> kLevels{LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                                          LogLevel::Error};
constexpr std::array<LogInterval, 3> kIntervals{LogInterval::Never, LogInterval::Hourly, LogInterval::Daily};

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Trace:
            return "trace";
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Warn:
            return "warn";
        case LogLevel::Error:
            return "error";
    }
    return "error";
}

std::string_view log_interval_name(LogInterval interval) noexcept {
    switch (interval) {
        case LogInterval::Never:
            return "never";
        case LogInterval::Hourly:
            return "hourly";
        case LogInterval::Daily:
            return "daily";
    }
    return "daily";
}

bool is_absolute_log_path(std::string_view path) noexcept { return !path.empty() && path.front() == '/'; }

// The path is returned exactly as given. A value that is no string gets the same fault as a
// relative path, but emits no event.
std::variant<std::string, FieldFault> read_absolute_path(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::String) {
        if (is_absolute_log_path(value.text)) return value.text;
        ORV_ERROR(kLoggingTarget, "log file must be an absolute path. Found " + quoted_prefix(value.text));
    }
    return FieldFault{std::string(kPathExpectation)};
}

std::variant<LogLevel, FieldFault> read_log_level(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::String) {
        // Numbers are tried before names. The two cannot clash, because no level name consists of
        // digits.
        if (auto level = level_from_number(value.text)) return *level;
        for (LogLevel level : kLevels)
            if (equals_ignoring_ascii_case(value.text, log_level_name(level))) return level;
        ORV_ERROR(
            kLoggingTarget,
            "Invalid value " + quoted_prefix(value.text) +
                ". Error expected a level number from 1 to 5 or one of trace, debug, info, warn, error");
    }
    return FieldFault{std::string(kLevelExpectation)};
}

std::variant<LogInterval, FieldFault> read_log_interval(const JsonValue& value) {
    if (value.kind == JsonValue::Kind::String) {
        for (LogInterval interval : kIntervals)
            if (equals_ignoring_ascii_case(value.text, log_interval_name(interval))) return interval;
        ORV_ERROR(kLoggingTarget, "The log rotation interval must be daily, hourly, or never. Found: " +
                                      quoted_prefix(value.text));
    }
    return FieldFault{std::string(kIntervalExpectation)};
}

std::optional<LogDetails> read_log_details(const JsonValue& value) {
    if (value.kind != JsonValue::Kind::Object) return std::nullopt;  // null and every other type

    // The tag may stand anywhere in the object; the other members are read once the kind is known.
    const JsonValue* tag = nullptr;
    for (const auto& [key, member] : value.members) {
        if (key != "log_type") continue;
        // Repeated keys remain visible in the member list, so a duplicate tag is refused rather
        // than letting the first or last one win.
        if (tag) return std::nullopt;  // a second tag
        tag = &member;
    }
    if (!tag || tag->kind != JsonValue::Kind::String) return std::nullopt;
    // The tag must match exactly, unlike level and interval names, which ignore ASCII case: "File"
    // is rejected.
    const bool is_file = tag->text == "file";
    if (!is_file && tag->text != "term") return std::nullopt;

    const JsonValue* path = nullptr;
    const JsonValue* level = nullptr;
    const JsonValue* interval = nullptr;
    // The second pass stores pointers into value.members and copies nothing. Each known key has
    // its own slot, and a slot already filled means a duplicate.
    for (const auto& [key, member] : value.members) {
        const JsonValue** slot = nullptr;
        if (key == "log_level")
            slot = &level;
        else if (is_file && key == "log_file")
            slot = &path;
        else if (is_file && key == "log_interval")
            slot = &interval;
        // A term section may therefore carry log_file or log_interval with any content, even
        // twice, without being rejected.
        if (!slot) continue;             // the tag itself and keys this kind does not have
        if (*slot) return std::nullopt;  // a field given twice
        *slot = &member;
    }

    // The default level depends on the kind: info for a file, error for a terminal. It holds only
    // when the key is absent, since a level that is present but unreadable, null included, rejects
    // the whole section.
    LogLevel log_level = is_file ? LogLevel::Info : LogLevel::Error;
    if (level) {
        auto read = read_log_level(*level);
        if (std::holds_alternative<FieldFault>(read)) return std::nullopt;
        log_level = std::get<LogLevel>(read);
    }
    // Returns before the path check, because only a file section must have one.
    if (!is_file) return TermLogDetails{log_level};

    // The path is the one field without a default. Level, path and interval are read in this order
    // and the first fault returns, so one section emits at most one event.
    if (!path) return std::nullopt;
    auto read_path = read_absolute_path(*path);
    if (std::holds_alternative<FieldFault>(read_path)) return std::nullopt;
    LogInterval log_interval = LogInterval::Daily;
    if (interval) {
        auto read = read_log_interval(*interval);
        if (std::holds_alternative<FieldFault>(read)) return std::nullopt;
        log_interval = std::get<LogInterval>(read);
    }
    // The path string is moved out of read_path, which must not be used afterwards.
    return FileLogDetails{std::get<std::string>(std::move(read_path)), log_level, log_interval};
}

void write_log_details(const LogDetails& details, nlohmann::ordered_json& out) {
    // Starts from a fresh object, so nothing that out held before survives.
    out = nlohmann::ordered_json::object();
    if (const auto* term = std::get_if<TermLogDetails>(&details)) {
        out["log_type"] = "term";
        out["log_level"] = log_level_name(term->log_level);
        return;
    }
    const auto& file = std::get<FileLogDetails>(details);
    // The ordered JSON type keeps insertion order, so the order of these assignments is the order
    // of keys in the output. Level and interval are written even when they equal their defaults.
    out["log_type"] = "file";
    out["log_file"] = file.log_file;
    out["log_level"] = log_level_name(file.log_level);
    out["log_interval"] = log_interval_name(file.log_interval);
}

}  // namespace provider_config
