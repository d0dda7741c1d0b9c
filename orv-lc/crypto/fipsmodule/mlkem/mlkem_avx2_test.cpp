// ML-KEM's AVX2 routines against the portable code and plain modular arithmetic: each kernel called
// directly on random and extreme inputs, the constant tables re-derived from their rules, the
// sampler against a guard page, the path the dispatcher takes under the capability override, and a
// corpus of chained operations hashed through every path.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fipsmodule/mlkem/avx2/internal.hpp"
#include "fipsmodule/mlkem/internal.hpp"
#include "fipsmodule/sha/cpu_bits.hpp"
#include "orv_lc/sha3.h"

namespace orv_lc {
namespace {

using Bytes = std::vector<uint8_t>;

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before the first kernel call: the kernels are called without going through the dispatcher, and
// on a processor without AVX2 their instructions would fault. The do/while wrapper makes the macro
// a single statement.
#define ORV_REQUIRE_AVX2()                                                      \
  do {                                                                          \
    if (!cap_avx2()) GTEST_SKIP() << "processor lacks AVX2: kernel not tested"; \
  } while (0)

const int16_t* const kTable = mlkem_avx2_constants;

// Plain modular arithmetic, independent of the routines under test.
int32_t modq(int64_t x) { return static_cast<int32_t>(((x % MLKEM_Q) + MLKEM_Q) % MLKEM_Q); }
// Plain repeated multiplication. The running value is reduced at each step, so with the small
// bases used here the product stays far inside 64 bits.
int64_t pow_mod(int64_t b, unsigned e) {
  int64_t r = 1;
  for (unsigned i = 0; i < e; i++) r = r * b % MLKEM_Q;
  return r;
}
// Reverses the low seven bits, which turns a zeta table index into its exponent of 17: 1 becomes
// 64, 2 becomes 32, 3 becomes 96.
unsigned bitrev7(unsigned i) {
  unsigned r = 0;
  for (unsigned b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
// Representative in [-1664, 1664]: 1664 stays as it is and 1665 becomes -1664.
int16_t centered(int64_t x) {
  int32_t v = modq(x);
  return static_cast<int16_t>(v > MLKEM_Q / 2 ? v - MLKEM_Q : v);
}
// Zeta i in Montgomery form, centered. For i = 1 the exponent is 64, 17^64 = 1729 and 1729 * 2^16
// = 2571 mod q, which is stored as -758.
int16_t zeta_mont(unsigned i) { return centered(pow_mod(17, bitrev7(i)) * 65536); }
// -3327 is the inverse of q modulo 2^16, since 3329 * 3327 = 169 * 65536 - 1. The result is the
// factor a Montgomery multiplication by c needs for its low half: -758 gives 31498.
int16_t low_product(int32_t c) { return static_cast<int16_t>(static_cast<uint16_t>(c * -3327)); }
// The same identity gives this value: 169 * 65536 = 3329 * 3327 + 1, so the product is 1 mod q.
const int64_t kRInv = 169;  // 2^-16 mod q

// AVX2 order: standard index 128h + 8r + c sits at position 128h + 16c + r.
size_t avx2_position(size_t standard) {
  // Each half of the polynomial is an 8-column table stored by column, so one 16-lane vector holds
  // the same coefficient c of sixteen consecutive groups of eight. Index 3 goes to 48, index 9 to
  // 17 and index 130 to 160.
  size_t h = standard / 128, r = (standard % 128) / 8, c = standard % 8;
  return 128 * h + 16 * c + r;
}
// The position map is a bijection on 0..255, so the loop fills all of the uninitialized output;
// to_standard_order reads through the same map and is the exact inverse.
MLKEM_POLY to_avx2_order(const MLKEM_POLY& p) {
  MLKEM_POLY out;
  for (size_t i = 0; i < 256; i++) out.c[avx2_position(i)] = p.c[i];
  return out;
}
MLKEM_POLY to_standard_order(const MLKEM_POLY& p) {
  MLKEM_POLY out;
  for (size_t i = 0; i < 256; i++) out.c[i] = p.c[avx2_position(i)];
  return out;
}

// Both ends of the range are included. The tests seed the generator with fixed numbers, so a
// failing input comes back on the next run with the same standard library.
MLKEM_POLY random_poly(std::mt19937_64& rng, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  MLKEM_POLY p;
  for (auto& c : p.c) c = static_cast<int16_t>(d(rng));
  return p;
}
// A constant polynomial is the same in standard and AVX2 order, so callers can pass it to either
// side without converting it.
MLKEM_POLY filled(int16_t v) {
  MLKEM_POLY p;
  for (auto& c : p.c) c = v;
  return p;
}
// Returns 0 for equal, like memcmp, and compares exact representatives: 0 and 3329 count as
// different here, while expect_congruent accepts them as equal.
int same(const MLKEM_POLY& a, const MLKEM_POLY& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0 ? 0 : 1;
}
// Widens to int before taking the magnitude, so -32768 counts as 32768 instead of wrapping.
int max_abs(const MLKEM_POLY& p) {
  int m = 0;
  for (int16_t c : p.c) m = std::max(m, std::abs(static_cast<int>(c)));
  return m;
}

// FIPS 203 NTT^-1 in plain arithmetic, times 2^16: what both inverse transforms are congruent to.
MLKEM_POLY reference_inverse_ntt_times_r(const MLKEM_POLY& in) {
  int64_t f[256];
  for (size_t i = 0; i < 256; i++) f[i] = modq(in.c[i]);
  // The zetas are used in falling order across all layers: length 2 takes 127 down to 64, length 4
  // takes 63 down to 32, and length 128 takes the last one, 1.
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      int64_t z = pow_mod(17, bitrev7(k--));
      for (unsigned j = start; j < start + len; j++) {
        // The old f[j] is saved first because the next line overwrites it and the difference below
        // still needs it.
        int64_t t = f[j];
        f[j] = (t + f[j + len]) % MLKEM_Q;
        f[j + len] = modq(z * (f[j + len] - t));
      }
    }
  }
  // 3303 is the inverse of 128 mod q (128 * 3303 = 127 * 3329 + 1) and undoes the doubling of the
  // seven layers; 2285 is 2^16 mod q and supplies the Montgomery factor.
  MLKEM_POLY out;
  for (size_t i = 0; i < 256; i++)
    out.c[i] = static_cast<int16_t>(modq(f[i] * 3303 % MLKEM_Q * 2285));
  return out;
}

// Compares residues, so it says nothing about the size of the values; callers check bounds
// separately. A failed ASSERT leaves this helper but not the calling test.
void expect_congruent(const MLKEM_POLY& got, const MLKEM_POLY& want, const std::string& what) {
  for (size_t i = 0; i < 256; i++) {
    ASSERT_EQ(modq(want.c[i]), modq(got.c[i])) << what << " at " << i;
  }
}

// Offsets into the table count 16-bit entries, and these positions are the contract with the
// kernels, which receive the bare pointer. Moving an entry means changing the kernels and this
// test together.
TEST(MlkemAvx2Tables, RederivedFromTheirRules) {
  const int16_t* t = mlkem_avx2_constants;
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(t) % 32);
  struct Splat {
    size_t at;
    int16_t value;
  };
  // Two of the entries are low products of later ones: 1441 * -3327 mod 2^16 is -10079 (48 belongs
  // to 64), and 1353 * -3327 mod 2^16 is 20553 (80 belongs to 96).
  const Splat splats[] = {{0, 3329},   {16, -3327}, {32, 20159}, {48, -10079}, {64, 1441},
                          {80, 20553}, {96, 1353},  {112, 4095}, {624, 32}};
  for (const Splat& s : splats) {
    for (size_t l = 0; l < 16; l++) ASSERT_EQ(s.value, t[s.at + l]) << "entry " << s.at + l;
  }
  // 1441 = 2^32 / 128 mod q, 1353 = 2^32 mod q, 20159 = round(2^26 / q).
  EXPECT_EQ(1441, modq(pow_mod(2, 32) * pow_mod(128, MLKEM_Q - 2)));
  EXPECT_EQ(1353, modq(pow_mod(2, 32)));
  const uint8_t* shuffle = reinterpret_cast<const uint8_t*>(t + 128);
  // Reverses the eight 16-bit words while keeping the two bytes of each word in order: the indices
  // run 14, 15, 12, 13 down to 0, 1. They restart at byte 16 because an AVX2 byte shuffle works
  // within each 128-bit lane.
  for (size_t j = 0; j < 32; j++) ASSERT_EQ(14 - 2 * ((j % 16) / 2) + j % 2, shuffle[j]) << j;
  const uint32_t* rev = reinterpret_cast<const uint32_t*>(t + 144);
  for (uint32_t j = 0; j < 8; j++) ASSERT_EQ(7 - j, rev[j]);
  // Transform zetas: header, then per half seven (low product, value) vector pairs.
  const int16_t* z = t + 160;
  // The header holds the single zeta of the first layer, index 1: four copies of its low product,
  // then four of its value.
  for (size_t l = 0; l < 4; l++) {
    EXPECT_EQ(31498, z[l]);
    EXPECT_EQ(-758, z[4 + l]);
  }
  for (size_t l = 8; l < 16; l++) EXPECT_EQ(0, z[l]);
  for (unsigned h = 0; h < 2; h++) {
    for (unsigned lane = 0; lane < 16; lane++) {
      // Zeta indices for half h, where a lane stands for one group of eight coefficients. Earlier
      // layers share a zeta between neighbouring lanes; the last layer has two blocks per group,
      // so it takes two vectors, the even and the odd index. For h = 1, lane 9, layer 2 the index
      // is 8 + 4 + 2 = 14.
      const unsigned want[7] = {2 + h,
                                4 + 2 * h + lane / 8,
                                8 + 4 * h + lane / 4,
                                16 + 8 * h + lane / 2,
                                32 + 16 * h + lane,
                                64 + 32 * h + 2 * lane,
                                65 + 32 * h + 2 * lane};
      for (unsigned layer = 0; layer < 7; layer++) {
        // Skips the 16-entry header, then 224 entries (seven pairs of two 16-entry vectors) per
        // half. Inside a pair the low products come before the values.
        const int16_t* pair = z + 16 + 224 * h + 32 * layer;
        ASSERT_EQ(zeta_mont(want[layer]), pair[16 + lane]) << h << " " << layer << " " << lane;
        ASSERT_EQ(low_product(zeta_mont(want[layer])), pair[lane]) << h << " " << layer;
      }
    }
  }
  for (unsigned lane = 0; lane < 16; lane++) {
    // The last-layer zetas of both halves once more, in another arrangement: four vectors of
    // values from entry 640, then the four matching low-product vectors from entry 704.
    const unsigned want[4] = {64 + 2 * lane, 65 + 2 * lane, 96 + 2 * lane, 97 + 2 * lane};
    for (unsigned m = 0; m < 4; m++) {
      ASSERT_EQ(zeta_mont(want[m]), t[640 + 16 * m + lane]);
      ASSERT_EQ(low_product(zeta_mont(want[m])), t[704 + 16 * m + lane]);
    }
  }
  EXPECT_EQ(-1103, zeta_mont(64));
  EXPECT_EQ(14745, low_product(zeta_mont(2)));

