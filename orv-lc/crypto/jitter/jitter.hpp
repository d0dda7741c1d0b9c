// The CPU-jitter entropy collector: the random generator's seed source reads its entropy here.
//
// Each sample is the time taken by a memory-walking workload, read from the invariant TSC when the
// processor has one, else from CLOCK_MONOTONIC_RAW. The variation of those timings (caches, TLB,
// pipeline, interrupts) is the noise source. Every sample passes the SP 800-90B §4.4 health tests
// (repetition count, adaptive proportion) and a stuck test; a collector runs a start-up test of
// 1,024 samples before its first output. Samples are conditioned with SHA3-512 and credited
// kJitterCreditPerSample bits each (stuck samples are absorbed but not credited); every 48-byte
// output is hashed from samples crediting at least 384 + 64 bits. A health failure fails the read
// and returns no data. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv_lc {

struct jitter_collector;

// Min-entropy credited per sample, in bits. The estimate tool (jitter_estimate) prints the
// SP 800-90B §6.3.1 most-common-value estimate of the raw samples for comparison.
inline constexpr double kJitterCreditPerSample = 0.25;
// Health-test cut-offs for that credit at a false-positive rate of 2^-20: repetition count
// 1 + 20 / H, adaptive proportion over windows of 512 samples.
inline constexpr unsigned kJitterRctCutoff = 81;
inline constexpr unsigned kJitterAptWindow = 512;
inline constexpr unsigned kJitterAptCutoff = 468;
inline constexpr unsigned kJitterStartupSamples = 1024;

// Allocation flag 32: a health-test failure disables the collector for good (every later read
// fails; the owner frees it and allocates another). Without it, a failed collector runs its start-up
// test again on the next read. No other flag bit is defined; allocation refuses them.
inline constexpr unsigned kJitterFlagDisableOnFailure = 32;

// 0 when the time source works (it advances between reads); negative otherwise.
int jitter_entropy_init();
// A new collector; an oversampling rate of 0 means 1 (the rate multiplies the samples per output).
// Null on allocation failure or unknown flags.
jitter_collector* jitter_collector_alloc(unsigned oversampling_rate, unsigned flags);
// What a read returns when it gives no data (nothing is written to `out`).
inline constexpr long kJitterDisabled = -1;       // disabled by an earlier failure (flag 32)
inline constexpr long kJitterStartupFailed = -2;  // the start-up test failed a health test
inline constexpr long kJitterHealthFailed = -3;   // a sample failed a health test
inline constexpr long kJitterNoMemory = -4;       // no memory for the temporary of a long read
// Fills `out` with `len` bytes of full entropy: returns `len`, or one of the negative results
// above. A read of at most one 48-byte block needs no memory of its own; a longer one assembles
// its blocks in a temporary first, and when that cannot be had it fails with kJitterNoMemory,
// which is no health failure: the collector stays as it was.
long jitter_read_entropy(jitter_collector* collector, uint8_t* out, size_t len);
// Wipes and frees the collector; null does nothing.
void jitter_collector_free(jitter_collector* collector);

// Time-source replacement for tests: `fn` returns the current time in ticks; null restores the
// real timer.
using JitterTimeFn = uint64_t (*)();
void jitter_testing_set_time_source(JitterTimeFn fn);

// Health-failure counters (process-wide), for tests and diagnostics.
struct JitterCounters {
  uint64_t rct_failures;
  uint64_t apt_failures;
  uint64_t stuck_failures;
  uint64_t reads_ok;
};
JitterCounters jitter_counters();

// Raw time deltas of the workload (no health tests, no conditioning), for the estimate tool.
void jitter_raw_samples(uint64_t* out, size_t n);

}  // namespace orv_lc
