// Saturating duration arithmetic: a float number of nanoseconds (or a duration scaled by a float)
// turned into std::chrono::nanoseconds, and sums and differences of wall-clock instants, all
// clamped to the limits of their type instead of overflowing.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace orv_kestro_types::duration {

/// `nanos` rounded to the nearest whole nanosecond; values beyond the range of
/// std::chrono::nanoseconds give its maximum or minimum, NaN gives zero.
inline std::chrono::nanoseconds saturating_nanos(double nanos) noexcept {
    using std::chrono::nanoseconds;
    if (std::isnan(nanos)) return nanoseconds(0);
    constexpr double kLimit = 0x1.0p63;  // the first magnitude a 64-bit count cannot hold (above zero)
    if (nanos >= kLimit) return nanoseconds::max();
    if (nanos <= -kLimit) return nanoseconds::min();
    return nanoseconds(static_cast<std::int64_t>(std::llround(nanos)));
}

/// `seconds` as a duration rounded to nanoseconds, saturating.
inline std::chrono::nanoseconds saturating_from_secs(double seconds) noexcept {
    return saturating_nanos(seconds * 1e9);
}

/// `d` × `factor`, rounded to nanoseconds, saturating.
inline std::chrono::nanoseconds saturating_scale(std::chrono::nanoseconds d, double factor) noexcept {
    return saturating_nanos(static_cast<double>(d.count()) * factor);
}

/// `t` + `d`, clamped to the earliest and latest instants the time point can hold.
inline std::chrono::system_clock::time_point saturating_add(std::chrono::system_clock::time_point t,
                                                            std::chrono::nanoseconds d) noexcept {
    using TimePoint = std::chrono::system_clock::time_point;
    static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
    std::int64_t sum = 0;
    if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum))
        return d.count() > 0 ? TimePoint::max() : TimePoint::min();
    return TimePoint(std::chrono::nanoseconds(sum));
}

/// `t` − `d`, clamped like `saturating_add`.
inline std::chrono::system_clock::time_point saturating_sub(std::chrono::system_clock::time_point t,
                                                            std::chrono::nanoseconds d) noexcept {
    using TimePoint = std::chrono::system_clock::time_point;
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(t.time_since_epoch().count(), d.count(), &difference))
        return d.count() > 0 ? TimePoint::min() : TimePoint::max();
    return TimePoint(std::chrono::nanoseconds(difference));
}

/// `later` − `earlier` as a duration, clamped to the range of std::chrono::nanoseconds.
inline std::chrono::nanoseconds saturating_between(std::chrono::system_clock::time_point later,
                                                   std::chrono::system_clock::time_point earlier) noexcept {
    using std::chrono::nanoseconds;
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(later.time_since_epoch().count(), earlier.time_since_epoch().count(),
                               &difference))
        return later > earlier ? nanoseconds::max() : nanoseconds::min();
    return nanoseconds(difference);
}

}  // namespace orv_kestro_types::duration
