// One constant-time exponentiation modulo a 1024-bit modulus with AVX2, for processors that have
// AVX2 but not the MULX/ADX word kernels: the halves of an RSA-2048 private operation.
//
// Numbers are 36 digits of 29 bits, one per 64-bit slot, padded with zero slots to 40 (320
// bytes); the Montgomery radix is R = 2^1044. A 29-bit digit squared fits in 58 bits, so the
// 32 x 32 -> 64 bit vector multiply gives exact digit products, four per instruction, and many
// of them can be summed in a 64-bit slot before a carry pass is needed.
//
// The products are almost-Montgomery: with both operands below 2m and R > 4m the result is
// below 2m (and fully normalised, every digit below 2^29), so a chain of them never needs a
// reduction and the driver subtracts the modulus once at the end.
//
// Nothing here branches on operand values, the modulus or table indices; loop counts and
// addresses depend on nothing secret. The vector functions carry their own target attribute and
// are reached only when the processor has AVX2.
#include <cstring>

#include <immintrin.h>

#include "internal/mem.hpp"
#include "fipsmodule/bn/internal.hpp"

namespace orv_lc {

namespace {

constexpr uint64_t kDigitMask29 = (uint64_t{1} << 29) - 1;
constexpr int kDigits = 36;  // 36 x 29 = 1044 bits
constexpr int kVecs = 9;     // vectors of four digits
constexpr size_t kTableGroupBytes = 512;

#define ORV_AVX2_TARGET __attribute__((target("avx2")))

// Steps between carry passes. Between two passes a position receives at most two digit products
// per step, each below 2^58: 24 of them plus a normalised start stay below 2^63, so neither a
// slot nor the scalar sums below overflow.
constexpr int kCarryEvery = 12;

// Product positions 0 .. 79 as 20 aligned vectors of four in memory; step j touches positions
// 4 (j div 4) .. j + 39.
constexpr int kAccVecs = 20;
// Scratch of one product: the zero-padded copies of a, m and (for squaring) 2a, and the running
// sum.
constexpr int kPadded = 44;
constexpr int kScratchWords = 3 * kPadded + 4 * kAccVecs + 4;

// Brings positions row[1] .. row[43] (row aligned to 32) to digits below 2^29, moving each
// excess one position up; row[0] is a spent position and is cleared. The positions above the
// last touched one are zero, so nothing leaves the range.
ORV_AVX2_TARGET inline void carry_pass(uint64_t* row) {
  const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kDigitMask29));
  __m256i prev = _mm256_setzero_si256();  // the excesses of the vector below, rotated up a lane
#pragma GCC unroll 11
  for (int v = 0; v < 11; v++) {
    __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + 4 * v));
    if (v == 0) x = _mm256_blend_epi32(x, _mm256_setzero_si256(), 0x03);
    // (c3, c0, c1, c2): lanes 1 to 3 take the excess of the lane below, lane 0 that of the
    // previous vector's top lane.
    const __m256i up = _mm256_permute4x64_epi64(_mm256_srli_epi64(x, 29), 0x93);
    const __m256i c = _mm256_blend_epi32(up, prev, 0x03);
    prev = up;
    _mm256_store_si256(reinterpret_cast<__m256i*>(row + 4 * v),
                       _mm256_add_epi64(_mm256_and_si256(x, mask), c));
  }
}

