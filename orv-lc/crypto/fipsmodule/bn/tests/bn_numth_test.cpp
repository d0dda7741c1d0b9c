// GCD, inverses, the Jacobi symbol, the primality building blocks and the Wycheproof primality
// vectors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <vector>

#include "fipsmodule/bn/tests/bn_test_util.hpp"
#include "vectors.hpp"

namespace orv_lc::bn_test {
namespace {

// Checks gcd, coprimality, lcm, modular inverses, the Jacobi symbol and the pieces of a
// Miller-Rabin test against vector records, small hand-worked tables and identities between the
// functions themselves. Most failing calls are followed by take_error(), which is compared with an
// exact pair whose second number is the reason. The last tests share the process-wide random
// source and g_rand_state: they install their own source, draw from it, and hand back the
// library's generator at the end. Outputs are often preset to a value no correct call returns, so
// that an unwritten output shows.
TEST(BnGcd, AgainstPython) {
  CtxPtr ctx = new_ctx();
  BnPtr r = new_bn();
  for (const auto& rec : section("gcd")) {
    BnPtr a = hex_bn(rec.at("a")), b = hex_bn(rec.at("b"));
    ASSERT_TRUE(bn_gcd_value(r.get(), a.get(), b.get(), ctx.get()));
    EXPECT_EQ(bn_hex(r.get()), rec.at("g")) << rec.at("a") << " " << rec.at("b");
    int coprime = -1;
    ASSERT_TRUE(bn_coprime_check(&coprime, a.get(), b.get(), ctx.get()));
    EXPECT_EQ(coprime, rec.at("g") == "1");
  }
  // bn_gcd_consttime returns the gcd in two parts, an odd number and a power of two. Hex c and 12
  // are 12 and 18, whose gcd 6 is 3 shifted left by 1; 8 and 8 give 1 and shift 3. Two zeros give
  // 0 with shift 0.
  struct Case {
    const char *x, *y, *odd;
    unsigned shift;
  } cases[] = {{"c", "12", "3", 1}, {"0", "5", "5", 0}, {"0", "0", "0", 0}, {"8", "8", "1", 3}};
  for (const auto& c : cases) {
    unsigned shift = 99;
    ASSERT_TRUE(bn_gcd_consttime(r.get(), &shift, hex_bn(c.x).get(), hex_bn(c.y).get(), ctx.get()));
    EXPECT_EQ(bn_hex(r.get()), c.odd);
    EXPECT_EQ(shift, c.shift);
  }
  // The zero rows follow from gcd(0, x) = x: 0 and 1 are coprime because their gcd is 1, while 0
  // and 0 have gcd 0 and are not.
  struct Cop {
    const char *x, *y;
    int want;
  } cops[] = {{"4", "9", 1}, {"4", "6", 0}, {"0", "1", 1}, {"0", "0", 0}, {"1", "1", 1}};
  for (const auto& c : cops) {
    int out = -1;
    ASSERT_TRUE(bn_coprime_check(&out, hex_bn(c.x).get(), hex_bn(c.y).get(), ctx.get()));
    EXPECT_EQ(out, c.want) << c.x << " " << c.y;
  }
  ASSERT_TRUE(bn_lcm_secret(r.get(), hex_bn("4").get(), hex_bn("6").get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "c");
  // lcm of the p - 1, q - 1 shape: both even, sizeable common factor.
  BnPtr p1 = hex_bn("d2a8f6b1c39e4f705a6b3c1d2e4f6a8b0"),
        q1 = hex_bn("9c4e1a7b3f5d2c8e6a0b4d3f1e5c7a90");
  ASSERT_TRUE(bn_lcm_secret(r.get(), p1.get(), q1.get(), ctx.get()));
  BnPtr g = new_bn(), prod = new_bn(), want = new_bn();
  // The expected lcm is rebuilt by another route, a * b / gcd(a, b), as 4 * 6 / 2 = 12 in the
  // small case above. The division asks for the quotient alone.
  ASSERT_TRUE(bn_gcd_value(g.get(), p1.get(), q1.get(), ctx.get()));
  ASSERT_TRUE(bn_multiply(prod.get(), p1.get(), q1.get(), ctx.get()));
  ASSERT_TRUE(bn_divide(want.get(), nullptr, prod.get(), g.get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), bn_hex(want.get()));
}

// Each record goes through up to three inverse functions, which must agree on the value and on
// whether an inverse exists.
TEST(BnInverse, AgainstPython) {
  CtxPtr ctx = new_ctx();
  BnPtr r = new_bn();
  size_t count = 0;
  for (const auto& rec : section("inverse")) {
    BnPtr a = hex_bn(rec.at("a")), n = hex_bn(rec.at("n"));
    bool none = rec.at("r") == "none";
    int no_inverse = -1;
    int ok =
        ORV_LC_SYMBOL(bn_mod_inverse_consttime)(r.get(), &no_inverse, a.get(), n.get(), ctx.get());
    // A missing inverse is reported twice, by a return of 0 and by no_inverse = 1. The flag lets a
    // caller tell this failure from others, such as the unreduced input in EdgeCases.
    EXPECT_EQ(ok, none ? 0 : 1) << rec.at("a") << " mod " << rec.at("n");
    EXPECT_EQ(no_inverse, none ? 1 : 0);
    if (!none) {
      EXPECT_EQ(bn_hex(r.get()), rec.at("r"));
    }
    // The vartime function takes odd moduli only; EdgeCases checks that it refuses 8.
    if (BN_is_odd(n.get())) {
      ok = bn_mod_inverse_odd_vartime(r.get(), &no_inverse, a.get(), n.get(), ctx.get());
      EXPECT_EQ(ok, none ? 0 : 1);
      EXPECT_EQ(no_inverse, none ? 1 : 0);
      if (!none) {
        EXPECT_EQ(bn_hex(r.get()), rec.at("r"));
      }
    }
    // With a null result argument the function hands back a number of its own, which the caller
    // must release; null means failure.
    BN_VALUE* any = bn_mod_inverse_any(nullptr, a.get(), n.get(), ctx.get());
    EXPECT_EQ(any == nullptr, none);
    if (any != nullptr) {
      EXPECT_EQ(bn_hex(any), rec.at("r"));
    }
    bn_release(any);
    // Records without an inverse leave errors behind. Clearing them here keeps them out of later
    // take_error() comparisons.
    err_clear_queue();
    count++;
  }
  // Without a lower bound on the count, an empty vector section would pass unnoticed.
  EXPECT_GT(count, 15u);
}

TEST(BnInverse, EdgeCases) {
  CtxPtr ctx = new_ctx();
  BnPtr r = new_bn();
  int no_inverse = -1;
  // 3 * 3 = 9 = 1 mod 8, so 3 is its own inverse, and the constant-time function accepts an even
  // modulus.
  ASSERT_TRUE(ORV_LC_SYMBOL(bn_mod_inverse_consttime)(r.get(), &no_inverse, hex_bn("3").get(),
                                                      hex_bn("8").get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "3");
  EXPECT_FALSE(ORV_LC_SYMBOL(bn_mod_inverse_consttime)(r.get(), &no_inverse, hex_bn("2").get(),
                                                       hex_bn("8").get(), ctx.get()));
  EXPECT_EQ(no_inverse, 1);
  EXPECT_EQ(take_error(), std::make_pair(3, 112));
  // Modulo 1 every number is congruent to 0, so 0 * 0 = 1 holds there and the inverse 0 counts as
  // a success.
  ASSERT_TRUE(ORV_LC_SYMBOL(bn_mod_inverse_consttime)(r.get(), &no_inverse, hex_bn("0").get(),
                                                      hex_bn("1").get(), ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "0");
  // The input must already be below the modulus. 8 mod 8 is refused with reason 107 and no_inverse
  // = 0, since this is a bad argument and not a finding that no inverse exists.
  EXPECT_FALSE(ORV_LC_SYMBOL(bn_mod_inverse_consttime)(r.get(), &no_inverse, hex_bn("8").get(),
                                                       hex_bn("8").get(), ctx.get()));
  EXPECT_EQ(no_inverse, 0);
  EXPECT_EQ(take_error(), std::make_pair(3, 107));
  // RSA's shape: a one-word e modulo an even multi-word lcm.
  BnPtr e = hex_bn("10001"),
        lcm = hex_bn("3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071828");
  ASSERT_TRUE(
      ORV_LC_SYMBOL(bn_mod_inverse_consttime)(r.get(), &no_inverse, e.get(), lcm.get(), ctx.get()));
  BnPtr check = new_bn();
  // The result is checked by its definition, r * e = 1 mod lcm, so no stored answer is needed.
  ASSERT_TRUE(bn_mod_mul_plain(check.get(), r.get(), e.get(), lcm.get(), ctx.get()));
  EXPECT_TRUE(bn_is_one(check.get()));

  ASSERT_TRUE(bn_mod_inverse_odd_vartime(r.get(), &no_inverse, hex_bn("3").get(), hex_bn("7").get(),
                                         ctx.get()));
  EXPECT_EQ(bn_hex(r.get()), "5");
  EXPECT_FALSE(bn_mod_inverse_odd_vartime(r.get(), &no_inverse, hex_bn("0").get(),
                                          hex_bn("7").get(), ctx.get()));
  EXPECT_EQ(no_inverse, 1);
  EXPECT_EQ(take_error(), std::make_pair(3, 112));
  // An even modulus is refused with reason 104, even though 3 does have an inverse modulo 8, as
  // shown above.
  EXPECT_FALSE(bn_mod_inverse_odd_vartime(r.get(), &no_inverse, hex_bn("3").get(),
                                          hex_bn("8").get(), ctx.get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 104));
  // This variant also takes negative input: -3 is 4 modulo 7, and 4 * 2 = 8 = 1.
  BN_VALUE* any = bn_mod_inverse_any(nullptr, hex_bn("-3").get(), hex_bn("7").get(), ctx.get());
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(bn_hex(any), "2");
  bn_release(any);
}

// The output of the gcd, lcm and inverse operations may be any of their inputs.
TEST(BnGcd, OutputMayAliasAnInput) {
  const std::string p1 = "d2a8f6b1c39e4f705a6b3c1d2e4f6a8b0",
                    q1 = "9c4e1a7b3f5d2c8e6a0b4d3f1e5c7a90";
  const std::string odd = "e3a8f6b1c39e4f705a6b3c1d2e4f6a8b5";
  // Each case holds a label, its hex inputs and a lambda that adapts one function to a common
  // signature returning 1 on success. The inputs have two or more words where aliasing could
  // overwrite a word still to be read, besides one small case.
  std::vector<AliasCase> cases = {
      {"lcm small",
       {"4", "6"},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
         return bn_lcm_secret(r, in[0], in[1], ctx);
       }},
      {"lcm",
       {p1, q1},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
         return bn_lcm_secret(r, in[0], in[1], ctx);
       }},
      {"gcd",
       {p1, q1},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) { return bn_gcd_value(r, in[0], in[1], ctx); }},
      {"gcd odd part",
       {p1, q1},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
         // The function has to be given somewhere to put the shift, but the lambda passes on just
         // the big-number result and the status.
         unsigned shift;
         return bn_gcd_consttime(r, &shift, in[0], in[1], ctx);
       }},
      {"inverse, even modulus",
       {"10001", p1},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
         int no_inverse;
         return ORV_LC_SYMBOL(bn_mod_inverse_consttime)(r, &no_inverse, in[0], in[1], ctx);
       }},
      {"inverse, odd modulus",
       {"123456789abcdef", odd},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
         int no_inverse;
         return bn_mod_inverse_odd_vartime(r, &no_inverse, in[0], in[1], ctx);
       }},
      {"inverse, any modulus",
       {"-123456789abcdef", odd},
       [](BN_VALUE* r, const auto& in, BN_CTX* ctx) {
         // When the caller supplies the result, the same pointer must come back, so a fresh
         // allocation counts as a failure here.
         return bn_mod_inverse_any(r, in[0], in[1], ctx) == r ? 1 : 0;
       }},
  };
  expect_output_may_alias_inputs(cases);
}

