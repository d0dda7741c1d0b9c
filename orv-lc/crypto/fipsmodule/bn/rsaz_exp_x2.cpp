// Two constant-time exponentiations at once with AVX-512 IFMA: the two halves of an RSA-CRT
// private operation, moduli of exactly 1024, 1536 or 2048 bits, numbers in 52-bit limbs.
//
// A number of n limbs is sum(limb_i 2^(52 i)), the limb count padded to a multiple of four in
// memory; a pair is two such numbers one after the other. The products are almost-Montgomery:
// with both operands below 2m and R = 2^(52 n) > 4m the result is below 2m, so a chain of them
// never needs a reduction and the driver subtracts the modulus once at the end.
//
// Nothing here branches on operand values, moduli or table indices; loop counts and addresses
// depend on the size only. The vector functions carry their own target attributes and are
// reached only when the processor has the extensions.
#include <cstring>

#include <immintrin.h>

#include "internal/mem.hpp"
#include "fipsmodule/bn/internal.hpp"

namespace orv_lc {

namespace {

constexpr uint64_t kLimbMask52 = (uint64_t{1} << 52) - 1;

#define ORV_IFMA_TARGET __attribute__((target("avx512f,avx512vl,avx512ifma,avx512dq,avx512bw")))

// rp[h] = ap[h] bp[h] / 2^(52 D) mod mp[h] (almost), for H independent halves of D limbs held
// in V vectors of four, half h starting at limb 4 V h. Operand scanning: one limb of b per step.
//
// The running value is Y + Z (limb-wise, limbs allowed past 52 bits) plus a scalar carry c into
// limb 0. Each step settles limb 0 in a general register (it chooses q and is then divided out),
// shifts Y and Z down one limb at once, and adds the rest of a b_j + m q at their post-shift
// places: the low halves of a_(i+1) b_j and m_(i+1) q at limb i (from copies of a and m shifted
// down one limb), the high halves of a_i b_j and m_i q at limb i. Only the q products wait for q,
// and they go to different accumulators, so the step's dependency chain is one product long.
template <int V, int D, int H>
ORV_IFMA_TARGET void amm52(uint64_t* rp, const uint64_t* ap, const uint64_t* bp, const uint64_t* mp,
                           const uint64_t* k0) {
  constexpr int kLimbs = 4 * V;
  const __m256i zero = _mm256_setzero_si256();
  __m256i y[H][V], z[H][V];
  __m256i a[H][V], as[H][V], m[H][V], ms[H][V];
  uint64_t c[H];
#pragma GCC unroll 16
  for (int h = 0; h < H; h++) {
    c[h] = 0;
#pragma GCC unroll 16
    for (int v = 0; v < V; v++) {
      y[h][v] = zero;
      z[h][v] = zero;
      a[h][v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ap + h * kLimbs + 4 * v));
      m[h][v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mp + h * kLimbs + 4 * v));
    }
#pragma GCC unroll 16
    for (int v = 0; v < V; v++) {
      const __m256i an = v + 1 < V ? a[h][v + 1] : zero;
      const __m256i mn = v + 1 < V ? m[h][v + 1] : zero;
      as[h][v] = _mm256_alignr_epi64(an, a[h][v], 1);
      ms[h][v] = _mm256_alignr_epi64(mn, m[h][v], 1);
    }
  }
  for (int j = 0; j < D; j++) {
#pragma GCC unroll 16
    for (int h = 0; h < H; h++) {
      const uint64_t bj = bp[h * kLimbs + j];
      const uint64_t y0 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(y[h][0])));
      const uint64_t z0 = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(z[h][0])));
      const uint64_t t = y0 + z0 + c[h] + ((ap[h * kLimbs] * bj) & kLimbMask52);
      const uint64_t q = (t * k0[h]) & kLimbMask52;
      // t + (m_0 q mod 2^52) is a multiple of 2^52; its quotient belongs to the next limb 0.
      c[h] = (t + ((mp[h * kLimbs] * q) & kLimbMask52)) >> 52;
      const __m256i b = _mm256_set1_epi64x(static_cast<long long>(bj));
      const __m256i qv = _mm256_set1_epi64x(static_cast<long long>(q));