ORV_AVX2_TARGET inline __m256i at(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Steps j and j + 1 (j mod 4 = S, which is 0 or 2) of the product below; row is the accumulator
// from position 4 (j div 4). low holds digits 0 to 3 of a, then of m.
template <int S>
ORV_AVX2_TARGET inline __attribute__((always_inline)) void amm29_two_steps(
    uint64_t* row, uint64_t& lo, uint64_t& nx, const uint64_t* bj, const uint64_t* abuf,
    const uint64_t* mbuf, const uint64_t k0, const uint64_t (&low)[8]) {
  const uint64_t* a = low;
  const uint64_t* m = low + 4;
  // Positions j + 2 and j + 3 as the steps before j left them.
  const uint64_t ahead2 = row[S + 2], ahead3 = row[S + 3];
  const uint64_t b0 = bj[0], b1 = bj[1];
  // Step j. t + m0 q is a multiple of 2^29; its quotient is the carry into position j + 1.
  uint64_t t = lo + a[0] * b0;
  const uint64_t q0 = (t * k0) & kDigitMask29;
  const uint64_t p1 = nx + ((t + m[0] * q0) >> 29) + a[1] * b0 + m[1] * q0;
  const uint64_t p2 = ahead2 + a[2] * b0 + m[2] * q0;
  const uint64_t p3 = ahead3 + a[3] * b0 + m[3] * q0;
  // Step j + 1.
  t = p1 + a[0] * b1;
  const uint64_t q1 = (t * k0) & kDigitMask29;
  lo = p2 + ((t + m[0] * q1) >> 29) + a[1] * b1 + m[1] * q1;
  nx = p3 + a[2] * b1 + m[2] * q1;
  // Both steps' products in one pass over the running sum.
  const __m256i vb0 = _mm256_set1_epi64x(static_cast<long long>(b0));
  const __m256i vq0 = _mm256_set1_epi64x(static_cast<long long>(q0));
  const __m256i vb1 = _mm256_set1_epi64x(static_cast<long long>(b1));
  const __m256i vq1 = _mm256_set1_epi64x(static_cast<long long>(q1));
#pragma GCC unroll 10
  for (int v = 0; v < 10; v++) {
    __m256i r = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + 4 * v));
    const __m256i s0 = _mm256_add_epi64(_mm256_mul_epu32(at(abuf + 3 - S + 4 * v), vb0),
                                        _mm256_mul_epu32(at(mbuf + 3 - S + 4 * v), vq0));
    const __m256i s1 = _mm256_add_epi64(_mm256_mul_epu32(at(abuf + 2 - S + 4 * v), vb1),
                                        _mm256_mul_epu32(at(mbuf + 2 - S + 4 * v), vq1));
    r = _mm256_add_epi64(r, _mm256_add_epi64(s0, s1));
    _mm256_store_si256(reinterpret_cast<__m256i*>(row + 4 * v), r);
  }
}

// Zeroes the running sum and the padded copies, puts a and m (and 2a) at offset 3 of theirs.
ORV_AVX2_TARGET inline void amm29_setup(uint64_t* scratch, const uint64_t* ap, const uint64_t* mp,
                                        bool doubled) {
  const __m256i zero = _mm256_setzero_si256();
  // Each copy: three zero words, the 36 digits, five zero words.
  for (int c = 0; c < (doubled ? 3 : 2); c++) {
    uint64_t* buf = scratch + c * kPadded;
    _mm256_store_si256(reinterpret_cast<__m256i*>(buf), zero);
    _mm256_store_si256(reinterpret_cast<__m256i*>(buf + 36), zero);
    _mm256_store_si256(reinterpret_cast<__m256i*>(buf + 40), zero);
  }
  uint64_t* acc = scratch + 3 * kPadded + 4;
#pragma GCC unroll 20
  for (int i = 0; i < kAccVecs; i++)
    _mm256_store_si256(reinterpret_cast<__m256i*>(acc + 4 * i), zero);
#pragma GCC unroll 9
  for (int v = 0; v < kVecs; v++) {
    const __m256i a = at(ap + 4 * v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(scratch + 3 + 4 * v), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(scratch + kPadded + 3 + 4 * v), at(mp + 4 * v));
    if (doubled) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(scratch + 2 * kPadded + 3 + 4 * v),
                          _mm256_add_epi64(a, a));
    }
  }
}

// Positions 36 and up of the running sum (36 in lo, 37 in nx) as 36 normalised digits.
inline void amm29_finish(uint64_t* rp, uint64_t lo, uint64_t nx, const uint64_t* acc) {
  uint64_t carry = lo;
  rp[0] = carry & kDigitMask29;
  carry >>= 29;
  carry += nx;
  rp[1] = carry & kDigitMask29;
  carry >>= 29;
  for (int i = 2; i < kDigits; i++) {
    carry += acc[kDigits + i];
    rp[i] = carry & kDigitMask29;
    carry >>= 29;
  }
  rp[36] = rp[37] = rp[38] = rp[39] = 0;
}

