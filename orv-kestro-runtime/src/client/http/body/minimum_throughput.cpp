/*
 * Records stream activity in a sliding row of time bins and decides from it whether a transfer
 * runs below a minimum throughput. Recording and reporting both first move the row forward to the
 * given time, so bins for quiet stretches appear without any timer here. A report condenses the
 * bins into one verdict, and is_below_minimum then reads that verdict according to the direction
 * of the transfer. How long a violation may last is not decided here; the grace period is only
 * carried in the options.
 */
#include "orv_kestro_runtime/client/http/body/minimum_throughput.hpp"

#include <charconv>
#include <cmath>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::http::body::minimum_throughput {

namespace {
constexpr std::string_view kRuleTarget =
    "orv_kestro_runtime::client::http::body::minimum_throughput::throughput";
constexpr std::string_view kUploadTarget = "orv_kestro_runtime::client::http::body::minimum_throughput";
const Throughput kZero{0, std::chrono::seconds(1)};
}  // namespace

// A zero duration gives 0.0 rather than a division by zero. Whole seconds and leftover nanoseconds
// are converted apart: 3000 bytes in 1'500'000'000 ns is 3000 / (1 + 0.5) = 2000.
double Throughput::bytes_per_second() const noexcept {
    const auto ns = per_time_elapsed.count();
    if (ns == 0) return 0.0;
    const double secs =
        static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    return static_cast<double>(bytes_read) / secs;
}

std::string Throughput::display() const {
    // Three decimals at most, halves away from zero, shortest text that reads back the same.
    const double rounded = std::round(bytes_per_second() * 1000.0) / 1000.0;
    // Fixed notation writes out every digit before the point, up to 309 for the largest double, so
    // the buffer is far larger than usual values need.
    char text[400];
    const auto end = std::to_chars(text, text + sizeof text, rounded, std::chars_format::fixed).ptr;
    return std::string(text, end) + " B/s";
}

void Throughput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Throughput")
        .field("bytes_read", bytes_read)
        .field("per_time_elapsed", per_time_elapsed)
        .finish();
}

void MinimumThroughputBodyOptions::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("MinimumThroughputBodyOptions")
        .field("minimum_throughput", minimum_throughput)
        .field("grace_period", grace_period)
        .field("check_window", check_window)
        .finish();
}

std::string MinimumThroughputError::display() const {
    return "minimum throughput was specified at " + expected_.display() + ", but throughput of " +
           actual_.display() + " was observed";
}
std::string MinimumThroughputError::debug() const {
    return "ThroughputBelowMinimum { expected: " + orv_kestro_types::debug::to_string(expected_) +
           ", actual: " + orv_kestro_types::debug::to_string(actual_) + " }";
}

