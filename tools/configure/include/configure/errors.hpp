// The tool's own error values for reading arguments, reading, editing and writing the configuration.
// Each prints one fixed text through display(); the main flow prints it and picks the exit code.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "orv_kestro_types/error.hpp"

namespace configure {

/// A command-line value that cannot be read (exit code 64).
class ArgumentError final : public orv_kestro_types::ErrorBase<ArgumentError> {
public:
    ArgumentError() = default;
    explicit ArgumentError(std::string detail) : detail_(std::move(detail)) {}
    const std::optional<std::string>& detail() const noexcept { return detail_; }
    std::string display() const override;

private:
    std::optional<std::string> detail_;
};

/// A fault of the configuration's content or of applying an edit to it.
class ConfigError final : public orv_kestro_types::ErrorBase<ConfigError> {
public:
    enum class Kind {
        ReadShape,
        MissingValues,
        RequiredParameters,      // first: the parameter names
        ConflictingValues,       // first, second: the two values
        ConvertToString,         // first: the configuration path
        WriteFailed,             // first: the configuration path
        ReplacedDuringRun,       // first: the configuration path
        ReplacedDuringWrite,     // first: the configuration path
        TemporaryLeft,           // first: the configuration path, second: the temporary file
        AmbiguousClusterBlocks,  // first: the configuration path
        Validation,              // first: the reason
    };
    explicit ConfigError(Kind kind, std::string first = {}, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

    static ConfigError read_shape() { return ConfigError(Kind::ReadShape); }
    static ConfigError required(std::string names) {
        return ConfigError(Kind::RequiredParameters, std::move(names));
    }
    static ConfigError conflicting(std::string a, std::string b) {
        return ConfigError(Kind::ConflictingValues, std::move(a), std::move(b));
    }
    static ConfigError validation(std::string reason) {
        return ConfigError(Kind::Validation, std::move(reason));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& first() const noexcept { return first_; }
    const std::string& second() const noexcept { return second_; }
    std::string display() const override;
    bool operator==(const ConfigError& other) const {
        return kind_ == other.kind_ && first_ == other.first_ && second_ == other.second_;
    }

private:
    Kind kind_;
    std::string first_;
    std::string second_;
};

/// A fault of reading or writing the configuration file.
class ConfigFileError final : public orv_kestro_types::ErrorBase<ConfigFileError> {
public:
    enum class Kind { ParseJson, Access, Config, Content, NotFound };

    static ConfigFileError parse_json() { return ConfigFileError(Kind::ParseJson, {}, std::nullopt); }
    static ConfigFileError access(std::string path) {
        return ConfigFileError(Kind::Access, std::move(path), std::nullopt);
    }
    static ConfigFileError not_found(std::string path) {
        return ConfigFileError(Kind::NotFound, std::move(path), std::nullopt);
    }
    static ConfigFileError config(ConfigError error) {
        return ConfigFileError(Kind::Config, {}, std::move(error));
    }
    static ConfigFileError content(ConfigError error) {
        return ConfigFileError(Kind::Content, {}, std::move(error));
    }

    Kind kind() const noexcept { return kind_; }
    /// The carried ConfigError of Config and Content.
    const std::optional<ConfigError>& inner() const noexcept { return inner_; }
    std::string display() const override;
    const orv_kestro_types::Error* source() const noexcept override { return inner_ ? &*inner_ : nullptr; }
    bool operator==(const ConfigFileError& other) const {
        return kind_ == other.kind_ && path_ == other.path_ && inner_ == other.inner_;
    }

private:
    ConfigFileError(Kind kind, std::string path, std::optional<ConfigError> inner)
        : kind_(kind), path_(std::move(path)), inner_(std::move(inner)) {}
    Kind kind_;
    std::string path_;
    std::optional<ConfigError> inner_;
};

}  // namespace configure
