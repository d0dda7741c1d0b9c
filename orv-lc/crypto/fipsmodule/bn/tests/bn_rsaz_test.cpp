// The vector exponentiation paths: 52-bit limb conversions, the IFMA pair kernels called
// directly, and the paired exponentiation against Python's pow and the word kernels; the 29-bit
// digit conversions, AVX2 kernels and 1024-bit AVX2 exponentiation likewise.
#include <gtest/gtest.h>

#include <cstdlib>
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

// ---- AVX2, 29-bit digits -----------------------------------------------------------------------

bool avx2_present() { return cpu_has(2, 0x20); }

// sum(d_i 2^(29 i)) as 18 words, by Horner's rule (independent of the library's conversion).
std::vector<uint64_t> avx2_digits_value(const uint64_t* d, size_t n) {
  std::vector<uint64_t> v(18, 0);
  for (size_t i = n; i-- > 0;) {
    for (size_t w = v.size(); w-- > 1;) v[w] = v[w] << 29 | v[w - 1] >> 35;
    v[0] <<= 29;
    unsigned __int128 c = d[i];
    for (auto& w : v) {
      c += w;
      w = static_cast<uint64_t>(c);
      c >>= 64;
    }
  }
  return v;
}

BnPtr avx2_words_bn(const std::vector<uint64_t>& w) {
  return hex_bn(words_hex(w.data(), w.size()));
}

