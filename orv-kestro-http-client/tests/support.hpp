// Test peers on loopback: the scripted python3 HTTP peer (tests/peer.py) and tinyproxy, each
// started and stopped by the test (a peer that binds a port it is given is known to be the one
// listening there before the test meets it), and a loop that runs the io_context until a
// condition holds (bounded in wall time; no test measures time).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orv_kestro_test_util/loopback.hpp"

namespace orv_kestro_http_client::test {

inline std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

inline std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return out;
}

/// How long a scripted peer may take to start or to answer a command. It is waited for only when
/// it is late: a python3 child on a machine busy with parallel sanitizer runs can take seconds.
inline constexpr std::chrono::seconds kPeerStartWait{30};

/// Runs the io_context until `done` holds; fails the test after kPeerStartWait of wall time, a
/// bound that only ends a test that hangs (a loaded machine can take seconds to move megabytes).
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + kPeerStartWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "condition not reached";
            return false;
        }
        if (io.stopped()) io.restart();
        io.run_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// A child process with pipes to its standard input and output.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        ::fcntl(from_, F_SETFL, ::fcntl(from_, F_GETFL) | O_NONBLOCK);
    }
    Child(const Child&) = delete;
    ~Child() {
        ::close(to_);
        // Closing standard input ends the peer; a child that does not go is ended.
        for (int i = 0; i < 200 && !reap(); ++i) ::usleep(10000);
        if (!ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(from_);
    }
    void write_line(std::string_view line) {
        std::string text(line);
        text += '\n';
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ADD_FAILURE() << "write";
    }
    /// The next complete output line, waiting at most `wait`. Nothing, at once, when the output
    /// has ended (the child closed it or exited) before a line was complete.
    std::optional<std::string> read_line(std::chrono::milliseconds wait) {
        const auto limit = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            if (closed_) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                closed_ = true;
                continue;
            }
            if (errno == EINTR) continue;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }
    /// How the child ended ("exit status 1", "signal 9"), for a failure message. Once its output
    /// has ended it is waited for, within five seconds; before that it is "running".
    std::string end() {
        for (int i = 0; closed_ && i < 500 && !reap(); ++i) ::usleep(10000);
        if (!ended_) return closed_ ? "output closed, still running" : "running";
        if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
        if (WIFSIGNALED(status_)) return "signal " + std::to_string(WTERMSIG(status_));
        return "status " + std::to_string(status_);
    }
    pid_t pid() const noexcept { return pid_; }
    /// Whether the child has ended (its status is then collected).
    bool ended() { return reap(); }

private:
    // Whether the child has ended, collecting its status once.
    bool reap() {
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        return ended_;
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    bool closed_ = false;  // its output has ended
    bool ended_ = false;   // its status is collected
    int status_ = 0;
};

/// The checkout's root, fixed when the tests are built.
std::string source_root();

/// The path of the checkout's file `relative`, whatever the working directory. A missing file fails
/// the test, naming it and the path.
inline std::string source_path(std::string_view relative) {
    std::string path = source_root() + "/" + std::string(relative);
    if (::access(path.c_str(), R_OK) != 0)
        ADD_FAILURE() << "test file missing or unreadable: " << relative << " (looked for " << path << ")";
    return path;
}

