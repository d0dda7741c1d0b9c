// The P-256 method against independent references: field and order products against OpenSSL's
// big numbers, the inversions against Fermat, every point routine and multiplication against the
// test-only generic group of the curve (compared in affine form), the built-in generator table
// entry by entry, the MULX/ADX forms against their plain twins and the AVX2 lookups against the
// SSE2 ones bit for bit, and the path each capability row takes.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fipsmodule/cpucap/internal.hpp"
#include "fipsmodule/ec/ec_test_util.hpp"
#include "fipsmodule/ec/p256-nistz.hpp"
#include "internal/err.hpp"

// OpenSSL's headers after ours: they define macros (BN_ULONG, ...) that our headers use as names.
#include <openssl/bn.h>

namespace orv_lc {
namespace {

using W = std::array<uint64_t, 4>;

// What this processor itself reports, before any OPENSSL_ia32cap override: the twin tests call
// the MULX and AVX2 forms directly whenever the hardware has them.
uint32_t hardware_word(int i) {
  uint32_t w[4];
  cpu_capability_compute(cpu_read_cpuid(), w);
  return w[i];
}
bool hw_mulx() { return (hardware_word(2) & 0x80100) == 0x80100; }
bool hw_avx2() { return (hardware_word(2) & 0x20) == 0x20; }

const W kP = {p256_field_p[0], p256_field_p[1], p256_field_p[2], p256_field_p[3]};
const W kN = {p256_order_n[0], p256_order_n[1], p256_order_n[2], p256_order_n[3]};

W sub1(W a) {
  for (auto& w : a) {
    if (w-- != 0) break;
  }
  return a;
}
W add1(W a) {
  for (auto& w : a) {
    if (++w != 0) break;
  }
  return a;
}
W low_ones(int bits) {
  W a{};
  for (int i = 0; i < bits; i++) a[i / 64] |= uint64_t{1} << (i % 64);
  return a;
}

// Reduced carry-edge values of the field (or order) and random ones.
std::vector<W> reduced_inputs(const W& m, std::mt19937_64& rng) {
  std::vector<W> v = {
      W{},           W{1, 0, 0, 0}, sub1(m),       sub1(sub1(m)),         low_ones(64),
      low_ones(128), low_ones(192), low_ones(255), W{~0ull, 0, ~0ull, 0}, W{0, ~0ull, 0, 1}};
  for (int i = 0; i < 24; i++) {
    W r = {rng(), rng(), rng(), rng() >> 1};
    v.push_back(r);
  }
  return v;
}

// The same plus unreduced ones (m itself, all-ones words): the twins must agree even there.
std::vector<W> twin_inputs(const W& m, std::mt19937_64& rng) {
  std::vector<W> v = reduced_inputs(m, rng);
  v.push_back(m);
  v.push_back(add1(m));
  v.push_back(low_ones(256));
  v.push_back(W{~0ull, ~0ull, ~0ull, 0});
  return v;
}

// ---- OpenSSL big numbers as the arithmetic reference --------------------------------------

struct Bn {
  BIGNUM* b = BN_new();
  Bn() = default;
  explicit Bn(const W& w) {
    uint8_t be[32];
    for (int i = 0; i < 32; i++) be[31 - i] = static_cast<uint8_t>(w[i / 8] >> (8 * (i % 8)));
    BN_bin2bn(be, 32, b);
  }
  ~Bn() { BN_free(b); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  W words() const {
    uint8_t be[32];
    EXPECT_EQ(BN_bn2binpad(b, be, 32), 32);
    W w{};
    for (int i = 0; i < 32; i++) w[i / 8] |= static_cast<uint64_t>(be[31 - i]) << (8 * (i % 8));
    return w;
  }
};

struct BnCtx {
  ::BN_CTX* c = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(c); }
};

// a * b * 2^-256 mod m.
W mont_ref(const W& a, const W& b, const W& m) {
  BnCtx ctx;
  Bn A(a), B(b), M(m), r, rinv, two256;
  BN_set_bit(two256.b, 256);
  BN_mod_inverse(rinv.b, two256.b, M.b, ctx.c);
  BN_mod_mul(r.b, A.b, B.b, M.b, ctx.c);
  BN_mod_mul(r.b, r.b, rinv.b, M.b, ctx.c);
  return r.words();
}

// a^e mod m, and the same with an exponent given as a BIGNUM expression.
W pow_ref(const W& a, const W& m, const Bn& e) {
  BnCtx ctx;
  Bn A(a), M(m), r;
  BN_mod_exp(r.b, A.b, e.b, M.b, ctx.c);
  return r.words();
}

// x * 2^(k) mod m (k may be negative).
W scale_ref(const W& x, int k, const W& m) {
  BnCtx ctx;
  Bn X(x), M(m), f, two, r;
  BN_set_word(two.b, 2);
  BN_set_word(f.b, static_cast<BN_ULONG>(k < 0 ? -k : k));
  BN_mod_exp(f.b, two.b, f.b, M.b, ctx.c);
  if (k < 0) BN_mod_inverse(f.b, f.b, M.b, ctx.c);
  BN_mod_mul(r.b, X.b, f.b, M.b, ctx.c);
  return r.words();
}

W to_w(const uint64_t* p) { return W{p[0], p[1], p[2], p[3]}; }

// ---- the generic group of the curve as the point reference --------------------------------

struct Oracle {
  EC_GROUP* g = ec_group_new_generic_for_testing(kNidP256);
  ~Oracle() { ec_group_free(g); }
};

EC_SCALAR scalar_of(const W& w) {
  EC_SCALAR s;
  std::memset(&s, 0, sizeof(s));
  std::memcpy(s.words, w.data(), 32);
  return s;
}

W mod_n(const W& k) {
  BnCtx ctx;
  Bn K(k), N(kN), r;
  BN_nnmod(r.b, K.b, N.b, ctx.c);
  return r.words();
}

// k G and k P on the generic group, with any 256-bit k.
EC_JACOBIAN_POINT oracle_mul(const Oracle& o, const EC_JACOBIAN_POINT* p, const W& k) {
  EC_SCALAR s = scalar_of(mod_n(k));
  EC_JACOBIAN_POINT r;
  if (p == nullptr) {
    ec_mont_mul_base(o.g, &r, &s);
  } else {
    ec_mont_mul(o.g, &r, p, &s);
  }
  return r;
}

// The same point: both at infinity, or equal affine coordinates.
bool same_point(const Oracle& o, const EC_JACOBIAN_POINT& a, const EC_JACOBIAN_POINT& b) {
  return ec_jacobian_equal(o.g, &a, &b) == 1;
}

EC_JACOBIAN_POINT from12(const uint64_t* w) {
  EC_JACOBIAN_POINT p;
  std::memset(&p, 0, sizeof(p));
  ec_jacobian_words_scatter(p.X.words, p.Y.words, p.Z.words, w, 4);
  return p;
}
std::array<uint64_t, 12> to12(const EC_JACOBIAN_POINT& p) {
  std::array<uint64_t, 12> w;
  ec_jacobian_words_gather(w.data(), p.X.words, p.Y.words, p.Z.words, 4);
  return w;
}

// A point with a Z other than one: k G from the generic group, then scaled by z.
std::array<uint64_t, 12> rescaled(const EC_JACOBIAN_POINT& p, const W& z) {
  std::array<uint64_t, 12> w = to12(p);
  uint64_t z2[4], z3[4];
  p256_field_mul_mont_plain(z2, z.data(), z.data());
  p256_field_mul_mont_plain(z3, z2, z.data());
  p256_field_mul_mont_plain(w.data(), w.data(), z2);
  p256_field_mul_mont_plain(w.data() + 4, w.data() + 4, z3);
  p256_field_mul_mont_plain(w.data() + 8, w.data() + 8, z.data());
  return w;
}

// ---- field and order arithmetic -------------------------------------------------------------

TEST(P256Field, ProductsMatchBigNumbers) {
  std::mt19937_64 rng(1);
  std::vector<W> in = reduced_inputs(kP, rng);
  for (size_t i = 0; i < in.size(); i++) {
    const W& a = in[i];
    const W& b = in[(i * 7 + 3) % in.size()];
    W r;
    p256_field_mul_mont(r.data(), a.data(), b.data());
    EXPECT_EQ(r, mont_ref(a, b, kP)) << i;
    p256_field_sqr_mont(r.data(), a.data());
    EXPECT_EQ(r, mont_ref(a, a, kP)) << i;
    p256_field_neg(r.data(), a.data());
    BnCtx ctx;
    Bn A(a), P(kP), want;
    BN_mod_sub(want.b, P.b, A.b, P.b, ctx.c);
    EXPECT_EQ(r, want.words()) << i;
  }
  // Multiplying by one leaves x; by the plain 1 takes x out of Montgomery form.
  W x = in.back(), r, plain_one = {1, 0, 0, 0};
  p256_field_mul_mont(r.data(), x.data(), p256_felem_one);
  EXPECT_EQ(r, x);
  p256_field_mul_mont(r.data(), x.data(), plain_one.data());
  EXPECT_EQ(r, scale_ref(x, -256, kP));
  p256_field_neg(r.data(), plain_one.data());
  EXPECT_EQ(r, sub1(kP));
}

TEST(P256Order, ProductsMatchBigNumbers) {
  std::mt19937_64 rng(2);
  std::vector<W> in = reduced_inputs(kN, rng);
  for (size_t i = 0; i < in.size(); i++) {
    const W& a = in[i];
    const W& b = in[(i * 5 + 1) % in.size()];
    W r;
    p256_order_mul_mont(r.data(), a.data(), b.data());
    EXPECT_EQ(r, mont_ref(a, b, kN)) << i;
    W sq;
    p256_order_sqr_mont_n(sq.data(), a.data(), 1);
    EXPECT_EQ(sq, mont_ref(a, a, kN)) << i;
    // Five squarings: a^32 2^-(31 * 256).
    p256_order_sqr_mont_n(r.data(), a.data(), 5);
    Bn e;
    BN_set_word(e.b, 32);
    EXPECT_EQ(r, scale_ref(pow_ref(a, kN, e), -31 * 256, kN)) << i;
  }
}

// Every MULX/ADX routine equals its plain twin bit for bit, on reduced, carry-edge and unreduced
// inputs.
TEST(P256Twins, MulxEqualsPlain) {
  if (!hw_mulx()) GTEST_SKIP() << "this processor lacks BMI2 or ADX";
  std::mt19937_64 rng(3);
  for (const W* m : {&kP, &kN}) {
    std::vector<W> in = twin_inputs(*m, rng);
    for (const W& a : in) {
      for (const W& b : in) {
        W x, y;
        if (m == &kP) {
          p256_field_mul_mont_plain(x.data(), a.data(), b.data());
          p256_field_mul_mont_mulx(y.data(), a.data(), b.data());
        } else {
          p256_order_mul_mont_plain(x.data(), a.data(), b.data());
          p256_order_mul_mont_mulx(y.data(), a.data(), b.data());
        }
        ASSERT_EQ(x, y);
      }
      W x, y;
      if (m == &kP) {
        p256_field_sqr_mont_plain(x.data(), a.data());
        p256_field_sqr_mont_mulx(y.data(), a.data());
      } else {
        p256_order_sqr_mont_n_plain(x.data(), a.data(), 3);
        p256_order_sqr_mont_n_mulx(y.data(), a.data(), 3);
      }
      ASSERT_EQ(x, y);
    }
  }
  // Point routines and k P, on finite points, infinity and equal and opposite pairs.
  Oracle o;
  EC_JACOBIAN_POINT g = o.g->generator.raw;
  auto p = rescaled(oracle_mul(o, &g, W{12345}), W{7, 0, 0, 0});
  auto q = rescaled(oracle_mul(o, &g, W{999}), W{3, 1, 4, 1});
  auto neg_p = p;
  p256_field_neg(neg_p.data() + 4, p.data() + 4);
  std::array<uint64_t, 12> inf{};
  std::array<std::array<uint64_t, 12>, 4> pts = {p, q, neg_p, inf};
  for (const auto& a : pts) {
    std::array<uint64_t, 12> x, y;
    p256_point_double_asm_plain(x.data(), a.data());
    p256_point_double_asm_mulx(y.data(), a.data());
    EXPECT_EQ(x, y);
    for (const auto& b : pts) {
      p256_point_add_asm_plain(x.data(), a.data(), b.data());
      p256_point_add_asm_mulx(y.data(), a.data(), b.data());
      EXPECT_EQ(x, y);
      uint64_t aff[8];
      std::memcpy(aff, &p256_base_point_table[3][17][0], sizeof(aff));
      p256_point_add_affine_asm_plain(x.data(), a.data(), aff);
      p256_point_add_affine_asm_mulx(y.data(), a.data(), aff);
      EXPECT_EQ(x, y);
    }
  }
  std::vector<W> scalars = {W{},           kN,
                            add1(kN),      sub1(kN),
                            low_ones(256), W{0, 0, 0, 1ull << 63},
                            low_ones(255), W{rng(), rng(), rng(), rng()}};
  for (const W& k : scalars) {
    std::array<uint64_t, 12> x, y;
    p256_jacobian_scalar_mul_plain(x.data(), k.data(), q.data());
    p256_jacobian_scalar_mul_mulx(y.data(), k.data(), q.data());
    EXPECT_EQ(x, y);
  }
}

// ---- lookups --------------------------------------------------------------------------------

TEST(P256Select, EveryIndexBothForms) {
  alignas(64) uint64_t t5[16 * 12];
  for (int i = 0; i < 16 * 12; i++) t5[i] = 0x0101010101010101ull * static_cast<uint64_t>(i + 1);
  const uint64_t* t7 = &p256_base_point_table[5][0][0];
  for (uint32_t idx = 0; idx <= 17; idx++) {
    uint64_t want[12] = {0}, got[12];
    if (idx >= 1 && idx <= 16) std::memcpy(want, t5 + 12 * (idx - 1), sizeof(want));
    p256_select_w5_sse2(got, t5, idx);
    EXPECT_EQ(0, std::memcmp(got, want, sizeof(want))) << idx;
    if (hw_avx2()) {
      p256_select_w5_avx2(got, t5, idx);
      EXPECT_EQ(0, std::memcmp(got, want, sizeof(want))) << idx;
    }
  }
  for (uint32_t idx : {0u, 1u, 2u, 3u, 4u, 33u, 62u, 63u, 64u, 65u, 0xffffffffu}) {
    uint64_t want[8] = {0}, got[8];
    if (idx >= 1 && idx <= 64) std::memcpy(want, t7 + 8 * (idx - 1), sizeof(want));
    p256_select_w7_sse2(got, t7, idx);
    EXPECT_EQ(0, std::memcmp(got, want, sizeof(want))) << idx;
    if (hw_avx2()) {
      p256_select_w7_avx2(got, t7, idx);
      EXPECT_EQ(0, std::memcmp(got, want, sizeof(want))) << idx;
    }
  }
}

// ---- the generator table --------------------------------------------------------------------

TEST(P256Table, EveryEntryIsItsMultipleOfG) {
  ASSERT_EQ(sizeof(p256_base_point_table), 151552u);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(p256_base_point_table) % 64, 0u);
  Oracle o;
  EC_JACOBIAN_POINT base = o.g->generator.raw;
  std::vector<EC_JACOBIAN_POINT> pts(37 * 64);
  for (int i = 0; i < 37; i++) {
    pts[i * 64] = base;
    for (int j = 1; j < 64; j++) ec_mont_add(o.g, &pts[i * 64 + j], &pts[i * 64 + j - 1], &base);
    for (int d = 0; d < 7; d++) ec_mont_dbl(o.g, &base, &base);
  }
  std::vector<EC_AFFINE_POINT> aff(pts.size());
  ASSERT_TRUE(ec_jacobian_to_affine_batch(o.g, aff.data(), pts.data(), pts.size()));
  for (int i = 0; i < 37; i++) {
    for (int j = 0; j < 64; j++) {
      const uint64_t* e = p256_base_point_table[i][j];
      const EC_AFFINE_POINT& a = aff[i * 64 + j];
      ASSERT_EQ(to_w(e), to_w(a.X.words)) << i << " " << j;
      ASSERT_EQ(to_w(e + 4), to_w(a.Y.words)) << i << " " << j;
    }
  }
}

// ---- point formulas -------------------------------------------------------------------------

TEST(P256Points, AdditionAndDoublingCases) {
  Oracle o;
  EC_JACOBIAN_POINT g = o.g->generator.raw;
  EC_JACOBIAN_POINT P = oracle_mul(o, &g, W{77}), Q = oracle_mul(o, &g, W{1234567});
  auto p = rescaled(P, W{5, 6, 7, 8}), q = rescaled(Q, W{9, 0, 0, 1});
  auto neg_p = p;
  p256_field_neg(neg_p.data() + 4, p.data() + 4);
  std::array<uint64_t, 12> inf{}, r;
  // general sum and doubling
  p256_point_add_asm(r.data(), p.data(), q.data());
  EXPECT_TRUE(same_point(o, from12(r.data()), oracle_mul(o, &g, W{77 + 1234567})));
  p256_point_double_asm(r.data(), p.data());
  EXPECT_TRUE(same_point(o, from12(r.data()), oracle_mul(o, &g, W{154})));
  // P + P doubles (the same coordinates as the doubling); P + (-P) is twelve zero words
  std::array<uint64_t, 12> dbl;
  p256_point_double_asm(dbl.data(), p.data());
  p256_point_add_asm(r.data(), p.data(), p.data());
  EXPECT_EQ(r, dbl);
  p256_point_add_asm(r.data(), p.data(), neg_p.data());
  EXPECT_EQ(r, inf);
  // infinity on either side gives the other input exactly; both give the first
  p256_point_add_asm(r.data(), inf.data(), q.data());
  EXPECT_EQ(r, q);
  p256_point_add_asm(r.data(), q.data(), inf.data());
  EXPECT_EQ(r, q);
  auto inf2 = inf;
  inf2[0] = 5;
  p256_point_add_asm(r.data(), inf2.data(), inf.data());
  EXPECT_EQ(r, inf2);
  p256_point_double_asm(r.data(), inf2.data());
  EXPECT_EQ(W({r[8], r[9], r[10], r[11]}), W{});
  // output aliasing the inputs
  r = p;
  p256_point_add_asm(r.data(), r.data(), q.data());
  EXPECT_TRUE(same_point(o, from12(r.data()), oracle_mul(o, &g, W{77 + 1234567})));
  r = p;
  p256_point_double_asm(r.data(), r.data());
  EXPECT_EQ(r, dbl);
  // mixed addition: infinity + (x, y) = (x, y, one); P + (0, 0) = P
  uint64_t aff[8], zero8[8] = {0};
  std::memcpy(aff, p256_base_point_table[0][12], sizeof(aff));  // 13 G
  p256_point_add_affine_asm(r.data(), inf.data(), aff);
  std::array<uint64_t, 12> want;
  std::memcpy(want.data(), aff, sizeof(aff));
  std::memcpy(want.data() + 8, p256_felem_one, 32);
  EXPECT_EQ(r, want);
  p256_point_add_affine_asm(r.data(), p.data(), zero8);
  EXPECT_EQ(r, p);
  p256_point_add_affine_asm(r.data(), p.data(), aff);
  EXPECT_TRUE(same_point(o, from12(r.data()), oracle_mul(o, &g, W{77 + 13})));
  // the curve-method slots
  EC_JACOBIAN_POINT jr;
  EC_JACOBIAN_POINT jp = from12(p.data()), jq = from12(q.data());
  ecp_nistz256_add(ec_group_p256(), &jr, &jp, &jq);
  EXPECT_TRUE(same_point(o, jr, oracle_mul(o, &g, W{77 + 1234567})));
  ecp_nistz256_dbl(ec_group_p256(), &jr, &jp);
  EXPECT_TRUE(same_point(o, jr, oracle_mul(o, &g, W{154})));
}

// ---- multiplications ------------------------------------------------------------------------

// Scalars at the window, range-halving and reduction borders.
std::vector<W> edge_scalars(std::mt19937_64& rng) {
  W two255 = {0, 0, 0, 1ull << 63};
  std::vector<W> v = {W{},
                      W{1},
                      W{2},
                      W{127},
                      W{128},
                      W{129},
                      kN,
                      add1(kN),
                      sub1(kN),
                      sub1(sub1(kN)),
                      two255,
                      sub1(two255),
                      add1(two255),
                      low_ones(256),
                      W{0, 0, 0, 0x0fffffffffffffff},  // top window 0
                      W{0, 0, 0, 0x8000000000000000},  // top window 8
                      W{0, 0, 0, 0x7fffffffffffffff},
                      W{~0ull, ~0ull, ~0ull, 0x00ffffffffffffff}};
  for (int i = 0; i < 4; i++) v.push_back(mod_n(W{rng(), rng(), rng(), rng()}));
  return v;
}

TEST(P256Mul, ArbitraryPointMatchesGenericGroup) {
  Oracle o;
  const EC_GROUP* g256 = ec_group_p256();
  std::mt19937_64 rng(4);
  EC_JACOBIAN_POINT g = o.g->generator.raw;
  EC_JACOBIAN_POINT P = from12(rescaled(oracle_mul(o, &g, W{0xabcdef}), W{2, 4, 6, 8}).data());
  for (const W& k : edge_scalars(rng)) {
    EC_SCALAR s = scalar_of(k);
    EC_JACOBIAN_POINT r;
    ecp_nistz256_point_mul(g256, &r, &P, &s);
    EXPECT_TRUE(same_point(o, r, oracle_mul(o, &P, k))) << k[3] << " " << k[0];
  }
  // P at infinity (whatever X and Y): Z of the result is zero.
  EC_JACOBIAN_POINT inf = P, r;
  std::memset(inf.Z.words, 0, sizeof(inf.Z.words));
  EC_SCALAR s = scalar_of(W{12345});
  ecp_nistz256_point_mul(g256, &r, &inf, &s);
  EXPECT_TRUE(ec_jacobian_is_infinity(g256, &r));
  // out sharing storage with in
  EC_JACOBIAN_POINT in_out = P;
  ecp_nistz256_point_mul(g256, &in_out, &in_out, &s);
  EXPECT_TRUE(same_point(o, in_out, oracle_mul(o, &P, W{12345})));
}

TEST(P256Mul, GeneratorMatchesGenericGroup) {
  Oracle o;
  const EC_GROUP* g256 = ec_group_p256();
  std::mt19937_64 rng(5);
  for (const W& k : edge_scalars(rng)) {
    EC_SCALAR s = scalar_of(mod_n(k));
    EC_JACOBIAN_POINT r;
    ecp_nistz256_point_mul_base(g256, &r, &s);
    EXPECT_TRUE(same_point(o, r, oracle_mul(o, nullptr, k))) << k[3] << " " << k[0];
  }
  // 1 G is the table's first entry with Z = one.
  EC_SCALAR one = scalar_of(W{1});
  EC_JACOBIAN_POINT r;
  ecp_nistz256_point_mul_base(g256, &r, &one);
  EXPECT_EQ(to_w(r.Z.words), to_w(p256_felem_one));
  EXPECT_EQ(to_w(r.X.words), to_w(p256_base_point_table[0][0]));
}

TEST(P256Mul, PublicDoubleMultiplication) {
  Oracle o;
  const EC_GROUP* g256 = ec_group_p256();
  std::mt19937_64 rng(6);
  EC_JACOBIAN_POINT g = o.g->generator.raw;
  const W c = {0x1234567, 0x89abcdef, 0, 0};  // P = c G
  EC_JACOBIAN_POINT P = from12(rescaled(oracle_mul(o, &g, c), W{3, 3, 3, 3}).data());
  std::vector<W> ks = edge_scalars(rng);
  for (size_t i = 0; i < ks.size(); i++) {
    W gk = mod_n(ks[i]), pk = mod_n(ks[(i + 5) % ks.size()]);
    EC_SCALAR gs = scalar_of(gk), ps = scalar_of(pk);
    EC_JACOBIAN_POINT r, a = oracle_mul(o, nullptr, gk), b = oracle_mul(o, &P, pk), want;
    ec_mont_add(o.g, &want, &a, &b);
    ecp_nistz256_points_mul_public(g256, &r, &gs, &P, &ps);
    EXPECT_TRUE(same_point(o, r, want)) << i;
  }
  // g G = p P: the final addition doubles; g G = -p P: infinity; both scalars zero: infinity.
  BnCtx ctx;
  Bn pk(W{0x5555, 0x1111, 0, 0}), C(c), N(kN), gk, ngk;
  BN_mod_mul(gk.b, pk.b, C.b, N.b, ctx.c);
  BN_sub(ngk.b, N.b, gk.b);
  EC_SCALAR ps = scalar_of(pk.words()), gs = scalar_of(gk.words()), ngs = scalar_of(ngk.words());
  EC_JACOBIAN_POINT r;
  ecp_nistz256_points_mul_public(g256, &r, &gs, &P, &ps);
  W twice = mod_n(W{});
  {
    Bn two, t;
    BN_set_word(two.b, 2);
    BN_mod_mul(t.b, gk.b, two.b, N.b, ctx.c);
    twice = t.words();
  }
  EXPECT_TRUE(same_point(o, r, oracle_mul(o, nullptr, twice)));
  ecp_nistz256_points_mul_public(g256, &r, &ngs, &P, &ps);
  EXPECT_TRUE(ec_jacobian_is_infinity(g256, &r));
  EC_SCALAR zero = scalar_of(W{});
  ecp_nistz256_points_mul_public(g256, &r, &zero, &P, &zero);
  EXPECT_TRUE(ec_jacobian_is_infinity(g256, &r));
}

// ---- inversions -----------------------------------------------------------------------------

TEST(P256Inverse, FieldInversionContract) {
  std::mt19937_64 rng(7);
  Bn pm2(kP);
  BN_sub_word(pm2.b, 2);
  std::vector<W> in = reduced_inputs(kP, rng);
  for (const W& a : in) {
    W r;
    p256_field_inv_mont(r.data(), a.data());
    // a^-1 2^512 by Fermat: a^(p-2) 2^512.
    EXPECT_EQ(r, scale_ref(pow_ref(a, kP, pm2), 512, kP)) << a[0];
    // a + p, where it fits, gives the same.
    BnCtx ctx;
    Bn A(a), P(kP), ap;
    BN_add(ap.b, A.b, P.b);
    if (BN_num_bits(ap.b) <= 256) {
      W r2;
      p256_field_inv_mont(r2.data(), ap.words().data());
      EXPECT_EQ(r2, r);
    }
  }
  W r, one = to_w(p256_felem_one);
  p256_field_inv_mont(r.data(), one.data());
  EXPECT_EQ(r, one);
  p256_field_inv_mont(r.data(), kP.data());
  EXPECT_EQ(r, W{});
  // out may be the input
  W x = in.back(), want;
  p256_field_inv_mont(want.data(), x.data());
  p256_field_inv_mont(x.data(), x.data());
  EXPECT_EQ(x, want);
}

TEST(P256Inverse, OrderInversions) {
  Oracle o;
  const EC_GROUP* g256 = ec_group_p256();
  std::mt19937_64 rng(8);
  for (const W& a : reduced_inputs(kN, rng)) {
    EC_SCALAR s = scalar_of(a), r, want;
    ecp_nistz256_scalar_inv_montgomery(g256, &r, &s);
    ec_scalar_inv_mont(o.g, &want, &s);
    EXPECT_EQ(to_w(r.words), to_w(want.words)) << a[0];
    // The verification inverse: a^-1 2^256 for a plain a, zero refused without an error.
    int ok = ecp_nistz256_scalar_to_montgomery_inv_vartime(g256, &r, &s);
    int ok_generic = ec_scalar_to_montgomery_inv_vartime_generic(o.g, &want, &s);
    EXPECT_EQ(ok, ok_generic);
    if (ok) {
      EXPECT_EQ(to_w(r.words), to_w(want.words)) << a[0];
    }
  }
  EC_SCALAR one = scalar_of(to_w(g256->order.RR.d)), r;  // R^2 mod n
  ec_scalar_from_montgomery(g256, &one, &one);           // R mod n, the Montgomery form of 1
  ecp_nistz256_scalar_inv_montgomery(g256, &r, &one);
  EXPECT_EQ(to_w(r.words), to_w(one.words));
  err_clear_queue();
  EC_SCALAR zero = scalar_of(W{});
  EXPECT_EQ(ecp_nistz256_scalar_to_montgomery_inv_vartime(g256, &r, &zero), 0);
  EXPECT_EQ(err_peek_newest_code(), 0u);
}

TEST(P256Inverse, VariableTimeInverseModuli) {
  std::mt19937_64 rng(9);
  for (const W& a : reduced_inputs(kN, rng)) {
    W r = {7, 7, 7, 7};
    int ok = p256_mod_inverse_vartime(r.data(), a.data(), kN.data());
    if (a == W{}) {
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(r, (W{7, 7, 7, 7}));
      continue;
    }
    ASSERT_EQ(ok, 1);
    BnCtx ctx;
    Bn A(a), N(kN), want;
    BN_mod_inverse(want.b, A.b, N.b, ctx.c);
    EXPECT_EQ(r, want.words());
  }
  W r = {7, 7, 7, 7};
  EXPECT_EQ(p256_mod_inverse_vartime(r.data(), kN.data(), kN.data()), 0);
  EXPECT_EQ(p256_mod_inverse_vartime(r.data(), W{1}.data(), kN.data()), 1);
  EXPECT_EQ(r, W{1});
  EXPECT_EQ(p256_mod_inverse_vartime(r.data(), add1(kN).data(), kN.data()), 1);
  EXPECT_EQ(r, W{1});
  // An odd composite modulus: a factor shared with it has no inverse; others do.
  const W m = {3 * 5 * 7 * 11 * 13, 0, 0, 1};  // odd
  r = {7, 7, 7, 7};
  EXPECT_EQ(p256_mod_inverse_vartime(r.data(), W{21}.data(), W{21 * 1001}.data()), 0);
  EXPECT_EQ(r, (W{7, 7, 7, 7}));
  EXPECT_EQ(p256_mod_inverse_vartime(r.data(), W{2}.data(), m.data()), 1);
  BnCtx ctx;
  Bn two(W{2}), M(m), want;
  BN_mod_inverse(want.b, two.b, M.b, ctx.c);
  EXPECT_EQ(r, want.words());
}

// ---- x-coordinate check ---------------------------------------------------------------------

TEST(P256Method, XCoordinateCheck) {
  Oracle o;
  const EC_GROUP* g256 = ec_group_p256();
  std::mt19937_64 rng(10);
  for (int i = 0; i < 8; i++) {
    W k = mod_n(W{rng(), rng(), rng(), rng()});
    EC_JACOBIAN_POINT P = from12(rescaled(oracle_mul(o, nullptr, k), W{rng(), 1, 2, 3}).data());
    EC_SCALAR x;
    ASSERT_TRUE(ec_get_x_coordinate_as_scalar(o.g, &x, &P));
    EXPECT_EQ(ecp_nistz256_cmp_x_coordinate(g256, &P, &x), 1);
    x.words[0] ^= 1;
    EXPECT_EQ(ecp_nistz256_cmp_x_coordinate(g256, &P, &x), 0);
  }
  EC_JACOBIAN_POINT inf;
  ec_jacobian_set_infinity(&inf);
  EC_SCALAR zero = scalar_of(W{});
  EXPECT_EQ(ecp_nistz256_cmp_x_coordinate(g256, &inf, &zero), 0);
  // affine conversion: only the requested coordinate is written; infinity is refused
  EC_JACOBIAN_POINT P = from12(rescaled(oracle_mul(o, nullptr, W{99}), W{5}).data());
  EC_FELEM x, y, x0, y0;
  std::memset(&x, 0xaa, sizeof(x));
  std::memset(&y, 0xaa, sizeof(y));
  ASSERT_TRUE(ec_mont_get_affine(o.g, &P, &x0, &y0));
  ASSERT_TRUE(ecp_nistz256_get_affine(g256, &P, &x, nullptr));
  EXPECT_EQ(to_w(x.words), to_w(x0.words));
  EXPECT_EQ(x.words[4], 0xaaaaaaaaaaaaaaaaull);
  ASSERT_TRUE(ecp_nistz256_get_affine(g256, &P, nullptr, &y));
  EXPECT_EQ(to_w(y.words), to_w(y0.words));
  err_clear_queue();
  EXPECT_FALSE(ecp_nistz256_get_affine(g256, &inf, &x, &y));
  EXPECT_EQ(err_peek_newest_code(), err_pack(15, 119));
  err_clear_queue();
}

// ---- paths ----------------------------------------------------------------------------------

// The P-256 hooks take the forms the capability words allow, in every row of the matrix (the
// words reflect OPENSSL_ia32cap and, under the emulator, the emulated processor).
TEST(P256Method, PathFollowsCapabilityWords) {
  const EC_GROUP* g256 = ec_group_p256();
  EXPECT_EQ(g256->method, ec_curve_method_p256());
  ec_test::KeyPtr key(ec_key_new());
  ASSERT_TRUE(ec_key_set_group(key.get(), g256));
  ASSERT_TRUE(ec_key_generate(key.get()));
  uint8_t digest[32] = {9};
  ec_test::SigPtr sig(ecdsa_sign_digest(digest, sizeof(digest), key.get()));
  ASSERT_NE(sig, nullptr);
  ASSERT_TRUE(ecdsa_verify_digest(digest, sizeof(digest), sig.get(), key.get()));
  const bool mulx = cpu_has(2, 0x80100), avx2 = cpu_has(2, 0x20), avx = cpu_has(1, 0x10000000);
  ASSERT_NE(p256_last_path(P256Path::kArith), nullptr);
  EXPECT_EQ(std::string(p256_last_path(P256Path::kArith)), mulx ? "mulx" : "plain");
  EXPECT_EQ(std::string(p256_last_path(P256Path::kSelect)), avx2 ? "avx2" : "sse2");
  EXPECT_EQ(std::string(p256_last_path(P256Path::kOrderInverse)), avx ? "vartime" : "generic");
  // A row that names forms it forces (ORV_P256_EXPECT="arith=plain,select=sse2") is held to
  // them, so a row whose override did not take effect fails.
  if (const char* want = std::getenv("ORV_P256_EXPECT")) {
    const std::pair<const char*, P256Path> kinds[] = {{"arith", P256Path::kArith},
                                                      {"select", P256Path::kSelect},
                                                      {"inverse", P256Path::kOrderInverse}};
    std::string list = std::string(want) + ",";
    for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
      std::string item = list.substr(at, comma - at);
      size_t eq = item.find('=');
      ASSERT_NE(eq, std::string::npos) << item;
      bool known = false;
      for (const auto& [name, kind] : kinds) {
        if (item.substr(0, eq) != name) continue;
        known = true;
        EXPECT_EQ(std::string(p256_last_path(kind)), item.substr(eq + 1)) << name;
      }
      EXPECT_TRUE(known) << item;
    }
  }
}

}  // namespace
}  // namespace orv_lc
