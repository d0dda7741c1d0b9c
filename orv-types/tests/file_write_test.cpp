#include "orv_types/file_write.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "orv_kestro_test_util/file_lock_holder.hpp"

namespace orv_types::fs::file_write {
namespace {

namespace stdfs = std::filesystem;

const char* name_of(Policy policy) {
    return policy == Policy::OwnerOnly ? "owner only" : "keep mode and owner";
}

constexpr Policy kPolicies[] = {Policy::KeepModeAndOwner, Policy::OwnerOnly};

/// A folder of the test's own under the system's temporary directory (searchable by all, so that a
/// child process of another user reaches it), removed afterwards.
struct TempDir {
    stdfs::path path;
    TempDir() {
        std::string tmpl = (stdfs::temp_directory_path() / "orv_file_write_test_XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        ::chmod(path.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ignored;
        for (const auto& e : stdfs::recursive_directory_iterator(path, ignored))
            if (e.is_directory(ignored)) ::chmod(e.path().c_str(), 0755);
        stdfs::remove_all(path, ignored);
    }
};

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// The names in a folder, sorted.
std::vector<std::string> names_in(const stdfs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// A folder `sub` in `dir` holding `f.json` with `text` (mode 0644), and a second name `other.json`
/// for the file when `hard_link` (so that a write rewrites it in place).
stdfs::path row_file(const stdfs::path& dir, const std::string& sub, const std::string& text,
                     bool hard_link) {
    const stdfs::path folder = dir / sub;
    stdfs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    const stdfs::path file = folder / "f.json";
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0644);
    if (hard_link) stdfs::create_hard_link(file, folder / "other.json");
    return file;
}

/// Puts a FIFO, a UNIX socket, a symbolic link to a device or a directory at `at`.
void make_special(const std::string& kind, const stdfs::path& at) {
    if (kind == "FIFO") {
        ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
    } else if (kind == "socket") {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(at.string().size(), sizeof addr.sun_path);
        std::strcpy(addr.sun_path, at.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    } else if (kind == "directory") {
        stdfs::create_directory(at);
    } else {
        stdfs::create_symlink(kind, at);  // a device's path
    }
}

/// Runs `body` in a child process, as the user "nobody" when the tests run as root (so that a
/// folder's permissions bind it), and gives what it returned (0 to 99), or -1.
int in_child(const std::function<int()>& body, bool unprivileged) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (unprivileged && ::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            const uid_t uid = pw ? pw->pw_uid : 65534;
            const gid_t gid = pw ? pw->pw_gid : 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        }
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The name of an in-place write is changed as the write opens the file: a symbolic link to an
// endless device or to a sink, a FIFO or another file renamed over it. What was opened is not the
// file the name led to: nothing is read, written or locked (the FIFO never holds the write), and
// the write reports the name replaced; the file's other name keeps its text.
TEST(FileWrite, ANameChangedAsAnInPlaceWriteOpensItIsNeitherReadNorWritten) {
    const std::string old = "{\"old\":1}";
    const char* acts[] = {"/dev/zero", "/dev/null", "FIFO", "another file"};
    for (const Policy policy : kPolicies) {
        for (const std::string act : acts) {
            SCOPED_TRACE(std::string(name_of(policy)) + ", " + act);
            TempDir dir;
            const stdfs::path file = row_file(dir.path, "d", old, true), folder = file.parent_path();
            WriteFaults faults;
            faults.before_open = [&] {
                const stdfs::path swap = folder / "swap";
                if (act == "another file")
                    std::ofstream(swap) << "another";
                else if (act == "FIFO")
                    make_special("FIFO", swap);
                else
                    make_special(act, swap);
                stdfs::rename(swap, file);
            };
            const Result written = write_file(file.string(), "{\"new\":2}", policy, &faults);
            EXPECT_EQ(written.outcome, Outcome::Replaced);
            EXPECT_EQ(slurp(folder / "other.json"), old);
            if (act == "another file") {
                EXPECT_EQ(slurp(file), "another");
            }
            if (act == "FIFO") {
                EXPECT_TRUE(stdfs::is_fifo(file));
            }
        }
    }
}

// Once an in-place write has found that the name still leads to the file, the name is renamed over
// or removed before the first byte goes in: the bytes are in the file the name led to (its other
// name shows them), the file now at the name is untouched, and the write says the name moved.
TEST(FileWrite, ANameChangedAfterTheCheckIsReportedOnceTheBytesAreIn) {
    const std::string old = "{\"old\":1}", next = "{\"new\":2}";
    for (const Policy policy : kPolicies) {
        for (const std::string act : {"renamed over", "removed"}) {
            SCOPED_TRACE(std::string(name_of(policy)) + ", " + act);
            TempDir dir;
            const stdfs::path file = row_file(dir.path, "d", old, true), folder = file.parent_path();
            WriteFaults faults;
            faults.after_name_check = [&] {
                if (act == "removed") {
                    stdfs::remove(file);
                } else {
                    std::ofstream(folder / "fresh") << "fresh";
                    stdfs::rename(folder / "fresh", file);
                }
            };
            const Result written = write_file(file.string(), next, policy, &faults);
            EXPECT_EQ(written.outcome, Outcome::ReplacedDuringWrite);
            EXPECT_EQ(slurp(folder / "other.json"), next);
            if (act == "renamed over") {
                EXPECT_EQ(slurp(file), "fresh");
            }
        }
    }
}

// The folder of the name is made unsearchable after the first check (by its owner, the user who
// writes): the second check cannot look the name up, and the write fails with the access outcome
// instead of passing for done, the bytes in the file the name led to.
TEST(FileWrite, ANameThatCannotBeLookedUpAtTheSecondCheckFailsTheWrite) {
    const std::string old = "{\"old\":1}", next = "{\"new\":2}";
    for (const Policy policy : kPolicies) {
        SCOPED_TRACE(name_of(policy));
        TempDir dir;
        const stdfs::path file = row_file(dir.path, "d", old, true), folder = file.parent_path();
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            const uid_t uid = pw ? pw->pw_uid : 65534;
            const gid_t gid = pw ? pw->pw_gid : 65534;
            for (const auto& p : {folder, file}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
        }
        const int code = in_child(
            [&] {
                WriteFaults faults;
                faults.after_name_check = [&] { ::chmod(folder.c_str(), 0); };
                const Result written = write_file(file.string(), next, policy, &faults);
                ::chmod(folder.c_str(), 0755);
                return static_cast<int>(written.outcome) * 10 + (written.error == EACCES ? 1 : 0);
            },
            true);
        EXPECT_EQ(code, static_cast<int>(Outcome::NameUnknown) * 10 + 1);
        EXPECT_EQ(slurp(folder / "other.json"), next);
    }
}

// The folder of a replacing write is renamed before the temporary file replaces the file: the
// rename by the names fails, and the temporary file is removed where the folder went; the folder
// holds only the old file, and no copy of the bytes is left anywhere.
TEST(FileWrite, AFolderRenamedDuringAReplacingWriteKeepsNoTemporaryFile) {
    const std::string old = "{\"old\":1}";
    for (const Policy policy : kPolicies) {
        SCOPED_TRACE(name_of(policy));
        TempDir dir;
        const stdfs::path file = row_file(dir.path, "d", old, false);
        WriteFaults faults;
        faults.before_rename = [&] {
            stdfs::rename(dir.path / "d", dir.path / "moved");
            return true;
        };
        const Result written = write_file(file.string(), "{\"secret\":2}", policy, &faults);
        EXPECT_EQ(written.outcome, Outcome::Failed);
        EXPECT_EQ(written.error, ENOENT);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"moved"});
        EXPECT_EQ(names_in(dir.path / "moved"), std::vector<std::string>{"f.json"});
        EXPECT_EQ(slurp(dir.path / "moved" / "f.json"), old);
    }
}

// A FIFO, a socket, a device (through a symbolic link) or a directory at the name: a write and a
// locked read fail at once, nothing opened for reading or writing (the FIFO would hold either
// open), a directory with EISDIR.
TEST(FileWrite, NonRegularFilesAreNeitherReadNorWritten) {
    for (const std::string kind : {"FIFO", "socket", "/dev/null", "/dev/zero", "directory"}) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const stdfs::path at = dir.path / "f.json";
        make_special(kind, at);
        const int error = kind == "directory" ? EISDIR : 0;
        for (const Policy policy : kPolicies) {
            SCOPED_TRACE(name_of(policy));
            const Result written = write_file(at.string(), "{}", policy);
            EXPECT_EQ(written.outcome, Outcome::NotRegular);
            EXPECT_EQ(written.error, error);
        }
        const auto read = read_locked(at.string());
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().outcome, Outcome::NotRegular);
        EXPECT_EQ(read.error().error, error);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"f.json"});
    }
}

