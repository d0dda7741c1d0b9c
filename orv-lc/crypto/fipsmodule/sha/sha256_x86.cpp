// The x86-64 SHA-256 kernels: SSSE3, AVX and the SHA extensions. Each function carries its own
// target; nothing here runs unless the dispatcher saw the features in the capability words.
#include <immintrin.h>

#include "fipsmodule/sha/internal.hpp"
#include "fipsmodule/sha/sha_constants.hpp"

namespace orv_lc {

#define ORV_VEC_TARGET __attribute__((target("ssse3")))
namespace sha256_ssse3 {
#define SHA256_VEC_NAME blocks
#include "sha256_vec.inc"
#undef SHA256_VEC_NAME
}  // namespace sha256_ssse3
#undef ORV_VEC_TARGET

#define ORV_VEC_TARGET __attribute__((target("avx")))
namespace sha256_avx {
#define SHA256_VEC_NAME blocks
#include "sha256_vec.inc"
#undef SHA256_VEC_NAME
}  // namespace sha256_avx
#undef ORV_VEC_TARGET

void sha256_blocks_ssse3(uint32_t h[8], const uint8_t* data, size_t n) {
  sha256_ssse3::blocks(h, data, n);
}
void sha256_blocks_avx(uint32_t h[8], const uint8_t* data, size_t n) {
  sha256_avx::blocks(h, data, n);
}

#define ORV_VEC_TARGET __attribute__((target("sha,ssse3")))
namespace sha256_shani {

// Four rounds per step: two SHA256RNDS2, each taking two message-plus-constant words. The
// state lives as {A,B,E,F} and {C,D,G,H}, the layout the instruction wants.
ORV_VEC_TARGET void blocks(uint32_t h[8], const uint8_t* data, size_t num_blocks) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bll, 0x0405060700010203ll);
  __m128i abef = _mm_set_epi32(static_cast<int>(h[0]), static_cast<int>(h[1]),
                               static_cast<int>(h[4]), static_cast<int>(h[5]));
  __m128i cdgh = _mm_set_epi32(static_cast<int>(h[2]), static_cast<int>(h[3]),
                               static_cast<int>(h[6]), static_cast<int>(h[7]));
  while (num_blocks--) {
    const __m128i abef_save = abef;
    const __m128i cdgh_save = cdgh;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), bswap);
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      if (i >= 4) {
        __m128i t = _mm_add_epi32(_mm_sha256msg1_epu32(m[i & 3], m[(i + 1) & 3]),
                                  _mm_alignr_epi8(m[(i + 3) & 3], m[(i + 2) & 3], 4));
        m[i & 3] = _mm_sha256msg2_epu32(t, m[(i + 3) & 3]);
      }
      __m128i wk = _mm_add_epi32(
          m[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256K + 4 * i)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
    }
    abef = _mm_add_epi32(abef, abef_save);
    cdgh = _mm_add_epi32(cdgh, cdgh_save);
    data += 64;
  }
  alignas(16) uint32_t out[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), abef);
  _mm_store_si128(reinterpret_cast<__m128i*>(out + 4), cdgh);
  h[0] = out[3];
  h[1] = out[2];
  h[4] = out[1];
  h[5] = out[0];
  h[2] = out[7];
  h[3] = out[6];
  h[6] = out[5];
  h[7] = out[4];
}

}  // namespace sha256_shani
#undef ORV_VEC_TARGET

void sha256_blocks_shani(uint32_t h[8], const uint8_t* data, size_t n) {
  sha256_shani::blocks(h, data, n);
}

}  // namespace orv_lc
