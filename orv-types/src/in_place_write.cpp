#include "orv_types/in_place_write.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <thread>

namespace orv_types::fs::in_place {

int lock(int fd, LockMode mode, std::chrono::milliseconds limit, const std::function<void()>& on_busy) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kLongestPause{10};
    const int operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto deadline = Clock::now() + limit;
    std::chrono::milliseconds pause{1};
    for (;;) {
        if (::flock(fd, operation) == 0) return 0;
        if (errno == EINTR) continue;
        // Without lock support on the file system the read or write goes ahead unserialised.
        if (errno != EWOULDBLOCK) return 0;
        if (on_busy) on_busy();
        const auto now = Clock::now();
        if (now >= deadline) return EWOULDBLOCK;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, kLongestPause);
    }
}

int write_all(int fd, std::string_view bytes, off_t offset, std::size_t* written) {
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written) *written = done;
    return error;
}

int write_from_start(int fd, std::string_view text, const std::function<bool()>& after_half,
                     std::size_t* written) {
    std::size_t head = 0, in = 0;
    int error = 0;
    if (after_half) {
        head = text.size() / 2;
        error = write_all(fd, text.substr(0, head), 0, &in);
        if (error == 0 && !after_half()) error = ENOSPC;
    }
    if (error == 0) {
        std::size_t rest = 0;
        error = write_all(fd, text.substr(head), static_cast<off_t>(head), &rest);
        in += rest;
    }
    if (written) *written = in;
    return error;
}

std::expected<orv_kestro_types::WipingText, int> read_rest(int fd, std::size_t limit) {
    orv_kestro_types::WipingText out;
    std::array<char, 8192> chunk;
    struct ChunkWiper {
        std::array<char, 8192>& chunk;
        ~ChunkWiper() { orv_kestro_types::secure_wipe(chunk.data(), chunk.size()); }
    } wiper{chunk};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        if (static_cast<std::size_t>(n) > limit - out.size()) return std::unexpected(EFBIG);
        // A file larger than memory (or endless, as /dev/zero) fails its read as the system fails
        // one; the buffer held so far is wiped as it is released.
        try {
            out.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        } catch (const std::bad_alloc&) {
            return std::unexpected(ENOMEM);
        }
    }
}

int overwrite(int fd, std::optional<std::string_view> old, std::string_view text,
              const std::function<bool()>& after_half) {
    std::size_t written = 0;  // bytes of `text` in the file, counted from its start
    bool cut = false;         // the file was cut to the length of `text`
    int error = write_from_start(fd, text, after_half, &written);
    if (error == 0) {
        if (::ftruncate(fd, static_cast<off_t>(text.size())) == 0)
            cut = true;
        else
            error = errno;
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (error == 0 || !old) return error;
    // Only the bytes below the point the write reached differ from the old text (and, once the file
    // was cut, its whole old tail): a size limit or a full disk that stopped the new bytes does not
    // stop these, which go where bytes already were.
    const std::size_t changed = cut ? old->size() : std::min(written, old->size());
    write_all(fd, old->substr(0, changed), 0);
    if (written > old->size()) ::ftruncate(fd, static_cast<off_t>(old->size()));
    ::fsync(fd);
    return error;
}

}  // namespace orv_types::fs::in_place
