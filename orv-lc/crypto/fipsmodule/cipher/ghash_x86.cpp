// The x86-64 GHASH implementations (SSSE3 byte shuffles, carry-less multiply, AVX) and the stitched
// AES-NI counter mode with GHASH, six blocks per step. Each function carries its own target; none
// runs unless ghash_select or the key set-up saw the features in the capability words.
#include <immintrin.h>

#include <cstring>
#include <utility>

#include "fipsmodule/cipher/internal.hpp"

namespace orv_lc {

namespace {

using ghash_u128 = unsigned __int128;

// ---- SSSE3: sixteen multiples of H, looked up a nibble at a time through byte shuffles --------
//
// Values are 128-bit integers whose bit 127 is the coefficient of x^0 (a block read big-endian).
// The table's row i holds byte i of the multiples M[0..15], M[n] = (n3 + n2 x + n1 x^2 + n0 x^3) H
// for the bits n3..n0 of n. Shuffling row i by the vector of one nibble per byte gives byte i of
// every selected multiple at once; the rows are summed at their byte offsets into a 256-bit
// product, which is then reduced.

#define GHASH_SSSE3_TARGET __attribute__((target("ssse3")))

inline ghash_u128 ghash_mul_x(ghash_u128 v) {
  const ghash_u128 carry = v & 1;
  return (v >> 1) ^ ((0 - carry) & (ghash_u128{0xE1} << 120));
}

GHASH_SSSE3_TARGET inline __m128i ghash_bswap(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

template <int I>
GHASH_SSSE3_TARGET __attribute__((always_inline)) inline void ghash_ssse3_row(const uint8_t* table,
                                                                              __m128i lo,
                                                                              __m128i hi,
                                                                              __m128i acc[4]) {
  const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * I));
  const __m128i s_lo = _mm_shuffle_epi8(row, lo), s_hi = _mm_shuffle_epi8(row, hi);
  // Shift left by I + 1 bytes within 256 bits: (low half, high half).
  if constexpr (I + 1 < 16) {
    acc[0] = _mm_xor_si128(acc[0], _mm_slli_si128(s_lo, I + 1));
    acc[2] = _mm_xor_si128(acc[2], _mm_slli_si128(s_hi, I + 1));
  }
  acc[1] = _mm_xor_si128(acc[1], _mm_srli_si128(s_lo, 15 - I));
  acc[3] = _mm_xor_si128(acc[3], _mm_srli_si128(s_hi, 15 - I));
}

template <int... I>
GHASH_SSSE3_TARGET __attribute__((always_inline)) inline void ghash_ssse3_rows(
    const uint8_t* table, __m128i lo, __m128i hi, __m128i acc[4],
    std::integer_sequence<int, I...>) {
  (ghash_ssse3_row<I>(table, lo, hi, acc), ...);
}

inline ghash_u128 ghash_load_u128(const __m128i& v) {
  ghash_u128 x;
  std::memcpy(&x, &v, 16);
  return x;
}

GHASH_SSSE3_TARGET void ghash_ssse3_mul_one(uint8_t hash_state[16], const uint8_t table[256]) {
  const __m128i v = ghash_bswap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash_state)));
  const __m128i mask = _mm_set1_epi8(0x0f);
  const __m128i lo = _mm_and_si128(v, mask), hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
  __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                    _mm_setzero_si128()};
  ghash_ssse3_rows(table, lo, hi, acc, std::make_integer_sequence<int, 16>{});
  // Low nibbles carry one more factor x^4: shift their product right by four bits.
  ghash_u128 lo_lo = ghash_load_u128(acc[0]), lo_hi = ghash_load_u128(acc[1]);
  const ghash_u128 hi_lo = ghash_load_u128(acc[2]), hi_hi = ghash_load_u128(acc[3]);
  lo_lo = (lo_lo >> 4) | (lo_hi << 124);
  lo_hi >>= 4;
  ghash_u128 top = lo_hi ^ hi_hi;
  const ghash_u128 low = lo_lo ^ hi_lo;
  // x^(128 + i) = x^i (1 + x + x^2 + x^7).
  top ^= low ^ (low >> 1) ^ (low >> 2) ^ (low >> 7);
  const ghash_u128 spill = (low << 127) ^ (low << 126) ^ (low << 121);
  top ^= spill ^ (spill >> 1) ^ (spill >> 2) ^ (spill >> 7);
  __m128i r;
  std::memcpy(&r, &top, 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hash_state), ghash_bswap(r));
}

