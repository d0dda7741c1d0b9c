// The X25519 key-operation method: RFC 7748 and Wycheproof through key objects, key generation,
// and the derive failures.
#include <gtest/gtest.h>

#include "dsa/dsa_dh_test_util.hpp"
#include "evp_extra/p_x25519.hpp"
#include "fipsmodule/evp/p_curve25519.hpp"
#include "tests/vectors.hpp"

namespace orv_lc::dsadh_test {
namespace {

using evptest::CtxPtr;
using evptest::Err;
using evptest::KeyPtr;
using evptest::take_errors;

// Checks X25519 derivation against published vectors, then generated keys and the ways in which
// derivation fails. The two key helpers wrap raw bytes in key objects, and x25519_derive runs the
// start, peer and run steps in the order they need. Failing cases compare both the return value
// and the queued errors, which take_errors hands over.
KeyPtr x25519_private(const Bytes& priv) {
  KeyPtr key(evp_pkey_allocate());
  EXPECT_TRUE(evp_pkey_select_type(key.get(), kEvpPkeyX25519));
  EXPECT_TRUE(key->codec->set_raw_private(key.get(), priv.data(), priv.size(), nullptr, 0));
  return key;
}

KeyPtr x25519_public(const Bytes& pub) {
  return KeyPtr(evp_pkey_from_raw_public(kEvpPkeyX25519, pub.data(), pub.size()));
}

// 1 with the secret in *out, or 0.
int x25519_derive(EVP_PKEY* own, EVP_PKEY* peer, Bytes* out, size_t buffer = 32) {
  // The buffer argument lets a test offer too little room. On failure out ends up empty, or keeps
  // its old contents if setup failed before the run.
  CtxPtr ctx(evp_op_ctx_for_key(own, nullptr));
  if (ctx == nullptr || !evp_pkey_derive_start(ctx.get()) ||
      evp_pkey_derive_peer(ctx.get(), peer) != 1) {
    return 0;
  }
  out->assign(buffer, 0);
  size_t len = out->size();
  int ok = evp_pkey_derive_run(ctx.get(), out->data(), &len);
  out->resize(ok ? len : 0);
  return ok;
}

TEST(X25519Method, Rfc7748AndWycheproof) {
  Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  KeyPtr a = x25519_private(alice), b = x25519_private(bob);
  KeyPtr b_pub =
      x25519_public(from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  KeyPtr a_pub =
      x25519_public(from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  ASSERT_TRUE(a && b && a_pub && b_pub);
  Bytes ab, ba;
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  ASSERT_EQ(1, x25519_derive(a.get(), b_pub.get(), &ab));
  ASSERT_EQ(1, x25519_derive(b.get(), a_pub.get(), &ba));
  EXPECT_EQ("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742", to_hex(ab));
  EXPECT_EQ(to_hex(ab), to_hex(ba));

  // Every vector: the secret, or (6, 134) when it is all zero.
  size_t n = test::for_each_wycheproof_test(
      "x25519_test.json", [](const nlohmann::json&, const nlohmann::json& t) {
        KeyPtr own = x25519_private(from_hex(t["private"].get<std::string>()));
        KeyPtr peer = x25519_public(from_hex(t["public"].get<std::string>()));
        ASSERT_TRUE(own && peer) << t["tcId"];
        std::string shared = t["shared"].get<std::string>();
        Bytes out;
        // 64 hex zeros stand for a 32-byte secret of zeros, the case that derive reports as an
        // invalid peer key.
        if (shared == std::string(64, '0')) {
          EXPECT_EQ(0, x25519_derive(own.get(), peer.get(), &out)) << t["tcId"];
          EXPECT_EQ(std::vector<Err>({{6, 134, ""}}), take_errors()) << t["tcId"];
        } else {
          EXPECT_EQ(1, x25519_derive(own.get(), peer.get(), &out)) << t["tcId"];
          EXPECT_EQ(shared, to_hex(out)) << t["tcId"];
        }
      });
  // Guards against a vector file that is cut short or not read, in which case the loop would pass
  // without testing anything.
  EXPECT_EQ(518u, n);
}

TEST(X25519Method, KeyGenerationAndDeriveFailures) {
  CtxPtr gen(evp_op_ctx_for_type(kEvpPkeyX25519, nullptr));
  ASSERT_NE(gen, nullptr);
  ASSERT_TRUE(evp_pkey_keygen_start(gen.get()));
  EVP_PKEY *k1 = nullptr, *k2 = nullptr;
  ASSERT_TRUE(evp_pkey_keygen_run(gen.get(), &k1));
  // The same context generates twice. Two separate records are needed, since each key object frees
  // its own.
  ASSERT_TRUE(evp_pkey_keygen_run(gen.get(), &k2));
  KeyPtr a(k1), b(k2);
  EXPECT_EQ(kEvpPkeyX25519, a->type);
  EXPECT_EQ(1, static_cast<const X25519_KEY*>(a->key)->has_private);
  Bytes ab, ba;
  ASSERT_EQ(1, x25519_derive(a.get(), b.get(), &ab));
  ASSERT_EQ(1, x25519_derive(b.get(), a.get(), &ba));
  EXPECT_EQ(to_hex(ab), to_hex(ba));
  // The context copies.
  CtxPtr dup(evp_op_ctx_duplicate(gen.get()));
  EXPECT_NE(dup, nullptr);

  // Sizes, a zero peer, a public-only own key, no peer, other commands.
  CtxPtr ctx(evp_op_ctx_for_key(a.get(), nullptr));
  ASSERT_TRUE(evp_pkey_derive_start(ctx.get()));
  size_t len = 0;
  // No peer is set yet, and the key check comes before the size query, so even a null output fails
  // here.
  EXPECT_EQ(0, evp_pkey_derive_run(ctx.get(), nullptr, &len));
  EXPECT_EQ(std::vector<Err>({{6, 117, ""}}), take_errors());
  ASSERT_EQ(1, evp_pkey_derive_peer(ctx.get(), b.get()));
  // The same call succeeds once the peer is there, and changes len from 0 to 32 although no buffer
  // was given.
  ASSERT_EQ(1, evp_pkey_derive_run(ctx.get(), nullptr, &len));
  EXPECT_EQ(32u, len);
  Bytes out;
  // One byte short of the 32 that derive requires.
  EXPECT_EQ(0, x25519_derive(a.get(), b.get(), &out, 31));
  EXPECT_EQ(std::vector<Err>({{6, 100, ""}}), take_errors());
  KeyPtr zero = x25519_public(Bytes(32, 0));
  EXPECT_EQ(0, x25519_derive(a.get(), zero.get(), &out));
  EXPECT_EQ(std::vector<Err>({{6, 134, ""}}), take_errors());
  // Any nonzero bytes would do: derive stops at the missing private half of the own key before it
  // computes anything.
  KeyPtr public_only = x25519_public(Bytes(32, 9));
  EXPECT_EQ(0, x25519_derive(public_only.get(), a.get(), &out));
  EXPECT_EQ(std::vector<Err>({{6, 130, ""}}), take_errors());
  // A command other than the peer-key one, which is the only one x25519_keyop_ctrl accepts.
  EXPECT_EQ(0, evp_op_ctx_control(ctx.get(), -1, -1, 4115, 0, nullptr));
  EXPECT_EQ(std::vector<Err>({{6, 101, ""}}), take_errors());
}

}  // namespace
}  // namespace orv_lc::dsadh_test
