// Random big numbers, primality testing, prime generation, the blinded inverse and the modular
// square root: the edge tables with their exact errors, Wycheproof's primality vectors through the
// real generator, and Python-computed roots and inverses (tests/gen_sqrt_vectors.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "fipsmodule/bn/tests/bn_test_util.hpp"
#include "vectors.hpp"

namespace orv_lc::bn_test {

// Exercises random draws, primality tests, prime generation, square roots and blinded inverses
// with the library's own generator in place. Since the draws differ from run to run, the tests
// check ranges, bit lengths, congruences and verdicts instead of fixed outputs, while refusals are
// compared with exact error pairs. Generated primes are turned into big-endian bytes and passed to
// the function declared here, so that a separate implementation judges them. Roots and inverses
// are compared with vector records, and the two slowest suites skip themselves when
// kernel_path_row() says so.
int openssl_check_prime(const std::vector<uint8_t>& big_endian);

namespace {

BnPtr u64_bn(uint64_t v) {
  BnPtr b = new_bn();
  // gtest's ASSERT macros work only in functions returning void, so this helper aborts on failure.
  if (!bn_set_u64(b.get(), v)) std::abort();
  return b;
}

std::vector<uint8_t> be_bytes(const BN_VALUE* b) {
  // bn_to_be_bytes is given no length, so the buffer must already have the exact size of the
  // number.
  std::vector<uint8_t> out(BN_num_bytes(b));
  bn_to_be_bytes(b, out.data());
  return out;
}

// The Wycheproof and prime-generation suites cost many full exponentiations; they run in the
// default row only, not again in each kernel-path row of the matrix nor on the emulated processor
// without AVX (whose kernels and instructions the arithmetic tests cover).
bool kernel_path_row() {
  return std::getenv("OPENSSL_ia32cap") != nullptr || !__builtin_cpu_supports("avx");
}

TEST(BnRandRange, EdgesAndErrors) {
  BN_ULONG out[3] = {7, 7, 7};
  const uint8_t zeros[32] = {};
  struct Bad {
    BN_ULONG min;
    BN_ULONG max[2];
    size_t len;
  };
  // Each row is an empty range [min, max): 1 to 1, 0 to 0, and 5 to 5 with a zero top word that
  // must not count.
  for (const Bad& b : {Bad{1, {1, 0}, 1}, Bad{0, {0, 0}, 2}, Bad{5, {5, 0}, 2}}) {
    EXPECT_FALSE(bn_rand_words_in_range(out, b.min, b.max, b.len, zeros));
    EXPECT_EQ(take_error(), std::make_pair(3, 108));
  }
  const BN_ULONG two[1] = {2};
  for (int i = 0; i < 20; ++i) {
    // [1, 2) holds a single value, which is a valid request here and must come back each time.
    ASSERT_TRUE(bn_rand_words_in_range(out, 1, two, 1, zeros));
    EXPECT_EQ(1u, out[0]);
  }
  // Leading zero words in the bound give zero words in the result.
  const BN_ULONG lead[3] = {~0ull, 0, 0};
  // The preset 9s show whether the upper words are really written.
  out[1] = out[2] = 9;
  ASSERT_TRUE(bn_rand_words_in_range(out, 0, lead, 3, zeros));
  EXPECT_EQ(0u, out[1]);
  EXPECT_EQ(0u, out[2]);

  BnPtr r = new_bn();
  int uniform = -1;
  BnPtr three = u64_bn(3), five = u64_bn(5);
  // [2, 3) also holds one value, yet this function refuses it, unlike bn_rand_words_in_range above
  // with [1, 2).
  EXPECT_FALSE(ORV_LC_SYMBOL(bn_rand_secret_range)(r.get(), &uniform, 2, three.get()));
  EXPECT_EQ(take_error(), std::make_pair(3, 108));
  int uniform_count = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(ORV_LC_SYMBOL(bn_rand_secret_range)(r.get(), &uniform, 2, five.get()));
    ASSERT_EQ(1, r->width);
    EXPECT_GE(r->d[0], 2u);
    EXPECT_LT(r->d[0], 5u);
    // uniform is 1 when the draw fell in the range by itself and 0 when it was forced there, so
    // the sum counts the unforced draws.
    uniform_count += uniform;
  }
  // Draws from [0, 8) land in [2, 5) 3 times in 8; forced ones are reported.
  EXPECT_GT(uniform_count, 20);
  EXPECT_LT(uniform_count, 180);

