// Constant-time checks of the curve code under valgrind memcheck: private scalars, nonces and
// the products they make are marked undefined, so any branch or memory index that depends on them
// fails the run (CTest runs this binary under `valgrind --error-exitcode=1`). Outside valgrind the
// marks do nothing and the results are still compared.
#include <cpuid.h>
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstring>
#include <fstream>
#include <string>

#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ec/ec_nistp_test_table.hpp"
#include "fipsmodule/ec/ec_test_util.hpp"
#include "fipsmodule/ec/p384.hpp"
#include "fipsmodule/ec/p521.hpp"
#include "fipsmodule/ecdsa/internal.hpp"

namespace orv_lc {
namespace {

template <typename T>
void secret(const T& v) {
  VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof(v));
}
template <typename T>
void declassify(const T& v) {
  VALGRIND_MAKE_MEM_DEFINED(&v, sizeof(v));
}

EC_SCALAR scalar(const EC_GROUP* g, uint8_t fill) {
  EC_SCALAR s;
  std::memset(&s, 0, sizeof(s));
  for (int i = 0; i < g->order.N.width; i++) s.words[i] = 0x0101010101010101ull * fill;
  s.words[g->order.N.width - 1] &= g->order.N.d[g->order.N.width - 1] >> 1;  // below n
  return s;
}

const EC_GROUP* ct_groups[] = {ec_group_p224(), ec_group_p256(), ec_group_p384(), ec_group_p521(),
                               ec_group_secp256k1()};

// Each group's own method: generator and arbitrary-point multiplication and the scalar inverse.
TEST(EcConstantTime, Multiplications) {
  for (const EC_GROUP* g : ct_groups) {
    const EC_CURVE_METHOD* m = g->method;
    EC_SCALAR k = scalar(g, 0x5a);
    EC_JACOBIAN_POINT want, got, p;
    m->mul_base(g, &want, &k);
    p = want;
    secret(k);
    m->mul_base(g, &got, &k);
    declassify(got);
    EXPECT_TRUE(ec_jacobian_equal(g, &got, &want));
    m->mul(g, &got, &p, &k);
    declassify(got);
    EC_SCALAR inv, inv_check;
    std::memset(&inv, 0, sizeof(inv));
    std::memset(&inv_check, 0, sizeof(inv_check));
    m->scalar_inv0_montgomery(g, &inv, &k);
    declassify(inv);
    declassify(k);
    EC_JACOBIAN_POINT check;
    m->mul(g, &check, &p, &k);
    EXPECT_TRUE(ec_jacobian_equal(g, &got, &check));
    m->scalar_inv0_montgomery(g, &inv_check, &k);
    EXPECT_EQ(0, std::memcmp(&inv, &inv_check, sizeof(inv)));
  }
}

// BMI2 and ADX as the processor has them. Valgrind hides ADX from CPUID but runs the
// instructions, so under valgrind the answer comes from the kernel's /proc/cpuinfo; elsewhere
// (an emulated processor, for one) CPUID decides.
bool host_has_mulx() {
  if (!RUNNING_ON_VALGRIND) {
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & 0x80100u) == 0x80100u;
  }
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) == 0) {
      return line.find(" bmi2") != std::string::npos && line.find(" adx") != std::string::npos;
    }
  }
  return false;
}