// ---- carry-less multiply ---------------------------------------------------------------------
//
// The table holds the twisted key H' = H * x and its powers as 128-bit integers of the big-endian
// block (high word first), each pair of powers followed by an entry holding the XOR of each
// power's two halves (the Karatsuba middle operands): entries 3i, 3i + 1 = H'^(2i+1), H'^(2i+2),
// entry 3i + 2 = their halves. A product by H' leaves the result times x^-128, which a two-step
// reduction with the constant 0xC2 << 56 folds back.

#define GHASH_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))
#define GHASH_INLINE __attribute__((always_inline)) inline

GHASH_CLMUL_TARGET GHASH_INLINE __m128i ghash_reduce(__m128i lo, __m128i hi) {
  const __m128i poly = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000ull));
  __m128i t = _mm_clmulepi64_si128(lo, poly, 0x00);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  t = _mm_clmulepi64_si128(lo, poly, 0x00);
  lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), t);
  return _mm_xor_si128(hi, lo);
}

// Unreduced products accumulated over several blocks.
struct GhashAcc {
  __m128i lo, hi, mid;
};

GHASH_CLMUL_TARGET GHASH_INLINE void ghash_acc_init(GhashAcc* a) {
  a->lo = a->hi = a->mid = _mm_setzero_si128();
}

// a += x * H'^k, with k counted from 1.
GHASH_CLMUL_TARGET GHASH_INLINE void ghash_acc_mul(GhashAcc* a, __m128i x, const uint8_t* table,
                                                   int k) {
  const int triple = (k - 1) / 2, which = (k - 1) % 2;
  const __m128i p =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * (3 * triple + which)));
  const __m128i halves =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * (3 * triple + 2)));
  const __m128i xk = _mm_xor_si128(x, _mm_shuffle_epi32(x, 0x4e));
  a->lo = _mm_xor_si128(a->lo, _mm_clmulepi64_si128(x, p, 0x00));
  a->hi = _mm_xor_si128(a->hi, _mm_clmulepi64_si128(x, p, 0x11));
  a->mid = _mm_xor_si128(a->mid, which == 0 ? _mm_clmulepi64_si128(xk, halves, 0x00)
                                            : _mm_clmulepi64_si128(xk, halves, 0x10));
}

GHASH_CLMUL_TARGET GHASH_INLINE __m128i ghash_acc_reduce(const GhashAcc* a) {
  const __m128i mid = _mm_xor_si128(a->mid, _mm_xor_si128(a->lo, a->hi));
  return ghash_reduce(_mm_xor_si128(a->lo, _mm_slli_si128(mid, 8)),
                      _mm_xor_si128(a->hi, _mm_srli_si128(mid, 8)));
}

// Full product of two table-form values (for building the powers).
GHASH_CLMUL_TARGET __m128i ghash_gfmul(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00), hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid =
      _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  return ghash_reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)),
                      _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
}

GHASH_CLMUL_TARGET void ghash_build_powers(uint8_t table[256], const uint64_t h[2], int count) {
  const uint64_t carry = h[0] >> 63;
  const uint64_t t0 = ((h[0] << 1) | (h[1] >> 63)) ^ ((0 - carry) & 0xC200000000000000ull);
  const uint64_t t1 = (h[1] << 1) ^ carry;
  const __m128i hp = _mm_set_epi64x(static_cast<long long>(t0), static_cast<long long>(t1));
  __m128i power = hp;
  for (int k = 1; k <= count; k += 2) {
    const __m128i next = ghash_gfmul(power, hp);
    const int e = 3 * ((k - 1) / 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(table + 16 * e), power);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(table + 16 * (e + 1)), next);
    const __m128i a = _mm_xor_si128(power, _mm_shuffle_epi32(power, 0x4e));
    const __m128i b = _mm_xor_si128(next, _mm_shuffle_epi32(next, 0x4e));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(table + 16 * (e + 2)), _mm_unpacklo_epi64(a, b));
    power = ghash_gfmul(next, hp);
  }
}

