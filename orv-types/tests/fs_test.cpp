#include "orv_types/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "orv_kestro_test_util/file_lock_holder.hpp"
#include "orv_kestro_types/debug.hpp"

// This program's allocation functions refuse what a test's bound forbids.
#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include "orv_kestro_test_util/allocation_limit.hpp"
#undef ORV_ALLOCATION_LIMIT_IMPLEMENTATION

namespace orv_types::fs {
namespace {

using orv_kestro_types::debug::to_string;

/// A private directory under the system's temporary directory, removed afterwards.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orv_fs_test_XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Fs, MapAnswersExactPathsAndCountsReads) {
    const Fs fs = Fs::from_map({{"/home/u/.orv/config", "[default]\nregion = x\n"}});
    EXPECT_EQ(fs.read_to_end("/home/u/.orv/config").value().expose(), "[default]\nregion = x\n");
    const auto missing = fs.read_to_end("/home/u/.orv/config/");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), FsError::Kind::NotFound);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
    const Fs copy = fs;  // shares the store
    ASSERT_TRUE(copy.write("/tmp/x", "abc").has_value());
    EXPECT_EQ(fs.read_to_end("/tmp/x").value().expose(), "abc");
    EXPECT_EQ(fs.map_fs()->reads(), 3u);
    EXPECT_EQ(fs.map_fs()->reads_of("/home/u/.orv/config"), 1u);
    // Contents may be secret: the debug form lists paths only.
    EXPECT_EQ(to_string(Fs::from_map({{"/a", "secret"}})), R"(Fs(Fake(MapFs(["/a"]))))");
    EXPECT_EQ(to_string(Fs()), "Fs(Real)");
}

