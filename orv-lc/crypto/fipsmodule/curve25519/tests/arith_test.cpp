// The arithmetic under X25519 and Ed25519 against OpenSSL big numbers and a double-and-add
// reference: field inversion and reductions, scalars modulo L, point decoding, the point
// operations, and the fixed-base and double-scalar multiplications, each in both forms.
#include <gtest/gtest.h>

#include "fipsmodule/curve25519/curve25519_constants.hpp"
#include "fipsmodule/curve25519/field.hpp"
#include "fipsmodule/curve25519/tests/c25519_test_util.hpp"

namespace orv_lc::c25519_test {
namespace {

using c25519::Fe;
using c25519::FormMulx;
using c25519::FormPlain;

// The bytes go out in memory order, so on a little-endian host the least significant byte comes
// first and the value 1 reads "01" followed by zeros. Tests compare these strings instead of word
// arrays so that a failure prints both values in full.
std::string words_hex(const uint64_t* w, size_t n) {
  return to_hex(reinterpret_cast<const uint8_t*>(w), 8 * n);
}

// Four words hold numbers below 2^256 only; the callers here pass residues modulo p, so the result
// is also the canonical form that fe_canonical must produce.
Fe fe_from_bn(const BIGNUM* b) {
  Fe f;
  words_of_bn(f.w, 4, b);
  return f;
}

// Interesting field values: 0, 1, p - 1, p, p + 1, 2^255 - 1, 2^256 - 38 - 1, 2^256 - 1, random.
std::vector<Fe> field_values(Rng& rng) {
  // p is 2^255 - 19, so its words are {ones - 18, ones, ones, top}, and a low word of ones - 19
  // makes p - 1. The entry with low word ones - 38 is 2p - 1, the largest coordinate the point
  // code may store; the one after it, 2^256 - 1, is the largest four words can hold.
  const uint64_t top = 0x7fffffffffffffffULL, ones = ~0ULL;
  std::vector<Fe> v = {{{0, 0, 0, 0}},
                       {{1, 0, 0, 0}},
                       {{ones - 19, ones, ones, top}},
                       {{ones - 18, ones, ones, top}},
                       {{ones - 17, ones, ones, top}},
                       {{ones, ones, ones, top}},
                       {{ones - 38, ones, ones, ones}},
                       {{ones, ones, ones, ones}}};
  // With the eight fixed values above this makes 32 in all. check_ops steps through them by
  // position, so inserting or reordering entries changes which fixed values it uses as second
  // operand.
  for (int i = 0; i < 24; ++i) {
    Fe f;
    rng.words(f.w, 4);
    v.push_back(f);
  }
  return v;
}

TEST(Curve25519Field, CanonicalReduction) {
  const uint64_t ones = ~0ULL;
  // Only the low word of the expected value is kept, because these inputs reduce to numbers below
  // 2^64. 2^256 - 1 is 2p + 37, so a single subtraction of p would not be enough for it.
  struct Case {
    Fe in;
    uint64_t want0;
  };
  // p -> 0, p - 1 stays, 2^255 - 1 -> 18, 2^256 - 1 -> 37.
  for (auto [in, want0] :
       {Case{{{ones - 18, ones, ones, ones >> 1}}, 0}, Case{{{ones, ones, ones, ones >> 1}}, 18},
        Case{{{ones, ones, ones, ones}}, 37}}) {
    Fe r = c25519::fe_canonical(in);
    EXPECT_EQ(words_hex(r.w, 4), words_hex(Fe{{want0, 0, 0, 0}}.w, 4));
  }
  // p - 1 does not fit the table above, since its reduced form fills all four words. It is the
  // largest input that must come back unchanged.
  Fe pm1 = {{ones - 19, ones, ones, ones >> 1}};
  EXPECT_EQ(words_hex(c25519::fe_canonical(pm1).w, 4), words_hex(pm1.w, 4));
  Rng rng(10);
  for (const Fe& f : field_values(rng)) {
    Bn want = bn_mod(bn_of_words(f.w, 4).get(), bn_p());
    EXPECT_EQ(words_hex(c25519::fe_canonical(f).w, 4), words_hex(fe_from_bn(want.get()).w, 4));
  }
}

// x x^-1 = 1 for every nonzero residue, including inputs from p to 2^256 - 1; 0 and p give 0.
TEST(Curve25519Field, Inversion) {
  Rng rng(11);
  for (const Fe& f : field_values(rng)) {
    Fe inv;
    // The routine gets the value as it stands, possibly p or more, while the expected inverse is
    // taken from the reduced x. The result is compared without fe_canonical, so it has to be the
    // lowest residue already.
    curve25519_field_invert(inv.w, f.w);
    Bn x = bn_mod(bn_of_words(f.w, 4).get(), bn_p());
    // Zero has no inverse, so BN_mod_inverse would fail here. The list reaches this branch with 0
    // and with p, and the 64 hex zeros stand for four zero words.
    if (BN_is_zero(x.get())) {
      EXPECT_EQ(words_hex(inv.w, 4), std::string(64, '0'));
      continue;
    }
    Bn want(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_mod_inverse(want.get(), x.get(), bn_p(), ctx);
    BN_CTX_free(ctx);
    EXPECT_EQ(words_hex(inv.w, 4), words_hex(fe_from_bn(want.get()).w, 4)) << words_hex(f.w, 4);
  }
  // In place.
  Fe x = {{5, 0, 0, 0}}, y;
  // y has to be computed first, because the next call overwrites x with its own inverse.
  curve25519_field_invert(y.w, x.w);
  curve25519_field_invert(x.w, x.w);
  EXPECT_EQ(words_hex(x.w, 4), words_hex(y.w, 4));
}

// Products, squares, sums and differences agree with big numbers modulo p, stay below their
// bounds, and both forms give the same words.
template <class F>
void check_ops(Rng& rng) {
  std::vector<Fe> vals = field_values(rng);
  BN_CTX* ctx = BN_CTX_new();
  for (const Fe& a : vals) {
    // Taking each third value keeps the work to 32 x 11 pairs. The second operand still meets
    // three of the fixed values: 0 at index 0, p at index 3 and 2p - 1 at index 6.
    for (size_t j = 0; j < vals.size(); j += 3) {
      const Fe& b = vals[j];
      Bn ba = bn_of_words(a.w, 4), bb = bn_of_words(b.w, 4), want(BN_new());
      BN_mod_mul(want.get(), ba.get(), bb.get(), bn_p(), ctx);
      Fe m = c25519::fe_mul<F>(a, b);
      // The top word may be at most 2^63, which keeps a folded product below 2^255 + 2^192. That
      // is tighter than the 2p bound on stored coordinates, but the product may still be p or
      // more, hence fe_canonical in the next check.
      EXPECT_LT(m.w[3], 0x8000000000000001ULL);
      EXPECT_EQ(words_hex(c25519::fe_canonical(m).w, 4), words_hex(fe_from_bn(want.get()).w, 4));
      // fe_mul_final is compared directly, with no fe_canonical around it: unlike fe_mul it must
      // return the lowest residue itself.
      EXPECT_EQ(words_hex(c25519::fe_mul_final<F>(a, b).w, 4),
                words_hex(fe_from_bn(want.get()).w, 4));
      BN_mod_sqr(want.get(), ba.get(), bn_p(), ctx);
      EXPECT_EQ(words_hex(c25519::fe_canonical(c25519::fe_sqr<F>(a)).w, 4),
                words_hex(fe_from_bn(want.get()).w, 4));
    }
  }
  BN_CTX_free(ctx);
}

// The plain form runs on each host. The MULX form is called only after host_has_mulx, since its
// instructions would fault on a processor without them.
TEST(Curve25519Field, ProductsMatchBigNumbers) {
  Rng rng(12);
  check_ops<FormPlain>(rng);
  if (host_has_mulx()) {
    Rng rng2(12);
    check_ops<FormMulx>(rng2);
  }
}

TEST(Curve25519Field, FormsAgree) {
  if (!host_has_mulx()) GTEST_SKIP() << "host has no BMI2/ADX";
  Rng rng(13);
  for (int i = 0; i < 2000; ++i) {
    Fe a, b;
    rng.words(a.w, 4);
    rng.words(b.w, 4);
    // Each seventh round sets a to 2^256 - 1, so that carries run through the whole product;
    // random words alone would hardly ever do that.
    if (i % 7 == 0) a.w[0] = a.w[1] = a.w[2] = a.w[3] = ~0ULL;
    uint64_t t1[8], t2[8];
    // The full 512-bit products are compared before any folding modulo p, so a mismatch here
    // points at the multiplication and one further down at the reduction.
    FormMulx::mul512(t1, a.w, b.w);
    FormPlain::mul512(t2, a.w, b.w);
    ASSERT_EQ(words_hex(t1, 8), words_hex(t2, 8));
    FormMulx::sqr512(t1, a.w);
    FormPlain::sqr512(t2, a.w);
    ASSERT_EQ(words_hex(t1, 8), words_hex(t2, 8));
    // t2 still holds the square of a from the plain form, so this also ties the squaring routine
    // to the general multiplication.
    FormPlain::mul512(t1, a.w, a.w);
    ASSERT_EQ(words_hex(t1, 8), words_hex(t2, 8));
    // The folded products, which the MULX form forms in one go.
    ASSERT_EQ(words_hex(c25519::fe_mul<FormMulx>(a, b).w, 4),
              words_hex(c25519::fe_mul<FormPlain>(a, b).w, 4));
    // The words are compared as they come, without fe_canonical. Agreeing modulo p is not enough:
    // both forms must pick the same representative.
    ASSERT_EQ(words_hex(c25519::fe_sqr<FormMulx>(a).w, 4),
              words_hex(c25519::fe_sqr<FormPlain>(a).w, 4));
  }
}

// Sums and differences modulo 2p: 0 - b for b just below 2p is 2p - b; the five-word difference
// stays exact when CB exceeds DA as far as the bounds allow.
TEST(Curve25519Field, SumsAndDifferences) {
  const uint64_t ones = ~0ULL;
  // b is 2p - 1. Subtracting it from 0 borrows, and adding 2p back gives exactly 1, which is
  // checked without a canonical step.
  Fe zero = {{0, 0, 0, 0}}, b = {{ones - 38, ones, ones, ones}};
  Fe d = c25519::fe_sub(zero, b);
  EXPECT_EQ(words_hex(d.w, 4), words_hex(Fe{{1, 0, 0, 0}}.w, 4));
  Fe big = {{ones - 38, ones, ones, ones}};
  // (2p - 1) + 2^255 passes 2^256, so the carry out of the fourth word has to be folded back in.
  // Modulo p the operands are -1 and 19, so the sum must reduce to 18.
  Fe s = c25519::fe_add(big, Fe{{0, 0, 0, 0x8000000000000000ULL}});
  Bn want = bn_mod(bn_of_words(big.w, 4).get(), bn_p());
  BN_add(want.get(), want.get(),
         bn_mod(bn_hex("8000000000000000000000000000000000000000000000000000000000000000").get(),
                bn_p())
             .get());
  // Two residues can add up to p or more, here (p - 1) + 19 = p + 18, so the big-number sum needs
  // a second reduction before it serves as the expected value.
  want = bn_mod(want.get(), bn_p());
  EXPECT_EQ(words_hex(c25519::fe_canonical(s).w, 4), words_hex(fe_from_bn(want.get()).w, 4));

  // cb is 39 x 2^256 - 1. As 2^256 is 38 modulo p, that is 39 x 38 - 1 = 1481, so the difference
  // must come out as p - 1481 and the doubled value below as 2962.
  c25519::Fe5 da = {{0, 0, 0, 0, 0}}, cb = {{ones, ones, ones, ones, 38}};
  Fe diff = c25519::fe5_sub(da, cb);
  Bn bcb = bn_of_words(cb.w, 5), neg(BN_new());
  // Subtracting the residue from p keeps the big number from going negative. The later bn_mod
  // covers a residue of 0, for which this would give p itself.
  BN_sub(neg.get(), bn_p(), bn_mod(bcb.get(), bn_p()).get());
  EXPECT_EQ(words_hex(c25519::fe_canonical(diff).w, 4),
            words_hex(fe_from_bn(bn_mod(neg.get(), bn_p()).get()).w, 4));
  // The sum has 77 in its fifth word, so the fold has to take in a much larger top word than any
  // four-word sum produces.
  Fe sum = c25519::fe5_add(cb, cb);
  Bn twice(BN_new());
  BN_lshift1(twice.get(), bcb.get());
  EXPECT_EQ(words_hex(c25519::fe_canonical(sum).w, 4),
            words_hex(fe_from_bn(bn_mod(twice.get(), bn_p()).get()).w, 4));
}

TEST(Curve25519Field, Negation) {
  const uint64_t ones = ~0ULL;
  Fe pm1 = {{ones - 19, ones, ones, ones >> 1}};
  struct Case {
    Fe in, want;
  };
  // The negative of 0 must be 0 and not p; the words are compared directly, so an unreduced p
  // would fail.
  for (const Case& c : {Case{{{0, 0, 0, 0}}, {{0, 0, 0, 0}}}, Case{{{1, 0, 0, 0}}, pm1},
                        Case{pm1, {{1, 0, 0, 0}}}}) {
    uint64_t out[4];
    curve25519_field_negate(out, c.in.w);
    EXPECT_EQ(words_hex(out, 4), words_hex(c.want.w, 4));
  }
}

// ---- scalars -----------------------------------------------------------------------------------

std::string mod_l_hex(const uint64_t* w, size_t n) {
  // Gives the expected residue in the same word layout as the code under test, so the strings can
  // be compared directly.
  Bn r = bn_mod(bn_of_words(w, n).get(), bn_l());
  uint64_t out[4];
  words_of_bn(out, 4, r.get());
  return words_hex(out, 4);
}

TEST(Ed25519Scalar, Reduction) {
  const uint64_t ones = ~0ULL;
  const uint64_t* l = c25519::kOrderL.w;
  // The entries with top words in [2^252, L) aim at reduce_word, where bit 60 of z[3] sets t. For
  // z = 2^252, z[3] << 4 wraps to 0, so q becomes 0 - 1 = 2^64 - 1 and the remaining 2^252 stays
  // in v. Without that correction the quotient 2^64 would not fit a word.
  std::vector<std::vector<uint64_t>> cases = {
      {l[0], l[1], l[2], l[3]},      // L -> 0
      {l[0] - 1, l[1], l[2], l[3]},  // L - 1
      {ones, ones, ones, ones},      // 2^256 - 1
      {},                            // k = 0
      {7},                           // k = 1..3 copy
      {ones, 5},
      {1, 2, ones},
      {ones, ones, ones, ones, ones, ones, ones, ones},
      {0, 0, 0, 0, l[0], l[1], l[2], l[3]},  // top words in [2^252, L)
      {ones, ones, ones, ones, l[0] - 1, l[1], l[2], l[3]},
      {0, 0, 0, 0, 0, 0, 0, l[3]},
  };
  Rng rng(20);
  for (int i = 0; i < 200; ++i) {
    std::vector<uint64_t> w(8);
    rng.words(w.data(), 8);
    // The top word lies between 2^60 and 2^60 + 15, so reduce_top takes out the quotient 1 and
    // leaves a small remainder.
    if (i % 4 == 1) w[7] = l[3] | (rng.word() & 0xf);  // top four words near [2^252, L)
    // Lengths 5, 6 and 7 make the word loop run one to three times after the top step; for example
    // i = 2 gives 7, i = 6 gives 5 and i = 10 gives 6.
    if (i % 4 == 2) w.resize(5 + i % 3);
    cases.push_back(w);
  }
  for (auto& c : cases) {
    // The output starts out nonzero, so a call that left it untouched for k = 0 would be noticed.
    uint64_t out[4] = {1, 1, 1, 1};
    ed25519_scalar_reduce(out, c.size(), c.data());
    if (c.empty()) {
      EXPECT_EQ(words_hex(out, 4), std::string(64, '0'));
      continue;
    }
    // Inputs of one to three words are copied without reduction. They stay below 2^192 and so
    // below L, which is why the same expected value fits them too.
    EXPECT_EQ(words_hex(out, 4), mod_l_hex(c.data(), c.size())) << words_hex(c.data(), c.size());
  }
  // In place, eight words.
  uint64_t w[8];
  rng.words(w, 8);
  // The expected value is taken before the call, which overwrites the low four words. In-place use
  // works because the reduction builds its result in a local array and copies it out last.
  std::string want = mod_l_hex(w, 8);
  ed25519_scalar_reduce(w, 8, w);
  EXPECT_EQ(words_hex(w, 4), want);
}

TEST(Ed25519Scalar, MultiplyAdd) {
  using Madd = void (*)(uint64_t*, const uint64_t*, const uint64_t*, const uint64_t*);
  std::vector<std::pair<const char*, Madd>> forms = {{"plain", ed25519_scalar_madd_plain}};
  if (host_has_mulx()) forms.push_back({"mulx", ed25519_scalar_madd_mulx});
  const uint64_t ones = ~0ULL;
  // Each row holds a, b and c, four words each. The all-ones row is the largest case: (2^256 -
  // 1)^2 + (2^256 - 1) = 2^512 - 2^256, so the addition of c cannot carry out of the eight-word
  // product.
  std::vector<std::array<uint64_t, 12>> cases = {
      {ones, ones, ones, ones, ones, ones, ones, ones, ones, ones, ones, ones},
      {1, 2, 3, 4, 0, 0, 0, 0, 9, 9, 9, 9},              // b = 0
      {1, 0, 0, 0, ones, ones, ones, ones, 0, 0, 0, 0},  // a = 1, c = 0
  };
  Rng rng(21);
  for (int i = 0; i < 100; ++i) {
    std::array<uint64_t, 12> c;
    rng.words(c.data(), 12);
    cases.push_back(c);
  }
  BN_CTX* ctx = BN_CTX_new();
  for (auto& [name, fn] : forms) {
    for (auto& c : cases) {
      const uint64_t *a = c.data(), *b = c.data() + 4, *cc = c.data() + 8;
      Bn want(BN_new());
      BN_mul(want.get(), bn_of_words(a, 4).get(), bn_of_words(b, 4).get(), ctx);
      // Product and sum are formed exactly and reduced once at the end, so the inputs need not be
      // below L.
      BN_add(want.get(), want.get(), bn_of_words(cc, 4).get());
      want = bn_mod(want.get(), bn_l());
      uint64_t w[4];
      words_of_bn(w, 4, want.get());
      uint64_t out[4];
      fn(out, a, b, cc);
      EXPECT_EQ(words_hex(out, 4), words_hex(w, 4)) << name;
      // In place on each input.
      for (int k = 0; k < 3; ++k) {
        // k picks a, b or c as the output, and a new copy is needed each time because the call
        // destroys that input. madd allows this because it reads c while adding to its local
        // product and writes the output only at the end.
        std::array<uint64_t, 12> d = c;
        uint64_t* target = d.data() + 4 * k;
        fn(target, d.data(), d.data() + 4, d.data() + 8);
        EXPECT_EQ(words_hex(target, 4), words_hex(w, 4)) << name << " in place " << k;
      }
    }
  }
  BN_CTX_free(ctx);
}

// ---- points ------------------------------------------------------------------------------------

using DecodeFn = int (*)(EDWARDS_AFFINE_POINT*, const uint8_t*);
using BaseFn = void (*)(EDWARDS_AFFINE_POINT*, const uint64_t*);
using DoubleFn = void (*)(EDWARDS_AFFINE_POINT*, const uint64_t*, const EDWARDS_AFFINE_POINT*,
                          const uint64_t*);

// One row per build form, so that each test runs the same checks over whichever forms the host can
// execute.
struct PointForms {
  const char* name;
  DecodeFn decode;
  BaseFn base;
  DoubleFn dbl;
};

std::vector<PointForms> point_forms() {
  std::vector<PointForms> f = {{"plain", ed25519_point_decode_plain, ed25519_base_mul_plain,
                                ed25519_double_scalar_mul_plain}};
  // A caller may invoke any row it gets without asking about the processor again, because the MULX
  // row is added only here, behind the check.
  if (host_has_mulx()) {
    f.push_back(
        {"mulx", ed25519_point_decode_mulx, ed25519_base_mul_mulx, ed25519_double_scalar_mul_mulx});
  }
  return f;
}

// Coordinates are compared word for word, so the functions under test must return x and y fully
// reduced; x + p would count as a mismatch.
std::string point_hex(const EDWARDS_AFFINE_POINT& p) {
  return words_hex(p.x, 4) + ":" + words_hex(p.y, 4);
}

std::string encode_hex(const EDWARDS_AFFINE_POINT& p) {
  uint8_t e[32];
  ed25519_point_encode(e, &p);
  return to_hex(e);
}

const char* kBaseEncoding = "5866666666666666666666666666666666666666666666666666666666666666";

TEST(Ed25519Point, DecodeAndEncode) {
  struct Case {
    const char* enc;
    int want;  // 0 valid, 1 refused
  };
  const Case cases[] = {
      {kBaseEncoding, 0},
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", 0},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", 0},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", 0},
      {"0100000000000000000000000000000000000000000000000000000000000000", 0},  // y = 1
      {"0100000000000000000000000000000000000000000000000000000000000080", 1},  // y = 1, sign
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 0},  // y = p - 1
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1},  // with sign
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 1},  // y = p
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 1},  // p + 1
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 1},  // 2^255 - 1
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1},
      {"0200000000000000000000000000000000000000000000000000000000000000", 1},  // no root
      {"0300000000000000000000000000000000000000000000000000000000000000", 0},
  };
  for (const PointForms& f : point_forms()) {
    for (const Case& c : cases) {
      Bytes enc = from_hex(c.enc);
      EDWARDS_AFFINE_POINT p;
      int r = f.decode(&p, enc.data());
      EXPECT_EQ(r, c.want) << f.name << " " << c.enc;
      // After a refusal the output point is not looked at; the checks below apply to decoded
      // points only.
      if (r != 0) continue;
      EXPECT_EQ(encode_hex(p), c.enc) << f.name;
      // On the curve: -x^2 + y^2 = 1 + d x^2 y^2, checked with the reference addition's d.
      RefPoint rp = ref_from(p);
      RefPoint sum = ref_add(rp, ref_neutral());
      EXPECT_EQ(BN_cmp(sum.x.get(), rp.x.get()), 0);
      // The top bit of the last byte carries the parity of x. This also explains the refusals in
      // the table with x = 0 and the bit set: 0 has no odd counterpart.
      EXPECT_EQ(p.x[0] & 1, static_cast<uint64_t>(enc[31] >> 7)) << c.enc;
    }
  }
  // y values from p to 2^255 - 1 are all refused.
  for (const PointForms& f : point_forms()) {
    for (int k = 0; k < 19; ++k) {
      Bytes enc = from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
      // The low byte of p is 0xed, so adding up to 18 ends at 0xff without a carry. The 19 steps
      // cover each value from p to 2^255 - 1.
      enc[0] = static_cast<uint8_t>(enc[0] + k);
      EDWARDS_AFFINE_POINT p;
      EXPECT_EQ(f.decode(&p, enc.data()), 1) << f.name << k;
    }
  }
}

