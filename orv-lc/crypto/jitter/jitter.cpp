// The CPU-jitter entropy collector (see jitter.hpp).
#include "jitter/jitter.hpp"

#include <cpuid.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>

#include "internal/mem.hpp"
#include "orv_lc/sha3.h"

namespace orv_lc {

namespace {

// Gathers entropy from variation in CPU timing. Each sample is the clock difference around a
// scattered walk over a memory buffer; it passes through the health tests and is then hashed with
// SHA3-512 into 48-byte blocks. A read first runs the startup samples if the collector has not
// passed them, then builds blocks until the request is covered, and releases output only when
// every block succeeded. Health state lives in the collector and carries over between reads, while
// the clock override and the counters are process-wide atomics.
constexpr size_t kJitterMemSize = 64 * 1024;
constexpr unsigned kJitterWalkSteps = 256;

std::atomic<JitterTimeFn> g_jitter_time_fn{nullptr};
std::atomic<uint64_t> g_jitter_rct_failures{0}, g_jitter_apt_failures{0},
    g_jitter_stuck_failures{0}, g_jitter_reads_ok{0};

// The highest extended leaf is checked before leaf 0x80000007 is queried. The answer is computed
// once and cached in the static.
bool jitter_has_invariant_tsc() {
  static const bool has = [] {
    unsigned a, b, c, d;
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000007u) return false;
    __cpuid(0x80000007u, a, b, c, d);
    return ((d >> 8) & 1u) != 0;
  }();
  return has;
}

// An installed override wins, then the TSC, then the raw monotonic clock. Units differ between
// sources (ticks or nanoseconds), so only differences from one source are meaningful.
uint64_t jitter_now() {
  if (JitterTimeFn fn = g_jitter_time_fn.load(std::memory_order_acquire)) return fn();
  if (jitter_has_invariant_tsc()) return __rdtsc();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

struct jitter_collector {
  uint8_t* mem;
  uint64_t walk_state;
  // Multiplies the number of credited samples that each block needs.
  unsigned osr;
  unsigned flags;
  bool disabled;
  bool started;
  // Previous time stamp and the first and second differences, for the stuck test.
  uint64_t prev_time;
  uint64_t prev_delta;
  uint64_t prev_delta2;
  // Repetition count test.
  uint64_t rct_value;
  unsigned rct_count;
  // Adaptive proportion test.
  uint64_t apt_value;
  unsigned apt_count;
  // Position in the current window; 0 means the next sample becomes the reference value.
  unsigned apt_seen;
  unsigned stuck_run;
};

namespace {

// The workload: reads and writes at pseudo-random places of a 64 KiB buffer.
void jitter_walk(jitter_collector* c) {
  uint64_t s = c->walk_state;
  // Volatile keeps the compiler from dropping accesses whose results nobody uses.
  volatile uint8_t* mem = c->mem;
  for (unsigned i = 0; i < kJitterWalkSteps; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The mask works as a modulo because the buffer size is a power of two.
    const size_t at = static_cast<size_t>(s) & (kJitterMemSize - 1);
    mem[at] = static_cast<uint8_t>(mem[at] + 1);
  }
  c->walk_state = s;
}

// One sample: the time delta across one workload run.
uint64_t jitter_sample(jitter_collector* c) {
  jitter_walk(c);
  const uint64_t now = jitter_now();
  // Measured from the previous sample's stamp, so health checks and hashing done in between are
  // counted too.
  const uint64_t delta = now - c->prev_time;
  c->prev_time = now;
  return delta;
}

enum class Health { kOk, kStuck, kFailed };

// Runs the stuck test and both SP 800-90B health tests on one sample.
Health jitter_health(jitter_collector* c, uint64_t delta) {
  const uint64_t d2 = delta - c->prev_delta;
  const uint64_t d3 = d2 - c->prev_delta2;
  c->prev_delta = delta;
  c->prev_delta2 = d2;
  // Deltas 100, 110, 120 after a reset give d2 = 100, 10, 10 and d3 = 100, -90 (wrapped), 0, so
  // the third is stuck: a steady slope counts as predictable.
  const bool stuck = delta == 0 || d2 == 0 || d3 == 0;

  if (delta == c->rct_value) {
    if (++c->rct_count >= kJitterRctCutoff) {
      g_jitter_rct_failures.fetch_add(1, std::memory_order_relaxed);
      return Health::kFailed;
    }
  } else {
    c->rct_value = delta;
    c->rct_count = 1;
  }

  if (c->apt_seen == 0) {
    c->apt_value = delta;
    c->apt_count = 1;
  } else if (delta == c->apt_value && ++c->apt_count >= kJitterAptCutoff) {
    g_jitter_apt_failures.fetch_add(1, std::memory_order_relaxed);
    return Health::kFailed;
  }
  if (++c->apt_seen == kJitterAptWindow) c->apt_seen = 0;

  if (stuck) {
    // Consecutive stuck samples share the repetition cutoff; one good sample resets the run.
    if (++c->stuck_run >= kJitterRctCutoff) {
      g_jitter_stuck_failures.fetch_add(1, std::memory_order_relaxed);
      return Health::kFailed;
    }
    return Health::kStuck;
  }
  c->stuck_run = 0;
  return Health::kOk;
}

void jitter_reset_health(jitter_collector* c) {
  c->prev_time = jitter_now();
  c->prev_delta = 0;
  c->prev_delta2 = 0;
  c->rct_value = ~uint64_t{0};
  // Zero lets the first sample start a run of 1, even if it equals the initial value.
  c->rct_count = 0;
  c->apt_seen = 0;
  c->apt_count = 0;
  c->stuck_run = 0;
  c->started = false;
}

// Stuck samples are tolerated here; only a failed test stops startup and leaves `started` false.
bool jitter_startup(jitter_collector* c) {
  jitter_reset_health(c);
  for (unsigned i = 0; i < kJitterStartupSamples; ++i) {
    if (jitter_health(c, jitter_sample(c)) == Health::kFailed) return false;
  }
  c->started = true;
  return true;
}

// Without the disable flag, the next read repeats the startup test from a fresh health state; with
// it, the collector stays unusable.
void jitter_fail(jitter_collector* c) {
  if (c->flags & kJitterFlagDisableOnFailure) c->disabled = true;
  c->started = false;
}

// One 48-byte block: SHA3-512 over samples crediting at least 384 + 64 bits, truncated.
bool jitter_block(jitter_collector* c, uint8_t out[48]) {
  const unsigned need =
      static_cast<unsigned>(std::ceil((384.0 + 64.0) / kJitterCreditPerSample)) * c->osr;
  KECCAK1600_CTX ctx;
  sha3_init(&ctx, 512);
  unsigned credited = 0;
  // This ends even on a frozen clock, since an unbroken stuck run eventually returns kFailed.
  while (credited < need) {
    const uint64_t delta = jitter_sample(c);
    const Health h = jitter_health(c, delta);
    if (h == Health::kFailed) {
      mem_wipe(&ctx, sizeof(ctx));
      return false;
    }
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(delta >> (8 * i));
    sha3_update(&ctx, le, sizeof(le));
    // Stuck samples are hashed as well but earn no credit.
    if (h == Health::kOk) ++credited;
  }
  uint8_t digest[64];
  sha3_final(digest, &ctx);
  std::copy(digest, digest + 48, out);
  mem_wipe(digest, sizeof(digest));
  mem_wipe(&ctx, sizeof(ctx));
  return true;
}

}  // namespace

// Returns 0 once the clock moves within 1000 further readings, else -1; no health test runs.
int jitter_entropy_init() {
  const uint64_t a = jitter_now();
  uint64_t b = a;
  for (int i = 0; i < 1000 && b == a; ++i) b = jitter_now();
  return b != a ? 0 : -1;
}

jitter_collector* jitter_collector_alloc(unsigned oversampling_rate, unsigned flags) {
  if ((flags & ~kJitterFlagDisableOnFailure) != 0) return nullptr;
  auto* c = static_cast<jitter_collector*>(mem_alloc_zeroed(sizeof(jitter_collector)));
  if (c == nullptr) return nullptr;
  c->mem = static_cast<uint8_t*>(mem_alloc_zeroed(kJitterMemSize));
  if (c->mem == nullptr) {
    mem_free(c);
    return nullptr;
  }
  c->osr = oversampling_rate == 0 ? 1 : oversampling_rate;
  c->flags = flags;
  // Xorshift never leaves zero, so the low bit is forced on.
  c->walk_state = jitter_now() | 1;
  jitter_reset_health(c);
  return c;
}

long jitter_read_entropy(jitter_collector* c, uint8_t* out, size_t len) {
  if (c == nullptr || c->disabled) return kJitterDisabled;
  if (!c->started && !jitter_startup(c)) {
    jitter_fail(c);
    return kJitterStartupFailed;
  }
  uint8_t block[48];
  // Whole output only: nothing reaches `out` unless every block passed. One block is assembled
  // in `block`; more go to a temporary.
  uint8_t* tmp = nullptr;
  if (len > sizeof(block)) {
    tmp = static_cast<uint8_t*>(mem_alloc(len));
    if (tmp == nullptr) return kJitterNoMemory;
  }
  size_t done = 0;
  while (done < len) {
    if (!jitter_block(c, block)) {
      if (tmp != nullptr) {
        mem_wipe(tmp, len);
        mem_free(tmp);
      }
      mem_wipe(block, sizeof(block));
      jitter_fail(c);
      return kJitterHealthFailed;
    }
    // For len 100 the pieces are 48, 48 and 4 bytes.
    const size_t n = std::min<size_t>(48, len - done);
    if (tmp != nullptr) std::copy(block, block + n, tmp + done);
    done += n;
  }
  if (tmp != nullptr) {
    std::copy(tmp, tmp + len, out);
    mem_wipe(tmp, len);
    mem_free(tmp);
  } else {
    std::copy(block, block + len, out);
  }
  mem_wipe(block, sizeof(block));
  g_jitter_reads_ok.fetch_add(1, std::memory_order_relaxed);
  return static_cast<long>(len);
}

void jitter_collector_free(jitter_collector* c) {
  if (c == nullptr) return;
  mem_wipe(c->mem, kJitterMemSize);
  mem_free(c->mem);
  mem_wipe(c, sizeof(*c));
  mem_free(c);
}

void jitter_testing_set_time_source(JitterTimeFn fn) {
  g_jitter_time_fn.store(fn, std::memory_order_release);
}

JitterCounters jitter_counters() {
  return {g_jitter_rct_failures.load(), g_jitter_apt_failures.load(),
          g_jitter_stuck_failures.load(), g_jitter_reads_ok.load()};
}

// Raw deltas skip the health tests and leave the counters alone; if allocation fails, `out` is not
// written.
void jitter_raw_samples(uint64_t* out, size_t n) {
  jitter_collector* c = jitter_collector_alloc(0, 0);
  if (c == nullptr) return;
  c->prev_time = jitter_now();
  for (size_t i = 0; i < n; ++i) out[i] = jitter_sample(c);
  jitter_collector_free(c);
}

}  // namespace orv_lc
