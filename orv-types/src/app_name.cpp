/*
 * Validates application names: create() rejects an empty name or one with a character outside the
 * allowed set, but accepts an overlong one, logging a warning for the first such name only.
 */
#include "orv_types/app_name.hpp"

#include <atomic>
#include <string_view>

#include "orv_kestro_types/tracing.hpp"

namespace orv_types::app_name {

namespace {

constexpr std::size_t kRecommendedMaxLength = 50;
// Process-wide: 0 until the warning is given, then 1.
std::atomic<int> g_long_name_warned{0};

bool is_valid_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string InvalidAppName::display() const {
    return "The app name can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  '&' |  "
           "'\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'";
}

std::expected<AppName, InvalidAppName> AppName::create(std::string name) {
    if (name.empty()) return std::unexpected(InvalidAppName());
    for (const char c : name) {
        if (!is_valid_char(c)) return std::unexpected(InvalidAppName());
    }
    // Only ASCII is left by now, so bytes equal characters: 50 pass quietly, 51 can warn but still
    // yield a name.
    if (name.size() > kRecommendedMaxLength) {
        int expected = 0;
        // The step from 0 to 1 succeeds for one thread only, so simultaneous calls log one
        // warning.
        if (g_long_name_warned.compare_exchange_strong(expected, 1)) {
            ORV_WARN(
                "orv_types::app_name",
                "The `app_name` set when configuring the SDK client is recommended to have no more than 50 "
                "characters.");
        }
    }
    return AppName(std::move(name));
}

void reset_long_name_warning_for_testing() noexcept { g_long_name_warned.store(0); }

}  // namespace orv_types::app_name