// The window is split evenly over the bins: with ten bins, one second gives a resolution of 100
// ms. A zero window is refused because catch_up divides by the resolution.
ThroughputLogs::ThroughputLogs(std::chrono::nanoseconds time_window, SystemTime now) : current_tail_(now) {
    if (time_window.count() == 0) orv_kestro_types::fatal("assertion failed: !time_window.is_zero()");
    const double secs = static_cast<double>(time_window.count()) / 1e9 / static_cast<double>(kBins);
    resolution_ = std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

// Bins are kept oldest first, with the newest at length_ - 1. Once the row is full, each push
// shifts it left and drops the oldest bin.
void ThroughputLogs::push(Bin bin) {
    if (length_ < kBins) {
        entries_[length_++] = bin;
        return;
    }
    for (std::size_t i = 1; i < kBins; ++i) entries_[i - 1] = entries_[i];
    entries_[kBins - 1] = bin;
}

// Moves the tail past `now`, one empty bin per elapsed resolution. A jump longer than the whole
// window would only push bins out again, so at most `kBins` are pushed and the tail jumps the rest
// of the way: a clock that leaps forward (or a long pause) costs at most ten steps.
void ThroughputLogs::catch_up(SystemTime now) {
    // The tail is the exclusive end of the newest bin, so an earlier time needs no new bin. A
    // clock that steps back therefore also lands in the newest bin.
    if (now < current_tail_) return;
    const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(now - current_tail_);
    // The extra step puts the tail strictly after now. With a 100 ms resolution and now 250 ms
    // past the tail, 250 / 100 + 1 = 3 steps move it to 300 ms; a time exactly on the tail takes
    // one step.
    const std::int64_t steps = behind.count() / resolution_.count() + 1;
    const std::int64_t pushes = std::min<std::int64_t>(steps, static_cast<std::int64_t>(kBins));
    for (std::int64_t i = 0; i < pushes; ++i) push(Bin{});
    current_tail_ += std::chrono::duration_cast<SystemTime::duration>(resolution_ * steps);
    if (current_tail_ <= now) orv_kestro_types::fatal("assertion failed: self.current_tail >= now");
}

// Time that passed without any event counts as not polled. Since report calls this before
// counting, the bins it still finds empty are the slots not yet filled after the start.
void ThroughputLogs::fill_gaps() {
    for (std::size_t i = 0; i < length_; ++i) {
        if (entries_[i].label == BinState::Empty) entries_[i] = Bin{BinState::NoPolling, 0};
    }
}

void ThroughputLogs::record(SystemTime now, Bin value) {
    catch_up(now);
    // A first event dated before the tail makes catch_up push nothing, so a bin is added here to
    // keep length_ - 1 valid.
    if (length_ == 0) push(Bin{});
    Bin& newest = entries_[length_ - 1];
    // Events sharing a bin are merged: the label that comes later in BinState's order wins,
    // whatever order the events arrive in, while their bytes add up. Reordering the enumerators
    // would change verdicts.
    newest.label = std::max(newest.label, value.label);
    newest.bytes += value.bytes;
    fill_gaps();
}

// Checks run in order of precedence: a finished stream, then too little history, then any
// transfer, and only then the kind of idleness.
ThroughputVerdict ThroughputLogs::report(SystemTime now) {
    if (stream_complete_) return {VerdictKind::Complete};
    catch_up(now);
    fill_gaps();
    std::size_t no_polling = 0, transferred = 0, empty = kBins - length_;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < length_; ++i) {
        bytes += entries_[i].bytes;
        switch (entries_[i].label) {
            case BinState::Empty:
                ++empty;
                break;
            case BinState::NoPolling:
                ++no_polling;
                break;
            case BinState::Pending:
                break;
            case BinState::TransferredBytes:
                ++transferred;
                break;
        }
    }
    if (empty > 0) return {VerdictKind::Incomplete};
    // One bin with a transfer is enough, and the bytes are averaged over the whole window: 500
    // bytes in one of ten 100 ms bins is 500 bytes per second, not 5000.
    if (transferred > 0)
        return {VerdictKind::Transferred, Throughput{bytes, resolution_ * static_cast<std::int64_t>(kBins)}};
    // With ten bins, five unpolled ones give NoPolling, while four unpolled and six pending ones
    // give Pending.
    if (no_polling >= kBins / 2) return {VerdictKind::NoPolling};
    return {VerdictKind::Pending};
}

// Returns whether the minimum is violated, with the observed throughput. The two idle verdicts
// swap meaning with the direction. In a download, pending means the reader asked and got nothing,
// which counts as zero throughput, while no polling means the reader itself paused. In an upload
// the transport does the polling, so no polling counts as zero and pending means the user's body
// had nothing to give.
std::pair<bool, Throughput> is_below_minimum(const ThroughputVerdict& verdict, const Throughput& minimum,
                                             Direction direction) {
    const std::string_view target = direction == Direction::Download ? kRuleTarget : kUploadTarget;
    auto compare = [&](const Throughput& observed) {
        const bool below = observed < minimum;
        if (below) {
            ORV_DEBUG(target, "current throughput: " + observed.display() +
                                  " is below minimum: " + minimum.display());
        }
        return std::pair(below, observed);
    };
    auto user_stalled = [&] {
        ORV_DEBUG(target, "the user has stalled; this will not become a minimum throughput violation");
        return std::pair(false, kZero);
    };
    switch (verdict.kind) {
        case VerdictKind::Incomplete:
            ORV_TRACE(target, "not enough data to decide if minimum throughput has been violated");
            return {false, kZero};
        case VerdictKind::Complete:
            return {false, kZero};
        case VerdictKind::NoPolling:
            return direction == Direction::Download ? user_stalled() : compare(kZero);
        case VerdictKind::Pending:
            return direction == Direction::Download ? compare(kZero) : user_stalled();
        case VerdictKind::Transferred:
            return compare(verdict.transferred);
    }
    return {false, kZero};
}

}  // namespace orv_kestro_runtime::client::http::body::minimum_throughput