// A 1024-bit modulus kind and the operands that stress the product's bounds.
std::vector<BnPtr> avx2_test_moduli(Rng& rng) {
  std::vector<BnPtr> out;
  // All digits at their largest, the smallest 1024-bit odd number, and random ones.
  out.push_back(hex_bn(std::string(256, 'f')));
  out.push_back(hex_bn("8" + std::string(254, '0') + "1"));
  for (int i = 0; i < 3; i++) {
    BnPtr m = rng.bn(16);
    m->d[15] |= 1ULL << 63;
    m->d[0] |= 1;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<uint64_t> avx2_digits_of(const BN_VALUE* v) {
  std::vector<uint64_t> w(16, 0), d(40, ~0ULL);
  for (int i = 0; i < v->width && i < 16; i++) w[static_cast<size_t>(i)] = v->d[i];
  rsaz_avx2_words_to_digits(d.data(), w.data());
  return d;
}

// Digit i is bits [29 i, 29 i + 29); slots 36 to 39 are zeroed; the way back gives the words and
// no carry. Unnormalised digits add up with their carries, into the word returned past the top.
TEST(BnRsaz, Avx2DigitConversions) {
  Rng rng(29);
  std::vector<std::vector<uint64_t>> inputs = {std::vector<uint64_t>(16, ~0ULL),
                                               std::vector<uint64_t>(16, 0)};
  for (int i = 0; i < 20; i++) {
    inputs.emplace_back(16);
    rng.fill(inputs.back().data(), 16);
  }
  for (const auto& in : inputs) {
    std::vector<uint64_t> d(40, ~0ULL), back(16, 0x5a5a5a5a5a5a5a5aULL);
    rsaz_avx2_words_to_digits(d.data(), in.data());
    for (size_t i = 0; i < 40; i++) {
      for (size_t b = 0; b < 29; b++) {
        const size_t pos = 29 * i + b;
        const uint64_t want = pos < 1024 ? (in[pos / 64] >> (pos % 64)) & 1 : 0;
        ASSERT_EQ((d[i] >> b) & 1, want) << "digit " << i << " bit " << b;
      }
      ASSERT_LT(d[i], uint64_t{1} << 29) << i;
    }
    EXPECT_EQ(rsaz_avx2_digits_to_words(back.data(), d.data()), 0u);
    EXPECT_EQ(words_hex(back.data(), 16), words_hex(in.data(), 16));
  }

  // 36 digits of 2^29 - 1 are 2^1044 - 1: all-ones words and 20 bits past the top.
  std::vector<uint64_t> full(40, 0), words(16);
  for (size_t i = 0; i < 36; i++) full[i] = (uint64_t{1} << 29) - 1;
  EXPECT_EQ(rsaz_avx2_digits_to_words(words.data(), full.data()), (uint64_t{1} << 20) - 1);
  EXPECT_EQ(words, std::vector<uint64_t>(16, ~0ULL));
  // Digits far above 29 bits, their carries crossing several words.
  for (int round = 0; round < 20; round++) {
    std::vector<uint64_t> wide(40, 0);
    for (size_t i = 0; i < 36; i++) wide[i] = rng.next() >> (round % 2 ? 24 : 30);
    const auto want = avx2_digits_value(wide.data(), 40);
    const uint64_t top = rsaz_avx2_digits_to_words(words.data(), wide.data());
    EXPECT_EQ(words_hex(words.data(), 16), words_hex(want.data(), 16)) << round;
    EXPECT_EQ(top, want[16]) << round;
  }
}

// r = a b 2^-1044 mod m, below 2m with every digit below 2^29, for operands anywhere below 2m:
// 0, 1, random, and 2m - 1 (every product at its largest). The squaring chain is the same as
// that many products, and the output may be an input.
TEST(BnRsaz, Avx2ProductsStayBelowTwiceTheModulus) {
  if (!avx2_present()) GTEST_SKIP() << "no AVX2 on this processor";
  CtxPtr ctx = new_ctx();
  Rng rng(1044);
  const BnPtr r1044 = hex_bn("1" + std::string(261, '0'));
  for (const auto& m : avx2_test_moduli(rng)) {
    const uint64_t k0 = ORV_LC_SYMBOL(bn_mont_n0)(m.get());
    // Operands as digit arrays; 2m - 1 has 1025 bits, so it is split by hand.
    BnPtr twice = new_bn();
    ASSERT_TRUE(bn_shift_left_one(twice.get(), m.get()));
    ASSERT_TRUE(bn_sub_u64(twice.get(), 1));
    auto to_digits = [](const BN_VALUE* v) {
      std::vector<uint64_t> d(40, 0);
      for (size_t i = 0; i < 36; i++) {
        for (size_t b = 0; b < 29; b++) {
          const size_t pos = 29 * i + b;
          if (static_cast<int>(pos / 64) < v->width && ((v->d[pos / 64] >> (pos % 64)) & 1)) {
            d[i] |= uint64_t{1} << b;
          }
        }
      }
      return d;
    };
    BnPtr rnd = rng.bn(16);
    rnd->d[15] &= m->d[15] >> 1;  // below m
    std::vector<BnPtr> ops;
    ops.push_back(hex_bn("0"));
    ops.push_back(hex_bn("1"));
    ops.push_back(std::move(rnd));
    ops.push_back(std::move(twice));
    const auto dm = avx2_digits_of(m.get());
    for (const auto& a : ops) {
      for (const auto& b : ops) {
        const auto da = to_digits(a.get()), db = to_digits(b.get());
        std::vector<uint64_t> r(40, ~0ULL);
        rsaz_avx2_mul(r.data(), da.data(), db.data(), dm.data(), k0);
        for (size_t i = 0; i < 40; i++) ASSERT_LT(r[i], i < 36 ? uint64_t{1} << 29 : 1) << i;
        BnPtr rv = avx2_words_bn(avx2_digits_value(r.data(), 40));
        BnPtr lhs = new_bn(), rhs = new_bn(), bound = new_bn();
        ASSERT_TRUE(bn_shift_left_one(bound.get(), m.get()));
        EXPECT_LT(ORV_LC_SYMBOL(BN_cmp)(rv.get(), bound.get()), 0);
        ASSERT_TRUE(bn_mod_mul_plain(lhs.get(), rv.get(), r1044.get(), m.get(), ctx.get()));
        ASSERT_TRUE(bn_mod_mul_plain(rhs.get(), a.get(), b.get(), m.get(), ctx.get()));
        EXPECT_EQ(bn_hex(lhs.get()), bn_hex(rhs.get()))
            << "m " << bn_hex(m.get()) << "\na " << bn_hex(a.get()) << "\nb " << bn_hex(b.get());
      }
      // Three squarings in a row, in place, against three products.
      std::vector<uint64_t> sq = to_digits(a.get()), mul = sq;
      rsaz_avx2_sqr_repeat(sq.data(), sq.data(), dm.data(), k0, 3);
      for (int i = 0; i < 3; i++) rsaz_avx2_mul(mul.data(), mul.data(), mul.data(), dm.data(), k0);
      EXPECT_EQ(sq, mul) << bn_hex(a.get());
    }
  }
}

// Each of 32 stored entries comes back from its index, digits in place and the padding zero;
// the table keeps the 16-byte groups of four 32-bit digits at 512 g + 16 k.
TEST(BnRsaz, Avx2TableLoadsTheEntryStored) {
  if (!avx2_present()) GTEST_SKIP() << "no AVX2 on this processor";
  alignas(64) uint32_t table[4608 / 4];
  std::vector<std::vector<uint64_t>> entries(32, std::vector<uint64_t>(40, 0));
  for (uint32_t k = 0; k < 32; k++) {
    for (uint32_t i = 0; i < 36; i++) entries[k][i] = (k << 20 | i << 8 | (k ^ i)) & 0x1fffffff;
    entries[k][36] = entries[k][39] = 0;
    rsaz_avx2_table_store(table, entries[k].data(), k);
  }
  for (uint32_t k = 0; k < 32; k++) {
    for (uint32_t g = 0; g < 9; g++) {
      for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(table[(512 * g + 16 * k) / 4 + i], entries[k][4 * g + i]) << k << " " << g;
      }
    }
  }
  for (uint32_t k : {0u, 1u, 2u, 15u, 16u, 30u, 31u}) {
    std::vector<uint64_t> out(40, ~0ULL);
    rsaz_avx2_table_load(out.data(), table, k);
    EXPECT_EQ(out, entries[k]) << k;
  }
}

// One AVX2 exponentiation: base^exponent mod m through the driver, with storage aligned to 64.
std::string avx2_exp(const BN_VALUE* a, const BN_VALUE* p, const BN_VALUE* m, BN_CTX* ctx,
                     uint8_t* storage) {
  MontPtr mont(bn_mont_params_for_modulus(m, ctx));
  std::vector<uint64_t> w[3];
  const BN_VALUE* in[3] = {a, p, m};
  for (int i = 0; i < 3; i++) {
    w[i].assign(16, 0);
    for (int j = 0; j < in[i]->width && j < 16; j++) w[i][static_cast<size_t>(j)] = in[i]->d[j];
  }
  std::vector<uint64_t> r(16, 0xdddddddddddddddd);
  ORV_LC_SYMBOL(RSAZ_1024_mod_exp_avx2)
  (r.data(), w[0].data(), w[1].data(), w[2].data(), mont->RR.d, mont->n0[0], storage);
  return words_hex(r.data(), 16);
}

// Python's pow at 1024 bits (each half of the 1024-bit pair records: zero and all-ones exponents,
// bases 0 and m - 1 among them) and the word kernels on edge exponents: 1 (the last window of four
// bits alone), 2^1023 (the top window alone), 31 << 1014 and windows that cross bytes. The
// driver called directly, and the constant-time exponentiation taking the AVX2 path exactly when
// the capability row allows it.
TEST(BnRsaz, Avx2ExponentiationMatchesPowAndTheWordKernels) {
  CtxPtr ctx = new_ctx();
  alignas(64) uint8_t storage[kRsazAvx2StorageBytes];
  struct Case {
    BnPtr a, p, m;
    std::string want;
  };
  std::vector<Case> cases;
  for (const auto& rec : section("modexp_pair")) {
    if (rec.at("bits") != "1024") continue;
    for (const char* h : {"1", "2"}) {
      const std::string s = h;
      cases.push_back({at_width(hex_bn(rec.at("a" + s)), 16), at_width(hex_bn(rec.at("p" + s)), 16),
                       hex_bn(rec.at("m" + s)), rec.at("r" + s)});
    }
  }
  ASSERT_EQ(cases.size(), 10u);
  Rng rng(1019);
  // 2^1023 alone in the top window; 31 << 1014 fills the second window; the last pattern
  // puts set and clear bits on both sides of byte and word boundaries.
  const std::vector<std::string> exps = {"1",
                                         "2",
                                         "1f",
                                         "8" + std::string(255, '0'),
                                         "7c" + std::string(253, '0'),
                                         "a5a5a5a5a5a5a5a5f0f0f0f0f0f0f0f00ff00ff00ff00ff1"};
  for (const auto& e : exps) {
    BnPtr m = rng.bn(16);
    m->d[15] |= 1ULL << 63;
    m->d[0] |= 1;
    BnPtr a = rng.bn(16);
    a->d[15] >>= 1;
    BnPtr p = at_width(hex_bn(e), 16), r = new_bn();
    ASSERT_TRUE(
        ORV_LC_SYMBOL(BN_mod_exp_mont)(r.get(), a.get(), p.get(), m.get(), ctx.get(), nullptr));
    cases.push_back({std::move(a), std::move(p), std::move(m), bn_hex(r.get())});
  }
  for (const auto& c : cases) {
    if (avx2_present()) {
      EXPECT_EQ(avx2_exp(c.a.get(), c.p.get(), c.m.get(), ctx.get(), storage), c.want)
          << "direct, p " << bn_hex(c.p.get());
    }
    BnPtr r = new_bn();
    bn_note_kernel_path(BnKernelPath::kNone);
    ASSERT_TRUE(ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(r.get(), c.a.get(), c.p.get(), c.m.get(),
                                                         ctx.get(), nullptr));
    EXPECT_EQ(bn_hex(r.get()), c.want) << "p " << bn_hex(c.p.get());
    EXPECT_EQ(bn_last_kernel_path() == BnKernelPath::kAvx2, bn_cpu_has_avx2_exp());
  }
}

// Only 16-word bases and exponents and exactly 1024-bit moduli take the AVX2 path; the others
// give the same results on the word kernels.
TEST(BnRsaz, Avx2PathNeedsTheFullSizes) {
  CtxPtr ctx = new_ctx();
  Rng rng(1023);
  BnPtr m = rng.bn(16);
  m->d[15] |= 1ULL << 63;
  m->d[0] |= 1;
  BnPtr short_m = rng.bn(16);  // 1023 bits at width 16
  short_m->d[15] = (short_m->d[15] | 1ULL << 62) & ~(1ULL << 63);
  short_m->d[0] |= 1;
  BnPtr a = rng.bn(16), p = rng.bn(16);
  a->d[15] = 0;  // fits in 15 words, below both moduli
  struct Case {
    const BN_VALUE* m;
    size_t a_width, p_width;
    bool avx2;
  } cases[] = {{m.get(), 16, 16, true},
               {m.get(), 15, 16, false},
               {m.get(), 16, 17, false},
               {short_m.get(), 16, 16, false}};
  for (const auto& c : cases) {
    BnPtr aw = new_bn(), pw = new_bn(), r = new_bn(), want = new_bn();
    ASSERT_NE(bn_copy_value(aw.get(), a.get()), nullptr);
    ASSERT_NE(bn_copy_value(pw.get(), p.get()), nullptr);
    ASSERT_TRUE(bn_resize_width(aw.get(), c.a_width));
    ASSERT_TRUE(bn_resize_width(pw.get(), c.p_width));
    ASSERT_TRUE(
        ORV_LC_SYMBOL(BN_mod_exp_mont)(want.get(), aw.get(), pw.get(), c.m, ctx.get(), nullptr));
    bn_note_kernel_path(BnKernelPath::kNone);
    ASSERT_TRUE(ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(r.get(), aw.get(), pw.get(), c.m,
                                                         ctx.get(), nullptr));
    EXPECT_EQ(bn_hex(r.get()), bn_hex(want.get())) << c.a_width << " " << c.p_width;
    EXPECT_EQ(bn_last_kernel_path() == BnKernelPath::kAvx2, c.avx2 && bn_cpu_has_avx2_exp())
        << c.a_width << " " << c.p_width;
  }
}

// The same result with the storage at every 64-byte offset of a page, so that the first 320
// bytes cross into the next page at the last five offsets (the modulus then moves to the third
// place). The whole storage is wiped and nothing around it is touched.
TEST(BnRsaz, Avx2StorageAtEveryPageOffset) {
  if (!avx2_present()) GTEST_SKIP() << "no AVX2 on this processor";
  CtxPtr ctx = new_ctx();
  Rng rng(4096);
  BnPtr m = rng.bn(16);
  m->d[15] |= 1ULL << 63;
  m->d[0] |= 1;
  BnPtr a = rng.bn(16), p = rng.bn(16), want = new_bn();
  a->d[15] >>= 1;
  ASSERT_TRUE(
      ORV_LC_SYMBOL(BN_mod_exp_mont)(want.get(), a.get(), p.get(), m.get(), ctx.get(), nullptr));
  const std::string want_hex = bn_hex(want.get());
  // Three pages: storage starts in the first at any offset and ends at most in the third.
  void* block = std::aligned_alloc(4096, 4 * 4096);
  ASSERT_NE(block, nullptr);
  uint8_t* page = static_cast<uint8_t*>(block);
  for (size_t off = 0; off < 4096; off += 64) {
    std::memset(page, 0xa5, 4 * 4096);
    uint8_t* storage = page + off;
    EXPECT_EQ(avx2_exp(a.get(), p.get(), m.get(), ctx.get(), storage), want_hex) << off;
    size_t wiped = 0, touched = 0;
    for (size_t i = 0; i < 4 * 4096; i++) {
      const bool inside = page + i >= storage && page + i < storage + kRsazAvx2StorageBytes;
      if (inside) wiped += page[i] == 0;
      if (!inside) touched += page[i] != 0xa5;
    }
    EXPECT_EQ(wiped, kRsazAvx2StorageBytes) << off;
    EXPECT_EQ(touched, 0u) << off;
  }
  std::free(block);
}

}  // namespace
}  // namespace orv_lc::bn_test
