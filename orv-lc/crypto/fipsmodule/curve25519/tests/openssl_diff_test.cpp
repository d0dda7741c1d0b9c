// Differential checks against OpenSSL's libcrypto on random inputs: X25519 public values and
// shared secrets, Ed25519 keys from seeds, identical signatures and verification both ways.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "fipsmodule/curve25519/tests/c25519_test_util.hpp"

namespace orv_lc::c25519_test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes raw_public(EVP_PKEY* k) {
  Bytes out(32);
  size_t len = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, out.data(), &len), 1);
  return out;
}

TEST(Curve25519OpenSsl, X25519) {
  Rng rng(50);
  for (int i = 0; i < 100; ++i) {
    uint8_t a[32], b[32];
    rng.fill(a, 32);
    rng.fill(b, 32);
    Pkey ka(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, a, 32));
    Pkey kb(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, b, 32));
    ASSERT_TRUE(ka && kb);
    uint8_t pa[32], pb[32];
    x25519_public_from_private(pa, a);
    x25519_public_from_private(pb, b);
    EXPECT_EQ(to_hex(pa), to_hex(raw_public(ka.get())));
    EXPECT_EQ(to_hex(pb), to_hex(raw_public(kb.get())));
    // OpenSSL's secret for a and b's public value, against ours for a and a random peer value
    // with bit 255 possibly set (both ignore it).
    uint8_t peer[32];
    rng.fill(peer, 32);
    Pkey kp(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ka.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, kp.get()), 1);
    uint8_t want[32];
    size_t len = 32;
    int ossl = EVP_PKEY_derive(ctx, want, &len);
    EVP_PKEY_CTX_free(ctx);
    uint8_t got[32];
    int ours = x25519_shared_secret(got, a, peer);
    EXPECT_EQ(ours, ossl == 1 ? 1 : 0);
    if (ossl == 1) {
      EXPECT_EQ(to_hex(got), to_hex(want));
    }
  }
}

TEST(Curve25519OpenSsl, Ed25519) {
  Rng rng(51);
  for (int i = 0; i < 60; ++i) {
    uint8_t seed[32];
    rng.fill(seed, 32);
    Bytes msg(static_cast<size_t>(rng.word() % 300));
    rng.fill(msg.data(), msg.size());
    Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    ASSERT_TRUE(k);
    uint8_t pub[32], priv[64], sig[64];
    ed25519_keypair_from_seed(pub, priv, seed);
    EXPECT_EQ(to_hex(pub), to_hex(raw_public(k.get())));

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k.get()), 1);
    uint8_t want[64];
    size_t len = 64;
    ASSERT_EQ(EVP_DigestSign(md, want, &len, msg.data(), msg.size()), 1);
    EVP_MD_CTX_free(md);
    ASSERT_EQ(ed25519_sign(sig, msg.data(), msg.size(), priv), 1);
    EXPECT_EQ(to_hex(sig), to_hex(want));

    // Ours verifies OpenSSL's, OpenSSL verifies ours; a flipped bit fails on both sides.
    Pkey kp(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32));
    for (int flip = 0; flip < 2; ++flip) {
      uint8_t s[64];
      std::memcpy(s, sig, 64);
      if (flip) s[rng.word() % 64] ^= static_cast<uint8_t>(1 << (rng.word() % 8));
      md = EVP_MD_CTX_new();
      ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, kp.get()), 1);
      int ossl = EVP_DigestVerify(md, s, 64, msg.data(), msg.size());
      EVP_MD_CTX_free(md);
      EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), s, pub), ossl == 1 ? 1 : 0);
      EXPECT_EQ(ossl == 1, flip == 0);
    }
  }
}

}  // namespace
}  // namespace orv_lc::c25519_test
