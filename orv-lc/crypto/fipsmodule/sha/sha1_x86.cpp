// The x86-64 SHA-1 kernels: SSSE3, AVX, AVX2 (two blocks' schedules at once) and the SHA
// extensions. Each function carries its own target; nothing here runs unless the dispatcher
// saw the features in the capability words.
#include <immintrin.h>

#include "fipsmodule/sha/internal.hpp"

namespace orv_lc {

// The same include is compiled twice, here for SSSE3 and below for AVX. Both copies are named
// blocks, so each needs its own namespace, and the macros must be undefined before they are set
// again.
#define ORV_VEC_TARGET __attribute__((target("ssse3")))
namespace sha1_ssse3 {
#define SHA1_VEC_NAME blocks
#include "sha1_vec.inc"
#undef SHA1_VEC_NAME
}  // namespace sha1_ssse3
#undef ORV_VEC_TARGET

// The avx target also enables SSSE3 in GCC and Clang, so SSSE3 intrinsics compile here too, in
// their three-operand form.
#define ORV_VEC_TARGET __attribute__((target("avx")))
namespace sha1_avx {
#define SHA1_VEC_NAME blocks
#include "sha1_vec.inc"
#undef SHA1_VEC_NAME
}  // namespace sha1_avx
#undef ORV_VEC_TARGET

void sha1_blocks_ssse3(uint32_t h[5], const uint8_t* data, size_t n) {
  sha1_ssse3::blocks(h, data, n);
}
void sha1_blocks_avx(uint32_t h[5], const uint8_t* data, size_t n) { sha1_avx::blocks(h, data, n); }

// With BMI1 and BMI2 in the target the compiler may use those instructions in the code below,
// which is why sha1_choose_blocks tests both bits along with AVX2.
#define ORV_VEC_TARGET __attribute__((target("avx2,bmi,bmi2")))
namespace sha1_avx2 {
namespace {

// n must lie between 1 and 31; the callers here use 1 and 2.
ORV_VEC_TARGET inline __m256i rol_epi32(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

// The schedules of two blocks, one per 128-bit lane (the in-lane shifts and alignments keep
// them apart): wk0 for the block at p, wk1 for the block at p2.
ORV_VEC_TARGET inline void schedule2(const uint8_t* p, const uint8_t* p2, uint32_t wk0[80],
                                     uint32_t wk1[80]) {
  // Reverses the bytes within each 32-bit word, since the message is big-endian. The mask appears
  // twice because the shuffle works per 128-bit lane.
  const __m256i bswap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12,
                                        13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  const __m256i k[4] = {_mm256_set1_epi32(0x5a827999), _mm256_set1_epi32(0x6ed9eba1),
                        _mm256_set1_epi32(static_cast<int>(0x8f1bbcdcu)),
                        _mm256_set1_epi32(static_cast<int>(0xca62c1d6u))};
  // v[i] holds schedule words 4i to 4i + 3 of both blocks, so 20 vectors cover 80 rounds.
  __m256i v[20];
  for (int i = 0; i < 4; ++i) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p2 + 16 * i));
    v[i] = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), bswap);
  }
  // Word t needs word t - 3, so the fourth word of a vector depends on the first, which is not
  // known yet. The shift feeds in a zero there, and the second term repairs it: word 16 is x0
  // rotated by 1, and word 19 needs that rotated once more, hence x0 moved to the top element and
  // rotated by 2.
  for (int i = 4; i < 8; ++i) {
    __m256i x =
        _mm256_xor_si256(_mm256_xor_si256(v[i - 4], _mm256_alignr_epi8(v[i - 3], v[i - 4], 8)),
                         _mm256_xor_si256(v[i - 2], _mm256_srli_si256(v[i - 1], 4)));
    v[i] = _mm256_xor_si256(rol_epi32(x, 1), rol_epi32(_mm256_slli_si256(x, 12), 2));
  }
  // From word 32 on, an expanded form of the recurrence holds: W[t] = rol2(W[t-6] ^ W[t-16] ^
  // W[t-28] ^ W[t-32]). It reaches back at least six words, so all four elements are computed at
  // once with no repair. Word 32 comes from words 26, 16, 4 and 0.
  for (int i = 8; i < 20; ++i) {
    __m256i x =
        _mm256_xor_si256(_mm256_xor_si256(_mm256_alignr_epi8(v[i - 1], v[i - 2], 8), v[i - 4]),
                         _mm256_xor_si256(v[i - 7], v[i - 8]));
    v[i] = rol_epi32(x, 2);
  }
  for (int i = 0; i < 20; ++i) {
    // Each constant covers 20 rounds, or five vectors: i = 7 holds rounds 28 to 31 and takes k[1].
    // Adding it here spares the round function the addition.
    __m256i s = _mm256_add_epi32(v[i], k[i / 5]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wk0 + 4 * i), _mm256_castsi256_si128(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(wk1 + 4 * i), _mm256_extracti128_si256(s, 1));
  }
}

}  // namespace

