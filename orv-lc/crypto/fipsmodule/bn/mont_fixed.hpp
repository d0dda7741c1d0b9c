// Montgomery arithmetic at a word count fixed at compile time: modular addition, subtraction,
// product and square with the loops unrolled, for inlining into the curve formulas and the small
// exponentiations of the common widths (4, 6 and 9 words). Every routine is constant time:
// carries and borrows become masks, never branches or indices. The products give exactly the
// fully reduced result of bn_mont_mul_words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fipsmodule/bn/internal.hpp"
#include "internal/base.hpp"

namespace orv_lc::mont_fixed {

using u128 = unsigned __int128;

// r = (carry:a) - m when that does not borrow, else a; masked, no branch. r may alias a.
template <size_t N>
inline void reduce_once(BN_ULONG* r, const BN_ULONG* a, BN_ULONG carry, const BN_ULONG* m) {
  BN_ULONG d[N];
  BN_ULONG borrow = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) {
    u128 x = static_cast<u128>(a[i]) - m[i] - borrow;
    d[i] = static_cast<BN_ULONG>(x);
    borrow = static_cast<BN_ULONG>(x >> 64) & 1;
  }
  // Keep a when the subtraction borrowed beyond the carry word.
  BN_ULONG keep_a = value_barrier(0 - (static_cast<BN_ULONG>(carry < borrow)));
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) r[i] = (a[i] & keep_a) | (d[i] & ~keep_a);
}

// r = a + b mod m for a, b < m.
template <size_t N>
inline void add(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m) {
  BN_ULONG t[N];
  BN_ULONG carry = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) {
    u128 x = static_cast<u128>(a[i]) + b[i] + carry;
    t[i] = static_cast<BN_ULONG>(x);
    carry = static_cast<BN_ULONG>(x >> 64);
  }
  reduce_once<N>(r, t, carry, m);
}

// r = a - b mod m for a, b < m.
template <size_t N>
inline void sub(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m) {
  BN_ULONG t[N];
  BN_ULONG borrow = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) {
    u128 x = static_cast<u128>(a[i]) - b[i] - borrow;
    t[i] = static_cast<BN_ULONG>(x);
    borrow = static_cast<BN_ULONG>(x >> 64) & 1;
  }
  // Add m back when the difference went negative.
  BN_ULONG mask = value_barrier(0 - borrow), carry = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) {
    u128 x = static_cast<u128>(t[i]) + (m[i] & mask) + carry;
    r[i] = static_cast<BN_ULONG>(x);
    carry = static_cast<BN_ULONG>(x >> 64);
  }
}

// Montgomery product (word-serial, operand scanning): the same result as bn_mont_mul_words.
template <size_t N>
inline void mont_mul(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                     BN_ULONG n0) {
  BN_ULONG t[N + 2] = {0};
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) {
    BN_ULONG carry = 0;
#pragma GCC unroll 9
    for (size_t j = 0; j < N; j++) {
      u128 p = static_cast<u128>(a[j]) * b[i] + t[j] + carry;
      t[j] = static_cast<BN_ULONG>(p);
      carry = static_cast<BN_ULONG>(p >> 64);
    }
    u128 s = static_cast<u128>(t[N]) + carry;
    t[N] = static_cast<BN_ULONG>(s);
    t[N + 1] = static_cast<BN_ULONG>(s >> 64);
    BN_ULONG q = t[0] * n0;
    u128 p = static_cast<u128>(q) * m[0] + t[0];
    carry = static_cast<BN_ULONG>(p >> 64);
#pragma GCC unroll 9
    for (size_t j = 1; j < N; j++) {
      p = static_cast<u128>(q) * m[j] + t[j] + carry;
      t[j - 1] = static_cast<BN_ULONG>(p);
      carry = static_cast<BN_ULONG>(p >> 64);
    }
    s = static_cast<u128>(t[N]) + carry;
    t[N - 1] = static_cast<BN_ULONG>(s);
    t[N] = t[N + 1] + static_cast<BN_ULONG>(s >> 64);
  }
  reduce_once<N>(r, t, t[N], m);
}

