// Coverage feedback for libFuzzer in a GCC build.
//
// GCC instruments every edge with a call to __sanitizer_cov_trace_pc (and comparisons with the
// __sanitizer_cov_trace_cmp* family, which libFuzzer's runtime serves itself). libFuzzer wants
// inline 8-bit counters, so each call bumps a counter picked by hashing the caller's address, and
// the counters are registered with the runtime as one module. This file is compiled without
// coverage instrumentation and linked ahead of the runtime, whose own __sanitizer_cov_trace_pc only
// prints a refusal.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* beg, const uintptr_t* end);

namespace {

constexpr size_t kSlots = size_t{1} << 16;
uint8_t counters[kSlots];
uintptr_t pc_table[2 * kSlots];  // {pc, flags} pairs; the "pc" is the slot number

__attribute__((constructor)) void register_counters() {
    for (size_t i = 0; i < kSlots; i++) {
        pc_table[2 * i] = i + 1;
        pc_table[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
}

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    pc ^= pc >> 17;
    pc *= 0x9E3779B97F4A7C15ull;
    counters[(pc >> 48) & (kSlots - 1)]++;
}

// GCC also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
