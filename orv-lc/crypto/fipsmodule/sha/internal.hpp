// Block compression kernels of the SHA family, MD4, MD5 and RIPEMD-160, their run-time choice,
// and the byte-order helpers the digest state functions share. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "orv_lc/sha.h"

namespace orv_lc {

// ---- byte order -------------------------------------------------------------------------------
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_be32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_be64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline void store_le32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_le64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << ((32 - n) & 31)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << ((64 - n) & 63)); }
inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> ((64 - n) & 63)); }

// ---- block kernels ----------------------------------------------------------------------------
// Every kernel compresses `num_blocks` (at least 1) consecutive blocks at `data` (any alignment)
// into the chaining words. All variants of one digest give identical results bit for bit.
using Sha1BlockFn = void (*)(uint32_t h[5], const uint8_t* data, size_t num_blocks);
using Sha256BlockFn = void (*)(uint32_t h[8], const uint8_t* data, size_t num_blocks);
using Sha512BlockFn = void (*)(uint64_t h[8], const uint8_t* data, size_t num_blocks);

void sha1_blocks_nohw(uint32_t h[5], const uint8_t* data, size_t num_blocks);
void sha1_blocks_ssse3(uint32_t h[5], const uint8_t* data, size_t num_blocks);
void sha1_blocks_avx(uint32_t h[5], const uint8_t* data, size_t num_blocks);
void sha1_blocks_avx2(uint32_t h[5], const uint8_t* data, size_t num_blocks);
void sha1_blocks_shani(uint32_t h[5], const uint8_t* data, size_t num_blocks);

void sha256_blocks_nohw(uint32_t h[8], const uint8_t* data, size_t num_blocks);
void sha256_blocks_ssse3(uint32_t h[8], const uint8_t* data, size_t num_blocks);
void sha256_blocks_avx(uint32_t h[8], const uint8_t* data, size_t num_blocks);
void sha256_blocks_shani(uint32_t h[8], const uint8_t* data, size_t num_blocks);

void sha512_blocks_nohw(uint64_t h[8], const uint8_t* data, size_t num_blocks);
void sha512_blocks_avx(uint64_t h[8], const uint8_t* data, size_t num_blocks);

// Dispatchers: choose a kernel from the CPU capability words on every call.
void sha1_blocks(uint32_t h[5], const uint8_t* data, size_t num_blocks);
void sha256_blocks(uint32_t h[8], const uint8_t* data, size_t num_blocks);
void sha512_blocks(uint64_t h[8], const uint8_t* data, size_t num_blocks);

// The kernel each dispatcher picks under the current capability words, by name ("nohw",
// "ssse3", "avx", "avx2", "shani").
struct Sha1Choice {
  Sha1BlockFn fn;
  const char* name;
};
struct Sha256Choice {
  Sha256BlockFn fn;
  const char* name;
};
struct Sha512Choice {
  Sha512BlockFn fn;
  const char* name;
};
Sha1Choice sha1_choose_blocks();
Sha256Choice sha256_choose_blocks();
Sha512Choice sha512_choose_blocks();

// The kernel that the latest dispatch on the calling thread ran, so a test run under a forced
// capability override can confirm which path actually hashed its data. nullptr before the first.
enum class ShaFamily { kSha1 = 0, kSha256 = 1, kSha512 = 2 };
const char* sha_last_kernel(ShaFamily family);
void sha_note_kernel(ShaFamily family, const char* name);

// Four-lane Keccak-f[1600] on AVX2 (keccak_x4_avx2.cpp); callers test the AVX2 bit. The block
// forms advance the pointers they are given.
struct KECCAK1600_CTX_X4;
void keccak_f1600_x4_avx2(KECCAK1600_CTX_X4* ctx, const uint64_t rc[24]);
void keccak1600_absorb_blocks_x4_avx2(KECCAK1600_CTX_X4* ctx, const uint8_t* in[4],
                                      size_t num_blocks, size_t r, const uint64_t rc[24]);
void keccak1600_squeeze_blocks_x4_avx2(KECCAK1600_CTX_X4* ctx, uint8_t* out[4], size_t num_blocks,
                                       size_t r, const uint64_t rc[24]);

// Single-implementation kernels of the little-endian digests.
void md5_block_x86_64(uint32_t h[4], const uint8_t* data, size_t num_blocks);
void md4_block(uint32_t h[4], const uint8_t* data, size_t num_blocks);
void ripemd160_block(uint32_t h[5], const uint8_t* data, size_t num_blocks);

}  // namespace orv_lc

