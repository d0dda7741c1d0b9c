// AES-GCM with AVX-512, VAES and VPCLMULQDQ: the constant tables, the reversed-domain GHASH product
// and its aggregated form, the counter groups and the encryption and decryption paths, as templates
// over the AES round count and the direction. Only this area's two sources include this header;
// every function here carries the same target and none with a 512-bit value in its interface is
// reached from outside them.
//
// Representation: a block in reversed form has its 16 bytes in reverse order (the block read as a
// big-endian number, held as a little-endian 128-bit value). Key powers are kept in shifted form,
// S(V) = rev(V) * x^-1, so that one product M(rev(A), S(B)) = rev(A * B) needs no extra shift.
// The hash key table holds S(H^16) .. S(H^1) in its 16 entries; a per-call key-power area of 48
// entries holds S(H^48) .. S(H^1), highest power first, so that four consecutive entries load as
// one 512-bit operand whose lane 0 meets the earliest block.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "fipsmodule/cipher/internal.hpp"

#define ORV_GCM512_TARGET \
  __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,vaes,vpclmulqdq,aes,pclmul")))
#define ORV_GCM512_INLINE ORV_GCM512_TARGET __attribute__((always_inline)) inline

namespace orv_lc::gcm512 {

// ---- scratch frames ------------------------------------------------------------------------------

inline constexpr size_t kPowerAreaBytes = 48 * 16;

// The key-power area of one GHASH or IV call.
struct alignas(64) GhashFrame {
  uint8_t powers[kPowerAreaBytes];
};
// One encryption call: the key-power area, then three slots of 16 ciphertext blocks in reversed
// form that wait for their products.
struct alignas(64) CryptFrame {
  uint8_t powers[kPowerAreaBytes];
  uint8_t slots[3][256];
};

// ---- constant tables -----------------------------------------------------------------------------

alignas(64) inline constexpr uint8_t byte_reverse_mask[64] = {
    15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  15, 14, 13, 12, 11, 10,
    9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,
    3,  2,  1,  0,  15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0};
alignas(64) inline constexpr uint64_t ghash_reduction_constant[8] = {
    0x00000001C2000000ull, 0xC200000000000000ull, 0x00000001C2000000ull, 0xC200000000000000ull,
    0x00000001C2000000ull, 0xC200000000000000ull, 0x00000001C2000000ull, 0xC200000000000000ull};
alignas(16) inline constexpr uint64_t ghash_shift_constant[2] = {0x0000000000000001ull,
                                                                 0xC200000000000000ull};
alignas(16) inline constexpr uint32_t ghash_carry_pattern[4] = {1, 0, 0, 1};

inline constexpr std::array<uint64_t, 65> byte_mask_64 = [] {
  std::array<uint64_t, 65> t{};
  for (int n = 0; n < 64; ++n) t[n] = (uint64_t{1} << n) - 1;
  t[64] = ~uint64_t{0};
  return t;
}();
inline constexpr std::array<uint16_t, 17> byte_mask_16 = [] {
  std::array<uint16_t, 17> t{};
  for (int n = 0; n <= 16; ++n) t[n] = static_cast<uint16_t>((uint32_t{1} << n) - 1);
  return t;
}();
// Bytes 0..15, sixteen 0xFF, sixteen 0x00: the window at n (0..16) shifts a block down by n bytes,
// the window at 16 + n keeps its low 16 - n bytes.
alignas(16) inline constexpr std::array<uint8_t, 48> partial_shift_table = [] {
  std::array<uint8_t, 48> t{};
  for (int i = 0; i < 16; ++i) t[i] = static_cast<uint8_t>(i);
  for (int i = 16; i < 32; ++i) t[i] = 0xFF;
  return t;
}();

// Counter increments: `_be` forms add to byte 15 of a natural-order block (32-bit lane addition
// of k << 24), the others to the lowest 32-bit word of a reversed block.
alignas(64) inline constexpr uint32_t counter_add_be_1234[16] = {
    0, 0, 0, 1u << 24, 0, 0, 0, 2u << 24, 0, 0, 0, 3u << 24, 0, 0, 0, 4u << 24};
alignas(64) inline constexpr uint32_t counter_add_be_4444[16] = {
    0, 0, 0, 4u << 24, 0, 0, 0, 4u << 24, 0, 0, 0, 4u << 24, 0, 0, 0, 4u << 24};
alignas(64) inline constexpr uint32_t counter_add_1234[16] = {1, 0, 0, 0, 2, 0, 0, 0,
                                                              3, 0, 0, 0, 4, 0, 0, 0};
alignas(64) inline constexpr uint32_t counter_add_4444[16] = {4, 0, 0, 0, 4, 0, 0, 0,
                                                              4, 0, 0, 0, 4, 0, 0, 0};
alignas(16) inline constexpr uint32_t counter_add_one[4] = {1, 0, 0, 0};
alignas(16) inline constexpr uint8_t counter_one_be[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};

// ---- loads, stores, byte order -------------------------------------------------------------------

ORV_GCM512_INLINE __m512i load512(const void* p) { return _mm512_loadu_si512(p); }
ORV_GCM512_INLINE void store512(void* p, __m512i v) { _mm512_storeu_si512(p, v); }
ORV_GCM512_INLINE __m128i load128(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
ORV_GCM512_INLINE void store128(void* p, __m128i v) {
  _mm_storeu_si128(static_cast<__m128i*>(p), v);
}
ORV_GCM512_INLINE __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}
ORV_GCM512_INLINE __m512i rev512(__m512i v) {
  return _mm512_shuffle_epi8(v, _mm512_load_si512(byte_reverse_mask));
}
ORV_GCM512_INLINE __m128i rev128(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(byte_reverse_mask)));
}
// Lane `lane` (0..3, public) of a 512-bit value.
ORV_GCM512_INLINE __m128i lane_of(__m512i v, unsigned lane) {
  return _mm512_castsi512_si128(
      _mm512_maskz_compress_epi64(static_cast<__mmask8>(3u << (2 * lane)), v));
}
// Mask of the 64-bit words of the first `lanes` (0..4) 128-bit lanes.
inline __mmask8 lane_mask(int lanes) {
  return static_cast<__mmask8>(lanes <= 0 ? 0 : lanes >= 4 ? 0xFF : (1u << (2 * lanes)) - 1);
}

