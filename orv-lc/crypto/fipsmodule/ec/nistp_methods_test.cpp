// The P-224, P-384 and P-521 curve methods against independent references: field routines
// against OpenSSL's BN, the MULX/ADX forms against their plain twins word for word, the point
// routines and multiplications against the generic group of the same curve (compared in affine
// form), the built-in generator tables entry by entry, and the form each capability row runs.
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fipsmodule/ec/curve_data.hpp"
#include "fipsmodule/ec/ec_test_util.hpp"
#include "fipsmodule/ec/p224.hpp"
#include "fipsmodule/ec/p224_table.hpp"
#include "fipsmodule/ec/p384.hpp"
#include "fipsmodule/ec/p384_table.hpp"
#include "fipsmodule/ec/p521.hpp"
#include "fipsmodule/ec/p521_table.hpp"
#include "internal/err.hpp"

// OpenSSL's headers after ours: they define macros (BN_ULONG, ...) that our headers use as names.
#include <openssl/bn.h>
#include <openssl/err.h>

// The doubling's small-multiple combination k1 u + k2 (p - w) of each field in both forms
// (nistp-x86_64.S).
extern "C" {
void ORV_LC_SYMBOL(p384_lincomb)(uint64_t* z, const uint64_t* u, uint64_t k1, const uint64_t* w,
                                 uint64_t k2);
void ORV_LC_SYMBOL(p521_lincomb)(uint64_t* z, const uint64_t* u, uint64_t k1, const uint64_t* w,
                                 uint64_t k2);
void ORV_LC_SYMBOL(p384_lincomb_mulx)(uint64_t* z, const uint64_t* u, uint64_t k1,
                                      const uint64_t* w, uint64_t k2);
void ORV_LC_SYMBOL(p521_lincomb_mulx)(uint64_t* z, const uint64_t* u, uint64_t k1,
                                      const uint64_t* w, uint64_t k2);
}

namespace orv_lc {
namespace {

// ---- references ------------------------------------------------------------------------------

// BMI2 and ADX as CPUID reports them, whatever the capability words say: the MULX forms are
// called directly only when the processor has both.
bool host_has_mulx() {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & 0x80100u) == 0x80100u;
}

struct BnDel {
  void operator()(::BIGNUM* b) const { BN_free(b); }
};
using Big = std::unique_ptr<::BIGNUM, BnDel>;

struct CtxDel {
  void operator()(::BN_CTX* c) const { BN_CTX_free(c); }
};
::BN_CTX* ctx() {
  static std::unique_ptr<::BN_CTX, CtxDel> c(BN_CTX_new());
  return c.get();
}

Big big_words(const uint64_t* w, size_t n) {
  std::vector<uint8_t> le(8 * n);
  std::memcpy(le.data(), w, le.size());
  return Big(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}
Big big_hex(const char* h) {
  ::BIGNUM* b = nullptr;
  BN_hex2bn(&b, h);
  return Big(b);
}
Big big_u64(uint64_t v) {
  Big b(BN_new());
  BN_set_word(b.get(), v);
  return b;
}
Big big_pow2(int k) {
  Big b(BN_new());
  BN_set_bit(b.get(), k);
  return b;
}
Big big_add(const ::BIGNUM* a, const ::BIGNUM* b) {
  Big r(BN_new());
  BN_add(r.get(), a, b);
  return r;
}
Big big_sub(const ::BIGNUM* a, const ::BIGNUM* b) {
  Big r(BN_new());
  BN_sub(r.get(), a, b);
  return r;
}
Big big_mul(const ::BIGNUM* a, const ::BIGNUM* b) {
  Big r(BN_new());
  BN_mul(r.get(), a, b, ctx());
  return r;
}
Big big_mod(const ::BIGNUM* a, const ::BIGNUM* m) {
  Big r(BN_new());
  BN_nnmod(r.get(), a, m, ctx());
  return r;
}
std::vector<uint64_t> words_of(const ::BIGNUM* b, size_t n) {
  std::vector<uint8_t> le(8 * n);
  EXPECT_GE(BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size())), 0);
  std::vector<uint64_t> w(n);
  std::memcpy(w.data(), le.data(), le.size());
  return w;
}
std::string hex_of(const uint64_t* w, size_t n) {
  std::string s;
  char buf[17];
  for (size_t i = n; i-- > 0;) {
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(w[i]));
    s += buf;
  }
  return s;
}

using Mul = void (*)(uint64_t*, const uint64_t*, const uint64_t*);
using Sqr = void (*)(uint64_t*, const uint64_t*);

// One field: its routines and how its multiplication scales (2^-384 in Montgomery form).
struct Field {
  const char* name;
  size_t n;
  size_t bits;
  const char* p_hex;
  int mont_bits;  // 384 for P-384's Montgomery product, 0 for P-521
  Mul add, sub, mul_plain, mul_mulx;
  Sqr neg, sqr_plain, sqr_mulx, inv;
  int inv_scale_bits;  // the inverse is x^-1 * 2^(this)
};

const Field kP384Field = {"P-384",
                          6,
                          384,
                          "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff"
                          "0000000000000000ffffffff",
                          384,
                          p384_field_add,
                          p384_field_sub,
                          p384_field_mul_mont_plain,
                          p384_field_mul_mont_mulx,
                          p384_field_neg,
                          p384_field_sqr_mont_plain,
                          p384_field_sqr_mont_mulx,
                          p384_field_inv_mont,
                          768};
const Field kP521Field = {"P-521",
                          9,
                          521,
                          "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                          "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                          0,
                          p521_field_add,
                          p521_field_sub,
                          p521_field_mul_plain,
                          p521_field_mul_mulx,
                          p521_field_neg,
                          p521_field_sqr_plain,
                          p521_field_sqr_mulx,
                          p521_field_inv,
                          0};

// Inputs of one field: the carry edges and random values, all below 2^(64 n); `reduced` keeps
// those below p.
std::vector<std::vector<uint64_t>> field_inputs(const Field& f, bool reduced, int random_count) {
  Big p = big_hex(f.p_hex);
  std::vector<Big> v;
  v.push_back(big_u64(0));
  v.push_back(big_u64(1));
  v.push_back(big_sub(p.get(), big_u64(1).get()));
  v.push_back(big_sub(p.get(), big_u64(2).get()));
  v.push_back(big_add(p.get(), big_u64(0).get()));
  for (int k : {63, 64, 128, 192, 256, 320, 383, 384, 448, 512, 520, 521, 575, 576}) {
    v.push_back(big_sub(big_pow2(k).get(), big_u64(1).get()));
    v.push_back(big_pow2(k));
  }
  // Alternating all-ones and zero words.
  std::vector<uint64_t> alt(f.n);
  for (size_t i = 0; i < f.n; i++) alt[i] = i % 2 == 0 ? ~uint64_t{0} : 0;
  v.push_back(big_words(alt.data(), f.n));
  std::mt19937_64 rng(0x384521);
  for (int i = 0; i < random_count; i++) {
    std::vector<uint64_t> w(f.n);
    for (auto& x : w) x = rng();
    Big r = big_words(w.data(), f.n);
    v.push_back(big_mod(r.get(), p.get()));
  }
  std::vector<std::vector<uint64_t>> out;
  for (const Big& b : v) {
    if (BN_num_bits(b.get()) > static_cast<int>(64 * f.n)) continue;
    if (reduced && BN_cmp(b.get(), p.get()) >= 0) continue;
    out.push_back(words_of(b.get(), f.n));
  }
  return out;
}

// ---- field routines --------------------------------------------------------------------------

