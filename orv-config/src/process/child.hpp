// Running one shell command as a child process on the asynchronous run time: `/bin/sh -c <command>`
// with standard output and standard error on pipes that are read at the same time, the exit seen
// through a pidfd. The child is always reaped before the call returns: a cancelled call sends
// SIGTERM, then SIGKILL when the child is still there after the grace period, and waits for it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

namespace orv_config::process {

/// How a child ended.
struct ExitStatus {
    enum class Kind : unsigned char { Exited, Signaled };
    Kind kind = Kind::Exited;
    /// The exit code, or the signal number.
    int value = 0;
    bool core_dumped = false;

    bool success() const noexcept { return kind == Kind::Exited && value == 0; }
    /// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string display() const;
};

struct ChildOutput {
    ExitStatus status;
    std::string out;
    std::string err;
};

/// What a cancelled child is given between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kTerminateGrace{2000};

/// Runs the command through the shell with the tool's standard input, environment and working
/// directory, SIGPIPE at its default and no signal blocked; no descriptor of ours is inherited
/// besides the two pipes. Reads both pipes to their end and waits for the exit. A failure to
/// start, read or wait is the operating system's error (the child is still reaped). Cancellation
/// is passed on (operation_aborted) once the child has been reaped.
boost::asio::awaitable<std::expected<ChildOutput, std::error_code>> run_shell_command(
    std::string command, std::chrono::steady_clock::duration grace = kTerminateGrace);

}  // namespace orv_config::process
