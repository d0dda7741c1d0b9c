// Fs: the handle through which the SDK reads and writes whole files. Code never opens profile or
// cache files itself; it asks an Fs, which is the real file system, an in-memory map of paths to
// contents (MapFs), or the real file system seen under a fixed prefix (NamespacedFs). Copies are
// cheap and share the underlying store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/wiping_text.hpp"
#include "orv_types/file_write.hpp"

namespace orv_types::fs {

/// A failed file operation, with the operating system's error number (0 when there is none).
class FsError final : public orv_kestro_types::ErrorBase<FsError> {
public:
    enum class Kind { NotFound, PermissionDenied, IsADirectory, Other };

    /// The error of an operating-system error number.
    static FsError from_errno(int code);
    /// The error of contents that cannot be held in memory (ENOMEM): "Cannot allocate memory".
    static FsError out_of_memory();
    static FsError not_found() { return FsError(Kind::NotFound, 0, "entity not found"); }
    static FsError other(std::string message) { return FsError(Kind::Other, 0, std::move(message)); }
    /// A name that leads to a FIFO, a socket or a device: "not a regular file".
    static FsError not_regular() { return other("not a regular file"); }
    /// A name changed, while the file was opened or just before its first byte went in, to lead
    /// elsewhere: "file replaced during the write; not written".
    static FsError replaced() { return other("file replaced during the write; not written"); }
    /// A name that no longer led to the file once its bytes were in: "file replaced during the
    /// write; the new contents are not where its name leads".
    static FsError replaced_during_write() {
        return other("file replaced during the write; the new contents are not where its name leads");
    }
    /// A write that failed with errno `code` and whose temporary file, which holds the new
    /// contents, could not be removed either: "Permission denied (os error 13); its temporary file
    /// /d/.f.AbC123, which holds the new contents, could not be removed".
    static FsError temporary_left(int code, const std::string& temporary);
    /// A lock that another process still held when the wait for it ended (EWOULDBLOCK): the lock of
    /// `lock_file`, the owner-only lock file beside the file, or (empty) of the file itself: "its
    /// lock file /d/.f.lock was locked by another process throughout the wait (os error 11)", "the
    /// file was locked by another process throughout the wait (os error 11)".
    static FsError locked_elsewhere(std::string lock_file);

    Kind kind() const noexcept { return kind_; }
    int os_code() const noexcept { return code_; }
    /// "No such file or directory (os error 2)", or the message of an error without a number.
    std::string display() const override;
    /// Os { code: 2, kind: NotFound, message: "No such file or directory" } (with `temporary_left`,
    /// also `left: "/d/.f.AbC123"` at the end; with `locked_elsewhere`, `lock: "/d/.f.lock"`, or
    /// `lock: "the file itself"`)
    std::string debug() const override;

private:
    FsError(Kind kind, int code, std::string message)
        : kind_(kind), code_(code), message_(std::move(message)) {}
    Kind kind_;
    int code_;
    std::string message_;
    std::string left_;  // the temporary file left behind, if any
    bool locked_ = false;
    std::string lock_file_;  // with `locked_`: the lock file whose lock was held; empty: the file's
};

/// An in-memory file system for tests: exact paths to contents. It counts reads, so a test can
/// show that a file was read once (or not at all).
class MapFs {
public:
    using Map = std::map<std::string, std::string, std::less<>>;
    explicit MapFs(Map files) : files_(std::move(files)) {}

    std::expected<orv_kestro_types::WipingText, FsError> read_to_end(std::string_view path) const;
    std::expected<void, FsError> write(std::string_view path, std::string_view bytes);

    /// Reads made so far (found or not).
    std::size_t reads() const noexcept { return reads_.load(); }
    /// Reads of exactly this path made so far.
    std::size_t reads_of(std::string_view path) const;
    /// The stored contents of a path, if any.
    std::optional<std::string> contents(std::string_view path) const;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    mutable std::mutex mutex_;
    Map files_;
    mutable std::atomic<std::size_t> reads_{0};
    mutable std::map<std::string, std::size_t, std::less<>> reads_by_path_;
};

class Fs {
public:
    /// The real file system.
    Fs() = default;
    static Fs real() { return Fs(); }
    /// An in-memory file system holding `files`; `map_fs()` gives access to it.
    static Fs from_map(MapFs::Map files);
    /// Paths under `namespaced_to` are read from (and written to) the real directory `real_path`;
    /// every other path reads as not found.
    static Fs from_test_dir(std::string real_path, std::string namespaced_to);

