// Four Keccak-f[1600] states at once on AVX2: each 256-bit register holds one lane (64-bit word)
// of all four states. Every function here carries the AVX2 target; the callers test the AVX2 bit.
#include <immintrin.h>

#include <cstring>

#include "fipsmodule/sha/internal.hpp"
#include "internal/mem.hpp"
#include "orv_lc/sha3.h"

#define ORV_KECCAK_AVX2 __attribute__((target("avx2")))

namespace orv_lc {

namespace {

using Kx4Vec = __m256i;

template <int N>
ORV_KECCAK_AVX2 inline Kx4Vec kx4_rotl(Kx4Vec v) {
  if constexpr (N == 0) {
    return v;
  } else if constexpr (N == 8) {
    return _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14, 7, 0, 1, 2, 3, 4,
                            5, 6, 15, 8, 9, 10, 11, 12, 13, 14));
  } else if constexpr (N == 56) {
    return _mm256_shuffle_epi8(
        v, _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8, 1, 2, 3, 4, 5, 6,
                            7, 0, 9, 10, 11, 12, 13, 14, 15, 8));
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(v, N), _mm256_srli_epi64(v, 64 - N));
  }
}

ORV_KECCAK_AVX2 inline Kx4Vec kx4_chi(Kx4Vec a, Kx4Vec b, Kx4Vec c) {
  return _mm256_xor_si256(a, _mm256_andnot_si256(b, c));
}

// One round; s is read and the result written to s as well.
ORV_KECCAK_AVX2 inline void kx4_round(Kx4Vec s[25], uint64_t rc) {
  Kx4Vec c[5], d[5], b[25];
  for (int x = 0; x < 5; x++) {
    c[x] = _mm256_xor_si256(_mm256_xor_si256(s[x], s[x + 5]),
                            _mm256_xor_si256(_mm256_xor_si256(s[x + 10], s[x + 15]), s[x + 20]));
  }
  for (int x = 0; x < 5; x++) d[x] = _mm256_xor_si256(c[(x + 4) % 5], kx4_rotl<1>(c[(x + 1) % 5]));
    // rho and pi: the word at (x, y) moves to (y, 2x + 3y), rotated by its offset.
#define ORV_KX4_RP(i, n, to) b[to] = kx4_rotl<n>(_mm256_xor_si256(s[i], d[(i) % 5]))
  ORV_KX4_RP(0, 0, 0);
  ORV_KX4_RP(1, 1, 10);
  ORV_KX4_RP(2, 62, 20);
  ORV_KX4_RP(3, 28, 5);
  ORV_KX4_RP(4, 27, 15);
  ORV_KX4_RP(5, 36, 16);
  ORV_KX4_RP(6, 44, 1);
  ORV_KX4_RP(7, 6, 11);
  ORV_KX4_RP(8, 55, 21);
  ORV_KX4_RP(9, 20, 6);
  ORV_KX4_RP(10, 3, 7);
  ORV_KX4_RP(11, 10, 17);
  ORV_KX4_RP(12, 43, 2);
  ORV_KX4_RP(13, 25, 12);
  ORV_KX4_RP(14, 39, 22);
  ORV_KX4_RP(15, 41, 23);
  ORV_KX4_RP(16, 45, 8);
  ORV_KX4_RP(17, 15, 18);
  ORV_KX4_RP(18, 21, 3);
  ORV_KX4_RP(19, 8, 13);
  ORV_KX4_RP(20, 18, 14);
  ORV_KX4_RP(21, 2, 24);
  ORV_KX4_RP(22, 61, 9);
  ORV_KX4_RP(23, 56, 19);
  ORV_KX4_RP(24, 14, 4);
#undef ORV_KX4_RP
  for (int y = 0; y < 25; y += 5) {
    for (int x = 0; x < 5; x++)
      s[y + x] = kx4_chi(b[y + x], b[y + (x + 1) % 5], b[y + (x + 2) % 5]);
  }
  s[0] = _mm256_xor_si256(s[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

ORV_KECCAK_AVX2 inline void kx4_permute(Kx4Vec s[25], const uint64_t rc[24]) {
  for (int r = 0; r < 24; r++) kx4_round(s, rc[r]);
}

ORV_KECCAK_AVX2 inline void kx4_load(Kx4Vec s[25], const KECCAK1600_CTX_X4* ctx) {
  for (int i = 0; i < 25; i++) {
    s[i] = _mm256_set_epi64x(
        static_cast<long long>(ctx->A[3][i]), static_cast<long long>(ctx->A[2][i]),
        static_cast<long long>(ctx->A[1][i]), static_cast<long long>(ctx->A[0][i]));
  }
}

ORV_KECCAK_AVX2 inline void kx4_save(KECCAK1600_CTX_X4* ctx, const Kx4Vec s[25]) {
  alignas(32) uint64_t w[4];
  for (int i = 0; i < 25; i++) {
    _mm256_store_si256(reinterpret_cast<Kx4Vec*>(w), s[i]);
    for (int l = 0; l < 4; l++) ctx->A[l][i] = w[l];
  }
}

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
  for (; i + 4 <= words; i += 4) {
    Kx4Vec t0 = _mm256_unpacklo_epi64(s[i], s[i + 1]), t1 = _mm256_unpackhi_epi64(s[i], s[i + 1]);
    Kx4Vec t2 = _mm256_unpacklo_epi64(s[i + 2], s[i + 3]),
           t3 = _mm256_unpackhi_epi64(s[i + 2], s[i + 3]);
    _mm256_storeu_si256(reinterpret_cast<Kx4Vec*>(outs[0] + 8 * i),
                        _mm256_permute2x128_si256(t0, t2, 0x20));
    _mm256_storeu_si256(reinterpret_cast<Kx4Vec*>(outs[1] + 8 * i),
                        _mm256_permute2x128_si256(t1, t3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<Kx4Vec*>(outs[2] + 8 * i),
                        _mm256_permute2x128_si256(t0, t2, 0x31));
    _mm256_storeu_si256(reinterpret_cast<Kx4Vec*>(outs[3] + 8 * i),
                        _mm256_permute2x128_si256(t1, t3, 0x31));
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

ORV_KECCAK_AVX2 void keccak1600_absorb_blocks_x4_avx2(KECCAK1600_CTX_X4* ctx, const uint8_t* in[4],
                                                      size_t num_blocks, size_t r,
                                                      const uint64_t rc[24]) {
  Kx4Vec s[25];
  kx4_load(s, ctx);
  for (size_t b = 0; b < num_blocks; b++) {
    kx4_xor_block(s, in, r / 8);
    kx4_permute(s, rc);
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
    kx4_permute(s, rc);
    kx4_extract(s, out, r / 8);
    for (int l = 0; l < 4; l++) out[l] += r;
  }
  kx4_save(ctx, s);
}

}  // namespace orv_lc
