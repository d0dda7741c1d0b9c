#include "orv_types/fs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include "orv_types/in_place_write.hpp"

namespace orv_types::fs {

using orv_kestro_types::WipingText;

namespace {

std::expected<std::string, FsError> to_c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(FsError::other("file name contained an unexpected NUL byte"));
    return std::string(path);
}

// Takes the file's advisory lock, waiting as long as `faults` says (the usual limit without them).
int lock_file(int fd, in_place::LockMode mode, const WriteFaults* faults) {
    if (!faults) return in_place::lock(fd, mode, in_place::kLockWaitLimit);
    return in_place::lock(fd, mode, faults->lock_wait.value_or(in_place::kLockWaitLimit), faults->lock_busy);
}

// Reads the file whole. With `locked`, a regular file is read under a shared advisory lock, so that
// an in-place writer of the file (which holds the exclusive lock until its bytes are all in) is
// never caught part way; the lock goes with the descriptor. Without it, and for other files (a
// pipe, a device), no lock is taken.
std::expected<WipingText, FsError> real_read(std::string_view path, bool locked, const WriteFaults* faults) {
    auto c_path = to_c_path(path);
    if (!c_path) return std::unexpected(c_path.error());
    const int fd = ::open(c_path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(FsError::from_errno(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (struct stat st{}; locked && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (const int e = lock_file(fd, in_place::LockMode::Shared, faults); e != 0)
            return std::unexpected(FsError::from_errno(e));
    }
    auto read = in_place::read_rest(fd);
    if (!read) return std::unexpected(FsError::from_errno(read.error()));
    return std::move(*read);
}

// A temporary file beside `path`, created exclusively (never through a link) and private to its
// owner: "<dir>/.<name>.<random>.tmp".
std::expected<std::pair<int, std::string>, FsError> create_temporary(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::array<unsigned char, 8> random{};
        if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
            return std::unexpected(FsError::from_errno(errno == 0 ? EIO : errno));
        std::string temp = dir + "." + name + ".";
        for (unsigned char r : random) temp.push_back(kAlphabet[r % 36]);
        temp += ".tmp";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return std::pair{fd, std::move(temp)};
        if (errno != EEXIST) return std::unexpected(FsError::from_errno(errno));
    }
    return std::unexpected(FsError::from_errno(EEXIST));
}

// The path a write lands on: `path`, or where its chain of symbolic links ends (each link read
// relative to its own directory). That end may not exist yet: the write then creates it.
std::expected<std::string, FsError> follow_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return std::unexpected(FsError::from_errno(errno));
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return std::unexpected(FsError::from_errno(errno));
        link.resize(static_cast<std::size_t>(n));
        if (!link.starts_with('/')) {
            const auto slash = path.rfind('/');
            if (slash != std::string::npos) link.insert(0, path, 0, slash + 1);
        }
        path = std::move(link);
    }
    return std::unexpected(FsError::from_errno(ELOOP));
}

// Rewrites a file that has other names in place, so that every name sees the new bytes. Writers
// take turns through an exclusive advisory lock on the file, so the last complete write wins and
// two writers never mix their bytes; locked readers (`read_to_end_locked`) wait for it under a
// shared lock, so none of them reads the new start over the old tail. A lock held elsewhere for
// longer than the wait limit fails the write before anything changed. The file is made owner-only
// before the first new byte goes in; the new bytes are written over the old from the start, the
// file is cut to their length once they are all in, and flushed. A failure after that puts back the
// old bytes that were overwritten, the old length and the old mode (as far as the failing file
// system lets it) before the lock is released.
std::expected<void, FsError> write_in_place(const std::string& path, std::string_view bytes,
                                            const WriteFaults* faults) {
    constexpr int kFlags = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), O_RDWR | kFlags);
    // A file that may be written but not read is still written, with nothing to put back.
    const bool readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_WRONLY | kFlags);
    if (fd < 0) return std::unexpected(FsError::from_errno(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    if (const int e = lock_file(fd, in_place::LockMode::Exclusive, faults); e != 0)
        return std::unexpected(FsError::from_errno(e));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(FsError::from_errno(errno));
    const mode_t old_mode = st.st_mode & 07777;
    std::optional<WipingText> old;
    if (readable) {
        auto read = in_place::read_rest(fd);
        if (!read) return std::unexpected(FsError::from_errno(read.error()));
        old = std::move(*read);
    }
    if (old_mode != 0600 && ::fchmod(fd, 0600) != 0) return std::unexpected(FsError::from_errno(errno));
    const auto old_text = old ? std::optional<std::string_view>(old->expose()) : std::nullopt;
    if (const int e =
            in_place::overwrite(fd, old_text, bytes, faults ? faults->after_partial_write : nullptr);
        e != 0) {
        if (old_mode != 0600) ::fchmod(fd, old_mode);
        return std::unexpected(FsError::from_errno(e));
    }
    closer.fd = -1;
    if (::close(fd) != 0) return std::unexpected(FsError::from_errno(errno));
    return {};
}

// Replaces the file atomically: the bytes go to a temporary file in the same directory, which is
// flushed to disk and renamed over the file. A crash or a full disk leaves the old file whole; on
// any failure the temporary is removed and the old file is untouched. A symbolic link is followed
// (and kept): the file it names is replaced or, when missing, created. A file with more than one
// hard link is rewritten in place instead, so that its other names are not left with the old bytes.
std::expected<void, FsError> real_write(std::string_view path, std::string_view bytes,
                                        const WriteFaults* faults) {
    auto given = to_c_path(path);
    if (!given) return std::unexpected(given.error());
    auto c_path = follow_links(std::move(*given));
    if (!c_path) return std::unexpected(c_path.error());
    if (struct stat st{}; ::stat(c_path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1)
        return write_in_place(*c_path, bytes, faults);
    auto temp = create_temporary(*c_path);
    if (!temp) return std::unexpected(temp.error());
    const int fd = temp->first;
    const std::string temp_path = std::move(temp->second);
    auto abandon = [&](FsError error) -> std::expected<void, FsError> {
        ::close(fd);
        ::unlink(temp_path.c_str());
        return std::unexpected(std::move(error));
    };
    // The creation mode is narrowed by the umask only; make it exactly owner read and write.
    if (::fchmod(fd, 0600) != 0) return abandon(FsError::from_errno(errno));
    if (const int e = in_place::write_from_start(fd, bytes, faults ? faults->after_partial_write : nullptr);
        e != 0)
        return abandon(FsError::from_errno(e));
    if (::fsync(fd) != 0) return abandon(FsError::from_errno(errno));
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp_path.c_str());
        return std::unexpected(FsError::from_errno(code));
    }
    auto unlink_only = [&](FsError error) -> std::expected<void, FsError> {
        ::unlink(temp_path.c_str());
        return std::unexpected(std::move(error));
    };
    if (faults && faults->before_rename && !faults->before_rename())
        return unlink_only(FsError::from_errno(EIO));
    if (::rename(temp_path.c_str(), c_path->c_str()) != 0) return unlink_only(FsError::from_errno(errno));
    // Make the rename itself durable; the contents are safe either way by now.
    const auto slash = c_path->rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : c_path->substr(0, slash));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

