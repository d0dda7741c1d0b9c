#include "orv_kestro_types/date_time.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

namespace orv_kestro_types::date_time {
namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kSecsPerDay = 86'400;
// -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the span the calendar conversion covers.
constexpr std::int64_t kMinCalendarSecs = -377'705'116'800;
constexpr std::int64_t kMaxCalendarSecs = 253'402'300'799;

constexpr std::string_view kRfc3339Range =
    "RFC-3339 timestamps support dates between 0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z. ";
constexpr std::string_view kHttpDateRange =
    "HTTP dates support dates between Mon, 01 Jan 0001 00:00:00 GMT and Fri, 31 Dec 9999 23:59:59.999 GMT. ";
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    unsigned weekday;  // 0 = Monday
};

Civil civil_from_secs(std::int64_t secs) {
    const std::int64_t days = floor_div(secs, kSecsPerDay);
    const std::int64_t rem = secs - days * kSecsPerDay;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    // 1970-01-01 was a Thursday (index 3).
    const unsigned weekday = static_cast<unsigned>(((days % 7) + 7 + 3) % 7);
    return {y,
            m,
            d,
            static_cast<unsigned>(rem / 3600),
            static_cast<unsigned>(rem % 3600 / 60),
            static_cast<unsigned>(rem % 60),
            weekday};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unsigned decimal in the usual integer syntax: an optional "+", then one or more digits, no overflow.
template <class T>
bool parse_unsigned(std::string_view s, T& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    T v = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        if (__builtin_mul_overflow(v, T{10}, &v) || __builtin_add_overflow(v, T(c - '0'), &v)) return false;
    }
    out = v;
    return true;
}

// Signed decimal: an optional "+" or "-", then one or more digits, no overflow.
bool parse_signed(std::string_view s, std::int64_t& out) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    std::int64_t v = 0;
    for (char c : s) {
        if (!is_digit(c)) return false;
        const std::int64_t digit = c - '0';
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, negative ? -digit : digit, &v)) {
            return false;
        }
    }
    out = v;
    return true;
}

std::string two(unsigned v) {
    return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

std::string four(std::int64_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(v));
    return buf;
}

DateTimeParseError invalid_rfc3339(std::string_view reason) {
    return DateTimeParseError::invalid("invalid RFC-3339 date-time: " + std::string(reason));
}

std::string component_unparsable(std::string_view name) {
    return "the '" + std::string(name) + "' component could not be parsed";
}

std::string not_in_range(std::string_view name) { return std::string(name) + " was not in range"; }

