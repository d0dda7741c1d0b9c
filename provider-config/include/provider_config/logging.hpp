// The logging section of the configuration file: where the client logs and how much. It is read
// leniently: the reader gets the section's whole JSON value and any fault makes the section absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace provider_config {

enum class LogLevel { Trace, Debug, Info, Warn, Error };
enum class LogInterval { Never, Hourly, Daily };

struct TermLogDetails {
    LogLevel log_level = LogLevel::Error;
    bool operator==(const TermLogDetails&) const = default;
};

struct FileLogDetails {
    std::string log_file;  // never empty, always starts with '/'
    LogLevel log_level = LogLevel::Info;
    LogInterval log_interval = LogInterval::Daily;
    bool operator==(const FileLogDetails&) const = default;
};

using LogDetails = std::variant<TermLogDetails, FileLogDetails>;

/// Lower-case names as written in the file and typed on the command line.
std::string_view log_level_name(LogLevel level) noexcept;
std::string_view log_interval_name(LogInterval interval) noexcept;

struct JsonMember;

/// A JSON value read whole, keeping member order and repeated keys (the section reader must see
/// both to refuse a second "log_type").
struct JsonValue {
    /// `UnpairedSurrogate`: a string whose \u escapes leave a UTF-16 surrogate unpaired. It is
    /// well-formed JSON but holds no text, so every field refuses it as a wrong type.
    enum class Kind { Null, Boolean, Number, String, UnpairedSurrogate, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // the string, or the number's text
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;

    // Declared here and defaulted below, where JsonMember is complete.
    JsonValue();
    explicit JsonValue(Kind k);
    JsonValue(const JsonValue&);
    JsonValue(JsonValue&&) noexcept;
    JsonValue& operator=(const JsonValue&);
    JsonValue& operator=(JsonValue&&) noexcept;
    ~JsonValue();
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

inline JsonValue::JsonValue() = default;
inline JsonValue::JsonValue(Kind k) : kind(k) {}
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;

/// Field readers: the value or the reader's expectation text.
struct FieldFault {
    std::string expected;
};
std::variant<std::string, FieldFault> read_absolute_path(const JsonValue& value);
std::variant<LogLevel, FieldFault> read_log_level(const JsonValue& value);
std::variant<LogInterval, FieldFault> read_log_interval(const JsonValue& value);

/// The section reader. Null and every fault give nullopt: the caller treats both as "no logging
/// section" and never reports why.
std::optional<LogDetails> read_log_details(const JsonValue& value);

/// True when the text is a path the section accepts: non-empty and starting with '/'.
bool is_absolute_log_path(std::string_view path) noexcept;

/// Writes the section in its normal form: "log_type" first, every field spelled out.
void write_log_details(const LogDetails& details, nlohmann::ordered_json& out);

}  // namespace provider_config
