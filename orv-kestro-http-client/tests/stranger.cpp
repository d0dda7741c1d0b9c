// A stranger for a test program, loaded into it with LD_PRELOAD (tests/loopback_variants.sh): a
// process of its own, forked before the program's main, that takes the loopback ports the program
// lets go, as any other process on the machine may between a test's pick of a port and the bind of
// the child the test starts on it.
//
// A port is let go when the program closes a TCP socket bound to it at 127.0.0.1 or ::1 that
// neither listens nor is connected (a port a test picked and held). Before close() returns, the
// stranger listens on that port at that address (SO_REUSEADDR, as servers bind) and answers every
// connection there with the plain HTTP reply "stranger". It does so in every other stretch of the
// program's run between two starts of a child process (fork), from the first on: a peer started
// on ports the program let go in such a stretch finds one of them taken and is started again on
// new ones, which the stranger leaves alone. Closes in the children the program forks (and in the
// stranger itself) pass through untouched. The stranger ends with the program, and keeps at most
// kHeld ports, letting the oldest go.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHeld = 256;

struct Request {
    int family;
    std::uint16_t port;
};

using CloseFn = int (*)(int);
using ForkFn = pid_t (*)();

CloseFn real_close() {
    static const auto fn = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "close"));
    return fn;
}
ForkFn real_fork() {
    static const auto fn = reinterpret_cast<ForkFn>(::dlsym(RTLD_NEXT, "fork"));
    return fn;
}

pid_t g_program = 0;   // the program's process id; 0 while the stranger does not run
int g_control = -1;    // the program's end of the socket pair to the stranger
bool g_taking = true;  // whether this stretch between two forks is one in which it takes ports
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

// The port and family of `fd` when it is a TCP socket bound at a loopback address that neither
// listens nor is connected; false otherwise.
bool let_go(int fd, Request& request) {
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
    len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening != 0) return false;
    sockaddr_storage address{};
    len = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return false;
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        if (v4->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return false;
        request = {AF_INET, ntohs(v4->sin_port)};
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return false;
        request = {AF_INET6, ntohs(v6->sin6_port)};
    } else {
        return false;
    }
    sockaddr_storage peer{};
    len = sizeof peer;
    return request.port != 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0;
}

// A socket listening on `request`'s port at its loopback address, or -1.
int listen_at(const Request& request) {
    const int fd = ::socket(request.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(request.port);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(request.port);
    const int bound = request.family == AF_INET6 ? ::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6)
                                                 : ::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        real_close()(fd);
        return -1;
    }
    return fd;
}

// The stranger's process: takes the ports it is asked for, answers their connections, and ends
// when the program's end of the socket pair closes.
[[noreturn]] void stranger(int control, pid_t program) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != program) ::_exit(0);
    pollfd watched[1 + kHeld];
    int count = 0;  // listening sockets, the oldest first
    watched[0] = {control, POLLIN, 0};
    for (;;) {
        if (::poll(watched, static_cast<nfds_t>(1 + count), -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        for (int i = 1; i <= count; ++i) {
            if (watched[i].revents == 0) continue;
            const int c = ::accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            static constexpr char reply[] =
                "HTTP/1.1 200 OK\r\ncontent-length: 8\r\nconnection: close\r\n\r\nstranger";
            [[maybe_unused]] const ssize_t n = ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
            real_close()(c);
        }
        if (watched[0].revents == 0) continue;
        Request request{};
        if (::recv(control, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) ::_exit(0);
        const int fd = listen_at(request);
        if (fd >= 0) {
            if (count == kHeld) {
                real_close()(watched[1].fd);
                std::memmove(&watched[1], &watched[2], sizeof(pollfd) * (kHeld - 1));
                --count;
            }
            watched[++count] = {fd, POLLIN, 0};
        }
        const char took = fd >= 0 ? 1 : 0;
        if (::send(control, &took, 1, MSG_NOSIGNAL) != 1) ::_exit(0);
    }
}

__attribute__((constructor)) void start_stranger() {
    // The program's children start without it.
    ::unsetenv("LD_PRELOAD");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    const pid_t program = ::getpid();
    const pid_t pid = real_fork()();
    if (pid < 0) std::abort();
    if (pid == 0) {
        real_close()(pair[0]);
        stranger(pair[1], program);
    }
    real_close()(pair[1]);
    g_control = pair[0];
    g_program = program;
}

}  // namespace

extern "C" int close(int fd) {
    if (g_program == 0 || ::getpid() != g_program || fd < 0 || fd == g_control) return real_close()(fd);
    Request request{};
    const bool released = let_go(fd, request);
    const int result = real_close()(fd);
    const int error = errno;
    if (released) {
        ::pthread_mutex_lock(&g_mutex);
        char took = 0;
        if (g_taking && ::send(g_control, &request, sizeof request, MSG_NOSIGNAL) == sizeof request) {
            [[maybe_unused]] const ssize_t n = ::recv(g_control, &took, 1, 0);
        }
        ::pthread_mutex_unlock(&g_mutex);
    }
    errno = error;
    return result;
}

extern "C" pid_t fork() {
    if (g_program != 0 && ::getpid() == g_program) {
        ::pthread_mutex_lock(&g_mutex);
        g_taking = !g_taking;
        ::pthread_mutex_unlock(&g_mutex);
    }
    return real_fork()();
}