ORV_VEC_TARGET void blocks(uint32_t h[5], const uint8_t* data, size_t num_blocks) {
  alignas(32) uint32_t wk0[80];
  alignas(32) uint32_t wk1[80];
  while (num_blocks >= 2) {
    schedule2(data, data + 64, wk0, wk1);
    sha1_rounds_wk(h, wk0);
    // The schedules are independent but the rounds are not: the second block starts from the h
    // that the first one left, so this order is fixed.
    sha1_rounds_wk(h, wk1);
    data += 128;
    num_blocks -= 2;
  }
  // At most one block remains. Passing data for both lanes keeps the reads inside it, where data +
  // 64 would run past the end.
  if (num_blocks != 0) {
    // An odd last block runs through both lanes; only the first schedule is used.
    schedule2(data, data, wk0, wk1);
    sha1_rounds_wk(h, wk0);
  }
}

}  // namespace sha1_avx2
#undef ORV_VEC_TARGET

void sha1_blocks_avx2(uint32_t h[5], const uint8_t* data, size_t n) {
  sha1_avx2::blocks(h, data, n);
}

// SSSE3 is needed beside the SHA extensions for the byte shuffle that loads the message.
#define ORV_VEC_TARGET __attribute__((target("sha,ssse3")))
namespace sha1_shani {

// Four rounds per SHA1RNDS4; the message words are byte-swapped by one shuffle per load.
#define ORV_SHA1_QROUND(i, f)                                                                  \
  do {                                                                                         \
    if ((i) >= 4) {                                                                            \
      m[(i)&3] = _mm_sha1msg2_epu32(                                                           \
          _mm_xor_si128(_mm_sha1msg1_epu32(m[(i)&3], m[((i) + 1) & 3]), m[((i) + 2) & 3]),     \
          m[((i) + 3) & 3]);                                                                   \
    }                                                                                          \
    __m128i e_in = (i) == 0 ? _mm_add_epi32(e0, m[0]) : _mm_sha1nexte_epu32(e_prev, m[(i)&3]); \
    e_prev = abcd;                                                                             \
    abcd = _mm_sha1rnds4_epu32(abcd, e_in, f);                                                 \
  } while (0)

ORV_VEC_TARGET void blocks(uint32_t h[5], const uint8_t* data, size_t num_blocks) {
  // Reverses all 16 bytes, which both swaps each word and puts the first word in the top element,
  // the order the SHA instructions expect.
  const __m128i bswap = _mm_set_epi64x(0x0001020304050607ll, 0x08090a0b0c0d0e0fll);
  // a sits in the top element and d in the lowest; e gets the top element of its own register.
  __m128i abcd = _mm_set_epi32(static_cast<int>(h[0]), static_cast<int>(h[1]),
                               static_cast<int>(h[2]), static_cast<int>(h[3]));
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  while (num_blocks--) {
    const __m128i abcd_save = abcd;
    const __m128i e_save = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), bswap);
    }
    // Group 0 adds e directly. For later groups, e is the a from four rounds earlier rotated left
    // by 30, so the macro keeps the previous abcd and lets SHA1NEXTE derive e from it.
    __m128i e_prev = e0;
    ORV_SHA1_QROUND(0, 0);
    ORV_SHA1_QROUND(1, 0);
    ORV_SHA1_QROUND(2, 0);
    ORV_SHA1_QROUND(3, 0);
    // From here on the macro first replaces the oldest of the four message vectors with the next
    // four schedule words.
    ORV_SHA1_QROUND(4, 0);
    // The second argument selects the round function and constant; it changes every five groups,
    // that is every 20 rounds.
    ORV_SHA1_QROUND(5, 1);
    ORV_SHA1_QROUND(6, 1);
    ORV_SHA1_QROUND(7, 1);
    ORV_SHA1_QROUND(8, 1);
    ORV_SHA1_QROUND(9, 1);
    ORV_SHA1_QROUND(10, 2);
    ORV_SHA1_QROUND(11, 2);
    ORV_SHA1_QROUND(12, 2);
    ORV_SHA1_QROUND(13, 2);
    ORV_SHA1_QROUND(14, 2);
    ORV_SHA1_QROUND(15, 3);
    ORV_SHA1_QROUND(16, 3);
    ORV_SHA1_QROUND(17, 3);
    ORV_SHA1_QROUND(18, 3);
    ORV_SHA1_QROUND(19, 3);
    // Does two things at once: derives the final e from the a before the last group and adds the e
    // saved at the start of the block.
    e0 = _mm_sha1nexte_epu32(e_prev, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
    data += 64;
  }
  alignas(16) uint32_t out[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), abcd);
  // The top element is stored last, so a comes from out[3].
  h[0] = out[3];
  h[1] = out[2];
  h[2] = out[1];
  h[3] = out[0];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), e0);
  h[4] = out[3];
}

#undef ORV_SHA1_QROUND

}  // namespace sha1_shani
#undef ORV_VEC_TARGET

void sha1_blocks_shani(uint32_t h[5], const uint8_t* data, size_t n) {
  sha1_shani::blocks(h, data, n);
}

}  // namespace orv_lc
