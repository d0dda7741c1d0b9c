// Sockets on the loopback addresses for tests: what the machine has (the IPv6 loopback, the
// addresses the name localhost names), a port the system picks held on both loopback addresses
// (listening on one), a port held closed, the check that a child process is the one listening on
// a port, and a thread for each connection a listener takes.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

/// The loopback address of `family`: "::1" for AF_INET6, else "127.0.0.1".
inline const char* loopback_address(int family) noexcept { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

/// Whether the machine has the IPv6 loopback address ::1 (a socket can be bound there). A machine
/// or container may have none: no IPv6, or none on lo (net.ipv6.conf.lo.disable_ipv6). Asked once.
inline bool has_ipv6_loopback() {
    static const bool has = [] {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in6 any_port{};
        any_port.sin6_family = AF_INET6;
        any_port.sin6_addr = in6addr_loopback;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&any_port), sizeof any_port) == 0;
        ::close(fd);
        return bound;
    }();
    return has;
}

/// The families of the loopback addresses the name localhost resolves to here, in the order a
/// client tries them (AF_INET for 127.0.0.1, AF_INET6 for ::1), of those the machine has. Resolved
/// once, as the HTTP client resolves a name (getaddrinfo of either family, without flags), so a
/// hosts file that names ::1 alone, or ::1 before 127.0.0.1, is seen as the client sees it. An
/// address of another kind is named on standard error: no test peer listens there, so a client
/// that goes there first is refused, or reaches another process.
inline const std::vector<int>& localhost_families() {
    static const std::vector<int> families = [] {
        std::vector<int> found;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (const int rc = ::getaddrinfo("localhost", nullptr, &hints, &list); rc != 0) {
            std::fprintf(stderr, "the name localhost does not resolve here: %s\n", ::gai_strerror(rc));
            return found;
        }
        for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
            int family = 0;
            if (ai->ai_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
                family = AF_INET;
            else if (ai->ai_family == AF_INET6 &&
                     IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr))
                family = AF_INET6;
            if (family == 0) {
                char text[NI_MAXHOST] = "?";
                ::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
                std::fprintf(stderr,
                             "the name localhost names %s here, where no test peer listens (they listen at "
                             "127.0.0.1 and ::1)\n",
                             text);
                continue;
            }
            if (family == AF_INET6 && !has_ipv6_loopback()) continue;  // a client is refused there
            if (std::find(found.begin(), found.end(), family) == found.end()) found.push_back(family);
        }
        ::freeaddrinfo(list);
        return found;
    }();
    return families;
}

/// Whether the name localhost names the loopback address of `family` here (localhost_families()).
inline bool localhost_names(int family) {
    const auto& families = localhost_families();
    return std::find(families.begin(), families.end(), family) != families.end();
}

/// The loopback addresses (as families) at which a peer that tests reach both by address and by the
/// name localhost listens: 127.0.0.1, then ::1 where localhost names it.
inline std::vector<int> peer_families() {
    std::vector<int> families{AF_INET};
    if (localhost_names(AF_INET6)) families.push_back(AF_INET6);
    return families;
}

/// The one loopback address (as a family) at which a peer that can listen at only one, and that
/// tests reach by the name localhost, listens: the first that localhost names (127.0.0.1 when it
/// names none). A client tries it first, or is refused at the other, which the test holds, and goes
/// on to it.
inline int localhost_family() {
    const auto& families = localhost_families();
    return families.empty() ? AF_INET : families.front();
}

/// A port the system picked, held on both loopback addresses while this lives: a socket bound to
/// it at the loopback address of `family` (127.0.0.1, or ::1 for AF_INET6), listening with
/// `backlog` or, when that is negative, only bound; and a socket bound to the same port of the
/// other loopback address that never listens, where the machine has that address. Tests reach
/// their peers through the name localhost too, which may resolve to either address first: a client
/// is refused at the other address and goes on to this one, and no other socket can take the port
/// at either address meanwhile (one without SO_REUSEADDR on both sides cannot bind it, and no two
/// sockets of a port listen without SO_REUSEPORT on both). A peer that binds the port itself at
/// both addresses is handed both sockets (release(), release_other()). `fd()` is -1 when no port
/// could be had, as at ::1 on a machine without it (has_ipv6_loopback()).
class LoopbackPort {
public:
    LoopbackPort() = default;
    explicit LoopbackPort(int backlog, int family = AF_INET) {
        // A port the system gives at one address may be taken at the other: pick again.
        for (int attempt = 0; attempt < 64 && fd_ < 0; ++attempt)
            if (!take(backlog, family)) break;
    }
    LoopbackPort(LoopbackPort&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), other_(std::exchange(other.other_, -1)), port_(other.port_) {}
    LoopbackPort& operator=(LoopbackPort&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
            other_ = std::exchange(other.other_, -1);
            port_ = other.port_;
        }
        return *this;
    }
    ~LoopbackPort() { close(); }

    /// The socket at the port's own address.
    int fd() const noexcept { return fd_; }
    std::uint16_t port() const noexcept { return port_; }
    /// Hands the socket at the port's own address to the caller, who closes it (a peer about to
    /// bind the port there, or a listener of the caller's own); the other address stays held.
    int release() noexcept { return std::exchange(fd_, -1); }
    /// Hands the socket at the other address to the caller the same way (-1 where there is none).
    int release_other() noexcept { return std::exchange(other_, -1); }
    /// Closes both sockets.
    void close() noexcept {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (other_ >= 0) ::close(std::exchange(other_, -1));
    }