// The RFC 3339 grammar: YYYY-MM-DD(T|t)hh:mm:ss[.fraction](Z|z|(+|-)hh:mm), nothing after.
std::expected<DateTime, DateTimeParseError> parse_rfc3339_grammar(std::string_view s) {
    std::size_t p = 0;
    auto digits = [&](std::size_t n, unsigned& v) {
        if (s.size() - p < n) return false;
        v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (!is_digit(s[p + i])) return false;
            v = v * 10 + static_cast<unsigned>(s[p + i] - '0');
        }
        p += n;
        return true;
    };
    auto literal = [&](char c) {
        if (p < s.size() && s[p] == c) {
            ++p;
            return true;
        }
        return false;
    };
    constexpr std::string_view kBadLiteral = "a character literal was not valid";

    unsigned year, month, day, hour, minute, second;
    if (!digits(4, year)) return std::unexpected(invalid_rfc3339(component_unparsable("year")));
    if (!literal('-')) return std::unexpected(invalid_rfc3339(kBadLiteral));
    if (!digits(2, month)) return std::unexpected(invalid_rfc3339(component_unparsable("month")));
    if (!literal('-')) return std::unexpected(invalid_rfc3339(kBadLiteral));
    if (!digits(2, day)) return std::unexpected(invalid_rfc3339(component_unparsable("day")));
    if (!literal('T') && !literal('t'))
        return std::unexpected(invalid_rfc3339(component_unparsable("separator")));
    if (!digits(2, hour)) return std::unexpected(invalid_rfc3339(component_unparsable("hour")));
    if (!literal(':')) return std::unexpected(invalid_rfc3339(kBadLiteral));
    if (!digits(2, minute)) return std::unexpected(invalid_rfc3339(component_unparsable("minute")));
    if (!literal(':')) return std::unexpected(invalid_rfc3339(kBadLiteral));
    if (!digits(2, second)) return std::unexpected(invalid_rfc3339(component_unparsable("second")));

    std::uint32_t nanos = 0;
    if (literal('.')) {
        std::size_t n = 0;
        std::uint32_t scale = 100'000'000;
        while (p < s.size() && is_digit(s[p])) {
            if (n < 9) {
                nanos += static_cast<std::uint32_t>(s[p] - '0') * scale;
                scale /= 10;
            }
            ++n;
            ++p;
        }
        if (n == 0) return std::unexpected(invalid_rfc3339(component_unparsable("subsecond")));
    }

    std::int64_t offset_secs = 0;
    if (!literal('Z') && !literal('z')) {
        int sign;
        if (literal('+')) {
            sign = 1;
        } else if (literal('-')) {
            sign = -1;
        } else {
            return std::unexpected(invalid_rfc3339(component_unparsable("offset hour")));
        }
        unsigned oh, om;
        if (!digits(2, oh)) return std::unexpected(invalid_rfc3339(component_unparsable("offset hour")));
        if (!literal(':')) return std::unexpected(invalid_rfc3339(kBadLiteral));
        if (!digits(2, om)) return std::unexpected(invalid_rfc3339(component_unparsable("offset minute")));
        if (oh > 23) return std::unexpected(invalid_rfc3339(not_in_range("offset hour")));
        if (om > 59) return std::unexpected(invalid_rfc3339(not_in_range("offset minute")));
        offset_secs = sign * static_cast<std::int64_t>(oh * 3600 + om * 60);
    }
    if (p != s.size()) {
        return std::unexpected(
            invalid_rfc3339("unexpected trailing characters; the end of input was expected"));
    }

    if (month < 1 || month > 12) return std::unexpected(invalid_rfc3339(not_in_range("month")));
    if (day < 1 || day > days_in_month(year, month))
        return std::unexpected(invalid_rfc3339(not_in_range("day")));
    if (hour > 23) return std::unexpected(invalid_rfc3339(not_in_range("hour")));
    if (minute > 59) return std::unexpected(invalid_rfc3339(not_in_range("minute")));
    const bool leap_second = second == 60;
    if (second > 60) return std::unexpected(invalid_rfc3339(not_in_range("second")));
    if (leap_second) {
        // A leap second reads as the last nanosecond of the minute before it.
        second = 59;
        nanos = 999'999'999;
    }

    const std::int64_t local =
        days_from_civil(year, month, day) * kSecsPerDay + hour * 3600 + minute * 60 + second;
    const std::int64_t utc = local - offset_secs;
    if (leap_second) {
        const Civil c = civil_from_secs(utc);
        if (c.hour != 23 || c.minute != 59 || c.second != 59 || c.day != days_in_month(c.year, c.month)) {
            return std::unexpected(invalid_rfc3339(not_in_range("second")));
        }
    }
    return DateTime::from_secs_and_nanos(utc, nanos);
}

std::expected<DateTime, DateTimeParseError> parse_rfc3339(std::string_view s, TimestampFormat format) {
    if (format == TimestampFormat::Rfc3339 && (s.empty() || s.back() != 'Z')) {
        return std::unexpected(
            DateTimeParseError::invalid("Kestro does not support timezone offsets in RFC-3339 date times"));
    }
    if (s.size() > 10 && s[10] != 'T' && s[10] != 't') {
        return std::unexpected(
            DateTimeParseError::invalid("RFC-3339 only allows `T` as a separator for date-time values"));
    }
    return parse_rfc3339_grammar(s);
}

