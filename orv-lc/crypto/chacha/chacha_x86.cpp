// The x86-64 ChaCha20 block functions: SSSE3 one block per step, SSSE3 four blocks per step and
// AVX2 eight blocks per step. Each function carries its own target; the dispatcher runs one only
// when the capability words allow it.
#include <immintrin.h>

#include <cstring>

#include "chacha/internal.hpp"

namespace orv_lc {

namespace {

// XORs data with the ChaCha20 keystream in three widths behind one signature. Each entry point
// builds the starting state from the constant row, the key and the counter words, then loops over
// chunks of 64, 256 or 512 bytes and advances its own copy of the block counter by 1, 4 or 8. The
// narrow one keeps the state as four rows and rotates them to reach the diagonals. The wide ones
// give each state word a register of its own, one lane per block, and transpose after the rounds
// to get bytes in stream order.
constexpr uint32_t kChachaSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// ---- SSSE3, one block per step: the state as four rows, diagonals by lane rotation ----------

#define CHACHA_SSE_TARGET __attribute__((target("ssse3")))

CHACHA_SSE_TARGET inline __m128i chacha_sse_rotl(__m128i v, int n) {
  return _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - n));
}

CHACHA_SSE_TARGET inline __m128i chacha_sse_rot16(__m128i v) {
  // Swaps the 16-bit halves of each word with one shuffle in place of two shifts and an OR. The
  // indexes are listed from byte 15 down, so result byte 0 takes source byte 2: 0x11223344 becomes
  // 0x33441122.
  return _mm_shuffle_epi8(v, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}

CHACHA_SSE_TARGET inline __m128i chacha_sse_rot8(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}

// One quarter round on all four columns at once, lane i of each row being column i. The arguments
// are assigned to, so they must be plain variables.
#define CHACHA_SSE_HALF(a, b, c, d)             \
  a = _mm_add_epi32(a, b);                      \
  d = chacha_sse_rot16(_mm_xor_si128(d, a));    \
  c = _mm_add_epi32(c, d);                      \
  b = chacha_sse_rotl(_mm_xor_si128(b, c), 12); \
  a = _mm_add_epi32(a, b);                      \
  d = chacha_sse_rot8(_mm_xor_si128(d, a));     \
  c = _mm_add_epi32(c, d);                      \
  b = chacha_sse_rotl(_mm_xor_si128(b, c), 7)

CHACHA_SSE_TARGET void chacha_xor_bytes_sse(uint8_t* out, const uint8_t* in, const uint8_t* ks,
                                            size_t n) {
  size_t i = 0;
  // Input and keystream are both loaded before the store, so out may equal in. With n = 50, three
  // steps cover 48 bytes and the byte loop does the last two.
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ks + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(x, k));
  }
  for (; i < n; ++i) out[i] = in[i] ^ ks[i];
}

// ---- four and eight blocks per step: word i of every block in one register ----------------

// Two quarter rounds step by step side by side: the two dependency chains interleave without
// needing more registers than sixteen state words and two temporaries.
#define CHACHA_VERT_QR2(ADD, XOR, R16, R12, R8, R7, a, b, c, d, e, f, g, h) \
  a = ADD(a, b);                                                            \
  e = ADD(e, f);                                                            \
  d = R16(XOR(d, a));                                                       \
  h = R16(XOR(h, e));                                                       \
  c = ADD(c, d);                                                            \
  g = ADD(g, h);                                                            \
  b = R12(XOR(b, c));                                                       \
  f = R12(XOR(f, g));                                                       \
  a = ADD(a, b);                                                            \
  e = ADD(e, f);                                                            \
  d = R8(XOR(d, a));                                                        \
  h = R8(XOR(h, e));                                                        \
  c = ADD(c, d);                                                            \
  g = ADD(g, h);                                                            \
  b = R7(XOR(b, c));                                                        \
  f = R7(XOR(f, g))

