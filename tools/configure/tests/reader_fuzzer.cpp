// Any bytes given to the configuration reader either read or fail; a configuration that reads is
// written and read back to the same records. The same bytes read from a file give the same outcome
// and the same records: a pipe in packet mode that holds them, whose every read returns one short
// packet, so that the reader's buffer is filled again at many points of every token.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "configure/config_io.hpp"

namespace {

bool same(const provider_config::KeyvoraConfig& a, const provider_config::KeyvoraConfig& b) {
    return a.clusters == b.clusters && a.options == b.options && a.logging == b.logging;
}

// Reads `text` with read_config from a pipe that holds all of it, in packets of 1 to 61 bytes, and
// has no writer left; false when the pipe cannot hold it (nothing is compared then).
bool read_in_packets(std::string_view text,
                     std::expected<configure::ReadConfig, configure::ConfigFileError>& out) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_DIRECT) != 0) return false;
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK | O_DIRECT);
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    bool whole = true;
    for (std::size_t at = 0, i = 0; whole && at < text.size(); ++i) {
        const std::size_t length = std::min(text.size() - at, 1 + (i * 37 + text.size()) % 61);
        whole = ::write(fds[1], text.data() + at, length) == static_cast<ssize_t>(length);
        at += length;
    }
    ::close(fds[1]);
    if (whole) out = configure::read_config("/proc/self/fd/" + std::to_string(fds[0]), "configure-pkcs11");
    ::close(fds[0]);
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto config = configure::read_config_text(input);
    std::expected<configure::ReadConfig, configure::ConfigFileError> streamed =
        std::unexpected(configure::ConfigFileError::parse_json());
    if (read_in_packets(input, streamed) &&
        (streamed.has_value() != config.has_value() || (config && !same(streamed->config, *config))))
        std::abort();
    if (!config) return 0;
    std::string text;
    if (!configure::write_config_pretty(*config, text)) return 0;
    auto again = configure::read_config_text(text);
    if (!again || !same(*again, *config)) std::abort();
    return 0;
}