TEST(Fs, RealAndNamespacedReadAndWriteWholeFiles) {
    TempDir dir;
    const std::string root = dir.path.string();
    std::filesystem::create_directory(dir.path / "sub");
    const Fs real;
    ASSERT_TRUE(real.write(root + "/a", "first, longer").has_value());
    ASSERT_TRUE(real.write(root + "/a", "second").has_value());  // truncates
    EXPECT_EQ(real.read_to_end(root + "/a").value().expose(), "second");
    struct stat st {};
    ASSERT_EQ(::stat((root + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(real.read_to_end(root + "/missing").error().kind(), FsError::Kind::NotFound);
    EXPECT_EQ(real.read_to_end(root + "/sub").error().kind(), FsError::Kind::IsADirectory);
    EXPECT_EQ(real.write(root + "/no/such/dir", "x").error().kind(), FsError::Kind::NotFound);  // no mkdir

    const Fs ns = Fs::from_test_dir(root, "/home/u");
    EXPECT_EQ(ns.read_to_end("/home/u/a").value().expose(), "second");
    ASSERT_TRUE(ns.write("/home/u/sub/b", "bee").has_value());
    EXPECT_EQ(real.read_to_end(root + "/sub/b").value().expose(), "bee");
    // Outside the prefix, a longer name sharing its text, or climbing out: not found.
    for (const char* path : {"/home/other/a", "/home/ua", "/home/u/../u/a", "a"}) {
        const auto r = ns.read_to_end(path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().kind(), FsError::Kind::NotFound) << path;
    }
    EXPECT_EQ(to_string(ns),
              "Fs(Fake(NamespacedFs { real_path: \"" + root + "\", namespaced_to: \"/home/u\" }))");
}

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

// A file known by two names is rewritten in place: both names see the new bytes, and the file ends
// owner-only like a replaced one, whatever mode it had. Beside it stays its owner-only lock file.
TEST(Fs, HardLinkedFileIsRewrittenInPlaceOwnerOnly) {
    for (const mode_t before : {0644u, 0666u, 0604u, 0600u}) {
        SCOPED_TRACE(before);
        TempDir dir;
        const auto file = dir.path / "token.json", other = dir.path / "other.json";
        std::ofstream(file) << "an older and longer token";
        std::filesystem::create_hard_link(file, other);
        ASSERT_EQ(::chmod(file.c_str(), before), 0);
        ASSERT_TRUE(Fs().write(file.string(), "new token").has_value());
        for (const auto& name : {file, other})
            EXPECT_EQ(Fs().read_to_end(name.string()).value().expose(), "new token") << name;
        EXPECT_EQ(std::filesystem::hard_link_count(file), 2u);
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(dir.path / ".token.json.lock"), 0600u);
        EXPECT_EQ(entries_in(dir.path), 3u) << "no temporary";
    }
}

// An in-place write that fails part way puts the old bytes and mode back under both names.
TEST(Fs, FailedInPlaceWritePutsTheOldFileBack) {
    TempDir dir;
    const auto file = dir.path / "token.json", other = dir.path / "other.json";
    const std::string old = "{\"accessToken\":\"old\"}";
    const std::string next(4096, 'n');
    std::ofstream(file) << old;
    std::filesystem::create_hard_link(file, other);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    int calls = 0;
    const Fs fs = Fs().with_write_faults({[&] {
                                              ++calls;
                                              // Half the new bytes are in the file itself by now,
                                              // which nobody else may read any more. (Read past
                                              // the writer's lock, which a read through an Fs
                                              // would wait for.)
                                              EXPECT_EQ(mode_of(other), 0600u);
                                              std::ifstream in(other, std::ios::binary);
                                              const std::string now{std::istreambuf_iterator<char>(in), {}};
                                              EXPECT_EQ(now, next.substr(0, next.size() / 2));
                                              return false;
                                          },
                                          nullptr});
    const auto failed = fs.write(file.string(), next);
    EXPECT_EQ(calls, 1);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_code(), ENOSPC);
    for (const auto& name : {file, other}) EXPECT_EQ(Fs().read_to_end(name.string())->expose(), old) << name;
    EXPECT_EQ(mode_of(file), 0644u);
    EXPECT_EQ(std::filesystem::hard_link_count(file), 2u);
    EXPECT_EQ(entries_in(dir.path), 3u);  // the names and the lock file
}

// Under a file size limit below the old text's length, an in-place write stops where the limit is
// and puts back the bytes it overwrote, so both names keep the whole old text (and mode), also when
// the old text is the longer and reaches past the limit. Runs in a child process, which ignores
// SIGXFSZ as a caller of the write must.
TEST(Fs, InPlaceWriteCutByAFileSizeLimitPutsTheOldBytesBack) {
    constexpr rlim_t kLimit = 1024;
    struct Case {
        const char* name;
        std::size_t old_size;
        std::size_t new_size;
    } cases[] = {
        {"old text longer than the new, both past the limit", 7216, 2048},
        {"new text longer than the old, both past the limit", 3000, 5000},
        {"old text within the limit, the new past it", 600, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto file = dir.path / "token.json", other = dir.path / "other.json";
        std::string old;
        while (old.size() < c.old_size) old += "old " + std::to_string(old.size()) + ' ';
        old.resize(c.old_size);
        const std::string next(c.new_size, 'n');
        std::ofstream(file) << old;
        std::filesystem::create_hard_link(file, other);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        const std::string path = file.string();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const rlimit limit{kLimit, kLimit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR)
                ::_exit(3);
            const auto written = Fs().write(path, next);
            ::_exit(written ? 0 : written.error().os_code() == EFBIG ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 1) << "the write should fail with EFBIG";
        for (const auto& name : {file, other})
            EXPECT_EQ(Fs().read_to_end(name.string()).value().expose(), old) << name;
        EXPECT_EQ(mode_of(file), 0644u);
        EXPECT_EQ(std::filesystem::hard_link_count(file), 2u);
        EXPECT_EQ(entries_in(dir.path), 3u);  // the names and the lock file
    }
}

// An in-place write of a hard-linked file waits for its owner-only lock file, which only another
// of the owner's writers can hold: held past the wait limit, the write fails with the file
// untouched; once it is gone the same write goes through. A lock that another process holds on
// the file itself through a read-only descriptor (as any user who may read it can) stops nothing.
TEST(Fs, InPlaceWriteGivesUpOnlyOnTheOwnersLockHeldPastTheLimit) {
    TempDir dir;
    const auto file = dir.path / "token.json", other = dir.path / "other.json";
    const auto lock = dir.path / ".token.json.lock";
    const std::string old = "{\"accessToken\":\"old\"}";
    std::ofstream(file) << old;
    std::filesystem::create_hard_link(file, other);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    std::ofstream(lock).close();
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    orv_kestro_test_util::FileLockHolder reader(file.string(), LOCK_SH);
    ASSERT_TRUE(reader.held());
    auto holder = std::make_unique<orv_kestro_test_util::FileLockHolder>(lock.string(), LOCK_SH);
    ASSERT_TRUE(holder->held());
    int busy = 0;
    // No wait at all: the lock is found held once, and the limit has passed by then.
    const Fs fs =
        Fs().with_write_faults({.lock_wait = std::chrono::milliseconds(0), .lock_busy = [&] { ++busy; }});
    const auto failed = fs.write(file.string(), "new token");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().os_code(), EWOULDBLOCK);
    EXPECT_EQ(busy, 1);
    for (const auto& name : {file, other}) EXPECT_EQ(Fs().read_to_end(name.string())->expose(), old) << name;
    EXPECT_EQ(mode_of(file), 0644u);

    holder.reset();
    ASSERT_TRUE(fs.write(file.string(), "new token").has_value());
    EXPECT_EQ(busy, 1);
    for (const auto& name : {file, other})
        EXPECT_EQ(Fs().read_to_end(name.string())->expose(), "new token") << name;
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(entries_in(dir.path), 3u);
}

// A locked read of a file that an in-place writer (here another thread, which has written the
// first half of its new bytes over the old) is part way through waits for the writer's lock, so it
// gets the writer's whole bytes, never their start over the old tail; so does a locked read through
// a namespaced file system, which reads the same real file.
TEST(Fs, LockedReadWaitsForAnInPlaceWriterAndGetsItsWholeBytes) {
    TempDir dir;
    const auto file = dir.path / "token.json";
    const std::string texts[] = {"{\"accessToken\":\"" + std::string(64, 'a') + "\"}",
                                 "{\"accessToken\":\"" + std::string(64, 'b') + "\"}",
                                 "{\"accessToken\":\"" + std::string(64, 'c') + "\"}"};
    std::ofstream(file) << texts[0];
    std::filesystem::create_hard_link(file, dir.path / "other.json");
    struct Case {
        const char* name;
        Fs fs;
        std::string path;
    } cases[] = {
        {"real", Fs(), file.string()},
        {"namespaced", Fs::from_test_dir(dir.path.string(), "/home/u"), "/home/u/token.json"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string& next = texts[i + 1];
        std::latch half_in(1), go(1);
        const Fs writer_fs = Fs().with_write_faults({.after_partial_write = [&] {
            half_in.count_down();
            go.wait();
            return true;
        }});
        std::thread writer([&] { EXPECT_TRUE(writer_fs.write(file.string(), next).has_value()); });
        half_in.wait();
        int busy = 0;
        const Fs fs = c.fs.with_write_faults({.lock_wait = std::chrono::minutes(1), .lock_busy = [&] {
                                                  if (++busy == 1) go.count_down();
                                              }});
        const auto read = fs.read_to_end_locked(c.path);
        writer.join();
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(read->expose(), next);
        EXPECT_GE(busy, 1);
    }
}

// A locked read gives up on the owner's lock file held exclusively elsewhere past its limit, with
// EWOULDBLOCK; a shared hold of it (another reader) does not stop it, nor does any lock on the file
// itself. Something that is not a regular file is not read at all: a directory fails as one, and a
// FIFO or a device as not a regular file, at once (neither is opened).
TEST(Fs, LockedReadGivesUpOnlyOnTheOwnersExclusiveLockHeldPastTheLimit) {
    TempDir dir;
    const auto file = dir.path / "token.json", lock = dir.path / ".token.json.lock";
    std::ofstream(file) << "token";
    std::ofstream(lock).close();
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    int busy = 0;
    // No wait at all: the lock is found held once, and the limit has passed by then.
    const Fs fs =
        Fs().with_write_faults({.lock_wait = std::chrono::milliseconds(0), .lock_busy = [&] { ++busy; }});
    {
        orv_kestro_test_util::FileLockHolder holder(lock.string(), LOCK_EX);
        ASSERT_TRUE(holder.held());
        const auto failed = fs.read_to_end_locked(file.string());
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().os_code(), EWOULDBLOCK);
        EXPECT_EQ(busy, 1);
    }
    for (const auto& [held, operation] : {std::pair{lock, LOCK_SH}, {file, LOCK_EX}, {file, LOCK_SH}}) {
        orv_kestro_test_util::FileLockHolder holder(held.string(), operation);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(fs.read_to_end_locked(file.string()).value().expose(), "token");
    }
    EXPECT_EQ(fs.read_to_end_locked(dir.path.string()).error().kind(), FsError::Kind::IsADirectory);
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir.path / "zero");
    for (const char* name : {"fifo", "zero"}) {
        const auto read = fs.read_to_end_locked((dir.path / name).string());
        ASSERT_FALSE(read.has_value()) << name;
        EXPECT_EQ(read.error().display(), "not a regular file") << name;
    }
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(fs.read_to_end_locked(file.string()).value().expose(), "token");
}