GHASH_CLMUL_TARGET GHASH_INLINE __m128i ghash_load_block(const uint8_t* p) {
  return ghash_bswap(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// state = (state ^ blocks[0]) H^n + blocks[1] H^(n-1) + ... + blocks[n-1] H, one reduction.
GHASH_CLMUL_TARGET GHASH_INLINE __m128i ghash_aggregate(__m128i state, const uint8_t* data, int n,
                                                        const uint8_t* table) {
  GhashAcc acc;
  ghash_acc_init(&acc);
#pragma GCC unroll 8
  for (int i = 0; i < n; ++i) {
    __m128i x = ghash_load_block(data + 16 * i);
    if (i == 0) x = _mm_xor_si128(x, state);
    ghash_acc_mul(&acc, x, table, n - i);
  }
  return ghash_acc_reduce(&acc);
}

GHASH_CLMUL_TARGET void ghash_clmul_mul_impl(uint8_t hash_state[16], const uint8_t table[256]) {
  GhashAcc acc;
  ghash_acc_init(&acc);
  ghash_acc_mul(&acc, ghash_load_block(hash_state), table, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hash_state), ghash_bswap(ghash_acc_reduce(&acc)));
}

GHASH_CLMUL_TARGET void ghash_clmul_blocks_impl(uint8_t hash_state[16], const uint8_t table[256],
                                                const uint8_t* data, size_t len) {
  size_t blocks = len / 16;
  __m128i s = ghash_load_block(hash_state);
  if (blocks >= 4) {
    for (; blocks >= 4; blocks -= 4, data += 64) s = ghash_aggregate(s, data, 4, table);
  }
  for (; blocks >= 2; blocks -= 2, data += 32) s = ghash_aggregate(s, data, 2, table);
  if (blocks == 1) s = ghash_aggregate(s, data, 1, table);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hash_state), ghash_bswap(s));
}

#define GHASH_AVX_TARGET __attribute__((target("avx,pclmul,ssse3")))

GHASH_AVX_TARGET void ghash_avx_blocks_impl(uint8_t hash_state[16], const uint8_t table[256],
                                            const uint8_t* data, size_t len) {
  size_t blocks = len / 16;
  __m128i s = ghash_load_block(hash_state);
  for (; blocks >= 8; blocks -= 8, data += 128) s = ghash_aggregate(s, data, 8, table);
  switch (blocks) {
    case 7:
      s = ghash_aggregate(s, data, 7, table);
      break;
    case 6:
      s = ghash_aggregate(s, data, 6, table);
      break;
    case 5:
      s = ghash_aggregate(s, data, 5, table);
      break;
    case 4:
      s = ghash_aggregate(s, data, 4, table);
      break;
    case 3:
      s = ghash_aggregate(s, data, 3, table);
      break;
    case 2:
      s = ghash_aggregate(s, data, 2, table);
      break;
    case 1:
      s = ghash_aggregate(s, data, 1, table);
      break;
    default:
      break;
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hash_state), ghash_bswap(s));
}

// ---- stitched AES-NI counter mode and GHASH ----------------------------------------------------

#define GCM_BULK_TARGET __attribute__((target("aes,pclmul,avx,sse4.1,ssse3")))

