// Whether endpoints may be chosen by account id.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orv_kestro_types/error.hpp"

namespace orv_types::account_id_endpoint_mode {

/// The rejected text of a mode that is none of "preferred", "disabled" and "required".
class AccountIdEndpointModeParseError final
    : public orv_kestro_types::ErrorBase<AccountIdEndpointModeParseError> {
public:
    explicit AccountIdEndpointModeParseError(std::string mode_string)
        : mode_string_(std::move(mode_string)) {}
    const std::string& mode_string() const noexcept { return mode_string_; }
    std::string display() const override;
    std::string debug() const override;

private:
    std::string mode_string_;
};

class AccountIdEndpointMode {
public:
    enum Value : std::uint8_t { Preferred = 0, Disabled = 1, Required = 2 };

    constexpr AccountIdEndpointMode(Value value) noexcept : value_(value) {}
    /// "preferred", "disabled" or "required", compared without regard to ASCII letter case.
    static std::expected<AccountIdEndpointMode, AccountIdEndpointModeParseError> parse(std::string_view text);

    constexpr Value value() const noexcept { return value_; }
    /// "preferred", "disabled", "required".
    std::string_view text() const noexcept;
    friend constexpr bool operator==(AccountIdEndpointMode, AccountIdEndpointMode) = default;

    /// The bare name: Preferred, Disabled, Required.
    template <class Formatter>
    void debug_fmt(Formatter& f) const {
        f.write_str(value_ == Preferred ? "Preferred" : value_ == Disabled ? "Disabled" : "Required");
    }

private:
    Value value_;
};

}  // namespace orv_types::account_id_endpoint_mode