// A plain read takes no lock: a lock that another process holds on the file through a read-only
// descriptor, as any user who may read it can, neither stops nor delays it (the lock hook never
// runs), on the real file system and through a namespaced one.
TEST(Fs, ReadIgnoresALockHeldElsewhere) {
    TempDir dir;
    const auto file = dir.path / "config";
    std::ofstream(file) << "[default]\nregion = us-profile\n";
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    struct Case {
        const char* name;
        Fs fs;
        std::string path;
        int lock;
    } cases[] = {
        {"real, exclusive", Fs(), file.string(), LOCK_EX},
        {"real, shared", Fs(), file.string(), LOCK_SH},
        {"namespaced, exclusive", Fs::from_test_dir(dir.path.string(), "/home/u"), "/home/u/config", LOCK_EX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orv_kestro_test_util::FileLockHolder holder(file.string(), c.lock);
        ASSERT_TRUE(holder.held());
        int busy = 0;
        const Fs fs =
            c.fs.with_write_faults({.lock_wait = std::chrono::milliseconds(0), .lock_busy = [&] { ++busy; }});
        const auto read = fs.read_to_end(c.path);
        ASSERT_TRUE(read.has_value()) << read.error().display();
        EXPECT_EQ(read->expose(), "[default]\nregion = us-profile\n");
        EXPECT_EQ(busy, 0);
    }
}

// Two writers of one hard-linked file at once: each round ends with one writer's whole bytes, never
// the short text over the start of the long one.
TEST(Fs, ConcurrentInPlaceWritersNeverMix) {
    TempDir dir;
    const auto file = dir.path / "token.json";
    std::ofstream(file) << "{}";
    std::filesystem::create_hard_link(file, dir.path / "other.json");
    const std::string texts[] = {std::string(64 * 1024, 'a'), std::string(4 * 1024, 'b')};
    int mixed = 0;
    for (int round = 0; round < 300; ++round) {
        std::latch start(2);
        bool ok[2] = {false, false};
        auto writer = [&](int i) {
            start.arrive_and_wait();
            ok[i] = Fs().write(file.string(), texts[i]).has_value();
        };
        std::thread a(writer, 0), b(writer, 1);
        a.join();
        b.join();
        ASSERT_TRUE(ok[0] && ok[1]) << "round " << round;
        const std::string now(Fs().read_to_end(file.string()).value().expose());
        mixed += now != texts[0] && now != texts[1];
    }
    EXPECT_EQ(mixed, 0);
}

/// Records, while it lives, whether every buffer a WipingText released was all zeros, and the
/// largest one.
class WipedReleases {
public:
    WipedReleases() {
        all_zero_ = true;
        largest_ = 0;
        orv_kestro_types::detail::wiping_release_hook = &on_release;
    }
    ~WipedReleases() { orv_kestro_types::detail::wiping_release_hook = nullptr; }
    bool all_zero() const { return all_zero_; }
    std::size_t largest() const { return largest_; }

private:
    static void on_release(void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) all_zero_ = all_zero_ && bytes[i] == 0;
        largest_ = std::max(largest_, size);
    }
    static inline bool all_zero_ = true;
    static inline std::size_t largest_ = 0;
};