// Montgomery square: the double-width square (each cross product once, then doubled, then the
// diagonal) followed by N word-by-word reduction steps. The same result as mont_mul(a, a).
template <size_t N>
inline void mont_sqr(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* m, BN_ULONG n0) {
  BN_ULONG t[2 * N] = {0};
  // Cross products a[i]·a[j], i < j.
#pragma GCC unroll 9
  for (size_t i = 0; i + 1 < N; i++) {
    BN_ULONG carry = 0;
#pragma GCC unroll 9
    for (size_t j = i + 1; j < N; j++) {
      u128 p = static_cast<u128>(a[i]) * a[j] + t[i + j] + carry;
      t[i + j] = static_cast<BN_ULONG>(p);
      carry = static_cast<BN_ULONG>(p >> 64);
    }
    t[i + N] = carry;
  }
  // Double them (the doubled sum is below 2^(128 N), so no bit leaves the top word) and add the
  // squares a[i]^2.
#pragma GCC unroll 18
  for (size_t i = 2 * N - 1; i > 0; i--) t[i] = (t[i] << 1) | (t[i - 1] >> 63);
  t[0] <<= 1;
  BN_ULONG carry = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) {
    u128 sq = static_cast<u128>(a[i]) * a[i];
    u128 lo = static_cast<u128>(t[2 * i]) + static_cast<BN_ULONG>(sq) + carry;
    t[2 * i] = static_cast<BN_ULONG>(lo);
    u128 hi = static_cast<u128>(t[2 * i + 1]) + static_cast<BN_ULONG>(sq >> 64) +
              static_cast<BN_ULONG>(lo >> 64);
    t[2 * i + 1] = static_cast<BN_ULONG>(hi);
    carry = static_cast<BN_ULONG>(hi >> 64);
  }
  // Montgomery reduction of the 2N-word square: N steps, each clearing the lowest live word.
  BN_ULONG top_carry = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) {
    BN_ULONG q = t[i] * n0;
    BN_ULONG c = 0;
#pragma GCC unroll 9
    for (size_t j = 0; j < N; j++) {
      u128 p = static_cast<u128>(q) * m[j] + t[i + j] + c;
      t[i + j] = static_cast<BN_ULONG>(p);
      c = static_cast<BN_ULONG>(p >> 64);
    }
    u128 s = static_cast<u128>(t[i + N]) + c + top_carry;
    t[i + N] = static_cast<BN_ULONG>(s);
    top_carry = static_cast<BN_ULONG>(s >> 64);
  }
  reduce_once<N>(r, t + N, top_carry, m);
}

#if defined(__x86_64__)
// One step of the four-word Montgomery product in x86-64 (MUL and ADC only, so every processor of
// the architecture runs it): (t0..t5) += a·w. The caller keeps the words in registers and renames
// them between steps, which leaves no memory traffic for the accumulator.
inline void mont4_row(BN_ULONG& t0, BN_ULONG& t1, BN_ULONG& t2, BN_ULONG& t3, BN_ULONG& t4,
                      BN_ULONG& t5, const BN_ULONG* a, BN_ULONG w) {
  BN_ULONG c;
  __asm__(
      "movq 0(%[a]), %%rax\n\t"
      "mulq %[w]\n\t"
      "addq %%rax, %[t0]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c]\n\t"
      "movq 8(%[a]), %%rax\n\t"
      "mulq %[w]\n\t"
      "addq %[c], %[t1]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[t1]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c]\n\t"
      "movq 16(%[a]), %%rax\n\t"
      "mulq %[w]\n\t"
      "addq %[c], %[t2]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[t2]\n\t"
      "adcq $0, %%rdx\n\t"
      "movq %%rdx, %[c]\n\t"
      "movq 24(%[a]), %%rax\n\t"
      "mulq %[w]\n\t"
      "addq %[c], %[t3]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rax, %[t3]\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %%rdx, %[t4]\n\t"
      "adcq $0, %[t5]"
      : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4),
        [t5] "+&r"(t5), [c] "=&r"(c)
      : [a] "r"(a), [w] "rm"(w), "m"(*reinterpret_cast<const BN_ULONG(*)[4]>(a))
      : "rax", "rdx", "cc");
}

// The four-word Montgomery product (operand scanning, reduction interleaved): the same result as
// the portable form, which the tests compare it with.
inline void mont_mul4_asm(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                          BN_ULONG n0) {
  BN_ULONG t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5;
#pragma GCC unroll 4
  for (size_t i = 0; i < 4; i++) {
    t5 = 0;
    mont4_row(t0, t1, t2, t3, t4, t5, a, b[i]);
    // t < 2^321; adding q·m clears the low word and leaves t / 2^64 < 2m below 2^257.
    mont4_row(t0, t1, t2, t3, t4, t5, m, t0 * n0);
    t0 = t1;
    t1 = t2;
    t2 = t3;
    t3 = t4;
    t4 = t5;
  }
  BN_ULONG out[4] = {t0, t1, t2, t3};
  reduce_once<4>(r, out, t4, m);
}
#endif

