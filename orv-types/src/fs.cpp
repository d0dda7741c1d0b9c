/*
 * Reads and writes whole files for the SDK behind one handle, which works on an in-memory map, on
 * a real directory standing in for a path prefix, or on the file system directly. `Fs::read` and
 * `Fs::write` look at `map_` first, then at `namespaced_`, and otherwise pass the path on
 * unchanged. The real helpers turn the path into a C string, call `in_place` or `file_write`, and
 * translate errno values and outcomes into `FsError`. `MapFs` guards its files and read counts
 * with `mutex_`, and copies of an `Fs` share the same map.
 */
#include "orv_types/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "orv_types/fd.hpp"
#include "orv_types/in_place_write.hpp"

namespace orv_types::fs {

using orv_kestro_types::WipingText;

namespace {

std::expected<std::string, FsError> to_c_path(std::string_view path) {
    // `open` takes the path to end at its first NUL, so without this check "a", NUL, "b" would
    // reach the file "a".
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(FsError::other("file name contained an unexpected NUL byte"));
    return std::string(path);
}

// Reads the file whole, without a lock: the read of files the SDK only reads.
std::expected<WipingText, FsError> real_read(std::string_view path) {
    auto c_path = to_c_path(path);
    if (!c_path) return std::unexpected(c_path.error());
    const Fd fd(::open(c_path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(FsError::from_errno(errno));
    auto read = in_place::read_rest(fd.get());
    if (!read) return std::unexpected(FsError::from_errno(read.error()));
    // The error type here is int, so `read` cannot be returned as it is; its text is moved into a
    // new result.
    return std::move(*read);
}

// The error of a step that failed: a lock held elsewhere names it.
FsError failure_of(const file_write::Result& result) {
    // `in_place::lock` gives EWOULDBLOCK once its wait has run out. An empty `lock_file` stands
    // for a lock on the file itself, which `display` words as "the file".
    if (result.error == EWOULDBLOCK) return FsError::locked_elsewhere(result.lock_file);
    return FsError::from_errno(result.error);
}

// The error of a name that leads to something other than a regular file.
FsError not_regular(int code) {
    // EISDIR keeps its errno and with it the kind IsADirectory; any other code is dropped, such as
    // the 0 that comes with a FIFO.
    return code == EISDIR ? FsError::from_errno(EISDIR) : FsError::not_regular();
}

// The locked read of a file that an in-place write may rewrite (`file_write::read_locked`).
std::expected<WipingText, FsError> real_read_locked(std::string_view path, const WriteFaults* faults,
                                                    std::size_t limit) {
    auto c_path = to_c_path(path);
    if (!c_path) return std::unexpected(c_path.error());
    auto read = file_write::read_locked(*c_path, faults, limit);
    if (read) return std::move(*read);
    using file_write::Outcome;
    switch (read.error().outcome) {
        case Outcome::NotRegular:
            return std::unexpected(not_regular(read.error().error));
        case Outcome::Replaced:
            return std::unexpected(FsError::other("file replaced while it was opened; not read"));
        default:
            // A missing file arrives here as ENOENT and becomes NotFound; a lock wait that ran out
            // becomes `locked_elsewhere`.
            return std::unexpected(failure_of(read.error()));
    }
}

// The write of every file the SDK writes: `file_write::write_file`, the file owner-only.
std::expected<void, FsError> real_write(std::string_view path, std::string_view bytes,
                                        const WriteFaults* faults) {
    auto c_path = to_c_path(path);
    if (!c_path) return std::unexpected(c_path.error());
    const auto written = file_write::write_file(*c_path, bytes, file_write::Policy::OwnerOnly, faults);
    using file_write::Outcome;
    switch (written.outcome) {
        case Outcome::Done:
            return {};
        case Outcome::NotRegular:
            return std::unexpected(not_regular(written.error));
        case Outcome::Replaced:
            return std::unexpected(FsError::replaced());
        case Outcome::ReplacedDuringWrite:
            // Unlike `Replaced`, where nothing was written, the new bytes are already in the file
            // that the name used to lead to.
            return std::unexpected(FsError::replaced_during_write());
        case Outcome::NameUnknown:
            // The name could not be looked up after the write, so the bytes may be in the file
            // although the caller gets an error. The code is EACCES whatever errno the result
            // holds.
            return std::unexpected(FsError::from_errno(EACCES));
        case Outcome::OldTooBig:
            return std::unexpected(FsError::out_of_memory());
        case Outcome::TemporaryLeft:
            return std::unexpected(FsError::temporary_left(written.error, written.temporary));
        case Outcome::Failed:
            // Goes to the shared return below, where `failure_of` tells a lock held elsewhere from
            // other errors.
            break;
    }
    return std::unexpected(failure_of(written));
}

/// The real path for `path` under a namespaced root, or nothing when it lies outside it. The prefix
/// matches whole components, and no ".." component may climb back out.
std::optional<std::string> map_namespaced(std::string_view real_path, std::string_view prefix,
                                          std::string_view path) {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    // With the prefix "/home", "/homework" leaves "work" and is refused, while "/home/a" leaves
    // "/a". A prefix that ends in '/' has already closed its component, so "/home/" may leave "a".
    if (!rest.empty() && rest.front() != '/' && !prefix.ends_with('/')) return std::nullopt;
    // Walks the components: "/a/.." gives "", "a" and "..", the last of which refuses the path.
    // `pos` may equal the size, which `substr` allows, so an empty `rest` takes one harmless turn.
    for (std::size_t pos = 0; pos <= rest.size();) {
        const std::size_t end = std::min(rest.find('/', pos), rest.size());
        // Compares the whole component, so names such as "..a" pass.
        if (rest.substr(pos, end - pos) == "..") return std::nullopt;
        pos = end + 1;
    }
    std::string out(real_path);
    // Puts back the separator that a prefix ending in '/' took with it: "/tmp/t" and "a" join as
    // "/tmp/t/a". An empty `rest` leaves the root itself.
    if (!rest.empty() && rest.front() != '/' && !out.ends_with('/')) out.push_back('/');
    out.append(rest);
    return out;
}

}  // namespace

FsError FsError::out_of_memory() { return from_errno(ENOMEM); }

FsError FsError::from_errno(int code) {
    Kind kind = Kind::Other;
    // ENOTDIR means that a parent in the path is no directory, so the file cannot exist either.
    // Codes matched by none of these tests, ENOMEM among them, stay `Other`.
    if (code == ENOENT || code == ENOTDIR) kind = Kind::NotFound;
    if (code == EACCES || code == EPERM) kind = Kind::PermissionDenied;
    if (code == EISDIR) kind = Kind::IsADirectory;
    return FsError(kind, code, std::strerror(code));
}

FsError FsError::temporary_left(int code, const std::string& temporary) {
    FsError error = from_errno(code);
    error.left_ = temporary;
    return error;
}

// The code stays EWOULDBLOCK, but `locked_` makes `display` name the lock instead of giving the
// system's message.
FsError FsError::locked_elsewhere(std::string lock_file) {
    FsError error = from_errno(EWOULDBLOCK);
    error.locked_ = true;
    error.lock_file_ = std::move(lock_file);
    return error;
}

std::string FsError::display() const {
    // Code 0 marks an error made from a message alone, so no "(os error N)" follows. On Linux,
    // ENOENT shows as "No such file or directory (os error 2)".
    if (code_ == 0) return message_;
    if (locked_)
        return (lock_file_.empty() ? std::string("the file") : "its lock file " + lock_file_) +
               " was locked by another process throughout the wait (os error " + std::to_string(code_) + ")";
    std::string text = message_ + " (os error " + std::to_string(code_) + ")";
    if (!left_.empty())
        text += "; its temporary file " + left_ + ", which holds the new contents, could not be removed";
    return text;
}

std::string FsError::debug() const {
    // The value of `kind_` is the index, so the names must stand in the order of the values of
    // `Kind`.
    static constexpr const char* kNames[] = {"NotFound", "PermissionDenied", "IsADirectory", "Other"};
    const char* kind = kNames[static_cast<int>(kind_)];
    if (code_ == 0)
        return std::string("Custom { kind: ") + kind +
               ", error: " + orv_kestro_types::debug::quoted(message_) + " }";
    std::string text = "Os { code: " + std::to_string(code_) + ", kind: " + kind +
                       ", message: " + orv_kestro_types::debug::quoted(message_);
    if (!left_.empty()) text += ", left: " + orv_kestro_types::debug::quoted(left_);
    if (locked_)
        text +=
            ", lock: " + orv_kestro_types::debug::quoted(lock_file_.empty() ? "the file itself" : lock_file_);
    return text + " }";
}

std::expected<WipingText, FsError> MapFs::read_to_end(std::string_view path) const {
    std::lock_guard lock(mutex_);
    reads_.fetch_add(1);
    auto counted = reads_by_path_.find(path);
    // Looks the path up before building a string key, which only the first read of a path needs.
    // Reads of missing files count too, as the count comes before the search in `files_`.
    if (counted == reads_by_path_.end()) counted = reads_by_path_.emplace(std::string(path), 0).first;
    ++counted->second;
    const auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(FsError::from_errno(ENOENT));
    try {
        // Copies the contents while the lock is held, so a later `write` cannot change what the
        // caller got.
        return WipingText(std::string_view(it->second));
    } catch (const std::bad_alloc&) {
        return std::unexpected(FsError::out_of_memory());
    }
}

std::expected<void, FsError> MapFs::write(std::string_view path, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    // Replaces the whole text or adds the file. The path is a plain key: no parent folder is
    // needed, and "/a//b" is a different file from "/a/b".
    files_.insert_or_assign(std::string(path), std::string(bytes));
    return {};
}

std::size_t MapFs::reads_of(std::string_view path) const {
    std::lock_guard lock(mutex_);
    const auto it = reads_by_path_.find(path);
    return it == reads_by_path_.end() ? 0 : it->second;
}

std::optional<std::string> MapFs::contents(std::string_view path) const {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    // Returns a copy, which stays valid after the lock is released and the entry is overwritten.
    return it->second;
}

void MapFs::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    std::lock_guard lock(mutex_);
    // File contents may hold secrets: only the paths are shown.
    auto list = f.debug_list();
    for (const auto& entry : files_) list.entry(entry.first);
    list.finish();
}

Fs Fs::from_map(MapFs::Map files) {
    Fs fs;
    fs.map_ = std::make_shared<MapFs>(std::move(files));
    return fs;
}

// Leaves this `Fs` as it was; the copy keeps the same backend. The faults reach real writes and
// locked reads, but neither plain reads nor the map.
Fs Fs::with_write_faults(WriteFaults faults) const {
    Fs fs = *this;
    fs.faults_ = std::make_shared<const WriteFaults>(std::move(faults));
    return fs;
}

Fs Fs::from_test_dir(std::string real_path, std::string namespaced_to) {
    Fs fs;
    fs.namespaced_ =
        std::make_shared<const Namespaced>(Namespaced{std::move(real_path), std::move(namespaced_to)});
    return fs;
}

std::expected<WipingText, FsError> Fs::read_to_end(std::string_view path) const {
    // SIZE_MAX sets no limit, which `read` relies on when it calls `real_read` without passing
    // one.
    return read(path, false, SIZE_MAX);
}

std::expected<WipingText, FsError> Fs::read_to_end_locked(std::string_view path, std::size_t limit) const {
    return read(path, true, limit);
}

std::expected<WipingText, FsError> Fs::read(std::string_view path, bool locked, std::size_t limit) const {
    if (map_) {
        auto read = map_->read_to_end(path);
        // The limit is inclusive: with 10, a text of 10 bytes passes and one of 11 fails with
        // EFBIG, the code `in_place::read_rest` gives too. `locked` has no effect here, since
        // `MapFs` takes its own mutex.
        if (read && read->size() > limit) return std::unexpected(FsError::from_errno(EFBIG));
        return read;
    }
    if (namespaced_) {
        const auto real = map_namespaced(namespaced_->real_path, namespaced_->namespaced_to, path);
        // A path outside the namespace looks like a missing file, so the real file system is not
        // consulted for it.
        if (!real) return std::unexpected(FsError::from_errno(ENOENT));
        return locked ? real_read_locked(*real, faults_.get(), limit) : real_read(*real);
    }
    return locked ? real_read_locked(path, faults_.get(), limit) : real_read(path);
}

std::expected<void, FsError> Fs::write(std::string_view path, std::string_view bytes) const {
    // The map is held by pointer, so this const method can still change it, and the other copies
    // of this `Fs` see the write.
    if (map_) return map_->write(path, bytes);
    if (namespaced_) {
        const auto real = map_namespaced(namespaced_->real_path, namespaced_->namespaced_to, path);
        if (!real) return std::unexpected(FsError::from_errno(ENOENT));
        return real_write(*real, bytes, faults_.get());
    }
    return real_write(path, bytes, faults_.get());
}

void Fs::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    using orv_kestro_types::debug::Formatter;
    f.debug_tuple("Fs")
        .field_with([&](Formatter& g) {
            // Tests the backends in the same order as `read` and `write`, so the output names the
            // one in use.
            if (map_) {
                g.debug_tuple("Fake")
                    .field_with([&](Formatter& h) {
                        h.write_str("MapFs(");
                        map_->debug_fmt(h);
                        h.write_str(")");
                    })
                    .finish();
            } else if (namespaced_) {
                g.debug_tuple("Fake")
                    .field_with([&](Formatter& h) {
                        h.debug_struct("NamespacedFs")
                            .field("real_path", namespaced_->real_path)
                            .field("namespaced_to", namespaced_->namespaced_to)
                            .finish();
                    })
                    .finish();
            } else {
                g.write_str("Real");
            }
        })
        .finish();
}

}  // namespace orv_types::fs