// Contents that cannot be held in memory (an endless device, a file larger than what may be
// allocated) fail the read with ENOMEM, in every file system and with or without the lock (which
// reads no device at all), and every buffer the read let go of was wiped first. A small file still
// reads under the same bound.
TEST(Fs, ContentsThatCannotBeHeldFailTheReadWithEnomem) {
    constexpr std::size_t kLargest = 1 << 20;
    TempDir dir;
    const std::string big(3 * kLargest, 'x');
    std::ofstream(dir.path / "big") << big;
    std::ofstream(dir.path / "small") << "small";
    const std::string root = dir.path.string();
    const Fs real, namespaced = Fs::from_test_dir(root, "/home/u"), map = Fs::from_map({{"/big", big}});
    const struct {
        const char* name;
        const Fs& fs;
        std::string path;
        bool locked;
        bool reads_in_pieces;
    } rows[] = {
        {"/dev/zero", real, "/dev/zero", false, true},
        {"large file", real, root + "/big", false, true},
        {"large file, locked", real, root + "/big", true, true},
        {"large file under a namespace", namespaced, "/home/u/big", true, true},
        {"large entry of a map", map, "/big", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WipedReleases releases;
        std::expected<orv_kestro_types::WipingText, FsError> read;
        {
            orv_kestro_test_util::LargestAllocation bound(kLargest);
            read = row.locked ? row.fs.read_to_end_locked(row.path) : row.fs.read_to_end(row.path);
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().os_code(), ENOMEM);
        EXPECT_EQ(read.error().display(), "Cannot allocate memory (os error 12)");
        EXPECT_TRUE(releases.all_zero());
        if (row.reads_in_pieces) {
            EXPECT_GE(releases.largest(), kLargest / 2);
        }
    }
    orv_kestro_test_util::LargestAllocation bound(kLargest);
    EXPECT_EQ(real.read_to_end_locked(root + "/small").value().expose(), "small");
}

// A file rewritten in place whose old contents cannot be held is left as it was: the write fails
// with ENOMEM before it changes a byte or the mode.
TEST(Fs, InPlaceWriteOfAFileThatCannotBeHeldLeavesItUntouched) {
    constexpr std::size_t kLargest = 1 << 20;
    TempDir dir;
    const auto file = dir.path / "token.json";
    const std::string old(3 * kLargest, 'o');
    std::ofstream(file) << old;
    std::filesystem::create_hard_link(file, dir.path / "other.json");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    std::expected<void, FsError> written;
    {
        orv_kestro_test_util::LargestAllocation bound(kLargest);
        written = Fs().write(file.string(), "{}");
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().os_code(), ENOMEM);
    EXPECT_EQ(Fs().read_to_end(file.string()).value().expose(), old);
    EXPECT_EQ(mode_of(file), 0644u);
}

}  // namespace
}  // namespace orv_types::fs
