// Reading the configuration file (or the client kind's template) and writing it back.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "configure/errors.hpp"
#include "orv_types/file_write.hpp"
#include "provider_config/config.hpp"

namespace configure {

/// The built-in template text of the client kind that the executable name selects.
std::string default_config_template(std::string exe_name);

/// Reads a configuration from JSON text in memory, by the same rules as the file reader.
/// The error carries no detail: every fault reads the same.
std::expected<provider_config::KeyvoraConfig, std::monostate> read_config_text(std::string_view text);

/// Renders the configuration as two-space indented JSON without a final line feed.
bool write_config_pretty(const provider_config::KeyvoraConfig& config, std::string& out);

/// Points in the read and the write where tests inject a failure or take a step (the shared
/// writer's); production passes none. `lock_wait` and `lock_busy` also serve the read's lock.
using WriteFaults = orv_types::fs::WriteFaults;

/// A configuration read for an edit, and its file: held open under its exclusive advisory lock, from
/// the read through the write, when the write will rewrite it in place, and empty when the write
/// will replace it (as `file_write::open_for_in_place_write` says). Closing (or dropping) it lets
/// the lock go.
struct ReadConfig {
    provider_config::KeyvoraConfig config;
    orv_types::fs::Fd file;
};

/// Reads the file at `path`; a missing file yields the template of `exe_name`'s client kind, without
/// a lock. The file is read front to back in one pass through a buffer of 8192 bytes and parsed as it
/// comes, never held whole: each value is checked as its bytes go by and only what the configuration
/// keeps is held (of a member the model does not have, nothing, however long its value), so the
/// first byte that cannot continue the text ends the read, also within a string; after the value
/// the rest of the file is read through the buffer to check that it is only whitespace. An existing
/// regular file is read under its advisory lock (flock), which is waited for as an in-place rewrite
/// waits (at most 3 s). When `write_config` will rewrite the file in place (see
/// `file_write::open_for_in_place_write`) that is the exclusive lock, taken before the read and kept in the
/// result's `file` until `write_config` has written through it: two runs on such a file take turns,
/// so the second reads the first one's text and neither edit is lost. That lock still held elsewhere
/// at the limit fails the read as it fails a write, with `ConfigError::WriteFailed`, the file
/// untouched. Otherwise it is a shared lock, let go after the read, so the read does not catch an
/// in-place write (another run's, or one that a replacement fell back to) part way; when an
/// exclusive lock is still held elsewhere at the limit, the file is read without it (an in-place
/// write holds it for milliseconds: a longer hold is another run's lookup under way, or a lock
/// taken by anyone who may read the file). A file system without lock support is read unlocked; so
/// is a file that is not regular. When another file was renamed over the name (or the name removed)
/// after the read opened it, as it takes the file for the in-place write or while it waits for that
/// lock, the path is opened again and what it leads to now is read (as often as
/// `file_write::kNameAttempts`; then the file opened is read, and the write finds it replaced).
std::expected<ReadConfig, ConfigFileError> read_config(const std::string& path, const std::string& exe_name,
                                                       const WriteFaults* faults = nullptr);

/// Replaces the file at `path` atomically with the rendered configuration: a temporary file in the
/// same directory is written, flushed to disk and renamed over the file (through a symbolic link
/// only when the link points to an existing file), keeping the old file's mode and owner (a new
/// file's is 0666 narrowed by the umask). The temporary file is made and removed through a
/// descriptor of the directory, unnamed until just before the rename where the file system allows
/// (a missing file is then linked straight to its name, with no other name before), and renamed by
/// the names: a directory renamed during the write fails the rename, and keeps no temporary file; a
/// named one that the directory lets the write neither rename nor remove fails it with
/// `ConfigError::TemporaryLeft`, which says where it is. A write that succeeds, either way, removes
/// the temporaries that killed runs left beside the file (`file_write::write_file`). An
/// existing file with several hard links, or one that may be written but not replaced (its
/// directory may not be written, its owner cannot be kept, or a sticky directory forbids the
/// rename), is rewritten in place instead, keeping its inode, mode and owner. The rewrite holds an
/// exclusive advisory lock (flock) that in-place writers take in turn: `held`, when it is open (the
/// read took the file and its lock, see `read_config`), is written through and closed. Otherwise the
/// file is opened by name here (never through a symbolic link at the path's end, without blocking,
/// never as a controlling terminal), and it must be the regular file the name led to a moment before
/// (device and inode): anything else (a link, a FIFO, a device or another file put at the name in
/// between) fails the write with `ConfigError::ReplacedDuringRun`, nothing opened, read or written. Then the
/// lock is taken, waiting at most 3 s for a holder to let go; a lock still held then (a shared lock
/// on a read-only descriptor is enough) fails the write with `ConfigError::WriteFailed` and the file
/// untouched. Either way the old text is read first; then, just before the first byte is written,
/// `path` (its symbolic links followed) must still name the file written through: when another file
/// was renamed over it meanwhile, or the name was removed, nothing is written and the write fails
/// with `ConfigError::ReplacedDuringRun`, and when the name cannot be looked up for lack of
/// permission (a directory on the way no longer searchable), with `ConfigFileError::Access`. The new
/// text is written over the old from the start, the file is cut to its length once it is all in,
/// and flushed; a failure part way puts back the old bytes it overwrote and the old length, as far as
/// the file system allows (under a file size limit only when SIGXFSZ is ignored, as the tool's entry
/// does). An old text that cannot be read is not put back; one too big to hold in memory fails the
/// write with `ConfigError::WriteFailed` and the file untouched. Once the new text is in, `path` is
/// looked at again: when it no longer leads to the file (renamed over or removed in the moment after
/// the check), the edit stays in the file written and the write fails with
/// `ConfigError::ReplacedDuringWrite`, and when it cannot be looked up then, with
/// `ConfigFileError::Access` (the edit is in the file the name led to at the check). Before an
/// existing file is replaced, the write asks whether the file itself may be written: the name is
/// opened as a bare handle, which must be the regular file it led to (else
/// `ConfigError::ReplacedDuringRun`), and only that file is opened for writing, so no device or
/// FIFO put at the name is ever opened for writing. The file steps are the shared writer's
/// (`orv_types/file_write.hpp`, `Policy::KeepModeAndOwner`).
std::expected<void, ConfigFileError> write_config(const std::string& path,
                                                  const provider_config::KeyvoraConfig& config,
                                                  const WriteFaults* faults = nullptr,
                                                  orv_types::fs::Fd* held = nullptr);

}  // namespace configure
