// The vector exponentiation paths: 52-bit limb conversions, the IFMA pair kernels called
// directly, and the paired exponentiation against Python's pow and the word kernels.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fipsmodule/bn/tests/bn_test_util.hpp"

namespace orv_lc::bn_test {
namespace {

BnPtr at_width(BnPtr v, size_t words) {
  if (!bn_resize_width(v.get(), words)) std::abort();
  return v;
}

TEST(BnRsaz, Words52RoundTrip) {
  Rng rng(52);
  for (size_t bits : {1024u, 1536u, 2048u}) {
    const size_t words = bits / 64, digits = (bits + 51) / 52;
    std::vector<uint64_t> in(words), back(words, 0x5a5a5a5a5a5a5a5aULL);
    for (int round = 0; round < 20; round++) {
      rng.fill(in.data(), words);
      // Four spare digits: they must come out zero.
      std::vector<uint64_t> limbs(digits + 4, ~0ULL);
      to_words52(limbs.data(), limbs.size(), in.data(), bits);
      for (size_t i = 0; i < limbs.size(); i++) {
        if (i >= digits) {
          ASSERT_EQ(limbs[i], 0u) << bits << " digit " << i;
          continue;
        }
        ASSERT_LT(limbs[i], uint64_t{1} << 52) << bits << " digit " << i;
        // Digit i is bits [52 i, 52 i + 52) of the input.
        for (size_t b = 0; b < 52 && 52 * i + b < bits; b++) {
          const size_t pos = 52 * i + b;
          ASSERT_EQ((limbs[i] >> b) & 1, (in[pos / 64] >> (pos % 64)) & 1) << bits << " " << pos;
        }
      }
      from_words52(back.data(), bits, limbs.data());
      ASSERT_EQ(words_hex(back.data(), words), words_hex(in.data(), words)) << bits;
    }
  }
  // The top digit of a 1024-bit number holds bits 988 to 1023.
  std::vector<uint64_t> ones(16, ~0ULL), limbs(20);
  to_words52(limbs.data(), limbs.size(), ones.data(), 1024);
  EXPECT_EQ(limbs[19], (uint64_t{1} << 36) - 1);
  // A size out of range leaves the output untouched.
  std::vector<uint64_t> out(2, 7);
  from_words52(out.data(), 0, limbs.data());
  EXPECT_EQ(out[0], 7u);
}

TEST(BnRsaz, IfmaSelectReadsEachHalfFromItsOwnEntry) {
  if (!bn_cpu_has_ifma_pair()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  using Select = void (*)(uint64_t*, const uint64_t*, uint32_t, uint32_t);
  const struct {
    size_t n;
    Select fn;
  } sizes[] = {
      {20, rsaz_ifma_select20_pair}, {32, rsaz_ifma_select30_pair}, {40, rsaz_ifma_select40_pair}};
  for (const auto& sz : sizes) {
    // Entry e, half h, limb i holds a value naming all three.
    std::vector<uint64_t> table(32 * 2 * sz.n);
    for (size_t e = 0; e < 32; e++) {
      for (size_t h = 0; h < 2; h++) {
        for (size_t i = 0; i < sz.n; i++) table[(2 * e + h) * sz.n + i] = e << 16 | h << 8 | i;
      }
    }
    const uint32_t idx[][2] = {{0, 0}, {3, 17}, {31, 0}, {12, 31}, {32, 5}, {9, 1000}};
    for (const auto& ix : idx) {
      std::vector<uint64_t> out(2 * sz.n, ~0ULL);
      sz.fn(out.data(), table.data(), ix[0], ix[1]);
      for (size_t h = 0; h < 2; h++) {
        for (size_t i = 0; i < sz.n; i++) {
          // An index past the table selects nothing: that half is zero.
          uint64_t want = ix[h] < 32 ? (uint64_t{ix[h]} << 16 | h << 8 | i) : 0;
          ASSERT_EQ(out[h * sz.n + i], want) << sz.n << " " << ix[0] << "," << ix[1];
        }
      }
    }
  }
}

struct PairRun {
  int ok;
  std::string r1, r2;
  BnKernelPath path;
};

PairRun run_pair(const BN_VALUE* a1, const BN_VALUE* p1, const BN_VALUE* m1, const BN_VALUE* a2,
                 const BN_VALUE* p2, const BN_VALUE* m2, BN_CTX* ctx) {
  MontPtr mont1(bn_mont_params_for_modulus(m1, ctx));
  MontPtr mont2(bn_mont_params_for_modulus(m2, ctx));
  BnPtr r1 = new_bn(), r2 = new_bn();
  bn_note_kernel_path(BnKernelPath::kNone);
  int ok = bn_mod_exp_consttime_pair(r1.get(), a1, p1, m1, mont1.get(), r2.get(), a2, p2, m2,
                                     mont2.get(), ctx);
  return {ok, bn_hex(r1.get()), bn_hex(r2.get()), bn_last_kernel_path()};
}

// Both halves equal Python's pow at every size, with the paired path taken exactly when the
// processor has IFMA; zero and all-ones exponents, bases 0 and m - 1 among the records.
TEST(BnRsaz, PairMatchesPow) {
  CtxPtr ctx = new_ctx();
  const auto& recs = section("modexp_pair");
  ASSERT_EQ(recs.size(), 15u);
  for (const auto& rec : recs) {
    const size_t w = std::stoul(rec.at("bits")) / 64;
    BnPtr m1 = hex_bn(rec.at("m1")), m2 = hex_bn(rec.at("m2"));
    BnPtr a1 = at_width(hex_bn(rec.at("a1")), w), a2 = at_width(hex_bn(rec.at("a2")), w);
    BnPtr p1 = at_width(hex_bn(rec.at("p1")), w), p2 = at_width(hex_bn(rec.at("p2")), w);
    PairRun got = run_pair(a1.get(), p1.get(), m1.get(), a2.get(), p2.get(), m2.get(), ctx.get());
    ASSERT_EQ(got.ok, 1) << rec.at("bits");
    EXPECT_EQ(got.r1, rec.at("r1")) << rec.at("bits") << " p1 " << rec.at("p1");
    EXPECT_EQ(got.r2, rec.at("r2")) << rec.at("bits");
    if (bn_cpu_has_ifma_pair()) {
      EXPECT_EQ(got.path, BnKernelPath::kIfmaPair) << rec.at("bits");
    } else {
      EXPECT_NE(got.path, BnKernelPath::kIfmaPair) << rec.at("bits");
    }
  }
}

// A 1536-bit pair whose bases have width 24 takes the paired path; the same values at width 23
// fall back to two single runs. Both give the same results, as does the word kernel alone.
TEST(BnRsaz, PairWidthDecidesThePath) {
  CtxPtr ctx = new_ctx();
  Rng rng(1536);
  for (int round = 0; round < 4; round++) {
    BnPtr m1 = rng.bn(24), m2 = rng.bn(24);
    m1->d[23] |= 1ULL << 63;
    m2->d[23] |= 1ULL << 63;
    m1->d[0] |= 1;
    m2->d[0] |= 1;
    BnPtr a1 = rng.bn(24), a2 = rng.bn(24), p1 = rng.bn(24), p2 = rng.bn(24);
    a1->d[23] = 0;  // fits in 23 words
    a2->d[23] = 0;
    PairRun wide = run_pair(a1.get(), p1.get(), m1.get(), a2.get(), p2.get(), m2.get(), ctx.get());
    ASSERT_TRUE(bn_resize_width(a1.get(), 23));
    ASSERT_TRUE(bn_resize_width(a2.get(), 23));
    PairRun narrow =
        run_pair(a1.get(), p1.get(), m1.get(), a2.get(), p2.get(), m2.get(), ctx.get());
    BnPtr single = new_bn();
    ASSERT_TRUE(ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(single.get(), a1.get(), p1.get(), m1.get(),
                                                         ctx.get(), nullptr));
    ASSERT_EQ(wide.ok, 1);
    ASSERT_EQ(narrow.ok, 1);
    EXPECT_EQ(wide.r1, narrow.r1);
    EXPECT_EQ(wide.r2, narrow.r2);
    EXPECT_EQ(wide.r1, bn_hex(single.get()));
    EXPECT_NE(narrow.path, BnKernelPath::kIfmaPair);
    if (bn_cpu_has_ifma_pair()) {
      EXPECT_EQ(wide.path, BnKernelPath::kIfmaPair);
    }
  }
}

// Refusals on the paired path: missing contexts (no error record), an even modulus (3, 104), a
// base not below its modulus (3, 107).
TEST(BnRsaz, PairRefusals) {
  if (!bn_cpu_has_ifma_pair()) GTEST_SKIP() << "no AVX-512 IFMA on this processor";
  CtxPtr ctx = new_ctx();
  Rng rng(104);
  BnPtr m = rng.bn(16);
  m->d[15] |= 1ULL << 63;
  m->d[0] |= 1;
  BnPtr even = new_bn();
  ASSERT_NE(bn_copy_value(even.get(), m.get()), nullptr);
  even->d[0] ^= 1;
  BnPtr a = at_width(hex_bn("1234567"), 16), p = rng.bn(16);
  BnPtr big = new_bn();
  ASSERT_NE(bn_copy_value(big.get(), m.get()), nullptr);  // a == m is not reduced
  MontPtr mont(bn_mont_params_for_modulus(m.get(), ctx.get()));
  BnPtr r1 = new_bn(), r2 = new_bn();

  err_clear_queue();
  EXPECT_EQ(bn_mod_exp_consttime_pair(r1.get(), a.get(), p.get(), m.get(), nullptr, r2.get(),
                                      a.get(), p.get(), m.get(), mont.get(), ctx.get()),
            0);
  EXPECT_EQ(err_peek_oldest_code(), 0u);

  struct Case {
    const BN_VALUE* a2;
    const BN_VALUE* m2;
    int reason;
  } cases[] = {{a.get(), even.get(), 104}, {big.get(), m.get(), 107}};
  for (const auto& c : cases) {
    EXPECT_EQ(bn_mod_exp_consttime_pair(r1.get(), a.get(), p.get(), m.get(), mont.get(), r2.get(),
                                        c.a2, p.get(), c.m2, mont.get(), ctx.get()),
              0);
    EXPECT_EQ(take_error(), std::make_pair(3, c.reason));
  }
}

}  // namespace
}  // namespace orv_lc::bn_test
