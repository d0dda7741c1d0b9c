// Sockets on 127.0.0.1 for tests: a listener at a port the system picks, a port held closed, the
// check that a child process is the one listening on a port, and a thread for each connection a
// listener takes.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orv_kestro_test_util {

/// A socket bound to 127.0.0.1 at a port the system picked; `fd` is -1 when none could be made.
struct LoopbackListener {
    int fd = -1;
    std::uint16_t port = 0;
};

/// A socket bound to 127.0.0.1 at a port the system picks, listening with `backlog`; with a
/// negative `backlog` it is only bound (see ClosedPort).
inline LoopbackListener listen_on_loopback(int backlog) {
    LoopbackListener out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return out;
    }
    out.fd = fd;
    out.port = ntohs(addr.sin_port);
    return out;
}

/// A port of 127.0.0.1 that refuses every connection while this lives: a socket is bound to it and
/// never listens, so no other socket can take the port meanwhile (one without SO_REUSEADDR on
/// both sides cannot bind it, and no two sockets of a port listen without SO_REUSEPORT on both).
class ClosedPort {
public:
    ClosedPort() : socket_(listen_on_loopback(-1)) {
        if (socket_.fd < 0) ADD_FAILURE() << "no loopback port to hold closed";
    }
    ~ClosedPort() {
        if (socket_.fd >= 0) ::close(socket_.fd);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const noexcept { return socket_.port; }

private:
    LoopbackListener socket_;
};

/// Whether process `pid` holds the socket that listens on 127.0.0.1:`port`. No other socket can
/// listen there beside it unless both allow it (SO_REUSEPORT), which the test peers do not: a
/// connection to the port then reaches that process.
inline bool listens_on(pid_t pid, std::uint16_t port) {
    // The inodes of the listening sockets of 127.0.0.1:port (state 0A), from the kernel's table.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        if (address == local && state == "0A") inodes.insert("socket:[" + inode + "]");
    }
    if (inodes.empty()) return false;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) return false;
    bool held = false;
    while (const dirent* entry = ::readdir(dir)) {
        char target[64];
        const ssize_t n = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && inodes.contains(std::string(target, static_cast<std::size_t>(n)))) {
            held = true;
            break;
        }
    }
    ::closedir(dir);
    return held;
}

/// A listener on 127.0.0.1 and a thread for each connection it takes. `on_accept(fd, client port)`
/// runs on the accepting thread and gives the connection's work, which runs on a thread of its own
/// with SIGPIPE blocked (a reply written to a connection the client has closed fails with EPIPE;
/// the signal stays with that thread and goes with it). `stop()` ends the accept and every
/// connection's reads, joins the threads and closes the sockets (the work leaves its socket open);
/// an owner whose connections use its members calls it first in its destructor.
class ConnectionThreads {
public:
    using OnAccept = std::function<std::function<void()>(int fd, std::uint16_t client_port)>;

    explicit ConnectionThreads(std::string_view name, int receive_buffer = 0) {
        const LoopbackListener listener = listen_on_loopback(64);
        if (listener.fd < 0) ADD_FAILURE() << name << " did not start";
        listener_ = listener.fd;
        port_ = listener.port;
        if (receive_buffer > 0)  // inherited by the accepted sockets
            ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads() { stop(); }

    void start(OnAccept on_accept) {
        acceptor_ = std::thread([this, on_accept = std::move(on_accept)] {
            for (;;) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
                std::function<void()> work = on_accept(fd, ntohs(peer.sin_port));
                std::lock_guard lock(mutex_);
                fds_.push_back(fd);
                threads_.emplace_back([work = std::move(work)] {
                    sigset_t pipe;
                    sigemptyset(&pipe);
                    sigaddset(&pipe, SIGPIPE);
                    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                    work();
                });
            }
        });
    }
    void stop() {
        if (listener_ < 0) return;
        ::shutdown(listener_, SHUT_RDWR);  // ends the accept
        if (acceptor_.joinable()) acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // ends every read
        }
        for (auto& t : threads_) t.join();
        for (const int fd : fds_) ::close(fd);
        ::close(std::exchange(listener_, -1));
    }
    std::uint16_t port() const noexcept { return port_; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

}  // namespace orv_kestro_test_util