#pragma GCC unroll 16
      for (int v = 0; v < V; v++) {
        const __m256i yn = v + 1 < V ? y[h][v + 1] : zero;
        const __m256i zn = v + 1 < V ? z[h][v + 1] : zero;
        y[h][v] = _mm256_alignr_epi64(yn, y[h][v], 1);
        z[h][v] = _mm256_alignr_epi64(zn, z[h][v], 1);
      }
#pragma GCC unroll 16
      for (int v = 0; v < V; v++) {
        z[h][v] = _mm256_madd52lo_epu64(z[h][v], as[h][v], b);
        z[h][v] = _mm256_madd52hi_epu64(z[h][v], a[h][v], b);
        y[h][v] = _mm256_madd52lo_epu64(y[h][v], ms[h][v], qv);
        z[h][v] = _mm256_madd52hi_epu64(z[h][v], m[h][v], qv);
      }
    }
  }
  // Normalise: every limb below 2^52, the excess rippling upwards without branches.
  for (int h = 0; h < H; h++) {
    alignas(32) uint64_t ty[kLimbs], tz[kLimbs];
    for (int v = 0; v < V; v++) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(ty + 4 * v), y[h][v]);
      _mm256_store_si256(reinterpret_cast<__m256i*>(tz + 4 * v), z[h][v]);
    }
    uint64_t carry = c[h];
    for (int i = 0; i < kLimbs; i++) {
      const uint64_t x = ty[i] + tz[i] + carry;
      rp[h * kLimbs + i] = x & kLimbMask52;
      carry = x >> 52;
    }
    mem_wipe(ty, sizeof(ty));
    mem_wipe(tz, sizeof(tz));
  }
}

// out half h = half h of table entry idx[h], reading all 32 entries.
template <int V>
ORV_IFMA_TARGET void select_pair(uint64_t* out, const uint64_t* table, uint32_t idx1,
                                 uint32_t idx2) {
  constexpr int kLimbs = 4 * V;
  __m256i r[2][V];
#pragma GCC unroll 16
  for (int h = 0; h < 2; h++) {
#pragma GCC unroll 16
    for (int v = 0; v < V; v++) r[h][v] = _mm256_setzero_si256();
  }
  const __m256i i1 = _mm256_set1_epi64x(idx1);
  const __m256i i2 = _mm256_set1_epi64x(idx2);
  __m256i k = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi64x(1);
  for (int e = 0; e < 32; e++) {
    const __m256i m1 = _mm256_cmpeq_epi64(k, i1);
    const __m256i m2 = _mm256_cmpeq_epi64(k, i2);
    const uint64_t* entry = table + static_cast<size_t>(e) * 2 * kLimbs;
#pragma GCC unroll 16
    for (int v = 0; v < V; v++) {
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry + 4 * v));
      const __m256i x2 =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entry + kLimbs + 4 * v));
      r[0][v] = _mm256_or_si256(r[0][v], _mm256_and_si256(x1, m1));
      r[1][v] = _mm256_or_si256(r[1][v], _mm256_and_si256(x2, m2));
    }
    k = _mm256_add_epi64(k, one);
  }
#pragma GCC unroll 16
  for (int h = 0; h < 2; h++) {
#pragma GCC unroll 16
    for (int v = 0; v < V; v++) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + h * kLimbs + 4 * v), r[h][v]);
    }
  }
}

}  // namespace

#define ORV_IFMA_SET(n, V)                                                             \
  void rsaz_ifma_mul##n##_one(uint64_t* rp, const uint64_t* ap, const uint64_t* bp,    \
                              const uint64_t* m, uint64_t k0) {                        \
    amm52<V, n, 1>(rp, ap, bp, m, &k0);                                                \
  }                                                                                    \
  void rsaz_ifma_mul##n##_pair(uint64_t* rp, const uint64_t* ap, const uint64_t* bp,   \
                               const uint64_t* m, const uint64_t* k0) {                \
    amm52<V, n, 2>(rp, ap, bp, m, k0);                                                 \
  }                                                                                    \
  void rsaz_ifma_select##n##_pair(uint64_t* out, const uint64_t* table, uint32_t idx1, \
                                  uint32_t idx2) {                                     \
    select_pair<V>(out, table, idx1, idx2);                                            \
  }