TEST(NistpField, AgainstBigNumbersAndTwins) {
  const bool mulx = host_has_mulx();
  for (const Field* f : {&kP384Field, &kP521Field}) {
    SCOPED_TRACE(f->name);
    Big p = big_hex(f->p_hex);
    size_t n = f->n;
    // The scale of the product: 2^-mont_bits mod p.
    Big rinv(BN_new());
    BN_mod_inverse(rinv.get(), big_mod(big_pow2(f->mont_bits).get(), p.get()).get(), p.get(),
                   ctx());
    auto check_reduced = [&](const std::vector<uint64_t>& r, const std::string& what) {
      EXPECT_LT(BN_cmp(big_words(r.data(), n).get(), p.get()), 0) << what;
    };
    auto expect_value = [&](const std::vector<uint64_t>& got, const ::BIGNUM* want,
                            const std::string& what) {
      EXPECT_EQ(hex_of(got.data(), n), hex_of(words_of(want, n).data(), n)) << what;
    };
    // Products accept any input below 2^(64 n) whose product the reduction covers:
    std::vector<std::vector<uint64_t>> mul_in = field_inputs(*f, true, 12);
    // reduced values, for P-384 also 2^384 - 1, for P-521 also p (an unreduced zero).
    if (f->n == 6) mul_in.push_back(std::vector<uint64_t>(6, ~uint64_t{0}));
    if (f->n == 9) mul_in.push_back(words_of(p.get(), 9));
    for (const auto& x : mul_in) {
      Big bx = big_words(x.data(), n);
      for (const auto& y : mul_in) {
        Big by = big_words(y.data(), n);
        std::string what = hex_of(x.data(), n) + " * " + hex_of(y.data(), n);
        std::vector<uint64_t> r(n), r2(n);
        f->mul_plain(r.data(), x.data(), y.data());
        Big want = big_mod(big_mul(big_mul(bx.get(), by.get()).get(), rinv.get()).get(), p.get());
        expect_value(r, want.get(), what);
        check_reduced(r, what);
        if (mulx) {
          f->mul_mulx(r2.data(), x.data(), y.data());
          EXPECT_EQ(r, r2) << what;
        }
      }
      std::vector<uint64_t> s(n), s2(n), alias = x;
      f->sqr_plain(s.data(), x.data());
      Big want = big_mod(big_mul(big_mul(bx.get(), bx.get()).get(), rinv.get()).get(), p.get());
      expect_value(s, want.get(), "square " + hex_of(x.data(), n));
      // The output may be the input buffer.
      f->sqr_plain(alias.data(), alias.data());
      EXPECT_EQ(alias, s);
      if (mulx) {
        f->sqr_mulx(s2.data(), x.data());
        EXPECT_EQ(s, s2);
        alias = x;
        f->mul_mulx(alias.data(), alias.data(), x.data());
        EXPECT_EQ(alias, s);
      }
    }
    // Addition, subtraction and negation on reduced inputs.
    std::vector<std::vector<uint64_t>> red = field_inputs(*f, true, 8);
    for (const auto& x : red) {
      Big bx = big_words(x.data(), n);
      for (const auto& y : red) {
        Big by = big_words(y.data(), n);
        std::vector<uint64_t> r(n);
        f->add(r.data(), x.data(), y.data());
        expect_value(r, big_mod(big_add(bx.get(), by.get()).get(), p.get()).get(), "add");
        f->sub(r.data(), x.data(), y.data());
        expect_value(r, big_mod(big_sub(bx.get(), by.get()).get(), p.get()).get(), "sub");
      }
      std::vector<uint64_t> r(n);
      f->neg(r.data(), x.data());
      expect_value(r, big_mod(big_sub(p.get(), bx.get()).get(), p.get()).get(), "neg");
    }
    std::vector<uint64_t> pw = words_of(p.get(), n), r(n);
    f->neg(r.data(), pw.data());  // p counts as zero
    EXPECT_EQ(r, std::vector<uint64_t>(n, 0));
  }
}

// The divstep inversions against Fermat's x^(p-2) on any input words: 0 and p give 0, unreduced inputs
// act as their residue, and P-384's result carries the Montgomery factor 2^768.
TEST(NistpField, InversionContracts) {
  for (const Field* f : {&kP384Field, &kP521Field}) {
    SCOPED_TRACE(f->name);
    Big p = big_hex(f->p_hex);
    size_t n = f->n;
    Big pm2 = big_sub(p.get(), big_u64(2).get());
    Big scale = big_mod(big_pow2(f->inv_scale_bits).get(), p.get());
    std::vector<std::vector<uint64_t>> in = field_inputs(*f, false, 64);
    in.push_back(words_of(big_add(p.get(), big_u64(5).get()).get(), n));
    for (const auto& x : in) {
      Big bx = big_mod(big_words(x.data(), n).get(), p.get());
      Big fermat(BN_new());
      BN_mod_exp(fermat.get(), bx.get(), pm2.get(), p.get(), ctx());
      Big want = big_mod(big_mul(fermat.get(), scale.get()).get(), p.get());
      std::vector<uint64_t> r(n);
      f->inv(r.data(), x.data());
      EXPECT_EQ(hex_of(r.data(), n), hex_of(words_of(want.get(), n).data(), n))
          << "inverse of " << hex_of(x.data(), n);
    }
  }
}

// Values whose every word comes from the carry edges of the kernels (0, 1, the 32-bit halves of
// p's words, all ones, the top bit) or at random, so that word-level carries and borrows meet
// in every combination the few fixed edge values above do not reach: reduced values, and for
// P-384 also values up to 2^384 - 1 as the first factor (x y stays within 2^384 p).
TEST(NistpField, EdgeWordProductsAgainstTwins) {
  const uint64_t kEdgeWords[] = {0,
                                 1,
                                 2,
                                 0x00000000ffffffffull,
                                 0x0000000100000000ull,
                                 0xffffffff00000000ull,
                                 0xffffffff00000001ull,
                                 0x8000000000000000ull,
                                 0xfffffffffffffffeull,
                                 ~uint64_t{0}};
  const bool mulx = host_has_mulx();
  std::mt19937_64 rng(0xed9e);
  for (const Field* f : {&kP384Field, &kP521Field}) {
    SCOPED_TRACE(f->name);
    size_t n = f->n;
    Big p = big_hex(f->p_hex);
    Big rinv(BN_new());
    BN_mod_inverse(rinv.get(), big_mod(big_pow2(f->mont_bits).get(), p.get()).get(), p.get(),
                   ctx());
    auto edge_value = [&](bool reduced) {
      std::vector<uint64_t> w(n);
      for (;;) {
        for (auto& x : w) x = rng() % 3 == 0 ? rng() : kEdgeWords[rng() % std::size(kEdgeWords)];
        if (f->bits % 64 != 0) w[n - 1] &= (uint64_t{1} << (f->bits % 64)) - 1;
        Big b = big_words(w.data(), n);
        if (!reduced || BN_cmp(b.get(), p.get()) < 0) return w;
      }
    };
    for (int it = 0; it < 400; it++) {
      std::vector<uint64_t> x = edge_value(f->n == 9 || it % 2 == 0), y = edge_value(true);
      Big bx = big_words(x.data(), n), by = big_words(y.data(), n);
      std::string what = hex_of(x.data(), n) + " * " + hex_of(y.data(), n);
      Big want = big_mod(big_mul(big_mul(bx.get(), by.get()).get(), rinv.get()).get(), p.get());
      std::vector<uint64_t> r(n), r2(n);
      f->mul_plain(r.data(), x.data(), y.data());
      EXPECT_EQ(hex_of(r.data(), n), hex_of(words_of(want.get(), n).data(), n)) << what;
      if (mulx) {
        f->mul_mulx(r2.data(), x.data(), y.data());
        EXPECT_EQ(r2, r) << what;
      }
      f->sqr_plain(r.data(), y.data());
      want = big_mod(big_mul(big_mul(by.get(), by.get()).get(), rinv.get()).get(), p.get());
      EXPECT_EQ(hex_of(r.data(), n), hex_of(words_of(want.get(), n).data(), n))
          << "square " << hex_of(y.data(), n);
      if (mulx) {
        f->sqr_mulx(r2.data(), y.data());
        EXPECT_EQ(r2, r) << "square " << hex_of(y.data(), n);
      }
      if (f->n == 6) {
        // The sum, the difference and the doubling's combination on reduced edge values.
        std::vector<uint64_t> u = edge_value(true);
        Big bu = big_words(u.data(), n);
        f->add(r.data(), u.data(), y.data());
        EXPECT_EQ(
            hex_of(r.data(), n),
            hex_of(words_of(big_mod(big_add(bu.get(), by.get()).get(), p.get()).get(), n).data(),
                   n));
        f->sub(r.data(), u.data(), y.data());
        EXPECT_EQ(
            hex_of(r.data(), n),
            hex_of(words_of(big_mod(big_sub(bu.get(), by.get()).get(), p.get()).get(), n).data(),
                   n));
        uint64_t k1 = rng() % 17, k2 = rng() % 17;
        Big lc = big_mod(big_add(big_mul(big_u64(k1).get(), bu.get()).get(),
                                 big_mul(big_u64(k2).get(), big_sub(p.get(), by.get()).get()).get())
                             .get(),
                         p.get());
        ORV_LC_SYMBOL(p384_lincomb)(r.data(), u.data(), k1, y.data(), k2);
        EXPECT_EQ(hex_of(r.data(), n), hex_of(words_of(lc.get(), n).data(), n));
        if (mulx) {
          ORV_LC_SYMBOL(p384_lincomb_mulx)(r2.data(), u.data(), k1, y.data(), k2);
          EXPECT_EQ(r2, r);
        }
      }
    }
  }
}