// ---- GHASH product M ------------------------------------------------------------------------------

// The two-step reduction of (hi, lo) in each 128-bit lane.
ORV_GCM512_INLINE __m128i reduce128(__m128i hi, __m128i lo) {
  const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(ghash_reduction_constant));
  const __m128i t = _mm_clmulepi64_si128(r, lo, 0x01);
  lo = _mm_xor_si128(lo, _mm_bslli_si128(t, 8));
  const __m128i a = _mm_clmulepi64_si128(r, lo, 0x00);
  const __m128i b = _mm_clmulepi64_si128(r, lo, 0x10);
  return _mm_ternarylogic_epi64(hi, _mm_bsrli_si128(a, 4), _mm_bslli_si128(b, 4), 0x96);
}
ORV_GCM512_INLINE __m512i reduce512(__m512i hi, __m512i lo) {
  const __m512i r = _mm512_load_si512(ghash_reduction_constant);
  const __m512i t = _mm512_clmulepi64_epi128(r, lo, 0x01);
  lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(t, 8));
  const __m512i a = _mm512_clmulepi64_epi128(r, lo, 0x00);
  const __m512i b = _mm512_clmulepi64_epi128(r, lo, 0x10);
  return xor3(hi, _mm512_bsrli_epi128(a, 4), _mm512_bslli_epi128(b, 4));
}
// M(a, b), one lane.
ORV_GCM512_INLINE __m128i mul128(__m128i a, __m128i b) {
  __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i mid =
      _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  hi = _mm_xor_si128(hi, _mm_bsrli_si128(mid, 8));
  lo = _mm_xor_si128(lo, _mm_bslli_si128(mid, 8));
  return reduce128(hi, lo);
}
// M lane by lane, each lane reduced by itself.
ORV_GCM512_INLINE __m512i mul512(__m512i a, __m512i b) {
  __m512i hi = _mm512_clmulepi64_epi128(a, b, 0x11);
  __m512i lo = _mm512_clmulepi64_epi128(a, b, 0x00);
  const __m512i mid =
      _mm512_xor_si512(_mm512_clmulepi64_epi128(a, b, 0x01), _mm512_clmulepi64_epi128(a, b, 0x10));
  hi = _mm512_xor_si512(hi, _mm512_bsrli_epi128(mid, 8));
  lo = _mm512_xor_si512(lo, _mm512_bslli_epi128(mid, 8));
  return reduce512(hi, lo);
}