TEST(BnJacobi, AgainstPython) {
  CtxPtr ctx = new_ctx();
  for (const auto& rec : section("jacobi")) {
    EXPECT_EQ(bn_jacobi_symbol(hex_bn(rec.at("a")).get(), hex_bn(rec.at("b")).get(), ctx.get()),
              std::stoi(rec.at("j")))
        << rec.at("a") << " / " << rec.at("b");
  }
  // -2 is the error value, kept apart from the real symbols -1, 0 and 1. An even lower argument
  // gives reason 104 and a negative one reason 109.
  EXPECT_EQ(bn_jacobi_symbol(hex_bn("2").get(), hex_bn("8").get(), ctx.get()), -2);
  EXPECT_EQ(take_error(), std::make_pair(3, 104));
  EXPECT_EQ(bn_jacobi_symbol(hex_bn("2").get(), hex_bn("-7").get(), ctx.get()), -2);
  EXPECT_EQ(take_error(), std::make_pair(3, 109));
  EXPECT_GT(section("jacobi").size(), 20u);
}

// ---- primality building blocks -------------------------------------------------------------

TEST(BnPrime, RangeMasksAndInRange) {
  size_t words = 0;
  BN_ULONG mask = 0;
  const BN_ULONG m1[3] = {5, 0, 0}, m2[2] = {0, 1}, m3[1] = {3}, m4[2] = {0, 0};
  // Words are stored least significant first. For {5, 0, 0} the two zero top words are dropped,
  // leaving one word, and the mask is the smallest run of one bits that covers 5 (binary 101),
  // which is 7.
  ASSERT_TRUE(bn_range_top_mask(&words, &mask, 0, m1, 3));
  EXPECT_EQ(words, 1u);
  EXPECT_EQ(mask, 7u);
  ASSERT_TRUE(bn_range_top_mask(&words, &mask, 0, m2, 2));
  EXPECT_EQ(words, 2u);
  EXPECT_EQ(mask, 1u);
  // The maximum is exclusive, so a minimum of 3 with a maximum of 3 leaves nothing to draw; a
  // maximum of zero is refused for the same reason.
  EXPECT_FALSE(bn_range_top_mask(&words, &mask, 3, m3, 1));
  EXPECT_EQ(take_error(), std::make_pair(3, 108));
  EXPECT_FALSE(bn_range_top_mask(&words, &mask, 0, m4, 2));
  EXPECT_EQ(take_error(), std::make_pair(3, 108));

  const BN_ULONG one[1] = {1}, two[1] = {2}, five[2] = {5, 0}, w01[2] = {0, 1}, f1[1] = {5};
  // The arguments are value, minimum, exclusive maximum and word count. The rejected rows are 2^64
  // against 5, 5 against a maximum of 5, 1 below a minimum of 2, and 2^64 against itself.
  EXPECT_EQ(ORV_LC_SYMBOL(bn_in_range_words)(one, 1, two, 1), 1);
  EXPECT_EQ(ORV_LC_SYMBOL(bn_in_range_words)(w01, 1, five, 2), 0);
  EXPECT_EQ(ORV_LC_SYMBOL(bn_in_range_words)(f1, 0, f1, 1), 0);
  EXPECT_EQ(ORV_LC_SYMBOL(bn_in_range_words)(one, 2, five, 1), 0);
  EXPECT_EQ(ORV_LC_SYMBOL(bn_in_range_words)(w01, 2, m2, 2), 0);
}