bool is_http_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::expected<DateTime, DateTimeParseError> parse_http_date(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return std::unexpected(DateTimeParseError::invalid("date-time must be ASCII"));
    }
    while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);

    if (s.size() < 29 || s.size() > 33 || !s.ends_with(" GMT") || s[16] != ' ' || s[19] != ':' ||
        s[22] != ':' || (s[25] != ' ' && s[25] != '.')) {
        return std::unexpected(DateTimeParseError::invalid("incorrectly shaped string"));
    }
    const auto int_error = [] { return std::unexpected(DateTimeParseError::int_parse_error()); };

    std::uint32_t nanos = 0;
    if (s[25] == '.') {
        const std::string_view fraction = s.substr(26, s.size() - 4 - 26);
        std::uint32_t value;
        if (!parse_unsigned(fraction, value)) return int_error();
        static constexpr std::uint32_t kScale[] = {0, 100'000'000, 10'000'000, 1'000'000};
        nanos = value * kScale[fraction.size()];
    }
    std::uint8_t hour, minute, second;
    if (!parse_unsigned(s.substr(17, 2), hour) || !parse_unsigned(s.substr(20, 2), minute) ||
        !parse_unsigned(s.substr(23, 2), second)) {
        return int_error();
    }
    const char* bad_time = hour > 23 ? "hour" : minute > 59 ? "minute" : second > 59 ? "second" : nullptr;
    if (bad_time != nullptr) {
        return std::unexpected(
            DateTimeParseError::invalid("time components are out of range: " + not_in_range(bad_time)));
    }
    unsigned month = 0;
    if (s[7] == ' ' && s[11] == ' ') {
        for (unsigned i = 0; i < kMonths.size(); ++i) {
            if (s.substr(8, 3) == kMonths[i]) month = i + 1;
        }
    }
    if (month == 0)
        return std::unexpected(DateTimeParseError::invalid("invalid month: " + std::string(s.substr(7, 5))));
    std::int64_t year;
    std::uint8_t day;
    if (!parse_signed(s.substr(12, 4), year) || !parse_unsigned(s.substr(5, 2), day)) return int_error();
    if (day < 1 || day > days_in_month(year, month)) {
        return std::unexpected(
            DateTimeParseError::invalid("date components are out of range: " + not_in_range("day")));
    }
    const std::int64_t secs =
        days_from_civil(year, month, day) * kSecsPerDay + hour * 3600 + minute * 60 + second;
    return DateTime::from_secs_and_nanos(secs, nanos);
}

std::expected<DateTime, DateTimeParseError> parse_epoch_seconds(std::string_view s) {
    const std::size_t dot = s.find('.');
    const std::string_view whole_text = s.substr(0, dot);
    std::int64_t whole;
    if (!parse_signed(whole_text, whole)) return std::unexpected(DateTimeParseError::int_parse_error());
    if (dot == std::string_view::npos) return DateTime::from_secs(whole);

    const std::string_view fraction = s.substr(dot + 1);
    if (!fraction.empty() && (fraction.front() == '+' || fraction.front() == '-')) {
        return std::unexpected(DateTimeParseError::invalid("invalid epoch-seconds timestamp"));
    }
    if (fraction.size() > 9)
        return std::unexpected(DateTimeParseError::invalid("decimal is longer than 9 digits"));
    std::uint32_t nanos;
    if (!parse_unsigned(fraction, nanos)) return std::unexpected(DateTimeParseError::int_parse_error());
    for (std::size_t i = fraction.size(); i < 9; ++i) nanos *= 10;

    // The fraction carries the sign of the whole text: "-2.5" is 2.5 s before the epoch.
    if (whole_text.starts_with('-') && nanos != 0) {
        if (whole == std::numeric_limits<std::int64_t>::min()) {
            return std::unexpected(DateTimeParseError::invalid("invalid epoch-seconds timestamp"));
        }
        return DateTime::from_secs_and_nanos(whole - 1, static_cast<std::uint32_t>(kNanosPerSec) - nanos);
    }
    return DateTime::from_secs_and_nanos(whole, nanos);
}

std::string format_epoch_seconds(const DateTime& t) {
    if (!t.has_subsec_nanos()) return std::to_string(t.secs());
    std::string out;
    std::int64_t whole = t.secs();
    std::uint32_t nanos = t.subsec_nanos();
    if (whole < 0) {
        // {-3, 500000000} is 2.5 s before the epoch: "-2.5".
        out = "-" + std::to_string(-(whole + 1));
        nanos = static_cast<std::uint32_t>(kNanosPerSec) - nanos;
    } else {
        out = std::to_string(whole);
    }
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09u", nanos);
    std::string_view f(frac);
    while (f.ends_with('0')) f.remove_suffix(1);
    out += '.';
    out += f;
    return out;
}

