// Rendering the configuration as pretty JSON and replacing the file atomically, or rewriting it in
// place where it may be written but not replaced (or has several names), under the file's lock.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "configure/config_io.hpp"
#include "orv_types/in_place_write.hpp"

namespace configure {
namespace {

using namespace provider_config;
using Json = nlohmann::ordered_json;

template <class T>
void put(Json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

Json text_map(const TextMap& map) {
    Json j = Json::object();
    for (const auto& [k, v] : map) j[k] = v;  // sorted by key: the same bytes on every run
    return j;
}

Json to_json(const Options& o) {
    Json j = Json::object();
    put(j, "cluster_info_file", o.cluster_info_file);
    put(j, "disable_key_availability_check", o.disable_key_availability_check);
    put(j, "validate_key_at_init", o.validate_key_at_init);
    put(j, "use_static_object_handle", o.use_static_object_handle);
    put(j, "client_execution_timeout_in_seconds", o.client_execution_timeout_in_seconds);
    put(j, "check_key_availability_at_creation", o.check_key_availability_at_creation);
    put(j, "triple_des_key_reuse", o.triple_des_key_reuse);
    put(j, "ecdh_without_kdf", o.ecdh_without_kdf);
    put(j, "clear_key_extraction", o.clear_key_extraction);
    put(j, "certificate_storage", o.certificate_storage);
    put(j, "sdk3_compatibility_mode", o.sdk3_compatibility_mode);
    put(j, "disable_basic_constraints_validation", o.disable_basic_constraints_validation);
    put(j, "enable_ecdsa_with_weak_hash", o.enable_ecdsa_with_weak_hash);
    put(j, "ecdh_digest_kdf", o.ecdh_digest_kdf);
    if (o.pkcs_aes_key_wrap_mapping) j["pkcs_aes_key_wrap_mapping"] = text_map(*o.pkcs_aes_key_wrap_mapping);
    put(j, "ephemeral_software_keys_for_tls", o.ephemeral_software_keys_for_tls);
    put(j, "standalone_mode_for_tls", o.standalone_mode_for_tls);
    put(j, "initial_connection_max_retries", o.initial_connection_max_retries);
    return j;
}

Json to_json(const ClusterDetails& c) {
    Json j = Json::object();
    put(j, "client_cert_path", c.client_cert_path);
    put(j, "ca_cert_path", c.ca_cert_path);
    put(j, "client_key_path", c.client_key_path);
    put(j, "client_cert_hsm_tls_path", c.client_cert_hsm_tls_path);
    put(j, "client_key_hsm_tls_path", c.client_key_hsm_tls_path);
    j["hsm_ca_file"] = c.hsm_ca_file;
    put(j, "cluster_id", c.cluster_id);
    Json servers = Json::array();
    for (const auto& s : c.servers) {
        Json server = Json::object();
        server["hostname"] = s.hostname;
        server["port"] = s.port;
        server["enable"] = s.enable;
        servers.push_back(std::move(server));
    }
    j["servers"] = std::move(servers);
    if (c.options) j["options"] = to_json(*c.options);
    if (c.retries) {
        Json retries = Json::object();
        if (c.retries->default_retry) {
            Json details = Json::object();
            details["mode"] = retry_mode_name(c.retries->default_retry->mode);
            retries["default"] = std::move(details);
        } else {
            retries["default"] = nullptr;  // the one absent value that is written out
        }
        j["retries"] = std::move(retries);
    }
    if (c.network_data) {
        Json data = Json::object();
        data["translation_type"] = c.network_data->translation_type;
        data["address_map"] = text_map(c.network_data->address_map);
        j["network_data"] = std::move(data);
    }
    if (c.proxy_hostnames) {
        Json proxies = Json::object();
        proxies["proxy_type"] = proxy_type_name(c.proxy_hostnames->proxy_type);
        Json map = Json::array();
        for (const auto& e : c.proxy_hostnames->proxy_map) {
            Json entry = Json::object();
            entry["hsm_hostname"] = e.hsm_hostname;
            entry["proxy_hostname"] = e.proxy_hostname;
            map.push_back(std::move(entry));
        }
        proxies["proxy_map"] = std::move(map);
        j["proxy_hostnames"] = std::move(proxies);
    }
    return j;
}

std::expected<void, ConfigFileError> fail_with(int err, const std::string& path) {
    if (err == ENOENT) return std::unexpected(ConfigFileError::not_found(path));
    if (err == EACCES || err == EPERM) return std::unexpected(ConfigFileError::access(path));
    return std::unexpected(ConfigFileError::config(ConfigError(ConfigError::Kind::WriteFailed, path)));
}

mode_t creation_mode() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The file that is finally written: the path itself, or where its chain of symbolic links ends
// (each link read relative to its own directory). The links are kept; a dangling one leads to
// the file it names, which the write creates.
struct Target {
    std::string path;
    std::optional<struct stat> existing;
};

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

bool refused(int err) { return err == EACCES || err == EPERM; }

// The directory a file is replaced in.
std::string directory_of(const std::string& file) {
    const auto slash = file.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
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
// replaced, as far as that can be known before trying. A file known by several names is: a new file
// would leave the other names with the old text. So is a file that may be written but not replaced:
// its directory may not be written (a root-owned directory holding a file of the service account),
// or its owner cannot be kept (a new file is the user's; only root gives a file to another user,
// and its owner only to a group the owner is in). A sticky directory forbids the rename only of
// another user's file, whose owner cannot be kept either. The read decides by this whether it takes
// the lock for the write; the write goes in place at once by it, and also when replacing fails for
// one of these reasons all the same (root without the capabilities, say).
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

std::unexpected<ConfigFileError> replaced(const std::string& path) {
    return std::unexpected(ConfigFileError::config(ConfigError(ConfigError::Kind::ReplacedDuringRun, path)));
}

// Whether the file open as `fd` is the regular file `file` (the same device and inode).
bool is_file(int fd, const struct stat& file) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == file.st_dev &&
           st.st_ino == file.st_ino;
}

// Where `path` (its symbolic links followed as the write follows them) leads, seen from the file
// open as `fd`: to that file, to another file or to none (renamed over, removed), or nowhere known
// because it cannot be looked up for lack of permission (a directory on the way no longer
// searchable).
enum class NameLeads { ToFile, Elsewhere, Unknown };

NameLeads where_name_leads(const std::string& path, int fd) {
    const auto target = resolve_target(path);
    if (!target && refused(target.error())) return NameLeads::Unknown;
    return target && target->existing && is_file(fd, *target->existing) ? NameLeads::ToFile
                                                                        : NameLeads::Elsewhere;
}

// Whether `path` still names the file open as `fd`. A name that leads elsewhere fails with
// `ReplacedDuringRun`; one that cannot be looked up, with the access error, as the start of a write
// does.
std::expected<void, ConfigFileError> check_names_file(const std::string& path, int fd) {
    switch (where_name_leads(path, fd)) {
        case NameLeads::ToFile:
            return {};
        case NameLeads::Unknown:
            return std::unexpected(ConfigFileError::access(path));
        case NameLeads::Elsewhere:
            break;
    }
    return replaced(path);
}

// The in-place rewrite of the file open as `fd`, under its exclusive lock: the old text read from
// the start, then the check that `path` still names the file (just before the first byte goes in,
// so that the read does not widen the window), then the new text written over the old (see
// `overwrite`). A file that may be written but not read has no old text to put back; a file too big
// to hold (ENOMEM) is not written without its old text, and fails the write untouched. Once the new
// text is in and flushed, the name is looked at once more: a rename or a removal in the moment
// between the check and the write has left the edit in the file that the name no longer leads to,
// and the write fails with `ReplacedDuringWrite` to say so. (A name that cannot be looked up then
// says nothing either way: the edit stays, as written to the file the name led to at the check.)
std::expected<void, ConfigFileError> overwrite_from_start(int fd, const std::string& text,
                                                          const std::string& path,
                                                          const WriteFaults* faults) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail_with(errno, path);
    using OldText = std::expected<orv_kestro_types::WipingText, int>;
    const auto old = faults && faults->old_text_error ? OldText(std::unexpected(*faults->old_text_error))
                                                      : orv_types::fs::in_place::read_rest(fd);
    if (!old && old.error() == ENOMEM)
        return std::unexpected(ConfigFileError::config(ConfigError(ConfigError::Kind::WriteFailed, path)));
    if (auto named = check_names_file(path, fd); !named) return named;
    if (faults && faults->after_name_check) faults->after_name_check();
    const auto old_text = old ? std::optional<std::string_view>(old->expose()) : std::nullopt;
    if (const int error = orv_types::fs::in_place::overwrite(fd, old_text, text); error != 0)
        return fail_with(error, path);
    if (where_name_leads(path, fd) == NameLeads::Elsewhere)
        return std::unexpected(
            ConfigFileError::config(ConfigError(ConfigError::Kind::ReplacedDuringWrite, path)));
    return {};
}

// The in-place rewrite through a file held open under its exclusive lock (by the read, or by
// `rewrite_in_place`); closing it lets the lock go.
std::expected<void, ConfigFileError> rewrite_held(HeldFile& held, const std::string& text,
                                                  const std::string& path, const WriteFaults* faults) {
    auto written = overwrite_from_start(held.fd(), text, path, faults);
    const int closed = held.close();
    if (!written) return written;
    if (closed != 0) return fail_with(closed, path);
    return {};
}

// How the file of an in-place write is opened by its name, once the name was resolved to a regular
// file: never through a symbolic link now at its end, and without blocking or taking a terminal, so
// that a name changed in between to lead to a FIFO or a device (a terminal line) cannot hold the
// open or make the run its terminal's. What was opened is then checked before anything is read.
constexpr int kInPlaceOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The plain write: the existing file `target` rewritten where it is, so it keeps its inode, mode
// and owner. Writers take turns through an exclusive advisory lock on the file (flock), so two runs
// at once never mix their texts; a lock held elsewhere for longer than the wait limit fails the
// write with the file untouched. (A run whose read foresaw this write holds the lock since before
// its read and writes through `rewrite_held` at once.) The file is opened by its name here, and the
// name may have been changed since it was resolved: unless the open gives the regular file that the
// name led to then (a symbolic link now at the end of the path, another file, a device), nothing is
// read or written and the write fails with `ReplacedDuringRun`. The name may also be renamed over
// or removed while the lock is waited for: `rewrite_held` writes only when the name still leads to
// the file. The new text is written over the old from the start and the file cut to its length
// only once it is all in. A failure part way (a full disk, a file size limit) puts back the old
// bytes that were overwritten and the old length, as far as the file system lets it; a file that
// may be written but not read has no old text to put back.
std::expected<void, ConfigFileError> rewrite_in_place(const Target& target, const std::string& text,
                                                      const std::string& path, const WriteFaults* faults) {
    if (faults && faults->before_open) faults->before_open();
    int fd = ::open(target.path.c_str(), O_RDWR | kInPlaceOpen);
    if (fd < 0 && errno == EACCES) fd = ::open(target.path.c_str(), O_WRONLY | kInPlaceOpen);
    if (fd < 0) return errno == ELOOP ? replaced(path) : fail_with(errno, path);
    HeldFile held(fd);
    if (!is_file(fd, *target.existing)) return replaced(path);
    if (const int error = lock_config_file(fd, true, faults); error != 0) return fail_with(error, path);
    return rewrite_held(held, text, path, faults);
}

// The temporary file of a replacing write, beside the file it replaces: created exclusively, never
// through a link and private to its owner, through a descriptor of the directory, and removed
// through that descriptor unless it was renamed over the file (on every failure, or when it is
// dropped). So a directory renamed during the write keeps no copy of the new text: the rename goes
// by the names, and fails then, and the removal finds the file wherever the directory went.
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

}  // namespace

bool write_config_pretty(const KeyvoraConfig& config, std::string& out) {
    try {
        Json root = Json::object();
        Json clusters = Json::array();
        for (const auto& block : config.clusters) {
            Json b = Json::object();
            b["type"] = block.type;
            b["cluster"] = to_json(block.cluster);
            clusters.push_back(std::move(b));
        }
        root["clusters"] = std::move(clusters);
        if (config.options) {
            Json options = Json::object();
            put(options, "validate_cluster_connection_at_init",
                config.options->validate_cluster_connection_at_init);
            root["options"] = std::move(options);
        }
        if (config.logging) write_log_details(*config.logging, root["logging"]);
        out = root.dump(2);
        return true;
    } catch (...) {
        return false;  // invalid UTF-8 in a text, or out of memory
    }
}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int HeldFile::close() noexcept {
    if (fd_ < 0) return 0;
    const int error = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return error;
}

int lock_config_file(int fd, bool exclusive, const WriteFaults* faults) {
    namespace in_place = orv_types::fs::in_place;
    const auto mode = exclusive ? in_place::LockMode::Exclusive : in_place::LockMode::Shared;
    if (!faults) return in_place::lock(fd, mode, in_place::kLockWaitLimit);
    return in_place::lock(fd, mode, faults->lock_wait.value_or(in_place::kLockWaitLimit), faults->lock_busy);
}

int open_for_in_place_write(const std::string& path, int read_fd) {
    struct stat read {};
    if (::fstat(read_fd, &read) != 0 || !S_ISREG(read.st_mode)) return -1;
    auto target = resolve_target(path);
    if (!target || !target->existing || target->existing->st_dev != read.st_dev ||
        target->existing->st_ino != read.st_ino || !in_place_expected(*target, directory_of(target->path)))
        return -1;
    const int fd = ::open(target->path.c_str(), O_RDWR | kInPlaceOpen);
    if (fd < 0) return -1;  // not writable: the write fails as it would anyway
    if (!is_file(fd, read)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::expected<void, ConfigFileError> write_config(const std::string& path, const KeyvoraConfig& config,
                                                  const WriteFaults* faults, HeldFile* held) {
    std::string text;
    if (!write_config_pretty(config, text))
        return std::unexpected(
            ConfigFileError::config(ConfigError(ConfigError::Kind::ConvertToString, path)));
    // The read took the file for this write. Another file renamed over the name since, or the name
    // removed, would leave the edit where the name does not lead: nothing is written then.
    if (held && held->fd() >= 0) return rewrite_held(*held, text, path, faults);

    auto target = resolve_target(path);
    if (!target) return fail_with(target.error(), path);
    if (target->existing) {
        // Only a regular file is replaced; the write must be allowed on the file itself, as an
        // in-place write would require, not just on its directory.
        if (!S_ISREG(target->existing->st_mode)) return fail_with(EISDIR, path);
        int probe = ::open(target->path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) return fail_with(errno, path);
        ::close(probe);
    }

    const auto slash = target->path.rfind('/');
    const std::string dir = directory_of(target->path);
    const std::string base = slash == std::string::npos ? target->path : target->path.substr(slash + 1);
    // A file known by several names, or one that may be written but not replaced, is rewritten in
    // place, which is all the edit needs; so is one whose replacement below is refused.
    auto in_place = [&] { return rewrite_in_place(*target, text, path, faults); };
    if (target->existing && in_place_expected(*target, dir)) return in_place();
    Temporary temp;
    if (const int err = temp.create(dir, base); err != 0) {
        if (target->existing && refused(err)) return in_place();
        return fail_with(err, path);
    }
    const int fd = temp.fd();
    const mode_t mode = target->existing ? (target->existing->st_mode & 07777) : creation_mode();
    if (target->existing) {
        struct stat own {};
        if (::fstat(fd, &own) != 0) return fail_with(errno, path);
        // Keep the owner; a user who may not give the file to its owner writes it in place.
        if ((own.st_uid != target->existing->st_uid || own.st_gid != target->existing->st_gid) &&
            ::fchown(fd, target->existing->st_uid, target->existing->st_gid) != 0) {
            int err = errno;
            temp.remove();
            if (refused(err)) return in_place();
            return fail_with(err, path);
        }
    }
    if (::fchmod(fd, mode) != 0) return fail_with(errno, path);
    if (const int error = orv_types::fs::in_place::write_all(fd, text, 0); error != 0)
        return fail_with(error, path);
    if (::fsync(fd) != 0) return fail_with(errno, path);
    if (const int err = temp.close(); err != 0) return fail_with(err, path);
    if (faults && faults->before_rename && !faults->before_rename()) return fail_with(EIO, path);
    if (const int err = temp.rename_to(target->path); err != 0) {
        temp.remove();
        if (target->existing && refused(err)) return in_place();
        return fail_with(err, path);
    }
    // Make the rename itself durable; a failure here no longer endangers the file's contents.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace configure