#if defined(__x86_64__)
// r = a + b mod m for four words: the sum, the trial subtraction of m, and CMOV back to the sum
// when the subtraction borrowed beyond the carry. r may alias a or b. The result reaches r only
// through memory, so the statement is volatile (it has no register output to keep it alive).
inline void mod_add4_asm(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m) {
  BN_ULONG r0, r1, r2, r3, c;
  __asm__ volatile(
      "xorl %k[c], %k[c]\n\t"
      "movq 0(%[a]), %[r0]\n\t"
      "addq 0(%[b]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "adcq 8(%[b]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "adcq 16(%[b]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "adcq 24(%[b]), %[r3]\n\t"
      "adcq $0, %[c]\n\t"
      "movq %[r0], 0(%[r])\n\t"
      "movq %[r1], 8(%[r])\n\t"
      "movq %[r2], 16(%[r])\n\t"
      "movq %[r3], 24(%[r])\n\t"
      "subq 0(%[m]), %[r0]\n\t"
      "sbbq 8(%[m]), %[r1]\n\t"
      "sbbq 16(%[m]), %[r2]\n\t"
      "sbbq 24(%[m]), %[r3]\n\t"
      "sbbq $0, %[c]\n\t"
      "cmovcq 0(%[r]), %[r0]\n\t"
      "cmovcq 8(%[r]), %[r1]\n\t"
      "cmovcq 16(%[r]), %[r2]\n\t"
      "cmovcq 24(%[r]), %[r3]\n\t"
      "movq %[r0], 0(%[r])\n\t"
      "movq %[r1], 8(%[r])\n\t"
      "movq %[r2], 16(%[r])\n\t"
      "movq %[r3], 24(%[r])"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [c] "=&r"(c)
      : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m] "r"(m)
      : "cc", "memory");
}

// r = a - b mod m for four words: the difference, and the difference plus m, the latter kept by
// CMOV when the subtraction borrowed. r may alias a or b; volatile for the reason above.
inline void mod_sub4_asm(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m) {
  BN_ULONG r0, r1, r2, r3, c;
  __asm__ volatile(
      "xorl %k[c], %k[c]\n\t"
      "movq 0(%[a]), %[r0]\n\t"
      "subq 0(%[b]), %[r0]\n\t"
      "movq 8(%[a]), %[r1]\n\t"
      "sbbq 8(%[b]), %[r1]\n\t"
      "movq 16(%[a]), %[r2]\n\t"
      "sbbq 16(%[b]), %[r2]\n\t"
      "movq 24(%[a]), %[r3]\n\t"
      "sbbq 24(%[b]), %[r3]\n\t"
      "sbbq $0, %[c]\n\t"
      "movq %[r0], 0(%[r])\n\t"
      "movq %[r1], 8(%[r])\n\t"
      "movq %[r2], 16(%[r])\n\t"
      "movq %[r3], 24(%[r])\n\t"
      "addq 0(%[m]), %[r0]\n\t"
      "adcq 8(%[m]), %[r1]\n\t"
      "adcq 16(%[m]), %[r2]\n\t"
      "adcq 24(%[m]), %[r3]\n\t"
      "testq %[c], %[c]\n\t"
      "cmovzq 0(%[r]), %[r0]\n\t"
      "cmovzq 8(%[r]), %[r1]\n\t"
      "cmovzq 16(%[r]), %[r2]\n\t"
      "cmovzq 24(%[r]), %[r3]\n\t"
      "movq %[r0], 0(%[r])\n\t"
      "movq %[r1], 8(%[r])\n\t"
      "movq %[r2], 16(%[r])\n\t"
      "movq %[r3], 24(%[r])"
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [c] "=&r"(c)
      : [r] "r"(r), [a] "r"(a), [b] "r"(b), [m] "r"(m)
      : "cc", "memory");
}
#endif

template <size_t N>
inline void add_best(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m) {
#if defined(__x86_64__)
  if constexpr (N == 4) {
    mod_add4_asm(r, a, b, m);
    return;
  }
#endif
  add<N>(r, a, b, m);
}

template <size_t N>
inline void sub_best(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m) {
#if defined(__x86_64__)
  if constexpr (N == 4) {
    mod_sub4_asm(r, a, b, m);
    return;
  }
#endif
  sub<N>(r, a, b, m);
}

// The fastest form of each width: the x86-64 product for four words, else the portable forms.
template <size_t N>
inline void mont_mul_best(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* b, const BN_ULONG* m,
                          BN_ULONG n0) {
#if defined(__x86_64__)
  if constexpr (N == 4) {
    mont_mul4_asm(r, a, b, m, n0);
    return;
  }
#endif
  mont_mul<N>(r, a, b, m, n0);
}

template <size_t N>
inline void mont_sqr_best(BN_ULONG* r, const BN_ULONG* a, const BN_ULONG* m, BN_ULONG n0) {
#if defined(__x86_64__)
  if constexpr (N == 4) {
    mont_mul4_asm(r, a, a, m, n0);
    return;
  }
#endif
  mont_sqr<N>(r, a, m, n0);
}

// All ones when a is non-zero, else zero.
template <size_t N>
inline BN_ULONG nonzero_mask(const BN_ULONG* a) {
  BN_ULONG acc = 0;
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) acc |= a[i];
  return ~ct_is_zero_mask(acc);
}

// r = mask ? a : b, for a mask of all ones or zero.
template <size_t N>
inline void select(BN_ULONG* r, BN_ULONG mask, const BN_ULONG* a, const BN_ULONG* b) {
  mask = value_barrier(mask);
#pragma GCC unroll 9
  for (size_t i = 0; i < N; i++) r[i] = (a[i] & mask) | (b[i] & ~mask);
}

}  // namespace orv_lc::mont_fixed