// The one-pass small-multiple combination of both forms against big numbers (so the forms agree
// word for word) for the factors the doubling uses and the largest allowed, on the carry edges (0
// and p - 1, where p - w is p and 1, and sums next to multiples of p) and random reduced values;
// the output may be either input buffer.
TEST(NistpField, SmallMultipleCombinations) {
  using Lincomb = void (*)(uint64_t*, const uint64_t*, uint64_t, const uint64_t*, uint64_t);
  const struct {
    const Field* f;
    Lincomb fn;
    bool mulx;
  } kCases[] = {{&kP384Field, ORV_LC_SYMBOL(p384_lincomb), false},
                {&kP384Field, ORV_LC_SYMBOL(p384_lincomb_mulx), true},
                {&kP521Field, ORV_LC_SYMBOL(p521_lincomb), false},
                {&kP521Field, ORV_LC_SYMBOL(p521_lincomb_mulx), true}};
  const uint64_t kFactors[][2] = {{12, 9}, {4, 1}, {3, 8}, {16, 16}, {0, 1}, {1, 0}};
  for (const auto& c : kCases) {
    if (c.mulx && !host_has_mulx()) continue;
    SCOPED_TRACE(std::string(c.f->name) + (c.mulx ? " MULX" : " plain"));
    size_t n = c.f->n;
    Big p = big_hex(c.f->p_hex);
    std::vector<std::vector<uint64_t>> in = field_inputs(*c.f, true, 16);
    for (const auto& k : kFactors) {
      for (const auto& u : in) {
        for (const auto& w : in) {
          Big want = big_mod(
              big_add(
                  big_mul(big_u64(k[0]).get(), big_words(u.data(), n).get()).get(),
                  big_mul(big_u64(k[1]).get(), big_sub(p.get(), big_words(w.data(), n).get()).get())
                      .get())
                  .get(),
              p.get());
          std::string what = std::to_string(k[0]) + " " + hex_of(u.data(), n) + " + " +
                             std::to_string(k[1]) + " (p - " + hex_of(w.data(), n) + ")";
          std::vector<uint64_t> r(n), ru = u, rw = w;
          c.fn(r.data(), u.data(), k[0], w.data(), k[1]);
          EXPECT_EQ(hex_of(r.data(), n), hex_of(words_of(want.get(), n).data(), n)) << what;
          c.fn(ru.data(), ru.data(), k[0], w.data(), k[1]);
          c.fn(rw.data(), u.data(), k[0], rw.data(), k[1]);
          EXPECT_EQ(ru, r) << what;
          EXPECT_EQ(rw, r) << what;
        }
      }
    }
  }
}

TEST(NistpField, P384ConversionsAndP521Reductions) {
  const bool mulx = host_has_mulx();
  Big p = big_hex(kP384Field.p_hex);
  for (const auto& x : field_inputs(kP384Field, false, 8)) {
    Big bx = big_words(x.data(), 6);
    std::vector<uint64_t> to(6), from(6), back(6), t2(6);
    p384_to_mont_plain(to.data(), x.data());
    Big want = big_mod(big_mul(bx.get(), big_pow2(384).get()).get(), p.get());
    EXPECT_EQ(to, words_of(want.get(), 6)) << hex_of(x.data(), 6);
    p384_from_mont_plain(from.data(), x.data());
    Big rinv(BN_new());
    BN_mod_inverse(rinv.get(), big_mod(big_pow2(384).get(), p.get()).get(), p.get(), ctx());
    want = big_mod(big_mul(bx.get(), rinv.get()).get(), p.get());
    EXPECT_EQ(from, words_of(want.get(), 6)) << hex_of(x.data(), 6);
    p384_from_mont_plain(back.data(), to.data());
    EXPECT_EQ(back, words_of(big_mod(bx.get(), p.get()).get(), 6));
    if (mulx) {
      p384_to_mont_mulx(t2.data(), x.data());
      EXPECT_EQ(t2, to);
      p384_from_mont_mulx(t2.data(), x.data());
      EXPECT_EQ(t2, from);
    }
  }
  EXPECT_EQ(p384_field_is_nonzero(words_of(p.get(), 6).data()), 1u);  // raw words
  const uint64_t zero[6] = {};
  EXPECT_EQ(p384_field_is_nonzero(zero), 0u);

  // P-521: scalars modulo n and coordinates modulo p for any nine words.
  Big n521 = big_words(ec_curve_data::kN_p521, 9);
  Big p521 = big_hex(kP521Field.p_hex);
  std::vector<std::vector<uint64_t>> in = field_inputs(kP521Field, false, 8);
  for (int k : {0, 1, 2, 3}) in.push_back(words_of(big_mul(n521.get(), big_u64(k).get()).get(), 9));
  Big top = big_sub(big_pow2(576).get(), big_u64(1).get());
  BN_div(top.get(), nullptr, top.get(), n521.get(), ctx());
  in.push_back(words_of(big_mul(top.get(), n521.get()).get(), 9));  // largest multiple of n
  for (const auto& x : in) {
    Big bx = big_words(x.data(), 9);
    std::vector<uint64_t> r(9), r2(9);
    p521_scalar_reduce_plain(r.data(), x.data());
    EXPECT_EQ(r, words_of(big_mod(bx.get(), n521.get()).get(), 9)) << hex_of(x.data(), 9);
    if (mulx) {
      p521_scalar_reduce_mulx(r2.data(), x.data());
      EXPECT_EQ(r2, r);
    }
    p521_felem_reduce_wide(r.data(), x.data());
    EXPECT_EQ(r, words_of(big_mod(bx.get(), p521.get()).get(), 9)) << hex_of(x.data(), 9);
  }
  // The 66-byte form: exactly 66 bytes are read and written.
  uint8_t bytes[80], out[80];
  for (size_t i = 0; i < sizeof(bytes); i++) bytes[i] = static_cast<uint8_t>(0xa5 ^ i);
  uint64_t w[9];
  p521_felem_copy_in(w, bytes);
  EXPECT_EQ(w[8], uint64_t{bytes[64]} | uint64_t{bytes[65]} << 8);
  std::memset(out, 0xee, sizeof(out));
  p521_felem_copy_out(out, w);
  EXPECT_EQ(0, std::memcmp(out, bytes, 66));
  EXPECT_EQ(out[66], 0xee);
}

// ---- points ----------------------------------------------------------------------------------

// One curve: its built-in group on its own method, the generic group of the same curve, and the
// raw point routines.
struct Curve {
  const EC_GROUP* g;
  EC_GROUP* oracle;
  const Field* f;
  void (*dbl_plain)(uint64_t*, const uint64_t*);
  void (*dbl_mulx)(uint64_t*, const uint64_t*);
  void (*smul_plain)(uint64_t*, const uint64_t*, const uint64_t*);
  void (*smul_mulx)(uint64_t*, const uint64_t*, const uint64_t*);
  NistpKernel (*last_kernel)();
};

