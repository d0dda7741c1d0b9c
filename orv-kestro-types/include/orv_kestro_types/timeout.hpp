// Time-out settings: connect, read, operation and operation-attempt time-outs, each a duration,
// disabled, or unset. Stored in the configuration bag with the merged kind: a newer layer fills
// its unset settings from older ones.
#pragma once

#include <chrono>
#include <optional>

#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_types::timeout {

/// One time-out setting: `Set` with a duration, `Disabled`, or `Unset`.
class TimeoutSetting {
public:
    enum class Kind { Set, Disabled, Unset };

    constexpr TimeoutSetting() = default;
    static constexpr TimeoutSetting set(std::chrono::nanoseconds d) { return TimeoutSetting(Kind::Set, d); }
    static constexpr TimeoutSetting disabled() { return TimeoutSetting(Kind::Disabled, {}); }
    static constexpr TimeoutSetting unset() { return TimeoutSetting(); }
    /// A duration sets, nothing disables.
    static constexpr TimeoutSetting from_optional(std::optional<std::chrono::nanoseconds> d) {
        return d ? set(*d) : disabled();
    }

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr bool is_set() const noexcept { return kind_ == Kind::Set; }
    constexpr bool is_unset() const noexcept { return kind_ == Kind::Unset; }
    constexpr bool is_disabled() const noexcept { return kind_ == Kind::Disabled; }
    /// The duration when set; nothing when disabled or unset.
    constexpr std::optional<std::chrono::nanoseconds> duration() const noexcept {
        return is_set() ? std::optional(duration_) : std::nullopt;
    }
    constexpr bool operator==(const TimeoutSetting&) const = default;

    void debug_fmt(debug::Formatter& f) const;

private:
    constexpr TimeoutSetting(Kind kind, std::chrono::nanoseconds d) : kind_(kind), duration_(d) {}
    Kind kind_ = Kind::Unset;
    std::chrono::nanoseconds duration_{};
};

struct TimeoutConfig {
    using Storer = config_bag::StoreMerge;

    TimeoutSetting connect_timeout;
    TimeoutSetting read_timeout;
    TimeoutSetting operation_timeout;
    TimeoutSetting operation_attempt_timeout;

    /// All four settings disabled.
    static TimeoutConfig disabled();
    /// Whether at least one setting holds a duration.
    bool has_timeouts() const noexcept;
    bool operator==(const TimeoutConfig&) const = default;

    /// Folds the layers' entries, newest first: a newer configuration's unset settings take the
    /// older one's (only while the result holds some duration); an unset marker in any layer makes
    /// every setting disabled; no entry at all gives all four disabled.
    static TimeoutConfig merge_layers(config_bag::EntryRange<TimeoutConfig> entries);

    void debug_fmt(debug::Formatter& f) const;
};

}  // namespace orv_kestro_types::timeout
