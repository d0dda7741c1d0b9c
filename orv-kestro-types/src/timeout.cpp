/*
 * Resolves the timeout settings held by stacked config layers into one TimeoutConfig, and prints
 * settings for debugging. merge_layers walks the entries from newest to oldest, and has_timeouts
 * decides whether an older entry may still fill gaps. A setting is a duration, disabled or unset,
 * and filling replaces only an unset one.
 */
#include "orv_kestro_types/timeout.hpp"

namespace orv_kestro_types::timeout {

void TimeoutSetting::debug_fmt(debug::Formatter& f) const {
    switch (kind_) {
        case Kind::Set:
            f.debug_tuple("Set").field(duration_).finish();
            break;
        case Kind::Disabled:
            f.write_str("Disabled");
            break;
        case Kind::Unset:
            f.write_str("Unset");
            break;
    }
}

TimeoutConfig TimeoutConfig::disabled() {
    return {TimeoutSetting::disabled(), TimeoutSetting::disabled(), TimeoutSetting::disabled(),
            TimeoutSetting::disabled()};
}

// Counts durations only: a config made of disabled and unset settings gives false, which makes
// merge_layers leave it unfilled.
bool TimeoutConfig::has_timeouts() const noexcept {
    return connect_timeout.is_set() || read_timeout.is_set() || operation_timeout.is_set() ||
           operation_attempt_timeout.is_set();
}

TimeoutConfig TimeoutConfig::merge_layers(config_bag::EntryRange<TimeoutConfig> entries) {
    std::optional<TimeoutConfig> result;
    for (const auto& entry : entries) {
        const TimeoutConfig* older = entry.value();
        if (older == nullptr) {
            // A null value is an unset marker. It throws away what newer layers gave, and since
            // the disabled result has no durations, still older entries cannot fill it.
            result = disabled();
        } else if (!result) {
            result = *older;
        } else if (result->has_timeouts()) {
            auto fill = [](TimeoutSetting& mine, const TimeoutSetting& theirs) {
                if (mine.is_unset()) mine = theirs;
            };
            fill(result->connect_timeout, older->connect_timeout);
            fill(result->read_timeout, older->read_timeout);
            fill(result->operation_timeout, older->operation_timeout);
            fill(result->operation_attempt_timeout, older->operation_attempt_timeout);
        }
    }
    return result ? *result : disabled();
}

void TimeoutConfig::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("TimeoutConfig")
        .field("connect_timeout", connect_timeout)
        .field("read_timeout", read_timeout)
        .field("operation_timeout", operation_timeout)
        .field("operation_attempt_timeout", operation_attempt_timeout)
        .finish();
}

}  // namespace orv_kestro_types::timeout