ORV_IFMA_SET(20, 5)
ORV_IFMA_SET(30, 8)
ORV_IFMA_SET(40, 10)
#undef ORV_IFMA_SET

void to_words52(uint64_t* out, size_t out_len, const uint64_t* in, size_t in_bits) {
  BN_ASSERT(out != nullptr && in != nullptr);
  const size_t digits = (in_bits + 51) / 52;
  BN_ASSERT(out_len >= digits);
  const size_t in_words = (in_bits + 63) / 64;
  for (size_t i = 0; i < digits; i++) {
    const size_t bit = 52 * i;
    const size_t w = bit / 64;
    const unsigned off = static_cast<unsigned>(bit % 64);
    uint64_t x = in[w] >> off;
    if (off > 12 && w + 1 < in_words) x |= in[w + 1] << (64 - off);
    out[i] = x & kLimbMask52;
  }
  for (size_t i = digits; i < out_len; i++) out[i] = 0;
}

void from_words52(uint64_t* out, size_t out_bits, const uint64_t* in) {
  BN_ASSERT(out != nullptr && in != nullptr);
  if (out_bits == 0 || out_bits > (size_t{1} << 31) - 64) return;
  const size_t words = (out_bits + 63) / 64;
  const size_t digits = (out_bits + 51) / 52;
  std::memset(out, 0, words * sizeof(uint64_t));
  for (size_t i = 0; i < digits; i++) {
    const size_t bit = 52 * i;
    const size_t w = bit / 64;
    const unsigned off = static_cast<unsigned>(bit % 64);
    out[w] |= in[i] << off;
    if (off > 12 && w + 1 < words) out[w + 1] |= in[i] >> (64 - off);
  }
}

namespace {

struct IfmaKernels {
  void (*mul_one)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, uint64_t);
  void (*mul_pair)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*);
  void (*select_pair)(uint64_t*, const uint64_t*, uint32_t, uint32_t);
};

uint64_t* align64(uint8_t* p) {
  return reinterpret_cast<uint64_t*>((reinterpret_cast<uintptr_t>(p) + 63) &
                                     ~static_cast<uintptr_t>(63));
}

// The 5 bits of e at [pos, pos + 5); e has a zero word past its end.
uint32_t window5(const uint64_t* e, size_t pos) {
  const size_t w = pos / 64;
  const unsigned off = static_cast<unsigned>(pos % 64);
  uint64_t x = e[w] >> off;
  if (off > 59) x |= e[w + 1] << (64 - off);
  return static_cast<uint32_t>(x & 31);
}

}  // namespace