  // Shuffle table: the byte pairs of the set bits in order, then 0xFF; and the worked examples.
  for (unsigned m = 0; m < 256; m++) {
    // Mask 5, for example, selects words 0 and 2 and gives 0, 1, 4, 5 followed by twelve 0xff. An
    // index with its top bit set makes the byte shuffle write zero, so the unused tail is cleared.
    Bytes want;
    for (unsigned i = 0; i < 8; i++) {
      if ((m >> i) & 1) {
        want.push_back(static_cast<uint8_t>(2 * i));
        want.push_back(static_cast<uint8_t>(2 * i + 1));
      }
    }
    want.resize(16, 0xff);
    ASSERT_EQ(want, Bytes(mlkem_reject_shuffle_table[m], mlkem_reject_shuffle_table[m] + 16)) << m;
  }
  const Bytes aa = {2, 3, 6, 7, 10, 11, 14, 15, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(aa, Bytes(mlkem_reject_shuffle_table[0xaa], mlkem_reject_shuffle_table[0xaa] + 16));
}

// The forward transform's values equal the portable transform's, in AVX2 order; the reorder moves
// the portable output to exactly that place.
TEST(MlkemAvx2Kernels, ForwardNttEqualsPortableAfterReordering) {
  ORV_REQUIRE_AVX2();
  std::mt19937_64 rng(1);
  struct Input {
    std::string name;
    MLKEM_POLY p;
  };
  std::vector<Input> inputs = {
      {"zero", filled(0)}, {"all 3328", filled(3328)}, {"all -3328", filled(-3328)}};
  for (int i = 0; i < 20; i++)
    inputs.push_back({"random " + std::to_string(i), random_poly(rng, -3328, 3328)});
  for (int i = 0; i < 5; i++)
    inputs.push_back({"noise " + std::to_string(i), random_poly(rng, -3, 3)});
  for (const Input& in : inputs) {
    MLKEM_POLY portable = in.p, vec = in.p;
    mlkem_forward_ntt(&portable);
    mlkem_avx2_forward_ntt(&vec, kTable);
    // Exact equality, not congruence: a kernel that reduces at other points than the portable code
    // fails here even if its residues are right.
    EXPECT_EQ(0, same(vec, to_avx2_order(portable))) << in.name;
    MLKEM_POLY reordered = portable;
    mlkem_avx2_reorder_from_standard(&reordered);
    EXPECT_EQ(0, std::memcmp(&vec, &reordered, sizeof(vec))) << in.name;
    // The kernel leaves its output unreduced; this bound keeps it well inside 16 bits. For the two
    // constant inputs the exact peak is pinned, so a changed reduction shows up even when it stays
    // within the bound.
    EXPECT_LE(max_abs(vec), 16184) << in.name;
    if (in.name == "all 3328" || in.name == "all -3328") {
      EXPECT_EQ(10044, max_abs(vec)) << in.name;
    }
  }
}

TEST(MlkemAvx2Kernels, TransformOfOneAndBack) {
  ORV_REQUIRE_AVX2();
  MLKEM_POLY p = filled(0);
  p.c[0] = 1;
  mlkem_avx2_forward_ntt(&p, kTable);
  for (size_t v = 0; v < 16; v++) {
    // The constant 1 leaves the residue 1 + 0*X in each of the 128 quadratic factors. Even
    // coefficients sit in even-numbered vectors, so whole vectors are 1 or 0.
    for (size_t l = 0; l < 16; l++) ASSERT_EQ(v % 2 == 0 ? 1 : 0, p.c[16 * v + l]) << v << " " << l;
  }
  mlkem_avx2_inverse_ntt(&p, kTable);
  // The round trip multiplies by 2^16, which is 2285 mod q. The kernel returns the representative
  // 2285 + 3329 = 5614, as its output is not fully reduced.
  EXPECT_EQ(5614, p.c[0]);
  for (size_t i = 1; i < 256; i++) ASSERT_EQ(0, p.c[i]) << i;
  MLKEM_POLY zero = filled(0);
  mlkem_avx2_inverse_ntt(&zero, kTable);
  EXPECT_EQ(0, max_abs(zero));
}

TEST(MlkemAvx2Kernels, InverseNttCongruentWithinBounds) {
  ORV_REQUIRE_AVX2();
  std::mt19937_64 rng(2);
  struct Input {
    std::string name;
    MLKEM_POLY p;  // AVX2 order
    int bound;
  };
  // The full 16-bit range is valid input to the inverse transform, so both ends of it are tried as
  // well as random values.
  std::vector<Input> inputs = {{"all 32767", filled(32767), 988},
                               {"all -32768", filled(-32768), 988}};
  for (int i = 0; i < 20; i++) {
    inputs.push_back({"random " + std::to_string(i), random_poly(rng, -32768, 32767), 14935});
  }
  for (const Input& in : inputs) {
    MLKEM_POLY vec = in.p;
    mlkem_avx2_inverse_ntt(&vec, kTable);
    // The kernel reads AVX2 order and writes standard order, so the input is converted for the
    // reference and the output is compared as it stands.
    expect_congruent(vec, reference_inverse_ntt_times_r(to_standard_order(in.p)), in.name);
    EXPECT_LE(max_abs(vec), in.bound) << in.name;
  }
  // Forward then inverse multiplies by 2^16, position by position in standard order.
  for (int i = 0; i < 5; i++) {
    MLKEM_POLY f = random_poly(rng, -3328, 3328), g = f;
    mlkem_avx2_forward_ntt(&g, kTable);
    mlkem_avx2_inverse_ntt(&g, kTable);
    for (size_t j = 0; j < 256; j++) ASSERT_EQ(modq(int64_t{f.c[j]} * 65536), modq(g.c[j])) << j;
  }
}

// The portable inner product in standard order, reduced, against the AVX2 one.
void check_inner_product(unsigned k, const std::vector<MLKEM_POLY>& a,
                         const std::vector<MLKEM_POLY>& b, const std::string& name) {
  std::vector<MLKEM_POLY> av(k), bv(k);
  alignas(32) int16_t cache_p[4][128], cache_v[4][128];
  for (unsigned i = 0; i < k; i++) {
    av[i] = to_avx2_order(a[i]);
    bv[i] = to_avx2_order(b[i]);
    // Each side builds its cache from b in its own order, one entry per coefficient pair, so 128
    // for each polynomial.
    mlkem_mult_cache(cache_p[i], &b[i]);
    mlkem_avx2_fill_mul_cache(cache_v[i], &bv[i], kTable);
    for (int16_t c : cache_v[i]) ASSERT_LE(std::abs(int{c}), 2496) << name;
  }
  MLKEM_POLY want, got;
  std::memset(&got, 0x55, sizeof(got));  // the result is written in full
  mlkem_ntt_dot(&want, a.data(), b.data(), cache_p, k);
  if (k == 2) mlkem_avx2_inner_product_k2(&got, av.data(), bv.data(), cache_v, kTable);
  if (k == 3) mlkem_avx2_inner_product_k3(&got, av.data(), bv.data(), cache_v, kTable);
  if (k == 4) mlkem_avx2_inner_product_k4(&got, av.data(), bv.data(), cache_v, kTable);
  expect_congruent(to_standard_order(got), want, name);
  // A result coefficient sums 2k products, each allowed 3712 in magnitude. At k = 4 that is 29696,
  // still below 32767, so the sum cannot have wrapped.
  EXPECT_LE(max_abs(got), static_cast<int>(2 * k * 3712)) << name;
}

TEST(MlkemAvx2Kernels, InnerProductsCongruentToPortable) {
  ORV_REQUIRE_AVX2();
  std::mt19937_64 rng(3);
  for (unsigned k : {2u, 3u, 4u}) {
    for (int trial = 0; trial < 10; trial++) {
      std::vector<MLKEM_POLY> a, b;
      for (unsigned i = 0; i < k; i++) {
        // The a operands cover all 12-bit values, not just those below q, because decoding does
        // not reduce them; b covers the full 16-bit range.
        a.push_back(random_poly(rng, 0, 4095));
        b.push_back(random_poly(rng, -32768, 32767));
      }
      check_inner_product(k, a, b, "k=" + std::to_string(k) + " random " + std::to_string(trial));
    }
  }
  // The largest terms: every a 4095 against every b -32768 (and +32767), K = 4.
  for (int16_t bv : {int16_t{-32768}, int16_t{32767}}) {
    check_inner_product(4, std::vector<MLKEM_POLY>(4, filled(4095)),
                        std::vector<MLKEM_POLY>(4, filled(bv)),
                        "k=4 extreme " + std::to_string(bv));
  }
}

// Pair 1 (standard indices 2 and 3) is an odd pair: its cache entry carries the opposite sign.
TEST(MlkemAvx2Kernels, OddPairProduct) {
  ORV_REQUIRE_AVX2();
  // Pair i is multiplied modulo X^2 - gamma_i with gamma_i = 17^(2*bitrev7(i)+1). Pair 0 has gamma
  // 17 and pair 1 has 17^129 = -17 = 3312, because 17^128 is -1 mod q.
  const int64_t gamma1 = pow_mod(17, 2 * bitrev7(1) + 1);
  EXPECT_EQ(modq(-pow_mod(17, 2 * bitrev7(0) + 1)), gamma1);
  const int16_t a2 = 1234, a3 = 4000, b2 = -31000, b3 = 2999;
  for (unsigned k : {2u, 3u, 4u}) {
    std::vector<MLKEM_POLY> a(k, filled(0)), b(k, filled(0));
    // Just the last polynomial of each vector is nonzero, so a kernel that stops one term early
    // returns zero here and fails.
    a[k - 1].c[2] = a2;
    a[k - 1].c[3] = a3;
    b[k - 1].c[2] = b2;
    b[k - 1].c[3] = b3;
    std::vector<MLKEM_POLY> av(k), bv(k);
    alignas(32) int16_t cache[4][128];
    for (unsigned i = 0; i < k; i++) {
      av[i] = to_avx2_order(a[i]);
      bv[i] = to_avx2_order(b[i]);
      mlkem_avx2_fill_mul_cache(cache[i], &bv[i], kTable);
    }
    MLKEM_POLY got;
    if (k == 2) mlkem_avx2_inner_product_k2(&got, av.data(), bv.data(), cache, kTable);
    if (k == 3) mlkem_avx2_inner_product_k3(&got, av.data(), bv.data(), cache, kTable);
    if (k == 4) mlkem_avx2_inner_product_k4(&got, av.data(), bv.data(), cache, kTable);
    MLKEM_POLY s = to_standard_order(got);
    // Schoolbook product of a2 + a3*X and b2 + b3*X, scaled by 2^-16 because the kernels leave one
    // Montgomery factor in the result.
    EXPECT_EQ(modq((int64_t{a2} * b2 + int64_t{a3} * b3 % MLKEM_Q * gamma1) % MLKEM_Q * kRInv),
              modq(s.c[2]));
    EXPECT_EQ(modq((int64_t{a2} * b3 + int64_t{a3} * b2) % MLKEM_Q * kRInv), modq(s.c[3]));
    for (size_t i = 0; i < 256; i++) {
      if (i != 2 && i != 3) {
        // Exactly zero, not merely a multiple of q, so a product leaking into another lane is
        // caught.
        ASSERT_EQ(0, s.c[i]) << "k=" << k << " index " << i;
      }
    }
  }
}

// Both coefficient-wise routines over all 65,536 inputs, against the portable forms.
TEST(MlkemAvx2Kernels, ReductionAndMontgomeryOverEverySixteenBitValue) {
  ORV_REQUIRE_AVX2();
  // 256 polynomials of 256 consecutive values each cover -32768 to 32767 once.
  for (int base = -32768; base < 32768; base += 256) {
    MLKEM_POLY in;
    for (int i = 0; i < 256; i++) in.c[i] = static_cast<int16_t>(base + i);
    MLKEM_POLY rp = in, rv = in, mp = in, mv = in;
    mlkem_poly_canonical(&rp);
    mlkem_avx2_barrett_reduce(&rv, kTable);
    mlkem_poly_mont_scale(&mp);
    mlkem_avx2_to_montgomery(&mv, kTable);
    for (int i = 0; i < 256; i++) {
      ASSERT_EQ(rp.c[i], rv.c[i]) << base + i;
      // Reduction must give the one representative in [0, q). The Montgomery conversion below has
      // to match the portable representative exactly but may be negative.
      ASSERT_EQ(modq(base + i), rv.c[i]) << base + i;
      ASSERT_EQ(mp.c[i], mv.c[i]) << base + i;
      ASSERT_LE(std::abs(int{mv.c[i]}), 2341) << base + i;
    }
  }
  struct Example {
    int16_t in, reduced, montgomery;
  };
  // Worked values at the edges. 1 becomes 2285 - 3329 = -1044, 3329 becomes 0 in both columns, and
  // 1665 * 2285 is 2807 mod q, returned as -522.
  const Example examples[] = {{-32768, 522, 988}, {32767, 2806, 56}, {-1, 3328, 1044},
                              {1, 1, -1044},      {3329, 0, 0},      {1665, 1665, -522}};
  for (const Example& e : examples) {
    MLKEM_POLY r = filled(e.in), m = filled(e.in);
    mlkem_avx2_barrett_reduce(&r, kTable);
    mlkem_avx2_to_montgomery(&m, kTable);
    EXPECT_EQ(e.reduced, r.c[255]) << e.in;
    EXPECT_EQ(e.montgomery, m.c[0]) << e.in;
  }
}

TEST(MlkemAvx2Kernels, Codec12AgainstPortable) {
  ORV_REQUIRE_AVX2();
  std::mt19937_64 rng(4);
  // 384 bytes hold 256 coefficients of 12 bits. All-ones input gives 4095 everywhere, which shows
  // that decoding leaves values of q and above alone.
  std::vector<Bytes> inputs = {Bytes(384, 0xff), Bytes(384, 0)};
  for (int i = 0; i < 20; i++) {
    Bytes b(384);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    inputs.push_back(b);
  }
  for (size_t n = 0; n < inputs.size(); n++) {
    const Bytes& bytes = inputs[n];
    MLKEM_POLY portable, vec;
    mlkem_poly_decode12(&portable, bytes.data());
    mlkem_avx2_decode12(&vec, bytes.data(), kTable);
    ASSERT_EQ(0, same(vec, to_avx2_order(portable))) << "input " << n;
    if (n == 0) {
      EXPECT_EQ(4095, max_abs(vec));
      EXPECT_EQ(4095, vec.c[77]);
    }
    // Eight marker bytes after the output reveal a store that runs past 384 bytes. The round trip
    // restores arbitrary bytes, including coefficients of q and above, since encoding just packs
    // 12 bits.
    Bytes again(384 + 8, 0xa5);
    mlkem_avx2_encode12(again.data(), &vec, kTable);
    EXPECT_EQ(bytes, Bytes(again.begin(), again.begin() + 384)) << "input " << n;
    EXPECT_EQ(Bytes(8, 0xa5), Bytes(again.begin() + 384, again.end())) << "input " << n;
  }
  // Encoding a reduced polynomial gives the portable bytes.
  MLKEM_POLY p = random_poly(rng, 0, MLKEM_Q - 1), pv = to_avx2_order(p);
  uint8_t want[384], got[384];
  mlkem_poly_encode12(want, &p);
  mlkem_avx2_encode12(got, &pv, kTable);
  EXPECT_EQ(0, std::memcmp(want, got, 384));
}

// A buffer whose readable memory ends exactly 4 bytes past its length (a guard page follows).
class GuardedBuffer {
 public:
  explicit GuardedBuffer(const Bytes& data) {
    // Rounds data plus 4 bytes up to whole pages and adds one for the guard. With 4096-byte pages,
    // 504 bytes of data take two pages and start at offset 3588, so the 4 spare bytes end exactly
    // at 4096 and a read beyond them faults.
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t pages = (data.size() + 4 + page_ - 1) / page_ + 1;
    base_ = static_cast<uint8_t*>(
        mmap(nullptr, pages * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    size_ = pages * page_;
    mprotect(base_ + size_ - page_, page_, PROT_NONE);
    start_ = base_ + size_ - page_ - data.size() - 4;
    std::memcpy(start_, data.data(), data.size());
    std::memset(start_ + data.size(), 0x00, 4);
  }
  ~GuardedBuffer() { munmap(base_, size_); }
  const uint8_t* data() const { return start_; }

 private:
  size_t page_ = 0, size_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* start_ = nullptr;
};

TEST(MlkemAvx2Kernels, RejectionSamplerMatchesPortableLoop) {
  ORV_REQUIRE_AVX2();
  std::mt19937_64 rng(5);
  struct Case {
    std::string name;
    Bytes buf;
    size_t want_count;  // 0 means "whatever the portable loop gives"
  };
  // Three bytes give two 12-bit candidates, so 384 zero bytes are just enough for 256 coefficients
  // and 372 bytes yield 248. 0xFF bytes give 4095, which is rejected each time.
  std::vector<Case> cases = {{"all zero", Bytes(504, 0), 256},
                             {"all zero, exactly 384 bytes", Bytes(384, 0), 256},
                             {"all zero, 372 bytes", Bytes(372, 0), 248},
                             {"all 0xFF", Bytes(504, 0xff), 0}};
  // 3328 accepted, 3329 rejected: groups 00 0D D0 (3328, 3328) and 01 1D D0 (3329, 3329).
  Bytes edges;
  // 42 rounds of 12 bytes make 504. The first two groups run through all four accept/reject
  // combinations while the last two stay fixed, so several different shuffle masks are used.
  for (int i = 0; i < 42; i++) {
    const uint8_t g[2][3] = {{0x00, 0x0d, 0xd0}, {0x01, 0x1d, 0xd0}};
    edges.insert(edges.end(), g[i % 2], g[i % 2] + 3);
    edges.insert(edges.end(), g[(i / 2) % 2], g[(i / 2) % 2] + 3);
    edges.insert(edges.end(), g[0], g[0] + 3);
    edges.insert(edges.end(), g[1], g[1] + 3);
  }
  cases.push_back({"3328 and 3329", edges, 0});
  // 31 steps of eight zeros and one of seven reach 255; the next step accepts eight values, of
  // which only the first (7) is kept.
  Bytes crossing(31 * 12, 0);
  // The last group, 00 F0 FF, decodes to 0 and 4095, so seven of the eight candidates pass and the
  // count goes from 248 to 255.
  const Bytes seven = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0xff};
  const Bytes eight = {0x07, 0x10, 0x00, 0x09, 0x20, 0x00, 0x0b, 0x30, 0x00, 0x0d, 0x40, 0x00};
  crossing.insert(crossing.end(), seven.begin(), seven.end());
  crossing.insert(crossing.end(), eight.begin(), eight.end());
  // The filler decodes to 0x111 = 273, which would be accepted, so a sampler that carries on after
  // 256 has values to write.
  crossing.resize(504, 0x11);
  cases.push_back({"crossing 256", crossing, 256});
  for (int i = 0; i < 30; i++) {
    // 168 bytes is one SHAKE128 block and gives at most 112 coefficients, so those runs always end
    // short; 504 bytes is three blocks.
    Bytes b(i % 2 ? 168 : 504);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    cases.push_back({"random " + std::to_string(i), b, 0});
  }
  for (const Case& c : cases) {
    GuardedBuffer guarded(c.buf);
    MLKEM_POLY want, got;
    // Both outputs start from the same pattern, so the whole-struct comparison below also covers
    // the slots after the count.
    std::memset(&want, 0x7f, sizeof(want));
    std::memset(&got, 0x7f, sizeof(got));
    size_t n_want = mlkem_sample_ntt_from(&want, 0, c.buf.data(), c.buf.size());
    size_t n_got =
        mlkem_avx2_reject_sample(got.c, guarded.data(), c.buf.size(), mlkem_reject_shuffle_table);
    ASSERT_EQ(n_want, n_got) << c.name;
    // A want_count of 0 normally means no fixed expectation; the all-0xFF case is named here
    // because zero is its real answer.
    if (c.want_count != 0 || c.name == "all 0xFF") {
      EXPECT_EQ(c.want_count, n_got) << c.name;
    }
    // Equal coefficients, and positions at or after the count untouched.
    EXPECT_EQ(0, std::memcmp(&want, &got, sizeof(got))) << c.name;
  }
  EXPECT_EQ(7, [&] {
    GuardedBuffer guarded(crossing);
    MLKEM_POLY p;
    mlkem_avx2_reject_sample(p.c, guarded.data(), crossing.size(), mlkem_reject_shuffle_table);
    return int{p.c[255]};
  }());
}

// Each run of the path matrix names in ORV_MLKEM_EXPECT the path (and so the four-lane Keccak
// kernel) the dispatcher must take; without it the dispatcher must follow the AVX2 bit.
TEST(MlkemPathChoice, DispatcherTakesTheExpectedPath) {
  const char* expect = std::getenv("ORV_MLKEM_EXPECT");
  // An empty variable counts as unset.
  std::string want =
      expect != nullptr && *expect != '\0' ? expect : (cap_avx2() ? "avx2" : "portable");
  if (want == "avx2" && !cap_avx2())
    GTEST_SKIP() << "processor lacks AVX2: cannot take the AVX2 path";
  EXPECT_EQ(want == "avx2" ? MlkemPath::kAvx2 : MlkemPath::kPortable, mlkem_select_path());
  const MLKEM_PARAMS& set = kMlkem768Params;
  Bytes seed(64, 0x42), ek(set.ek_bytes), dk(set.dk_bytes), ct(set.ct_bytes), ss(32), ss2(32);
  size_t ek_len = ek.size(), dk_len = dk.size(), ct_len = ct.size(), ss_len = 32;
  ASSERT_EQ(0, mlkem_keygen_deterministic_checked(set, ek.data(), &ek_len, dk.data(), &dk_len,
                                                  seed.data()));
  // Must come before the comparisons below, since comparing a std::string with a null pointer is
  // undefined.
  ASSERT_NE(nullptr, mlkem_last_path());
  EXPECT_EQ(want, mlkem_last_path()) << "key generation";
  EXPECT_STREQ(want == "avx2" ? "avx2" : "scalar", keccak_x4_last_kernel());
  ASSERT_EQ(0, mlkem_encaps_checked(set, ct.data(), &ct_len, ss.data(), &ss_len, ek.data()));
  EXPECT_EQ(want, mlkem_last_path()) << "encapsulation";
  ASSERT_EQ(0, mlkem_decaps_checked(set, ss2.data(), &ss_len, ct.data(), dk.data()));
  EXPECT_EQ(want, mlkem_last_path()) << "decapsulation";
  EXPECT_EQ(ss, ss2);
  // An explicit AVX2 request on a processor without it runs the portable path.
  mlkem_keygen_from_seed(set, MlkemPath::kAvx2, ek.data(), dk.data(), seed.data());
  // The explicit request replaces the recorded path, so the checks on the dispatcher have to come
  // before it.
  EXPECT_STREQ(cap_avx2() ? "avx2" : "portable", mlkem_last_path());
  std::printf("ML-KEM path: %s\n", want.c_str());
}

// Chained key generation, encapsulation and decapsulation (valid and flipped ciphertext) from
// SHAKE128 of a counter, hashed with SHA3-256: the digest is the same through the dispatcher and
// through each explicit path.
TEST(MlkemPathChoice, CrossPathCorpus) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kRuns = 100;  // the instrumented tree checks memory use, not coverage of inputs
#else
  constexpr int kRuns = 1000;
#endif
  struct Set {
    const char* name;
    const MLKEM_PARAMS* params;
  };
  const Set sets[] = {
      {"512", &kMlkem512Params}, {"768", &kMlkem768Params}, {"1024", &kMlkem1024Params}};
  // The values index digests, and the loop below has to visit kPortable before kAvx2 because the
  // fallback copies digests[1].
  enum class Via { kDispatcher, kPortable, kAvx2 };
  for (const Set& s : sets) {
    const MLKEM_PARAMS& set = *s.params;
    Bytes digests[3];
    for (Via via : {Via::kDispatcher, Via::kPortable, Via::kAvx2}) {
      // Without AVX2 an explicit AVX2 request runs the portable path: nothing new to compare.
      if (via == Via::kAvx2 && !cap_avx2()) {
        digests[2] = digests[1];
        continue;
      }
      KECCAK1600_CTX hash;
      sha3_init(&hash, 256);
      Bytes ek(set.ek_bytes), dk(set.dk_bytes), ct(set.ct_bytes), ss(32), ss_valid(32), ss_flip(32);
      for (uint32_t i = 0; i < kRuns; i++) {
        // The input depends on the parameter set and the run number but not on the path, so all
        // three passes work on the same material.
        uint8_t counter[5] = {static_cast<uint8_t>(set.k), static_cast<uint8_t>(i),
                              static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16),
                              static_cast<uint8_t>(i >> 24)};
        // 64 bytes of key generation seed, 32 bytes of encapsulation message and 2 bytes that
        // choose the ciphertext bit to flip.
        uint8_t material[64 + 32 + 2];
        KECCAK1600_CTX x;
        shake_ctx_init(&x, SHAKE128_BLOCKSIZE);
        sha3_ctx_absorb(&x, counter, sizeof(counter));
        sha3_ctx_squeeze(material, &x, sizeof(material));
        const uint8_t* seed = material;
        const uint8_t* m = material + 64;
        size_t flip = (material[96] | (material[97] << 8)) % (8 * set.ct_bytes);
        if (via == Via::kDispatcher) {
          size_t ek_len = ek.size(), dk_len = dk.size(), ct_len = ct.size(), ss_len = 32;
          ASSERT_EQ(0, mlkem_keygen_deterministic_checked(set, ek.data(), &ek_len, dk.data(),
                                                          &dk_len, seed));
          ASSERT_EQ(0, mlkem_encaps_deterministic_checked(set, ct.data(), &ct_len, ss.data(),
                                                          &ss_len, ek.data(), m));
          ASSERT_EQ(0, mlkem_decaps_checked(set, ss_valid.data(), &ss_len, ct.data(), dk.data()));
          ct[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
          // Decapsulating an altered ciphertext still reports success: ML-KEM rejects implicitly
          // by returning a different secret. That is why the status must be 0 here and the secrets
          // are compared below.
          ASSERT_EQ(0, mlkem_decaps_checked(set, ss_flip.data(), &ss_len, ct.data(), dk.data()));
        } else {
          MlkemPath path = via == Via::kAvx2 ? MlkemPath::kAvx2 : MlkemPath::kPortable;
          mlkem_keygen_from_seed(set, path, ek.data(), dk.data(), seed);
          ASSERT_EQ(0, mlkem_encaps_deterministic(set, path, ct.data(), ss.data(), ek.data(), m));
          ASSERT_EQ(0, mlkem_decaps(set, path, ss_valid.data(), ct.data(), dk.data()));
          ct[flip / 8] ^= static_cast<uint8_t>(1u << (flip % 8));
          ASSERT_EQ(0, mlkem_decaps(set, path, ss_flip.data(), ct.data(), dk.data()));
        }
        ASSERT_EQ(ss, ss_valid) << s.name << " run " << i;
        ASSERT_NE(ss, ss_flip) << s.name << " run " << i;
        // ct is absorbed in its flipped state. The order and the full length of each buffer go
        // into the digest, so a single differing byte on any path changes it.
        for (const Bytes* out : {&ek, &dk, &ct, &ss, &ss_valid, &ss_flip}) {
          sha3_ctx_absorb(&hash, out->data(), out->size());
        }
      }
      digests[static_cast<int>(via)].resize(32);
      sha3_final(digests[static_cast<int>(via)].data(), &hash);
    }
    EXPECT_EQ(digests[1], digests[0]) << "ML-KEM-" << s.name << ": dispatcher against portable";
    EXPECT_EQ(digests[1], digests[2]) << "ML-KEM-" << s.name << ": AVX2 against portable";
  }
  // Skipping comes last so that the dispatcher has already been compared with the portable path;
  // the skip just records that no AVX2 code was covered.
  if (!cap_avx2()) GTEST_SKIP() << "processor lacks AVX2: the AVX2 row ran the portable path";
}

}  // namespace
}  // namespace orv_lc