// Ten passes of two rounds make the 20 rounds: the first two lines do the columns, the last two
// the diagonals, such as words 0, 5, 10, 15. With one register per word a diagonal is just another
// choice of names, so nothing is shuffled. The expansion needs x0 to x15 in scope.
#define CHACHA_NAMED_ROUNDS(ADD, XOR, R16, R12, R8, R7)                              \
  for (int round = 0; round < 10; ++round) {                                         \
    CHACHA_VERT_QR2(ADD, XOR, R16, R12, R8, R7, x0, x4, x8, x12, x1, x5, x9, x13);   \
    CHACHA_VERT_QR2(ADD, XOR, R16, R12, R8, R7, x2, x6, x10, x14, x3, x7, x11, x15); \
    CHACHA_VERT_QR2(ADD, XOR, R16, R12, R8, R7, x0, x5, x10, x15, x1, x6, x11, x12); \
    CHACHA_VERT_QR2(ADD, XOR, R16, R12, R8, R7, x2, x7, x8, x13, x3, x4, x9, x14);   \
  }

#define CHACHA_SSE_ADD(a, b) _mm_add_epi32(a, b)
#define CHACHA_SSE_XOR(a, b) _mm_xor_si128(a, b)
#define CHACHA_SSE_R12(v) chacha_sse_rotl(v, 12)
#define CHACHA_SSE_R7(v) chacha_sse_rotl(v, 7)

// Turns four registers holding one word of blocks 0 to 3 into four holding four words of one
// block. t0 is a0 b0 a1 b1 and t1 is c0 d0 c1 d1, so their low halves join to a0 b0 c0 d0, block
// 0, and their high halves to block 1; t2 and t3 give blocks 2 and 3 likewise.
CHACHA_SSE_TARGET inline void chacha_sse_transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

// 256 bytes of keystream for blocks counter[0] .. counter[0] + 3.
CHACHA_SSE_TARGET void chacha_quad_keystream(uint8_t ks[256], const __m128i init[16]) {
  __m128i x0 = init[0], x1 = init[1], x2 = init[2], x3 = init[3], x4 = init[4], x5 = init[5],
          x6 = init[6], x7 = init[7], x8 = init[8], x9 = init[9], x10 = init[10], x11 = init[11],
          x12 = init[12], x13 = init[13], x14 = init[14], x15 = init[15];
  CHACHA_NAMED_ROUNDS(CHACHA_SSE_ADD, CHACHA_SSE_XOR, chacha_sse_rot16, CHACHA_SSE_R12,
                      chacha_sse_rot8, CHACHA_SSE_R7)
  __m128i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
  // Adding the starting state is part of the block function; without it the rounds could be run
  // backwards from the output. init[12] differs by lane, so each block gets its own counter added.
  for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], init[i]);
  for (int g = 0; g < 4; ++g) {
    chacha_sse_transpose(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
    for (int j = 0; j < 4; ++j) {
      // x[4g + j] now holds words 4g to 4g+3 of block j. For g = 2 and j = 1, x[9] has words 8 to
      // 11 of block 1 and goes to offset 64 + 32 = 96.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ks + 64 * j + 16 * g), x[4 * g + j]);
    }
  }
}

#define CHACHA_AVX2_TARGET __attribute__((target("avx2")))