struct GroupFree {
  void operator()(EC_GROUP* g) const { ec_group_free(g); }
};

std::vector<Curve>& curves() {
  static std::vector<Curve> c = [] {
    std::vector<Curve> v;
    v.push_back({ec_group_p384(), ec_group_new_generic_for_testing(kNidP384), &kP384Field,
                 p384_jacobian_dbl_plain, p384_jacobian_dbl_mulx, p384_jacobian_scalar_mul_plain,
                 p384_jacobian_scalar_mul_mulx, p384_last_kernel});
    v.push_back({ec_group_p521(), ec_group_new_generic_for_testing(kNidP521), &kP521Field,
                 p521_jacobian_dbl_plain, p521_jacobian_dbl_mulx, p521_jacobian_scalar_mul_plain,
                 p521_jacobian_scalar_mul_mulx, p521_last_kernel});
    return v;
  }();
  return c;
}

// Each curve's built-in group with the generic group of the same curve.
struct MethodPair {
  const char* name;
  const EC_GROUP* g;
  EC_GROUP* oracle;
};
std::vector<MethodPair>& method_pairs() {
  static std::vector<MethodPair> v = [] {
    std::vector<MethodPair> out;
    out.push_back({"P-224", ec_group_p224(), ec_group_new_generic_for_testing(kNidP224)});
    for (const Curve& c : curves()) out.push_back({c.f->name, c.g, c.oracle});
    return out;
  }();
  return v;
}

class CurveFreer : public ::testing::Environment {
 public:
  void TearDown() override {
    for (Curve& c : curves()) ec_group_free(c.oracle);
    ec_group_free(method_pairs()[0].oracle);
  }
};
const auto* const kCurveFreer = ::testing::AddGlobalTestEnvironment(new CurveFreer);

// "inf", or the affine coordinates in big-endian hex, through the group's own method.
std::string affine(const EC_GROUP* g, const EC_JACOBIAN_POINT& p) {
  if (ec_jacobian_is_infinity(g, &p)) return "inf";
  EC_FELEM x, y;
  EXPECT_TRUE(g->method->get_affine(g, &p, &x, &y));
  uint8_t bx[EC_MAX_BYTES], by[EC_MAX_BYTES];
  size_t lx, ly;
  g->method->felem_to_bytes(g, bx, &lx, &x);
  g->method->felem_to_bytes(g, by, &ly, &y);
  return ec_test::hex(bx, lx) + "," + ec_test::hex(by, ly);
}

// The point k G of the group's method (k below n).
EC_JACOBIAN_POINT base_mul(const EC_GROUP* g, const ::BIGNUM* k) {
  EC_SCALAR s;
  std::memset(&s, 0, sizeof(s));
  auto w = words_of(k, static_cast<size_t>(g->order.N.width));
  std::memcpy(s.words, w.data(), w.size() * 8);
  EC_JACOBIAN_POINT r;
  g->method->mul_base(g, &r, &s);
  return r;
}

// A point in another Jacobian scaling (X l^2, Y l^3, Z l).
EC_JACOBIAN_POINT rescale(const EC_GROUP* g, const EC_JACOBIAN_POINT& p, uint64_t small) {
  EC_FELEM l, l2, l3;
  std::memset(&l, 0, sizeof(l));
  uint8_t b[EC_MAX_BYTES] = {};
  size_t len = ec_group_field_len(g);
  b[len - 1] = static_cast<uint8_t>(small);
  EXPECT_TRUE(g->method->felem_from_bytes(g, &l, b, len));
  g->method->felem_sqr(g, &l2, &l);
  g->method->felem_mul(g, &l3, &l2, &l);
  EC_JACOBIAN_POINT r = p;
  g->method->felem_mul(g, &r.X, &p.X, &l2);
  g->method->felem_mul(g, &r.Y, &p.Y, &l3);
  g->method->felem_mul(g, &r.Z, &p.Z, &l);
  return r;
}

std::vector<uint64_t> raw(const Curve& c, const EC_JACOBIAN_POINT& p) {
  size_t n = c.f->n;
  std::vector<uint64_t> r(3 * n);
  std::memcpy(r.data(), p.X.words, n * 8);
  std::memcpy(r.data() + n, p.Y.words, n * 8);
  std::memcpy(r.data() + 2 * n, p.Z.words, n * 8);
  return r;
}
EC_JACOBIAN_POINT cooked(const Curve& c, const std::vector<uint64_t>& r) {
  size_t n = c.f->n;
  EC_JACOBIAN_POINT p;
  std::memset(&p, 0, sizeof(p));
  std::memcpy(p.X.words, r.data(), n * 8);
  std::memcpy(p.Y.words, r.data() + n, n * 8);
  std::memcpy(p.Z.words, r.data() + 2 * n, n * 8);
  return p;
}

// The doubling: the a = -3 formula exactly (coordinate by coordinate, not only up to scaling),
// twins identical, Z = 0 and Y = 0 give Z3 = 0, the output may be the input.
TEST(NistpPoint, Doubling) {
  const bool mulx = host_has_mulx();
  for (const Curve& c : curves()) {
    SCOPED_TRACE(c.f->name);
    size_t n = c.f->n;
    const EC_GROUP* g = c.g;
    const EC_CURVE_METHOD* m = g->method;
    EC_JACOBIAN_POINT p = rescale(g, base_mul(g, big_u64(77).get()), 3);
    // dbl-2001-b through the method's field operations.
    auto ref = [&](const EC_JACOBIAN_POINT& a) {
      EC_FELEM delta, gamma, beta, t0, t1, alpha, tmp;
      EC_JACOBIAN_POINT r;
      std::memset(&r, 0, sizeof(r));
      m->felem_sqr(g, &delta, &a.Z);
      m->felem_sqr(g, &gamma, &a.Y);
      m->felem_mul(g, &beta, &a.X, &gamma);
      ec_felem_sub(g, &t0, &a.X, &delta);
      ec_felem_add(g, &t1, &a.X, &delta);
      ec_felem_add(g, &tmp, &t1, &t1);
      ec_felem_add(g, &t1, &t1, &tmp);
      m->felem_mul(g, &alpha, &t0, &t1);
      m->felem_sqr(g, &r.X, &alpha);
      ec_felem_add(g, &tmp, &beta, &beta);
      ec_felem_add(g, &tmp, &tmp, &tmp);  // 4 beta
      ec_felem_add(g, &t0, &tmp, &tmp);   // 8 beta
      ec_felem_sub(g, &r.X, &r.X, &t0);
      ec_felem_add(g, &t0, &a.Y, &a.Z);
      m->felem_sqr(g, &r.Z, &t0);
      ec_felem_sub(g, &r.Z, &r.Z, &gamma);
      ec_felem_sub(g, &r.Z, &r.Z, &delta);
      ec_felem_sub(g, &r.Y, &tmp, &r.X);
      m->felem_mul(g, &r.Y, &alpha, &r.Y);
      m->felem_sqr(g, &gamma, &gamma);
      ec_felem_add(g, &gamma, &gamma, &gamma);
      ec_felem_add(g, &gamma, &gamma, &gamma);
      ec_felem_add(g, &gamma, &gamma, &gamma);
      ec_felem_sub(g, &r.Y, &r.Y, &gamma);
      return raw(c, r);
    };
    EC_JACOBIAN_POINT y0 = p;
    std::memset(y0.Y.words, 0, sizeof(y0.Y.words));
    EC_JACOBIAN_POINT z0 = p;
    std::memset(z0.Z.words, 0, sizeof(z0.Z.words));
    EC_JACOBIAN_POINT zero;
    std::memset(&zero, 0, sizeof(zero));
    for (const EC_JACOBIAN_POINT& in : {p, y0, z0, zero}) {
      std::vector<uint64_t> a = raw(c, in), r(3 * n), r2(3 * n);
      c.dbl_plain(r.data(), a.data());
      EXPECT_EQ(r, ref(in));
      if (mulx) {
        c.dbl_mulx(r2.data(), a.data());
        EXPECT_EQ(r2, r);
        r2 = a;
        c.dbl_mulx(r2.data(), r2.data());
        EXPECT_EQ(r2, r);
      }
      std::vector<uint64_t> alias = a;
      c.dbl_plain(alias.data(), alias.data());
      EXPECT_EQ(alias, r);
    }
    for (const EC_JACOBIAN_POINT& in : {y0, z0}) {
      std::vector<uint64_t> a = raw(c, in), r(3 * n);
      c.dbl_plain(r.data(), a.data());
      EXPECT_EQ(std::vector<uint64_t>(r.begin() + 2 * n, r.end()), std::vector<uint64_t>(n, 0));
    }
    // 2P equals the generic group's doubling.
    std::vector<uint64_t> r(3 * n);
    c.dbl_plain(r.data(), raw(c, p).data());
    EXPECT_EQ(affine(g, cooked(c, r)), affine(c.oracle, base_mul(c.oracle, big_u64(154).get())));
  }
}

