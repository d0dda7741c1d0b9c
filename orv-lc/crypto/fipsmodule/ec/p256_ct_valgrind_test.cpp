// Constant-time checks of the P-256 method under valgrind memcheck: scalars, nonces, secret points
// and their products are marked undefined, so a branch or memory index that depends on them fails
// the run. The dispatching entries take whatever forms valgrind's CPUID allows (it hides ADX, so
// the plain forms); the MULX/ADX forms are then called directly when the host has BMI2 and ADX.
// Under valgrind the host's answer comes from outside (ORV_HOST_CPU_WORD2, the host's capability
// word 2, set by the CTest entry); outside valgrind it is read here.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <cstdlib>
#include <cstring>

#include "fipsmodule/cpucap/internal.hpp"
#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ec/ec_test_util.hpp"
#include "fipsmodule/ec/p256-nistz.hpp"
#include "fipsmodule/ecdsa/internal.hpp"

namespace orv_lc {
namespace {

template <typename T>
void p256_secret(const T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof(v));
}
template <typename T>
void p256_public(const T& v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
}

uint32_t host_word2() {
  if (RUNNING_ON_VALGRIND) {
    const char* w = std::getenv("ORV_HOST_CPU_WORD2");
    return w == nullptr ? 0 : static_cast<uint32_t>(std::strtoul(w, nullptr, 16));
  }
  uint32_t words[4];
  cpu_capability_compute(cpu_read_cpuid(), words);
  return words[2];
}
bool host_mulx() { return (host_word2() & 0x80100) == 0x80100; }

EC_SCALAR p256_scalar(uint8_t fill) {
  EC_SCALAR s;
  std::memset(&s, 0, sizeof(s));
  for (int i = 0; i < 4; i++) s.words[i] = 0x0101010101010101ull * fill;
  s.words[3] &= 0x7fffffffffffffff;  // below n
  return s;
}

using Point12 = uint64_t[12];

TEST(P256ConstantTime, MethodMultiplicationsAndInversions) {
  const EC_GROUP* g = ec_group_p256();
  for (uint8_t fill : {0x5a, 0xc3}) {  // a scalar below 2^255 and one the range halving flips
    EC_SCALAR k = p256_scalar(fill);
    if (fill == 0xc3) k.words[3] |= 0x8000000000000000;
    EC_JACOBIAN_POINT base, want, got;
    g->method->mul_base(g, &base, &k);  // public: k G for the reference
    EC_JACOBIAN_POINT p = base;
    p256_secret(k);
    g->method->mul_base(g, &got, &k);
    p256_public(got);
    EXPECT_TRUE(ec_jacobian_equal(g, &got, &base));
    g->method->mul(g, &got, &p, &k);
    // The affine conversion of a secret point: the field inversion.
    EC_FELEM x, y;
    p256_secret(got);
    ASSERT_TRUE(g->method->get_affine(g, &got, &x, &y));
    p256_public(got);
    p256_public(x);
    p256_public(y);
    p256_public(k);
    ec_mont_mul(g, &want, &p, &k);
    EXPECT_TRUE(ec_jacobian_equal(g, &got, &want));
    EC_SCALAR inv, check, one_mont;
    ec_scalar_to_montgomery(g, &check, &k);
    p256_secret(check);
    g->method->scalar_inv0_montgomery(g, &inv, &check);
    p256_public(inv);
    p256_public(check);
    ec_scalar_mul_montgomery(g, &one_mont, &inv, &check);
    ec_scalar_from_montgomery(g, &one_mont, &one_mont);
    EXPECT_EQ(one_mont.words[0], 1u);
    EXPECT_EQ(one_mont.words[1] | one_mont.words[2] | one_mont.words[3], 0u);
    uint64_t finv[4], z[4];
    std::memcpy(z, got.Z.words, sizeof(z));
    p256_secret(z);
    p256_field_inv_mont(finv, z);
    p256_public(finv);
    p256_public(z);
    uint64_t prod[4];
    p256_field_mul_mont(prod, finv, z);
    EXPECT_EQ(0, std::memcmp(prod, p256_felem_one, sizeof(prod)));
  }
}

TEST(P256ConstantTime, Signing) {
  const EC_GROUP* g = ec_group_p256();
  ec_test::KeyPtr key(ec_key_new());
  ASSERT_TRUE(ec_key_set_group(key.get(), g));
  ASSERT_TRUE(ec_key_generate(key.get()));
  EC_SCALAR nonce = p256_scalar(0x3c);
  uint8_t digest[32] = {1, 2, 3, 4};
  p256_secret(key->priv_key->scalar);
  p256_secret(nonce);
  int retry;
  ECDSA_SIGNATURE* sig =
      ecdsa_sign_with_nonce(g, &retry, &key->priv_key->scalar, &nonce, digest, sizeof(digest));
  p256_public(key->priv_key->scalar);
  ASSERT_NE(sig, nullptr);
  EXPECT_TRUE(ecdsa_verify_digest(digest, sizeof(digest), sig, key.get()));
  ecdsa_signature_free(sig);
}

// The MULX/ADX forms and the lookups called directly with secret inputs, against the plain forms.
TEST(P256ConstantTime, DirectForms) {
  const EC_GROUP* g = ec_group_p256();
  EC_SCALAR k = p256_scalar(0x77);
  EC_JACOBIAN_POINT pj;
  g->method->mul_base(g, &pj, &k);
  Point12 p, want, got;
  ec_jacobian_words_gather(p, pj.X.words, pj.Y.words, pj.Z.words, 4);
  uint64_t kw[4];
  std::memcpy(kw, k.words, sizeof(kw));
  p256_jacobian_scalar_mul_plain(want, kw, p);
  const bool mulx = host_mulx();
  if (mulx) {
    p256_secret(kw);
    p256_secret(p);
    p256_jacobian_scalar_mul_mulx(got, kw, p);
    p256_public(got);
    EXPECT_EQ(0, std::memcmp(got, want, sizeof(got)));
    uint64_t a[4], b[4], r1[4], r2[4];
    std::memcpy(a, p, sizeof(a));
    std::memcpy(b, p + 4, sizeof(b));
    p256_field_sqr_mont_mulx(r1, a);
    p256_order_sqr_mont_n_mulx(r2, kw, 3);
    p256_order_mul_mont_mulx(r2, r2, kw);
    p256_public(r1);
    p256_public(r2);
    p256_point_add_affine_asm_mulx(got, p, &p256_base_point_table[2][5][0]);
    p256_point_double_asm_mulx(got, got);
    p256_public(got);
    p256_public(p);
    p256_public(kw);
  }
  // Lookups with a secret index, both forms where the host has them.
  alignas(64) uint64_t table[16 * 12];
  for (int i = 0; i < 16 * 12; i++) table[i] = static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ull;
  for (uint32_t idx : {0u, 7u, 16u}) {
    uint64_t o5[12], o7[8];
    uint32_t s = idx;
    p256_secret(s);
    p256_select_w5_sse2(o5, table, s);
    p256_select_w7_sse2(o7, &p256_base_point_table[1][0][0], s);
    if ((host_word2() & 0x20) != 0) {
      p256_select_w5_avx2(o5, table, s);
      p256_select_w7_avx2(o7, &p256_base_point_table[1][0][0], s);
    }
    p256_public(o5);
    p256_public(o7);
    if (idx != 0) {
      EXPECT_EQ(o5[0], table[12 * (idx - 1)]);
    }
  }
  if (!mulx) GTEST_SKIP() << "the host lacks BMI2 or ADX: the MULX forms were not run";
}

}  // namespace
}  // namespace orv_lc
