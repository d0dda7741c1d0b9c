/*
 * Turns text holding a decimal count of milliseconds into a nanosecond duration, giving nothing
 * for text that is not a plain number.
 */
#include "orv_sdk_keyvorav2/client_template/classifiers.hpp"

#include <limits>

namespace orv_sdk_keyvorav2::client_template {

std::optional<std::chrono::nanoseconds> parse_retry_after_millis(std::string_view value) noexcept {
    // One leading plus is accepted: "+250" reads as 250, while "+" alone becomes empty and gives
    // nullopt.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t millis = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. After
        // 1844674407370955161, a digit 5 just fits and a digit 6 is refused.
        if (millis > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        millis = millis * 10 + digit;
    }
    // Seconds and the remaining milliseconds, saturating at the largest duration.
    const auto secs = millis / 1000;
    const auto max_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
    // With a 64-bit count max_secs is 9223372036. Equality saturates too, because that many
    // seconds plus 999 ms would already overflow.
    if (secs >= max_secs) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(secs) + std::chrono::milliseconds(millis % 1000);
}

}  // namespace orv_sdk_keyvorav2::client_template