// Six counter blocks from the 12-byte prefix and the 32-bit counter c, encrypted. The six states
// stay in registers; the round keys are read from the schedule round by round.
GCM_BULK_TARGET GHASH_INLINE void gcm_six_keystream(__m128i ks[6], __m128i prefix, uint32_t c,
                                                    const AES_KEY_SCHEDULE* schedule, int nr) {
  const __m128i* rk = reinterpret_cast<const __m128i*>(schedule->round_keys);
  const __m128i k0 = _mm_loadu_si128(rk);
#define GCM_CTR_BLOCK(i) \
  _mm_xor_si128(_mm_insert_epi32(prefix, static_cast<int>(__builtin_bswap32(c + (i))), 3), k0)
  __m128i b0 = GCM_CTR_BLOCK(0), b1 = GCM_CTR_BLOCK(1), b2 = GCM_CTR_BLOCK(2),
          b3 = GCM_CTR_BLOCK(3), b4 = GCM_CTR_BLOCK(4), b5 = GCM_CTR_BLOCK(5);
#undef GCM_CTR_BLOCK
  for (int r = 1; r < nr; ++r) {
    const __m128i k = _mm_loadu_si128(rk + r);
    b0 = _mm_aesenc_si128(b0, k);
    b1 = _mm_aesenc_si128(b1, k);
    b2 = _mm_aesenc_si128(b2, k);
    b3 = _mm_aesenc_si128(b3, k);
    b4 = _mm_aesenc_si128(b4, k);
    b5 = _mm_aesenc_si128(b5, k);
  }
  const __m128i kl = _mm_loadu_si128(rk + nr);
  ks[0] = _mm_aesenclast_si128(b0, kl);
  ks[1] = _mm_aesenclast_si128(b1, kl);
  ks[2] = _mm_aesenclast_si128(b2, kl);
  ks[3] = _mm_aesenclast_si128(b3, kl);
  ks[4] = _mm_aesenclast_si128(b4, kl);
  ks[5] = _mm_aesenclast_si128(b5, kl);
}

GCM_BULK_TARGET GHASH_INLINE void gcm_six_xor(uint8_t* out, const uint8_t* in,
                                              const __m128i ks[6]) {
  for (int i = 0; i < 6; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(x, ks[i]));
  }
}

}  // namespace

GCM_BULK_TARGET size_t gcm_bulk_aesni(const uint8_t* in, uint8_t* out, size_t len,
                                      const AES_KEY_SCHEDULE* schedule, uint8_t counter_block[16],
                                      const uint8_t table[256], uint8_t hash_state[16],
                                      bool encrypt) {
  const size_t groups = len / 96;
  const int nr = static_cast<int>(schedule->round_count) + 1;
  const __m128i prefix = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter_block));
  uint32_t c;
  std::memcpy(&c, counter_block + 12, 4);
  c = __builtin_bswap32(c);
  __m128i s = ghash_load_block(hash_state);
  __m128i ks[6];
  if (encrypt) {
    // Each step encrypts six blocks while hashing the six ciphertext blocks of the step before.
    const uint8_t* pending = nullptr;
    for (size_t g = 0; g < groups; ++g) {
      gcm_six_keystream(ks, prefix, c, schedule, nr);
      if (pending != nullptr) s = ghash_aggregate(s, pending, 6, table);
      gcm_six_xor(out, in, ks);
      pending = out;
      c += 6;
      in += 96;
      out += 96;
    }
    if (pending != nullptr) s = ghash_aggregate(s, pending, 6, table);
  } else {
    for (size_t g = 0; g < groups; ++g) {
      gcm_six_keystream(ks, prefix, c, schedule, nr);
      s = ghash_aggregate(s, in, 6, table);
      gcm_six_xor(out, in, ks);
      c += 6;
      in += 96;
      out += 96;
    }
  }
  for (auto& k : ks) k = _mm_setzero_si128();
  c = __builtin_bswap32(c);
  std::memcpy(counter_block + 12, &c, 4);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hash_state), ghash_bswap(s));
  return 96 * groups;
}

// ---- the same with 256-bit VAES and VPCLMULQDQ: two blocks per instruction -------------------
//
// Each 256-bit register holds two consecutive blocks. The counters live with their last four bytes
// reversed, so that one 32-bit addition per lane steps them (wrapping modulo 2^32 as inc32 does)
// and one byte shuffle turns them into counter blocks. Up to eight blocks are hashed per reduction
// with the powers H'^8 .. H'^1 of the AVX table, paired per register.

#define GCM_WIDE_TARGET __attribute__((target("aes,pclmul,avx,avx2,vaes,vpclmulqdq,sse4.1,ssse3")))