// rp = ap bp / 2^1044 mod mp (almost), operand scanning with one digit of b per step. scratch
// holds kScratchWords words aligned to 32.
//
// Step j adds a b_j + m q_j at positions j .. j + 35 and retires position j. The running sum
// stays in place, in aligned vectors that each step reads and writes whole; the products are
// aligned to them by reading a and m from offset 3 - (j mod 4) of their zero-padded copies. The
// digit that chooses q_j is kept in a register (`lo`, position j), as is the next one (`nx`,
// position j + 1 before step j's products), so the chain from one q to the next runs through
// scalar multiplies only. Two steps share one pass over the running sum: their digits q come
// from the scalar side alone, which reads positions j + 2 and j + 3 before the pass.
ORV_AVX2_TARGET void amm29(uint64_t* rp, const uint64_t* ap, const uint64_t* bp, const uint64_t* mp,
                           uint64_t k0, uint64_t* scratch) {
  const uint64_t* abuf = scratch;
  const uint64_t* mbuf = scratch + kPadded;
  uint64_t* acc = scratch + 3 * kPadded + 4;  // 3 kPadded + 4 words is a multiple of 32 bytes
  amm29_setup(scratch, ap, mp, false);
  k0 &= kDigitMask29;
  const uint64_t low[8] = {ap[0], ap[1], ap[2], ap[3], mp[0], mp[1], mp[2], mp[3]};
  uint64_t lo = 0, nx = 0;
  for (int u = 0; u < kVecs; u++) {
    uint64_t* row = acc + 4 * u;
    amm29_two_steps<0>(row, lo, nx, bp + 4 * u, abuf, mbuf, k0, low);
    amm29_two_steps<2>(row, lo, nx, bp + 4 * u + 2, abuf, mbuf, k0, low);
    // Steps 11 and 23 (j = 4 u + 3): a carry pass over positions j + 2 and up; position j + 1
    // (lo) and below live in registers or are spent. The step count is public.
    if (u % 3 == 2 && u + 1 < kVecs) {
      carry_pass(acc + 4 * u + 4);
      nx = acc[4 * u + 5];
    }
  }

  amm29_finish(rp, lo, nx, acc);
}

// Steps j and j + 1 (j mod 4 = S, 0 or 2) of the squaring below. Step j adds a_j times the upper
// triangle: a_j at position 2 j and 2 a_k at j + k for k > j, so that every cross product comes
// once, doubled. Both steps' triangles start in vector (2 j - 4 (j div 4)) / 4 = u + S / 2 of
// the row: step j at its lane 0, step j + 1 at its lane 2.
template <int S>
ORV_AVX2_TARGET inline __attribute__((always_inline)) void amm29_sqr_two_steps(
    uint64_t* row, int u, uint64_t& lo, uint64_t& nx, const uint64_t* ap, const uint64_t* abuf,
    const uint64_t* mbuf, const uint64_t* dbuf, const uint64_t k0, const uint64_t (&low)[8]) {
  const uint64_t* m = low + 4;
  const int j = 4 * u + S;
  // The triangle's entry at position j + i for step j (i = 0 .. 3); j is public.
  auto tri = [&](int i, int step) -> uint64_t {
    return i > step ? 2 * low[i] : i == step ? low[i] : 0;
  };
  const uint64_t ahead2 = row[S + 2], ahead3 = row[S + 3];
  const uint64_t b0 = ap[j], b1 = ap[j + 1];
  uint64_t t = lo + tri(0, j) * b0;
  const uint64_t q0 = (t * k0) & kDigitMask29;
  const uint64_t p1 = nx + ((t + m[0] * q0) >> 29) + tri(1, j) * b0 + m[1] * q0;
  const uint64_t p2 = ahead2 + tri(2, j) * b0 + m[2] * q0;
  const uint64_t p3 = ahead3 + tri(3, j) * b0 + m[3] * q0;
  // Step j + 1: its entries at positions (j + 1) + i.
  t = p1 + tri(0, j + 1) * b1;
  const uint64_t q1 = (t * k0) & kDigitMask29;
  lo = p2 + ((t + m[0] * q1) >> 29) + tri(1, j + 1) * b1 + m[1] * q1;
  nx = p3 + tri(2, j + 1) * b1 + m[2] * q1;

  const __m256i vb0 = _mm256_set1_epi64x(static_cast<long long>(b0));
  const __m256i vq0 = _mm256_set1_epi64x(static_cast<long long>(q0));
  const __m256i vb1 = _mm256_set1_epi64x(static_cast<long long>(b1));
  const __m256i vq1 = _mm256_set1_epi64x(static_cast<long long>(q1));
  auto mq = [&](int v) ORV_AVX2_TARGET {
    return _mm256_add_epi64(_mm256_mul_epu32(at(mbuf + 3 - S + 4 * v), vq0),
                            _mm256_mul_epu32(at(mbuf + 2 - S + 4 * v), vq1));
  };
  const int first = u + S / 2;
  for (int v = 0; v < first; v++) {
    __m256i r = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + 4 * v));
    _mm256_store_si256(reinterpret_cast<__m256i*>(row + 4 * v), _mm256_add_epi64(r, mq(v)));
  }
  {
    // Step j: a_j in lane 0, doubled digits above. Step j + 1: zero, zero, a_(j+1), doubled.
    const int v = first;
    const __m256i x0 = _mm256_blend_epi32(at(dbuf + 3 - S + 4 * v), at(abuf + 3 - S + 4 * v), 0x03);
    const __m256i x1 = _mm256_blend_epi32(
        _mm256_blend_epi32(at(dbuf + 2 - S + 4 * v), at(abuf + 2 - S + 4 * v), 0x30),
        _mm256_setzero_si256(), 0x0f);
    __m256i r = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + 4 * v));
    r = _mm256_add_epi64(r, _mm256_add_epi64(_mm256_mul_epu32(x0, vb0), _mm256_mul_epu32(x1, vb1)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(row + 4 * v), _mm256_add_epi64(r, mq(v)));
  }
  for (int v = first + 1; v < 10; v++) {
    __m256i r = _mm256_load_si256(reinterpret_cast<const __m256i*>(row + 4 * v));
    const __m256i s = _mm256_add_epi64(_mm256_mul_epu32(at(dbuf + 3 - S + 4 * v), vb0),
                                       _mm256_mul_epu32(at(dbuf + 2 - S + 4 * v), vb1));
    r = _mm256_add_epi64(r, _mm256_add_epi64(s, mq(v)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(row + 4 * v), r);
  }
}

