// Word kernels shared by the P-384 and P-521 field code, and the record of which form ran.
//
// A row adds a[0, N) * w into r[0, N) and returns the carry word. The plain row uses MUL through
// 128-bit sums; the MULX row keeps two independent carry chains, ADCX for the low halves and ADOX
// for the high half of the previous column. Both give the same words. The MULX rows are only
// reached from functions that carry the bmi2/adx target and are chosen at run time from capability
// word 2 (BMI2 and ADX, mask 0x80100), read at every call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base.hpp"

namespace orv_lc {

// Which form of the field, doubling and scalar-multiplication routines ran last on this thread.
enum class NistpKernel : int { kNone, kPlain, kMulx };
NistpKernel p384_last_kernel();
NistpKernel p521_last_kernel();

// True when both BMI2 (word 2 bit 8) and ADX (word 2 bit 19) are present.
inline bool nistp_cpu_has_mulx() { return (~cpu_word(2) & 0x80100u) == 0; }

using nistp_u128 = unsigned __int128;

template <size_t N>
__attribute__((always_inline)) inline uint64_t nistp_row_plain(uint64_t* r, const uint64_t* a,
                                                               uint64_t w) {
  uint64_t c = 0;
  for (size_t j = 0; j < N; j++) {
    nistp_u128 v = static_cast<nistp_u128>(a[j]) * w + r[j] + c;
    r[j] = static_cast<uint64_t>(v);
    c = static_cast<uint64_t>(v >> 64);
  }
  return c;
}

#define ORV_NISTP_ROW_STEP(j)  \
  "mulxq " #j                  \
  "*8(%[a]), %[lo], %[hi]\n\t" \
  "adcxq " #j                  \
  "*8(%[r]), %[lo]\n\t"        \
  "adoxq %[hp], %[lo]\n\t"     \
  "movq %[lo], " #j            \
  "*8(%[r])\n\t"               \
  "movq %[hi], %[hp]\n\t"

#define ORV_NISTP_ROW_END  \
  "movl $0, %k[lo]\n\t"    \
  "adcxq %[lo], %[hp]\n\t" \
  "adoxq %[lo], %[hp]\n\t"

__attribute__((always_inline)) inline uint64_t nistp_row6_mulx(uint64_t* r, const uint64_t* a,
                                                               uint64_t w) {
  uint64_t hp, lo, hi;
  __asm__ volatile("xorl %k[hp], %k[hp]\n\t"  // hp = 0, CF = OF = 0
                   ORV_NISTP_ROW_STEP(0) ORV_NISTP_ROW_STEP(1) ORV_NISTP_ROW_STEP(2)
                       ORV_NISTP_ROW_STEP(3) ORV_NISTP_ROW_STEP(4) ORV_NISTP_ROW_STEP(5)
                           ORV_NISTP_ROW_END
                   : [hp] "=&r"(hp), [lo] "=&r"(lo), [hi] "=&r"(hi)
                   : [r] "r"(r), [a] "r"(a), "d"(w)
                   : "cc", "memory");
  return hp;
}

__attribute__((always_inline)) inline uint64_t nistp_row9_mulx(uint64_t* r, const uint64_t* a,
                                                               uint64_t w) {
  uint64_t hp, lo, hi;
  __asm__ volatile("xorl %k[hp], %k[hp]\n\t" ORV_NISTP_ROW_STEP(0) ORV_NISTP_ROW_STEP(1)
                       ORV_NISTP_ROW_STEP(2) ORV_NISTP_ROW_STEP(3) ORV_NISTP_ROW_STEP(4)
                           ORV_NISTP_ROW_STEP(5) ORV_NISTP_ROW_STEP(6) ORV_NISTP_ROW_STEP(7)
                               ORV_NISTP_ROW_STEP(8) ORV_NISTP_ROW_END
                   : [hp] "=&r"(hp), [lo] "=&r"(lo), [hi] "=&r"(hi)
                   : [r] "r"(r), [a] "r"(a), "d"(w)
                   : "cc", "memory");
  return hp;
}

#undef ORV_NISTP_ROW_STEP
#undef ORV_NISTP_ROW_END

// Selects the row of a form at compile time.
template <bool kMulx, size_t N>
__attribute__((always_inline)) inline uint64_t nistp_row(uint64_t* r, const uint64_t* a,
                                                         uint64_t w) {
  if constexpr (!kMulx) {
    return nistp_row_plain<N>(r, a, w);
  } else if constexpr (N == 6) {
    return nistp_row6_mulx(r, a, w);
  } else {
    static_assert(N == 9);
    return nistp_row9_mulx(r, a, w);
  }
}

// The full 2N-word product x * y, one row per word of y.
template <bool kMulx, size_t N>
__attribute__((always_inline)) inline void nistp_mul_wide(uint64_t t[2 * N], const uint64_t* x,
                                                          const uint64_t* y) {
  for (size_t i = 0; i < N; i++) t[i] = 0;
  for (size_t i = 0; i < N; i++) t[i + N] = nistp_row<kMulx, N>(t + i, x, y[i]);
}

// Constant-time helpers on N-word values.
inline uint64_t nistp_nonzero_word(const uint64_t* a, size_t n) {
  uint64_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= a[i];
  return acc;
}
// All ones when v is non-zero, else zero.
inline uint64_t nistp_mask_nonzero(uint64_t v) {
  uint64_t m = 0 - ((v | (0 - v)) >> 63);
  __asm__("" : "+r"(m));
  return m;
}
inline uint64_t nistp_mask_eq(uint64_t a, uint64_t b) { return ~nistp_mask_nonzero(a ^ b); }
inline void nistp_cmov(uint64_t* r, const uint64_t* a, uint64_t mask, size_t n) {
  for (size_t i = 0; i < n; i++) r[i] = (a[i] & mask) | (r[i] & ~mask);
}

}  // namespace orv_lc