private:
    // A TCP socket bound to the loopback address of `family` at `port` (0: the system picks), or -1
    // with errno set.
    static int bind_loopback(int family, std::uint16_t port) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in v4{};
        sockaddr_in6 v6{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_port = htons(port);
        v6.sin6_family = AF_INET6;
        v6.sin6_addr = in6addr_loopback;
        v6.sin6_port = htons(port);
        const int r = family == AF_INET6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                                         : ::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
        if (r != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    // One pick: false when it failed and another would fail too. The port is picked at 127.0.0.1,
    // where the system passes over ports that closed connections still hold (TIME_WAIT, which
    // would refuse a bind there); one that is taken at ::1 is passed over too.
    bool take(int backlog, int family) {
        if (family == AF_INET6 && !has_ipv6_loopback()) return false;
        const int v4 = bind_loopback(AF_INET, 0);
        if (v4 < 0) return false;
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        const std::uint16_t port =
            ::getsockname(v4, reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port) : 0;
        const int v6 = port == 0 || !has_ipv6_loopback() ? -1 : bind_loopback(AF_INET6, port);
        if (v6 < 0 && port != 0 && has_ipv6_loopback() && errno == EADDRINUSE) {  // taken there: pick again
            ::close(v4);
            return true;
        }
        const int fd = family == AF_INET6 ? v6 : v4;
        if (port == 0 || fd < 0 || (v6 < 0 && has_ipv6_loopback()) ||
            (backlog >= 0 && ::listen(fd, backlog) != 0)) {
            ::close(v4);
            if (v6 >= 0) ::close(v6);
            return false;
        }
        fd_ = fd;
        other_ = family == AF_INET6 ? v4 : v6;
        port_ = port;
        return true;
    }

    int fd_ = -1;
    int other_ = -1;  // bound at the other loopback address, never listening; -1 where it has none
    std::uint16_t port_ = 0;
};

/// A port of both loopback addresses that refuses every connection while this lives: a socket is
/// bound to it at each address and never listens, so no other socket can take the port meanwhile
/// (see LoopbackPort).
class ClosedPort {
public:
    ClosedPort() : socket_(-1) {
        if (socket_.fd() < 0) ADD_FAILURE() << "no loopback port to hold closed";
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const noexcept { return socket_.port(); }

private:
    LoopbackPort socket_;
};

/// Whether process `pid` holds the socket that listens on `port` at the loopback address of
/// `family` (127.0.0.1, or ::1 for AF_INET6). No other socket can listen there beside it unless
/// both allow it (SO_REUSEPORT), which the test peers do not: a connection to the port there then
/// reaches that process, and one to the name localhost too while the test holds the port at each
/// other address localhost names (LoopbackPort::release).
inline bool listens_on(pid_t pid, std::uint16_t port, int family = AF_INET) {
    // The inodes of the listening sockets of address:port (state 0A), from the kernel's table,
    // which writes an address as the hexadecimal digits of its 32-bit words in host order.
    char local[64];
    std::snprintf(local, sizeof local, "%s:%04X",
                  family == AF_INET6 ? "00000000000000000000000001000000" : "0100007F",
                  static_cast<unsigned>(port));
    std::set<std::string> inodes;
    std::ifstream table(family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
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

/// A listener on 127.0.0.1 (its port held on ::1, see LoopbackPort) and a thread for each
/// connection it takes. `on_accept(fd, client port)`
/// runs on the accepting thread and gives the connection's work, which runs on a thread of its own
/// with SIGPIPE blocked (a reply written to a connection the client has closed fails with EPIPE;
/// the signal stays with that thread and goes with it). `stop()` ends the accept and every
/// connection's reads, joins the threads and closes the sockets (the work leaves its socket open);
/// an owner whose connections use its members calls it first in its destructor.
class ConnectionThreads {
public:
    using OnAccept = std::function<std::function<void()>(int fd, std::uint16_t client_port)>;

    explicit ConnectionThreads(std::string_view name, int receive_buffer = 0) : held_(64) {
        listener_ = held_.release();
        port_ = held_.port();
        if (listener_ < 0) ADD_FAILURE() << name << " did not start";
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
    LoopbackPort held_;  // the port at ::1
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
};

}  // namespace orv_kestro_test_util