// rp = ap^2 / 2^1044 mod mp (almost): the product above with each cross product computed once.
// A doubled digit is below 2^30, so a triangle product is below 2^59; with at most one of them
// and one m q product per position and step, a window of kCarryEvery steps and the two steps the
// scalar side runs ahead stay below 42 2^58 < 2^64.
ORV_AVX2_TARGET void amm29_sqr(uint64_t* rp, const uint64_t* ap, const uint64_t* mp, uint64_t k0,
                               uint64_t* scratch) {
  const uint64_t* abuf = scratch;
  const uint64_t* mbuf = scratch + kPadded;
  const uint64_t* dbuf = scratch + 2 * kPadded;
  uint64_t* acc = scratch + 3 * kPadded + 4;
  amm29_setup(scratch, ap, mp, true);
  k0 &= kDigitMask29;
  const uint64_t low[8] = {ap[0], ap[1], ap[2], ap[3], mp[0], mp[1], mp[2], mp[3]};
  // ap is read for the digits b_j; rp may be ap, and is written only at the end.
  const uint64_t* a = abuf + 3;
  uint64_t lo = 0, nx = 0;
  for (int u = 0; u < kVecs; u++) {
    uint64_t* row = acc + 4 * u;
    amm29_sqr_two_steps<0>(row, u, lo, nx, a, abuf, mbuf, dbuf, k0, low);
    amm29_sqr_two_steps<2>(row, u, lo, nx, a, abuf, mbuf, dbuf, k0, low);
    if (u % 3 == 2 && u + 1 < kVecs) {
      carry_pass(acc + 4 * u + 4);
      nx = acc[4 * u + 5];
    }
  }
  amm29_finish(rp, lo, nx, acc);
}

// count squarings in a row.
ORV_AVX2_TARGET void amm29_sqr_n(uint64_t* rp, const uint64_t* ap, const uint64_t* mp, uint64_t k0,
                                 int count, uint64_t* scratch) {
  if (count <= 0) return;
  amm29_sqr(rp, ap, mp, k0, scratch);
  for (int i = 1; i < count; i++) amm29_sqr(rp, rp, mp, k0, scratch);
}

// Four 64-bit digits to four 32-bit values in the low half.
ORV_AVX2_TARGET inline __m128i pack_digits(__m256i x) {
  const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(x, even));
}

}  // namespace