std::expected<std::string, DateTimeFormatError> format_rfc3339(const DateTime& t) {
    if (t.secs() < kMinCalendarSecs || t.secs() > kMaxCalendarSecs) {
        return std::unexpected(DateTimeFormatError(std::string(kRfc3339Range) + not_in_range("timestamp")));
    }
    const Civil c = civil_from_secs(t.secs());
    if (c.year < 1 || c.year > 9999) return std::unexpected(DateTimeFormatError(std::string(kRfc3339Range)));
    std::string out = four(c.year) + "-" + two(c.month) + "-" + two(c.day) + "T" + two(c.hour) + ":" +
                      two(c.minute) + ":" + two(c.second);
    std::uint32_t micros = t.subsec_nanos() / 1000;
    if (micros != 0) {
        out += '.';
        for (std::uint32_t div = 100'000; micros != 0; div /= 10) {
            out += static_cast<char>('0' + micros / div);
            micros %= div;
        }
    }
    out += 'Z';
    return out;
}

std::expected<std::string, DateTimeFormatError> format_http_date(const DateTime& t) {
    if (t.secs() < kMinCalendarSecs || t.secs() > kMaxCalendarSecs) {
        return std::unexpected(DateTimeFormatError(std::string(kHttpDateRange) + not_in_range("timestamp")));
    }
    const Civil c = civil_from_secs(t.secs());
    if (c.year < 1) {
        return std::unexpected(
            DateTimeFormatError(std::string(kHttpDateRange) + "HTTP dates cannot be before the year 0001"));
    }
    return std::string(kWeekdays[c.weekday]) + ", " + two(c.day) + " " + std::string(kMonths[c.month - 1]) +
           " " + four(c.year) + " " + two(c.hour) + ":" + two(c.minute) + ":" + two(c.second) + " GMT";
}

}  // namespace

std::string DateTimeParseError::display() const {
    return kind_ == Kind::Invalid ? "invalid date-time: " + message_ : "failed to parse int";
}

std::string DateTimeParseError::debug() const {
    return kind_ == Kind::Invalid ? "DateTimeParseError { kind: Invalid(" + debug::quoted(message_) + ") }"
                                  : "DateTimeParseError { kind: IntParseError }";
}

std::string DateTimeFormatError::display() const {
    return "date-time cannot be formatted since it is out of range: " + message_;
}

std::string DateTimeFormatError::debug() const {
    return "DateTimeFormatError { kind: OutOfRange(" + debug::quoted(message_) + ") }";
}

DateTime DateTime::from_secs_and_nanos(std::int64_t seconds, std::uint32_t subsecond_nanos) {
    if (subsecond_nanos >= kNanosPerSec) fatal(std::to_string(subsecond_nanos) + " is > 1_000_000_000");
    return DateTime(seconds, subsecond_nanos);
}

DateTime DateTime::from_millis(std::int64_t epoch_millis) noexcept {
    const std::int64_t secs = floor_div(epoch_millis, 1000);
    return DateTime(secs, static_cast<std::uint32_t>(epoch_millis - secs * 1000) * 1'000'000);
}

std::expected<DateTime, ConversionError> DateTime::from_nanos(__int128 epoch_nanos) {
    __int128 secs = epoch_nanos / kNanosPerSec;
    __int128 rem = epoch_nanos % kNanosPerSec;
    if (rem < 0) {
        secs -= 1;
        rem += kNanosPerSec;
    }
    if (secs < std::numeric_limits<std::int64_t>::min() || secs > std::numeric_limits<std::int64_t>::max()) {
        return std::unexpected(ConversionError("given epoch nanos are too large to fit into a DateTime"));
    }
    return DateTime(static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(rem));
}

