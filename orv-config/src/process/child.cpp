/*
 * Runs a command through /bin/sh, collects both of its output streams and reports how it ended,
 * without blocking the executor while the child runs. spawn_shell() starts the child with two
 * pipes and a pidfd; run_shell_command() then reads the pipes and watches the pidfd concurrently.
 * The pidfd only signals the end, and Child::reap() collects the status afterwards, exactly once.
 * On cancellation or failure the child is terminated and reaped before the call returns, and
 * Child's destructor covers a coroutine that is destroyed while suspended.
 */
#include "process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_types/fd.hpp"

extern char** environ;

namespace orv_config::process {

namespace asio = boost::asio;
using orv_types::fs::Fd;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

/// The started child until it is reaped. Dropped unreaped (its coroutine destroyed without being
/// resumed), it kills and reaps the child on the spot.
class Child {
public:
    Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    // The source's pid becomes -1, so only one object ever kills and reaps the process.
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::move(o.pidfd_)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        (void)reap();
    }
    // Passes ownership of the descriptor to the caller, here an asio stream_descriptor that will
    // close it.
    int take_pidfd() noexcept { return pidfd_.release(); }
    void signal(int sig) const noexcept {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    /// Collects the exit status; blocks until the child has ended.
    std::expected<ExitStatus, std::error_code> reap() {
        siginfo_t info{};
        int rc;
        do {
            // A signal handler can interrupt the wait, so EINTR means trying again and not
            // failure.
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
        } while (rc != 0 && errno == EINTR);
        // Cleared even when waitid failed: once a child is reaped the system may reuse its pid,
        // and the destructor must not kill a stranger.
        pid_ = -1;
        if (rc != 0) return std::unexpected(last_error());
        ExitStatus status;
        if (info.si_code == CLD_EXITED) {
            status.kind = ExitStatus::Kind::Exited;
        } else {
            status.kind = ExitStatus::Kind::Signaled;
            status.core_dumped = info.si_code == CLD_DUMPED;
        }
        // si_status holds the exit code for a normal exit and the signal number otherwise, so
        // `kind` decides how to read it.
        status.value = info.si_status;
        return status;
    }

private:
    pid_t pid_;
    Fd pidfd_;
};

struct Started {
    Child child;
    Fd out;
    Fd err;
};

std::expected<Started, std::error_code> spawn_shell(const std::string& command) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
    // Each end is wrapped at once, so the early returns below close whatever is already open.
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    // The posix_spawn family returns its error number instead of setting errno, so last_error()
    // would be wrong here.
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
        return std::unexpected(std::error_code(rc, std::generic_category()));
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(std::error_code(rc, std::generic_category()));
    }
    // dup2 onto 1 and 2 clears close-on-exec there; every other descriptor of ours is close-on-exec.
    int rc = ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    // Ignored signals and the blocked mask survive an exec. Restoring SIGPIPE and clearing the
    // mask lets the command die on a closed pipe and receive SIGTERM, whatever this process has
    // set for itself.
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &mask);
    if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (rc == 0) {
        std::string arg0 = "sh", arg1 = "-c", arg2 = command;
        char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
        rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

    // The child has not been reaped yet, so its pid still names it even if it has already ended.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by definition
    if (pidfd < 0) {
        const std::error_code error = last_error();
        Child lost(pid, Fd());  // killed and reaped when dropped
        return std::unexpected(error);
    }
    // The write ends close in this process on return. If they stayed open here, the readers would
    // never see end of file.
    return Started{Child(pid, Fd(pidfd)), std::move(out_read), std::move(err_read)};
}

using Outcome = std::expected<void, std::error_code>;

// End of file comes once every write end is closed, including those inherited by processes the
// command itself started.
asio::awaitable<Outcome> read_all(asio::posix::stream_descriptor& pipe, std::string& into) {
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        auto [ec, n] =
            co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        // Appended before the error is looked at, so bytes delivered by the final read are kept; n
        // is 0 at end of file.
        into.append(buffer.data(), n);
        if (ec == asio::error::eof) co_return Outcome();
        if (ec) co_return std::unexpected(std::error_code(ec));
    }
}