    /// All bytes of the file at `path`. Blocks the calling task for the read. No lock is taken, so
    /// a lock on the file held by anyone else (any user who may read a file can hold an exclusive
    /// one) neither delays nor fails the read. This is the read of files the SDK only reads: profile
    /// and credentials files, token files, a partition document. Contents that cannot be held in
    /// memory (a file larger than memory, an endless one such as /dev/zero) fail the read with the
    /// error of errno ENOMEM, in every file system.
    std::expected<orv_kestro_types::WipingText, FsError> read_to_end(std::string_view path) const;
    /// All bytes of the file at `path`, for a file that `write` may rewrite in place while it is
    /// read (the sign-on token cache, the user's own file); see `file_write::read_locked`. On the
    /// real file system only a regular file is read: a name that leads to a FIFO, a socket or a
    /// device fails with `FsError::not_regular()`, a directory with EISDIR, and none is opened for
    /// reading. A read never sees an in-place write part way: it takes the shared lock that such
    /// writers take (the file's owner-only lock file beside it, or, where none can be used, the
    /// file itself), waited for at most `in_place::kLockWaitLimit` (3 s, then EWOULDBLOCK, as
    /// `FsError::locked_elsewhere`, which names the lock); a file
    /// with one name is read unlocked when it has no lock file, and again under its lock when one
    /// appeared meanwhile. Where the lock file is usable nobody but the owner can hold the lock: a
    /// lock anyone else takes on the file itself neither delays nor fails the read. A file renamed
    /// over the name, or the name removed, as the read opens it is not an error: what the name
    /// leads to then is read. Contents that cannot be held in memory fail with ENOMEM, as in
    /// `read_to_end`, and more than `limit` bytes with EFBIG ("File too large"), on every file
    /// system; a map file system otherwise reads as `read_to_end`.
    std::expected<orv_kestro_types::WipingText, FsError> read_to_end_locked(
        std::string_view path, std::size_t limit = SIZE_MAX) const;
    /// Replaces the file with all bytes; never creates directories. On the real file system this is
    /// `file_write::write_file` with `Policy::OwnerOnly`: the bytes go to a temporary file in the
    /// same directory (made through a handle of the directory, owner read and write only, and
    /// unnamed until just before its rename where the file system allows), which is flushed and
    /// renamed over the file, so a failure at any point leaves the old file whole and no temporary
    /// behind, also when the directory is renamed meanwhile; a named temporary whose removal the
    /// directory refuses is reported (`FsError::temporary_left`). A process killed between the
    /// temporary's naming and its rename leaves it until the next write of the file that lands,
    /// which removes it (`file_write::write_file`). The file ends up readable and
    /// writable by its owner only. A symbolic link is followed and kept: the file it names is
    /// replaced, or created when missing. A name leading to a FIFO, a socket or a device fails with
    /// `FsError::not_regular()`, a directory with EISDIR; neither is opened. A file with several
    /// hard links is rewritten in place, so every name sees the new bytes. That write takes the
    /// exclusive lock of the file's owner-only lock file (`.<name>.lock` beside it, made 0600 when
    /// missing, and kept), which in-place writers take in turn, so the last complete write wins,
    /// and which locked readers wait for, so none of them sees the write part way; where no such
    /// lock file can be used (a directory it may not write, a lock file of another user, something
    /// else at its name) it takes the lock of the file itself. It waits at most
    /// `in_place::kLockWaitLimit` (3 s) and fails with EWOULDBLOCK (`FsError::locked_elsewhere`,
    /// which names the lock), the file untouched, when the
    /// lock is still held then. Where the lock file is usable, a lock that anyone else takes on the
    /// file itself does not stop it. The file is opened (it must be the regular file the name led
    /// to, else `FsError::replaced()`), its old bytes read, the name checked to still lead to it
    /// (else `FsError::replaced()`, nothing written), the file made owner-only (a file that cannot
    /// be is left untouched and the write fails), the new bytes written over the old from the
    /// start, the file cut to their length once they are all in, and flushed; then the name is
    /// checked again (`FsError::replaced_during_write()` when it no longer leads to the file, the
    /// new bytes in the file it led to). A failure part way puts back the old bytes it overwrote,
    /// the old length and the old mode, as far as the file system allows. Under a file size limit
    /// the kernel also raises SIGXFSZ, which ends the process unless it ignores that signal: a
    /// caller that wants the old bytes put back then must ignore it itself. A map file system swaps
    /// its entry whole.
    std::expected<void, FsError> write(std::string_view path, std::string_view bytes) const;

    /// A copy whose real reads and writes call the given fault points (tests only).
    Fs with_write_faults(WriteFaults faults) const;

    /// The in-memory store of a map file system, else null.
    MapFs* map_fs() const noexcept { return map_.get(); }

    /// Fs(Real), Fs(Fake(MapFs { .. })), Fs(Fake(NamespacedFs { real_path: .., namespaced_to: .. }))
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::expected<orv_kestro_types::WipingText, FsError> read(std::string_view path, bool locked,
                                                              std::size_t limit) const;

    struct Namespaced {
        std::string real_path;
        std::string namespaced_to;
    };
    std::shared_ptr<MapFs> map_;
    std::shared_ptr<const Namespaced> namespaced_;
    std::shared_ptr<const WriteFaults> faults_;
};

}  // namespace orv_types::fs
