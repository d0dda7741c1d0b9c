/*
 * Feeds byte counts and pending polls with chosen timestamps into ThroughputLogs and checks the
 * verdict it reports over its window. A second group of checks passes such verdicts to
 * is_below_minimum, which weighs them against a minimum rate and the direction of the transfer.
 * The window here is one second in ten bins of 100 ms, and times are passed in explicitly, so no
 * test waits. The last tests cover the rate type itself, its text and the events written along
 * with a decision.
 */
#include <gtest/gtest.h>

#include "orv_kestro_runtime/client/http/body/minimum_throughput.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace {

using namespace orv_kestro_runtime::client::http::body::minimum_throughput;
using std::chrono::milliseconds;
using std::chrono::seconds;

const SystemTime t0{seconds(1'700'000'000)};
const Throughput kMinimum{1, seconds(1)};

TEST(ThroughputLogs, NeedsNineFullBinsBeforeAVerdict) {
    ThroughputLogs logs(seconds(1), t0);
    EXPECT_EQ(logs.resolution(), milliseconds(100));
    // One byte in the first bin. At 850 ms eight bins are full and the ninth is still running, so
    // there is no verdict; at 900 ms the ninth is full and the byte counts as 1 B over the whole
    // second.
    logs.record_bytes(t0, 1);
    EXPECT_EQ(logs.report(t0 + milliseconds(850)).kind, VerdictKind::Incomplete);
    const auto verdict = logs.report(t0 + milliseconds(900));
    ASSERT_EQ(verdict.kind, VerdictKind::Transferred);
    EXPECT_EQ(verdict.transferred.bytes_read, 1U);
    EXPECT_EQ(verdict.transferred.per_time_elapsed, seconds(1));
    // Exactly the minimum is no violation.
    EXPECT_FALSE(is_below_minimum(verdict, kMinimum, Direction::Download).first);
}

TEST(ThroughputLogs, AnEvenSplitOfIdleAndPendingBinsCountsAsNotPolled) {
    ThroughputLogs logs(seconds(1), t0);
    // Marks bins 5 to 9 as pending, at 550 ms to 950 ms, and leaves bins 0 to 4 idle: a tie of
    // five against five.
    for (int i = 5; i < 10; ++i) logs.record_pending(t0 + milliseconds(100 * i + 50));
    const auto verdict = logs.report(t0 + milliseconds(950));
    EXPECT_EQ(verdict.kind, VerdictKind::NoPolling);
    // A download consumer that stopped polling has stalled itself; an upload source that has
    // nothing ready while the connection waits is a violation.
    EXPECT_FALSE(is_below_minimum(verdict, kMinimum, Direction::Download).first);
    const auto [violated, observed] = is_below_minimum(verdict, kMinimum, Direction::Upload);
    EXPECT_TRUE(violated);
    EXPECT_EQ(observed.bytes_read, 0U);
}

TEST(ThroughputLogs, PendingPollsAndEmptyFramesViolateTheDownloadMinimum) {
    ThroughputLogs pending(seconds(1), t0);
    // One pending poll in each of the ten bins: the reader asks and the source has nothing. That
    // counts against a download but not against an upload.
    for (int i = 0; i < 10; ++i) pending.record_pending(t0 + milliseconds(100 * i));
    const auto v1 = pending.report(t0 + milliseconds(950));
    EXPECT_EQ(v1.kind, VerdictKind::Pending);
    EXPECT_TRUE(is_below_minimum(v1, kMinimum, Direction::Download).first);
    EXPECT_FALSE(is_below_minimum(v1, kMinimum, Direction::Upload).first);

    ThroughputLogs empty_frames(seconds(1), t0);
    // Frames of zero bytes are recorded as transfers, so the verdict is Transferred with a rate of
    // 0 B/s, which is below 1 B/s.
    for (int i = 0; i < 10; ++i) empty_frames.record_bytes(t0 + milliseconds(100 * i), 0);
    const auto v2 = empty_frames.report(t0 + milliseconds(950));
    EXPECT_EQ(v2.kind, VerdictKind::Transferred);
    EXPECT_TRUE(is_below_minimum(v2, kMinimum, Direction::Download).first);
}

TEST(ThroughputLogs, AClockJumpAdvancesAtMostTheBinsItHolds) {
    ThroughputLogs logs(seconds(1), t0);
    logs.record_bytes(t0, 100);
    // A century later: one step per bin would take billions of steps.
    const auto later = t0 + std::chrono::hours(24 * 365 * 100);
    const auto verdict = logs.report(later);
    EXPECT_EQ(logs.bins_in_use(), 10U);
    EXPECT_EQ(verdict.kind, VerdictKind::NoPolling);
    // The tail stays on the bin grid: the next tenth of a second opens exactly one more bin.
    logs.record_bytes(later + milliseconds(100), 5);
    // Index 9 is the newest bin. Had the jump left the tail off the grid, the 5 bytes could land
    // in another bin.
    EXPECT_EQ(logs.bin(9).bytes, 5U);
    EXPECT_EQ(logs.bin(8).bytes, 0U);
}

TEST(ThroughputLogs, ABackwardsClockAdvancesNothing) {
    ThroughputLogs logs(seconds(1), t0);
    logs.record_bytes(t0 + milliseconds(500), 3);
    const std::size_t bins = logs.bins_in_use();
    // A timestamp 400 ms older than the previous one goes into the newest bin instead of an
    // earlier one: 3 + 4 = 7 bytes there.
    logs.record_bytes(t0 + milliseconds(100), 4);
    EXPECT_EQ(logs.bins_in_use(), bins);
    EXPECT_EQ(logs.bin(bins - 1).bytes, 7U);
    // The first call ends the log and says so; a repeated call reports false. From then on the
    // verdict is Complete, however late the report.
    EXPECT_TRUE(logs.finish());
    EXPECT_FALSE(logs.finish());
    EXPECT_EQ(logs.report(t0 + seconds(5)).kind, VerdictKind::Complete);
}

TEST(Throughput, TextsAndComparison) {
    EXPECT_EQ((Throughput{1, seconds(1)}).display(), "1 B/s");
    EXPECT_EQ((Throughput{0, seconds(1)}).display(), "0 B/s");
    // 12345678 B over 10000 s is 1234.5678 B/s, rounded to three decimals.
    EXPECT_EQ((Throughput{12345678, seconds(10000)}).display(), "1234.568 B/s");
    // A zero duration gives a rate of 0 instead of a division by zero.
    EXPECT_EQ((Throughput{5, seconds(0)}).display(), "0 B/s");
    // Equality compares rates, not fields: 1 B in 1 s equals 10 B in 10 s.
    EXPECT_EQ((Throughput{1, seconds(1)}), (Throughput{10, seconds(10)}));
    EXPECT_EQ(MinimumThroughputError(kMinimum, Throughput{0, seconds(1)}).display(),
              "minimum throughput was specified at 1 B/s, but throughput of 0 B/s was observed");
}

TEST(Throughput, ViolationsAreLogged) {
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber guard(events);
    ThroughputVerdict v{VerdictKind::Transferred, Throughput{0, seconds(1)}};
    EXPECT_TRUE(is_below_minimum(v, kMinimum, Direction::Download).first);
    EXPECT_TRUE(events.contains("current throughput: 0 B/s is below minimum: 1 B/s"));
    // Too little data is not a violation, but the decision still leaves an event.
    EXPECT_FALSE(
        is_below_minimum(ThroughputVerdict{VerdictKind::Incomplete}, kMinimum, Direction::Upload).first);
    EXPECT_TRUE(events.contains("not enough data to decide if minimum throughput has been violated"));
}

}  // namespace