/// The system's python3 (a wrapper found first on the path may take long to start).
inline std::string python() {
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

/// The command line of a python3 script in this directory. A peer may close a pipe first, so
/// SIGPIPE is ignored from here on. -B: the modules the peers share leave no bytecode cache in the
/// source tree.
inline std::vector<std::string> python_script(std::string_view script, std::vector<std::string> args) {
    ::signal(SIGPIPE, SIG_IGN);
    args.insert(args.begin(),
                {python(), "-B", source_path("orv-kestro-http-client/tests/" + std::string(script))});
    return args;
}

/// The port a scripted peer listens on, from the "PORT n" line it prints once it does; 0 (and a
/// failure naming WHAT) when that line does not come.
inline std::uint16_t read_port(Child& child, std::string_view what) {
    auto line = child.read_line(kPeerStartWait);
    if (!line || line->rfind("PORT ", 0) != 0) {
        ADD_FAILURE() << what << " did not start (" << child.end() << ")";
        return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(line->substr(5)));
}

/// A python3 peer of this directory that prints "PORT n" once it listens and then one line per
/// event it reports.
class ScriptedPeer {
public:
    ScriptedPeer(std::string_view script, std::vector<std::string> args, std::string_view what)
        : child_(python_script(script, std::move(args))), port_(read_port(child_, what)) {}
    std::uint16_t port() const noexcept { return port_; }
    /// The next report line, or "(nothing)" when none comes within kPeerStartWait.
    std::string next() {
        auto line = child_.read_line(kPeerStartWait);
        return line ? *line : "(nothing)";
    }

protected:
    Child child_;
    std::uint16_t port_ = 0;
};

/// The scripted peer. Requests are collected as they are reported.
class Peer {
public:
    struct Request {
        int connection = 0;
        int client_port = 0;
        std::string bytes;
    };

    Peer() : child_(python_script("peer.py", {})), port_(read_port(child_, "peer")) {}
    std::uint16_t port() const noexcept { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    /// The next request for `path` is answered by these steps (raw bytes sent with `send`).
    void script(std::string_view path, const std::vector<std::string>& steps) {
        std::string line = "SCRIPT " + std::string(path);
        for (const auto& s : steps) line += " " + s;
        child_.write_line(line);
        // The script is in place once the peer says so.
        for (;;) {
            auto reply = child_.read_line(kPeerStartWait);
            if (!reply) {
                ADD_FAILURE() << "peer did not take the script";
                return;
            }
            if (*reply == "OK") return;
            take(*reply);
        }
    }
    static std::string send(std::string_view bytes) { return "send:" + hex(bytes); }
    void release(std::string_view name) { child_.write_line("RELEASE " + std::string(name)); }

    /// Reads what the peer reported so far (waiting at most `wait` for one more line).
    void collect(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        while (auto line = child_.read_line(wait)) {
            wait = std::chrono::milliseconds(0);
            take(*line);
        }
    }
    void take(const std::string& text) {
        {
            const std::string* line = &text;
            if (line->rfind("REQ ", 0) == 0) {
                Request r;
                const std::size_t a = line->find(' ', 4), b = line->find(' ', a + 1);
                r.connection = std::stoi(line->substr(4, a - 4));
                r.client_port = std::stoi(line->substr(a + 1, b - a - 1));
                r.bytes = unhex(std::string_view(*line).substr(b + 1));
                requests_.push_back(std::move(r));
            } else if (line->rfind("CLOSED ", 0) == 0) {
                closed_.push_back(std::stoi(line->substr(7)));
            }
        }
    }
    /// Runs the io_context until the peer has reported `n` requests in all.
    bool await_requests(boost::asio::io_context& io, std::size_t n) {
        return run_until(io, [&] {
            collect();
            return requests_.size() >= n;
        });
    }
    bool await_closed(boost::asio::io_context& io, int connection) {
        return run_until(io, [&] {
            collect();
            return std::find(closed_.begin(), closed_.end(), connection) != closed_.end();
        });
    }
    const std::vector<Request>& requests() {
        collect();
        return requests_;
    }

private:
    Child child_;
    std::uint16_t port_ = 0;
    std::vector<Request> requests_;
    std::vector<int> closed_;
};

/// A new directory of this process's own under the temporary directory, named `prefix` and six
/// random characters; empty (and the test failed) when none could be made.
inline std::filesystem::path make_temp_directory(std::string_view prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << name;
        return {};
    }
    return name;
}

using orv_kestro_test_util::ClosedPort;
using orv_kestro_test_util::has_ipv6_loopback;
using orv_kestro_test_util::localhost_family;
using orv_kestro_test_util::loopback_address;
using orv_kestro_test_util::LoopbackPort;
using orv_kestro_test_util::peer_families;

/// The rows of a table that need the IPv6 loopback, passed over where the machine has none: the
/// test runs its other rows, then ends skipped, naming the rows it passed over.
class Ipv6Rows {
public:
    /// Whether the row named `name` can run here; one that cannot is remembered.
    bool runs(std::string_view name) {
        if (has_ipv6_loopback()) return true;
        skipped_ += (skipped_.empty() ? "" : ", ") + std::string(name);
        return false;
    }
    /// Why rows did not run; empty when every row ran.
    std::string skipped() const {
        return skipped_.empty() ? "" : "no IPv6 loopback (::1) here; not run: " + skipped_;
    }

private:
    std::string skipped_;
};

/// An address of `family` as a URI's host or a listening address of nginx writes it: "127.0.0.1"
/// or "[::1]".
inline std::string bracketed(int family) { return family == AF_INET6 ? "[::1]" : "127.0.0.1"; }

/// Test seam: when set, it runs with the ports picked for a peer that start_listening() starts and
/// the loopback addresses (families) where the peer is to listen, after the test let the ports go
/// there and before the peer is started on them (the port-race test takes one there, as another
/// process on the machine may).
inline std::function<void(const std::vector<std::uint16_t>& ports, const std::vector<int>& families)>
    ports_picked;

/// The ports a child peer of start_listening() listens on, each held at the loopback address where
/// the peer does not listen, where the machine has it, for as long as this lives (LoopbackPort), so
/// that the name localhost reaches the peer alone; empty when the peer did not start.
struct PeerPorts {
    std::vector<std::uint16_t> ports;
    std::vector<LoopbackPort> held;
};

/// Starts a child peer on `count` ports that were free at both loopback addresses a moment ago, to
/// listen on each at the loopback addresses `families` (peer_families(), or localhost_family() for
/// a peer that listens at one address), and returns them once the child is the one listening at
/// each (orv_kestro_test_util::listens_on). `start(ports)` puts the child into `child`. A child
/// that ended instead (another process took a port between the pick and the child's bind) is
/// started again on new ports, a few times; the answer is empty, and the test failed naming WHAT,
/// when it never listens, or does not within kPeerStartWait. `lost`, where given, tells sooner that
/// the child lost a port (a peer that waits and binds again before it ends): the child is ended
/// then and started on new ports at once. The caller keeps the answer while the child runs.
inline PeerPorts start_listening(std::optional<Child>& child, std::size_t count,
                                 const std::vector<int>& families,
                                 const std::function<void(const std::vector<std::uint16_t>&)>& start,
                                 std::string_view what, const std::function<bool()>& lost = {}) {
    constexpr int kStarts = 8;
    std::string last;
    for (int attempt = 0; attempt < kStarts; ++attempt) {
        // Held together until all are picked, so that they differ; the child binds them where it
        // listens, the test holds them at the other address.
        PeerPorts picked;
        for (std::size_t i = 0; i < count; ++i) {
            picked.held.emplace_back(-1);
            picked.ports.push_back(picked.held.back().port());
        }
        for (auto& p : picked.held) {
            for (const int family : families) {
                const int fd = family == AF_INET6 ? p.release_other() : p.release();
                if (fd >= 0) ::close(fd);
            }
        }
        if (ports_picked) ports_picked(picked.ports, families);
        child.reset();
        start(picked.ports);
        const auto limit = std::chrono::steady_clock::now() + kPeerStartWait;
        for (;;) {
            if (std::all_of(picked.ports.begin(), picked.ports.end(), [&](std::uint16_t port) {
                    return std::all_of(families.begin(), families.end(), [&](int family) {
                        return orv_kestro_test_util::listens_on(child->pid(), port, family);
                    });
                }))
                return picked;
            if (child->ended()) break;
            if (lost && lost()) {
                ::kill(child->pid(), SIGKILL);
                break;
            }
            if (std::chrono::steady_clock::now() > limit) {
                ADD_FAILURE() << what << " did not listen within " << kPeerStartWait.count() << " s";
                return {};
            }
            ::usleep(10000);
        }
        last = child->end();
    }
    ADD_FAILURE() << what << " ended " << kStarts << " times instead of listening (last: " << last << ")";
    return {};
}

/// tinyproxy on 127.0.0.1, and on ::1 too where the name localhost names it, with Basic
/// authentication (user "user", password "pass"), its configuration in a folder of its own.
class TinyProxy {
public:
    TinyProxy() : dir_(make_temp_directory("tinyproxy-")) {
        const std::vector<int> families = peer_families();
        ports_ = start_listening(
            child_, 1, families,
            [&](const std::vector<std::uint16_t>& ports) {
                const auto conf = dir_ / "tinyproxy.conf";
                std::ofstream out(conf);
                out << "Port " << ports[0] << "\n";
                for (const int family : families) out << "Listen " << loopback_address(family) << "\n";
                for (const int family : families) out << "Allow " << loopback_address(family) << "\n";
                out << "Timeout 10\nMaxClients 8\nBasicAuth user pass\nDisableViaHeader Yes\nLogLevel "
                       "Critical\n";
                out.close();
                child_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", conf.string()});
            },
            "tinyproxy");
    }
    ~TinyProxy() {
        if (child_) ::kill(child_->pid(), SIGTERM);
        child_.reset();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    std::uint16_t port() const noexcept { return ports_.ports.empty() ? 0 : ports_.ports[0]; }
    const std::filesystem::path& dir() const noexcept { return dir_; }
    static bool available() { return std::system("command -v tinyproxy >/dev/null 2>&1") == 0; }

private:
    std::filesystem::path dir_;
    PeerPorts ports_;
    std::optional<Child> child_;
};

}  // namespace orv_kestro_http_client::test