// A pidfd becomes readable when the process ends. This does not reap it, so the status stays
// available for reap().
asio::awaitable<Outcome> wait_exit(asio::posix::stream_descriptor& pidfd) {
    auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(std::error_code(ec));
    co_return Outcome();
}

/// SIGTERM, then SIGKILL after the grace period; returns once the child has ended.
asio::awaitable<void> terminate(Child& child, asio::posix::stream_descriptor& pidfd,
                                std::chrono::steady_clock::duration grace) {
    child.signal(SIGTERM);
    asio::steady_timer timer(co_await asio::this_coro::executor, grace);
    auto [order, exit_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order[0] is the index of the operation that finished first: 0 is the pidfd, 1 the timer.
    // SIGKILL follows when the timer won or the wait itself failed. The child is still unreaped,
    // so a signal arriving just after its end hits nothing else.
    if (order[0] == 0 && !exit_ec) co_return;
    child.signal(SIGKILL);
    (void)co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Exit code 3 gives "exit status: 3", and signal 9 gives "signal: 9 (SIGKILL)". sigabbrev_np()
// returns the name without "SIG", or null for an unknown number, which then stands alone.
std::string ExitStatus::display() const {
    if (kind == Kind::Exited) return "exit status: " + std::to_string(value);
    std::string text = "signal: " + std::to_string(value);
    if (const char* name = ::sigabbrev_np(value)) text += std::string(" (SIG") + name + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
}

asio::awaitable<std::expected<ChildOutput, std::error_code>> run_shell_command(
    std::string command, std::chrono::steady_clock::duration grace) {
    auto started = spawn_shell(command);
    if (!started) co_return std::unexpected(started.error());
    Child child = std::move(started->child);
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, started->out.release());
    asio::posix::stream_descriptor err(ex, started->err.release());
    asio::posix::stream_descriptor pidfd(ex, child.take_pidfd());

    ChildOutput output;
    // Both pipes have to be drained at the same time: read one after the other, a child that fills
    // the second pipe would block and never close the first. Each operation yields an exception
    // pointer (e_) and a result (r_).
    auto [order, e_out, r_out, e_err, r_err, e_exit, r_exit] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, read_all(out, output.out), asio::deferred),
            asio::co_spawn(ex, read_all(err, output.err), asio::deferred),
            asio::co_spawn(ex, wait_exit(pidfd), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;

    // The group completes without an error code of its own, so cancellation has to be read from
    // the coroutine's state.
    const bool cancelled =
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    std::optional<std::error_code> failure;
    // Keeps the first error in the order stdout, stderr, exit; an exception from any of the three
    // overrides it with io_error.
    for (const auto* r : {&r_out, &r_err, &r_exit})
        if (!*r && !failure) failure = r->error();
    if (e_out || e_err || e_exit) failure = std::make_error_code(std::errc::io_error);

    // Asio throws at the next awaited operation of a cancelled coroutine, so the state is reset
    // before terminate() can wait. A failed r_exit has already set `failure`, which is why reading
    // it below is valid whenever `cancelled` is false.
    if (cancelled || failure || !r_exit) {
        // The caller gave up or a pipe failed: the child must not outlive this call.
        co_await asio::this_coro::reset_cancellation_state();
        out.close();
        err.close();
        co_await terminate(child, pidfd, grace);
        (void)child.reap();
        // Thrown only after the child has been reaped, so a cancelled caller leaves no process
        // behind.
        if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
        co_return std::unexpected(*failure);
    }
    // The pidfd has already reported the end, so this does not wait. A non-zero exit code is no
    // error here; it is returned in output.status.
    auto status = child.reap();
    if (!status) co_return std::unexpected(status.error());
    output.status = *status;
    co_return output;
}

}  // namespace orv_config::process