TEST(BnPrime, TrialDivision) {
  BnPtr sq = new_bn();
  CtxPtr ctx = new_ctx();
  // 3 is divisible by a table prime, namely itself, and must still not be called composite.
  EXPECT_EQ(bn_trial_division_composite(hex_bn("3").get()), 0);
  EXPECT_EQ(bn_trial_division_composite(hex_bn("9").get()), 1);
  BnPtr p513 = new_bn();
  ASSERT_TRUE(bn_set_u64(p513.get(), 3673));
  ASSERT_TRUE(bn_multiply(sq.get(), p513.get(), p513.get(), ctx.get()));
  EXPECT_EQ(bn_trial_division_composite(sq.get()), 0);  // 3673 is beyond the first 512 primes
  // 3671 is the last of the first 512 primes, so this product is caught while the square of 3673
  // just above is not.
  ASSERT_TRUE(bn_set_u64(sq.get(), 3671ULL * 3673ULL));
  EXPECT_EQ(bn_trial_division_composite(sq.get()), 1);
  // 17 words whose only small factor is 8161, the last table entry: 8161 (2^1024 + k) for a k
  // that leaves 2^1024 + k free of small factors.
  BnPtr big = new_bn(), factor = new_bn();
  ASSERT_TRUE(bn_set_u64(factor.get(), 8161));
  // k stays odd so that 2^1024 + k is odd; even values would all be rejected by the prime 2.
  for (uint64_t k = 1;; k += 2) {
    BnPtr base = new_bn();
    ASSERT_TRUE(bn_set_bit_grow(base.get(), 1024));
    ASSERT_TRUE(bn_add_u64(base.get(), k));
    if (bn_trial_division_composite(base.get())) continue;
    ASSERT_TRUE(bn_multiply(big.get(), base.get(), factor.get(), ctx.get()));
    break;
  }
  // The number of primes tried depends on the width. The one-word square of 3673 got through, but
  // at 17 words the search must reach 8161 at index 1023.
  ASSERT_EQ(big->width, 17);
  EXPECT_EQ(bn_trial_division_composite(big.get()), 1);
  EXPECT_EQ(kBnSmallPrimes[0], 2);
  EXPECT_EQ(kBnSmallPrimes[511], 3671);
  EXPECT_EQ(kBnSmallPrimes[1023], 8161);
}

