// The application name reported with requests.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orv_kestro_types/error.hpp"

namespace orv_types::app_name {

/// The error of a rejected application name.
class InvalidAppName final : public orv_kestro_types::ErrorBase<InvalidAppName> {
public:
    std::string display() const override;
    std::string debug() const override { return "InvalidAppName"; }
};

class AppName {
public:
    /// Valid when non-empty and made only of ASCII letters and digits and ! # $ % & ' * + - . ^ _ ` | ~.
    /// A valid name longer than 50 bytes is accepted; the first one in the process logs a warning.
    static std::expected<AppName, InvalidAppName> create(std::string name);
    /// A program constant known to be valid.
    static std::expected<AppName, InvalidAppName> from_static(std::string_view name) {
        return create(std::string(name));
    }

    std::string_view text() const noexcept { return name_; }
    std::string display() const { return name_; }
    friend bool operator==(const AppName&, const AppName&) = default;

    /// AppName("my-app")
    template <class Formatter>
    void debug_fmt(Formatter& f) const {
        f.debug_tuple("AppName").field(text()).finish();
    }

private:
    explicit AppName(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

/// For tests only: the next name over 50 bytes in the process warns again, as the first one does,
/// so that a test of the once-per-process warning holds when repeated or run after another test
/// that gave a long name. The library never calls it.
void reset_long_name_warning_for_testing() noexcept;

}  // namespace orv_types::app_name
