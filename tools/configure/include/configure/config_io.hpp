// Reading the configuration file (or the client kind's template) and writing it back.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "configure/errors.hpp"
#include "provider_config/config.hpp"

namespace configure {

/// The built-in template text of the client kind that the executable name selects.
std::string default_config_template(std::string exe_name);

/// Reads the file at `path`; a missing file yields the template of `exe_name`'s client kind.
std::expected<provider_config::KeyvoraConfig, ConfigFileError> read_config(const std::string& path,
                                                                           const std::string& exe_name);

/// Reads a configuration from JSON text in memory, by the same rules as the file reader.
/// The error carries no detail: every fault reads the same.
std::expected<provider_config::KeyvoraConfig, std::monostate> read_config_text(std::string_view text);

/// Renders the configuration as two-space indented JSON without a final line feed.
bool write_config_pretty(const provider_config::KeyvoraConfig& config, std::string& out);

/// Points in the write where tests inject a failure or take a step; production passes none.
struct WriteFaults {
    /// Called after the temporary file is written and flushed, before it replaces the file.
    /// Returning false makes the write fail there.
    std::function<bool()> before_rename;
    /// How long an in-place rewrite waits for the file lock, instead of its 3 s limit.
    std::optional<std::chrono::milliseconds> lock_wait;
    /// Called each time an in-place rewrite finds the file lock held elsewhere, before it pauses and
    /// tries again.
    std::function<void()> lock_busy;
};

/// Replaces the file at `path` atomically with the rendered configuration: a temporary file in the
/// same directory is written, flushed to disk and renamed over the file (through a symbolic link
/// only when the link points to an existing file), keeping the old file's mode and owner. An
/// existing file with several hard links, or one that may be written but not replaced (its
/// directory may not be written, its owner cannot be kept, or a sticky directory forbids the
/// rename), is rewritten in place instead, keeping its inode, mode and owner. The rewrite takes an
/// exclusive advisory lock (flock) that in-place writers take in turn, waiting at most 3 s for a
/// holder to let go; a lock still held then (a shared lock on a read-only descriptor is enough)
/// fails the write with `ConfigError::WriteFailed` and the file untouched. The new text is written
/// over the old from the start, the file is cut to its length once it is all in, and flushed; a
/// failure part way puts back the old bytes it overwrote and the old length, as far as the file
/// system allows (under a file size limit only when SIGXFSZ is ignored, as the tool's entry does).
std::expected<void, ConfigFileError> write_config(const std::string& path,
                                                  const provider_config::KeyvoraConfig& config,
                                                  const WriteFaults* faults = nullptr);

}  // namespace configure
