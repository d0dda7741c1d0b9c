// Random bytes from the library's generator: a per-thread CTR-DRBG (AES-256) seeded through a
// per-thread tree from a process-wide seed source fed by the CPU-jitter collector (or straight from
// the kernel on hosts with a VM generation counter), reseeded after forks and VM snapshots. Every
// failure stops the process, after one line on standard error that names it, but one: a thread
// whose generator cannot be made for lack of memory gets 0 (nothing written to `out`), and its next
// call tries again. Otherwise both calls return 1. A fork child's first call works whatever the
// parent's other threads were doing when it forked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"

namespace orv_lc {

// Fills `out` with `len` random bytes; a length of 0 returns at once.
int rand_fill_bytes(uint8_t* out, size_t len);
// The same, with the caller's 32 bytes mixed into the request's additional input.
int rand_fill_bytes_with_input(uint8_t* out, size_t len, const uint8_t input[32]);

}  // namespace orv_lc