namespace {

// pow[j] = (H'^(8 - 2j), H'^(7 - 2j)) in (low lane, high lane); kar[j] holds in each lane's low
// word the XOR of that power's two halves (the Karatsuba middle operand).
struct GcmWidePowers {
  __m256i pow[4], kar[4];
};

GCM_WIDE_TARGET GHASH_INLINE __m128i gcm_table_power(const uint8_t* table, int k) {
  return _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(table + 16 * (3 * ((k - 1) / 2) + (k - 1) % 2)));
}

GCM_WIDE_TARGET GHASH_INLINE void gcm_wide_powers(GcmWidePowers* w, const uint8_t* table) {
  for (int j = 0; j < 4; ++j) {
    const __m256i p =
        _mm256_set_m128i(gcm_table_power(table, 7 - 2 * j), gcm_table_power(table, 8 - 2 * j));
    w->pow[j] = p;
    w->kar[j] = _mm256_xor_si256(p, _mm256_shuffle_epi32(p, 0x4e));
  }
}

GCM_WIDE_TARGET GHASH_INLINE __m256i gcm_wide_bswap(__m256i v) {
  return _mm256_shuffle_epi8(
      v, _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6,
                         7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Swaps the byte order of the last four bytes of each lane (its own inverse).
GCM_WIDE_TARGET GHASH_INLINE __m256i gcm_wide_ctr_swap(__m256i v) {
  return _mm256_shuffle_epi8(
      v, _mm256_set_epi8(12, 13, 14, 15, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 12, 13, 14, 15, 11,
                         10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// s = (s ^ block 0) H'^(2N) + block 1 H'^(2N-1) + ... + block 2N-1 H', the blocks given in hash
// order (byte-reversed) two per register; one reduction.
template <int N>
GCM_WIDE_TARGET GHASH_INLINE __m128i gcm_wide_hash(__m128i s, const __m256i x[N],
                                                   const GcmWidePowers* w) {
  __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256(), mid = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    __m256i v = x[i];
    if (i == 0) v = _mm256_xor_si256(v, _mm256_zextsi128_si256(s));
    const __m256i p = w->pow[4 - N + i];
    lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(v, p, 0x00));
    hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(v, p, 0x11));
    const __m256i vk = _mm256_xor_si256(v, _mm256_shuffle_epi32(v, 0x4e));
    mid = _mm256_xor_si256(mid, _mm256_clmulepi64_epi128(vk, w->kar[4 - N + i], 0x00));
  }
  GhashAcc a;
  a.lo = _mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
  a.hi = _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
  a.mid = _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1));
  return ghash_acc_reduce(&a);
}

// s with 2H blocks from memory hashed in: the blocks are loaded and byte-reversed here.
template <int H>
GCM_WIDE_TARGET GHASH_INLINE __m128i gcm_wide_hash_mem(__m128i s, const uint8_t* src,
                                                       const GcmWidePowers* w) {
  __m256i h[H];
#pragma GCC unroll 4
  for (int i = 0; i < H; ++i) {
    h[i] = gcm_wide_bswap(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * i)));
  }
  return gcm_wide_hash<H>(s, h, w);
}

// 2N blocks of counter mode. Before its AES rounds (in program order, so that they overlap) the
// step hashes 2H blocks of ciphertext at `hash_src`: the step's own input when decrypting, the
// output of the step before when encrypting (H = 0: none). `ctr` holds the next two counters and
// is advanced by 2N.
template <int N, int H>
GCM_WIDE_TARGET GHASH_INLINE __m128i gcm_wide_step(const uint8_t* in, uint8_t* out, __m256i& ctr,
                                                   __m128i s, const __m128i* rk, int nr,
                                                   const GcmWidePowers* w,
                                                   const uint8_t* hash_src) {
  const __m256i two = _mm256_set_epi32(2, 0, 0, 0, 2, 0, 0, 0);
  const __m256i k0 = _mm256_broadcastsi128_si256(_mm_loadu_si128(rk));
  __m256i b[N];
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    b[i] = _mm256_xor_si256(gcm_wide_ctr_swap(ctr), k0);
    ctr = _mm256_add_epi32(ctr, two);
  }
  if constexpr (H > 0) s = gcm_wide_hash_mem<H>(s, hash_src, w);
  for (int r = 1; r < nr; ++r) {
    const __m256i k = _mm256_broadcastsi128_si256(_mm_loadu_si128(rk + r));
#pragma GCC unroll 4
    for (int i = 0; i < N; ++i) b[i] = _mm256_aesenc_epi128(b[i], k);
  }
  const __m256i kl = _mm256_broadcastsi128_si256(_mm_loadu_si128(rk + nr));
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i),
                        _mm256_xor_si256(x, _mm256_aesenclast_epi128(b[i], kl)));
  }
  return s;
}