CHACHA_AVX2_TARGET inline __m256i chacha_avx2_rotl(__m256i v, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}
CHACHA_AVX2_TARGET inline __m256i chacha_avx2_rot16(__m256i v) {
  return _mm256_shuffle_epi8(
      v, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                         11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
CHACHA_AVX2_TARGET inline __m256i chacha_avx2_rot8(__m256i v) {
  return _mm256_shuffle_epi8(
      v, _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15, 10,
                         9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3));
}
#define CHACHA_AVX2_ADD(a, b) _mm256_add_epi32(a, b)
#define CHACHA_AVX2_XOR(a, b) _mm256_xor_si256(a, b)
#define CHACHA_AVX2_R12(v) chacha_avx2_rotl(v, 12)
#define CHACHA_AVX2_R7(v) chacha_avx2_rotl(v, 7)

CHACHA_AVX2_TARGET inline void chacha_avx2_transpose(__m256i& a, __m256i& b, __m256i& c,
                                                     __m256i& d) {
  const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
  const __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
  a = _mm256_unpacklo_epi64(t0, t1);
  b = _mm256_unpackhi_epi64(t0, t1);
  c = _mm256_unpacklo_epi64(t2, t3);
  d = _mm256_unpackhi_epi64(t2, t3);
}

// Eight blocks: out = in XOR keystream for `n` bytes (n <= 512). The state lives in sixteen named
// registers; whole chunks are XORed straight from them, a shorter tail goes through a buffer.
CHACHA_AVX2_TARGET void chacha_avx2_eight(uint8_t* out, const uint8_t* in, size_t n,
                                          const __m256i init[16]) {
  __m256i x0 = init[0], x1 = init[1], x2 = init[2], x3 = init[3], x4 = init[4], x5 = init[5],
          x6 = init[6], x7 = init[7], x8 = init[8], x9 = init[9], x10 = init[10], x11 = init[11],
          x12 = init[12], x13 = init[13], x14 = init[14], x15 = init[15];
  CHACHA_NAMED_ROUNDS(CHACHA_AVX2_ADD, CHACHA_AVX2_XOR, chacha_avx2_rot16, CHACHA_AVX2_R12,
                      chacha_avx2_rot8, CHACHA_AVX2_R7)
  __m256i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
  for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], init[i]);
  for (int g = 0; g < 4; ++g) {
    chacha_avx2_transpose(x[4 * g], x[4 * g + 1], x[4 * g + 2], x[4 * g + 3]);
  }
  // After the in-lane transposes, x[4g + j] holds words 4g..4g+3 of block j (low half) and of
  // block j + 4 (high half). Block j's 64 bytes: halves of x[j], x[4 + j], x[8 + j], x[12 + j].
  // blocks[2j..2j+1] = block j, blocks[8 + 2j..] = block j + 4.
  __m256i blocks[16];
  for (int j = 0; j < 4; ++j) {
    // Selector 0x20 joins the low halves of its two operands and 0x31 the high halves. For j = 1,
    // blocks[2] and blocks[3] get words 0 to 7 and 8 to 15 of block 1, blocks[10] and blocks[11]
    // those of block 5, which puts the array in stream order.
    blocks[2 * j] = _mm256_permute2x128_si256(x[j], x[4 + j], 0x20);
    blocks[2 * j + 1] = _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x20);
    blocks[8 + 2 * j] = _mm256_permute2x128_si256(x[j], x[4 + j], 0x31);
    blocks[8 + 2 * j + 1] = _mm256_permute2x128_si256(x[8 + j], x[12 + j], 0x31);
  }
  // A full chunk needs no buffer, so the keystream is not written to ks on this path. Each 32
  // bytes of input are read before the same offset is written, which keeps in-place use correct.
  if (n == 512) {
    for (int i = 0; i < 16; ++i) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), _mm256_xor_si256(v, blocks[i]));
    }
    return;
  }
  alignas(32) uint8_t ks[512];
  for (int i = 0; i < 16; ++i)
    _mm256_store_si256(reinterpret_cast<__m256i*>(ks + 32 * i), blocks[i]);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_xor_si256(v, _mm256_load_si256(reinterpret_cast<__m256i*>(ks + i))));
  }
  for (; i < n; ++i) out[i] = in[i] ^ ks[i];
  std::memset(ks, 0, sizeof ks);
  // The empty asm takes ks as an input and clobbers memory, so the compiler must treat the cleared
  // bytes as used and cannot drop the memset as a dead store.
  __asm__ volatile("" : : "r"(ks) : "memory");
}

}  // namespace

