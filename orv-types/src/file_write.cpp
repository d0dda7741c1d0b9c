#include "orv_types/file_write.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "orv_types/in_place_write.hpp"

namespace orv_types::fs::file_write {
namespace {

using orv_kestro_types::WipingText;

// How a file is opened by a name that was just resolved to a regular file: never through a
// symbolic link now at its end, and without blocking or taking a terminal, so that a name changed
// in between to lead to a FIFO or a device (a terminal line) cannot hold the open or make the
// process its terminal's. What was opened is checked before anything is locked, read or written.
constexpr int kResolvedOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool refused(int err) { return err == EACCES || err == EPERM; }

Result failed(int error) { return {Outcome::Failed, error}; }
Result replaced() { return {Outcome::Replaced, 0}; }

// A descriptor closed when dropped.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const noexcept { return fd_; }
    void reset(int fd) noexcept {
        close();
        fd_ = fd;
    }
    /// 0, or the errno of the close.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int error = ::close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return error;
    }

private:
    int fd_;
};

// The directory a file is replaced in, and its name there.
std::string directory_of(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

std::string base_of(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

mode_t creation_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool in_group(gid_t gid) {
    if (gid == ::getegid()) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the existing regular file `target` (in directory `dir`) is rewritten in place rather than
// replaced, as far as that can be known before trying (`KeepModeAndOwner`). A file known by several
// names is: a new file would leave the other names with the old text. So is a file that may be
// written but not replaced: its directory may not be written (a root-owned directory holding a
// file of a service account), or its owner cannot be kept (a new file is the user's; only root
// gives a file to another user, and its owner only to a group the owner is in). A sticky directory
// forbids the rename only of another user's file, whose owner cannot be kept either.
bool in_place_expected(const Target& target, const std::string& dir) {
    const struct stat& file = *target.existing;
    if (file.st_nlink > 1) return true;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return refused(errno);
    const uid_t user = ::geteuid();
    if (user == 0) return false;
    if (file.st_uid != user) return true;
    struct stat d {};
    if (::stat(dir.c_str(), &d) != 0) return false;
    const gid_t new_group = (d.st_mode & S_ISGID) ? d.st_gid : ::getegid();
    return file.st_gid != new_group && !in_group(file.st_gid);
}

// Where `path` (its symbolic links followed) leads, seen from the file open as `fd`: to that file,
// to another file or to none (renamed over, removed), or nowhere known because it cannot be looked
// up for lack of permission (a directory on the way no longer searchable).
enum class NameLeads { ToFile, Elsewhere, Unknown };

NameLeads where_name_leads(const std::string& path, int fd) {
    const auto target = resolve_target(path);
    if (!target && refused(target.error())) return NameLeads::Unknown;
    return target && target->existing && is_file(fd, *target->existing) ? NameLeads::ToFile
                                                                        : NameLeads::Elsewhere;
}

// The lock file `name` in the directory open as `dir_fd`, open for locking, or -1: only the owner's
// own regular file, readable and writable by nobody else, is used (any other could be opened, and
// so locked, by someone who may only read). With `create`, a missing one is made (0600).
int open_lock_file(int dir_fd, const std::string& name, bool create) {
    struct stat before {};
    int fd = -1;
    if (::fstatat(dir_fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(before.st_mode)) return -1;
        fd = ::openat(dir_fd, name.c_str(), O_RDONLY | kResolvedOpen);
        if (fd >= 0 && !is_file(fd, before)) {
            ::close(fd);
            return -1;
        }
    } else if (errno == ENOENT && create) {
        fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                      0600);
        if (fd < 0 && errno == EEXIST) return open_lock_file(dir_fd, name, false);
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The in-place rewrite of the file open as `fd`, under its writers' lock: the old text read from
// the start, then the check that `path` still names the file (just before the first byte goes in,
// so that the read does not widen the window), then the new text written over the old (see
// `in_place::overwrite`), then the name looked at once more. A file that may be written but not
// read has no old text to put back; one too big to hold is not written. With `private_mode`, the
// file is made owner-only before its first new byte, and its old mode is put back on failure.
Result overwrite_checked(int fd, std::string_view bytes, const std::string& path, const WriteFaults* faults,
                         bool private_mode) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return failed(errno);
    using OldText = std::expected<WipingText, int>;
    const auto old = faults && faults->old_text_error ? OldText(std::unexpected(*faults->old_text_error))
                                                      : in_place::read_rest(fd);
    if (!old && old.error() == ENOMEM) return {Outcome::OldTooBig, ENOMEM};
    switch (where_name_leads(path, fd)) {
        case NameLeads::ToFile:
            break;
        case NameLeads::Unknown:
            return {Outcome::NameUnknown, EACCES};
        case NameLeads::Elsewhere:
            return replaced();
    }
    if (faults && faults->after_name_check) faults->after_name_check();
    std::optional<mode_t> old_mode;
    if (private_mode) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return failed(errno);
        if ((st.st_mode & 07777) != 0600) {
            if (::fchmod(fd, 0600) != 0) return failed(errno);
            old_mode = st.st_mode & 07777;
        }
    }
    const auto old_text = old ? std::optional<std::string_view>(old->expose()) : std::nullopt;
    if (const int error =
            in_place::overwrite(fd, old_text, bytes, faults ? faults->after_partial_write : nullptr);
        error != 0) {
        if (old_mode) ::fchmod(fd, *old_mode);
        return failed(error);
    }
    switch (where_name_leads(path, fd)) {
        case NameLeads::ToFile:
            return {};
        case NameLeads::Unknown:
            return {Outcome::NameUnknown, EACCES};
        case NameLeads::Elsewhere:
            break;
    }
    return {Outcome::ReplacedDuringWrite, 0};
}

// The in-place rewrite of the existing file `target`, opened by its name here. The writers' lock is
// taken first for `OwnerOnly` (its lock file) and once the file is open for `KeepModeAndOwner` (the
// file itself); unless the open gives the regular file the name led to (a symbolic link now at the
// end of the path, another file, a FIFO, a device), nothing is locked, read or written.
Result rewrite_in_place(const Target& target, std::string_view bytes, const std::string& path, Policy policy,
                        const WriteFaults* faults) {
    Fd lock;
    if (policy == Policy::OwnerOnly) {
        // Without a usable lock file (a directory that may not be written, a lock file planted by
        // someone who may write the directory) the rewrite goes ahead unserialised, as on a file
        // system without locks.
        if (Fd dir(::open(directory_of(target.path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            dir.get() >= 0)
            lock.reset(open_lock_file(dir.get(), lock_file_name(base_of(target.path)), true));
        if (lock.get() >= 0)
            if (const int e = take_lock(lock.get(), in_place::LockMode::Exclusive, faults); e != 0)
                return failed(e);
    }
    if (faults && faults->before_open) faults->before_open();
    int opened = ::open(target.path.c_str(), O_RDWR | kResolvedOpen);
    if (opened < 0 && errno == EACCES) opened = ::open(target.path.c_str(), O_WRONLY | kResolvedOpen);
    if (opened < 0) return errno == ELOOP ? replaced() : failed(errno);
    Fd fd(opened);
    if (!is_file(fd.get(), *target.existing)) return replaced();
    if (policy == Policy::KeepModeAndOwner)
        if (const int e = take_lock(fd.get(), in_place::LockMode::Exclusive, faults); e != 0)
            return failed(e);
    auto written = overwrite_checked(fd.get(), bytes, path, faults, policy == Policy::OwnerOnly);
    const int closed = fd.close();
    if (!written) return written;
    if (closed != 0) return failed(closed);
    return {};
}

// The temporary file of a replacing write, beside the file it replaces: created exclusively, never
// through a link and private to its owner, through a handle of the directory, and removed through
// that handle unless it was renamed over the file (on every failure, or when it is dropped). So a
// directory renamed during the write keeps no copy of the bytes: the rename goes by the names, and
// fails then, and the removal finds the file wherever the directory went.
class Temporary {
public:
    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() {
        remove();
        if (dir_fd_ >= 0) ::close(dir_fd_);
    }

    /// Creates ".`base`.XXXXXX" (six random letters and digits) in `dir`: 0, or the errno.
    int create(const std::string& dir, const std::string& base) {
        dir_ = dir;
        dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd_ < 0) return errno;
        static constexpr std::string_view kLetters =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::array<unsigned char, 6> random{};
            if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
                return errno == 0 ? EIO : errno;
            std::string name = "." + base + ".";
            for (const unsigned char r : random) name.push_back(kLetters[r % kLetters.size()]);
            fd_ = ::openat(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ >= 0) {
                name_ = std::move(name);
                return 0;
            }
            if (errno != EEXIST) return errno;
        }
        return EEXIST;
    }

    int fd() const noexcept { return fd_; }

    /// Closes the file (it stays until renamed or removed): 0, or the errno of the close.
    int close() noexcept {
        const int error = ::close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return error;
    }

    /// Renames the file, by its name in the directory's path, over `target`: 0, or the errno.
    int rename_to(const std::string& target) {
        if (::rename((dir_ + "/" + name_).c_str(), target.c_str()) != 0) return errno;
        name_.clear();
        return 0;
    }

    /// Closes and removes the file, unless it was renamed.
    void remove() noexcept {
        if (fd_ >= 0) close();
        if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
        name_.clear();
    }

private:
    std::string dir_;
    int dir_fd_ = -1;
    int fd_ = -1;
    std::string name_;  // in the directory; empty once renamed or removed
};

// Whether the existing file `target` may be written itself (not just its directory), asked of the
// regular file the name leads to without opening anything else for writing: the name is opened as
// a bare handle (which runs no driver and reads nothing), checked to be that file, and only that
// file is opened for writing, through the handle.
Result check_writable(const Target& target) {
    Fd handle(::open(target.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (handle.get() < 0) return errno == ELOOP ? replaced() : failed(errno);
    if (!is_file(handle.get(), *target.existing)) return replaced();
    const std::string through = "/proc/self/fd/" + std::to_string(handle.get());
    Fd probe(::open(through.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (probe.get() >= 0) return {};
    // Without /proc the permission is asked of the name, which opens nothing.
    if (errno == ENOENT && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) == 0) return {};
    return failed(errno);
}

}  // namespace

std::expected<Target, int> resolve_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return Target{path, std::nullopt};
            return std::unexpected(errno);
        }
        if (!S_ISLNK(st.st_mode)) return Target{path, st};
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return std::unexpected(errno);
        link.resize(static_cast<std::size_t>(n));
        if (!link.starts_with('/')) {
            const auto slash = path.rfind('/');
            if (slash != std::string::npos) link.insert(0, path, 0, slash + 1);
        }
        path = std::move(link);
    }
    return std::unexpected(ELOOP);
}

bool is_file(int fd, const struct stat& file) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.st_dev &&
           st.st_ino == file.st_ino;
}

int take_lock(int fd, in_place::LockMode mode, const WriteFaults* faults) {
    if (!faults) return in_place::lock(fd, mode, in_place::kLockWaitLimit);
    return in_place::lock(fd, mode, faults->lock_wait.value_or(in_place::kLockWaitLimit), faults->lock_busy);
}

std::string lock_file_name(std::string_view name) { return "." + std::string(name) + ".lock"; }

Result write_file(const std::string& path, std::string_view bytes, Policy policy, const WriteFaults* faults) {
    auto target = resolve_target(path);
    if (!target) return failed(target.error());
    const bool keep = policy == Policy::KeepModeAndOwner;
    const std::string dir = directory_of(target->path);
    auto in_place = [&] { return rewrite_in_place(*target, bytes, path, policy, faults); };
    if (target->existing) {
        const struct stat& file = *target->existing;
        // Only a regular file is written.
        if (!S_ISREG(file.st_mode)) return {Outcome::NotRegular, S_ISDIR(file.st_mode) ? EISDIR : 0};
        if (keep)
            if (auto writable = check_writable(*target); !writable) return writable;
        if (keep ? in_place_expected(*target, dir) : file.st_nlink > 1) return in_place();
    }
    // A file that may be written but not replaced after all is rewritten in place (`KeepModeAndOwner`).
    const bool may_go_in_place = keep && target->existing;
    Temporary temp;
    if (const int err = temp.create(dir, base_of(target->path)); err != 0) {
        if (may_go_in_place && refused(err)) return in_place();
        return failed(err);
    }
    const int fd = temp.fd();
    mode_t mode = 0600;
    if (keep) {
        mode = target->existing ? (target->existing->st_mode & 07777) : creation_mode();
        if (target->existing) {
            struct stat own {};
            if (::fstat(fd, &own) != 0) return failed(errno);
            // Keep the owner; a user who may not give the file to its owner writes it in place.
            if ((own.st_uid != target->existing->st_uid || own.st_gid != target->existing->st_gid) &&
                ::fchown(fd, target->existing->st_uid, target->existing->st_gid) != 0) {
                const int err = errno;
                temp.remove();
                if (refused(err)) return in_place();
                return failed(err);
            }
        }
    }
    // The creation mode is narrowed by the umask only: set it exactly.
    if (::fchmod(fd, mode) != 0) return failed(errno);
    if (const int e = in_place::write_from_start(fd, bytes, faults ? faults->after_partial_write : nullptr);
        e != 0)
        return failed(e);
    if (::fsync(fd) != 0) return failed(errno);
    if (const int err = temp.close(); err != 0) return failed(err);
    if (faults && faults->before_rename && !faults->before_rename()) return failed(EIO);
    if (const int err = temp.rename_to(target->path); err != 0) {
        temp.remove();
        if (may_go_in_place && refused(err)) return in_place();
        return failed(err);
    }
    // Make the rename itself durable; a failure here no longer endangers the file's contents.
    if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.get() >= 0) ::fsync(d.get());
    return {};
}

