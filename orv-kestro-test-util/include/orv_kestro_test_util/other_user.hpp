// The other user that tests act as, to be bound by a file's or folder's permissions: "nobody" when
// the tests run as root (as in CI), else the user running the tests, who is bound by them already.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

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

}  // namespace orv_kestro_test_util