CHACHA_SSE_TARGET void chacha20_xor_ssse3_single(uint8_t* out, const uint8_t* in, size_t len,
                                                 const uint8_t key[32], const uint32_t counter[4]) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kChachaSigma));
  const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  const __m128i c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter));
  const __m128i one = _mm_set_epi32(0, 0, 0, 1);
  alignas(16) uint8_t ks[64];
  while (len > 0) {
    __m128i a = a0, b = b0, c = c0, d = d0;
    for (int i = 0; i < 10; ++i) {
      CHACHA_SSE_HALF(a, b, c, d);
      // Rotating row b by one lane, c by two and d by three lines the diagonals up as columns:
      // lane 0 now holds words 0, 5, 10 and 15. The second half round then works on diagonals, and
      // the shuffles after it undo the rotation for the next pass.
      b = _mm_shuffle_epi32(b, 0x39);
      c = _mm_shuffle_epi32(c, 0x4e);
      d = _mm_shuffle_epi32(d, 0x93);
      CHACHA_SSE_HALF(a, b, c, d);
      b = _mm_shuffle_epi32(b, 0x93);
      c = _mm_shuffle_epi32(c, 0x4e);
      d = _mm_shuffle_epi32(d, 0x39);
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(ks), _mm_add_epi32(a, a0));
    _mm_store_si128(reinterpret_cast<__m128i*>(ks + 16), _mm_add_epi32(b, b0));
    _mm_store_si128(reinterpret_cast<__m128i*>(ks + 32), _mm_add_epi32(c, c0));
    _mm_store_si128(reinterpret_cast<__m128i*>(ks + 48), _mm_add_epi32(d, d0));
    const size_t n = len < 64 ? len : 64;
    chacha_xor_bytes_sse(out, in, ks, n);
    in += n;
    out += n;
    len -= n;
    // The increment sits in lane 0 alone and lanes do not carry into each other, so a wrap would
    // repeat keystream rather than touch the nonce.
    d0 = _mm_add_epi32(d0, one);
  }
  std::memset(ks, 0, sizeof ks);
  __asm__ volatile("" : : "r"(ks) : "memory");
}

CHACHA_SSE_TARGET void chacha20_xor_ssse3_quad(uint8_t* out, const uint8_t* in, size_t len,
                                               const uint8_t key[32], const uint32_t counter[4]) {
  __m128i init[16];
  for (int i = 0; i < 4; ++i) init[i] = _mm_set1_epi32(static_cast<int>(kChachaSigma[i]));
  for (int i = 0; i < 8; ++i) {
    uint32_t w;
    // memcpy reads the key at any alignment; x86 is little-endian, so the word comes out in the
    // order ChaCha20 wants.
    std::memcpy(&w, key + 4 * i, 4);
    init[4 + i] = _mm_set1_epi32(static_cast<int>(w));
  }
  // The set lists lanes from high to low, so lane j holds counter[0] + j and the four blocks are
  // consecutive.
  init[12] = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(counter[0])), _mm_set_epi32(3, 2, 1, 0));
  for (int i = 1; i < 4; ++i) init[12 + i] = _mm_set1_epi32(static_cast<int>(counter[i]));
  const __m128i four = _mm_set1_epi32(4);
  alignas(16) uint8_t ks[256];
  while (len > 0) {
    chacha_quad_keystream(ks, init);
    const size_t n = len < 256 ? len : 256;
    chacha_xor_bytes_sse(out, in, ks, n);
    in += n;
    out += n;
    len -= n;
    init[12] = _mm_add_epi32(init[12], four);
  }
  std::memset(ks, 0, sizeof ks);
  __asm__ volatile("" : : "r"(ks) : "memory");
}

CHACHA_AVX2_TARGET void chacha20_xor_avx2(uint8_t* out, const uint8_t* in, size_t len,
                                          const uint8_t key[32], const uint32_t counter[4]) {
  __m256i init[16];
  for (int i = 0; i < 4; ++i) init[i] = _mm256_set1_epi32(static_cast<int>(kChachaSigma[i]));
  for (int i = 0; i < 8; ++i) {
    uint32_t w;
    std::memcpy(&w, key + 4 * i, 4);
    init[4 + i] = _mm256_set1_epi32(static_cast<int>(w));
  }
  init[12] = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(counter[0])),
                              _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
  for (int i = 1; i < 4; ++i) init[12 + i] = _mm256_set1_epi32(static_cast<int>(counter[i]));
  const __m256i eight = _mm256_set1_epi32(8);
  while (len > 0) {
    // For len = 600 the passes take 512 and 88 bytes; the second starts with lanes counter[0] + 8
    // to counter[0] + 15. Only a last chunk is shorter than 512, so the counter step of 8 matches
    // the blocks used whenever another pass follows.
    const size_t n = len < 512 ? len : 512;
    chacha_avx2_eight(out, in, n, init);
    in += n;
    out += n;
    len -= n;
    init[12] = _mm256_add_epi32(init[12], eight);
  }
}

}  // namespace orv_lc
