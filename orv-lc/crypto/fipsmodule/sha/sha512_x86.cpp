// The AVX SHA-512 kernel: the message schedule two 64-bit words at a time in vector registers,
// the rounds in integer registers.
#include <immintrin.h>

#include "fipsmodule/sha/internal.hpp"
#include "fipsmodule/sha/sha_constants.hpp"

namespace orv_lc {

#define ORV_VEC_TARGET __attribute__((target("avx")))
namespace sha512_avx {
#define SHA512_VEC_NAME blocks
#define SHA512_LOAD_PAIR(p)                                              \
  _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), \
                   _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7))
#define SHA512_ALIGNR8(hi, lo) _mm_alignr_epi8((hi), (lo), 8)
#include "sha512_vec.inc"
#undef SHA512_VEC_NAME
#undef SHA512_LOAD_PAIR
#undef SHA512_ALIGNR8
}  // namespace sha512_avx
#undef ORV_VEC_TARGET

void sha512_blocks_avx(uint64_t h[8], const uint8_t* data, size_t n) {
  sha512_avx::blocks(h, data, n);
}

}  // namespace orv_lc