  BnPtr big = hex_bn("1000000000000000000000000000000000001");
  ASSERT_TRUE(bn_rand_in_range(r.get(), 1, big.get()));
  // The result keeps the width of the bound instead of being trimmed to the drawn value.
  EXPECT_EQ(big->width, r->width);
  EXPECT_LT(ORV_LC_SYMBOL(BN_cmp)(r.get(), big.get()), 0);
}

TEST(BnRandBits, LengthsTopAndBottom) {
  BnPtr r = new_bn();
  // Top mode 1 sets the two highest bits, but a one-bit number has room for one, so the result
  // must be 1.
  ASSERT_TRUE(bn_rand_bits(r.get(), 1, 1, 0));
  EXPECT_EQ("1", bn_hex(r.get()));
  // Zero bits give the number 0, even though the top and bottom arguments ask for set bits.
  ASSERT_TRUE(bn_rand_bits(r.get(), 0, 1, 1));
  EXPECT_TRUE(ORV_LC_SYMBOL(BN_is_zero)(r.get()));
  for (int i = 0; i < 20; ++i) {
    // With 65 bits the two forced top bits are 64 and 63, which lie in different words: d[1] must
    // be 1 and d[0] must have its highest bit set. Bottom mode 1 makes the number odd.
    ASSERT_TRUE(bn_rand_bits(r.get(), 65, 1, 1));
    EXPECT_EQ(2, r->width);
    EXPECT_EQ(1u, r->d[1]);
    EXPECT_TRUE(r->d[0] >> 63);
    EXPECT_TRUE(r->d[0] & 1);
    // Top mode 0 forces just the highest bit, so the length is exactly 100. Mode -1 below forces
    // none, so 70 is merely an upper limit.
    ASSERT_TRUE(bn_rand_bits(r.get(), 100, 0, 0));
    EXPECT_EQ(100u, ORV_LC_SYMBOL(BN_num_bits)(r.get()));
    ASSERT_TRUE(bn_rand_bits(r.get(), 70, -1, 0));
    EXPECT_LE(ORV_LC_SYMBOL(BN_num_bits)(r.get()), 70u);
  }
  EXPECT_FALSE(bn_rand_bits(nullptr, 8, 0, 0));
  struct Bad {
    int bits, top, bottom, reason;
  };
  // Unknown top or bottom modes give reason 66. 0x7fffffc1 is the first bit count for which adding
  // 63, as when rounding up to whole words, passes the largest int; it shares reason 102 with
  // negative counts.
  for (const Bad& b : {Bad{8, 2, 0, 66}, Bad{8, -2, 0, 66}, Bad{8, 0, 2, 66},
                       Bad{0x7fffffc1, 0, 0, 102}, Bad{-1, 0, 0, 102}}) {
    EXPECT_FALSE(bn_rand_bits(r.get(), b.bits, b.top, b.bottom));
    EXPECT_EQ(take_error(), std::make_pair(3, b.reason)) << b.bits << " " << b.top;
  }
}

// Appends each report to the vector passed as the argument, so a test can check number and order.
// Returning 1 lets the operation go on.
int count_iterations(int event, int n, BN_PROGRESS_CALLBACK* rec) {
  auto* v = static_cast<std::vector<std::pair<int, int>>*>(bn_progress_get_arg(rec));
  v->push_back({event, n});
  return 1;
}

TEST(BnPrimality, SmallNumbersTrialDivisionAndIterationFloor) {
  CtxPtr ctx = new_ctx();
  struct Case {
    uint64_t w;
    int trial;
    int prime;
  };
  // 3673 * 3677 has no factor among the first 512 primes, so trial division lets it through and
  // Miller-Rabin must reject it. 561 runs without trial division for the same purpose.
  // 0xffffffffffffffc5 is 2^64 - 59, a prime.
  for (const Case c :
       {Case{0, 1, 0}, Case{1, 1, 0}, Case{2, 0, 1}, Case{3, 0, 1}, Case{4, 1, 0}, Case{3671, 1, 1},
        Case{15, 1, 0}, Case{15, 0, 0}, Case{8161, 1, 1}, Case{3673ull * 3677, 1, 0},
        Case{0xffffffffffffffc5ull, 1, 1}, Case{561, 0, 0}}) {
    BnPtr w = u64_bn(c.w);
    int out = -1;
    ASSERT_TRUE(ORV_LC_SYMBOL(BN_primality_test)(&out, w.get(), 0, ctx.get(), c.trial, nullptr));
    EXPECT_EQ(c.prime, out) << c.w;
    // The second entry point gets no context and returns the verdict directly; it must agree with
    // the first.
    EXPECT_EQ(c.prime, bn_is_probable_prime(w.get(), 0, nullptr, c.trial, nullptr)) << c.w;
  }
  // 3671 is settled by trial division (no Miller-Rabin iteration reported); 3 x 5 stops at 3.
  std::vector<std::pair<int, int>> events;
  BN_PROGRESS_CALLBACK* cb = bn_progress_create();
  // The callback stores a pointer to events, so the vector has to outlive the calls made with cb.
  bn_progress_set(cb, count_iterations, &events);
  BnPtr w = u64_bn(3671);
  int out = 0;
  ASSERT_TRUE(ORV_LC_SYMBOL(BN_primality_test)(&out, w.get(), 1, ctx.get(), 1, cb));
  EXPECT_EQ(1, out);
  EXPECT_TRUE(events.empty());
  // checks = 1 on a prime: still 16 iterations, after the trial-division report.
  BnPtr p = hex_bn("ffffffffffffffffffffffffffffff61");  // 2^128 - 159
  ASSERT_TRUE(ORV_LC_SYMBOL(BN_primality_test)(&out, p.get(), 1, ctx.get(), 1, cb));
  EXPECT_EQ(1, out);
  // One report (1, -1) for trial division and then (1, 0) to (1, 15) for the iterations make 17.
  ASSERT_EQ(17u, events.size());
  EXPECT_EQ(std::make_pair(1, -1), events[0]);
  EXPECT_EQ(std::make_pair(1, 15), events[16]);
  bn_progress_free(cb);
  EXPECT_EQ(27, bn_miller_rabin_iterations(128));
  EXPECT_EQ(34, bn_miller_rabin_iterations(54));
  // Larger numbers need fewer iterations for the same error bound. 3747 and 3746 lie on either
  // side of a step in the table, where one bit less costs one more iteration.
  EXPECT_EQ(3, bn_miller_rabin_iterations(3747));
  EXPECT_EQ(4, bn_miller_rabin_iterations(3746));
}

TEST(BnPrimality, EnhancedTest) {
  CtxPtr ctx = new_ctx();
  // The enhanced test takes odd numbers above 3; 3 and everything below it, as well as even
  // numbers, are refused with reason 119.
  for (uint64_t bad : {3u, 2u, 1u, 10u}) {
    BnPtr w = u64_bn(bad);
    int out = -1;
    EXPECT_FALSE(bn_enhanced_primality_test(&out, w.get(), 0, ctx.get(), nullptr));
    EXPECT_EQ(take_error(), std::make_pair(3, 119)) << bad;
  }
  struct Case {
    const char* w;
    int want;  // -1: 1 or 2
  };
  const BnPtr p = hex_bn("ffffffffffffffffffffffffffffff61");
  BnPtr p2 = new_bn(), pq = new_bn();
  BnPtr q = hex_bn("ffffffffffffffc5");
  ASSERT_TRUE(bn_multiply(p2.get(), p.get(), p.get(), ctx.get()));
  ASSERT_TRUE(bn_multiply(pq.get(), p.get(), q.get(), ctx.get()));
  // Witnesses are random, so each verdict is asked for several times to show that it does not
  // depend on the draw.
  for (int i = 0; i < 5; ++i) {
    int out = -1;
    BnPtr fifteen = u64_bn(15);
    ASSERT_TRUE(bn_enhanced_primality_test(&out, fifteen.get(), 0, ctx.get(), nullptr));
    // 1 means composite but does not prove a prime power: 15 = 3 * 5 gets it too. 0 stands for
    // probably prime, and 2 for composite and not a power of a prime.
    EXPECT_EQ(1, out);
    ASSERT_TRUE(bn_enhanced_primality_test(&out, p.get(), 0, ctx.get(), nullptr));
    EXPECT_EQ(0, out);
    ASSERT_TRUE(bn_enhanced_primality_test(&out, p2.get(), 0, ctx.get(), nullptr));
    EXPECT_EQ(1, out);  // a prime power is never reported as "not a power of a prime"
    ASSERT_TRUE(bn_enhanced_primality_test(&out, pq.get(), 0, ctx.get(), nullptr));
    EXPECT_EQ(2, out);
  }
  int out = -1;
  BnPtr nine = u64_bn(9);
  // A count of -1 runs no witness, so the composite 9 comes back as 0. The verdict has meaning
  // only if at least one iteration ran.
  ASSERT_TRUE(bn_enhanced_primality_test(&out, nine.get(), -1, ctx.get(), nullptr));
  EXPECT_EQ(0, out);  // no iteration runs
}

// Wycheproof's values are two's-complement big-endian hex; negative ones are not prime.
TEST(BnPrimality, WycheproofVectorsWithTheRealGenerator) {
  if (kernel_path_row()) GTEST_SKIP() << "runs in the default row on a native processor";
  const nlohmann::json doc = test::read_wycheproof("primality_test.json");
  ASSERT_FALSE(doc.is_null());
  CtxPtr ctx = new_ctx();
  size_t n = 0;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      std::string hex = t["value"];
      const bool negative = !hex.empty() && std::strchr("89abcdef", hex[0]) != nullptr;
      BnPtr w = hex_bn(hex);
      // hex_bn reads the digits as a plain magnitude, so "ff" becomes -255 and not -1. That is
      // enough here, where just the sign has to lead to rejection.
      if (negative) bn_set_sign(w.get(), 1);
      const std::string result = t["result"];
      for (int trial : {1, 0}) {
        // Without trial division only where it changes the path (large values cost 16 or more
        // full exponentiations each).
        if (trial == 0 && ORV_LC_SYMBOL(BN_num_bits)(w.get()) > 1024) continue;
        int out = -1;
        ASSERT_TRUE(ORV_LC_SYMBOL(BN_primality_test)(&out, w.get(), 0, ctx.get(), trial, nullptr));
        // Vectors marked acceptable still have to run without an error, but either verdict is
        // allowed.
        if (result != "acceptable") {
          EXPECT_EQ(result == "valid" ? 1 : 0, out) << t["tcId"] << " " << hex;
        }
      }
      ++n;
    }
  }
  // The exact count reveals a vector file that was cut short or only partly read.
  EXPECT_EQ(317u, n);
}

