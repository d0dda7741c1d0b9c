// Constant-time checks: secrets are marked undefined for valgrind memcheck, so any branch or
// memory index that depends on them fails the run (CTest runs this binary under
// `valgrind --error-exitcode=1`). Outside valgrind the marks do nothing and the results are
// still checked. Sizes stay small: valgrind is slow.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>
#include <valgrind/memcheck.h>

#include "fipsmodule/bn/tests/bn_test_util.hpp"

namespace orv_lc::bn_test {
namespace {

void secret(const BN_VALUE* v) { VALGRIND_MAKE_MEM_UNDEFINED(v->d, sizeof(BN_ULONG) * v->width); }
void declassify(const BN_VALUE* v) { VALGRIND_MAKE_MEM_DEFINED(v->d, sizeof(BN_ULONG) * v->width); }

BnPtr odd_modulus(Rng& rng, size_t words) {
  BnPtr m = rng.bn(words);
  m->d[0] |= 1;
  m->d[words - 1] |= 1ULL << 63;
  return m;
}

// The constant-time exponentiation on every internal path: one word (masked table scans), three
// words (gathered products), eight words (power-of-five kernel).
TEST(BnConstantTime, ModExpHasNoSecretBranchesOrIndices) {
  CtxPtr ctx = new_ctx();
  Rng rng(21);
  for (size_t words : {1, 3, 8}) {
    BnPtr m = odd_modulus(rng, words);
    MontPtr mont(bn_mont_params_for_modulus_vartime(m.get(), ctx.get()));
    BnPtr a = rng.bn(words), p = rng.bn(words), want = new_bn(), got = new_bn();
    a->d[words - 1] >>= 1;  // below m
    ASSERT_TRUE(ORV_LC_SYMBOL(BN_mod_exp_mont)(want.get(), a.get(), p.get(), m.get(), ctx.get(),
                                               mont.get()));
    secret(a.get());
    secret(p.get());
    ASSERT_TRUE(ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(got.get(), a.get(), p.get(), m.get(),
                                                         ctx.get(), mont.get()));
    declassify(got.get());
    declassify(a.get());
    declassify(p.get());
    EXPECT_EQ(bn_hex(got.get()), bn_hex(want.get())) << words;
  }
}

// The MULX/ADX kernels called directly with every input secret (operand, table, index, modulus
// and n0; RSA's moduli are secret primes). Valgrind runs ADCX/ADOX/MULX/SHLX whatever CPUID it
// reports, so under valgrind the check runs even where its CPUID hides ADX. Results must equal
// the plain twins'.
TEST(BnConstantTime, MulxKernelsHaveNoSecretBranchesOrIndices) {
  if (!RUNNING_ON_VALGRIND && !cpu_has(2, 0x80108)) GTEST_SKIP() << "no BMI1/BMI2/ADX";
  Rng rng(33);
  for (size_t words : {8, 16}) {
    const unsigned num = static_cast<unsigned>(words);
    BnPtr m = odd_modulus(rng, words);
    uint64_t inv = 1;
    for (int i = 0; i < 7; i++) inv *= 2 - m->d[0] * inv;
    std::vector<BN_ULONG> np(m->d, m->d + words), n0{0 - inv}, a(words), b(words);
    for (auto& w : a) w = rng.next();
    for (auto& w : b) w = rng.next();
    a[words - 1] >>= 1;
    b[words - 1] >>= 1;
    std::vector<BN_ULONG> storage(32 * words + 8);
    BN_ULONG* table = reinterpret_cast<BN_ULONG*>(
        (reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~static_cast<uintptr_t>(63));
    for (size_t i = 0; i < 32 * words; i++) table[i] = rng.next() >> 1;
    uint32_t index = 19;

    std::vector<BN_ULONG> want[6], got[6];
    for (auto& v : want) v.assign(words, 0);
    for (auto& v : got) v.assign(words, 0);
    bn_mont_mul4_plain(want[0].data(), a.data(), b.data(), np.data(), n0.data(), num);
    bn_mont_sqr8(want[1].data(), a.data(), 0, np.data(), n0.data(), num);
    bn_mont_mul_gathered_path(want[2].data(), a.data(), table, np.data(), n0.data(), num, index,
                              false);
    bn_mont_power5_path(want[3].data(), a.data(), table, np.data(), n0.data(), num, index, false);
    want[4] = want[2];
    want[5] = want[3];

    auto mark = [&](bool undefined) {
      for (auto* v : {&np, &n0, &a, &b}) {
        if (undefined) {
          VALGRIND_MAKE_MEM_UNDEFINED(v->data(), sizeof(BN_ULONG) * v->size());
        } else {
          VALGRIND_MAKE_MEM_DEFINED(v->data(), sizeof(BN_ULONG) * v->size());
        }
      }
      if (undefined) {
        VALGRIND_MAKE_MEM_UNDEFINED(table, sizeof(BN_ULONG) * 32 * words);
        VALGRIND_MAKE_MEM_UNDEFINED(&index, sizeof(index));
      } else {
        VALGRIND_MAKE_MEM_DEFINED(table, sizeof(BN_ULONG) * 32 * words);
        VALGRIND_MAKE_MEM_DEFINED(&index, sizeof(index));
      }
    };
    mark(true);
    bn_mont_mul4_mulx(got[0].data(), a.data(), b.data(), np.data(), n0.data(), num);
    bn_mont_sqr8(got[1].data(), a.data(), 1, np.data(), n0.data(), num);
    bn_mont_mul_gathered_path(got[2].data(), a.data(), table, np.data(), n0.data(), num, index,
                              true);
    bn_mont_power5_path(got[3].data(), a.data(), table, np.data(), n0.data(), num, index, true);
    // The table read with AVX2 masks (valgrind runs AVX2 whatever the processor).
    const bool avx2 = RUNNING_ON_VALGRIND || cpu_has(2, 0x20);
    if (avx2) {
      bn_mont_mul_gathered_path(got[4].data(), a.data(), table, np.data(), n0.data(), num, index,
                                true, true);
      bn_mont_power5_path(got[5].data(), a.data(), table, np.data(), n0.data(), num, index, true,
                          true);
    }
    mark(false);
    for (int k = 0; k < (avx2 ? 6 : 4); k++) {
      VALGRIND_MAKE_MEM_DEFINED(got[k].data(), sizeof(BN_ULONG) * words);
      EXPECT_EQ(got[k], want[k]) << "kernel " << k << " words " << words;
    }
  }
}

// The 1024-bit AVX2 exponentiation, called directly so that it runs whatever the word kernels
// would be (valgrind emulates AVX2): base, exponent, modulus, its R^2 and k0 all secret.
TEST(BnConstantTime, Avx2ModExpHasNoSecretBranchesOrIndices) {
  if (!cpu_has(2, 0x20)) GTEST_SKIP() << "no AVX2 on this processor";
  CtxPtr ctx = new_ctx();
  Rng rng(1024);
  BnPtr m = odd_modulus(rng, 16);
  MontPtr mont(bn_mont_params_for_modulus_vartime(m.get(), ctx.get()));
  BnPtr a = rng.bn(16), p = rng.bn(16), want = new_bn();
  a->d[15] >>= 1;
  ASSERT_TRUE(
      ORV_LC_SYMBOL(BN_mod_exp_mont)(want.get(), a.get(), p.get(), m.get(), ctx.get(), mont.get()));
  alignas(64) uint8_t storage[kRsazAvx2StorageBytes];
  uint64_t rr[16], k0 = mont->n0[0], got[16];
  std::memcpy(rr, mont->RR.d, sizeof(rr));
  for (const BN_VALUE* v : {a.get(), p.get(), m.get()}) secret(v);
  VALGRIND_MAKE_MEM_UNDEFINED(rr, sizeof(rr));
  VALGRIND_MAKE_MEM_UNDEFINED(&k0, sizeof(k0));
  ORV_LC_SYMBOL(RSAZ_1024_mod_exp_avx2)(got, a->d, p->d, m->d, rr, k0, storage);
  VALGRIND_MAKE_MEM_DEFINED(got, sizeof(got));
  for (const BN_VALUE* v : {a.get(), p.get(), m.get()}) declassify(v);
  EXPECT_EQ(words_hex(got, 16), bn_hex(want.get()));
}

// RSA's private exponent d = e^-1 mod lcm(p - 1, q - 1): the even modulus and everything derived
// from it are secret.
TEST(BnConstantTime, InverseGcdAndLcmHaveNoSecretBranches) {
  CtxPtr ctx = new_ctx();
  Rng rng(22);
  BnPtr p1 = rng.bn(2), q1 = rng.bn(2);
  p1->d[0] &= ~1ULL;
  q1->d[0] &= ~1ULL;
  p1->d[1] |= 1ULL << 63;
  q1->d[1] |= 1ULL << 62;
  BnPtr lcm = new_bn(), d = new_bn(), check = new_bn(), e = hex_bn("10001");
  secret(p1.get());
  secret(q1.get());
  ASSERT_TRUE(bn_lcm_secret(lcm.get(), p1.get(), q1.get(), ctx.get()));
  int no_inverse = 0;
  int ok =
      ORV_LC_SYMBOL(bn_mod_inverse_consttime)(d.get(), &no_inverse, e.get(), lcm.get(), ctx.get());
  declassify(lcm.get());
  declassify(p1.get());
  declassify(q1.get());
  if (ok) {
    declassify(d.get());
    ASSERT_TRUE(bn_mod_mul_plain(check.get(), d.get(), e.get(), lcm.get(), ctx.get()));
    EXPECT_TRUE(bn_is_one(check.get()));
  } else {
    EXPECT_EQ(no_inverse, 1);
  }
  // The lcm is what the product over the gcd says.
  BnPtr g = new_bn(), prod = new_bn(), want = new_bn();
  ASSERT_TRUE(bn_gcd_value(g.get(), p1.get(), q1.get(), ctx.get()));
  ASSERT_TRUE(bn_multiply(prod.get(), p1.get(), q1.get(), ctx.get()));
  ASSERT_TRUE(bn_divide(want.get(), nullptr, prod.get(), g.get(), ctx.get()));
  EXPECT_EQ(bn_hex(lcm.get()), bn_hex(want.get()));

  // An odd secret modulus with a secret value, as in a blinded inverse.
  BnPtr n = odd_modulus(rng, 3), a = rng.bn(3), inv = new_bn();
  a->d[2] >>= 1;
  secret(n.get());
  secret(a.get());
  ok = ORV_LC_SYMBOL(bn_mod_inverse_consttime)(inv.get(), &no_inverse, a.get(), n.get(), ctx.get());
  declassify(n.get());
  declassify(a.get());
  if (ok) {
    declassify(inv.get());
    ASSERT_TRUE(bn_mod_mul_plain(check.get(), inv.get(), a.get(), n.get(), ctx.get()));
    EXPECT_TRUE(bn_is_one(check.get()));
  }
}

}  // namespace
}  // namespace orv_lc::bn_test
