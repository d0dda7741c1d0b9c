// Time sources: where every SDK component asks for "now" (signing, expiry checks, clock skew,
// token refresh, rate limiting), so that tests and callers can substitute the clock.
#pragma once

#include <chrono>
#include <memory>
#include <type_traits>

#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_async::time {

using SystemTime = std::chrono::system_clock::time_point;

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// The current wall-clock time.
    virtual SystemTime now() const = 0;
};

/// The operating system's real-time clock. Debug form "SystemTimeSource".
class SystemTimeSource final : public TimeSource {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("SystemTimeSource"); }
    SystemTime now() const override { return std::chrono::system_clock::now(); }
};

/// Always the same instant. Debug form StaticTimeSource { time: SystemTime { .. } }.
class StaticTimeSource final : public TimeSource {
public:
    explicit StaticTimeSource(SystemTime time) : time_(time) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("StaticTimeSource").field("time", time_).finish();
    }
    SystemTime now() const override { return time_; }

private:
    SystemTime time_;
};

/// A shared handle to a time source; copies share the source. Prints SharedTimeSource(<inner>).
class SharedTimeSource final : public TimeSource {
public:
    explicit SharedTimeSource(std::shared_ptr<const TimeSource> inner) : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, TimeSource> &&
        (!std::same_as<T, SharedTimeSource>)explicit SharedTimeSource(T source)
        : inner_(std::make_shared<const T>(std::move(source))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedTimeSource").field(*inner_).finish();
    }
    SystemTime now() const override { return inner_->now(); }
    const std::shared_ptr<const TimeSource>& inner() const noexcept { return inner_; }

private:
    std::shared_ptr<const TimeSource> inner_;
};

/// A new handle over the system clock.
inline SharedTimeSource default_time_source() { return SharedTimeSource(SystemTimeSource()); }

}  // namespace orv_kestro_async::time
