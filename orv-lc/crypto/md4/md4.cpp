// MD4 (RFC 1320): state functions and the three-round compression function.
#include "orv_lc/md5.h"

#include "fipsmodule/sha/internal.hpp"

namespace orv_lc {

// Runs the compression function over num_blocks consecutive 64-byte blocks, so data must hold 64 *
// num_blocks bytes; zero blocks leave h unchanged.
void md4_block(uint32_t h[4], const uint8_t* data, size_t num_blocks) {
  static constexpr int kOrder2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr int kShift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
  while (num_blocks--) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    uint32_t s[4] = {h[0], h[1], h[2], h[3]};
#pragma GCC unroll 48
    // The words stay put and the roles of a, b, c and d rotate through the index: step 0 updates
    // s[0] and step 1 updates s[3], with s[0] as its b. 48 is a multiple of 4, so the roles are
    // back in place for the final additions.
    for (int i = 0; i < 48; ++i) {
      uint32_t& a = s[(4 - i) & 3];
      uint32_t b = s[(5 - i) & 3];
      uint32_t c = s[(6 - i) & 3];
      uint32_t d = s[(7 - i) & 3];
      uint32_t v;
      if (i < 16) {
        // This form picks the bit of c where b is 1 and the bit of d where b is 0.
        v = a + (d ^ (b & (c ^ d))) + x[i];
      } else if (i < 32) {
        v = a + ((b & c) | (b & d) | (c & d)) + x[kOrder2[i - 16]] + 0x5a827999u;
      } else {
        v = a + (b ^ c ^ d) + x[kOrder3[i - 32]] + 0x6ed9eba1u;
      }
      a = rotl32(v, kShift[i / 16][i & 3]);
    }
    h[0] += s[0];
    h[1] += s[1];
    h[2] += s[2];
    h[3] += s[3];
    data += 64;
  }
}

int md4_init(MD4_CTX* state) {
  // Zeroes the whole context, so nothing from an earlier message carries over into the new one.
  std::memset(state, 0, sizeof(*state));
  state->h[0] = 0x67452301u;
  state->h[1] = 0xefcdab89u;
  state->h[2] = 0x98badcfeu;
  state->h[3] = 0x10325476u;
  return 1;
}

int md4_update(MD4_CTX* state, const void* data, size_t len) {
  return md32_le_update<MD4_CTX, md4_block>(state, data, len);
}

int md4_final(uint8_t out[MD4_DIGEST_LENGTH], MD4_CTX* state) {
  return md32_le_final<MD4_CTX, md4_block>(out, state);
}

}  // namespace orv_lc