// The constant-time multiplication of an arbitrary point over the edge scalars of the windows,
// the reduction modulo n and P-521's sign normalisation, against the generic group.
TEST(NistpPoint, ScalarMultiplicationEdges) {
  const bool mulx = host_has_mulx();
  for (const Curve& c : curves()) {
    SCOPED_TRACE(c.f->name);
    const EC_GROUP* g = c.g;
    size_t n = c.f->n;
    Big order = big_words(g->order.N.d, n);
    Big p = big_hex(c.f->p_hex);
    std::vector<Big> ks;
    for (uint64_t v : {0, 1, 2, 15, 16, 17, 31, 32, 33}) ks.push_back(big_u64(v));
    ks.push_back(big_add(order.get(), big_u64(0).get()));
    ks.push_back(big_sub(order.get(), big_u64(1).get()));
    ks.push_back(big_add(order.get(), big_u64(1).get()));
    ks.push_back(big_sub(big_pow2(static_cast<int>(64 * n)).get(), big_u64(1).get()));
    if (n == 6) {
      ks.push_back(big_add(order.get(), big_u64(26).get()));
      // C holds 16 in each window of bits 0..379; the top digit changes at 2^380 - C and
      // 2^384 - C.
      Big cc(BN_new());
      for (int i = 0; i < 76; i++) BN_set_bit(cc.get(), 5 * i + 4);
      for (int top : {380, 384}) {
        Big border = big_sub(big_pow2(top).get(), cc.get());
        ks.push_back(big_sub(border.get(), big_u64(1).get()));
        ks.push_back(big_add(border.get(), big_u64(0).get()));
      }
    } else {
      ks.push_back(big_mul(order.get(), big_u64(2).get()));
      ks.push_back(big_mul(order.get(), big_u64(12345).get()));
      ks.push_back(big_sub(big_pow2(520).get(), big_u64(1).get()));
      ks.push_back(big_pow2(520));
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3; i++) {
      std::vector<uint64_t> w(n);
      for (auto& x : w) x = rng();
      ks.push_back(big_words(w.data(), n));
    }
    EC_JACOBIAN_POINT base = rescale(g, base_mul(g, big_u64(1234567).get()), 5);
    std::vector<uint64_t> in = raw(c, base);
    const std::vector<uint64_t> in_copy = in;
    for (const Big& k : ks) {
      if (BN_num_bits(k.get()) > static_cast<int>(64 * n)) continue;
      std::vector<uint64_t> kw = words_of(k.get(), n), out(3 * n), out2(3 * n);
      char* khex = BN_bn2hex(k.get());
      std::string what = khex;
      OPENSSL_free(khex);
      c.smul_plain(out.data(), kw.data(), in.data());
      EXPECT_EQ(in, in_copy) << what;
      Big kn = big_mod(k.get(), order.get());
      Big want_k = big_mul(kn.get(), big_u64(1234567).get());
      EXPECT_EQ(affine(g, cooked(c, out)),
                affine(c.oracle, base_mul(c.oracle, big_mod(want_k.get(), order.get()).get())))
          << what;
      for (size_t j = 0; j < 3; j++) {
        EXPECT_LT(BN_cmp(big_words(out.data() + j * n, n).get(), p.get()), 0) << what;
      }
      if (mulx) {
        c.smul_mulx(out2.data(), kw.data(), in.data());
        EXPECT_EQ(out2, out) << what;
      }
      // The output may be the input point's buffer.
      std::vector<uint64_t> alias = in;
      c.smul_plain(alias.data(), kw.data(), alias.data());
      EXPECT_EQ(alias, out) << what;
      if (BN_is_zero(kn.get())) {
        EXPECT_EQ(out, std::vector<uint64_t>(3 * n, 0)) << what;
      }
    }
    // A point at infinity gives the all-zero triple whatever its X and Y.
    std::vector<uint64_t> z0 = in, out(3 * n);
    std::fill(z0.begin() + 2 * n, z0.end(), 0);
    std::vector<uint64_t> kw = words_of(ks.back().get(), n);
    c.smul_plain(out.data(), kw.data(), z0.data());
    EXPECT_EQ(out, std::vector<uint64_t>(3 * n, 0));
    if (n == 9) {
      // P-521 takes coordinates up to 2^576 - 1: X + p and Y + p are the same point.
      std::vector<uint64_t> up = in, o1(27), o2(27);
      for (size_t j = 0; j < 2; j++) {
        Big v = big_add(big_words(in.data() + 9 * j, 9).get(), p.get());
        auto w = words_of(v.get(), 9);
        std::copy(w.begin(), w.end(), up.begin() + 9 * j);
      }
      c.smul_plain(o1.data(), kw.data(), in.data());
      c.smul_plain(o2.data(), kw.data(), up.data());
      EXPECT_EQ(o1, o2);
    }
  }
}

// ---- curve-method hooks ----------------------------------------------------------------------

EC_SCALAR scalar_of(const EC_GROUP* g, const ::BIGNUM* k) {
  EC_SCALAR s;
  std::memset(&s, 0, sizeof(s));
  auto w = words_of(k, static_cast<size_t>(g->order.N.width));
  std::memcpy(s.words, w.data(), w.size() * 8);
  return s;
}

TEST(NistpMethod, MultiplicationsAgainstTheGenericGroup) {
  for (const MethodPair& c : method_pairs()) {
    SCOPED_TRACE(c.name);
    const EC_GROUP* g = c.g;
    const EC_CURVE_METHOD* m = g->method;
    Big order = big_words(g->order.N.d, static_cast<size_t>(g->order.N.width));
    std::vector<Big> ks;
    for (uint64_t v : {0, 1, 2, 31, 32, 33}) ks.push_back(big_u64(v));
    ks.push_back(big_sub(order.get(), big_u64(1).get()));
    ks.push_back(big_sub(order.get(), big_u64(2).get()));
    ks.push_back(big_mod(big_hex("123456789abcdef0fedcba9876543210deadbeef").get(), order.get()));
    EC_JACOBIAN_POINT gen = g->generator.raw, q = base_mul(g, big_u64(99).get());
    for (const Big& k : ks) {
      EC_SCALAR s = scalar_of(g, k.get());
      std::string want = affine(c.oracle, base_mul(c.oracle, k.get()));
      EC_JACOBIAN_POINT r;
      m->mul_base(g, &r, &s);
      EXPECT_EQ(affine(g, r), want);
      m->mul(g, &r, &gen, &s);
      EXPECT_EQ(affine(g, r), want);
      // Public sums g k G + p (k + 1) Q, also with either scalar zero.
      EC_SCALAR s1 =
          scalar_of(g, big_mod(big_add(k.get(), big_u64(1).get()).get(), order.get()).get());
      EC_SCALAR zero = scalar_of(g, big_u64(0).get());
      Big sum = big_mod(
          big_add(k.get(),
                  big_mul(big_add(k.get(), big_u64(1).get()).get(), big_u64(99).get()).get())
              .get(),
          order.get());
      ASSERT_TRUE(ec_point_mul_scalar_public(g, &r, &s, &q, &s1));
      EXPECT_EQ(affine(g, r), affine(c.oracle, base_mul(c.oracle, sum.get())));
      ASSERT_TRUE(ec_point_mul_scalar_public(g, &r, &zero, &q, &s));
      Big kq = big_mod(big_mul(k.get(), big_u64(99).get()).get(), order.get());
      EXPECT_EQ(affine(g, r), affine(c.oracle, base_mul(c.oracle, kq.get())));
      // g k G + p (n - k) G is infinity.
      if (!BN_is_zero(k.get())) {
        EC_SCALAR nk = scalar_of(g, big_sub(order.get(), k.get()).get());
        ASSERT_TRUE(ec_point_mul_scalar_public(g, &r, &s, &gen, &nk));
        EXPECT_TRUE(ec_jacobian_is_infinity(g, &r));
      }
      ASSERT_TRUE(ec_point_mul_scalar_public(g, &r, &s, &q, &zero));
      EXPECT_EQ(affine(g, r), want);
      // The point at infinity multiplies to infinity.
      EC_JACOBIAN_POINT inf;
      std::memset(&inf, 0, sizeof(inf));
      m->mul(g, &r, &inf, &s);
      EXPECT_TRUE(ec_jacobian_is_infinity(g, &r));
    }
    // 7 G + 7 G through the public sum.
    EC_SCALAR seven = scalar_of(g, big_u64(7).get());
    EC_JACOBIAN_POINT r;
    ASSERT_TRUE(ec_point_mul_scalar_public(g, &r, &seven, &gen, &seven));
    EXPECT_EQ(affine(g, r), affine(c.oracle, base_mul(c.oracle, big_u64(14).get())));
  }
}

