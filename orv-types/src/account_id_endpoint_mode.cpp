/*
 * Converts between the account id endpoint modes and their texts, with one table serving both
 * directions: parse() searches it and text() indexes it.
 */
#include "orv_types/account_id_endpoint_mode.hpp"

#include <array>

namespace orv_types::account_id_endpoint_mode {

namespace {

// The order must match the numeric values of Value: parse() casts the index, so "DISABLED" becomes
// the Value 1, and text() uses that number as the index again.
constexpr std::array<std::string_view, 3> kTexts = {"preferred", "disabled", "required"};

// Folds only A to Z, so the locale plays no part and other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The options are spelled out apart from kTexts; change both together.
std::string AccountIdEndpointModeParseError::display() const {
    return "error parsing string `" + mode_string_ +
           "` as `AccountIdEndpointMode`, valid options are: [\"preferred\", \"disabled\", \"required\"]";
}

std::string AccountIdEndpointModeParseError::debug() const {
    return "AccountIdEndpointModeParseError { mode_string: \"" + mode_string_ + "\" }";
}

std::expected<AccountIdEndpointMode, AccountIdEndpointModeParseError> AccountIdEndpointMode::parse(
    std::string_view text) {
    for (std::size_t i = 0; i < kTexts.size(); ++i) {
        if (equals_ignoring_ascii_case(text, kTexts[i])) return AccountIdEndpointMode(static_cast<Value>(i));
    }
    return std::unexpected(AccountIdEndpointModeParseError(std::string(text)));
}

std::string_view AccountIdEndpointMode::text() const noexcept { return kTexts[value_]; }

}  // namespace orv_types::account_id_endpoint_mode
