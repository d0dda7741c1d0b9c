// DateTime: the SDK's instant (whole seconds since the Unix epoch plus forward nanoseconds) and
// its three text formats: RFC 3339, HTTP date and epoch seconds.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types::date_time {

enum class TimestampFormat : std::uint8_t {
    Rfc3339 = 0,            // parsing requires a trailing "Z"
    Rfc3339WithOffset = 1,  // parsing accepts numeric offsets
    HttpDate = 2,
    EpochSeconds = 3,
};

class DateTimeParseError final : public ErrorBase<DateTimeParseError> {
public:
    enum class Kind : std::uint8_t { Invalid, IntParseError };

    static DateTimeParseError invalid(std::string message) {
        return DateTimeParseError(Kind::Invalid, std::move(message));
    }
    static DateTimeParseError int_parse_error() { return DateTimeParseError(Kind::IntParseError, {}); }

    Kind kind() const noexcept { return kind_; }
    /// The message of an `Invalid` error (empty for `IntParseError`).
    const std::string& message() const noexcept { return message_; }
    std::string display() const override;
    std::string debug() const override;

private:
    DateTimeParseError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

class DateTimeFormatError final : public ErrorBase<DateTimeFormatError> {
public:
    /// The one kind, `OutOfRange`, with its message.
    explicit DateTimeFormatError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    std::string display() const override;
    std::string debug() const override;

private:
    std::string message_;
};

/// A date-time that does not fit the other side of a conversion.
class ConversionError final : public ErrorBase<ConversionError> {
public:
    explicit ConversionError(std::string_view message) : message_(message) {}
    std::string display() const override { return message_; }
    std::string debug() const override { return "ConversionError(\"" + message_ + "\")"; }

private:
    std::string message_;
};

class DateTime {
public:
    /// 1970-01-01T00:00:00Z.
    constexpr DateTime() = default;

    /// Whole seconds and forward nanoseconds; nanoseconds of 10^9 or more end the process.
    static DateTime from_secs_and_nanos(std::int64_t seconds, std::uint32_t subsecond_nanos);
    static constexpr DateTime from_secs(std::int64_t seconds) noexcept { return DateTime(seconds, 0); }
    static DateTime from_millis(std::int64_t epoch_millis) noexcept;
    static std::expected<DateTime, ConversionError> from_nanos(__int128 epoch_nanos);
    /// Fractional epoch seconds: floor saturated to the 64-bit range (NaN gives 0).
    static DateTime from_secs_f64(double epoch_seconds) noexcept;
    /// Whole seconds plus a fraction in [0, 1).
    static DateTime from_fractional_secs(std::int64_t seconds, double fraction);
    static DateTime from_system_time(std::chrono::system_clock::time_point time) noexcept;

    constexpr std::int64_t secs() const noexcept { return seconds_; }
    constexpr std::uint32_t subsec_nanos() const noexcept { return nanos_; }
    constexpr bool has_subsec_nanos() const noexcept { return nanos_ != 0; }
    __int128 as_nanos() const noexcept;
    double as_secs_f64() const noexcept;
    std::expected<std::int64_t, ConversionError> to_millis() const;
    std::expected<std::chrono::system_clock::time_point, ConversionError> to_system_time() const;

    static std::expected<DateTime, DateTimeParseError> from_str(std::string_view text,
                                                                TimestampFormat format);
    std::expected<std::string, DateTimeFormatError> fmt(TimestampFormat format) const;

    /// The RFC 3339 text, or the epoch-seconds text when the value lies outside RFC 3339's range.
    std::string display() const;
    /// `DateTime { seconds: .., subsecond_nanos: .. }`.
    void debug_fmt(debug::Formatter& f) const;
    std::string debug() const { return debug::to_string(*this); }

    friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

private:
    constexpr DateTime(std::int64_t seconds, std::uint32_t nanos) noexcept
        : seconds_(seconds), nanos_(nanos) {}
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

}  // namespace orv_kestro_types::date_time

namespace orv_kestro_types {
using date_time::DateTime;
using date_time::TimestampFormat;
}  // namespace orv_kestro_types
