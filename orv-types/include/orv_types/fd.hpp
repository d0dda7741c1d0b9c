// Fd: the owner of a file descriptor, closed when dropped; an empty one holds none. Every descriptor
// the SDK and the tool own outside the event loop is held in one: the file writer's and its locked
// reader's, the SDK's plain read, the tool's configuration file (held open for an in-place write
// from its read on, else empty) and the credential process's pipes and process handle.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orv_types::fs {

class Fd {
public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    /// The descriptor, or -1.
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    /// Gives the descriptor up to the caller, who closes it.
    int release() noexcept { return std::exchange(fd_, -1); }
    /// Closes the descriptor (none: nothing happens): 0, or the errno of the close.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int error = ::close(fd_) == 0 ? 0 : errno;
        fd_ = -1;
        return error;
    }

private:
    int fd_ = -1;
};

}  // namespace orv_types::fs