// The scalar inverse of the method (a^-1 R^2 mod n for a in [0, n), the Montgomery form of the
// inverse of a Montgomery-form input) against the exponentiation a^(n-2) over the order's
// Montgomery context, at the edges of the order and on random scalars; the result is fully
// reduced, 0 maps to 0, and the output may be the input.
TEST(NistpMethod, ScalarInverseMatchesTheExponentiation) {
  for (const MethodPair& c : method_pairs()) {
    SCOPED_TRACE(c.name);
    const EC_GROUP* g = c.g;
    size_t n = static_cast<size_t>(g->order.N.width);
    Big order = big_words(g->order.N.d, n);
    std::vector<Big> ks;
    for (uint64_t v : {0, 1, 2, 3}) ks.push_back(big_u64(v));
    for (uint64_t v : {1, 2}) ks.push_back(big_sub(order.get(), big_u64(v).get()));
    // R mod n (the Montgomery one), 2^(64 n - 1) mod n and the order's top half.
    ks.push_back(big_mod(big_pow2(static_cast<int>(64 * n)).get(), order.get()));
    ks.push_back(big_mod(big_pow2(static_cast<int>(64 * n - 1)).get(), order.get()));
    ks.push_back(big_sub(order.get(), big_pow2(static_cast<int>(32 * n)).get()));
    std::mt19937_64 rng(0x5ca1a7);
    for (int i = 0; i < 200; i++) {
      std::vector<uint64_t> w(n);
      for (auto& x : w) x = rng();
      ks.push_back(big_mod(big_words(w.data(), n).get(), order.get()));
    }
    for (const Big& k : ks) {
      EC_SCALAR a = scalar_of(g, k.get()), got, want;
      std::memset(&got, 0, sizeof(got));
      std::memset(&want, 0, sizeof(want));
      g->method->scalar_inv0_montgomery(g, &got, &a);
      bn_mod_inverse_prime_small(want.words, a.words, n, &g->order);
      EXPECT_EQ(hex_of(got.words, n), hex_of(want.words, n)) << "inverse of " << hex_of(a.words, n);
      g->method->scalar_inv0_montgomery(g, &a, &a);
      EXPECT_EQ(hex_of(a.words, n), hex_of(want.words, n)) << "in place";
    }
  }
}

// Additions and doublings through the method: infinity, equal (also differently scaled) and
// opposite inputs, and results written over an input.
TEST(NistpMethod, AdditionTable) {
  for (const MethodPair& c : method_pairs()) {
    SCOPED_TRACE(c.name);
    const EC_GROUP* g = c.g;
    const EC_CURVE_METHOD* m = g->method;
    EC_JACOBIAN_POINT p = base_mul(g, big_u64(5).get()), q = base_mul(g, big_u64(7).get());
    EC_JACOBIAN_POINT inf, neg = p, r;
    std::memset(&inf, 0, sizeof(inf));
    ec_jacobian_negate(g, &neg);
    auto oracle = [&](uint64_t k) {
      return k == 0 ? std::string("inf") : affine(c.oracle, base_mul(c.oracle, big_u64(k).get()));
    };
    struct Case {
      const EC_JACOBIAN_POINT *a, *b;
      uint64_t want;
    };
    EC_JACOBIAN_POINT p_scaled = rescale(g, p, 9);
    const Case cases[] = {{&p, &q, 12},  {&inf, &q, 7},       {&q, &inf, 7}, {&inf, &inf, 0},
                          {&p, &neg, 0}, {&p, &p_scaled, 10}, {&p, &p, 10}};
    for (const Case& t : cases) {
      m->add(g, &r, t.a, t.b);
      EXPECT_EQ(affine(g, r), oracle(t.want)) << t.want;
      EC_JACOBIAN_POINT alias = *t.a;
      m->add(g, &alias, &alias, t.b);
      EXPECT_EQ(affine(g, alias), oracle(t.want));
    }
    m->dbl(g, &r, &inf);
    EXPECT_TRUE(ec_jacobian_is_infinity(g, &r));
    EC_JACOBIAN_POINT alias = q;
    m->dbl(g, &alias, &alias);
    EXPECT_EQ(affine(g, alias), oracle(14));
  }
}