// Unreduced sums of products, four lanes each.
struct GhashSums {
  __m512i hi, lo, mid;
};
ORV_GCM512_INLINE void sums_clear(GhashSums& s) {
  s.hi = _mm512_setzero_si512();
  s.lo = _mm512_setzero_si512();
  s.mid = _mm512_setzero_si512();
}
ORV_GCM512_INLINE void sums_add(GhashSums& s, __m512i block, __m512i power) {
  s.hi = _mm512_xor_si512(s.hi, _mm512_clmulepi64_epi128(block, power, 0x11));
  s.lo = _mm512_xor_si512(s.lo, _mm512_clmulepi64_epi128(block, power, 0x00));
  s.mid = xor3(s.mid, _mm512_clmulepi64_epi128(block, power, 0x01),
               _mm512_clmulepi64_epi128(block, power, 0x10));
}
// Folds the middle sums and the four lanes, then reduces once.
ORV_GCM512_INLINE __m128i sums_reduce(const GhashSums& s) {
  const __m512i hi = _mm512_xor_si512(s.hi, _mm512_bsrli_epi128(s.mid, 8));
  const __m512i lo = _mm512_xor_si512(s.lo, _mm512_bslli_epi128(s.mid, 8));
  const __m256i hi2 =
      _mm256_xor_si256(_mm512_castsi512_si256(hi), _mm512_extracti64x4_epi64(hi, 1));
  const __m256i lo2 =
      _mm256_xor_si256(_mm512_castsi512_si256(lo), _mm512_extracti64x4_epi64(lo, 1));
  return reduce128(_mm_xor_si128(_mm256_castsi256_si128(hi2), _mm256_extracti128_si256(hi2, 1)),
                   _mm_xor_si128(_mm256_castsi256_si128(lo2), _mm256_extracti128_si256(lo2, 1)));
}

// ---- key powers ----------------------------------------------------------------------------------

// Copies the table (H^16 .. H^1) into entries 32..47 of the area.
ORV_GCM512_INLINE void powers_copy_table(uint8_t* powers, const uint8_t* table) {
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    _mm512_store_si512(powers + 512 + 64 * i, load512(table + 64 * i));
  }
}
// Entries 28 .. `last` (a multiple of 4) of the area, four at a time: each group is the group
// eight entries further on times H^8. With last 16 the area holds H^32 .. H^1, with 0 all 48.
ORV_GCM512_INLINE void powers_extend(uint8_t* powers, const uint8_t* table, int last) {
  const __m512i h8 = _mm512_broadcast_i32x4(load128(table + 16 * 8));
  for (int i = 28; i >= last; i -= 4) {
    _mm512_store_si512(powers + 16 * i, mul512(_mm512_load_si512(powers + 16 * (i + 8)), h8));
  }
}

// ---- GHASH over a buffer -------------------------------------------------------------------------

// x := GHASH of `len` bytes of input on x (reversed form), a partial last block zero-padded. The
// key-power area is filled only for len >= 512.
ORV_GCM512_INLINE __m128i ghash_run(__m128i x, const uint8_t* table, const uint8_t* in,
                                    uint64_t len, uint8_t* powers) {
  bool ready = false;
  while (len >= 768) {
    if (!ready) {
      powers_copy_table(powers, table);
      powers_extend(powers, table, 0);
      ready = true;
    }
    GhashSums s;
    sums_clear(s);
#pragma GCC unroll 16
    for (int j = 0; j < 12; ++j) {
      __m512i b = rev512(load512(in + 64 * j));
      if (j == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(x));
      sums_add(s, b, _mm512_load_si512(powers + 64 * j));
    }
    x = sums_reduce(s);
    in += 768;
    len -= 768;
  }
  if (len >= 512) {
    if (!ready) {
      powers_copy_table(powers, table);
      powers_extend(powers, table, 16);
    }
    GhashSums s;
    sums_clear(s);
#pragma GCC unroll 16
    for (int j = 0; j < 8; ++j) {
      __m512i b = rev512(load512(in + 64 * j));
      if (j == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(x));
      sums_add(s, b, _mm512_load_si512(powers + 256 + 64 * j));
    }
    x = sums_reduce(s);
    in += 512;
    len -= 512;
  } else if (len >= 256) {
    GhashSums s;
    sums_clear(s);
#pragma GCC unroll 16
    for (int j = 0; j < 4; ++j) {
      __m512i b = rev512(load512(in + 64 * j));
      if (j == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(x));
      sums_add(s, b, load512(table + 64 * j));
    }
    x = sums_reduce(s);
    in += 256;
    len -= 256;
  }
  if (len > 0) {
    // k blocks, the last one zero-padded; block j meets H^(k - j), table entry 16 - k + j.
    const int k = static_cast<int>((len + 15) / 16);
    const int groups = (k + 3) / 4;
    GhashSums s;
    sums_clear(s);
    for (int i = 0; i < groups; ++i) {
      const uint64_t bytes = i + 1 < groups ? 64 : len - 64 * static_cast<uint64_t>(i);
      __m512i b = rev512(_mm512_maskz_loadu_epi8(byte_mask_64[bytes], in + 64 * i));
      if (i == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(x));
      const __m512i h =
          _mm512_maskz_loadu_epi64(lane_mask(k - 4 * i), table + 16 * (16 - k + 4 * i));
      sums_add(s, b, h);
    }
    x = sums_reduce(s);
  }
  return x;
}