TEST(BnPrime, MillerRabinSetupAndWitness) {
  CtxPtr ctx = new_ctx();
  MontPtr mont(bn_mont_params_for_modulus(hex_bn("d").get(), ctx.get()));
  // The frame is opened before the state is set up and popped after the last witness, so that
  // temporaries taken from the context stay valid in between.
  bn_ctx_begin_frame(ctx.get());
  BN_MR_STATE st;
  // For w = 13, w - 1 = 12 = 3 * 2^2, which gives m = 3 and a = 2; wlen is the bit length, 4.
  ASSERT_TRUE(bn_mr_state_init(&st, mont.get(), ctx.get()));
  EXPECT_EQ(bn_hex(st.w_minus_1), "c");
  EXPECT_EQ(st.a, 2);
  EXPECT_EQ(bn_hex(st.m), "3");
  EXPECT_EQ(st.wlen, 4);
  // 2 to 11 is the whole witness range [2, w - 2]. As 13 is prime, none of them may call it
  // composite.
  for (uint64_t b = 2; b <= 11; b++) {
    BnPtr bb = new_bn();
    ASSERT_TRUE(bn_set_u64(bb.get(), b));
    int possibly_prime = -1;
    ASSERT_TRUE(bn_mr_witness_test(&st, &possibly_prime, bb.get(), mont.get(), ctx.get()));
    EXPECT_EQ(possibly_prime, 1) << b;
  }
  BN_STACK_pop(ctx.get());

  // 561 = 3 * 11 * 17 is a Carmichael number, so a plain Fermat test with base 2 accepts it.
  // Miller-Rabin squares 2^35 = 263 to 166, then 67, then 1, and 67 is a square root of 1 other
  // than 1 and 560, which proves 561 composite.
  MontPtr carmichael(bn_mont_params_for_modulus(hex_bn("231").get(), ctx.get()));  // 561
  bn_ctx_begin_frame(ctx.get());
  ASSERT_TRUE(bn_mr_state_init(&st, carmichael.get(), ctx.get()));
  int possibly_prime = -1;
  ASSERT_TRUE(
      bn_mr_witness_test(&st, &possibly_prime, hex_bn("2").get(), carmichael.get(), ctx.get()));
  EXPECT_EQ(possibly_prime, 0);
  BN_STACK_pop(ctx.get());
}