void rsaz_avx2_words_to_digits(uint64_t* out, const uint64_t* in) {
  for (int i = 0; i < kDigits; i++) {
    const int bit = 29 * i;
    const int w = bit / 64;
    const int off = bit % 64;
    uint64_t x = w < 16 ? in[w] >> off : 0;
    if (off > 35 && w + 1 < 16) x |= in[w + 1] << (64 - off);
    out[i] = x & kDigitMask29;
  }
  out[36] = out[37] = out[38] = out[39] = 0;
}

uint64_t rsaz_avx2_digits_to_words(uint64_t* out, const uint64_t* in) {
  // One spare word takes the carry out of the top.
  uint64_t r[17] = {};
  for (int i = 0; i < 40; i++) {
    const int bit = 29 * i;
    const int w = bit / 64;
    const int off = bit % 64;
    const uint64_t lo = in[i] << off;
    const uint64_t hi = off == 0 ? 0 : in[i] >> (64 - off);
    if (w > 16) continue;  // slots past bit 1088 (zero padding) have nowhere to go
    uint64_t s = r[w] + lo;
    uint64_t c = s < lo;
    r[w] = s;
    for (int k = w + 1; k < 17; k++) {
      const uint64_t add = k == w + 1 ? hi : 0;
      s = r[k] + add;
      const uint64_t c1 = s < add;
      r[k] = s + c;
      c = c1 | (r[k] < c);
    }
  }
  std::memcpy(out, r, 16 * sizeof(uint64_t));
  const uint64_t top = r[16];
  mem_wipe(r, sizeof(r));
  return top;
}

ORV_AVX2_TARGET void rsaz_avx2_mul(uint64_t* rp, const uint64_t* ap, const uint64_t* bp,
                                   const uint64_t* m, uint64_t k0) {
  alignas(32) uint64_t acc[kScratchWords];
  amm29(rp, ap, bp, m, k0, acc);
  mem_wipe(acc, sizeof(acc));
}

ORV_AVX2_TARGET void rsaz_avx2_sqr_repeat(uint64_t* rp, const uint64_t* ap, const uint64_t* m,
                                          uint64_t k0, int count) {
  alignas(32) uint64_t acc[kScratchWords];
  amm29_sqr_n(rp, ap, m, k0, count, acc);
  mem_wipe(acc, sizeof(acc));
}

ORV_AVX2_TARGET void rsaz_avx2_table_store(uint32_t* table, const uint64_t* value, uint32_t index) {
  uint8_t* base = reinterpret_cast<uint8_t*>(table);
  for (int g = 0; g < kVecs; g++) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(value + 4 * g));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(base + kTableGroupBytes * g + 16 * size_t{index}),
                     pack_digits(x));
  }
}

ORV_AVX2_TARGET void rsaz_avx2_table_load(uint64_t* out, const uint32_t* table, uint32_t index) {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(table);
  const __m256i want = _mm256_set1_epi32(static_cast<int>(index));
  const __m256i step = _mm256_set1_epi32(2);
  for (int g = 0; g < kVecs; g++) {
    // Two entries per load: the low half is entry k, the high half entry k + 1.
    __m256i k = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    __m256i r = _mm256_setzero_si256();
    const uint8_t* group = base + kTableGroupBytes * g;
    for (int e = 0; e < 32; e += 2) {
      const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(group + 16 * e));
      r = _mm256_or_si256(r, _mm256_and_si256(x, _mm256_cmpeq_epi32(k, want)));
      k = _mm256_add_epi32(k, step);
    }
    const __m128i both = _mm_or_si128(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * g), _mm256_cvtepu32_epi64(both));
  }
  out[36] = out[37] = out[38] = out[39] = 0;
}

namespace {

// Digit forms of 1 and of 2^80 (digit 2 = 2^22).
alignas(32) constexpr uint64_t kDigitsOne[40] = {1};
alignas(32) constexpr uint64_t kDigitsTwo80[40] = {0, 0, uint64_t{1} << 22};

constexpr size_t kNumberBytes = 40 * sizeof(uint64_t);

// The 5 exponent bits at [pos, pos + 5): one 16-bit little-endian read (pos <= 1014).
uint32_t exponent_window(const uint8_t* e, size_t pos) {
  const uint32_t w16 = e[pos / 8] | static_cast<uint32_t>(e[pos / 8 + 1]) << 8;
  return (w16 >> (pos % 8)) & 31;
}

}  // namespace