// ---- AES -----------------------------------------------------------------------------------------

ORV_GCM512_INLINE __m512i round_key(const AES_KEY_SCHEDULE* key, int i) {
  return _mm512_broadcast_i32x4(load128(key->round_keys + 4 * i));
}
template <int Nr>
ORV_GCM512_INLINE __m128i aes_block(const AES_KEY_SCHEDULE* key, __m128i b) {
  b = _mm_xor_si128(b, load128(key->round_keys));
#pragma GCC unroll 16
  for (int r = 1; r <= Nr; ++r) b = _mm_aesenc_si128(b, load128(key->round_keys + 4 * r));
  return _mm_aesenclast_si128(b, load128(key->round_keys + 4 * (Nr + 1)));
}

// ---- counters ------------------------------------------------------------------------------------

// The counter blocks C + 1 .. C + 4G in natural order, four per vector. `fast`: no carry leaves the
// last byte, so the increments go to byte 15 directly; otherwise they run through the 32-bit
// counter of the reversed block.
template <int G>
ORV_GCM512_INLINE void counters(__m128i c, bool fast, __m512i out[G]) {
  if (fast) {
    const __m512i step = _mm512_load_si512(counter_add_be_4444);
    out[0] = _mm512_add_epi32(_mm512_broadcast_i32x4(c), _mm512_load_si512(counter_add_be_1234));
#pragma GCC unroll 16
    for (int i = 1; i < G; ++i) out[i] = _mm512_add_epi32(out[i - 1], step);
  } else {
    const __m512i step = _mm512_load_si512(counter_add_4444);
    __m512i r =
        _mm512_add_epi32(_mm512_broadcast_i32x4(rev128(c)), _mm512_load_si512(counter_add_1234));
    out[0] = rev512(r);
#pragma GCC unroll 16
    for (int i = 1; i < G; ++i) {
      r = _mm512_add_epi32(r, step);
      out[i] = rev512(r);
    }
  }
}
// C + n by inc32 (n public, 1..16).
ORV_GCM512_INLINE __m128i counter_advance(__m128i c, unsigned n) {
  return rev128(_mm_add_epi32(rev128(c), _mm_cvtsi32_si128(static_cast<int>(n))));
}

// ---- working state of one encryption or decryption call -----------------------------------------

struct CryptState {
  const AES_KEY_SCHEDULE* key;
  GCM128_CONTEXT* ctx;
  uint32_t* partial;
  const uint8_t* in;
  uint8_t* out;
  uint64_t off;     // next byte of in and out
  uint64_t rem;     // bytes left
  __m128i c;        // last counter block used, natural order
  unsigned shadow;  // last byte of c while the pipeline runs
  __m128i y;        // hash state, reversed form
};