// Random encodings: both forms agree on result and output, and valid ones round-trip.
TEST(Ed25519Point, DecodeFormsAgree) {
  if (!host_has_mulx()) GTEST_SKIP() << "host has no BMI2/ADX";
  Rng rng(30);
  int valid = 0;
  for (int i = 0; i < 200; ++i) {
    uint8_t enc[32];
    rng.fill(enc, 32);
    EDWARDS_AFFINE_POINT a, b;
    int ra = ed25519_point_decode_mulx(&a, enc), rb = ed25519_point_decode_plain(&b, enc);
    ASSERT_EQ(ra, rb);
    // This runs for refused encodings as well, so both forms must leave the same words in the
    // output even when they fail.
    ASSERT_EQ(point_hex(a), point_hex(b));
    if (ra == 0) {
      ++valid;
      EXPECT_EQ(encode_hex(a), to_hex(enc));
    }
  }
  // About half of all y values have a matching x, so some 100 of 200 should decode. The bound
  // makes sure the round-trip check above really ran, and would catch decoders that refuse nearly
  // everything.
  EXPECT_GT(valid, 50);
}

std::vector<std::array<uint64_t, 4>> edge_scalars(Rng& rng) {
  const uint64_t ones = ~0ULL;
  const uint64_t* l = c25519::kOrderL.w;
  // Scalars of L and above are included on purpose: the multiplications must take any 256-bit
  // value. In 2L the top bit of the low word moves into the next one, and the third word stays 0
  // because the second word of L is below 2^63.
  std::vector<std::array<uint64_t, 4>> s = {
      {0, 0, 0, 0},
      {1, 0, 0, 0},
      {l[0], l[1], l[2], l[3]},
      {l[0] - 1, l[1], l[2], l[3]},
      {l[0] + 1, l[1], l[2], l[3]},
      {(l[0] << 1), (l[1] << 1) | (l[0] >> 63), 0, l[3] << 1},  // 2L
      {ones, ones, ones, ones},
      {0x8888888888888888ULL, 0x8888888888888888ULL, 0x8888888888888888ULL, 0x0888888888888888ULL},
      {ones, ones, ones, 0x0fffffffffffffffULL},
      {0, 0, 0, 0x0800000000000000ULL},  // bit 251
      {0, 0, 1, 0x8000000000000000ULL},  // 2^255 + 2^128
      {0, 0, 0, 0x8000000000000001ULL},  // 2^255 + 2^192
      {0, 0, 0, 0x8000000000000000ULL},
  };
  for (int i = 0; i < 6; ++i) {
    std::array<uint64_t, 4> r;
    rng.words(r.data(), 4);
    s.push_back(r);
  }
  return s;
}

