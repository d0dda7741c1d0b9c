// Key generation (bounds, sizes, exponents) and the differential check against OpenSSL: each side
// verifies the other's PKCS #1 v1.5 and PSS signatures, deterministic signatures are
// byte-identical, OAEP with a label decrypts both ways, and OpenSSL's key check accepts our DER.
#include "fipsmodule/rsa/tests/rsa_openssl_ref.hpp"
#include "fipsmodule/rsa/tests/rsa_test_util.hpp"
#include "internal/mem.hpp"

namespace orv_lc::rsatest {
namespace {

// An e of 0 skips the exponent setter, so the context falls back to its own exponent, which
// Bounds2048 expects to be 65537. A refused setting or a failed run comes back as a null KeyPtr,
// so callers assert on the pointer before they use the key.
KeyPtr generate(int bits, uint64_t e = 0) {
  CtxPtr ctx(evp_op_ctx_for_type(kEvpPkeyRsa, nullptr));
  if (ctx == nullptr || !evp_pkey_keygen_start(ctx.get())) return nullptr;
  if (!rsa_ctx_set_keygen_bits(ctx.get(), bits)) return nullptr;
  if (e != 0) {
    BN_VALUE* v = bn_allocate();
    bn_set_u64(v, e);
    if (!rsa_ctx_set_keygen_pubexp(ctx.get(), v)) return nullptr;
  }
  EVP_PKEY* key = nullptr;
  if (!evp_pkey_keygen_run(ctx.get(), &key)) return nullptr;
  return KeyPtr(key);
}

TEST(RsaKeygen, Bounds2048) {
  KeyPtr key = generate(2048);
  ASSERT_NE(key, nullptr);
  const RSA* rsa = evp_pkey_get_rsa_key(key.get());
  EXPECT_EQ(ORV_LC_SYMBOL(BN_num_bits)(rsa->n), 2048u);
  EXPECT_TRUE(bn_is_u64(rsa->e, 65537));
  EXPECT_GT(ORV_LC_SYMBOL(BN_cmp)(rsa->p, rsa->q), 0);
  BN_CTX* ctx = bn_ctx_create();
  BN_VALUE* bound = bn_allocate();  // floor(sqrt(2) * 2^1023)
  BN_VALUE* t = bn_allocate();
  // sqrt(2) * 2^1023 squared is 2^2047: bound^2 <= 2^2047 < (bound + 1)^2.
  for (const BN_VALUE* prime : {rsa->p, rsa->q}) {
    // A square of at least 2048 bits is at least 2^2047, and 2^2047 has an odd exponent, so it is
    // no perfect square and equality cannot occur. Each prime is therefore above sqrt(2) * 2^1023,
    // which gives the product of the two its full 2048 bits.
    ASSERT_TRUE(bn_square(t, prime, ctx));
    EXPECT_GE(ORV_LC_SYMBOL(BN_num_bits)(t), 2048u);  // prime^2 > 2^2047
    EXPECT_EQ(ORV_LC_SYMBOL(BN_num_bits)(prime), 1024u);
  }
  ASSERT_TRUE(bn_sub_signed(t, rsa->p, rsa->q));
  // The limit is 1024 - 100 = 924: primes that lie close together would let Fermat's method factor
  // n.
  EXPECT_GT(ORV_LC_SYMBOL(BN_num_bits)(t), 924u);  // |p - q| > 2^924
  // More than 1024 bits means d is at least 2^1024, so a short private exponent fails here.
  EXPECT_GT(ORV_LC_SYMBOL(BN_num_bits)(rsa->d), 1024u);
  bn_release(bound);
  bn_release(t);
  ORV_LC_SYMBOL(BN_CTX_free)(ctx);
  EXPECT_TRUE(rsa_key_strict_check(rsa));

  // OpenSSL loads our PKCS #8 and its key check accepts it.
  EXPECT_TRUE(rsa_ossl::check_private_key(encode_private(key.get())));
}

TEST(RsaKeygen, SizesAndExponents) {
  struct Row {
    int bits;
    uint64_t e;
    unsigned want_bits;  // 0: fails
    int reason;
  };
  // The accepted sizes fit rounding down to a multiple of 128: 511 = 3 * 128 + 127 gives 384, and
  // 256 stays as it is. The exponent 2^32 + 1 has 33 bits and is refused outright. 65536 is even
  // and so shares the factor 2 with p - 1 for every odd prime p; no candidate can pass, and the
  // search ends at its iteration limit.
  const Row rows[] = {
      {511, 3, 384, 0},
      {256, 65537, 256, 0},
      {255, 65537, 0, rsa_reason::kKeySizeTooSmall},
      {512, (1ULL << 32) + 1, 0, rsa_reason::kBadE},
      {256, 65536, 0, rsa_reason::kTooManyIterations},
  };
  for (const Row& r : rows) {
    RSA* rsa = rsa_key_create_default();
    BN_VALUE* e = bn_allocate();
    bn_set_u64(e, r.e);
    take_errors();
    const int ok = rsa_generate_key_with_e(rsa, r.bits, e, nullptr);
    // The comparison of an int with a bool also requires success to be reported as exactly 1.
    EXPECT_EQ(ok, r.want_bits != 0) << r.bits << " " << r.e;
    if (ok) {
      EXPECT_EQ(ORV_LC_SYMBOL(BN_num_bits)(rsa->n), r.want_bits);
      EXPECT_TRUE(rsa_key_consistency_check(rsa));
    } else {
      const auto errs = take_errors();
      ASSERT_FALSE(errs.empty());
      // The first record is compared, since callers further up may add records of their own after
      // it.
      EXPECT_EQ(errs.front(), (Err{4, r.reason, ""})) << r.bits;
    }
    bn_release(e);
    rsa_key_release(rsa);
  }
}

TEST(RsaKeygen, ReplacesTheTargetsNumbersAndCaches) {
  KeyPtr key = generate(512);
  ASSERT_NE(key, nullptr);
  RSA* rsa = evp_pkey_get_rsa_key(key.get());
  // 512 bits make 64 bytes, just enough for SHA-256 in PKCS #1 v1.5: 19 bytes of prefix, 32 of
  // digest and at least 11 of padding are 62.
  std::vector<uint8_t> sig(64);
  unsigned len = 0;
  const std::vector<uint8_t> d(32, 1);
  ASSERT_TRUE(rsa_sign_pkcs1(672, d.data(), 32, sig.data(), &len, rsa));
  // The first signature leaves one blinding pair on the key, tied to the modulus that is about to
  // be replaced.
  EXPECT_EQ(rsa->num_blindings, 1u);
  // A copy is needed because generation into the same RSA replaces rsa->n.
  BN_VALUE* old_n = bn_duplicate(rsa->n);
  BN_VALUE* e = bn_allocate();
  bn_set_u64(e, 65537);
  ASSERT_TRUE(rsa_generate_key_with_e(rsa, 512, e, nullptr));
  EXPECT_NE(ORV_LC_SYMBOL(BN_cmp)(old_n, rsa->n), 0);
  // A pair drawn for the old modulus would not cancel out under the new one, so none may survive.
  EXPECT_EQ(rsa->num_blindings, 0u);
  EXPECT_TRUE(rsa->precomputed);
  // Signing again exercises the rebuilt caches: a Montgomery or CRT value left from the old key
  // would spoil this signature.
  ASSERT_TRUE(rsa_sign_pkcs1(672, d.data(), 32, sig.data(), &len, rsa));
  EXPECT_TRUE(rsa_verify_pkcs1(672, d.data(), 32, sig.data(), len, rsa));
  bn_release(old_n);
  bn_release(e);
}

// ---- differential --------------------------------------------------------------------------

// Our key with p and q (and their CRT values) exchanged, re-encoded.
KeyPtr swap_primes(const EVP_PKEY* key) {
  const RSA* from = static_cast<const RSA*>(key->key);
  RSA* rsa = rsa_key_create_default();
  rsa->n = bn_duplicate(from->n);
  rsa->e = bn_duplicate(from->e);
  rsa->d = bn_duplicate(from->d);
  // Each CRT exponent moves with its prime, since dmp1 is d mod (p - 1) and dmq1 is d mod (q - 1).
  rsa->p = bn_duplicate(from->q);
  rsa->q = bn_duplicate(from->p);
  rsa->dmp1 = bn_duplicate(from->dmq1);
  rsa->dmq1 = bn_duplicate(from->dmp1);
  BN_CTX* ctx = bn_ctx_create();
  // The coefficient cannot be carried over, because it is the inverse of q modulo p. For p = 11
  // and q = 3 it is 4, while after the exchange it is the inverse of 11 modulo 3, which is 2.
  rsa->iqmp = bn_mod_inverse_any(nullptr, rsa->q, rsa->p, ctx);
  ORV_LC_SYMBOL(BN_CTX_free)(ctx);
  KeyPtr out(evp_pkey_allocate());
  // The key takes over rsa here, so rsa is not released in this function.
  ORV_LC_SYMBOL(EVP_PKEY_assign_RSA)(out.get(), rsa);
  return out;
}

TEST(RsaDifferential, AgainstOpenSsl) {
  const std::vector<uint8_t> msg = {'d', 'i', 'f', 'f'};
  for (int bits : {2048, 3072}) {
    // Generated keys have p above q, as Bounds2048 checks, so the exchange brings in the other
    // order, where the CRT recombination meets a p smaller than q.
    for (bool p_below_q : {false, true}) {
      KeyPtr ours = generate(bits);
      ASSERT_NE(ours, nullptr);
      if (p_below_q) ours = swap_primes(ours.get());
      const auto der = encode_private(ours.get());
      ASSERT_FALSE(der.empty());
      SCOPED_TRACE(std::to_string(bits) + (p_below_q ? " p<q" : ""));

      // PKCS #1 v1.5 and salt-0 PSS are deterministic: byte-identical.
      const auto a = sign_message(ours.get(), digest_sha256(), msg, {});
      EXPECT_EQ(a, rsa_ossl::sign(der, false, 0, msg));
      EXPECT_TRUE(rsa_ossl::verify(der, false, 0, a, msg));
      SigSettings pss0{kRsaPkcs1PssPadding, 0, nullptr, true};
      EXPECT_EQ(sign_message(ours.get(), digest_sha256(), msg, pss0),
                rsa_ossl::sign(der, true, 0, msg));
      // These signatures carry a random salt and differ from run to run, so each side verifies the
      // other's instead of comparing bytes. -1 means a salt as long as the digest, 32 bytes here.
      for (int salt : {-1, -2}) {
        // Both sides read -2 as the largest salt when signing and "recover" when verifying.
        SigSettings s{kRsaPkcs1PssPadding, salt, nullptr, true};
        EXPECT_TRUE(rsa_ossl::verify(der, true, salt,
                                     sign_message(ours.get(), digest_sha256(), msg, s), msg))
            << salt;
        EXPECT_EQ(verify_message(ours.get(), digest_sha256(), rsa_ossl::sign(der, true, salt, msg),
                                 msg, s),
                  1)
            << salt;
      }

      // OAEP with SHA-256 and a label, both ways.
      RSA* rsa = evp_pkey_get_rsa_key(ours.get());
      const size_t k = ORV_LC_SYMBOL(RSA_size)(rsa);
      const std::vector<uint8_t> label = {'l', 'b'};
      std::vector<uint8_t> em(k), ct(k), out(k);
      size_t len = 0;
      // The padding is applied separately and the RSA step runs with no padding, because the
      // padding mode of the encrypt and decrypt calls has no parameter for a label or digest.
      ASSERT_TRUE(rsa_pad_oaep(em.data(), k, msg.data(), msg.size(), label.data(), label.size(),
                               digest_sha256(), nullptr));
      ASSERT_TRUE(rsa_encrypt_with_padding(rsa, &len, ct.data(), k, em.data(), k, kRsaNoPadding));
      EXPECT_EQ(rsa_ossl::oaep_decrypt(der, label, ct), msg);
      ct = rsa_ossl::oaep_encrypt(der, label, msg);
      // Without padding removal, em receives the whole k-byte encoded block, which the unpadding
      // call below needs in full.
      ASSERT_TRUE(
          rsa_decrypt_with_padding(rsa, &len, em.data(), k, ct.data(), ct.size(), kRsaNoPadding));
      ASSERT_TRUE(rsa_unpad_oaep(out.data(), &len, k, em.data(), k, label.data(), label.size(),
                                 digest_sha256(), nullptr));
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + len), msg);
    }
  }
}

}  // namespace
}  // namespace orv_lc::rsatest