TEST(NistpMethod, AffineBytesAndXCoordinate) {
  for (const Curve& c : curves()) {
    SCOPED_TRACE(c.f->name);
    const EC_GROUP* g = c.g;
    const EC_CURVE_METHOD* m = g->method;
    EC_JACOBIAN_POINT inf;
    std::memset(&inf, 0, sizeof(inf));
    EC_FELEM x, y;
    std::memset(&x, 0x77, sizeof(x));
    y = x;
    const EC_FELEM untouched = x;
    err_clear_queue();
    EXPECT_FALSE(m->get_affine(g, &inf, &x, &y));
    EXPECT_EQ(err_peek_newest_code(), err_pack(15, 119));
    err_clear_queue();
    EXPECT_EQ(0, std::memcmp(&x, &untouched, sizeof(x)));
    EXPECT_EQ(0, std::memcmp(&y, &untouched, sizeof(y)));
    EC_JACOBIAN_POINT p = base_mul(g, big_u64(3).get());
    EXPECT_TRUE(m->get_affine(g, &p, nullptr, nullptr));
    // Z = 1 gives X and Y back.
    EC_JACOBIAN_POINT gen = g->generator.raw;
    ASSERT_TRUE(m->get_affine(g, &gen, &x, &y));
    EXPECT_TRUE(ec_felem_equal(g, &x, &gen.X));
    EXPECT_TRUE(ec_felem_equal(g, &y, &gen.Y));
    // Written field elements keep the words above the field clear (P-521 writes 66 bytes).
    std::memset(&x, 0xff, sizeof(x));
    m->felem_mul(g, &x, &gen.X, &gen.Y);
    if (c.f->n == 9) {
      EXPECT_LT(x.words[8], uint64_t{1} << 9);
    }
    std::memset(&x, 0xff, sizeof(x));
    ASSERT_TRUE(m->get_affine(g, &p, &x, nullptr));
    if (c.f->n == 9) {
      EXPECT_LT(x.words[8], uint64_t{1} << 9);
    }

    // x-coordinate comparison: r = x mod n, in every scaling; r + n when x lies in [n, p).
    EC_SCALAR rx;
    ASSERT_TRUE(ec_get_x_coordinate_as_scalar(g, &rx, &p));
    EXPECT_TRUE(m->cmp_x_coordinate(g, &p, &rx));
    EC_JACOBIAN_POINT scaled = rescale(g, p, 11);
    EXPECT_TRUE(m->cmp_x_coordinate(g, &scaled, &rx));
    rx.words[0] ^= 1;
    EXPECT_FALSE(m->cmp_x_coordinate(g, &scaled, &rx));
    EXPECT_FALSE(m->cmp_x_coordinate(g, &inf, &rx));
  }
  // P-384 bytes: one is 47 zeros and 0x01; p - 1 round-trips; p and wrong lengths fail.
  const EC_GROUP* g = ec_group_p384();
  uint8_t b[49];
  size_t len;
  EC_FELEM one;
  std::memset(&one, 0, sizeof(one));
  std::memcpy(one.words, p384_felem_one, 48);
  p384_felem_to_bytes(g, b, &len, &one);
  EXPECT_EQ(len, 48u);
  EXPECT_EQ(ec_test::hex(b, 48), std::string(94, '0') + "01");
  Big p = big_hex(kP384Field.p_hex);
  uint8_t pb[48];
  BN_bn2binpad(p.get(), pb, 48);
  EC_FELEM f;
  err_clear_queue();
  EXPECT_FALSE(p384_felem_from_bytes(g, &f, pb, 48));
  EXPECT_EQ(err_peek_newest_code(), err_pack(15, 128));
  pb[47] -= 1;  // p - 1
  ASSERT_TRUE(p384_felem_from_bytes(g, &f, pb, 48));
  p384_felem_to_bytes(g, b, &len, &f);
  EXPECT_EQ(0, std::memcmp(b, pb, 48));
  EXPECT_FALSE(p384_felem_from_bytes(g, &f, pb, 47));
  EXPECT_FALSE(p384_felem_from_bytes(g, &f, b, 49));
  err_clear_queue();

  // x in [n, p): the comparison also accepts r = x - n. Such points are far too rare to meet by
  // chance, so one is built from x = n + t with y a square root of x^3 - 3x + b.
  Big order = big_words(g->order.N.d, 6);
  uint8_t bb[48];
  g->method->felem_to_bytes(g, bb, &len, &g->b);
  Big bcoef(BN_bin2bn(bb, 48, nullptr));
  for (uint64_t t = 0; t < 64; t++) {
    Big x = big_add(order.get(), big_u64(t).get());
    Big rhs = big_mod(big_add(big_sub(big_mul(big_mul(x.get(), x.get()).get(), x.get()).get(),
                                      big_mul(x.get(), big_u64(3).get()).get())
                                  .get(),
                              bcoef.get())
                          .get(),
                      p.get());
    Big y(BN_new());
    ERR_set_mark();
    bool root = BN_mod_sqrt(y.get(), rhs.get(), p.get(), ctx()) != nullptr &&
                BN_cmp(big_mod(big_mul(y.get(), y.get()).get(), p.get()).get(), rhs.get()) == 0;
    ERR_pop_to_mark();
    if (!root) continue;
    EC_JACOBIAN_POINT q;
    std::memset(&q, 0, sizeof(q));
    uint8_t xb[48], yb[48];
    BN_bn2binpad(x.get(), xb, 48);
    BN_bn2binpad(y.get(), yb, 48);
    ASSERT_TRUE(p384_felem_from_bytes(g, &q.X, xb, 48));
    ASSERT_TRUE(p384_felem_from_bytes(g, &q.Y, yb, 48));
    q.Z = *ec_group_one(g);
    ASSERT_TRUE(ec_jacobian_is_on_curve(g, &q));
    EC_SCALAR r = scalar_of(g, big_u64(t).get());
    EXPECT_TRUE(ec_GFp_nistp384_cmp_x_coordinate(g, &q, &r)) << t;
    EC_JACOBIAN_POINT scaled = rescale(g, q, 3);
    EXPECT_TRUE(ec_GFp_nistp384_cmp_x_coordinate(g, &scaled, &r)) << t;
    r.words[0] ^= 1;
    EXPECT_FALSE(ec_GFp_nistp384_cmp_x_coordinate(g, &scaled, &r)) << t;
    return;
  }
  ADD_FAILURE() << "no point with x in [n, n + 64)";
}

// ---- generator tables ------------------------------------------------------------------------

// Entry k of sub-table j is (2k + 1) 2^(20 j) G, re-derived with the generic group.
TEST(NistpTables, EveryEntryFollowsTheRule) {
  struct T {
    const Curve* c;
    const uint64_t* table;
    size_t subtables;
  };
  for (const T& t :
       {T{&curves()[0], p384_base_point_table, 20}, T{&curves()[1], p521_base_point_table, 27}}) {
    const Curve& c = *t.c;
    SCOPED_TRACE(c.f->name);
    const EC_GROUP* o = c.oracle;
    size_t n = c.f->n;
    EC_JACOBIAN_POINT b = o->generator.raw, two_b, e;
    for (size_t j = 0; j < t.subtables; j++) {
      o->method->dbl(o, &two_b, &b);
      e = b;
      for (size_t k = 0; k < 16; k++) {
        if (k > 0) o->method->add(o, &e, &e, &two_b);
        EC_JACOBIAN_POINT entry;
        std::memset(&entry, 0, sizeof(entry));
        const uint64_t* w = t.table + (j * 16 + k) * 2 * n;
        std::memcpy(entry.X.words, w, n * 8);
        std::memcpy(entry.Y.words, w + n, n * 8);
        entry.Z = *ec_group_one(c.g);
        ASSERT_EQ(affine(c.g, entry), affine(o, e)) << "sub-table " << j << " entry " << k;
        // Stored fully reduced, and with Z = 1 the affine form is the stored words.
        EC_FELEM x;
        ASSERT_TRUE(c.g->method->get_affine(c.g, &entry, &x, nullptr));
        EXPECT_EQ(0, std::memcmp(x.words, w, n * 8));
      }
      for (int d = 0; d < 20; d++) o->method->dbl(o, &b, &b);
    }
  }
  EXPECT_EQ(sizeof(p384_base_point_table), 30720u);
  EXPECT_EQ(sizeof(p521_base_point_table), 62208u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p384_base_point_table) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p521_base_point_table) % 64, 0u);
}

// ---- P-224 ----------------------------------------------------------------------------------

std::vector<uint64_t> p224_limbs(const ::BIGNUM* v) {
  std::vector<uint64_t> w = words_of(v, 4), l(4);
  constexpr uint64_t m = (uint64_t{1} << 56) - 1;
  l[0] = w[0] & m;
  l[1] = ((w[0] >> 56) | (w[1] << 8)) & m;
  l[2] = ((w[1] >> 48) | (w[2] << 16)) & m;
  l[3] = (w[2] >> 40) | (w[3] << 24);  // up to 2^58 for values below 2^226
  return l;
}
Big p224_value(const uint64_t* l) {
  Big v = big_u64(0);
  for (int i = 3; i >= 0; i--) {
    BN_lshift(v.get(), v.get(), 56);
    BN_add_word(v.get(), l[i]);
  }
  return v;
}

