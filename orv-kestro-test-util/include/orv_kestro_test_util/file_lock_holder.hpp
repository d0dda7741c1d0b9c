// A child process that holds an advisory lock (flock) on a file, for tests of readers and writers
// that take one: either a lock taken through a read-only descriptor, as any user who may read the
// file can take one, or the exclusive lock of an in-place writer caught part way through its write.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace orv_kestro_test_util {

/// Holds the lock from a child process until let go, or for half a minute if nobody lets it go, so
/// that a reader or writer waiting without a limit fails its test instead of hanging it. The
/// constructor returns once the child holds the lock (or failed to).
class FileLockHolder {
public:
    /// Holds `operation` (LOCK_SH or LOCK_EX) through a read-only descriptor.
    FileLockHolder(const std::string& file, int operation) { start(file, operation, nullptr); }

    /// Holds the exclusive lock as an in-place writer of the file does, part way through replacing
    /// the file's contents with `text`: once the constructor returns, the first half of `text` is
    /// written over the file's start, the old bytes after it still in place. When let go, the child
    /// writes the rest, cuts the file to the length of `text` and ends, which lets the lock go.
    FileLockHolder(const std::string& file, std::string_view text) {
        const std::string copy(text);
        start(file, LOCK_EX, &copy);
    }

    ~FileLockHolder() { release(); }
    FileLockHolder(const FileLockHolder&) = delete;
    FileLockHolder& operator=(const FileLockHolder&) = delete;

    bool held() const { return held_; }

    /// Tells the child to let go and returns at once; the lock goes once the child has ended. Also
    /// works from a process forked from the test's after the holder was made (not the child's
    /// parent): the child then still ends when the test releases it.
    void let_go() {
        if (release_ >= 0) {
            const char go = 'x';
            // Not a pipe: a child that already gave up must not raise SIGPIPE here.
            [[maybe_unused]] const auto n = ::send(release_, &go, 1, MSG_NOSIGNAL);
            ::close(release_);
            release_ = -1;
        }
    }

    /// Ends the child; its lock is gone (and, for a writer, its write complete) when this returns.
    void release() {
        let_go();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    void start(const std::string& file, int operation, const std::string* text) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, release) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release[1]);
            const int fd = ::open(file.c_str(), (text ? O_RDWR : O_RDONLY) | O_CLOEXEC);
            bool held = fd >= 0 && ::flock(fd, operation) == 0;
            const std::size_t half = text ? text->size() / 2 : 0;
            if (held && text) held = put(fd, text->data(), half, 0);
            const char answer = held ? 'y' : 'n';
            if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
            pollfd wait{release[0], POLLIN, 0};
            ::poll(&wait, 1, 30'000);
            if (held && text &&
                (!put(fd, text->data() + half, text->size() - half, static_cast<off_t>(half)) ||
                 ::ftruncate(fd, static_cast<off_t>(text->size())) != 0))
                ::_exit(1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char held = 'n';
        held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
        ::close(ready[0]);
        release_ = release[1];
    }

    static bool put(int fd, const char* bytes, std::size_t size, off_t offset) {
        while (size > 0) {
            const ssize_t n = ::pwrite(fd, bytes, size, offset);
            if (n <= 0) return false;
            bytes += n;
            size -= static_cast<std::size_t>(n);
            offset += n;
        }
        return true;
    }

    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace orv_kestro_test_util