TEST(BnPrimeGen, LengthsCongruencesAndOpenSslAgrees) {
  if (kernel_path_row()) GTEST_SKIP() << "runs in the default row on a native processor";
  BnPtr r = new_bn();
  // No prime has one bit, and neither two-bit prime is a safe prime, since (2 - 1) / 2 and (3 - 1)
  // / 2 are not prime. Both requests fail with reason 103 instead of searching forever.
  EXPECT_FALSE(bn_generate_random_prime(r.get(), 1, 0, nullptr, nullptr, nullptr));
  EXPECT_EQ(take_error(), std::make_pair(3, 103));
  EXPECT_FALSE(bn_generate_random_prime(r.get(), 2, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(take_error(), std::make_pair(3, 103));
  ASSERT_TRUE(bn_generate_random_prime(r.get(), 2, 0, nullptr, nullptr, nullptr));
  EXPECT_TRUE(bn_is_u64(r.get(), 2) || bn_is_u64(r.get(), 3));
  // Both three-bit primes are safe: 5 gives 2 and 7 gives 3.
  ASSERT_TRUE(bn_generate_random_prime(r.get(), 3, 1, nullptr, nullptr, nullptr));
  EXPECT_TRUE(bn_is_u64(r.get(), 5) || bn_is_u64(r.get(), 7));

  struct Case {
    int bits;
    bool safe;
    uint64_t add, rem;
  };
  BnPtr t = new_bn();
  CtxPtr ctx = new_ctx();
  // Remainder 11 modulo 24 suits safe primes: p = 24k + 11 gives (p - 1) / 2 = 12k + 5, which is
  // odd and not divisible by 3, so neither number is ruled out by 2 or 3.
  for (const Case c : {Case{16, false, 0, 0}, Case{64, false, 0, 0}, Case{256, false, 0, 0},
                       Case{1024, false, 0, 0}, Case{2048, false, 0, 0}, Case{64, true, 0, 0},
                       Case{512, false, 24, 11}, Case{512, true, 24, 11}, Case{256, true, 0, 0},
                       Case{512, false, 24, 0}}) {
    SCOPED_TRACE(std::to_string(c.bits) + (c.safe ? " safe" : "") + " add " +
                 std::to_string(c.add) + " rem " + std::to_string(c.rem));
    if (c.safe && c.add == 0 && c.bits > 64) continue;  // unconstrained safe primes: too slow
    BnPtr add = u64_bn(c.add), rem = u64_bn(c.rem);
    // A zero in the table stands for an absent argument and is passed as null.
    ASSERT_TRUE(bn_generate_random_prime(r.get(), c.bits, c.safe, c.add ? add.get() : nullptr,
                                         c.rem ? rem.get() : nullptr, nullptr));
    EXPECT_EQ(static_cast<unsigned>(c.bits), ORV_LC_SYMBOL(BN_num_bits)(r.get()));
    if (c.add != 0) {
      // When a step is given without a remainder, the prime must be 1 modulo the step.
      EXPECT_EQ(c.rem ? c.rem : 1,
                ORV_LC_SYMBOL(bn_mod_u16_consttime)(r.get(), static_cast<uint16_t>(c.add)));
    }
    EXPECT_EQ(1, openssl_check_prime(be_bytes(r.get())));
    if (c.safe) {
      // r is odd, so shifting right by one gives (r - 1) / 2, for example 5 from 11. That number
      // must be prime as well for r to be a safe prime.
      ASSERT_TRUE(bn_shift_right_one(t.get(), r.get()));
      EXPECT_EQ(1, openssl_check_prime(be_bytes(t.get())));
    }
  }
}

TEST(BnSqrt, EdgeTable) {
  CtxPtr ctx = new_ctx();
  struct Case {
    uint64_t p, a;
    int64_t want;  // -reason on failure
  };
  // Some rows fix which of the two roots is returned: 4 for 2 mod 7, since 16 = 2, and 7 for 10
  // mod 13, since 49 = 10. 3 is not a square mod 17 (reason 110), the moduli 9, 1 and 4 are not
  // prime (reason 114), and 17 mod 17 is reduced to 0 first.
  for (const Case c : {Case{2, 5, 1}, Case{2, 4, 0}, Case{7, 2, 4}, Case{13, 10, 7},
                       Case{17, 3, -110}, Case{9, 2, -114}, Case{1, 3, -114}, Case{4, 0, -114},
                       Case{17, 0, 0}, Case{17, 1, 1}, Case{17, 4, -1}, Case{17, 17, 0}}) {
    BnPtr p = u64_bn(c.p), a = u64_bn(c.a);
    BN_VALUE* r = bn_mod_square_root(nullptr, a.get(), p.get(), ctx.get());
    // Reasons are at least 100, so they cannot be confused with -1, which means that either root,
    // 2 or 15, will do.
    if (c.want <= -100) {
      EXPECT_EQ(nullptr, r) << c.p << " " << c.a;
      EXPECT_EQ(take_error(), std::make_pair(3, static_cast<int>(-c.want))) << c.p << " " << c.a;
      continue;
    }
    ASSERT_NE(nullptr, r) << c.p << " " << c.a;
    if (c.want >= 0) {
      EXPECT_TRUE(bn_is_u64(r, static_cast<uint64_t>(c.want)))
          << c.p << " " << c.a << " got " << bn_hex(r);
    } else {
      EXPECT_TRUE(bn_is_u64(r, 2) || bn_is_u64(r, 15)) << bn_hex(r);
    }
    bn_release(r);
  }
  // A caller-supplied result is filled in place.
  BnPtr in = new_bn(), p = u64_bn(13), a = u64_bn(10);
  EXPECT_EQ(in.get(), bn_mod_square_root(in.get(), a.get(), p.get(), ctx.get()));
  EXPECT_TRUE(bn_is_u64(in.get(), 7));
}

TEST(BnSqrt, PythonVectorsAllThreePaths) {
  CtxPtr ctx = new_ctx();
  const auto& records = section("sqrt", "bn_sqrt_vectors.txt");
  ASSERT_GT(records.size(), 60u);
  int seen[4] = {};
  for (const auto& rec : records) {
    BnPtr p = hex_bn(rec.at("p")), a = hex_bn(rec.at("a"));
    // e becomes the power of two in p - 1, found as the lowest set bit of p above bit 0: 7 gives
    // 1, 13 gives 2 and 17 gives 4.
    int e = 1;
    while (!BN_is_bit_set(p.get(), e)) ++e;
    // Powers of 3 and more share one slot, which leaves the three classes p = 3 mod 4, p = 5 mod 8
    // and p = 1 mod 8. The checks after the loop make sure that the vectors cover each of them.
    ++seen[std::min(e, 3)];
    BN_VALUE* r = bn_mod_square_root(nullptr, a.get(), p.get(), ctx.get());
    if (rec.count("none")) {
      EXPECT_EQ(nullptr, r) << rec.at("p");
      EXPECT_EQ(take_error(), std::make_pair(3, 110));
      continue;
    }
    ASSERT_NE(nullptr, r) << rec.at("p") << " " << rec.at("a");
    const std::string got = bn_hex(r);
    // A nonzero square has two roots, r and p - r, and either one is correct.
    EXPECT_TRUE(got == rec.at("r1") || got == rec.at("r2")) << rec.at("p") << " " << got;
    bn_release(r);
  }
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
  EXPECT_GT(seen[3], 0);
}

TEST(BnBlindedInverse, PythonVectorsAndRefusals) {
  CtxPtr ctx = new_ctx();
  const auto& records = section("blinv", "bn_sqrt_vectors.txt");
  ASSERT_GT(records.size(), 10u);
  for (const auto& rec : records) {
    BnPtr n = hex_bn(rec.at("n")), a = hex_bn(rec.at("a")), out = new_bn();
    MontPtr mont(bn_mont_params_for_modulus_vartime(n.get(), ctx.get()));
    ASSERT_TRUE(mont);
    int no_inverse = -1;
    const int ok =
        bn_mod_inverse_with_blinding(out.get(), &no_inverse, a.get(), mont.get(), ctx.get());
    if (rec.count("none")) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(1, no_inverse);
      // The error is taken out without being compared, so that it cannot turn up in the checks
      // after the loop.
      take_error();
      continue;
    }
    ASSERT_TRUE(ok) << rec.at("n") << " error " << take_error().second;
    EXPECT_EQ(0, no_inverse);
    EXPECT_EQ(rec.at("inv"), bn_hex(out.get()));
  }
  BnPtr n = u64_bn(101), out = new_bn();
  MontPtr mont(bn_mont_params_for_modulus_vartime(n.get(), ctx.get()));
  // The input must lie in [0, n): n itself, n + 1 and a negative number are refused. no_inverse
  // must be 0 then, because the value was rejected before any inverse was looked for.
  for (int64_t bad : {101, 102, -3}) {
    BnPtr a = u64_bn(static_cast<uint64_t>(bad < 0 ? -bad : bad));
    if (bad < 0) bn_set_sign(a.get(), 1);
    int no_inverse = -1;
    EXPECT_FALSE(
        bn_mod_inverse_with_blinding(out.get(), &no_inverse, a.get(), mont.get(), ctx.get()));
    EXPECT_EQ(0, no_inverse);
    EXPECT_EQ(take_error(), std::make_pair(3, 107));
  }
}

}  // namespace
}  // namespace orv_lc::bn_test
