// Constant-time checks of the curve code under valgrind memcheck: private scalars, nonces and
// the products they make are marked undefined, so any branch or memory index that depends on them
// fails the run (CTest runs this binary under `valgrind --error-exitcode=1`). Outside valgrind the
// marks do nothing and the results are still compared.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstring>

#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ec/ec_nistp_test_table.hpp"
#include "fipsmodule/ec/ec_test_util.hpp"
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

const EC_GROUP* ct_groups[] = {ec_group_p256(), ec_group_p384(), ec_group_secp256k1()};

TEST(EcConstantTime, Multiplications) {
  for (const EC_GROUP* g : ct_groups) {
    EC_SCALAR k = scalar(g, 0x5a);
    EC_JACOBIAN_POINT want, got, p;
    ec_mont_mul_base(g, &want, &k);
    p = want;
    secret(k);
    ec_mont_mul_base(g, &got, &k);
    declassify(got);
    EXPECT_TRUE(ec_jacobian_equal(g, &got, &want));
    ec_mont_mul(g, &got, &p, &k);
    declassify(got);
    declassify(k);
    EC_JACOBIAN_POINT check;
    ec_mont_mul(g, &check, &p, &k);
    EXPECT_TRUE(ec_jacobian_equal(g, &got, &check));
  }
}

// The generator comb over a field-operation table, on a table built from the generic operations.
TEST(EcConstantTime, FieldTableGeneratorMultiplication) {
  for (const EC_GROUP* g : {ec_group_p384(), ec_group_p521()}) {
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