namespace orv_lc {

// The buffering shared by every digest with 64-byte blocks and a 64-bit bit count (SHA-1,
// SHA-224/256, MD4, MD5, RIPEMD-160). Bytes of `block` at and beyond `used` stay zero between
// calls. `compress(data, n)` compresses n whole blocks.
template <typename Compress>
inline void md32_update(uint32_t& bits_low, uint32_t& bits_high, uint8_t* block, uint32_t& used,
                        const uint8_t* data, size_t len, Compress compress) {
  if (len == 0) return;
  uint32_t lo = bits_low + static_cast<uint32_t>(len << 3);
  if (lo < bits_low) ++bits_high;
  bits_high += static_cast<uint32_t>(static_cast<uint64_t>(len) >> 29);
  bits_low = lo;

  size_t n = used;
  if (n != 0) {
    if (n + len < 64) {
      std::memcpy(block + n, data, len);
      used += static_cast<uint32_t>(len);
      return;
    }
    size_t take = 64 - n;
    std::memcpy(block + n, data, take);
    compress(block, 1);
    used = 0;
    std::memset(block, 0, 64);
    data += take;
    len -= take;
  }
  size_t whole = len / 64;
  if (whole != 0) {
    compress(data, whole);
    data += whole * 64;
    len -= whole * 64;
  }
  if (len != 0) std::memcpy(block, data, len);
  used = static_cast<uint32_t>(len);
}

[[noreturn]] void digest_assert_fail(const char* expr, const char* file, int line);

// Pads the final block and compresses it; the length goes big-endian (SHA) or little-endian (MD4,
// MD5, RIPEMD-160) into the last eight bytes.
template <typename Compress>
inline void md32_final(uint32_t bits_low, uint32_t bits_high, uint8_t* block, uint32_t& used,
                       bool big_endian, Compress compress) {
  size_t n = used;
  if (n >= 64) digest_assert_fail("n < block_size", __FILE__, __LINE__);
  block[n++] = 0x80;
  if (n > 56) {
    std::memset(block + n, 0, 64 - n);
    compress(block, 1);
    n = 0;
  }
  std::memset(block + n, 0, 56 - n);
  if (big_endian) {
    store_be32(block + 56, bits_high);
    store_be32(block + 60, bits_low);
  } else {
    store_le32(block + 56, bits_low);
    store_le32(block + 60, bits_high);
  }
  compress(block, 1);
  used = 0;
  std::memset(block, 0, 64);
}

}  // namespace orv_lc

namespace orv_lc {

// The buffering of the 128-byte-block digests (SHA-384/512 family). Bytes of `block` beyond
// block_used are not kept zero.
template <typename Compress>
inline void sha512_absorb(SHA512_STATE* state, const uint8_t* data, size_t len, Compress compress) {
  if (len == 0) return;
  uint64_t lo = state->bits_low + (static_cast<uint64_t>(len) << 3);
  state->bits_high += (lo < state->bits_low ? 1 : 0) + (static_cast<uint64_t>(len) >> 61);
  state->bits_low = lo;

  size_t n = state->block_used;
  if (n != 0) {
    if (len < 128 - n) {
      std::memcpy(state->block + n, data, len);
      state->block_used += static_cast<uint32_t>(len);
      return;
    }
    size_t take = 128 - n;
    std::memcpy(state->block + n, data, take);
    state->block_used = 0;
    compress(state->block, 1);
    data += take;
    len -= take;
  }
  size_t whole = len / 128;
  if (whole != 0) {
    compress(data, whole);
    data += whole * 128;
    len -= whole * 128;
  }
  if (len != 0) std::memcpy(state->block, data, len);
  state->block_used = static_cast<uint32_t>(len);
}

// Pads and compresses the final block(s) with the 128-bit big-endian bit count; `block` and
// block_used are left stale.
template <typename Compress>
inline void sha512_pad(SHA512_STATE* state, Compress compress) {
  uint8_t* p = state->block;
  size_t n = state->block_used;
  p[n++] = 0x80;
  if (n > 112) {
    std::memset(p + n, 0, 128 - n);
    compress(p, 1);
    n = 0;
  }
  std::memset(p + n, 0, 112 - n);
  store_be64(p + 112, state->bits_high);
  store_be64(p + 120, state->bits_low);
  compress(p, 1);
}

}  // namespace orv_lc

