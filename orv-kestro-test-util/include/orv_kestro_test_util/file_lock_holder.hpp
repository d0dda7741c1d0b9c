// A child process that holds an advisory lock (flock) on a file, for tests of writers that take
// one: the lock is taken through a read-only descriptor, as any user who may read the file can.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace orv_kestro_test_util {

/// Holds `operation` (LOCK_SH or LOCK_EX) on the file from a child process until released, or for
/// half a minute if nobody releases it, so that a writer waiting without a limit fails its test
/// instead of hanging it. The constructor returns once the child holds the lock (or failed to).
class FileLockHolder {
public:
    FileLockHolder(const std::string& file, int operation) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, release) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            const char held = fd >= 0 && ::flock(fd, operation) == 0 ? 'y' : 'n';
            if (::write(ready[1], &held, 1) != 1) ::_exit(1);
            pollfd wait{release[0], POLLIN, 0};
            ::poll(&wait, 1, 30'000);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char held = 'n';
        held_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
        ::close(ready[0]);
        release_ = release[1];
    }
    ~FileLockHolder() { release(); }
    FileLockHolder(const FileLockHolder&) = delete;
    FileLockHolder& operator=(const FileLockHolder&) = delete;

    bool held() const { return held_; }
    /// Ends the child; its lock is gone when this returns.
    void release() {
        if (release_ >= 0) {
            const char go = 'x';
            // Not a pipe: a child that already gave up must not raise SIGPIPE here.
            [[maybe_unused]] const auto n = ::send(release_, &go, 1, MSG_NOSIGNAL);
            ::close(release_);
            release_ = -1;
        }
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace orv_kestro_test_util
