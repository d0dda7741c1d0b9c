// The AVX SHA-512 kernel: the message schedule two 64-bit words at a time in vector registers,
// the rounds in integer registers.
#include <immintrin.h>

#include "fipsmodule/sha/internal.hpp"
#include "fipsmodule/sha/sha_constants.hpp"

namespace orv_lc {

#pragma GCC push_options
#pragma GCC target("avx")
namespace sha512_avx {
namespace {

inline __m128i rotr_epi64(__m128i x, int n) {
  return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

inline void schedule(const uint8_t* p, uint64_t wk[80]) {
  const __m128i bswap = _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  __m128i v[40];
  for (int i = 0; i < 8; ++i) {
    v[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), bswap);
  }
  // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16]: for a pair starting at even t every
  // term lies in earlier pairs.
  for (int i = 8; i < 40; ++i) {
    __m128i w2 = v[i - 1];
    __m128i w7 = _mm_alignr_epi8(v[i - 3], v[i - 4], 8);
    __m128i w15 = _mm_alignr_epi8(v[i - 7], v[i - 8], 8);
    __m128i s0 = _mm_xor_si128(_mm_xor_si128(rotr_epi64(w15, 1), rotr_epi64(w15, 8)),
                               _mm_srli_epi64(w15, 7));
    __m128i s1 = _mm_xor_si128(_mm_xor_si128(rotr_epi64(w2, 19), rotr_epi64(w2, 61)),
                               _mm_srli_epi64(w2, 6));
    v[i] = _mm_add_epi64(_mm_add_epi64(v[i - 8], s0), _mm_add_epi64(w7, s1));
  }
  for (int i = 0; i < 40; ++i) {
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha512K + 2 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wk + 2 * i), _mm_add_epi64(v[i], k));
  }
}

}  // namespace

void blocks(uint64_t h[8], const uint8_t* data, size_t num_blocks) {
  alignas(16) uint64_t wk[80];
  while (num_blocks--) {
    schedule(data, wk);
    sha512_rounds_wk(h, wk);
    data += 128;
  }
}

}  // namespace sha512_avx
#pragma GCC pop_options

void sha512_blocks_avx(uint64_t h[8], const uint8_t* data, size_t n) { sha512_avx::blocks(h, data, n); }

}  // namespace orv_lc
