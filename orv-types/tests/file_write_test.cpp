#include "orv_types/file_write.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orv_kestro_test_util/file_lock_holder.hpp"
#include "orv_kestro_test_util/other_user.hpp"
#include "orv_types/fs.hpp"

namespace orv_types::fs::file_write {
namespace {

namespace stdfs = std::filesystem;

const char* name_of(Policy policy) {
    return policy == Policy::OwnerOnly ? "owner only" : "keep mode and owner";
}

constexpr Policy kPolicies[] = {Policy::KeepModeAndOwner, Policy::OwnerOnly};

/// Runs `body` in a child process, as the unprivileged user when the tests run as root and
/// `unprivileged` (so that a folder's permissions bind it), and gives what it returned (0 to 99), or
/// -1.
int in_child(const std::function<int()>& body, bool unprivileged) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (unprivileged && !orv_kestro_test_util::become_other_user()) ::_exit(126);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

/// The folder the tests' own folders go under: the system's temporary directory, or, when the tests
/// run as root and the unprivileged user cannot reach it (a TMPDIR of mode 0700), the first of /tmp
/// and /var/tmp that user can; empty when none can (a test that needs it says so).
const stdfs::path& scratch_parent() {
    static const stdfs::path parent = [] {
        const stdfs::path candidates[] = {stdfs::temp_directory_path(), "/tmp", "/var/tmp"};
        for (const auto& candidate : candidates)
            if (in_child([&] { return ::access(candidate.c_str(), X_OK) == 0 ? 0 : 1; }, true) == 0)
                return candidate;
        return stdfs::path();
    }();
    return parent;
}

/// What a test that acts as another user needs, when `scratch_parent` found nothing.
std::string no_scratch_parent() {
    return "these tests act as the user nobody and need a temporary folder that user can search: "
           "TMPDIR (" +
           stdfs::temp_directory_path().string() + "), /tmp and /var/tmp are not";
}

/// A folder of the test's own under `scratch_parent` (searchable by all, so that a child process of
/// another user reaches it), removed afterwards.
struct TempDir {
    stdfs::path path;
    TempDir() : TempDir(scratch_parent().empty() ? stdfs::temp_directory_path() : scratch_parent()) {}
    explicit TempDir(const stdfs::path& parent) {
        std::string tmpl = (parent / "orv_file_write_test_XXXXXX").string();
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
    ASSERT_FALSE(scratch_parent().empty()) << no_scratch_parent();
    for (const Policy policy : kPolicies) {
        SCOPED_TRACE(name_of(policy));
        TempDir dir;
        const stdfs::path file = row_file(dir.path, "d", old, true), folder = file.parent_path();
        const auto [uid, gid] = orv_kestro_test_util::other_user();
        for (const auto& p : {folder, file}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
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

/// Runs `body` in a child process as `in_child` does, and gives the text it returned, or what
/// ended the child otherwise.
std::string in_child_report(const std::function<std::string()>& body, bool unprivileged) {
    const auto ran = orv_kestro_test_util::report_from_child(
        [&](std::string& report) {
            report = body();
            return 0;
        },
        unprivileged);
    if (ran.status < 0) return "no child";
    if (!ran.exited_with(0)) return "child ended with status " + std::to_string(ran.status);
    return ran.report;
}

const char* name_of(Outcome outcome) {
    switch (outcome) {
        case Outcome::Done:
            return "Done";
        case Outcome::Failed:
            return "Failed";
        case Outcome::NotRegular:
            return "NotRegular";
        case Outcome::Replaced:
            return "Replaced";
        case Outcome::NameUnknown:
            return "NameUnknown";
        case Outcome::ReplacedDuringWrite:
            return "ReplacedDuringWrite";
        case Outcome::OldTooBig:
            return "OldTooBig";
        case Outcome::TemporaryLeft:
            return "TemporaryLeft";
    }
    return "?";
}

// A locked read whose name is renamed over between its resolution and its open (another save
// replacing the file) reads what the name leads to then, whether the file has one name or several;
// as often as `kNameAttempts` times in a row, after which it fails with `Replaced`. A name removed
// there reads as a missing file.
TEST(FileWrite, ALockedReadThatMeetsARenameReadsWhatTheNameLeadsToNow) {
    const std::string old = "{\"old\":1}", fresh = "{\"fresh\":";
    const struct {
        const char* name;
        bool hard_link;
        int renames;  // how many attempts in a row meet a rename
        bool removed;
    } rows[] = {
        {"one name, renamed over once", false, 1, false},
        {"two names, renamed over once", true, 1, false},
        {"renamed over at every attempt but the last", false, kNameAttempts - 1, false},
        {"renamed over at every attempt", true, kNameAttempts + 5, false},
        {"removed", false, 1, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const stdfs::path file = row_file(dir.path, "d", old, row.hard_link), folder = file.parent_path();
        int calls = 0;
        WriteFaults faults;
        faults.before_read_open = [&] {
            if (++calls > row.renames) return;
            if (row.removed) {
                stdfs::remove(file);
                return;
            }
            std::ofstream(folder / "swap") << fresh << calls << "}";
            stdfs::rename(folder / "swap", file);
        };
        const auto read = read_locked(file.string(), &faults);
        if (row.removed) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().outcome, Outcome::Failed);
            EXPECT_EQ(read.error().error, ENOENT);
        } else if (row.renames < kNameAttempts) {
            ASSERT_TRUE(read.has_value()) << name_of(read.error().outcome);
            EXPECT_EQ(read->expose(), fresh + std::to_string(row.renames) + "}");
            EXPECT_EQ(calls, row.renames + 1);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().outcome, Outcome::Replaced);
            EXPECT_EQ(calls, kNameAttempts);
        }
    }
}

// Loads beside saves that replace the file (a second thread renaming whole new files over the
// name) never fail and never read anything but a whole text.
TEST(FileWrite, LockedReadsBesideReplacingWritesNeverFail) {
    TempDir dir;
    const std::string texts[] = {std::string(300, 'a'), std::string(200, 'b')};
    const stdfs::path file = row_file(dir.path, "d", texts[0], false);
    std::atomic<bool> done{false};
    int write_failures = 0;
    std::thread saver([&] {
        for (int i = 0; i < 300; ++i)
            write_failures += !write_file(file.string(), texts[i % 2], Policy::OwnerOnly);
        done = true;
    });
    int reads = 0, failures = 0, torn = 0;
    while (!done) {
        const auto read = read_locked(file.string());
        ++reads;
        if (!read) {
            ++failures;
        } else if (read->expose() != texts[0] && read->expose() != texts[1]) {
            ++torn;
        }
    }
    saver.join();
    EXPECT_EQ(write_failures, 0);
    EXPECT_EQ(failures, 0) << "of " << reads << " reads";
    EXPECT_EQ(torn, 0);
}

// A private file with two names is rewritten in place whatever state its owner-only lock file is
// in: one that cannot be made (a folder that may not be written), one of another user (root's, as
// a run as root may leave), a dangling symbolic link or a file others may open at its name, or the
// usable lock file. Two writers and three readers at once (as the unprivileged user, whom the
// folder's permissions bind) never read anything but one writer's whole text: where no lock file
// can be used, writers and readers take the lock of the file itself.
TEST(FileWrite, ALinkedPrivateFileIsNeverReadTornWhateverStateItsLockFileIsIn) {
    ASSERT_FALSE(scratch_parent().empty()) << no_scratch_parent();
    // Texts of several lengths: a read between a longer text's overwrite and the cut to its length
    // would show its start over the old tail.
    const std::string texts[] = {std::string(400, 'a'), std::string(250, 'b'), std::string(330, 'c'),
                                 std::string(180, 'd')};
    const char* states[] = {"folder not writable", "root's lock file", "dangling symbolic link",
                            "lock file others may open", "usable lock file"};
    for (const std::string state : states) {
        SCOPED_TRACE(state);
        if (state == "root's lock file" && ::geteuid() != 0) continue;  // only root can leave one
        TempDir dir;
        const stdfs::path file = row_file(dir.path, "d", texts[0], true), folder = file.parent_path();
        const stdfs::path lock = folder / lock_file_name("f.json");
        const auto [uid, gid] = orv_kestro_test_util::other_user();
        for (const auto& p : {folder, file}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        if (state == "root's lock file" || state == "lock file others may open") {
            std::ofstream(lock).close();
            ASSERT_EQ(::chmod(lock.c_str(), state == "root's lock file" ? 0600 : 0644), 0);
            if (state != "root's lock file") {
                ASSERT_EQ(::chown(lock.c_str(), uid, gid), 0);
            }
        } else if (state == "dangling symbolic link") {
            stdfs::create_symlink("nowhere", lock);
        }
        if (state == "folder not writable") {
            ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
        }
        const std::string report = in_child_report(
            [&] {
                std::atomic<int> writing{2}, torn{0}, failed{0}, reads{0};
                auto writer = [&](int w) {
                    for (int i = 0; i < 150; ++i)
                        failed += !write_file(file.string(), texts[2 * w + i % 2], Policy::OwnerOnly);
                    --writing;
                };
                auto reader = [&] {
                    while (writing > 0) {
                        const auto read = read_locked(file.string());
                        ++reads;
                        if (!read) {
                            ++failed;
                        } else if (std::find(std::begin(texts), std::end(texts), read->expose()) ==
                                   std::end(texts)) {
                            ++torn;
                        }
                    }
                };
                std::vector<std::thread> threads;
                for (int w = 0; w < 2; ++w) threads.emplace_back(writer, w);
                for (int r = 0; r < 3; ++r) threads.emplace_back(reader);
                for (auto& t : threads) t.join();
                return "torn " + std::to_string(torn) + ", failed " + std::to_string(failed) +
                       (reads > 0 ? "" : ", no read");
            },
            true);
        EXPECT_EQ(report, "torn 0, failed 0");
        ::chmod(folder.c_str(), 0755);
        struct stat st {};
        if (state == "folder not writable") {
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(lock)));
        } else if (state == "usable lock file") {
            ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, uid);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        } else if (state == "dangling symbolic link") {
            EXPECT_TRUE(stdfs::is_symlink(lock));
        } else {
            ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, state == "root's lock file" ? 0u : uid);
        }
    }
}

// Root's in-place write of another user's private file with two names makes the lock file that
// user's own (0600), so that the user's later writers and readers use it too, and are not left to
// lock the file itself for good: a user's write waits for that lock held by another of theirs.
TEST(FileWrite, RootMakesTheLockFileOfAnotherUsersFileThatUsersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_FALSE(scratch_parent().empty()) << no_scratch_parent();
    TempDir dir;
    const stdfs::path file = row_file(dir.path, "d", "{\"old\":1}", true), folder = file.parent_path();
    const stdfs::path lock = folder / lock_file_name("f.json");
    const auto [uid, gid] = orv_kestro_test_util::other_user();
    for (const auto& p : {folder, file}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_TRUE(write_file(file.string(), "{\"root\":2}", Policy::OwnerOnly));
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    orv_kestro_test_util::FileLockHolder holder(lock.string(), LOCK_EX);
    ASSERT_TRUE(holder.held());
    const int code = in_child(
        [&] {
            WriteFaults faults;
            faults.lock_wait = std::chrono::milliseconds(0);
            const Result r = write_file(file.string(), "{\"user\":3}", Policy::OwnerOnly, &faults);
            return r.outcome == Outcome::Failed && r.error == EWOULDBLOCK ? 0 : 1;
        },
        true);
    EXPECT_EQ(code, 0) << "the user's write did not wait for the lock file";
    EXPECT_EQ(slurp(file), "{\"root\":2}");
}

// A write killed at any point (a child process that kills itself at each fault point) leaves no
// named temporary file: a replacing write's temporary has no name until just before its rename,
// and an in-place write makes none. What stays is the file's names, the old text, and for a
// private file written in place its lock file.
TEST(FileWrite, AWriteKilledAtAnyPointLeavesNoNamedTemporary) {
    {
        TempDir probe;
        const Fd unnamed(::open(probe.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!unnamed) GTEST_SKIP() << "the file system of " << probe.path << " refuses unnamed files";
    }
    using Set = std::function<void(WriteFaults&, const std::function<void()>&)>;
    const struct {
        const char* name;
        bool hard_link;
        Set set;
    } points[] = {
        {"half of the bytes in", false,
         [](WriteFaults& f, const std::function<void()>& kill) {
             f.after_partial_write = [kill] { return kill(), true; };
         }},
        {"before the rename", false,
         [](WriteFaults& f, const std::function<void()>& kill) {
             f.before_rename = [kill] { return kill(), true; };
         }},
        {"in place: as the file is opened", true,
         [](WriteFaults& f, const std::function<void()>& kill) { f.before_open = kill; }},
        {"in place: after the name check", true,
         [](WriteFaults& f, const std::function<void()>& kill) { f.after_name_check = kill; }},
        {"in place: half of the bytes in", true,
         [](WriteFaults& f, const std::function<void()>& kill) {
             f.after_partial_write = [kill] { return kill(), true; };
         }},
    };
    const std::string old(64, 'o');
    for (const Policy policy : kPolicies) {
        for (const auto& point : points) {
            SCOPED_TRACE(std::string(name_of(policy)) + ", " + point.name);
            TempDir dir;
            const stdfs::path file = row_file(dir.path, "d", old, point.hard_link),
                              folder = file.parent_path();
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                WriteFaults faults;
                point.set(faults, [] { ::kill(::getpid(), SIGKILL); });
                write_file(file.string(), "{\"refreshToken\":\"" + std::string(200, 's') + "\"}", policy,
                           &faults);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            std::vector<std::string> expected = {"f.json"};
            if (point.hard_link) expected.push_back("other.json");
            if (point.hard_link && policy == Policy::OwnerOnly)
                expected.insert(expected.begin(), ".f.json.lock");
            EXPECT_EQ(names_in(folder), expected);
            if (!point.hard_link) {
                EXPECT_EQ(slurp(file), old);
            }
        }
    }
}

// The folder of a replacing write is made unwritable just before the rename (by the unprivileged
// user, whom the permission binds). An unnamed temporary cannot be given its name there, so none is
// left: the private file's write fails with EACCES, and the configuration file is rewritten in
// place, as a file that may be written but not replaced is. A temporary named from the start (where
// the file system refuses unnamed files) can be neither renamed nor removed: the write fails with
// `TemporaryLeft`, naming it, and `Fs::write` (the SDK's) says so in its error. No temporary is ever
// left unreported.
TEST(FileWrite, AFolderMadeUnwritableBeforeTheRenameLeavesNoTemporaryUnreported) {
    ASSERT_FALSE(scratch_parent().empty()) << no_scratch_parent();
    const std::string old = "{\"old\":1}", next = "{\"new\":2}";
    const std::string denied = std::strerror(EACCES);
    const struct {
        Policy policy;
        bool named;
        bool through_fs;  // Fs::write, which reports the error's text
    } rows[] = {
        {Policy::KeepModeAndOwner, false, false}, {Policy::OwnerOnly, false, false},
        {Policy::KeepModeAndOwner, true, false},  {Policy::OwnerOnly, true, false},
        {Policy::OwnerOnly, false, true},         {Policy::OwnerOnly, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name_of(row.policy)) +
                     (row.named ? ", named temporary" : ", unnamed temporary") +
                     (row.through_fs ? ", through Fs" : ""));
        TempDir dir;
        const stdfs::path file = row_file(dir.path, "d", old, false), folder = file.parent_path();
        const auto [uid, gid] = orv_kestro_test_util::other_user();
        for (const auto& p : {folder, file}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
        // The child's report: what the write gave, then the temporary it named.
        const std::string report = in_child_report(
            [&] {
                WriteFaults faults;
                faults.named_temporary = row.named;
                faults.before_rename = [&] { return ::chmod(folder.c_str(), 0555) == 0; };
                if (row.through_fs) {
                    const auto written = Fs().with_write_faults(faults).write(file.string(), next);
                    return (written ? std::string("written") : written.error().display()) + "\n";
                }
                const Result r = write_file(file.string(), next, row.policy, &faults);
                return std::string(name_of(r.outcome)) + " " + std::strerror(r.error) + "\n" + r.temporary;
            },
            true);
        ::chmod(folder.c_str(), 0755);
        std::vector<std::string> left = names_in(folder);
        std::erase(left, "f.json");
        const std::string temporary = left.empty() ? "" : (folder / left[0]).string();
        const bool in_place = !row.named && row.policy == Policy::KeepModeAndOwner;
        std::string expected;
        if (row.through_fs) {
            expected = denied + " (os error 13)" +
                       (row.named ? "; its temporary file " + temporary +
                                        ", which holds the new contents, could "
                                        "not be removed"
                                  : "") +
                       "\n";
        } else if (row.named) {
            expected = "TemporaryLeft " + denied + "\n" + temporary;
        } else {
            expected = in_place ? "Done " + std::string(std::strerror(0)) + "\n" : "Failed " + denied + "\n";
        }
        EXPECT_EQ(report, expected);
        EXPECT_EQ(left.size(), row.named ? 1u : 0u) << "a temporary left unreported";
        if (row.named && !left.empty()) {
            EXPECT_EQ(slurp(temporary), next);
        }
        EXPECT_EQ(slurp(file), in_place ? next : old);
    }
}

/// A thread of this process blocked opening the FIFO at `path` for reading (or for writing), which
/// only an open of the FIFO's other end releases: whether it was released tells whether anything
/// opened the FIFO that way meanwhile.
class FifoWaiter {
public:
    FifoWaiter(const stdfs::path& path, bool reading)
        : thread_([this, path, reading] {
              tid_ = ::gettid();
              const int fd = ::open(path.c_str(), (reading ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
              opened_ = true;
              if (fd >= 0) ::close(fd);
          }) {}
    FifoWaiter(const FifoWaiter&) = delete;
    FifoWaiter& operator=(const FifoWaiter&) = delete;
    ~FifoWaiter() {
        if (thread_.joinable()) release(at_);
    }

    /// Waits until the thread sleeps in its open (its state 'S', in the openat call).
    bool wait_until_blocked() {
        for (int i = 0; i < 100000; ++i) {
            if (blocked()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }
    /// Whether the thread's open returned. A thread woken without a partner (a close of the FIFO
    /// wakes its waiters) sleeps in its open again, and counts as not released.
    bool released() const {
        for (int i = 0; i < 100000; ++i) {
            if (opened_) return true;
            if (blocked()) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
    /// Opens the FIFO, now at `path`, both ways, which releases the thread, and waits for it.
    void release(const stdfs::path& path) {
        at_ = path;
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        thread_.join();
    }

private:
    bool blocked() const {
        const pid_t tid = tid_;
        if (tid == 0 || opened_) return false;
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        std::ifstream stat_file(task + "/stat"), syscall_file(task + "/syscall");
        const std::string stat{std::istreambuf_iterator<char>(stat_file), {}};
        std::string call;
        syscall_file >> call;
        const auto paren = stat.rfind(')');
        return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S' &&
               call == std::to_string(SYS_openat);
    }

    std::atomic<pid_t> tid_{0};
    std::atomic<bool> opened_{false};
    stdfs::path at_;
    std::thread thread_;
};

// A FIFO at a name that the writer or the locked reader opens is never opened, for reading or for
// writing: a thread that waits to open it the other way is never released. The FIFO is renamed over
// the name at the moment of the open (an in-place write's, a locked read's, the tool's read that
// takes a file for its in-place write), or put at the lock file's name beforehand (an in-place
// write and a locked read of a private file with two names, which then lock the file itself).
TEST(FileWrite, AFifoAtANameThatIsOpenedIsNeverOpened) {
    const std::string old = "{\"old\":1}", next = "{\"new\":2}";
    enum class Op { Write, Read, ToolRead };
    const struct {
        const char* name;
        Op op;
        Policy policy;
        bool at_lock_file;
    } rows[] = {
        {"in-place write, keep mode and owner", Op::Write, Policy::KeepModeAndOwner, false},
        {"in-place write, owner only", Op::Write, Policy::OwnerOnly, false},
        {"locked read", Op::Read, Policy::OwnerOnly, false},
        {"the tool's read for an in-place write", Op::ToolRead, Policy::KeepModeAndOwner, false},
        {"in-place write, FIFO at the lock file's name", Op::Write, Policy::OwnerOnly, true},
        {"locked read, FIFO at the lock file's name", Op::Read, Policy::OwnerOnly, true},
    };
    for (const auto& row : rows) {
        for (const bool reading : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (reading ? ", a reader waits" : ", a writer waits"));
            TempDir dir;
            const stdfs::path file = row_file(dir.path, "d", old, true), folder = file.parent_path();
            const stdfs::path fifo_at = row.at_lock_file ? folder / lock_file_name("f.json") : file;
            std::unique_ptr<FifoWaiter> waiter;
            auto put_fifo = [&] {
                if (waiter) return;
                const stdfs::path swap = folder / "swap";
                ASSERT_EQ(::mkfifo(swap.c_str(), 0666), 0);
                waiter = std::make_unique<FifoWaiter>(swap, reading);
                ASSERT_TRUE(waiter->wait_until_blocked());
                stdfs::rename(swap, fifo_at);
            };
            WriteFaults faults;
            if (row.at_lock_file) {
                put_fifo();
            } else {
                faults.before_open = put_fifo;
                faults.before_read_open = put_fifo;
            }
            std::string outcome;
            if (row.op == Op::Write) {
                outcome = name_of(write_file(file.string(), next, row.policy, &faults).outcome);
            } else if (row.op == Op::Read) {
                const auto read = read_locked(file.string(), &faults);
                outcome = read ? std::string(read->expose()) : name_of(read.error().outcome);
            } else {
                const Fd read_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
                const auto opened = open_for_in_place_write(file.string(), read_fd.get(), &faults);
                outcome = opened ? "opened" : name_of(opened.error());
            }
            ASSERT_TRUE(waiter);
            EXPECT_FALSE(waiter->released()) << "the FIFO was opened";
            waiter->release(fifo_at);
            const bool written = row.at_lock_file && row.op == Op::Write;
            if (row.at_lock_file) {
                EXPECT_EQ(outcome, written ? "Done" : old);
            } else {
                EXPECT_EQ(outcome, row.op == Op::Read ? "NotRegular" : "Replaced");
            }
            EXPECT_EQ(slurp(folder / "other.json"), written ? next : old);
            EXPECT_TRUE(stdfs::is_fifo(fifo_at));
        }
    }
}

// The mode of a new file comes from the umask, read without setting it: threads that create files
// all the while a writer creates new ones never get a mode the umask forbids, nor does the writer.
TEST(FileWrite, ThreadsCreatingFilesWhileTheWriterCreatesOnesKeepTheUmask) {
    // In memory where the machine has such a folder: files are made there in microseconds, so many
    // are made during each write.
    std::error_code ignored;
    const bool in_memory = stdfs::is_directory("/dev/shm", ignored) && ::access("/dev/shm", W_OK | X_OK) == 0;
    TempDir dir(in_memory ? stdfs::path("/dev/shm") : stdfs::temp_directory_path());
    const mode_t old_mask = ::umask(022);
    std::atomic<bool> done{false};
    std::vector<std::thread> creators;
    for (int t = 0; t < 4; ++t) {
        creators.emplace_back([&, t] {
            const std::string base = (dir.path / ("c" + std::to_string(t) + "-")).string();
            for (int i = 0; !done; ++i)
                Fd(::open((base + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
        });
    }
    int written_wrong = 0;
    for (int i = 0; i < 2000; ++i) {
        const stdfs::path p = dir.path / ("w" + std::to_string(i));
        struct stat st {};
        if (!write_file(p.string(), "{}", Policy::KeepModeAndOwner) || ::stat(p.c_str(), &st) != 0 ||
            (st.st_mode & 07777) != 0644)
            ++written_wrong;
    }
    done = true;
    for (auto& t : creators) t.join();
    ::umask(old_mask);
    int created = 0, created_wrong = 0;
    for (const auto& e : stdfs::directory_iterator(dir.path)) {
        if (!e.path().filename().string().starts_with("c")) continue;
        struct stat st {};
        ++created;
        created_wrong += ::stat(e.path().c_str(), &st) != 0 || (st.st_mode & 07777) != 0644;
    }
    EXPECT_EQ(created_wrong, 0) << "of " << created << " files";
    EXPECT_EQ(written_wrong, 0);
}

/// A write in a child process that stops at the hold before its rename, its temporary named from
/// the start (as where the file system refuses unnamed ones), until it is killed there or let go.
class StoppedWrite {
public:
    StoppedWrite(const stdfs::path& file, const std::string& text, Policy policy) {
        int tell[2], go[2];
        if (::pipe(tell) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(tell[0]);
            ::close(go[1]);
            WriteFaults faults;
            faults.named_temporary = true;
            faults.before_rename = [&] {
                char byte = 'h';
                if (::write(tell[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(3);
                return true;
            };
            ::_exit(write_file(file.string(), text, policy, &faults) ? 0 : 1);
        }
        ::close(tell[1]);
        ::close(go[0]);
        told_ = Fd(tell[0]);
        go_ = Fd(go[1]);
    }
    StoppedWrite(const StoppedWrite&) = delete;
    StoppedWrite& operator=(const StoppedWrite&) = delete;
    ~StoppedWrite() {
        if (pid_ > 0) kill();
    }

    /// Waits (30 s at most) until the write stands at its hold: whether it does.
    bool stopped() {
        pollfd p{told_.get(), POLLIN, 0};
        char byte = 0;
        return pid_ > 0 && ::poll(&p, 1, 30000) == 1 && ::read(told_.get(), &byte, 1) == 1 && byte == 'h';
    }
    /// Kills the write where it stands: whether it ended so.
    bool kill() {
        ::kill(pid_, SIGKILL);
        return ended() == SIGKILL + 1000;
    }
    /// Lets the write go on: whether it succeeded.
    bool let_go() {
        const char byte = 'g';
        return ::write(go_.get(), &byte, 1) == 1 && ended() == 0;
    }

private:
    // The exit code, or 1000 and the signal that ended the child; -1 when it cannot be waited for.
    int ended() {
        int status = 0;
        const bool waited = ::waitpid(pid_, &status, 0) == pid_;
        pid_ = -1;
        if (!waited) return -1;
        return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
    }
    pid_t pid_ = -1;
    Fd told_, go_;
};

// Saves of a file killed after their temporaries were named (child processes stopped at the hold
// before the rename, then killed) leave those temporaries, with the new text in them. The next
// save that succeeds removes them, whether its own temporary is unnamed, named or it goes in place
// (the file given a second name). It leaves what it cannot be sure a killed save left: the
// temporary of a live save (stopped there too, and let go afterwards, when its save lands), and at
// temporaries' names a file of another user, a FIFO (never opened: a thread waiting to open its
// other end is not released) and a symbolic link (never followed: what it names stays).
TEST(FileWrite, ASaveRemovesWhatKilledSavesOfTheFileLeftAndNothingElse) {
    const std::string old = "{\"old\":1}", killed = "{\"killed\":2}", next = "{\"next\":3}",
                      live = "{\"live\":4}";
    const char* nexts[] = {"unnamed", "named", "in place"};
    for (const Policy policy : kPolicies) {
        for (const std::string how : nexts) {
            SCOPED_TRACE(std::string(name_of(policy)) + ", the next save " + how);
            TempDir dir;
            const stdfs::path file = row_file(dir.path, "d", old, false), folder = file.parent_path();
            // Four saves killed at the hold: each leaves its temporary.
            std::vector<std::string> left;
            for (int i = 0; i < 4; ++i) {
                const auto before = names_in(folder);
                StoppedWrite write(file, killed, policy);
                ASSERT_TRUE(write.stopped());
                ASSERT_TRUE(write.kill());
                std::vector<std::string> now = names_in(folder);
                std::erase_if(now, [&](const std::string& n) { return std::ranges::count(before, n) != 0; });
                ASSERT_EQ(now.size(), 1u) << "one temporary left by each killed save";
                EXPECT_EQ(slurp(folder / now[0]), killed);
                left.push_back(now[0]);
            }
            EXPECT_EQ(slurp(file), old);
            // The second stays a killed save's where the tests cannot give it to another user.
            const bool as_root = ::geteuid() == 0;
            if (as_root) {
                const auto [uid, gid] = orv_kestro_test_util::other_user();
                ASSERT_EQ(::chown((folder / left[1]).c_str(), uid, gid), 0);
            }
            stdfs::remove(folder / left[2]);
            ASSERT_EQ(::mkfifo((folder / left[2]).c_str(), 0600), 0);
            FifoWaiter waiter(folder / left[2], true);
            ASSERT_TRUE(waiter.wait_until_blocked());
            stdfs::remove(folder / left[3]);
            std::ofstream(dir.path / "named") << "named";
            stdfs::create_symlink(dir.path / "named", folder / left[3]);
            // A save under way, at the same hold.
            const auto before_live = names_in(folder);
            StoppedWrite under_way(file, live, policy);
            ASSERT_TRUE(under_way.stopped());
            std::vector<std::string> live_temporary = names_in(folder);
            std::erase_if(live_temporary,
                          [&](const std::string& n) { return std::ranges::count(before_live, n) != 0; });
            ASSERT_EQ(live_temporary.size(), 1u);

            if (how == "in place") stdfs::create_hard_link(file, folder / "other.json");
            WriteFaults faults;
            faults.named_temporary = how == "named";
            const Result written = write_file(file.string(), next, policy, &faults);
            EXPECT_TRUE(written) << name_of(written.outcome) << " " << std::strerror(written.error);
            EXPECT_EQ(slurp(file), next);
            std::vector<std::string> expected = {"f.json", left[2], left[3], live_temporary[0]};
            if (as_root) expected.push_back(left[1]);
            if (how == "in place") expected.push_back("other.json");
            if (how == "in place" && policy == Policy::OwnerOnly) expected.push_back(".f.json.lock");
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names_in(folder), expected);
            EXPECT_FALSE(waiter.released()) << "the FIFO was opened";
            waiter.release(folder / left[2]);
            EXPECT_TRUE(stdfs::is_symlink(folder / left[3]));
            EXPECT_EQ(slurp(dir.path / "named"), "named");

            // The save under way lands, its temporary renamed over the file.
            EXPECT_TRUE(under_way.let_go());
            EXPECT_EQ(slurp(file), live);
            EXPECT_FALSE(stdfs::exists(folder / live_temporary[0]));
        }
    }
}

// However many saves are killed one after another with their temporaries named, what they leave
// stays within a few names (a save that finds every name of its file's temporaries taken removes
// the ones killed saves left first), and the next save that lands removes it all.
TEST(FileWrite, SavesKilledOneAfterAnotherLeaveAFewTemporariesForTheNextSave) {
    for (const Policy policy : kPolicies) {
        SCOPED_TRACE(name_of(policy));
        TempDir dir;
        const stdfs::path file = row_file(dir.path, "d", "{}", false), folder = file.parent_path();
        std::size_t most = 0;
        for (int i = 0; i < 20; ++i) {
            StoppedWrite write(file, "{\"killed\":" + std::to_string(i) + "}", policy);
            ASSERT_TRUE(write.stopped());
            ASSERT_TRUE(write.kill());
            most = std::max(most, names_in(folder).size() - 1);
        }
        EXPECT_GE(most, 2u);
        EXPECT_LE(most, 8u);
        ASSERT_TRUE(write_file(file.string(), "{\"next\":1}", policy));
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"f.json"});
        EXPECT_EQ(slurp(file), "{\"next\":1}");
    }
}

// Something that is no temporary of the user's at every name a temporary of the file can have
// (FIFOs here, which anyone who may write the folder can make) neither stops a save nor holds it
// up: it takes another name, and leaves them as they are.
TEST(FileWrite, NamesOfTemporariesTakenByOthersNeitherStopASaveNorAreTouched) {
    for (const Policy policy : kPolicies) {
        for (const bool named : {false, true}) {
            SCOPED_TRACE(std::string(name_of(policy)) +
                         (named ? ", named temporary" : ", unnamed temporary"));
            TempDir dir;
            const stdfs::path file = row_file(dir.path, "d", "{}", false), folder = file.parent_path();
            // Saves killed one after another take every name; each is then a FIFO.
            std::vector<std::string> taken;
            for (int i = 0; i < 8; ++i) {
                StoppedWrite write(file, "{\"killed\":1}", policy);
                ASSERT_TRUE(write.stopped());
                ASSERT_TRUE(write.kill());
            }
            for (const std::string& name : names_in(folder)) {
                if (name == "f.json") continue;
                stdfs::remove(folder / name);
                ASSERT_EQ(::mkfifo((folder / name).c_str(), 0600), 0);
                taken.push_back(name);
            }
            ASSERT_EQ(taken.size(), 8u);
            WriteFaults faults;
            faults.named_temporary = named;
            const Result written = write_file(file.string(), "{\"next\":1}", policy, &faults);
            EXPECT_TRUE(written) << name_of(written.outcome) << " " << std::strerror(written.error);
            EXPECT_EQ(slurp(file), "{\"next\":1}");
            taken.push_back("f.json");
            std::sort(taken.begin(), taken.end());
            EXPECT_EQ(names_in(folder), taken);
            for (const std::string& name : taken) {
                if (name != "f.json") {
                    EXPECT_TRUE(stdfs::is_fifo(folder / name)) << name;
                }
            }
        }
    }
}

// A new file is linked straight to its name from its unnamed temporary (where the file system
// allows one): no other name appears in the folder during the save (as inotify reports every name
// made there), so a save killed at any moment leaves nothing but the file, whole, or no file.
// Where something takes the name meanwhile, it is replaced as an existing file is.
TEST(FileWrite, ANewFileIsLinkedStraightToItsName) {
    {
        TempDir probe;
        const Fd unnamed(::open(probe.path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!unnamed) GTEST_SKIP() << "the file system of " << probe.path << " refuses unnamed files";
    }
    for (const Policy policy : kPolicies) {
        for (const bool taken : {false, true}) {
            SCOPED_TRACE(std::string(name_of(policy)) + (taken ? ", the name taken meanwhile" : ""));
            TempDir dir;
            const stdfs::path folder = dir.path / "d", file = folder / "f.json";
            stdfs::create_directory(folder);
            const Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            ASSERT_TRUE(watch);
            ASSERT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
            WriteFaults faults;
            if (taken) {
                faults.before_rename = [&] {
                    std::ofstream(file) << "taken";
                    return true;
                };
            }
            ASSERT_TRUE(write_file(file.string(), "{\"new\":1}", policy, &faults));
            EXPECT_EQ(slurp(file), "{\"new\":1}");
            std::vector<std::string> made;
            alignas(inotify_event) char events[4096];
            for (ssize_t n; (n = ::read(watch.get(), events, sizeof events)) > 0;) {
                for (char* at = events; at < events + n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(at);
                    made.emplace_back(event->len ? event->name : "");
                    at += sizeof(inotify_event) + event->len;
                }
            }
            if (!taken) {
                EXPECT_EQ(made, std::vector<std::string>{"f.json"});
            } else {
                ASSERT_EQ(made.size(), 3u);  // the file taken, then the temporary and its rename
                EXPECT_EQ(made[0], "f.json");
                EXPECT_EQ(made[2], "f.json");
            }
            EXPECT_EQ(names_in(folder), std::vector<std::string>{"f.json"});
        }
    }
}

// Saves of one file from two processes at once, their temporaries named from the start, each
// removing what killed saves left once it has landed: a save never takes the other's temporary
// for a left one (each holds its temporary's lock from its creation on, and makes another when its
// new one was taken from it before that), so every save lands and nothing is left.
TEST(FileWrite, SavesSideBySideNeverTakeEachOthersTemporaries) {
    for (const Policy policy : kPolicies) {
        SCOPED_TRACE(name_of(policy));
        TempDir dir;
        const stdfs::path file = row_file(dir.path, "d", "{}", false), folder = file.parent_path();
        // Two processes started one after the other, then waited for: each exits with its
        // failures (99 at most).
        pid_t savers[2];
        for (int s = 0; s < 2; ++s) {
            savers[s] = ::fork();
            if (savers[s] == 0) {
                WriteFaults faults;
                faults.named_temporary = true;
                int failed = 0;
                for (int i = 0; i < 300; ++i) {
                    // The configuration file's save says `Replaced` when the other's renamed a new
                    // file over the name between its look at the name and its check of the file.
                    const Result r =
                        write_file(file.string(), std::string(100 + i % 7, "ab"[s]), policy, &faults);
                    failed += !r && r.outcome != Outcome::Replaced;
                }
                ::_exit(std::min(failed, 99));
            }
        }
        for (const pid_t pid : savers) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"f.json"});
    }
}

}  // namespace
}  // namespace orv_types::fs::file_write