// The last 2N blocks (N = 0 to 3) of an encryption and the hashing still owed: the eight blocks
// two steps back (`older`, hashed while the AES rounds run), the eight of the step before
// (`newer`), then the 2N blocks themselves. Either pointer may be null (no such step).
template <int N>
GCM_WIDE_TARGET GHASH_INLINE __m128i
gcm_wide_encrypt_tail(const uint8_t* in, uint8_t* out, __m256i& ctr, __m128i s, const __m128i* rk,
                      int nr, const GcmWidePowers* w, const uint8_t* older, const uint8_t* newer) {
  if constexpr (N == 0) {
    if (older != nullptr) s = gcm_wide_hash_mem<4>(s, older, w);
  } else {
    s = older != nullptr ? gcm_wide_step<N, 4>(in, out, ctr, s, rk, nr, w, older)
                         : gcm_wide_step<N, 0>(in, out, ctr, s, rk, nr, w, nullptr);
  }
  if (newer != nullptr) s = gcm_wide_hash_mem<4>(s, newer, w);
  if constexpr (N > 0) s = gcm_wide_hash_mem<N>(s, out, w);
  return s;
}

template <bool kEncrypt>
GCM_WIDE_TARGET size_t gcm_bulk_vaes_dir(const uint8_t* in, uint8_t* out, size_t len,
                                         const AES_KEY_SCHEDULE* schedule,
                                         uint8_t counter_block[16], const uint8_t table[256],
                                         uint8_t hash_state[16]) {
  const size_t groups = len / 96;
  size_t blocks = 6 * groups;
  const int nr = static_cast<int>(schedule->round_count) + 1;
  const __m128i* rk = reinterpret_cast<const __m128i*>(schedule->round_keys);
  GcmWidePowers w;
  gcm_wide_powers(&w, table);
  const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counter_block));
  __m256i ctr = _mm256_add_epi32(gcm_wide_ctr_swap(_mm256_broadcastsi128_si256(cb)),
                                 _mm256_set_epi32(1, 0, 0, 0, 0, 0, 0, 0));
  __m128i s = ghash_load_block(hash_state);
  if constexpr (kEncrypt) {
    // The hash runs two steps behind the keystream, so that a step's AES rounds never wait for
    // the ciphertext they hash.
    const uint8_t *older = nullptr, *newer = nullptr;
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
      s = older != nullptr ? gcm_wide_step<4, 4>(in, out, ctr, s, rk, nr, &w, older)
                           : gcm_wide_step<4, 0>(in, out, ctr, s, rk, nr, &w, nullptr);
      older = newer;
      newer = out;
    }
    // Six blocks per group: what is left is an even count.
    if (blocks == 6) s = gcm_wide_encrypt_tail<3>(in, out, ctr, s, rk, nr, &w, older, newer);
    if (blocks == 4) s = gcm_wide_encrypt_tail<2>(in, out, ctr, s, rk, nr, &w, older, newer);
    if (blocks == 2) s = gcm_wide_encrypt_tail<1>(in, out, ctr, s, rk, nr, &w, older, newer);
    if (blocks == 0) s = gcm_wide_encrypt_tail<0>(in, out, ctr, s, rk, nr, &w, older, newer);
  } else {
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
      s = gcm_wide_step<4, 4>(in, out, ctr, s, rk, nr, &w, in);
    }
    if (blocks == 6) s = gcm_wide_step<3, 3>(in, out, ctr, s, rk, nr, &w, in);
    if (blocks == 4) s = gcm_wide_step<2, 2>(in, out, ctr, s, rk, nr, &w, in);
    if (blocks == 2) s = gcm_wide_step<1, 1>(in, out, ctr, s, rk, nr, &w, in);
  }
  uint32_t c;
  std::memcpy(&c, counter_block + 12, 4);
  c = __builtin_bswap32(__builtin_bswap32(c) + static_cast<uint32_t>(6 * groups));
  std::memcpy(counter_block + 12, &c, 4);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hash_state), ghash_bswap(s));
  return 96 * groups;
}

}  // namespace