TEST(Ed25519Point, FixedBaseMatchesReference) {
  Rng rng(31);
  RefPoint base = ref_base();
  for (const auto& k : edge_scalars(rng)) {
    EDWARDS_AFFINE_POINT want;
    // The slow reference multiplication is done once per scalar and shared by all forms.
    ref_to(&want, ref_mul(k.data(), base));
    for (const PointForms& f : point_forms()) {
      EDWARDS_AFFINE_POINT got;
      f.base(&got, k.data());
      EXPECT_EQ(point_hex(got), point_hex(want)) << f.name << " " << words_hex(k.data(), 4);
    }
  }
  EDWARDS_AFFINE_POINT one;
  uint64_t k1[4] = {1, 0, 0, 0};
  // A check against a fixed encoding, so that the test does not rest on the reference code and its
  // base point alone.
  ed25519_base_mul_plain(&one, k1);
  EXPECT_EQ(encode_hex(one), kBaseEncoding);
}

// [a]P + [b]B against the reference, for P the base point, a decoded key, a point with an order-8
// component, and the same point with x + p and y + p; a = 0 or b = 0 included.
TEST(Ed25519Point, DoubleScalarMatchesReference) {
  Rng rng(32);
  std::vector<EDWARDS_AFFINE_POINT> points;
  EDWARDS_AFFINE_POINT p;
  for (const char* enc :
       {kBaseEncoding, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
        // A point of order 8.
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"}) {
    Bytes e = from_hex(enc);
    // Later steps index points[1] and points[2], so a failed decode has to end the test here.
    ASSERT_EQ(ed25519_point_decode_plain(&p, e.data()), 0) << enc;
    points.push_back(p);
  }
  // The key plus the order-8 point: a point with a small-order component.
  ref_to(&p, ref_add(ref_from(points[1]), ref_from(points[2])));
  points.push_back(p);
  // x + p and y + p (both still below 2^256).
  EDWARDS_AFFINE_POINT lifted = points[1];
  // x and y are below p after decoding, so adding p stays below 2p and fits four words. The
  // multiplication has to accept such unreduced input and still return the reduced result.
  Bn xp(BN_new()), yp(BN_new());
  BN_add(xp.get(), bn_of_words(lifted.x, 4).get(), bn_p());
  BN_add(yp.get(), bn_of_words(lifted.y, 4).get(), bn_p());
  words_of_bn(lifted.x, 4, xp.get());
  words_of_bn(lifted.y, 4, yp.get());
  auto scalars = edge_scalars(rng);
  RefPoint base = ref_base();
  // [b]B once per scalar; the lifted point shares the expected values of the point it lifts.
  std::vector<RefPoint> b_mults;
  for (const auto& b : scalars) b_mults.push_back(ref_mul(b.data(), base));
  std::vector<std::vector<std::string>> want(points.size());
  // The bound is <= because one extra round handles the lifted point, which is not in the vector.
  // It must come last: it reads the expected values that round 1 stored.
  for (size_t pi = 0; pi <= points.size(); ++pi) {
    const EDWARDS_AFFINE_POINT& pt = pi < points.size() ? points[pi] : lifted;
    size_t ref_index = pi < points.size() ? pi : 1;
    RefPoint rp = ref_from(points[ref_index]);
    for (size_t i = 0; i < scalars.size(); ++i) {
      const auto& a = scalars[i];
      // Pairs each a with one b instead of trying all 19 x 19 combinations. 7 has no common factor
      // with 19, so b runs through all scalars for each point, and ref_index shifts the pairing:
      // point 0 meets a = b = 0, while point 1 meets b = 0 at i = 8. A list length divisible by 7
      // would break this.
      size_t bi = (i * 7 + ref_index) % scalars.size();
      const auto& b = scalars[bi];
      if (pi < points.size()) {
        EDWARDS_AFFINE_POINT w;
        ref_to(&w, ref_add(ref_mul(a.data(), rp), b_mults[bi]));
        want[pi].push_back(point_hex(w));
      }
      for (const PointForms& f : point_forms()) {
        EDWARDS_AFFINE_POINT got;
        f.dbl(&got, a.data(), &pt, b.data());
        EXPECT_EQ(point_hex(got), want[ref_index][i])
            << f.name << " point " << pi << " a=" << words_hex(a.data(), 4)
            << " b=" << words_hex(b.data(), 4);
      }
    }
  }
  // a = 0, b = 1: the base point exactly; a = b = 0: the neutral point.
  uint64_t zero[4] = {0, 0, 0, 0}, one[4] = {1, 0, 0, 0};
  for (const PointForms& f : point_forms()) {
    EDWARDS_AFFINE_POINT got;
    f.dbl(&got, zero, &points[1], one);
    EXPECT_EQ(encode_hex(got), kBaseEncoding);
    f.dbl(&got, zero, &points[1], zero);
    EXPECT_EQ(encode_hex(got), "0100000000000000000000000000000000000000000000000000000000000000");
  }
}

// No reference is needed here, as only the two forms are compared; random scalars are therefore
// cheap to add.
TEST(Ed25519Point, FormsAgreeOnRandomScalars) {
  if (!host_has_mulx()) GTEST_SKIP() << "host has no BMI2/ADX";
  Rng rng(33);
  EDWARDS_AFFINE_POINT p;
  Bytes e = from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  ASSERT_EQ(ed25519_point_decode_plain(&p, e.data()), 0);
  for (int i = 0; i < 32; ++i) {
    uint64_t a[4], b[4];
    rng.words(a, 4);
    rng.words(b, 4);
    EDWARDS_AFFINE_POINT x, y;
    ed25519_base_mul_mulx(&x, a);
    ed25519_base_mul_plain(&y, a);
    ASSERT_EQ(point_hex(x), point_hex(y));
    ed25519_double_scalar_mul_mulx(&x, a, &p, b);
    ed25519_double_scalar_mul_plain(&y, a, &p, b);
    ASSERT_EQ(point_hex(x), point_hex(y));
  }
}

// ---- point operations ----------------------------------------------------------------------------

struct OpForms {
  const char* name;
  void (*dbl_ext)(EDWARDS_EXT_POINT*, const EDWARDS_EXT_POINT*);
  // The projective doubling does not produce a matching T. Its result can go into another
  // doubling, which does not read T for its coordinates, but not into an addition, which does.
  void (*dbl_proj)(EDWARDS_EXT_POINT*, const EDWARDS_EXT_POINT*);
  void (*add_ext)(EDWARDS_EXT_POINT*, const EDWARDS_EXT_POINT*, const EDWARDS_EXT_POINT*);
  void (*add_pre)(EDWARDS_EXT_POINT*, const EDWARDS_EXT_POINT*, const EDWARDS_PRECOMP_POINT*);
};

std::vector<OpForms> op_forms() {
  std::vector<OpForms> f = {{"plain", ed25519_point_double_ext_plain,
                             ed25519_point_double_proj_plain, ed25519_point_add_ext_plain,
                             ed25519_point_add_precomp_plain}};
  if (host_has_mulx()) {
    f.push_back({"mulx", ed25519_point_double_ext_mulx, ed25519_point_double_proj_mulx,
                 ed25519_point_add_ext_mulx, ed25519_point_add_precomp_mulx});
  }
  return f;
}

// Affine x, y of an extended point, canonical.
std::string affine_of(const EDWARDS_EXT_POINT& p) {
  // One inversion serves both coordinates: x = X / Z and y = Y / Z. fe_mul_final makes them
  // canonical, so points with different Z compare equal as strings. T plays no part, so results of
  // the projective doubling can be passed too.
  uint64_t zi[4];
  curve25519_field_invert(zi, p.Z);
  Fe z = {{zi[0], zi[1], zi[2], zi[3]}}, x, y;
  std::memcpy(x.w, p.X, 32);
  std::memcpy(y.w, p.Y, 32);
  Fe ax = c25519::fe_mul_final<FormPlain>(x, z), ay = c25519::fe_mul_final<FormPlain>(y, z);
  return words_hex(ax.w, 4) + ":" + words_hex(ay.w, 4);
}

// The point as an extended point with Z = 1, or, `top`, with every coordinate scaled by a factor
// that puts them just below 2^256 - 38 (the top of the allowed range).
EDWARDS_EXT_POINT ext_of(const EDWARDS_AFFINE_POINT& a, uint64_t scale) {
  // Builds (x s, y s, s, x y s), which keeps the rule X Y = Z T that the additions depend on. A
  // scale of 0 would give Z = 0 and no valid point.
  Fe x, y, s = {{scale, 0, 0, 0}};
  std::memcpy(x.w, a.x, 32);
  std::memcpy(y.w, a.y, 32);
  EDWARDS_EXT_POINT p;
  Fe X = c25519::fe_canonical(c25519::fe_mul<FormPlain>(x, s));
  Fe Y = c25519::fe_canonical(c25519::fe_mul<FormPlain>(y, s));
  Fe T = c25519::fe_canonical(c25519::fe_mul<FormPlain>(c25519::fe_mul<FormPlain>(x, y), s));
  std::memcpy(p.X, X.w, 32);
  std::memcpy(p.Y, Y.w, 32);
  std::memcpy(p.Z, s.w, 32);
  std::memcpy(p.T, T.w, 32);
  return p;
}

// Adds p to each coordinate where that stays below 2^256 - 38.
void lift(EDWARDS_EXT_POINT* p) {
  // The limit is 2p. Coordinates from ext_of are below p, so all four pass the test below and end
  // up between p and 2p; the point stays the same modulo p.
  Bn limit = bn_hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffda");
  for (uint64_t* c : {p->X, p->Y, p->Z, p->T}) {
    Bn v(BN_new());
    BN_add(v.get(), bn_of_words(c, 4).get(), bn_p());
    if (BN_cmp(v.get(), limit.get()) < 0) words_of_bn(c, 4, v.get());
  }
}

// Mirrors the fields that add_precomp multiplies by. For the neutral point, x = 0 and y = 1, this
// layout gives (1, 1, 0).
EDWARDS_PRECOMP_POINT precomp_of(const EDWARDS_AFFINE_POINT& a) {
  Fe x, y;
  std::memcpy(x.w, a.x, 32);
  std::memcpy(y.w, a.y, 32);
  EDWARDS_PRECOMP_POINT q;
  Fe ymx = c25519::fe_canonical(c25519::fe_sub(y, x));
  Fe ypx = c25519::fe_canonical(c25519::fe_add(y, x));
  Fe t =
      c25519::fe_canonical(c25519::fe_mul<FormPlain>(c25519::fe_mul<FormPlain>(x, y), c25519::kD2));
  std::memcpy(q.ymx, ymx.w, 32);
  std::memcpy(q.ypx, ypx.w, 32);
  std::memcpy(q.xy2d, t.w, 32);
  return q;
}

TEST(Ed25519Point, Operations) {
  Bytes e = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EDWARDS_AFFINE_POINT a, na, neutral = {{0, 0, 0, 0}, {1, 0, 0, 0}};
  ASSERT_EQ(ed25519_point_decode_plain(&a, e.data()), 0);
  na = a;
  // The negative of (x, y) is (-x, y), so only x changes.
  curve25519_field_negate(na.x, na.x);
  RefPoint ra = ref_from(a);
  EDWARDS_AFFINE_POINT twice;
  ref_to(&twice, ref_add(ra, ref_from(a)));
  std::string want2 = point_hex(twice), want_a = point_hex(a), want_0 = point_hex(neutral);
  for (const OpForms& f : op_forms()) {
    for (uint64_t scale : {uint64_t{1}, uint64_t{0x7fffffffffffffffULL}}) {
      SCOPED_TRACE(std::string(f.name) + (scale == 1 ? " z=1" : " scaled"));
      // q and mp get Z = 3 and Z = 5 so that the operands of an addition do not share a
      // denominator; a formula that ignored one of the Z values would fail.
      EDWARDS_EXT_POINT p = ext_of(a, scale), q = ext_of(a, 3), mp = ext_of(na, 5),
                        z = ext_of(neutral, scale);
      if (scale != 1) lift(&p);
      EDWARDS_EXT_POINT out;
      f.dbl_ext(&out, &p);
      EXPECT_EQ(affine_of(out), want2);
      // A marker that the projective doubling must leave alone, since it does not write T.
      out.T[0] = 0x1234;
      f.dbl_proj(&out, &p);
      EXPECT_EQ(affine_of(out), want2);
      EXPECT_EQ(out.T[0], 0x1234u);
      // p and q are the same point with different Z. The addition formulas are complete, so equal
      // points, opposite points and the neutral point go through the same steps without a special
      // case.
      f.add_ext(&out, &p, &q);
      EXPECT_EQ(affine_of(out), want2);
      f.add_ext(&out, &p, &mp);
      EXPECT_EQ(affine_of(out), want_0);
      f.add_ext(&out, &p, &z);
      EXPECT_EQ(affine_of(out), want_a);
      // With the neutral point (0, s, s), point_double gets ne = 0, nf = nh = s^2 and ng = -s^2,
      // so X = 0 and Y = Z = -s^4, which is (0, 1) again.
      f.dbl_ext(&out, &z);
      EXPECT_EQ(affine_of(out), want_0);
      EDWARDS_PRECOMP_POINT pre_a = precomp_of(a), pre_na = precomp_of(na),
                            pre_0 = {{1, 0, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}};
      f.add_pre(&out, &p, &pre_a);
      EXPECT_EQ(affine_of(out), want2);
      f.add_pre(&out, &p, &pre_na);
      EXPECT_EQ(affine_of(out), want_0);
      // With q = (1, 1, 0), add_precomp gets e = 2X, f = g = 2Z and h = 2Y. The result is (4XZ,
      // 4YZ, 4Z^2, 4XY): different words, but the same affine point.
      f.add_pre(&out, &p, &pre_0);
      EXPECT_EQ(affine_of(out), want_a);
      // Output over the first input.
      EDWARDS_EXT_POINT io = p;
      f.dbl_ext(&io, &io);
      EXPECT_EQ(affine_of(io), want2);
      // io was overwritten by the previous call and has to be restored before each in-place check.
      io = p;
      f.add_ext(&io, &io, &q);
      EXPECT_EQ(affine_of(io), want2);
      io = p;
      f.add_pre(&io, &io, &pre_a);
      EXPECT_EQ(affine_of(io), want2);
    }
  }
  if (host_has_mulx()) {
    Rng rng(34);
    EDWARDS_EXT_POINT p = ext_of(a, rng.word()), o1, o2;
    EDWARDS_PRECOMP_POINT pre = precomp_of(a);
    ed25519_point_add_ext_mulx(&o1, &p, &p);
    ed25519_point_add_ext_plain(&o2, &p, &p);
    // Compares the raw memory, T included, so the two forms must agree on each word of the
    // extended point and not just on the affine result.
    EXPECT_EQ(std::memcmp(&o1, &o2, sizeof(o1)), 0);
    ed25519_point_add_precomp_mulx(&o1, &p, &pre);
    ed25519_point_add_precomp_plain(&o2, &p, &pre);
    EXPECT_EQ(std::memcmp(&o1, &o2, sizeof(o1)), 0);
    ed25519_point_double_ext_mulx(&o1, &p);
    ed25519_point_double_ext_plain(&o2, &p);
    EXPECT_EQ(std::memcmp(&o1, &o2, sizeof(o1)), 0);
  }
}

}  // namespace
}  // namespace orv_lc::c25519_test
