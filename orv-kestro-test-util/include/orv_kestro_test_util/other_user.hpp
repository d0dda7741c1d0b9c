// The other user that tests act as, to be bound by a file's or folder's permissions: "nobody" when
// the tests run as root (as in CI), else the user running the tests, who is bound by them already;
// and a child process acting as that user that reports back what it saw.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

namespace orv_kestro_test_util {

struct OtherUser {
    uid_t uid;
    gid_t gid;
};

/// The user as above ("nobody" by name, else its usual ids 65534).
inline OtherUser other_user() {
    if (::geteuid() != 0) return {::geteuid(), ::getegid()};
    const passwd* pw = ::getpwnam("nobody");
    return {pw ? pw->pw_uid : 65534, pw ? pw->pw_gid : 65534};
}

/// In a child process: goes on as that user when the tests run as root (its supplementary groups
/// dropped); false when that fails.
inline bool become_other_user() {
    if (::geteuid() != 0) return true;
    const OtherUser user = other_user();
    return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

/// What a child process of `report_from_child` ended with: its wait status (-1 when it could not be
/// started or waited for) and the report it wrote.
struct ChildReport {
    int status = -1;
    std::string report;
    bool exited_with(int code) const {
        return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
    }
};

/// Runs `body` in a child process, as the other user when `as_other_user` (exit 126 when it cannot
/// become that user): `body` fills the report and gives the exit code (exit 125 when the report
/// cannot be sent).
inline ChildReport report_from_child(const std::function<int(std::string&)>& body, bool as_other_user) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        if (as_other_user && !become_other_user()) ::_exit(126);
        std::string text;
        const int code = body(text);
        if (::write(pipe_fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(125);
        ::_exit(code);
    }
    ::close(pipe_fds[1]);
    ChildReport ran;
    char buf[4096];
    for (ssize_t n; pid > 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        ran.report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) ran.status = status;
    return ran;
}

}  // namespace orv_kestro_test_util
