// Four Keccak-f[1600] states at once on AVX2: each 256-bit register holds one lane (64-bit word)
// of all four states. Every function here carries the AVX2 target; the callers test the AVX2 bit.
#include <immintrin.h>

#include <cstring>

#include "fipsmodule/sha/internal.hpp"
#include "internal/mem.hpp"
#include "orv_lc/sha3.h"

// Applied per function, so the rest of the program can be built for a baseline x86-64 target. The
// inline helpers below carry the same target as their callers, which the compiler needs to inline
// them.
#define ORV_KECCAK_AVX2 __attribute__((target("avx2")))

namespace orv_lc {

namespace {

using Kx4Vec = __m256i;

template <int N>
ORV_KECCAK_AVX2 inline Kx4Vec kx4_rotl(Kx4Vec v) {
  // A 64-bit shift by 64 yields zero with these intrinsics, so the general branch would also be
  // right for N = 0; this case just saves the work.
  if constexpr (N == 0) {
    return v;
  } else if constexpr (N == 8) {
    // Rotating by whole bytes is one shuffle instead of two shifts and an OR. Index 7 comes first,
    // so the top byte of each word moves to the bottom and the others move up one.
    return _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4,
                            5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  } else if constexpr (N == 56) {
    // Left by 56 equals right by 8: byte 1 moves to position 0 and byte 0 wraps to the top.
    return _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6,
                            7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  } else {
    // AVX2 has no 64-bit rotate, so the bits shifted out on one side are ORed back in from the
    // other.
    return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
  }
}

// Two rounds per pass over 25 named registers, A to E and back (the compiler keeps what it can in
// registers and spills the rest). Theta, rho, pi, chi and iota per round, as in FIPS 202.
#define ORV_KX4_XOR(a, b) _mm256_xor_si256(a, b)
// Computes a ^ (~b & c). The andnot intrinsic inverts its first operand, so swapping b and c
// changes the result.
#define ORV_KX4_CHI(a, b, c) ORV_KX4_XOR(a, _mm256_andnot_si256(b, c))
// Parity of column x: the XOR of its five lanes.
#define ORV_KX4_THETA(A, x)                    \
  ORV_KX4_XOR(ORV_KX4_XOR(A##x##_0, A##x##_1), \
              ORV_KX4_XOR(ORV_KX4_XOR(A##x##_2, A##x##_3), A##x##_4))
// Builds row y of E from five lanes of A. Each D must match the x of the lane beside it, and each
// R is that lane's rotation: in row 1, A3_0 goes with d3 and 28. The b temporaries are needed
// because the last two outputs read b0 and b1 again. E and A must be different register sets,
// since later rows still read A.
#define ORV_KX4_PLANE(E, y, A0, A1, A2, A3, A4, D0, D1, D2, D3, D4, R0, R1, R2, R3, R4) \
  do {                                                                                  \
    Kx4Vec b0 = kx4_rotl<R0>(ORV_KX4_XOR(A0, D0));                                      \
    Kx4Vec b1 = kx4_rotl<R1>(ORV_KX4_XOR(A1, D1));                                      \
    Kx4Vec b2 = kx4_rotl<R2>(ORV_KX4_XOR(A2, D2));                                      \
    Kx4Vec b3 = kx4_rotl<R3>(ORV_KX4_XOR(A3, D3));                                      \
    Kx4Vec b4 = kx4_rotl<R4>(ORV_KX4_XOR(A4, D4));                                      \
    E##0_##y = ORV_KX4_CHI(b0, b1, b2);                                                 \
    E##1_##y = ORV_KX4_CHI(b1, b2, b3);                                                 \
    E##2_##y = ORV_KX4_CHI(b2, b3, b4);                                                 \
    E##3_##y = ORV_KX4_CHI(b3, b4, b0);                                                 \
    E##4_##y = ORV_KX4_CHI(b4, b0, b1);                                                 \
  } while (0)
// Lane (x, y) is named A<x>_<y>.
#define ORV_KX4_ROUND(A, E, rc)                                                                    \
  do {                                                                                             \
    Kx4Vec c0 = ORV_KX4_THETA(A, 0), c1 = ORV_KX4_THETA(A, 1), c2 = ORV_KX4_THETA(A, 2);           \
    Kx4Vec c3 = ORV_KX4_THETA(A, 3), c4 = ORV_KX4_THETA(A, 4);                                     \
    Kx4Vec d0 = ORV_KX4_XOR(c4, kx4_rotl<1>(c1));                                                  \
    Kx4Vec d1 = ORV_KX4_XOR(c0, kx4_rotl<1>(c2));                                                  \
    Kx4Vec d2 = ORV_KX4_XOR(c1, kx4_rotl<1>(c3));                                                  \
    Kx4Vec d3 = ORV_KX4_XOR(c2, kx4_rotl<1>(c4));                                                  \
    Kx4Vec d4 = ORV_KX4_XOR(c3, kx4_rotl<1>(c0));                                                  \
    ORV_KX4_PLANE(E, 0, A##0_0, A##1_1, A##2_2, A##3_3, A##4_4, d0, d1, d2, d3, d4, 0, 44, 43, 21, \
                  14);                                                                             \
    E##0_0 = ORV_KX4_XOR(E##0_0, _mm256_set1_epi64x(static_cast<long long>(rc)));                  \
    ORV_KX4_PLANE(E, 1, A##3_0, A##4_1, A##0_2, A##1_3, A##2_4, d3, d4, d0, d1, d2, 28, 20, 3, 45, \
                  61);                                                                             \
    ORV_KX4_PLANE(E, 2, A##1_0, A##2_1, A##3_2, A##4_3, A##0_4, d1, d2, d3, d4, d0, 1, 6, 25, 8,   \
                  18);                                                                             \
    ORV_KX4_PLANE(E, 3, A##4_0, A##0_1, A##1_2, A##2_3, A##3_4, d4, d0, d1, d2, d3, 27, 36, 10,    \
                  15, 56);                                                                         \
    ORV_KX4_PLANE(E, 4, A##2_0, A##3_1, A##4_2, A##0_3, A##1_4, d2, d3, d4, d0, d1, 62, 55, 39,    \
                  41, 2);                                                                          \
  } while (0)
// Lists the lanes in state order, index x + 5y, so a3_1 is word 8. The declarations, the load
// table and the store table all rely on this one order.
#define ORV_KX4_NAMES(A)                                                                          \
  A##0_0, A##1_0, A##2_0, A##3_0, A##4_0, A##0_1, A##1_1, A##2_1, A##3_1, A##4_1, A##0_2, A##1_2, \
      A##2_2, A##3_2, A##4_2, A##0_3, A##1_3, A##2_3, A##3_3, A##4_3, A##0_4, A##1_4, A##2_4,     \
      A##3_4, A##4_4

// Runs all 24 rounds on the four states in s, in place; rc supplies one constant per round, which
// goes to all four states.
ORV_KECCAK_AVX2 inline void kx4_permute(Kx4Vec s[25], const uint64_t rc[24]) {
  Kx4Vec ORV_KX4_NAMES(a), ORV_KX4_NAMES(e);
  {
    // Token pasting joins the last token of the argument, so passing &a yields &a0_0, &a1_0 and so
    // on: a table of addresses through which the named variables can be filled in a loop.
    Kx4Vec* in[25] = {ORV_KX4_NAMES(&a)};
    for (int i = 0; i < 25; i++) *in[i] = s[i];
  }
  // The even round reads a and writes e, the odd round goes back, so no copy is needed between
  // rounds. After twelve passes the result is in a, which is why the store below reads a and not
  // e.
  for (int r = 0; r < 24; r += 2) {
    ORV_KX4_ROUND(a, e, rc[r]);
    ORV_KX4_ROUND(e, a, rc[r + 1]);
  }
  const Kx4Vec out[25] = {ORV_KX4_NAMES(a)};
  for (int i = 0; i < 25; i++) s[i] = out[i];
}
#undef ORV_KX4_NAMES
#undef ORV_KX4_ROUND
#undef ORV_KX4_PLANE
#undef ORV_KX4_THETA
#undef ORV_KX4_CHI
#undef ORV_KX4_XOR

// Rows a, b, c, d of a 4 x 4 matrix of 64-bit words become its columns.
ORV_KECCAK_AVX2 inline void kx4_transpose(Kx4Vec& a, Kx4Vec& b, Kx4Vec& c, Kx4Vec& d) {
  // With a = a0..a3 and so on, t0 is a0 b0 a2 b2 and t1 is a1 b1 a3 b3, because unpacking works
  // inside each 128-bit half. t2 and t3 hold the same for c and d.
  Kx4Vec t0 = _mm256_unpacklo_epi64(a, b), t1 = _mm256_unpackhi_epi64(a, b);
  Kx4Vec t2 = _mm256_unpacklo_epi64(c, d), t3 = _mm256_unpackhi_epi64(c, d);
  // 0x20 joins the two low halves and 0x31 the two high halves, so a becomes a0 b0 c0 d0 and c
  // becomes a2 b2 c2 d2. All four outputs come from the temporaries, so overwriting the inputs is
  // harmless.
  a = _mm256_permute2x128_si256(t0, t2, 0x20);
  b = _mm256_permute2x128_si256(t1, t3, 0x20);
  c = _mm256_permute2x128_si256(t0, t2, 0x31);
  d = _mm256_permute2x128_si256(t1, t3, 0x31);
}

// Turns four separate states into interleaved form: afterwards element l of s[i] is word i of
// state l.
ORV_KECCAK_AVX2 inline void kx4_load(Kx4Vec s[25], const KECCAK1600_CTX_X4* ctx) {
  for (int i = 0; i < 24; i += 4) {
    for (int l = 0; l < 4; l++) {
      // Before the transpose, s[i + l] briefly holds words i to i + 3 of state l.
      s[i + l] = _mm256_loadu_si256(reinterpret_cast<const Kx4Vec*>(ctx->A[l] + i));
    }
    kx4_transpose(s[i], s[i + 1], s[i + 2], s[i + 3]);
  }
  // Word 24 is left over from the groups of four. The intrinsic takes the highest element first,
  // so state 3 is listed first and state 0 lands in element 0.
  s[24] = _mm256_set_epi64x(
      static_cast<long long>(ctx->A[3][24]), static_cast<long long>(ctx->A[2][24]),
      static_cast<long long>(ctx->A[1][24]), static_cast<long long>(ctx->A[0][24]));
}

// Inverse of kx4_load. The transpose is its own inverse, so the same helper serves both
// directions; it works on a copy because s is const.
ORV_KECCAK_AVX2 inline void kx4_save(KECCAK1600_CTX_X4* ctx, const Kx4Vec s[25]) {
  for (int i = 0; i < 24; i += 4) {
    Kx4Vec r[4] = {s[i], s[i + 1], s[i + 2], s[i + 3]};
    kx4_transpose(r[0], r[1], r[2], r[3]);
    for (int l = 0; l < 4; l++) {
      _mm256_storeu_si256(reinterpret_cast<Kx4Vec*>(ctx->A[l] + i), r[l]);
    }
  }
  alignas(32) uint64_t w[4];
  _mm256_store_si256(reinterpret_cast<Kx4Vec*>(w), s[24]);
  for (int l = 0; l < 4; l++) ctx->A[l][24] = w[l];
}

// XORs the next words * 8 bytes of each input into the front of its state; the remaining words,
// the capacity, stay untouched. words must not exceed 25.
ORV_KECCAK_AVX2 inline void kx4_xor_block(Kx4Vec s[25], const uint8_t* const ins[4], size_t words) {
  for (size_t i = 0; i < words; i++) {
    Kx4Vec v = _mm256_set_epi64x(static_cast<long long>(load_le64(ins[3] + 8 * i)),
                                 static_cast<long long>(load_le64(ins[2] + 8 * i)),
                                 static_cast<long long>(load_le64(ins[1] + 8 * i)),
                                 static_cast<long long>(load_le64(ins[0] + 8 * i)));
    s[i] = _mm256_xor_si256(s[i], v);
  }
}

// Writes words [0, words) of each state to its output: four words at a time through a 4 x 4
// transpose, the rest one by one.
ORV_KECCAK_AVX2 inline void kx4_extract(const Kx4Vec s[25], uint8_t* const outs[4], size_t words) {
  size_t i = 0;
  // For a rate of 136 bytes, words is 17: four groups go through the transpose and word 16 is left
  // for the loop below. The vector store writes the same bytes as store_le64, since x86 is
  // little-endian.
  for (; i + 4 <= words; i += 4) {
    Kx4Vec r[4] = {s[i], s[i + 1], s[i + 2], s[i + 3]};
    kx4_transpose(r[0], r[1], r[2], r[3]);
    for (int l = 0; l < 4; l++)
      _mm256_storeu_si256(reinterpret_cast<Kx4Vec*>(outs[l] + 8 * i), r[l]);
  }
  alignas(32) uint64_t w[4];
  for (; i < words; i++) {
    _mm256_store_si256(reinterpret_cast<Kx4Vec*>(w), s[i]);
    for (int l = 0; l < 4; l++) store_le64(outs[l] + 8 * i, w[l]);
  }
}

}  // namespace

ORV_KECCAK_AVX2 void keccak_f1600_x4_avx2(KECCAK1600_CTX_X4* ctx, const uint64_t rc[24]) {
  Kx4Vec s[25];
  kx4_load(s, ctx);
  kx4_permute(s, rc);
  kx4_save(ctx, s);
}

// Keeps the states interleaved across all blocks, so the transposes are paid once per call. r is
// the rate in bytes and has to be a multiple of 8, as r / 8 words are absorbed while the pointers
// move by r.
ORV_KECCAK_AVX2 void keccak1600_absorb_blocks_x4_avx2(KECCAK1600_CTX_X4* ctx, const uint8_t* in[4],
                                                      size_t num_blocks, size_t r,
                                                      const uint64_t rc[24]) {
  Kx4Vec s[25];
  kx4_load(s, ctx);
  for (size_t b = 0; b < num_blocks; b++) {
    kx4_xor_block(s, in, r / 8);
    kx4_permute(s, rc);
    // Advances the caller's own pointers, so on return each in[l] is just past the blocks
    // consumed.
    for (int l = 0; l < 4; l++) in[l] += r;
  }
  kx4_save(ctx, s);
}

ORV_KECCAK_AVX2 void keccak1600_squeeze_blocks_x4_avx2(KECCAK1600_CTX_X4* ctx, uint8_t* out[4],
                                                       size_t num_blocks, size_t r,
                                                       const uint64_t rc[24]) {
  Kx4Vec s[25];
  kx4_load(s, ctx);
  for (size_t b = 0; b < num_blocks; b++) {
    // The permutation comes before the output, so the saved state is the one last read out and a
    // further call continues the stream. Absorbing ends with a permutation, so the final padded
    // block has to be XORed in without one before the first squeeze.
    kx4_permute(s, rc);
    kx4_extract(s, out, r / 8);
    for (int l = 0; l < 4; l++) out[l] += r;
  }
  kx4_save(ctx, s);
}

}  // namespace orv_lc
