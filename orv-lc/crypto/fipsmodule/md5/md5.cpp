// MD5 (RFC 1321): state functions and the compression function.
#include "orv_lc/md5.h"

#include "fipsmodule/sha/internal.hpp"

namespace orv_lc {

namespace {

// Step i adds entry i, so the order of the table is part of the algorithm.
alignas(64) constexpr uint32_t kT[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu, 0x4787c62au, 0xa8304613u,
    0xfd469501u, 0x698098d8u, 0x8b44f7afu, 0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u,
    0xa679438eu, 0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau, 0xd62f105du,
    0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u, 0xc33707d6u, 0xf4d50d87u, 0x455a14edu,
    0xa9e3e905u, 0xfcefa3f8u, 0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u, 0x289b7ec6u, 0xeaa127fau,
    0xd4ef3085u, 0x04881d05u, 0xd9d4d039u, 0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u,
    0x432aff97u, 0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du, 0x85845dd1u,
    0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u, 0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu,
    0xeb86d391u};

// The row is the round (i / 16) and the column is i & 3. Step 21 takes row 1, column 1, a rotation
// by 9.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

// The same code runs on every processor; the constants and message indices are compile-time
// constants in the unrolled rounds.
void md5_block_x86_64(uint32_t h[4], const uint8_t* data, size_t num_blocks) {
  // With num_blocks of 0 the state stays as it is and data is not read.
  while (num_blocks--) {
    uint32_t x[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    uint32_t s[4] = {h[0], h[1], h[2], h[3]};
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      // The four roles rotate over s, so no values are shuffled. At i = 1, a is s[3], b is s[0], c
      // is s[1] and d is s[2]. Since 64 is a multiple of 4, s[0] lines up with h[0] again after
      // the last step.
      uint32_t& a = s[(4 - i) & 3];
      uint32_t b = s[(5 - i) & 3];
      uint32_t c = s[(6 - i) & 3];
      uint32_t d = s[(7 - i) & 3];
      uint32_t f;
      int g;
      if (i < 16) {
        // A bitwise select: where b has a 1 the result takes c, elsewhere d.
        f = d ^ (b & (c ^ d));
        g = i;
      } else if (i < 32) {
        f = c ^ (d & (b ^ c));
        // Reduction mod 16 visits each message word once per round. Step 16 reads word 81 & 15 =
        // 1, step 17 word 86 & 15 = 6.
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
      }
      a = b + rotl32(a + f + x[g] + kT[i], kShift[i / 16][i & 3]);
    }
    // Adding the block's starting state makes the next block depend on both the old state and the
    // 64 steps.
    h[0] += s[0];
    h[1] += s[1];
    h[2] += s[2];
    h[3] += s[3];
    data += 64;
  }
}

int md5_init(MD5_CTX* state) {
  std::memset(state, 0, sizeof(*state));
  state->h[0] = 0x67452301u;
  state->h[1] = 0xefcdab89u;
  state->h[2] = 0x98badcfeu;
  state->h[3] = 0x10325476u;
  return 1;
}

int md5_update(MD5_CTX* state, const void* data, size_t len) {
  return md32_le_update<MD5_CTX, md5_block_x86_64>(state, data, len);
}

int md5_final(uint8_t out[MD5_DIGEST_LENGTH], MD5_CTX* state) {
  return md32_le_final<MD5_CTX, md5_block_x86_64>(out, state);
}

int md5_init_from_state(MD5_CTX* state, const uint8_t h[16], uint64_t n) {
  // n counts bits. Only whole 64-byte blocks are accepted, because h cannot carry the bytes of a
  // partly filled block.
  if (n % 512 != 0) return 0;
  std::memset(state, 0, sizeof(*state));
  // The exported form is big-endian, unlike the message words. md5_get_state writes the same
  // order, so the two round-trip.
  for (int i = 0; i < 4; ++i) state->h[i] = load_be32(h + 4 * i);
  state->bit_count_lo = static_cast<uint32_t>(n);
  state->bit_count_hi = static_cast<uint32_t>(n >> 32);
  return 1;
}

int md5_get_state(MD5_CTX* state, uint8_t out_h[16], uint64_t* out_n) {
  // The low word is enough for this test, since 2^32 is itself a multiple of 512. On refusal
  // neither output is written.
  if (state->bit_count_lo % 512 != 0) return 0;
  for (int i = 0; i < 4; ++i) store_be32(out_h + 4 * i, state->h[i]);
  *out_n = (static_cast<uint64_t>(state->bit_count_hi) << 32) | state->bit_count_lo;
  return 1;
}

}  // namespace orv_lc