TEST(BnPrime, ProgressCallbacks) {
  EXPECT_EQ(bn_progress_call(nullptr, 0, 0), 1);
  BN_PROGRESS_CALLBACK* cb = bn_progress_create();
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(bn_progress_call(cb, 0, 0), 0);  // never set
  // Static variables can be used without a capture, and a lambda must have no capture to convert
  // to a plain function pointer.
  static int seen_event, seen_n;
  bn_progress_set(
      cb,
      [](int event, int n, BN_PROGRESS_CALLBACK* rec) {
        seen_event = event;
        seen_n = n;
        // The callback answers with the int behind its argument, here 0, so the checks below can
        // see whether that answer is passed on.
        return *static_cast<int*>(bn_progress_get_arg(rec));
      },
      new int(0));
  EXPECT_EQ(bn_progress_call(cb, 1, 7), 0);
  EXPECT_EQ(seen_event, 1);
  EXPECT_EQ(seen_n, 7);
  EXPECT_EQ(bn_progress_report(cb, 1, 8), 0);
  // With kind set to 2, bn_progress_report returns 1 although the callback still answers 0, while
  // bn_progress_call keeps returning the callback's own answer.
  cb->kind = 2;
  EXPECT_EQ(bn_progress_report(cb, 1, 9), 1);
  EXPECT_EQ(bn_progress_call(cb, 1, 9), 0);
  EXPECT_EQ(bn_progress_report(nullptr, 1, 9), 1);
  // The test allocated the argument and must delete it itself, before the record that holds the
  // pointer is freed.
  delete static_cast<int*>(bn_progress_get_arg(cb));
  bn_progress_free(cb);
}