namespace orv_lc {

// The integer rounds over a precomputed W[t] + K[t] schedule, shared by the vector kernels. Each
// kernel inlines them under its own target, so they may use that target's instructions.
inline void sha1_rounds_wk(uint32_t h[5], const uint32_t wk[80]) {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  auto step = [&](uint32_t f, uint32_t w) {
    uint32_t tmp = rotl32(a, 5) + f + e + w;
    e = d;
    d = c;
    c = rotl32(b, 30);
    b = a;
    a = tmp;
  };
#pragma GCC unroll 20
  for (int t = 0; t < 20; ++t) step(d ^ (b & (c ^ d)), wk[t]);
#pragma GCC unroll 20
  for (int t = 20; t < 40; ++t) step(b ^ c ^ d, wk[t]);
#pragma GCC unroll 20
  for (int t = 40; t < 60; ++t) step((b & c) | (d & (b | c)), wk[t]);
#pragma GCC unroll 20
  for (int t = 60; t < 80; ++t) step(b ^ c ^ d, wk[t]);
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

// SHA-256 rounds (and any SHA-2 word size): eight per pass with the roles of the working variables rotated by
// index, so the compiler keeps them in registers without per-round moves.
template <typename Word, int kRounds, int S0, int S1, int S2, int S3, int S4, int S5>
inline void sha2_rounds_wk(Word h[8], const Word* wk) {
  auto rotr = [](Word x, int n) {
    return static_cast<Word>((x >> n) | (x << (8 * sizeof(Word) - n)));
  };
  Word s[8];
  for (int i = 0; i < 8; ++i) s[i] = h[i];
  for (int t = 0; t < kRounds; t += 8) {
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      Word& a = s[(8 - j) & 7];
      Word& b = s[(9 - j) & 7];
      Word& c = s[(10 - j) & 7];
      Word& d = s[(11 - j) & 7];
      Word& e = s[(12 - j) & 7];
      Word& f = s[(13 - j) & 7];
      Word& g = s[(14 - j) & 7];
      Word& hh = s[(15 - j) & 7];
      Word t1 = hh + (rotr(e, S3) ^ rotr(e, S4) ^ rotr(e, S5)) + (g ^ (e & (f ^ g))) + wk[t + j];
      Word t2 = (rotr(a, S0) ^ rotr(a, S1) ^ rotr(a, S2)) + ((a & b) | (c & (a | b)));
      d += t1;
      hh = t1 + t2;
    }
  }
  for (int i = 0; i < 8; ++i) h[i] += s[i];
}

inline void sha256_rounds_wk(uint32_t h[8], const uint32_t wk[64]) {
  sha2_rounds_wk<uint32_t, 64, 2, 13, 22, 6, 11, 25>(h, wk);
}

// State functions shared by the little-endian digests (MD4, MD5, RIPEMD-160), whose states all
// have h, bit_count_lo, bit_count_hi, data and num.
template <typename Ctx, void (*Block)(uint32_t*, const uint8_t*, size_t)>
int md32_le_update(Ctx* ctx, const void* data, size_t len) {
  md32_update(ctx->bit_count_lo, ctx->bit_count_hi, ctx->data, ctx->num,
              static_cast<const uint8_t*>(data), len,
              [ctx](const uint8_t* p, size_t n) { Block(ctx->h, p, n); });
  return 1;
}

template <typename Ctx, void (*Block)(uint32_t*, const uint8_t*, size_t)>
int md32_le_final(uint8_t* out, Ctx* ctx) {
  md32_final(ctx->bit_count_lo, ctx->bit_count_hi, ctx->data, ctx->num, false,
             [ctx](const uint8_t* p, size_t n) { Block(ctx->h, p, n); });
  for (size_t i = 0; i < sizeof(ctx->h) / 4; ++i) store_le32(out + 4 * i, ctx->h[i]);
  return 1;
}

}  // namespace orv_lc

namespace orv_lc {

// One SHA-512 round on the working variables s[] with their roles rotated by `j` (a compile-time
// constant in the unrolled callers). `bc` carries b ^ c from round to round: Maj(a, b, c) is
// b ^ ((a ^ b) & (b ^ c)), and this round's a ^ b is the next round's b ^ c.
inline void sha512_round(uint64_t s[8], int j, uint64_t wk, uint64_t& bc) {
  uint64_t& a = s[(8 - j) & 7];
  uint64_t b = s[(9 - j) & 7];
  uint64_t& d = s[(11 - j) & 7];
  uint64_t e = s[(12 - j) & 7];
  uint64_t f = s[(13 - j) & 7];
  uint64_t g = s[(14 - j) & 7];
  uint64_t& h = s[(15 - j) & 7];
  uint64_t sigma1 = rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41);
  uint64_t t1 = h + wk + (g ^ (e & (f ^ g))) + sigma1;
  uint64_t ab = a ^ b;
  uint64_t maj = b ^ (ab & bc);
  bc = ab;
  uint64_t sigma0 = rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39);
  d += t1;
  h = t1 + sigma0 + maj;
}

}  // namespace orv_lc