bool bn_cpu_has_avx2_exp() {
  // With BMI1, BMI2 and ADX the word kernels are faster.
  return cpu_has(2, 0x20) && !cpu_has(2, 0x80108);
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" ORV_LC_EXPORT void ORV_LC_SYMBOL(RSAZ_1024_mod_exp_avx2)(
    uint64_t* result, const uint64_t* base, const uint64_t* exponent, const uint64_t* m,
    const uint64_t* rr, uint64_t k0, uint8_t* storage) {
  BN_ASSERT((reinterpret_cast<uintptr_t>(storage) & 63) == 0);
  uint64_t* slots = reinterpret_cast<uint64_t*>(storage);
  // The modulus is read by every product: keep its 320 bytes within one page.
  const bool m_crosses = (reinterpret_cast<uintptr_t>(storage) & 4095) >= 4096 - kNumberBytes;
  uint64_t* mod = m_crosses ? slots + 80 : slots;
  uint64_t* acc = m_crosses ? slots : slots + 40;
  uint64_t* b = m_crosses ? slots + 40 : slots + 80;
  uint32_t* table = reinterpret_cast<uint32_t*>(slots + 120);
  uint64_t* r2 = slots + 120;  // the table's first 320 bytes until entry 0 is stored

  // One scratch area for all products, wiped once at the end.
  alignas(32) uint64_t scratch[kScratchWords];
  rsaz_avx2_words_to_digits(mod, m);
  rsaz_avx2_words_to_digits(b, base);
  rsaz_avx2_words_to_digits(r2, rr);
  // rr is 2^2048 mod m; (2^1044)^2 = 2^2048 2^2048 2^-1044 2^80.
  amm29(r2, r2, r2, mod, k0, scratch);
  amm29(r2, r2, kDigitsTwo80, mod, k0, scratch);
  amm29(acc, r2, kDigitsOne, mod, k0, scratch);  // R mod m
  amm29(b, b, r2, mod, k0, scratch);

  rsaz_avx2_table_store(table, acc, 0);
  rsaz_avx2_table_store(table, b, 1);
  amm29_sqr_n(acc, b, mod, k0, 1, scratch);
  rsaz_avx2_table_store(table, acc, 2);
  for (uint32_t i = 4; i < 32; i *= 2) {
    amm29_sqr_n(acc, acc, mod, k0, 1, scratch);
    rsaz_avx2_table_store(table, acc, i);
  }
  for (uint32_t i = 3; i < 32; i += 2) {
    rsaz_avx2_table_load(acc, table, i - 1);
    amm29(acc, acc, b, mod, k0, scratch);
    rsaz_avx2_table_store(table, acc, i);
    for (uint32_t j = 2 * i; j < 32; j *= 2) {
      amm29_sqr_n(acc, acc, mod, k0, 1, scratch);
      rsaz_avx2_table_store(table, acc, j);
    }
  }

  // All 1024 exponent bits in windows of five from the top, then the last four.
  const uint8_t* e = reinterpret_cast<const uint8_t*>(exponent);
  rsaz_avx2_table_load(acc, table, e[127] >> 3);
  for (size_t pos = 1014;; pos -= 5) {
    amm29_sqr_n(acc, acc, mod, k0, 5, scratch);
    rsaz_avx2_table_load(b, table, exponent_window(e, pos));
    amm29(acc, acc, b, mod, k0, scratch);
    if (pos == 4) break;
  }
  amm29_sqr_n(acc, acc, mod, k0, 4, scratch);
  rsaz_avx2_table_load(b, table, e[0] & 15);
  amm29(acc, acc, b, mod, k0, scratch);

  // Out of Montgomery form: at most m, so the words take it without a carry.
  amm29(acc, acc, kDigitsOne, mod, k0, scratch);
  // Through a local copy: result may be any of the inputs, the modulus included.
  uint64_t r[16], tmp[16];
  rsaz_avx2_digits_to_words(r, acc);
  ORV_LC_SYMBOL(bn_reduce_once_in_place)(r, 0, m, tmp, 16);
  std::memcpy(result, r, sizeof(r));
  mem_wipe(r, sizeof(r));
  mem_wipe(tmp, sizeof(tmp));
  mem_wipe(scratch, sizeof(scratch));
  mem_wipe(storage, kRsazAvx2StorageBytes);
}