TEST(NistpP224, FieldEdgesAndOracle) {
  Big p = big_sub(big_add(big_pow2(224).get(), big_u64(1).get()).get(), big_pow2(96).get());
  Big two_p = big_mul(p.get(), big_u64(2).get());
  auto packed = [&](const ::BIGNUM* v) {
    std::vector<uint64_t> l = p224_limbs(v);
    EC_FELEM out;
    std::memset(&out, 0xee, sizeof(out));
    p224_felem_pack(&out, l.data());
    EXPECT_EQ(out.words[4], 0xeeeeeeeeeeeeeeeeull);  // words 4..8 untouched
    return hex_of(out.words, 4);
  };
  auto hex4 = [&](const ::BIGNUM* v) { return hex_of(words_of(v, 4).data(), 4); };
  struct PackCase {
    Big in, want;
  };
  PackCase packs[] = {
      {big_sub(p.get(), big_u64(1).get()), big_sub(p.get(), big_u64(1).get())},
      {big_add(p.get(), big_u64(0).get()), big_u64(0)},
      {big_add(p.get(), big_u64(1).get()), big_u64(1)},
      {big_sub(two_p.get(), big_u64(1).get()), big_sub(p.get(), big_u64(1).get())},
      {big_sub(big_pow2(224).get(), big_u64(1).get()),
       big_sub(big_pow2(96).get(), big_u64(2).get())},
      {big_pow2(224), big_sub(big_pow2(96).get(), big_u64(1).get())},
  };
  for (const PackCase& c : packs) EXPECT_EQ(packed(c.in.get()), hex4(c.want.get()));

  // The all-zero wide element reduces to the limb form of p, a zero that packs to 0.
  P224_WIDEFELEM wz = {0, 0, 0, 0, 0, 0, 0};
  P224_FELEM r;
  p224_felem_reduce(r, wz);
  EXPECT_EQ(std::vector<uint64_t>(r, r + 4), p224_limbs(p.get()));
  EXPECT_EQ(p224_felem_is_zero(r), ~uint64_t{0});
  // Zero test over the three zero forms and their neighbours.
  struct ZeroCase {
    std::vector<uint64_t> limbs;
    bool zero;
  };
  constexpr uint64_t t56 = uint64_t{1} << 56;
  const ZeroCase zeros[] = {
      {{0, 0, 0, 0}, true},
      {{1, t56 - (uint64_t{1} << 40), t56 - 1, t56 - 1}, true},
      {{2, t56 - (uint64_t{1} << 41), t56 - 1, 2 * t56 - 1}, true},
      {{0, t56 - (uint64_t{1} << 40), t56 - 1, t56 - 1}, false},  // p - 1
      {{1, 0, 0, 0}, false},
      {{3, t56 - (uint64_t{1} << 41), t56 - 1, 2 * t56 - 1}, false},  // 2p + 1
  };
  for (const ZeroCase& z : zeros) {
    EXPECT_EQ(p224_felem_is_zero(z.limbs.data()), z.zero ? ~uint64_t{0} : 0) << z.limbs[0];
  }

  // Products and squares through the method slots, also on inputs from p to 2^224 - 1.
  const EC_GROUP* g = ec_group_p224();
  std::vector<Big> in;
  for (uint64_t v : {0, 1, 2}) in.push_back(big_u64(v));
  in.push_back(big_sub(p.get(), big_u64(1).get()));
  in.push_back(big_add(p.get(), big_u64(0).get()));
  in.push_back(big_add(p.get(), big_u64(12345).get()));
  in.push_back(big_sub(big_pow2(224).get(), big_u64(1).get()));
  std::mt19937_64 rng(224);
  for (int i = 0; i < 8; i++) {
    uint64_t w[4] = {rng(), rng(), rng(), rng() & 0xffffffff};
    in.push_back(big_mod(big_words(w, 4).get(), p.get()));
  }
  for (const Big& a : in) {
    EC_FELEM fa;
    std::memset(&fa, 0, sizeof(fa));
    auto wa = words_of(a.get(), 4);
    std::memcpy(fa.words, wa.data(), 32);
    for (const Big& b : in) {
      EC_FELEM fb, out;
      std::memset(&fb, 0, sizeof(fb));
      auto wb = words_of(b.get(), 4);
      std::memcpy(fb.words, wb.data(), 32);
      g->method->felem_mul(g, &out, &fa, &fb);
      EXPECT_EQ(hex_of(out.words, 4),
                hex4(big_mod(big_mul(a.get(), b.get()).get(), p.get()).get()));
    }
    EC_FELEM sq = fa;
    g->method->felem_sqr(g, &sq, &sq);
    EXPECT_EQ(hex_of(sq.words, 4), hex4(big_mod(big_mul(a.get(), a.get()).get(), p.get()).get()));
    // Inversion against Fermat (0 stays 0).
    if (BN_cmp(a.get(), p.get()) < 0) {
      P224_FELEM la, inv;
      p224_felem_unpack(la, &fa);
      p224_felem_inv(inv, la);
      EC_FELEM out;
      p224_felem_pack(&out, inv);
      Big want(BN_new());
      BN_mod_exp(want.get(), a.get(), big_sub(p.get(), big_u64(2).get()).get(), p.get(), ctx());
      EXPECT_EQ(hex_of(out.words, 4), hex4(want.get()));
    }
  }
  // Wide products reduce below 2^225 with the stated limb bounds.
  for (int i = 0; i < 32; i++) {
    P224_FELEM a, b, out;
    for (int k = 0; k < 4; k++) {
      a[k] = rng() >> 7;  // intermediate operands up to 2^57
      b[k] = rng() >> 7;
    }
    P224_WIDEFELEM w;
    p224_felem_mul_wide(w, a, b);
    p224_felem_reduce(out, w);
    for (int k = 0; k < 3; k++) EXPECT_LT(out[k], uint64_t{1} << 56);
    EXPECT_LT(out[3], uint64_t{1} << 57);
    Big want = big_mod(big_mul(p224_value(a).get(), p224_value(b).get()).get(), p.get());
    EXPECT_EQ(hex4(big_mod(p224_value(out).get(), p.get()).get()), hex4(want.get()));
  }
}

// Entry b of table t is (b0 2^(28t) + b1 2^(56+28t) + b2 2^(112+28t) + b3 2^(168+28t)) G.
TEST(NistpP224, CombTablesFollowTheRule) {
  const MethodPair& c = method_pairs()[0];
  EXPECT_EQ(sizeof(p224_base_point_tables), 3072u);
  for (int t = 0; t < 2; t++) {
    for (int b = 0; b < 16; b++) {
      const uint64_t* e = p224_base_point_tables + (t * 16 + b) * 12;
      Big k = big_u64(0);
      for (int i = 0; i < 4; i++) {
        if ((b >> i) & 1) k = big_add(k.get(), big_pow2(56 * i + 28 * t).get());
      }
      for (int i = 0; i < 12; i++) EXPECT_LT(e[i], uint64_t{1} << 56);
      EC_JACOBIAN_POINT pt;
      std::memset(&pt, 0, sizeof(pt));
      p224_felem_pack(&pt.X, e);
      p224_felem_pack(&pt.Y, e + 4);
      p224_felem_pack(&pt.Z, e + 8);
      EXPECT_EQ(affine(c.g, pt),
                b == 0 ? std::string("inf") : affine(c.oracle, base_mul(c.oracle, k.get())))
          << "table " << t << " entry " << b;
      if (b != 0) {
        EXPECT_TRUE(ec_felem_equal(c.g, &pt.Z, ec_group_one(c.g)));
      }
    }
  }
}

// ---- the form each capability row runs -------------------------------------------------------

// Dispatch follows capability word 2 at every call; the capability rows of the suite (plain
// under a cleared BMI2/ADX, MULX otherwise where the processor has it) each confirm their form.
TEST(NistpPath, DispatchFollowsTheCapabilityWord) {
  const bool want_mulx = nistp_cpu_has_mulx();
  const char* env = std::getenv("OPENSSL_ia32cap");
  std::string caps = env == nullptr ? "" : env;
  if (caps.find(":~0x80100") != std::string::npos ||
      caps.find(":~0xffffffffffffffff") != std::string::npos || !host_has_mulx()) {
    EXPECT_FALSE(want_mulx);
  } else {
    EXPECT_TRUE(want_mulx);
  }
  const NistpKernel want = want_mulx ? NistpKernel::kMulx : NistpKernel::kPlain;
  for (const Curve& c : curves()) {
    SCOPED_TRACE(c.f->name);
    const EC_GROUP* g = c.g;
    EC_SCALAR k = scalar_of(g, big_u64(12345).get());
    EC_JACOBIAN_POINT r, gen = g->generator.raw;
    g->method->mul(g, &r, &gen, &k);
    EXPECT_EQ(c.last_kernel(), want);
    g->method->mul_base(g, &r, &k);
    EXPECT_EQ(c.last_kernel(), want);
    g->method->dbl(g, &r, &gen);
    EXPECT_EQ(c.last_kernel(), want);
  }
}

}  // namespace
}  // namespace orv_lc
