// Any bytes given to the configuration reader either read or fail; a configuration that reads is
// written and read back to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configure/config_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = configure::read_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!config) return 0;
    std::string text;
    if (!configure::write_config_pretty(*config, text)) return 0;
    auto again = configure::read_config_text(text);
    if (!again || again->clusters != config->clusters || again->options != config->options ||
        again->logging != config->logging)
        std::abort();
    return 0;
}
