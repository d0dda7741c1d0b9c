// Minimum throughput: a sliding log of what happened to a body in the last check window (ten bins),
// the verdict formed from it, and the rule per direction that decides whether the minimum is
// violated.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime::client::http::body::minimum_throughput {

using SystemTime = std::chrono::system_clock::time_point;

/// Bytes moved in a span of time; compares by rate. Displays "1 B/s", "1234.568 B/s".
struct Throughput {
    std::uint64_t bytes_read = 0;
    std::chrono::nanoseconds per_time_elapsed{std::chrono::seconds(1)};

    /// Bytes per second; 0 for a zero span.
    double bytes_per_second() const noexcept;
    std::string display() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    friend bool operator<(const Throughput& a, const Throughput& b) noexcept {
        return a.bytes_per_second() < b.bytes_per_second();
    }
    friend bool operator==(const Throughput& a, const Throughput& b) noexcept {
        return a.bytes_per_second() == b.bytes_per_second();
    }
};

struct MinimumThroughputBodyOptions {
    Throughput minimum_throughput{1, std::chrono::seconds(1)};
    std::chrono::nanoseconds grace_period = std::chrono::seconds(5);
    std::chrono::nanoseconds check_window = std::chrono::seconds(1);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed"
class MinimumThroughputError final : public orv_kestro_types::ErrorBase<MinimumThroughputError> {
public:
    MinimumThroughputError(Throughput expected, Throughput actual) : expected_(expected), actual_(actual) {}
    const Throughput& expected() const noexcept { return expected_; }
    const Throughput& actual() const noexcept { return actual_; }
    std::string display() const override;
    /// ThroughputBelowMinimum { expected: .., actual: .. }
    std::string debug() const override;

private:
    Throughput expected_;
    Throughput actual_;
};

enum class BinState : std::uint8_t { Empty = 0, NoPolling = 1, Pending = 2, TransferredBytes = 3 };

struct Bin {
    BinState label = BinState::Empty;
    std::uint64_t bytes = 0;
};

enum class VerdictKind : std::uint8_t { Incomplete, NoPolling, Pending, Transferred, Complete };
struct ThroughputVerdict {
    VerdictKind kind;
    Throughput transferred{};  // for Transferred
};

enum class Direction : std::uint8_t { Download, Upload };

class ThroughputLogs {
public:
    static constexpr std::size_t kBins = 10;

    /// A zero window is a programming error.
    ThroughputLogs(std::chrono::nanoseconds time_window, SystemTime now);

    std::chrono::nanoseconds resolution() const noexcept { return resolution_; }
    void record_pending(SystemTime now) { record(now, Bin{BinState::Pending, 0}); }
    void record_bytes(SystemTime now, std::uint64_t bytes) {
        record(now, Bin{BinState::TransferredBytes, bytes});
    }
    /// Marks the stream complete; true only for the call that changed it.
    bool finish() noexcept { return !std::exchange(stream_complete_, true); }
    ThroughputVerdict report(SystemTime now);

    std::size_t bins_in_use() const noexcept { return length_; }
    const Bin& bin(std::size_t i) const noexcept { return entries_[i]; }

private:
    void catch_up(SystemTime now);
    void push(Bin bin);
    void fill_gaps();
    void record(SystemTime now, Bin value);

    std::chrono::nanoseconds resolution_;
    SystemTime current_tail_;
    std::array<Bin, kBins> entries_{};
    std::size_t length_ = 0;
    bool stream_complete_ = false;
};

/// Whether the verdict violates the minimum for the direction, and the throughput observed.
std::pair<bool, Throughput> is_below_minimum(const ThroughputVerdict& verdict, const Throughput& minimum,
                                             Direction direction);

}  // namespace orv_kestro_runtime::client::http::body::minimum_throughput
