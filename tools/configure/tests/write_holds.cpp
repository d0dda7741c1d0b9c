// Built into the test-only copy of the tool (limited-configure-pkcs11): the point of the write that
// ORV_TEST_HOLD names holds the run there while an end-to-end test acts on the file: the first write
// to reach it, the tool's of its configuration or the SDK's of the sign-on token cache. The value is
// the point and two descriptors the run inherits, as "open:5:6": at the point the run writes one
// byte to the first, waits for one byte (or the end) on the second, closes both and goes on. The
// points are hooks of `WriteFaults`: "open" (`before_open`), "check" (`after_name_check`) and
// "rename" (`before_rename`, which then lets the write go on); "named" is "rename" with the
// temporary named from the start (`named_temporary`, as where the file system refuses unnamed
// ones), so that a run killed there leaves it. Unset, or not of this form: no hold.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "configure/config_io.hpp"

namespace configure {

const WriteFaults* write_holds_from_environment() {
    const char* text = std::getenv("ORV_TEST_HOLD");
    if (text == nullptr) return nullptr;
    char point[16] = {};
    int tell = -1, wait = -1;
    if (std::sscanf(text, "%15[a-z]:%d:%d", point, &tell, &wait) != 3) return nullptr;
    static WriteFaults faults;
    static int fds[2] = {tell, wait};
    auto hold = [] {
        if (fds[0] < 0) return;  // once
        char byte = 'h';
        while (::write(fds[0], &byte, 1) < 0 && errno == EINTR) {}
        while (::read(fds[1], &byte, 1) < 0 && errno == EINTR) {}
        ::close(fds[0]);
        ::close(fds[1]);
        fds[0] = fds[1] = -1;
    };
    const std::string at = point;
    if (at == "open") {
        faults.before_open = hold;
    } else if (at == "check") {
        faults.after_name_check = hold;
    } else if (at == "rename" || at == "named") {
        faults.before_rename = [hold] {
            hold();
            return true;
        };
        faults.named_temporary = at == "named";
    } else {
        return nullptr;
    }
    return &faults;
}

}  // namespace configure