// Sixteen new blocks: counters, AES, XOR with 256 input bytes, 256 output bytes, and the hashed
// side (ciphertext, reversed) into `slot_out`. Beside the rounds, when `hash` is given, its 16
// blocks are multiplied by the 16 powers at `powers` into `sums`, `y_in` XORed into its first.
template <int Nr, bool Enc>
ORV_GCM512_INLINE void stage16(CryptState& st, uint8_t* slot_out, const uint8_t* hash,
                               const uint8_t* powers, GhashSums& sums, __m128i y_in) {
  __m512i b[4];
  counters<4>(st.c, st.shadow < 0xF0, b);
  st.c = _mm512_extracti32x4_epi32(b[3], 3);
  st.shadow = (st.shadow + 16) & 0xFF;
  const uint8_t* in = st.in + st.off;
  uint8_t* out = st.out + st.off;
  {
    const __m512i k0 = round_key(st.key, 0);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) b[i] = _mm512_xor_si512(b[i], k0);
  }
#pragma GCC unroll 16
  for (int r = 1; r <= Nr; ++r) {
    const __m512i k = round_key(st.key, r);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) b[i] = _mm512_aesenc_epi128(b[i], k);
    if (hash != nullptr && r <= 4) {
      __m512i h = _mm512_load_si512(hash + 64 * (r - 1));
      if (r == 1) h = _mm512_xor_si512(h, _mm512_zextsi128_si512(y_in));
      sums_add(sums, h, load512(powers + 64 * (r - 1)));
    }
  }
  const __m512i kl = round_key(st.key, Nr + 1);
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    const __m512i x = load512(in + 64 * i);
    const __m512i o = _mm512_aesenclast_epi128(b[i], _mm512_xor_si512(kl, x));
    store512(out + 64 * i, o);
    _mm512_store_si512(slot_out + 64 * i, rev512(Enc ? o : x));
  }
  st.off += 256;
  st.rem -= 256;
}

// Multiplies the 16 blocks of `slot` by the powers at `powers` into `sums`, y_in into the first.
ORV_GCM512_INLINE void hash_slot(GhashSums& sums, const uint8_t* slot, const uint8_t* powers,
                                 __m128i y_in) {
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    __m512i h = _mm512_load_si512(slot + 64 * i);
    if (i == 0) h = _mm512_xor_si512(h, _mm512_zextsi128_si512(y_in));
    sums_add(sums, h, load512(powers + 64 * i));
  }
}

// How the last blocks of a call are finished.
enum class TailKind {
  kShort,  // the whole call after the carry-in: no pending slot, y into block 1
  kOne,    // pending slot and tail blocks reduced together
  kTwo,    // pending slot reduced first, the tail blocks on top of it
};

