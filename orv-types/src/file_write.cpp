#include "orv_types/file_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orv_types/in_place_write.hpp"

namespace orv_types::fs::file_write {
namespace {

using orv_kestro_types::WipingText;

// How a name is opened where /proc is not mounted, so that a bare handle cannot be reopened: never
// through a symbolic link now at its end, and without blocking or taking a terminal, so that a name
// changed in between to lead to a FIFO or a device (a terminal line) cannot hold the open or make
// the process its terminal's. What was opened is checked before anything is locked, read or written.
constexpr int kResolvedOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool refused(int err) { return err == EACCES || err == EPERM; }

Result failed(int error) { return {Outcome::Failed, error, {}}; }
Result replaced() { return {Outcome::Replaced, 0, {}}; }

// The directory a file is replaced in, and its name there.
std::string directory_of(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
}

std::string base_of(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

std::string through_proc(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool same_file(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The one way the writer and the locked reader open a name for reading or writing. A bare handle
// (O_PATH) of what `name` (relative to the directory `dir`, or AT_FDCWD) leads to now is opened,
// never through a symbolic link at its end (a link there is itself the handle's file): that runs no
// driver, releases no FIFO's other end and reads nothing. What it is (fstat) must pass `accept`;
// only then is that very file opened with `flags`, through the handle (/proc/self/fd), without
// blocking and never as a controlling terminal, whatever the name leads to by then. Where /proc is
// not mounted the name itself is opened so and must be the same file, or, with `ask_without_proc`,
// nothing is opened: the name is asked whether it may be opened with `flags` (faccessat), and a yes
// gives no descriptor. Gives the descriptor, or 0 when what the name led to did not pass (or changed
// in between), or the errno of the open.
template <class Accept>
std::expected<Fd, int> open_checked(int dir, const std::string& name, int flags, const Accept& accept,
                                    bool ask_without_proc = false) {
    Fd handle(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(handle.get(), &st) != 0) return std::unexpected(errno);
    if (!accept(st)) return std::unexpected(0);
    Fd fd(::open(through_proc(handle.get()).c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd) return fd;
    if (errno != ENOENT) return std::unexpected(errno);
    if (ask_without_proc) {
        const int mode = (flags & O_ACCMODE) == O_RDONLY   ? R_OK
                         : (flags & O_ACCMODE) == O_WRONLY ? W_OK
                                                           : R_OK | W_OK;
        if (::faccessat(dir, name.c_str(), mode, AT_EACCESS) != 0) return std::unexpected(errno);
        return Fd();
    }
    fd = Fd(::openat(dir, name.c_str(), flags | kResolvedOpen));
    if (!fd) return std::unexpected(errno == ELOOP ? 0 : errno);
    if (!is_file(fd.get(), st)) return std::unexpected(0);
    return fd;
}

// The regular file `target` was resolved to, opened with `flags` (`open_checked`): `Replaced` when
// the name leads elsewhere now, with nothing opened.
std::expected<Fd, Result> open_resolved(const Target& target, int flags) {
    auto fd = open_checked(AT_FDCWD, target.path, flags,
                           [&](const struct stat& st) { return same_file(st, *target.existing); });
    if (fd) return std::move(*fd);
    return std::unexpected(fd.error() == 0 ? replaced() : failed(fd.error()));
}

// The mode of a new file: 0666 narrowed by the process's umask, which is read from
// /proc/self/status rather than set and put back (which would give a file another thread creates
// meanwhile the mode 0666). Without that line (/proc not mounted) the new file stays owner-only.
mode_t creation_mode() {
    Fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status) return 0600;
    const auto text = in_place::read_rest(status.get(), 1 << 16);
    if (!text) return 0600;
    const std::string_view all = text->expose();
    const auto at = all.find("\nUmask:\t");
    if (at == std::string_view::npos) return 0600;
    mode_t mask = 0;
    std::size_t digits = 0;
    for (std::size_t i = at + 8; i < all.size() && all[i] >= '0' && all[i] <= '7'; ++i, ++digits)
        mask = (mask << 3) | static_cast<mode_t>(all[i] - '0');
    if (digits == 0) return 0600;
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

// The owner-only lock file `name` in the directory open as `dir`, beside the file `data`, open for
// locking; or none. Only a regular file of the data file's owner that nobody else may read or
// write is used (any other could be opened, and so locked, by someone who may only read the file,
// or is not what the owner's other runs use). With `create`, a missing one is made (0600) by the
// data file's owner, or by root, who gives it to that owner (and removes it again when it cannot):
// no lock file of another user is left behind for the owner's later runs.
Fd open_lock_file(int dir, const std::string& name, const struct stat& data, bool create) {
    const auto usable = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == data.st_uid && (st.st_mode & 077) == 0;
    };
    auto fd = open_checked(dir, name, O_RDONLY, usable);
    if (fd) return std::move(*fd);
    const uid_t user = ::geteuid();
    if (fd.error() != ENOENT || !create || (user != data.st_uid && user != 0)) return {};
    Fd made(
        ::openat(dir, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!made) return errno == EEXIST ? open_lock_file(dir, name, data, false) : Fd();
    if (user != data.st_uid && ::fchown(made.get(), data.st_uid, data.st_gid) != 0) {
        ::unlinkat(dir, name.c_str(), 0);
        return {};
    }
    struct stat st {};
    if (::fstat(made.get(), &st) != 0 || !usable(st)) return {};
    return made;
}

// The locks under which a private file (`Policy::OwnerOnly`) that may be rewritten in place is
// written or read: the owner-only lock file beside it where one can be used (made when missing),
// and the file's own lock where none can be, or where this process is not the file's owner (root
// on the owner's file), so that each of them meets every writer, whichever lock that writer could
// take.
struct PrivateLocks {
    Fd lock_file;
    std::string lock_path;  // the lock file's, when it is open
    bool file_itself = false;
};

// The outcome of a lock still held elsewhere at the limit: the lock file's (`lock_path`), or, with
// none, the file's own.
Result lock_held(int error, std::string lock_path = {}) {
    return {Outcome::Failed, error, {}, std::move(lock_path)};
}

// The file `file_path` names, which is `data`, and its directory, open as `dir` (or -1).
PrivateLocks private_locks(int dir, const std::string& file_path, const struct stat& data, bool create) {
    PrivateLocks locks;
    if (dir >= 0) locks.lock_file = open_lock_file(dir, lock_file_name(base_of(file_path)), data, create);
    if (locks.lock_file) locks.lock_path = directory_of(file_path) + "/" + lock_file_name(base_of(file_path));
    locks.file_itself = !locks.lock_file || ::geteuid() != data.st_uid;
    return locks;
}

// For a file with one name, which writers replace rather than rewrite: only its lock file, when
// there is a usable one (an in-place writer that found the file with a second name made it).
PrivateLocks lock_file_only(int dir, const std::string& file_path, const struct stat& data) {
    PrivateLocks locks = private_locks(dir, file_path, data, false);
    locks.file_itself = false;
    return locks;
}

Fd open_directory_of(const std::string& file_path) {
    return Fd(::open(directory_of(file_path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Takes the locks of `locks` in `mode`, the lock file's first: done, or the one still held
// elsewhere at the limit (`lock_held`).
Result take_private_locks(const PrivateLocks& locks, int fd, in_place::LockMode mode,
                          const WriteFaults* faults) {
    if (locks.lock_file)
        if (const int e = take_lock(locks.lock_file.get(), mode, faults); e != 0)
            return lock_held(e, locks.lock_path);
    if (locks.file_itself)
        if (const int e = take_lock(fd, mode, faults); e != 0) return lock_held(e);
    return {};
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
    if (!old && old.error() == ENOMEM) return {Outcome::OldTooBig, ENOMEM, {}};
    switch (where_name_leads(path, fd)) {
        case NameLeads::ToFile:
            break;
        case NameLeads::Unknown:
            return {Outcome::NameUnknown, EACCES, {}};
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
            return {Outcome::NameUnknown, EACCES, {}};
        case NameLeads::Elsewhere:
            break;
    }
    return {Outcome::ReplacedDuringWrite, 0, {}};
}

// The in-place rewrite of the existing file `target`, opened by its name here. For `OwnerOnly` the
// writers' locks (`private_locks`) are taken before the open; for `KeepModeAndOwner` the lock of
// the file itself once it is open. Unless the name still leads to the regular file it led to (not
// a symbolic link now at the end of the path, another file, a FIFO, a device), nothing is opened,
// locked, read or written.
Result rewrite_in_place(const Target& target, std::string_view bytes, const std::string& path, Policy policy,
                        const WriteFaults* faults) {
    PrivateLocks locks;
    if (policy == Policy::OwnerOnly) {
        locks = private_locks(open_directory_of(target.path).get(), target.path, *target.existing, true);
        if (locks.lock_file)
            if (const int e = take_lock(locks.lock_file.get(), in_place::LockMode::Exclusive, faults); e != 0)
                return lock_held(e, locks.lock_path);
    }
    if (faults && faults->before_open) faults->before_open();
    auto opened = open_resolved(target, O_RDWR);
    if (!opened && opened.error().outcome == Outcome::Failed && opened.error().error == EACCES)
        opened = open_resolved(target, O_WRONLY);
    if (!opened) return opened.error();
    Fd fd = std::move(*opened);
    if (policy == Policy::KeepModeAndOwner || locks.file_itself)
        if (const int e = take_lock(fd.get(), in_place::LockMode::Exclusive, faults); e != 0)
            return lock_held(e);
    auto written = overwrite_checked(fd.get(), bytes, path, faults, policy == Policy::OwnerOnly);
    const int closed = fd.close();
    if (!written) return written;
    if (closed != 0) return failed(closed);
    return {};
}

// The names of a file's temporaries: ".`base`." and six letters or digits, of a few slots. Three
// letters name the slot, three check them against `base` (`temporary_check`), so that a name
// someone gave a file of their own beside it (".f.json.backup", another program's
// ".f.json.x8Kq2Z") is not taken for a temporary. As there are only `kTemporarySlots` names, the
// temporaries a killed write left are found by looking each of them up, whatever else the folder
// holds.
constexpr std::string_view kNameLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSlotLetters = 3, kCheckLetters = 3;
constexpr int kTemporarySlots = 8;

// The check letters of the temporary of `base` in the slot named `slot`.
std::array<char, kCheckLetters> temporary_check(std::string_view base, std::string_view slot) {
    std::uint64_t hash = 0xcbf29ce484222325u;  // FNV-1a over the name, a separator and the slot
    const auto add = [&](unsigned char c) { hash = (hash ^ c) * 0x100000001b3u; };
    for (const char c : base) add(static_cast<unsigned char>(c));
    add('/');
    for (const char c : slot) add(static_cast<unsigned char>(c));
    std::array<char, kCheckLetters> check{};
    for (char& c : check) {
        c = kNameLetters[hash % kNameLetters.size()];
        hash /= kNameLetters.size();
    }
    return check;
}

// The name of a temporary of `base` whose first letters are `letters` (kSlotLetters of them).
std::string temporary_name(std::string_view base, std::string_view letters) {
    const auto check = temporary_check(base, letters);
    std::string name = ".";
    name.append(base).append(".").append(letters).append(check.data(), check.size());
    return name;
}

// The name of the temporary of `base` in slot `slot` (0 to kTemporarySlots - 1).
std::string temporary_name(std::string_view base, int slot) {
    const char letters[kSlotLetters] = {'t',
                                        kNameLetters[static_cast<std::size_t>(slot) / kNameLetters.size()],
                                        kNameLetters[static_cast<std::size_t>(slot) % kNameLetters.size()]};
    return temporary_name(base, std::string_view(letters, kSlotLetters));
}

// Whether `st` may be a temporary that this process's user made for a file of `owner` (root gives
// the temporary of a file it replaces to the file's owner): a regular file with one name, of that
// user or owner.
bool own_temporary(const struct stat& st, std::optional<uid_t> owner) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
           (st.st_uid == ::geteuid() || (owner && st.st_uid == *owner));
}

// The file a named temporary's lock may be taken on (`fd`, the temporary or what was opened at its
// name) and that `name` in the directory open as `dir` still is.
bool still_named(int dir, const std::string& name, int fd) {
    struct stat named {};
    struct stat open {};
    return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Removes from the directory open as `dir` what writes of its file `base` that were killed left: a
// named temporary between its naming and its rename (an unnamed one vanishes with its writer).
// Only what is sure to be such a temporary is removed: at a temporary's name (each slot's is looked
// up), a regular file with that one name whose owner is this process's user (or `owner`, to whom
// root gives the temporary of a file it replaces), and whose lock is free. Every writer holds the
// lock of its temporary from the moment the temporary exists to its rename, so a free lock means
// that no live writer holds the file; a writer that meets its new named temporary removed before it
// took that lock makes another. Nothing at such a name that is not a regular file is opened
// (`open_checked`), a symbolic link is never followed, and a name that no longer leads to the file
// locked is left. A folder that cannot be written is left as it is.
void remove_left_temporaries(int dir, std::string_view base, std::optional<uid_t> owner) {
    const auto ours = [&](const struct stat& st) { return own_temporary(st, owner); };
    for (int slot = 0; slot < kTemporarySlots; ++slot) {
        const std::string name = temporary_name(base, slot);
        // Most slots are free: a look at the name, which opens nothing, passes over them.
        if (struct stat st{}; ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !ours(st))
            continue;
        auto file = open_checked(dir, name, O_RDONLY, ours);
        if (!file && file.error() == EACCES) file = open_checked(dir, name, O_WRONLY, ours);
        if (!file || !*file) continue;
        if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's, or no locks here
        if (still_named(dir, name, file->get())) ::unlinkat(dir, name.c_str(), 0);
    }
}

// The same in the directory `dir`, by its path, once a write has landed: what it cannot do (memory
// for a name refused too) leaves the rest for the next write and does not fail this one.
void remove_left_temporaries(const std::string& dir, std::string_view base, std::optional<uid_t> owner) {
    try {
        if (const Fd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); d)
            remove_left_temporaries(d.get(), base, owner);
    } catch (const std::bad_alloc&) {}
}

// The temporary file of a replacing write, beside the file it replaces, made through a handle of
// the directory and private to its owner, and locked (flock, exclusive) by its writer from the
// moment it exists to its rename, so that a later write tells it from one a killed write left
// (`remove_left_temporaries`). Where the file system allows it has no name (O_TMPFILE): a new file
// is then linked straight to its name (`link_as`), and one that replaces a file gets a name only
// just before the rename (`name`), so a write killed before that leaves nothing; elsewhere it is
// created with its name, exclusively and never through a link. A named one is removed through the
// directory's handle unless it was renamed over the file: a directory renamed during the write
// keeps no copy of the bytes (the rename goes by the names, and fails then, and the removal finds
// the file wherever the directory went).
class Temporary {
public:
    Temporary() = default;
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    ~Temporary() { remove(); }

    /// Makes the file in `dir`, unnamed unless `named` (or the file system refuses it) and else
    /// at the name of a free slot (`temporary_name`): 0, or the errno. `owner` is the owner of the
    /// file it replaces, if any.
    int create(const std::string& dir, const std::string& base, std::optional<uid_t> owner, bool named) {
        dir_ = dir;
        base_ = base;
        owner_ = owner;
        dir_fd_ = Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd_) return errno;
        if (!named) {
            fd_ = Fd(::openat(dir_fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            // Naming it later goes through /proc: without it, the temporary is named from the start.
            if (fd_ && ::access(through_proc(fd_.get()).c_str(), F_OK) == 0) {
                // Nobody else can reach it yet: the lock is free, and held before the file has a name.
                ::flock(fd_.get(), LOCK_EX | LOCK_NB);
                unnamed_ = true;
                return 0;
            }
            if (!fd_ && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
            fd_.close();
        }
        return with_new_name([&](const std::string& name) {
            fd_ = Fd(::openat(dir_fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
            if (!fd_) return errno;
            // Another write's look for left temporaries may have found the file before its lock was
            // taken, and removed it: then the slots are tried again.
            const int locked =
                in_place::lock(fd_.get(), in_place::LockMode::Exclusive, in_place::kLockWaitLimit);
            if (locked == 0 && still_named(dir_fd_.get(), name, fd_.get())) return 0;
            if (locked != 0 && still_named(dir_fd_.get(), name, fd_.get()))
                ::unlinkat(dir_fd_.get(), name.c_str(), 0);
            fd_.close();
            return locked != 0 ? locked : EEXIST;
        });
    }

    int fd() const noexcept { return fd_.get(); }
    /// Whether the file has no name yet.
    bool unnamed() const noexcept { return unnamed_; }

    /// Gives an unnamed file its name in the directory (a named one has it): 0, or the errno.
    int name() {
        if (!unnamed_) return 0;
        const std::string from = through_proc(fd_.get());
        const int error = with_new_name([&](const std::string& name) {
            return ::linkat(AT_FDCWD, from.c_str(), dir_fd_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0
                       ? 0
                       : errno;
        });
        if (error == 0) unnamed_ = false;
        return error;
    }

    /// Links the unnamed file, by the directory's path, as `target`, which does not exist: 0, or
    /// the errno (EEXIST: something is at the name now). The file is then no temporary.
    int link_as(const std::string& target) {
        if (::linkat(AT_FDCWD, through_proc(fd_.get()).c_str(), AT_FDCWD, target.c_str(),
                     AT_SYMLINK_FOLLOW) != 0)
            return errno;
        unnamed_ = false;
        return 0;
    }

    /// Closes the file, which lets its lock go (it stays until renamed or removed): 0, or the
    /// errno of the close.
    int close() noexcept { return fd_.close(); }

    /// Renames the file, by its name in the directory's path, over `target`: 0, or the errno.
    int rename_to(const std::string& target) {
        if (::rename(path().c_str(), target.c_str()) != 0) return errno;
        name_.clear();
        return 0;
    }

    /// Removes the file, unless it was renamed, and closes it: 0, or the errno of a removal that
    /// was refused (the file then stays, at `path()`). It is removed while still locked, so no
    /// other write ever finds it with its lock free.
    int remove() noexcept {
        int error = 0;
        if (!name_.empty()) {
            if (::unlinkat(dir_fd_.get(), name_.c_str(), 0) == 0 || errno == ENOENT)
                name_.clear();
            else
                error = errno;
        }
        fd_.close();
        return error;
    }

    /// Where the named file is, by the directory's path.
    std::string path() const { return dir_ + "/" + name_; }

    /// `result`, the outcome of a write that failed, once the file is removed; `TemporaryLeft`
    /// when it cannot be.
    Result discard(Result result) {
        if (remove() != 0) return {Outcome::TemporaryLeft, result.error, path()};
        return result;
    }

private:
    // Runs `make` with the names of the slots, from one chosen at random, until one is free: its 0,
    // or the errno. When every slot is taken, what killed writes left is removed and the slots are
    // tried again; slots that live writes of this user hold are waited for (each holds one for a
    // write's length) up to `in_place::kLockWaitLimit`. A slot that something else takes (another
    // user's file, a FIFO), or slots still taken at the limit, make it use a name of random letters
    // instead, which no later write looks up: a write killed then leaves its temporary for good.
    template <class Make>
    int with_new_name(const Make& make) {
        const auto attempt = [&](std::string name) -> std::optional<int> {
            const int error = make(name);
            if (error == 0) name_ = std::move(name);
            if (error == EEXIST) return std::nullopt;
            return error;
        };
        std::array<unsigned char, kSlotLetters> random{};
        const auto draw = [&] {
            return ::getrandom(random.data(), random.size(), 0) == static_cast<ssize_t>(random.size())
                       ? 0
                       : (errno == 0 ? EIO : errno);
        };
        if (const int e = draw(); e != 0) return e;
        const auto deadline = std::chrono::steady_clock::now() + in_place::kLockWaitLimit;
        for (int round = 0;; ++round) {
            for (int i = 0; i < kTemporarySlots; ++i)
                if (const auto done = attempt(temporary_name(base_, (random[0] + i) % kTemporarySlots)))
                    return *done;
            if (round > 0) {
                if (slots_taken_by_others() || std::chrono::steady_clock::now() >= deadline) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(round, 10)));
            }
            // Also what a write killed while this one waited left.
            remove_left_temporaries(dir_fd_.get(), base_, owner_);
        }
        for (int i = 0; i < 100; ++i) {
            if (const int e = draw(); e != 0) return e;
            std::string letters;
            for (const unsigned char r : random) letters.push_back(kNameLetters[r % kNameLetters.size()]);
            if (const auto done = attempt(temporary_name(base_, letters))) return *done;
        }
        return EEXIST;
    }

    // Whether a slot's name leads to something that is no temporary of this user's.
    bool slots_taken_by_others() const {
        for (int slot = 0; slot < kTemporarySlots; ++slot) {
            struct stat st {};
            if (::fstatat(dir_fd_.get(), temporary_name(base_, slot).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
                    0 &&
                !own_temporary(st, owner_))
                return true;
        }
        return false;
    }

    std::string dir_;
    std::string base_;
    std::optional<uid_t> owner_;  // of the file replaced, whose temporaries this user may have made
    Fd dir_fd_;
    Fd fd_;
    bool unnamed_ = false;
    std::string name_;  // in the directory; empty while unnamed, and once renamed or removed
};

// Whether the existing file `target` may be written itself (not just its directory), asked of the
// regular file the name leads to without opening anything else for writing: only that file is
// opened for writing, through a bare handle of it (`open_checked`); without /proc the permission
// is asked of the name, which opens nothing.
Result check_writable(const Target& target) {
    const auto probe = open_checked(
        AT_FDCWD, target.path, O_WRONLY,
        [&](const struct stat& st) { return same_file(st, *target.existing); }, true);
    if (probe) return {};
    return probe.error() == 0 ? replaced() : failed(probe.error());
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
    return ::fstat(fd, &st) == 0 && same_file(st, file);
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
    const std::string base = base_of(target->path);
    // Once the bytes are in, what killed writes of the file left beside it goes: the newest text is
    // at the name now.
    const std::optional<uid_t> owner =
        target->existing ? std::optional(target->existing->st_uid) : std::nullopt;
    const auto done = [&]() -> Result {
        remove_left_temporaries(dir, base, owner);
        return {};
    };
    auto in_place = [&] {
        auto written = rewrite_in_place(*target, bytes, path, policy, faults);
        return written ? done() : written;
    };
    if (target->existing) {
        const struct stat& file = *target->existing;
        // Only a regular file is written.
        if (!S_ISREG(file.st_mode)) return {Outcome::NotRegular, S_ISDIR(file.st_mode) ? EISDIR : 0, {}};
        if (keep)
            if (auto writable = check_writable(*target); !writable) return writable;
        if (keep ? in_place_expected(*target, dir) : file.st_nlink > 1) return in_place();
    }
    // A file that may be written but not replaced after all is rewritten in place (`KeepModeAndOwner`).
    const bool may_go_in_place = keep && target->existing;
    Temporary temp;
    if (const int err = temp.create(dir, base, owner, faults && faults->named_temporary); err != 0) {
        if (may_go_in_place && refused(err)) return in_place();
        return failed(err);
    }
    const int fd = temp.fd();
    mode_t mode = 0600;
    if (keep) {
        mode = target->existing ? (target->existing->st_mode & 07777) : creation_mode();
        if (target->existing) {
            struct stat own {};
            if (::fstat(fd, &own) != 0) return temp.discard(failed(errno));
            // Keep the owner; a user who may not give the file to its owner writes it in place.
            if ((own.st_uid != target->existing->st_uid || own.st_gid != target->existing->st_gid) &&
                ::fchown(fd, target->existing->st_uid, target->existing->st_gid) != 0) {
                const int err = errno;
                if (auto left = temp.discard(failed(err)); left.outcome == Outcome::TemporaryLeft)
                    return left;
                if (refused(err)) return in_place();
                return failed(err);
            }
        }
    }
    // The creation mode is narrowed by the umask only: set it exactly.
    if (::fchmod(fd, mode) != 0) return temp.discard(failed(errno));
    if (const int e = in_place::write_from_start(fd, bytes, faults ? faults->after_partial_write : nullptr);
        e != 0)
        return temp.discard(failed(e));
    if (::fsync(fd) != 0) return temp.discard(failed(errno));
    if (faults && faults->before_rename && !faults->before_rename()) return temp.discard(failed(EIO));
    // A new file without a name is linked straight to its name: it never has another. The name
    // taken meanwhile, the file there is replaced as an existing one is.
    int err = !target->existing && temp.unnamed() ? temp.link_as(target->path) : EEXIST;
    // Otherwise the temporary is named only now and renamed at once, still open and locked, so that
    // a run killed after the naming leaves a named copy only in the moment between the two calls
    // (which the next write removes); a directory that may not be written refuses the name as it
    // would refuse the rename. The bytes are flushed already: the close after the rename cannot lose
    // them.
    if (err == EEXIST) {
        err = temp.name();
        if (err == 0) err = temp.rename_to(target->path);
    }
    if (err != 0) {
        if (auto left = temp.discard(failed(err)); left.outcome == Outcome::TemporaryLeft) return left;
        if (may_go_in_place && refused(err)) return in_place();
        return failed(err);
    }
    temp.close();
    // Make the rename itself durable; a failure here no longer endangers the file's contents.
    if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) ::fsync(d.get());
    return done();
}

Result rewrite_open_file(int fd, std::string_view bytes, const std::string& path, const WriteFaults* faults) {
    auto written = overwrite_checked(fd, bytes, path, faults, false);
    if (!written) return written;
    // The name leads to the file written (the second check): its folder is where killed replacing
    // writes of it left their temporaries. (Memory refused for that leaves them to the next write.)
    struct stat file {};
    try {
        if (const auto target = resolve_target(path); target && target->existing && ::fstat(fd, &file) == 0)
            remove_left_temporaries(directory_of(target->path), base_of(target->path), file.st_uid);
    } catch (const std::bad_alloc&) {}
    return written;
}

std::expected<Fd, Outcome> open_for_in_place_write(const std::string& path, int read_fd,
                                                   const WriteFaults* faults) {
    struct stat read {};
    if (::fstat(read_fd, &read) != 0 || !S_ISREG(read.st_mode)) return Fd();
    auto target = resolve_target(path);
    if (!target) return Fd();
    if (!target->existing || !same_file(*target->existing, read)) return std::unexpected(Outcome::Replaced);
    if (!in_place_expected(*target, directory_of(target->path))) return Fd();
    if (faults && faults->before_read_open) faults->before_read_open();
    auto fd = open_resolved(*target, O_RDWR);
    if (fd) return std::move(*fd);
    if (fd.error().outcome == Outcome::Replaced || fd.error().error == ENOENT)
        return std::unexpected(Outcome::Replaced);
    return Fd();  // not writable: the write fails as it would anyway
}

std::expected<WipingText, Result> read_locked(const std::string& path, const WriteFaults* faults,
                                              std::size_t limit) {
    for (int attempt = 1;; ++attempt) {
        auto target = resolve_target(path);
        if (!target) return std::unexpected(failed(target.error()));
        if (!target->existing) return std::unexpected(failed(ENOENT));
        const struct stat& file = *target->existing;
        if (!S_ISREG(file.st_mode))
            return std::unexpected(Result{Outcome::NotRegular, S_ISDIR(file.st_mode) ? EISDIR : 0, {}});
        if (faults && faults->before_read_open) faults->before_read_open();
        auto opened = open_resolved(*target, O_RDONLY);
        if (!opened) {
            // Another file renamed over the name, or the name removed, since it was resolved: what
            // the name leads to now is read instead.
            const bool moved = opened.error().outcome == Outcome::Replaced || opened.error().error == ENOENT;
            if (moved && attempt < kNameAttempts) continue;
            return std::unexpected(opened.error());
        }
        const Fd fd = std::move(*opened);
        struct stat now {};
        if (::fstat(fd.get(), &now) != 0) return std::unexpected(failed(errno));
        auto read_under = [&](const PrivateLocks& locks) -> std::expected<WipingText, Result> {
            if (auto locked = take_private_locks(locks, fd.get(), in_place::LockMode::Shared, faults);
                !locked)
                return std::unexpected(std::move(locked));
            if (::lseek(fd.get(), 0, SEEK_SET) < 0) return std::unexpected(failed(errno));
            auto read = in_place::read_rest(fd.get(), limit);
            if (!read) return std::unexpected(failed(read.error()));
            return std::move(*read);
        };
        // A file with several names may be rewritten in place at any moment: it is read only under
        // the lock its writers take.
        const Fd dir = open_directory_of(target->path);
        if (now.st_nlink > 1) return read_under(private_locks(dir.get(), target->path, now, true));
        if (auto locks = lock_file_only(dir.get(), target->path, now); locks.lock_file)
            return read_under(locks);
        auto read = in_place::read_rest(fd.get(), limit);
        if (!read) return std::unexpected(failed(read.error()));
        // An in-place writer makes the lock file before its first byte: none now means none wrote
        // during the read. One that appeared meanwhile is waited for, and the file read again; so
        // is the file that gained a name meanwhile, whose writers may lock the file itself.
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0) return std::unexpected(failed(errno));
        if (after.st_nlink > 1) return read_under(private_locks(dir.get(), target->path, after, true));
        if (auto locks = lock_file_only(dir.get(), target->path, now); locks.lock_file)
            return read_under(locks);
        return std::move(*read);
    }
}

}  // namespace orv_types::fs::file_write