size_t gcm_bulk_vaes(const uint8_t* in, uint8_t* out, size_t len, const AES_KEY_SCHEDULE* schedule,
                     uint8_t counter_block[16], const uint8_t table[256], uint8_t hash_state[16],
                     bool encrypt) {
  return encrypt
             ? gcm_bulk_vaes_dir<true>(in, out, len, schedule, counter_block, table, hash_state)
             : gcm_bulk_vaes_dir<false>(in, out, len, schedule, counter_block, table, hash_state);
}

namespace {

bool gcm_bulk_wide_usable() {
  return ((cpu_word(2) >> 5) & 1u) != 0 && (cpu_word(3) & 0x600u) == 0x600u;
}

}  // namespace

void ghash_ssse3_init(uint8_t table[256], const uint64_t h[2]) {
  ghash_u128 m[16];
  m[0] = 0;
  m[8] = (ghash_u128{h[0]} << 64) | h[1];
  m[4] = ghash_mul_x(m[8]);
  m[2] = ghash_mul_x(m[4]);
  m[1] = ghash_mul_x(m[2]);
  for (int n = 3; n < 16; ++n) {
    if ((n & (n - 1)) == 0) continue;
    m[n] = m[n & (n - 1)] ^ m[n & -n];
  }
  for (int i = 0; i < 16; ++i) {
    for (int n = 0; n < 16; ++n) table[16 * i + n] = static_cast<uint8_t>(m[n] >> (8 * i));
  }
}

void ghash_ssse3_mul(uint8_t hash_state[16], const uint8_t table[256]) {
  ghash_ssse3_mul_one(hash_state, table);
}

void ghash_ssse3_blocks(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* data,
                        size_t len) {
  for (len &= ~size_t{15}; len > 0; len -= 16, data += 16) {
    for (int i = 0; i < 16; ++i) hash_state[i] ^= data[i];
    ghash_ssse3_mul_one(hash_state, table);
  }
}

void ghash_clmul_init(uint8_t table[256], const uint64_t h[2]) { ghash_build_powers(table, h, 4); }
void ghash_clmul_mul(uint8_t hash_state[16], const uint8_t table[256]) {
  ghash_clmul_mul_impl(hash_state, table);
}
void ghash_clmul_blocks(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* data,
                        size_t len) {
  ghash_clmul_blocks_impl(hash_state, table, data, len);
}

void ghash_avx_init(uint8_t table[256], const uint64_t h[2]) { ghash_build_powers(table, h, 8); }
void ghash_avx_mul(uint8_t hash_state[16], const uint8_t table[256]) {
  ghash_clmul_mul_impl(hash_state, table);
}
void ghash_avx_blocks(uint8_t hash_state[16], const uint8_t table[256], const uint8_t* data,
                      size_t len) {
  ghash_avx_blocks_impl(hash_state, table, data, len);
}

size_t aes_gcm_bulk_encrypt(const uint8_t* in, uint8_t* out, size_t len,
                            const AES_KEY_SCHEDULE* schedule, uint8_t counter_block[16],
                            const uint8_t table[256], uint8_t hash_state[16]) {
  if (len < 288) return 0;
  return (gcm_bulk_wide_usable() ? gcm_bulk_vaes : gcm_bulk_aesni)(
      in, out, len, schedule, counter_block, table, hash_state, true);
}

size_t aes_gcm_bulk_decrypt(const uint8_t* in, uint8_t* out, size_t len,
                            const AES_KEY_SCHEDULE* schedule, uint8_t counter_block[16],
                            const uint8_t table[256], uint8_t hash_state[16]) {
  if (len < 96) return 0;
  return (gcm_bulk_wide_usable() ? gcm_bulk_vaes : gcm_bulk_aesni)(
      in, out, len, schedule, counter_block, table, hash_state, false);
}

}  // namespace orv_lc