// The last N = ceil(rem / 16) blocks of the call (1 <= N <= 16, G = ceil(N / 4) vectors), together
// with the pending slot: counters, AES, masked load and store of exactly `rem` bytes, the hash of
// every complete block (the last complete one meets H^1), a trailing block XORed in unmultiplied
// and left pending with its output block in keystream_block.
template <int Nr, bool Enc, int G, TailKind Kind>
ORV_GCM512_INLINE void tail(CryptState& st, const uint8_t* pending, const uint8_t* pending_powers,
                            __m128i pending_y, GhashSums& sums) {
  const uint64_t rem = st.rem;
  const unsigned n = static_cast<unsigned>((rem + 15) >> 4);
  const unsigned t = static_cast<unsigned>(rem - 16 * (n - 1));
  // Blocks multiplied here: all complete ones, except that the short path's 16th block waits.
  const unsigned m = (t == 16 && n < 16) ? n : n - 1;
  const bool fast = Kind != TailKind::kShort && st.shadow < 0x100 - n;
  __m512i b[G];
  counters<G>(st.c, fast, b);
  st.c = counter_advance(st.c, n);
  const uint8_t* in = st.in + st.off;
  uint8_t* out = st.out + st.off;
  const __mmask64 last_mask = byte_mask_64[rem - 64 * (G - 1)];
  {
    const __m512i k0 = round_key(st.key, 0);
#pragma GCC unroll 16
    for (int i = 0; i < G; ++i) b[i] = _mm512_xor_si512(b[i], k0);
  }
  __m128i y = st.y;
#pragma GCC unroll 16
  for (int r = 1; r <= Nr; ++r) {
    const __m512i k = round_key(st.key, r);
#pragma GCC unroll 16
    for (int i = 0; i < G; ++i) b[i] = _mm512_aesenc_epi128(b[i], k);
    if (Kind != TailKind::kShort && r <= 4) {
      __m512i h = _mm512_load_si512(pending + 64 * (r - 1));
      if (r == 1) h = _mm512_xor_si512(h, _mm512_zextsi128_si512(pending_y));
      sums_add(sums, h, load512(pending_powers + 64 * (r - 1)));
    }
    if (Kind == TailKind::kTwo && r == 5) {
      y = sums_reduce(sums);
      sums_clear(sums);
    }
  }
  const __m512i kl = round_key(st.key, Nr + 1);
  __m512i hashed[G];
  __m512i last_raw = _mm512_setzero_si512();
#pragma GCC unroll 16
  for (int i = 0; i < G; ++i) {
    const bool last = i == G - 1;
    const __m512i x = last ? _mm512_maskz_loadu_epi8(last_mask, in + 64 * i) : load512(in + 64 * i);
    const __m512i o = _mm512_aesenclast_epi128(b[i], _mm512_xor_si512(kl, x));
    if (last) {
      _mm512_mask_storeu_epi8(out + 64 * i, last_mask, o);
      last_raw = o;
      hashed[i] = rev512(Enc ? _mm512_maskz_mov_epi8(last_mask, o) : x);
    } else {
      store512(out + 64 * i, o);
      hashed[i] = rev512(Enc ? o : x);
    }
  }
  // Tail blocks 1..m meet H^m .. H^1: block j (0-based) table entry 16 - m + j.
  if (m > 0) {
    if (Kind != TailKind::kOne) hashed[0] = _mm512_xor_si512(hashed[0], _mm512_zextsi128_si512(y));
#pragma GCC unroll 16
    for (int i = 0; i < G; ++i) {
      const int lanes = static_cast<int>(m) - 4 * i;
      if (lanes <= 0) break;
      const __m512i h = _mm512_maskz_loadu_epi64(
          lane_mask(lanes), st.ctx->key.hash_key_table + 16 * (16 - static_cast<int>(m) + 4 * i));
      sums_add(sums, hashed[i], h);
    }
    y = sums_reduce(sums);
  } else if (Kind == TailKind::kOne) {
    y = sums_reduce(sums);
  }
  const unsigned last_lane = (n - 1) & 3;
  if (m < n) {
    y = _mm_xor_si128(y, lane_of(hashed[G - 1], last_lane));
    *st.partial = t;
    store128(st.ctx->keystream_block, lane_of(last_raw, last_lane));
  } else {
    *st.partial = 0;
  }
  st.y = y;
  st.off += rem;
  st.rem = 0;
}

// The tail of rem bytes (0..256), chosen by its vector count.
template <int Nr, bool Enc, TailKind Kind>
ORV_GCM512_INLINE void tail_any(CryptState& st, const uint8_t* pending,
                                const uint8_t* pending_powers, __m128i pending_y, GhashSums& sums) {
  if (st.rem == 0) {
    // Only the pending slot is left (a short call always has bytes here).
    if constexpr (Kind != TailKind::kShort) {
      hash_slot(sums, pending, pending_powers, pending_y);
      st.y = sums_reduce(sums);
    }
    return;
  }
  switch ((st.rem + 63) >> 6) {
    case 1:
      tail<Nr, Enc, 1, Kind>(st, pending, pending_powers, pending_y, sums);
      break;
    case 2:
      tail<Nr, Enc, 2, Kind>(st, pending, pending_powers, pending_y, sums);
      break;
    case 3:
      tail<Nr, Enc, 3, Kind>(st, pending, pending_powers, pending_y, sums);
      break;
    default:
      tail<Nr, Enc, 4, Kind>(st, pending, pending_powers, pending_y, sums);
      break;
  }
}

// Completes the block the previous call left open (p = *partial bytes of it done; p = 16: a whole
// block waits for its product). Returns the bytes consumed.
template <bool Enc>
ORV_GCM512_INLINE uint64_t carry_in(CryptState& st, uint64_t len) {
  const unsigned p = *st.partial;
  if (p == 0) return 0;
  const unsigned n = len < 16 ? static_cast<unsigned>(len) : 16;
  const __m128i x = _mm_maskz_loadu_epi8(byte_mask_16[n], st.in);
  const __m128i shift = load128(partial_shift_table.data() + p);
  const __m128i ks = _mm_shuffle_epi8(load128(st.ctx->keystream_block), shift);
  const __m128i o = _mm_xor_si128(ks, x);
  const bool completes = len >= 16 - p;
  const unsigned keep = completes ? 16 - p : static_cast<unsigned>(len);
  const __m128i kept = _mm_and_si128(Enc ? o : x, load128(partial_shift_table.data() + 32 - keep));
  st.y = _mm_xor_si128(st.y, _mm_shuffle_epi8(rev128(kept), shift));
  if (completes) {
    st.y = mul128(st.y, load128(st.ctx->key.hash_key_table + 16 * 15));
    *st.partial = 0;
  } else {
    *st.partial = p + keep;
  }
  _mm_mask_storeu_epi8(st.out, byte_mask_16[keep], o);
  return keep;
}