// A lock that another process holds on a hard-linked file itself, through a read-only descriptor
// (as anyone who may read the file can), neither delays nor fails a private file's in-place write
// or its locked read (they wait only for the owner's lock file); the configuration file's in-place
// write, which writers and the tool's reader lock on the file itself, gives up on it at the limit.
TEST(FileWrite, ALockOnTheFileItselfStopsOnlyTheConfigurationFilesWrite) {
    const std::string old = "{\"old\":1}", next = "{\"new\":2}";
    for (const int operation : {LOCK_SH, LOCK_EX}) {
        for (const Policy policy : kPolicies) {
            SCOPED_TRACE(std::string(name_of(policy)) + (operation == LOCK_SH ? ", shared" : ", exclusive"));
            TempDir dir;
            const stdfs::path file = row_file(dir.path, "d", old, true);
            orv_kestro_test_util::FileLockHolder holder(file.string(), operation);
            ASSERT_TRUE(holder.held());
            int busy = 0;
            WriteFaults faults;
            faults.lock_wait = std::chrono::milliseconds(0);
            faults.lock_busy = [&] { ++busy; };
            const Result written = write_file(file.string(), next, policy, &faults);
            if (policy == Policy::OwnerOnly) {
                EXPECT_TRUE(written);
                EXPECT_EQ(busy, 0);
                EXPECT_EQ(slurp(file.parent_path() / "other.json"), next);
                const auto read = read_locked(file.string(), &faults);
                ASSERT_TRUE(read.has_value());
                EXPECT_EQ(read->expose(), next);
                EXPECT_EQ(busy, 0);
            } else {
                EXPECT_EQ(written.outcome, Outcome::Failed);
                EXPECT_EQ(written.error, EWOULDBLOCK);
                EXPECT_EQ(busy, 1);
                EXPECT_EQ(slurp(file), old);
            }
        }
    }
}

