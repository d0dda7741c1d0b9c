// RIPEMD-160: state functions and the compression function (two parallel lines of five rounds of
// sixteen steps).
#include "orv_lc/md5.h"

#include "fipsmodule/sha/internal.hpp"

namespace orv_lc {

namespace {

// Hashes data in 64-byte blocks into a five-word chaining state. The streaming calls keep that
// state in the context: init must run first, update then takes input in pieces, and final writes
// the digest; the last two hand ripemd160_block to shared little-endian helpers as a template
// argument. For each block, two independent lines of 80 steps start from the same state and read
// the same sixteen words, each with its own order, shift and constant tables, and both are added
// into the state at the end.
constexpr uint8_t kRL[80] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15,
                             7, 4,  13, 1,  10, 6,  15, 3,  12, 0, 9,  5,  2,  14, 11, 8,
                             3, 10, 14, 4,  9,  15, 8,  1,  2,  7, 0,  6,  13, 11, 5,  12,
                             1, 9,  11, 10, 0,  8,  12, 4,  13, 3, 7,  15, 14, 5,  6,  2,
                             4, 0,  5,  9,  7,  12, 2,  10, 14, 1, 3,  8,  11, 6,  15, 13};
constexpr uint8_t kRR[80] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3,  12,
                             6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1,  2,
                             15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4,  13,
                             8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14,
                             12, 15, 10, 4, 1, 5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr uint8_t kSL[80] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,
                             7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,
                             11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,
                             11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12,
                             9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kSR[80] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,
                             9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,
                             9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,
                             15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8,
                             8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
constexpr uint32_t kKL[5] = {0x00000000u, 0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xa953fd4eu};
constexpr uint32_t kKR[5] = {0x50a28be6u, 0x5c4dd124u, 0x6d703ef3u, 0x7a6d76e9u, 0x00000000u};

inline uint32_t f(int j, uint32_t x, uint32_t y, uint32_t z) {
  switch (j) {
    case 0:
      return x ^ y ^ z;
    case 1:
      return (x & y) | (~x & z);
    case 2:
      return (x | ~y) ^ z;
    case 3:
      return (x & z) | (y & ~z);
    default:
      return x ^ (y | ~z);
  }
}

}  // namespace

// Needs 64 readable bytes per block; h is both input and output, and zero blocks leave it
// unchanged.
void ripemd160_block(uint32_t h[5], const uint8_t* data, size_t num_blocks) {
  while (num_blocks--) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le32(data + 4 * i);
    uint32_t al = h[0], bl = h[1], cl = h[2], dl = h[3], el = h[4];
    uint32_t ar = h[0], br = h[1], cr = h[2], dr = h[3], er = h[4];
#pragma GCC unroll 80
    // Step i = 17 is in round 1: the left line adds x[kRL[17]] = x[4] and rotates by 6, while the
    // right line uses f(3), x[11] and a rotation by 13.
    for (int i = 0; i < 80; ++i) {
      int round = i / 16;
      uint32_t t = rotl32(al + f(round, bl, cl, dl) + x[kRL[i]] + kKL[round], kSL[i]) + el;
      al = el;
      el = dl;
      // c is rotated as it moves to d, so the old d must already have gone to e.
      dl = rotl32(cl, 10);
      cl = bl;
      bl = t;
      t = rotl32(ar + f(4 - round, br, cr, dr) + x[kRR[i]] + kKR[round], kSR[i]) + er;
      ar = er;
      er = dr;
      dr = rotl32(cr, 10);
      cr = br;
      br = t;
    }
    // The new h[0] is held back in t because the sum for h[4] still needs the old h[0].
    uint32_t t = h[1] + cl + dr;
    h[1] = h[2] + dl + er;
    h[2] = h[3] + el + ar;
    h[3] = h[4] + al + br;
    h[4] = h[0] + bl + cr;
    h[0] = t;
    data += 64;
  }
}

int ripemd160_init(RIPEMD160_CTX* state) {
  std::memset(state, 0, sizeof(*state));
  state->h[0] = 0x67452301u;
  state->h[1] = 0xefcdab89u;
  state->h[2] = 0x98badcfeu;
  state->h[3] = 0x10325476u;
  state->h[4] = 0xc3d2e1f0u;
  return 1;
}

int ripemd160_update(RIPEMD160_CTX* state, const void* data, size_t len) {
  return md32_le_update<RIPEMD160_CTX, ripemd160_block>(state, data, len);
}

int ripemd160_final(uint8_t out[RIPEMD160_DIGEST_LENGTH], RIPEMD160_CTX* state) {
  return md32_le_final<RIPEMD160_CTX, ripemd160_block>(out, state);
}

}  // namespace orv_lc
