// The one way a whole file is written (the tool's configuration file and every file the SDK writes)
// and the one locked read of a file such a write may rewrite in place. Both go by what a name leads
// to at the moment they look: a name is resolved (its symbolic links followed), and every open of a
// name for reading or writing goes through one step: a bare handle (O_PATH) of what the name leads
// to now, which opens nothing (no driver runs, no FIFO's other end is released), is checked (a
// regular file with the device and inode the name led to; for a lock file, its owner and mode), and
// only then is that very file opened, through the handle, without blocking and never as a
// controlling terminal. A FIFO, socket, device or directory is therefore never opened for reading
// or writing, let alone read or written (where /proc is not mounted the name itself is opened that
// way and checked after). Results are plain outcomes and errno values: each caller turns them into
// its own errors.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_types/wiping_text.hpp"
#include "orv_types/fd.hpp"
#include "orv_types/in_place_write.hpp"

namespace orv_types::fs {

/// Points in a write (and, for the lock, a locked read) where tests inject a failure or take a
/// step; production passes none.
struct WriteFaults {
    /// After half of the bytes went to the temporary file (or, for a file rewritten in place, to
    /// the file itself). Returning false makes the write fail there with ENOSPC.
    std::function<bool()> after_partial_write;
    /// After the temporary file is complete and flushed, before it gets its name (an unnamed one)
    /// and replaces the file. Returning false makes the write fail there.
    std::function<bool()> before_rename;
    /// How long a locked read or an in-place write waits for its lock, instead of
    /// `in_place::kLockWaitLimit`.
    std::optional<std::chrono::milliseconds> lock_wait;
    /// Runs each time a locked read or an in-place write finds its lock held elsewhere, before it
    /// pauses and tries again.
    std::function<void()> lock_busy;
    /// When set, the read of the old text of an in-place write fails with this errno.
    std::optional<int> old_text_error;
    /// Just before an in-place write opens the file by its name.
    std::function<void()> before_open;
    /// Once an in-place write has found that the name still leads to the file, just before its
    /// first byte goes in.
    std::function<void()> after_name_check;
    /// Just before a locked read, or the tool's read that takes a file for its in-place write
    /// (`open_for_in_place_write`), opens the file it resolved the name to; at every attempt.
    std::function<void()> before_read_open;
    /// Makes the temporary file of a replacing write a named one from the start, as where the file
    /// system refuses an unnamed one (O_TMPFILE).
    bool named_temporary = false;
};

namespace file_write {

/// What a name leads to: `path` itself, or where its chain of symbolic links ends (each link read
/// relative to its own directory), with what is there (nothing when that end does not exist yet).
struct Target {
    std::string path;
    std::optional<struct stat> existing;
};

/// Resolves `path` as above; the errno of the first step that failed (ELOOP after 40 links).
std::expected<Target, int> resolve_target(std::string path);

/// Whether the file open as `fd` is the regular file `file` (the same device and inode).
bool is_file(int fd, const struct stat& file);

/// How many times a read resolves its name again when what it opened was no longer what the name
/// led to a moment before (another file renamed over the name in between, or the name removed).
inline constexpr int kNameAttempts = 10;

/// Takes the advisory lock of `mode` on `fd` (`in_place::lock`), waiting at most
/// `in_place::kLockWaitLimit`, or as long as `faults` says: 0, or EWOULDBLOCK.
int take_lock(int fd, in_place::LockMode mode, const WriteFaults* faults = nullptr);

/// How a write treats the file it writes.
enum class Policy {
    /// The tool's configuration file: its mode and owner are kept. It is rewritten in place when
    /// it has several names or may be written but not replaced (see `in_place_expected`), and also
    /// when replacing it is refused; the in-place rewrite locks the file itself (flock), as the
    /// tool's reader does. An existing file must be writable itself, not just its directory.
    KeepModeAndOwner,
    /// A private file of the SDK (the sign-on token cache): it ends readable and writable by its
    /// owner only. It is rewritten in place only when it has several names. That rewrite, and the
    /// locked read of such a file, serialise through the owner-only lock file beside it
    /// (`lock_file_name`), which nobody who may merely read the file can open, let alone lock: it
    /// is opened, or made (0600) when it is missing, by the file's owner (or by root, who gives it
    /// to the owner). Where no such lock file can be
    /// used (a folder that may not be written, a lock file of another user or mode, something else
    /// at its name) the owner locks the file itself instead, whose lock anyone who may read the file
    /// can hold (within the bounded wait). Anyone else (root on the owner's file) takes both: the
    /// lock file's lock where it is usable, and the file's own.
    OwnerOnly,
};

/// How a write or a read ended.
enum class Outcome {
    Done,
    /// A step failed with `error`.
    Failed,
    /// The name leads to something that is not a regular file (`error` EISDIR for a directory).
    NotRegular,
    /// What was opened is not what the name led to, or the name led elsewhere (another file, none)
    /// just before the first byte: nothing was written.
    Replaced,
    /// The name could not be looked up for lack of permission at a check (a directory on the way no
    /// longer searchable). Before the bytes: nothing was written; after them: the bytes are in the
    /// file the name led to at the first check.
    NameUnknown,
    /// Once the bytes were in, the name no longer led to the file written (renamed over or removed
    /// in between): the bytes are in a file the name does not lead to.
    ReplacedDuringWrite,
    /// The old text of an in-place write cannot be held in memory: nothing was written.
    OldTooBig,
    /// A replacing write failed with `error`, and its temporary file, which holds the new bytes,
    /// could not be removed either (its folder no longer writable): it is left at `temporary`.
    TemporaryLeft,
};

struct Result {
    Outcome outcome = Outcome::Done;
    int error = 0;
    /// The temporary file left behind (`TemporaryLeft`), else empty.
    std::string temporary;
    /// For a lock still held elsewhere at the limit (`Failed` with EWOULDBLOCK): the path of the
    /// lock file whose lock it was, or empty when it was the lock of the file itself.
    std::string lock_file;
    explicit operator bool() const noexcept { return outcome == Outcome::Done; }
};

/// Writes `bytes` as the whole file `path` leads to, by `policy`; never creates directories.
///
/// A missing file, or one that is replaced, gets a temporary file beside it, made through a handle
/// of its directory (owner read and write only) and locked (flock, exclusive) by the write from the
/// moment it exists to its rename: an unnamed one (O_TMPFILE) where the file system allows, which is
/// written, flushed, given its final mode (a new file's from the umask, read without changing it;
/// for `KeepModeAndOwner` an existing file's mode and owner), and only then linked straight to the
/// name of a missing file, or given a name (linkat) and renamed over the name of an existing one; so
/// a run killed before that leaves nothing behind, and one killed between that naming and the
/// rename a named temporary. Where the file system refuses unnamed files, the temporary is named
/// from the start, created exclusively and never through a link. A named temporary takes one of
/// eight names (".<name>." and six letters or digits: three naming the slot, three a check of the
/// name and the slot); when all eight are taken, the write removes what killed writes left there
/// and waits (at most `in_place::kLockWaitLimit`) for live writers' to go, and when something else
/// holds one of them, or they are still taken then, it takes a name of random letters instead. A
/// failure removes the named temporary through the directory's handle, so a directory renamed
/// meanwhile (whose rename by the names then fails) keeps no copy of the bytes; when that removal is
/// refused too (the directory no longer writable), the outcome is `TemporaryLeft`, naming it. Every
/// write that ends `Done` (replacing or in place) then looks up the eight names beside the file
/// (whatever else the folder holds) and removes what killed writes of the file left there: each
/// regular file with one name, of this process's user (or, for root, of the file's owner), whose
/// lock nobody holds; so no live writer's temporary, nothing of another user's and nothing that is
/// not a regular file (never opened, never followed).
///
/// An in-place rewrite takes its writers' lock (the one `policy` names, waited for at most
/// `in_place::kLockWaitLimit`, or as `faults` says; still held then: `Failed` with EWOULDBLOCK, the
/// file untouched), opens the file (`Replaced`, nothing opened, unless the name still leads to the
/// regular file it led to), reads the old text,
/// checks that the name still leads to the file, writes the new text over the old from the start,
/// cuts the file to its length and flushes it, then checks the name again. A failure part way puts
/// back the old bytes it overwrote, the old length (and, for `OwnerOnly`, the old mode), as far as
/// the file system allows. Under a file size limit that needs SIGXFSZ ignored by the caller.
Result write_file(const std::string& path, std::string_view bytes, Policy policy,
                  const WriteFaults* faults = nullptr);

/// The in-place rewrite (`KeepModeAndOwner`) through `fd`, the file already open for reading and
/// writing under its exclusive lock (the tool's read took it): old text, name check, new text,
/// second name check, and then the removal of what killed writes left, as in `write_file`. `fd`
/// stays open.
Result rewrite_open_file(int fd, std::string_view bytes, const std::string& path,
                         const WriteFaults* faults = nullptr);

/// For `KeepModeAndOwner`: the file `path` leads to, open for reading and writing, when
/// `write_file` will rewrite it in place; an empty `Fd` when it will replace it. `read_fd` is
/// the file as opened for a read: only that regular file counts, and `Outcome::Replaced` says that
/// the name no longer leads to it (another file renamed over the name since, or the name removed),
/// so that the reader opens the name again. In place means: the file has several names, or may be
/// written but not replaced (its directory may not be written, or its owner cannot be kept; a
/// sticky directory forbids only the rename of another user's file, whose owner cannot be kept
/// either).
std::expected<Fd, Outcome> open_for_in_place_write(const std::string& path, int read_fd,
                                                   const WriteFaults* faults = nullptr);

/// The name of the owner-only lock file of the file named `name` in the same directory.
std::string lock_file_name(std::string_view name);

/// The whole regular file `path` leads to, read as no `OwnerOnly` in-place write is part way
/// through it. A file with several names is read under the shared lock of its lock file (made when
/// missing, as an in-place write makes it), or of the file itself where no lock file can be used,
/// as `Policy::OwnerOnly` says; a file with one name (which a write replaces rather than rewrites)
/// under its lock file's shared lock when there is a usable one, and otherwise unlocked and again
/// under that lock when one appeared meanwhile (an in-place writer makes it before its first byte).
/// A lock still held elsewhere at the limit fails the read with EWOULDBLOCK (and the lock in
/// `Result::lock_file`). A name leading to
/// anything but a regular file fails with `NotRegular`, nothing opened for reading. When what the
/// open reaches is no longer what the name led to a moment before (another file renamed over the
/// name, or the name removed), the name is resolved again and what it leads to now is read, up to
/// `kNameAttempts` times; then the read fails with `Replaced`. Contents that cannot be held in
/// memory fail with ENOMEM, more than `limit` bytes with EFBIG.
std::expected<orv_kestro_types::WipingText, Result> read_locked(const std::string& path,
                                                                const WriteFaults* faults = nullptr,
                                                                std::size_t limit = SIZE_MAX);

}  // namespace file_write
}  // namespace orv_types::fs