// A private file's in-place writers and its locked readers take the owner-only lock file beside
// it, made 0600 by the first in-place write: held by another of the owner's writers past the
// limit, a write and a read fail with EWOULDBLOCK, the file untouched. A lock file that others
// could open (not private, or not the owner's) is not used: a lock on it stops nothing.
TEST(FileWrite, APrivateFilesLockFileIsTheOwnersOnly) {
    const std::string old = "{\"old\":1}", next = "{\"new\":2}";
    TempDir dir;
    const stdfs::path file = row_file(dir.path, "d", old, true), folder = file.parent_path();
    const stdfs::path lock = folder / lock_file_name("f.json");
    ASSERT_TRUE(write_file(file.string(), old, Policy::OwnerOnly));
    ASSERT_TRUE(stdfs::is_regular_file(lock));
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{".f.json.lock", "f.json", "other.json"}));
    int busy = 0;
    WriteFaults faults;
    faults.lock_wait = std::chrono::milliseconds(0);
    faults.lock_busy = [&] { ++busy; };
    {
        orv_kestro_test_util::FileLockHolder holder(lock.string(), LOCK_EX);
        ASSERT_TRUE(holder.held());
        const Result written = write_file(file.string(), next, Policy::OwnerOnly, &faults);
        EXPECT_EQ(written.outcome, Outcome::Failed);
        EXPECT_EQ(written.error, EWOULDBLOCK);
        const auto read = read_locked(file.string(), &faults);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().error, EWOULDBLOCK);
        EXPECT_EQ(busy, 2);
        EXPECT_EQ(slurp(file), old);
    }
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    orv_kestro_test_util::FileLockHolder holder(lock.string(), LOCK_EX);
    ASSERT_TRUE(holder.held());
    EXPECT_TRUE(write_file(file.string(), next, Policy::OwnerOnly, &faults));
    EXPECT_EQ(read_locked(file.string(), &faults).value().expose(), next);
    EXPECT_EQ(busy, 2);
}

// A locked read of a private file that an in-place writer (here another thread, which has written
// the first half of its new bytes over the old) is part way through waits for the writer's lock,
// so it gets the writer's whole bytes, never their start over the old tail.
TEST(FileWrite, ALockedReadNeverSeesHalfAnInPlaceWrite) {
    const std::string old = "{\"accessToken\":\"" + std::string(64, 'a') + "\"}";
    const std::string next = "{\"accessToken\":\"" + std::string(64, 'b') + "\"}";
    TempDir dir;
    const stdfs::path file = row_file(dir.path, "d", old, true);
    std::latch half_in(1), go(1);
    WriteFaults writer_faults;
    writer_faults.after_partial_write = [&] {
        half_in.count_down();
        go.wait();
        return true;
    };
    std::thread writer(
        [&] { EXPECT_TRUE(write_file(file.string(), next, Policy::OwnerOnly, &writer_faults)); });
    half_in.wait();
    int busy = 0;
    WriteFaults reader_faults;
    reader_faults.lock_wait = std::chrono::minutes(1);  // a stalled machine does not end the wait
    reader_faults.lock_busy = [&] {
        if (++busy == 1) go.count_down();
    };
    const auto read = read_locked(file.string(), &reader_faults);
    writer.join();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->expose(), next);
    EXPECT_GE(busy, 1);
}

}  // namespace
}  // namespace orv_types::fs::file_write