DateTime DateTime::from_secs_f64(double x) noexcept {
    const double floor = std::floor(x);
    std::int64_t secs;
    if (std::isnan(floor)) {
        secs = 0;
    } else if (floor >= 9223372036854775808.0) {
        secs = std::numeric_limits<std::int64_t>::max();
    } else if (floor < -9223372036854775808.0) {
        secs = std::numeric_limits<std::int64_t>::min();
    } else {
        secs = static_cast<std::int64_t>(floor);
    }
    const double frac_nanos = (x - floor) * 1e9;
    std::uint32_t nanos = 0;
    if (frac_nanos >= 4294967295.0) {
        nanos = std::numeric_limits<std::uint32_t>::max();
    } else if (frac_nanos > 0) {  // NaN and negatives clamp to 0
        nanos = static_cast<std::uint32_t>(frac_nanos);
    }
    if (nanos >= kNanosPerSec) {
        nanos = 0;
        if (secs != std::numeric_limits<std::int64_t>::max()) secs += 1;
    }
    return DateTime(secs, nanos);
}

DateTime DateTime::from_fractional_secs(std::int64_t seconds, double fraction) {
    const double n = fraction * 1e9;
    std::uint32_t nanos = n > 0 ? (n >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max()
                                                     : static_cast<std::uint32_t>(n))
                                : 0;
    if (nanos == kNanosPerSec) {
        nanos = 0;
        seconds += 1;
    }
    return from_secs_and_nanos(seconds, nanos);
}

DateTime DateTime::from_system_time(std::chrono::system_clock::time_point time) noexcept {
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const std::int64_t secs = floor_div(ns, kNanosPerSec);
    return DateTime(secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSec));
}

__int128 DateTime::as_nanos() const noexcept {
    return static_cast<__int128>(seconds_) * kNanosPerSec + nanos_;
}

double DateTime::as_secs_f64() const noexcept {
    return static_cast<double>(seconds_) + static_cast<double>(nanos_) / 1e9;
}

std::expected<std::int64_t, ConversionError> DateTime::to_millis() const {
    std::int64_t millis;
    if (__builtin_mul_overflow(seconds_, std::int64_t{1000}, &millis) ||
        __builtin_add_overflow(millis, static_cast<std::int64_t>(nanos_ / 1'000'000), &millis)) {
        return std::unexpected(ConversionError("DateTime value too large to fit into i64 epoch millis"));
    }
    return millis;
}

std::expected<std::chrono::system_clock::time_point, ConversionError> DateTime::to_system_time() const {
    using std::chrono::system_clock;
    const __int128 ns = as_nanos();
    using Rep = system_clock::duration::rep;
    static_assert(std::is_same_v<system_clock::duration, std::chrono::nanoseconds>);
    if (ns > std::numeric_limits<Rep>::max()) {
        return std::unexpected(ConversionError("overflow occurred when adding duration to UNIX_EPOCH"));
    }
    if (ns < std::numeric_limits<Rep>::min()) {
        return std::unexpected(
            ConversionError("overflow occurred when subtracting duration from UNIX_EPOCH"));
    }
    return system_clock::time_point(system_clock::duration(static_cast<Rep>(ns)));
}

std::expected<DateTime, DateTimeParseError> DateTime::from_str(std::string_view text,
                                                               TimestampFormat format) {
    switch (format) {
        case TimestampFormat::Rfc3339:
        case TimestampFormat::Rfc3339WithOffset:
            return parse_rfc3339(text, format);
        case TimestampFormat::HttpDate:
            return parse_http_date(text);
        case TimestampFormat::EpochSeconds:
            break;
    }
    return parse_epoch_seconds(text);
}

std::expected<std::string, DateTimeFormatError> DateTime::fmt(TimestampFormat format) const {
    switch (format) {
        case TimestampFormat::Rfc3339:
        case TimestampFormat::Rfc3339WithOffset:
            return format_rfc3339(*this);
        case TimestampFormat::HttpDate:
            return format_http_date(*this);
        case TimestampFormat::EpochSeconds:
            break;
    }
    return format_epoch_seconds(*this);
}

std::string DateTime::display() const {
    auto text = format_rfc3339(*this);
    return text ? *std::move(text) : format_epoch_seconds(*this);
}

void DateTime::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("DateTime").field("seconds", seconds_).field("subsecond_nanos", nanos_).finish();
}

}  // namespace orv_kestro_types::date_time