Result rewrite_open_file(int fd, std::string_view bytes, const std::string& path, const WriteFaults* faults) {
    return overwrite_checked(fd, bytes, path, faults, false);
}

int open_for_in_place_write(const std::string& path, int read_fd) {
    struct stat read {};
    if (::fstat(read_fd, &read) != 0 || !S_ISREG(read.st_mode)) return -1;
    auto target = resolve_target(path);
    if (!target || !target->existing || target->existing->st_dev != read.st_dev ||
        target->existing->st_ino != read.st_ino || !in_place_expected(*target, directory_of(target->path)))
        return -1;
    const int fd = ::open(target->path.c_str(), O_RDWR | kResolvedOpen);
    if (fd < 0) return -1;  // not writable: the write fails as it would anyway
    if (!is_file(fd, read)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::expected<WipingText, Result> read_locked(const std::string& path, const WriteFaults* faults) {
    auto target = resolve_target(path);
    if (!target) return std::unexpected(failed(target.error()));
    if (!target->existing) return std::unexpected(failed(ENOENT));
    const struct stat& file = *target->existing;
    if (!S_ISREG(file.st_mode))
        return std::unexpected(Result{Outcome::NotRegular, S_ISDIR(file.st_mode) ? EISDIR : 0});
    Fd fd(::open(target->path.c_str(), O_RDONLY | kResolvedOpen));
    if (fd.get() < 0) return std::unexpected(errno == ELOOP ? replaced() : failed(errno));
    if (!is_file(fd.get(), file)) return std::unexpected(replaced());
    const std::string lock_name = lock_file_name(base_of(target->path));
    Fd dir(::open(directory_of(target->path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto locked_read = [&](int lock_fd) -> std::expected<WipingText, Result> {
        if (const int e = take_lock(lock_fd, in_place::LockMode::Shared, faults); e != 0)
            return std::unexpected(failed(e));
        if (::lseek(fd.get(), 0, SEEK_SET) < 0) return std::unexpected(failed(errno));
        auto read = in_place::read_rest(fd.get());
        if (!read) return std::unexpected(failed(read.error()));
        return std::move(*read);
    };
    if (dir.get() >= 0)
        if (Fd lock(open_lock_file(dir.get(), lock_name, false)); lock.get() >= 0)
            return locked_read(lock.get());
    auto read = in_place::read_rest(fd.get());
    if (!read) return std::unexpected(failed(read.error()));
    // An in-place writer makes the lock file before its first byte: none now means none wrote
    // during the read. One that appeared meanwhile is waited for, and the file read again.
    if (dir.get() >= 0)
        if (Fd lock(open_lock_file(dir.get(), lock_name, false)); lock.get() >= 0)
            return locked_read(lock.get());
    return std::move(*read);
}

}  // namespace orv_types::fs::file_write