/// The real path for `path` under a namespaced root, or nothing when it lies outside it. The prefix
/// matches whole components, and no ".." component may climb back out.
std::optional<std::string> map_namespaced(std::string_view real_path, std::string_view prefix,
                                          std::string_view path) {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/' && !prefix.ends_with('/')) return std::nullopt;
    for (std::size_t pos = 0; pos <= rest.size();) {
        const std::size_t end = std::min(rest.find('/', pos), rest.size());
        if (rest.substr(pos, end - pos) == "..") return std::nullopt;
        pos = end + 1;
    }
    std::string out(real_path);
    if (!rest.empty() && rest.front() != '/' && !out.ends_with('/')) out.push_back('/');
    out.append(rest);
    return out;
}

}  // namespace

FsError FsError::out_of_memory() { return from_errno(ENOMEM); }

FsError FsError::from_errno(int code) {
    Kind kind = Kind::Other;
    if (code == ENOENT || code == ENOTDIR) kind = Kind::NotFound;
    if (code == EACCES || code == EPERM) kind = Kind::PermissionDenied;
    if (code == EISDIR) kind = Kind::IsADirectory;
    return FsError(kind, code, std::strerror(code));
}

std::string FsError::display() const {
    if (code_ == 0) return message_;
    return message_ + " (os error " + std::to_string(code_) + ")";
}

std::string FsError::debug() const {
    static constexpr const char* kNames[] = {"NotFound", "PermissionDenied", "IsADirectory", "Other"};
    const char* kind = kNames[static_cast<int>(kind_)];
    if (code_ == 0)
        return std::string("Custom { kind: ") + kind +
               ", error: " + orv_kestro_types::debug::quoted(message_) + " }";
    return "Os { code: " + std::to_string(code_) + ", kind: " + kind +
           ", message: " + orv_kestro_types::debug::quoted(message_) + " }";
}

std::expected<WipingText, FsError> MapFs::read_to_end(std::string_view path) const {
    std::lock_guard lock(mutex_);
    reads_.fetch_add(1);
    auto counted = reads_by_path_.find(path);
    if (counted == reads_by_path_.end()) counted = reads_by_path_.emplace(std::string(path), 0).first;
    ++counted->second;
    const auto it = files_.find(path);
    if (it == files_.end()) return std::unexpected(FsError::from_errno(ENOENT));
    try {
        return WipingText(std::string_view(it->second));
    } catch (const std::bad_alloc&) {
        return std::unexpected(FsError::out_of_memory());
    }
}

std::expected<void, FsError> MapFs::write(std::string_view path, std::string_view bytes) {
    std::lock_guard lock(mutex_);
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

std::expected<WipingText, FsError> Fs::read_to_end(std::string_view path) const { return read(path, false); }

std::expected<WipingText, FsError> Fs::read_to_end_locked(std::string_view path) const {
    return read(path, true);
}

std::expected<WipingText, FsError> Fs::read(std::string_view path, bool locked) const {
    if (map_) return map_->read_to_end(path);
    if (namespaced_) {
        const auto real = map_namespaced(namespaced_->real_path, namespaced_->namespaced_to, path);
        if (!real) return std::unexpected(FsError::from_errno(ENOENT));
        return real_read(*real, locked, faults_.get());
    }
    return real_read(path, locked, faults_.get());
}

std::expected<void, FsError> Fs::write(std::string_view path, std::string_view bytes) const {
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