// One encryption (or decryption) call: carry-in, then the short path, or the pipeline fill, the
// 48-block loop and the finishing stage. The caller wipes the key-power area.
template <int Nr, bool Enc>
ORV_GCM512_INLINE void crypt_update(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx,
                                    uint32_t* partial, const uint8_t* in, uint64_t len,
                                    uint8_t* out, CryptFrame* frame) {
  if (len == 0) return;
  CryptState st{
      key, ctx, partial, in, out, 0, len, _mm_setzero_si128(), 0, rev128(load128(ctx->hash_state))};
  st.off = carry_in<Enc>(st, len);
  st.rem = len - st.off;
  if (st.rem == 0) {
    store128(ctx->hash_state, rev128(st.y));
    return;
  }
  st.c = rev128(load128(ctx->counter_block));
  const __m128i zero = _mm_setzero_si128();
  GhashSums sums;
  sums_clear(sums);
  uint8_t* const powers = frame->powers;
  uint8_t* const slot_a = frame->slots[0];
  uint8_t* const slot_b = frame->slots[1];
  uint8_t* const slot_c = frame->slots[2];
  const uint8_t* const table = ctx->key.hash_key_table;
  if (st.rem <= 256) {
    tail_any<Nr, Enc, TailKind::kShort>(st, nullptr, nullptr, zero, sums);
  } else {
    st.shadow = ctx->counter_block[0];
    stage16<Nr, Enc>(st, slot_a, nullptr, nullptr, sums, zero);
    powers_copy_table(powers, table);
    if (st.rem < 256) {
      // Fewer than 32 blocks in all: slot A and the tail, H^32 .. H^17 computed for the slot.
      powers_extend(powers, table, 16);
      const unsigned f = static_cast<unsigned>(st.rem / 16);
      tail_any<Nr, Enc, TailKind::kOne>(st, slot_a, powers + 16 * (32 - f), st.y, sums);
    } else {
      stage16<Nr, Enc>(st, slot_b, nullptr, nullptr, sums, zero);
      powers_extend(powers, table, 0);
      while (st.rem >= 768) {
        stage16<Nr, Enc>(st, slot_c, slot_a, powers, sums, st.y);
        stage16<Nr, Enc>(st, slot_a, slot_b, powers + 256, sums, zero);
        stage16<Nr, Enc>(st, slot_b, slot_c, powers + 512, sums, zero);
        st.y = sums_reduce(sums);
        sums_clear(sums);
      }
      if (st.rem >= 512) {
        stage16<Nr, Enc>(st, slot_c, slot_a, powers, sums, st.y);
        stage16<Nr, Enc>(st, slot_a, slot_b, powers + 256, sums, zero);
        hash_slot(sums, slot_c, powers + 512, zero);
        st.y = sums_reduce(sums);
        sums_clear(sums);
        const unsigned f = static_cast<unsigned>(st.rem / 16);
        tail_any<Nr, Enc, TailKind::kOne>(st, slot_a, powers + 16 * (32 - f), st.y, sums);
      } else if (st.rem >= 256) {
        stage16<Nr, Enc>(st, slot_c, slot_a, powers, sums, st.y);
        hash_slot(sums, slot_b, powers + 256, zero);
        tail_any<Nr, Enc, TailKind::kTwo>(st, slot_c, powers + 512, zero, sums);
      } else {
        const unsigned f = static_cast<unsigned>(st.rem / 16);
        hash_slot(sums, slot_a, powers + 16 * (16 - f), st.y);
        tail_any<Nr, Enc, TailKind::kOne>(st, slot_b, powers + 16 * (32 - f), zero, sums);
      }
    }
  }
  store128(ctx->counter_block, rev128(st.c));
  store128(ctx->hash_state, rev128(st.y));
}

}  // namespace orv_lc::gcm512