// The P-384 and P-521 routines of both forms called directly: field inversion, doubling and the
// arbitrary-point multiplication on secret inputs.
TEST(EcConstantTime, NistpForms) {
  const bool mulx = host_has_mulx();
  {
    const EC_GROUP* g = ec_group_p384();
    uint64_t x[6], inv[6], pt[18], out[18], k[6];
    std::memcpy(x, g->generator.raw.X.words, sizeof(x));
    std::memcpy(pt, g->generator.raw.X.words, 48);
    std::memcpy(pt + 6, g->generator.raw.Y.words, 48);
    std::memcpy(pt + 12, g->generator.raw.Z.words, 48);
    std::memcpy(k, scalar(g, 0xa7).words, sizeof(k));
    secret(x);
    secret(pt);
    secret(k);
    p384_field_inv_mont(inv, x);
    p384_jacobian_dbl_plain(out, pt);
    p384_jacobian_scalar_mul_plain(out, k, pt);
    if (mulx) {
      p384_field_mul_mont_mulx(inv, inv, x);
      p384_jacobian_dbl_mulx(out, pt);
      p384_jacobian_scalar_mul_mulx(out, k, pt);
    }
    declassify(out);
    declassify(inv);
  }
  {
    const EC_GROUP* g = ec_group_p521();
    uint64_t x[9], inv[9], pt[27], out[27], k[9];
    std::memcpy(x, g->generator.raw.X.words, sizeof(x));
    std::memcpy(pt, g->generator.raw.X.words, 72);
    std::memcpy(pt + 9, g->generator.raw.Y.words, 72);
    std::memcpy(pt + 18, g->generator.raw.Z.words, 72);
    std::memcpy(k, scalar(g, 0xa7).words, sizeof(k));
    secret(x);
    secret(pt);
    secret(k);
    p521_field_inv(inv, x);
    p521_jacobian_dbl_plain(out, pt);
    p521_jacobian_scalar_mul_plain(out, k, pt);
    if (mulx) {
      p521_field_mul_mulx(inv, inv, x);
      p521_jacobian_dbl_mulx(out, pt);
      p521_jacobian_scalar_mul_mulx(out, k, pt);
    }
    declassify(out);
    declassify(inv);
  }
}

// The generator comb over a field-operation table, on a table built from the generic operations.
TEST(EcConstantTime, FieldTableGeneratorMultiplication) {
  for (int nid : {kNidP384, kNidP521}) {
    std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> generic(ec_group_new_generic_for_testing(nid),
                                                           ec_group_free);
    const EC_GROUP* g = generic.get();
    ec_test::NistpTestTable t(g);
    for (uint8_t fill : {0x5a, 0x5b}) {  // an even and an odd scalar
      EC_SCALAR k = scalar(g, fill);
      EC_JACOBIAN_POINT want, got;
      std::memset(&got, 0, sizeof(got));
      ec_mont_mul_base(g, &want, &k);
      secret(k);
      ec_nistp_scalar_mul_base(&t.table, got.X.words, got.Y.words, got.Z.words, k.words);
      declassify(got);
      declassify(k);
      EXPECT_TRUE(ec_jacobian_equal(g, &got, &want));
    }
  }
}

TEST(EcConstantTime, SignAndAgree) {
  for (const EC_GROUP* g : ct_groups) {
    ec_test::KeyPtr key(ec_key_new());
    ASSERT_TRUE(ec_key_set_group(key.get(), g));
    ASSERT_TRUE(ec_key_generate(key.get()));
    ec_test::KeyPtr peer(ec_key_new());
    ASSERT_TRUE(ec_key_set_group(peer.get(), g));
    ASSERT_TRUE(ec_key_generate(peer.get()));
    EC_SCALAR nonce = scalar(g, 0x3c);
    uint8_t digest[32] = {1, 2, 3, 4};
    secret(key->priv_key->scalar);
    secret(nonce);
    int retry;
    ECDSA_SIGNATURE* sig =
        ecdsa_sign_with_nonce(g, &retry, &key->priv_key->scalar, &nonce, digest, sizeof(digest));
    ASSERT_NE(sig, nullptr);
    uint8_t shared[EC_MAX_BYTES];
    size_t len = sizeof(shared);
    int ok = ecdh_compute_shared_x(shared, &len, peer->pub_key, key.get());
    declassify(ok);
    ASSERT_TRUE(ok);
    declassify(shared);
    declassify(len);
    declassify(key->priv_key->scalar);
    EXPECT_TRUE(ecdsa_verify_digest(digest, sizeof(digest), sig, key.get()));
    ecdsa_signature_free(sig);
    uint8_t back[EC_MAX_BYTES];
    size_t back_len = sizeof(back);
    ASSERT_TRUE(ecdh_compute_shared_x(back, &back_len, key->pub_key, peer.get()));
    EXPECT_EQ(ec_test::hex(shared, len), ec_test::hex(back, back_len));
  }
}

}  // namespace
}  // namespace orv_lc
