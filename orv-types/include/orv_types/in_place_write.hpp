// The steps of rewriting a file in place, shared by the writers that must keep a file's inode (a
// file with several hard links, or one that may be written but not replaced), and the lock under
// which such a file is read. They work on an open descriptor and report failures as errno values;
// what a writer does about the file's mode, its owner and the error it reports is its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "orv_kestro_types/wiping_text.hpp"

namespace orv_types::fs::in_place {

/// How long a reader or writer waits for the file lock before it gives up.
inline constexpr std::chrono::milliseconds kLockWaitLimit{3000};

/// The advisory lock (flock) taken on a file: exclusive for an in-place writer, so that writers take
/// turns, and shared for a reader, so that it never sees a writer's text part way.
enum class LockMode { Shared, Exclusive };

/// Takes the lock of `mode` on `fd`. It is tried without blocking, with pauses of 1 ms growing to
/// 10 ms in between, until `limit` has passed since the first try; `on_busy`, when given, runs each
/// time the lock is found held elsewhere, before the limit is checked (so also once with a limit of
/// zero) and before the pause. An exclusive lock waits for any holder, also one that only holds a
/// shared lock through a read-only descriptor; a shared lock waits only for an exclusive holder.
/// Returns 0 once the lock is held, EWOULDBLOCK when it was still held elsewhere at the limit, and
/// also 0 when the file system cannot lock (EOPNOTSUPP, ENOLCK or any other failure of the call):
/// the read or write then goes ahead unserialised.
int lock(int fd, LockMode mode, std::chrono::milliseconds limit, const std::function<void()>& on_busy = {});

/// Writes all of `bytes` at `offset` onward, repeating short and interrupted writes. Returns 0, or
/// the errno of the write that failed (EIO for one that wrote nothing). `*written`, when given,
/// receives the number of bytes that went in, also on failure.
int write_all(int fd, std::string_view bytes, off_t offset, std::size_t* written = nullptr);

/// Writes all of `text` from the file's start. `after_half`, when given, runs once half of `text` is
/// in; returning false fails the write there with ENOSPC (a test's fault point). Returns 0, or the
/// errno of the write that failed; `*written`, when given, receives the bytes of `text` that went in.
int write_from_start(int fd, std::string_view text, const std::function<bool()>& after_half = {},
                     std::size_t* written = nullptr);

/// The rest of an open file's contents from its current position (all of it, for a file just
/// opened), held in a buffer that is wiped on release; or the errno of the read that failed, ENOMEM
/// when the contents cannot be held in memory, EFBIG once more than `limit` bytes came (the read
/// stops there).
std::expected<orv_kestro_types::WipingText, int> read_rest(int fd, std::size_t limit = SIZE_MAX);

/// Replaces the contents of the regular file open for writing as `fd` with `text` and keeps the
/// file itself: `text` is written over the file from its start, the file is cut to the length of
/// `text` only once all of it is in, and then flushed (fsync). When a step fails and `old` (the
/// contents before) is given, the bytes of `old` that were overwritten (all of them once the file
/// was cut) are written back, a file that grew past the old length is cut back to it, and the file
/// is flushed; a failing file system may refuse that too. So a file size limit or a full disk that
/// stops the new text leaves the old text whole: only bytes below the point where the write
/// stopped are written back. Without `old` nothing is put back. `after_half` is the fault point of
/// `write_from_start`. Returns 0, or the errno of the step that failed.
int overwrite(int fd, std::optional<std::string_view> old, std::string_view text,
              const std::function<bool()>& after_half = {});

}  // namespace orv_types::fs::in_place