// A deterministic stand-in for the random generator.
uint64_t g_rand_state = 1;
int test_random(uint8_t* out, size_t len, const uint8_t*) {
  for (size_t i = 0; i < len; i++) {
    // The product wraps modulo 2^64 by design. The output byte comes from the top because the low
    // bits of such a generator repeat after very short periods.
    g_rand_state = g_rand_state * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = static_cast<uint8_t>(g_rand_state >> 56);
  }
  return 1;
}

// Primality from the building blocks, with witnesses drawn uniformly in [2, w - 1). Each witness
// catches a composite with probability at least 3/4, and the vector files hold composites built to
// have close to that many liars, so a handful of rounds lets one slip through for some seeds; 32
// rounds put the chance of a false verdict below 2^-64 whatever the draws are.
int probable_prime(const BN_VALUE* w, BN_CTX* ctx) {
  // Values up to 3 are settled here because the witness range [2, w - 1) is empty for w = 3.
  if (w->neg || bn_cmp_u64(w, 3) <= 0) return bn_is_u64(w, 2) || bn_is_u64(w, 3);
  // Even numbers must leave before the Montgomery parameters are built, since these need an odd
  // modulus.
  if (!BN_is_odd(w)) return 0;
  if (bn_trial_division_composite(w)) return 0;
  MontPtr mont(bn_mont_params_for_modulus(w, ctx));
  if (!mont) return -1;
  int result = 1;
  bn_ctx_begin_frame(ctx);
  BN_MR_STATE st;
  BN_VALUE* b = bn_ctx_take(ctx);
  // b is grown to the full width of w because the draw below writes straight into its words. A
  // failure here skips the loop but still reaches the pop, which keeps the context's frames
  // balanced.
  if (!bn_mr_state_init(&st, mont.get(), ctx) || b == nullptr ||
      !bn_grow_words(b, static_cast<size_t>(w->width))) {
    result = -1;
  }
  for (int i = 0; result == 1 && i < 32; i++) {
    uint8_t zeros[32] = {0};
    // The exclusive bound is w - 1, so w - 1 itself, which no composite or prime fails, is never
    // drawn.
    if (!bn_rand_words_in_range(b->d, 2, st.w_minus_1->d, static_cast<size_t>(w->width), zeros)) {
      result = -1;
      break;
    }
    // The words were written directly, so the width has to be set by hand before b is used as a
    // number.
    b->width = w->width;
    int possibly_prime = 0;
    if (!bn_mr_witness_test(&st, &possibly_prime, b, mont.get(), ctx)) result = -1;
    if (!possibly_prime) result = 0;
  }
  BN_STACK_pop(ctx);
  return result;
}