int rsaz_mod_exp_ifma_x2(uint64_t* res1, const uint64_t* base1, const uint64_t* exp1,
                         const uint64_t* m1, const uint64_t* rr1, uint64_t n0_1, uint64_t* res2,
                         const uint64_t* base2, const uint64_t* exp2, const uint64_t* m2,
                         const uint64_t* rr2, uint64_t n0_2, unsigned bits) {
  IfmaKernels k;
  size_t n;
  switch (bits) {
    case 1024:
      k = {rsaz_ifma_mul20_one, rsaz_ifma_mul20_pair, rsaz_ifma_select20_pair};
      n = 20;
      break;
    case 1536:
      k = {rsaz_ifma_mul30_one, rsaz_ifma_mul30_pair, rsaz_ifma_select30_pair};
      n = 32;
      break;
    case 2048:
      k = {rsaz_ifma_mul40_one, rsaz_ifma_mul40_pair, rsaz_ifma_select40_pair};
      n = 40;
      break;
    default:
      return 0;
  }
  const size_t digits = (bits + 51) / 52;
  const size_t words = bits / 64;
  const size_t block1_bytes = 7 * n * sizeof(uint64_t) + 64;
  uint8_t* block1 = static_cast<uint8_t*>(mem_alloc_array_zeroed(block1_bytes, 1));
  if (block1 == nullptr) return 0;
  uint64_t* base = align64(block1);  // pair: base 1, base 2
  uint64_t* mod = base + 2 * n;      // pair: m1, m2
  uint64_t* rr = mod + 2 * n;        // pair: rr1, rr2
  uint64_t* coeff = rr + 2 * n;
  to_words52(base, n, base1, bits);
  to_words52(base + n, n, base2, bits);
  to_words52(mod, n, m1, bits);
  to_words52(mod + n, n, m2, bits);
  to_words52(rr, n, rr1, bits);
  to_words52(rr + n, n, rr2, bits);
  const uint64_t k0[2] = {n0_1, n0_2};

  // R^2 for the word radix (2^(2 bits)) into R^2 for the limb radix (2^(104 digits)).
  std::memset(coeff, 0, n * sizeof(uint64_t));
  const size_t kbit = 4 * (52 * digits - bits);
  coeff[kbit / 52] = uint64_t{1} << (kbit % 52);
#pragma GCC unroll 16
  for (int h = 0; h < 2; h++) {
    k.mul_one(rr + h * n, rr + h * n, rr + h * n, mod + h * n, k0[h]);
    k.mul_one(rr + h * n, rr + h * n, coeff, mod + h * n, k0[h]);
  }

  // Scratch: accumulator pair, multiplier pair, 32 table pairs, both exponents plus a zero word.
  const size_t pair = 2 * n;
  const size_t block2_bytes = (34 * pair + 2 * (words + 1)) * sizeof(uint64_t) + 64;
  uint8_t* block2 = static_cast<uint8_t*>(mem_alloc_array_zeroed(block2_bytes, 1));
  if (block2 == nullptr) {
    mem_wipe(block1, block1_bytes);
    mem_free(block1);
    return 0;
  }
  uint64_t* acc = align64(block2);
  uint64_t* mul = acc + pair;
  uint64_t* table = mul + pair;
  uint64_t* e1 = table + 32 * pair;
  uint64_t* e2 = e1 + words + 1;
  std::memcpy(e1, exp1, words * sizeof(uint64_t));
  std::memcpy(e2, exp2, words * sizeof(uint64_t));

  mul[0] = 1;
  mul[n] = 1;
  k.mul_pair(table, mul, rr, mod, k0);
  k.mul_pair(table + pair, base, rr, mod, k0);
  for (size_t j = 1; j < 16; j++) {
    k.mul_pair(table + 2 * j * pair, table + j * pair, table + j * pair, mod, k0);
    k.mul_pair(table + (2 * j + 1) * pair, table + 2 * j * pair, table + pair, mod, k0);
  }

  size_t pos = bits - bits % 5;
  k.select_pair(acc, table, window5(e1, pos), window5(e2, pos));
  while (pos > 0) {
    pos -= 5;
    for (int i = 0; i < 5; i++) k.mul_pair(acc, acc, acc, mod, k0);
    k.select_pair(mul, table, window5(e1, pos), window5(e2, pos));
    k.mul_pair(acc, acc, mul, mod, k0);
  }

  // Multiply by one to leave Montgomery form.
  std::memset(mul, 0, pair * sizeof(uint64_t));
  mul[0] = 1;
  mul[n] = 1;
  k.mul_pair(acc, acc, mul, mod, k0);
  from_words52(res1, bits, acc);
  from_words52(res2, bits, acc + n);
  mem_wipe(block2, block2_bytes);
  mem_free(block2);

  // The products leave values below 2m; one subtraction finishes them.
  uint64_t* tmp = base;  // base no longer needed; `words` <= n words of scratch
  ORV_LC_SYMBOL(bn_reduce_once_in_place)(res1, 0, m1, tmp, words);
  ORV_LC_SYMBOL(bn_reduce_once_in_place)(res2, 0, m2, tmp, words);
  mem_wipe(block1, block1_bytes);
  mem_free(block1);
  return 1;
}

bool bn_cpu_has_ifma_pair() { return cpu_has(2, 0xc0230000u); }

}  // namespace orv_lc