TEST(BnPrime, WycheproofPrimalityVectors) {
  nlohmann::json doc = orv_lc::test::read_wycheproof("primality_test.json");
  ASSERT_FALSE(doc.is_null());
  bn_set_random_source(test_random);
  // Reseeding makes the witnesses the same whichever tests ran earlier.
  g_rand_state = 1;
  CtxPtr ctx = new_ctx();
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      std::string value = t["value"];
      std::string result = t["result"];
      // Two's complement big-endian hex: a set top bit is a negative number, never prime.
      bool negative = !value.empty() && hex_nibble(value[0]) >= 8;
      // hex_bn is given bare digits with no sign, so negative values are decided before the call.
      int got = negative ? 0 : probable_prime(hex_bn(value).get(), ctx.get());
      ASSERT_NE(got, -1) << t["tcId"];
      // Vectors marked neither valid nor invalid are run and counted, but their verdict is not
      // judged.
      if (result == "invalid") {
        EXPECT_EQ(got, 0) << "composite accepted: tcId " << t["tcId"];
      }
      if (result == "valid") {
        EXPECT_EQ(got, 1) << "prime rejected: tcId " << t["tcId"];
      }
      checked++;
    }
  }
  EXPECT_GT(checked, 300);
  bn_set_random_source(nullptr);
}

TEST(BnPrime, RandomRangeDraws) {
  bn_set_random_source(test_random);
  // The bound is 0x20 * 2^64 + 0x10 with a zero word on top. The third output word must therefore
  // be zero, and the range check below needs just two words.
  const BN_ULONG max[3] = {0x10, 0x20, 0};
  BN_ULONG out[3];
  uint8_t zeros[32] = {0};
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(bn_rand_words_in_range(out, 5, max, 3, zeros));
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(ORV_LC_SYMBOL(bn_in_range_words)(out, 5, max, 2), 1);
  }
  // A source that always draws too high exhausts its 99 attempts.
  bn_set_random_source([](uint8_t* o, size_t len, const uint8_t*) {
    std::memset(o, 0xff, len);
    return 1;
  });
  const BN_ULONG max1[1] = {5};
  EXPECT_FALSE(bn_rand_words_in_range(out, 0, max1, 1, zeros));
  EXPECT_EQ(take_error(), std::make_pair(3, 115));
  // Without a test source the draws come from the library's generator.
  bn_set_random_source(nullptr);
  ASSERT_TRUE(bn_rand_words_in_range(out, 0, max1, 1, zeros));
  EXPECT_LT(out[0], 5u);
}

}  // namespace
}  // namespace orv_lc::bn_test
