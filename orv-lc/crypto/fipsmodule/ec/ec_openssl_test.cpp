// Differential tests against OpenSSL's libcrypto on every curve with random keys: its private keys
// (with and without the public key, named and explicit parameters, compressed and hybrid points),
// public keys and signatures work here, and ours there; both sides agree on ECDH.
#include <gtest/gtest.h>

#include <vector>

#include "fipsmodule/ec/ec_test_util.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "orv_lc/evp.h"

// OpenSSL's headers after ours: they define macros (BN_ULONG, ...) that our headers use as names.
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace orv_lc {
namespace {

// Runs each curve through four rounds, each with a fresh OpenSSL key in another encoding. The key
// is exported as DER and parsed here, and from then on both libraries hold the same key pair, so
// signatures, re-encoded keys and ECDH secrets can be crossed in both directions. The helpers copy
// DER out of library-owned buffers into vectors and free the buffers with the matching function.
// Handles from OpenSSL are owned by OsslKey and ours by the ec_test pointers; the raw EVP_PKEY
// objects are released by hand.
struct OsslKeyFree {
  void operator()(::EC_KEY* k) const { EC_KEY_free(k); }
};
using OsslKey = std::unique_ptr<::EC_KEY, OsslKeyFree>;

const int kNids[] = {NID_secp224r1, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1,
                     NID_secp256k1};

std::vector<uint8_t> ossl_private_der(::EC_KEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself, so it has to go back through OPENSSL_free once
  // its bytes are copied.
  int len = i2d_ECPrivateKey(key, &der);
  EXPECT_GT(len, 0);
  std::vector<uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::vector<uint8_t> ours_private_der(const orv_lc::EC_KEY* key, uint32_t flags) {
  CBB cbb;
  cbb_clear_struct(&cbb);
  EXPECT_TRUE(cbb_init_growable(&cbb, 0));
  EXPECT_TRUE(ec_private_key_marshal_der(&cbb, key, flags));
  uint8_t* out;
  size_t len;
  // Taking the output passes the buffer to the caller, hence the mem_free below and no cleanup of
  // the builder.
  EXPECT_TRUE(cbb_take_output(&cbb, &out, &len));
  std::vector<uint8_t> v(out, out + len);
  mem_free(out);
  return v;
}

ec_test::KeyPtr ours_from_der(const std::vector<uint8_t>& der) {
  CBS_VIEW cbs;
  cbs_init_span(&cbs, der.data(), der.size());
  // A null expected group means that the curve has to come from the encoding itself. The parser
  // may return null, so callers check the key before using it.
  ec_test::KeyPtr key(ec_private_key_parse_der(&cbs, nullptr));
  EXPECT_EQ(cbs_remaining(&cbs), 0u);
  return key;
}

TEST(EcOpenssl, KeysSignaturesAndAgreement) {
  for (int nid : kNids) {
    SCOPED_TRACE(nid);
    for (int round = 0; round < 4; round++) {
      OsslKey theirs(EC_KEY_new_by_curve_name(nid));
      ASSERT_TRUE(EC_KEY_generate_key(theirs.get()));
      // Vary the encoding: 0 named curve, uncompressed point; 1 explicit parameters without the
      // public key (the generator stays uncompressed: a compressed one is refused); 2 compressed
      // and 3 hybrid public point.
      if (round == 1) {
        EC_KEY_set_asn1_flag(theirs.get(), 0);
        // With the public key left out, the parser has to recompute it from the scalar; the
        // comparison of public octets further down checks that result in this round.
        EC_KEY_set_enc_flags(theirs.get(), EC_PKEY_NO_PUBKEY);
      } else if (round == 2) {
        EC_KEY_set_conv_form(theirs.get(), POINT_CONVERSION_COMPRESSED);
      } else if (round == 3) {
        EC_KEY_set_conv_form(theirs.get(), POINT_CONVERSION_HYBRID);
      }
      ec_test::KeyPtr mine = ours_from_der(ossl_private_der(theirs.get()));
      ASSERT_NE(mine, nullptr);
      char* their_priv = BN_bn2hex(EC_KEY_get0_private_key(theirs.get()));
      EXPECT_EQ(ec_test::bn_hex(ec_key_private_value(mine.get())),
                ec_test::strip_zeros(their_priv));
      OPENSSL_free(their_priv);
      // Same public point: compare uncompressed octets.
      std::vector<uint8_t> their_pub(200);
      // 200 bytes is more than the longest uncompressed point, 1 + 2 * 66 = 133 for P-521. The
      // call is evaluated before resize, so it still sees the full capacity.
      their_pub.resize(EC_POINT_point2oct(
          EC_KEY_get0_group(theirs.get()), EC_KEY_get0_public_key(theirs.get()),
          POINT_CONVERSION_UNCOMPRESSED, their_pub.data(), their_pub.size(), nullptr));
      std::vector<uint8_t> my_pub(200);
      my_pub.resize(ec_point_to_octets(ec_key_group(mine.get()), ec_key_public_point(mine.get()),
                                       kEcPointUncompressed, my_pub.data(), my_pub.size(),
                                       nullptr));
      EXPECT_EQ(my_pub, their_pub);

      // Their signature verifies here; ours verifies there.
      uint8_t digest[48];
      // The digest changes with the round: byte 3 is 23 in round 2. Its 48 bytes are longer than
      // the P-256 order and shorter than that of P-521, so both truncated and short digests occur.
      for (size_t i = 0; i < sizeof(digest); i++) digest[i] = static_cast<uint8_t>(i * 7 + round);
      std::vector<uint8_t> sig(ECDSA_size(theirs.get()));
      // Holds the capacity going in and the true length coming out; a DER signature is often
      // shorter than ECDSA_size.
      unsigned sig_len = static_cast<unsigned>(sig.size());
      ASSERT_TRUE(ECDSA_sign(0, digest, sizeof(digest), sig.data(), &sig_len, theirs.get()));
      EXPECT_TRUE(ecdsa_verify_der(0, digest, sizeof(digest), sig.data(), sig_len, mine.get()));
      uint8_t mine_sig[160];
      uint32_t mine_len;
      ASSERT_TRUE(ecdsa_sign_der(0, digest, sizeof(digest), mine_sig, sizeof(mine_sig), &mine_len,
                                 mine.get()));
      EXPECT_EQ(ECDSA_verify(0, digest, sizeof(digest), mine_sig, static_cast<int>(mine_len),
                             theirs.get()),
                1);

      // Our ECPrivateKey (with and without the public key) and SPKI parse there.
      for (uint32_t flags : {0u, EC_ENCODING_NO_PUBLIC_KEY}) {
        std::vector<uint8_t> der = ours_private_der(mine.get(), flags);
        const unsigned char* p = der.data();
        OsslKey back(d2i_ECPrivateKey(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(
            BN_cmp(EC_KEY_get0_private_key(back.get()), EC_KEY_get0_private_key(theirs.get())), 0);
      }
      const EVP_KEY_CODEC* codec = evp_codec_for_type(kEvpPkeyEc);
      EVP_PKEY* wrapped = evp_pkey_allocate();
      // The key object takes over one reference on assignment. The extra one taken here keeps mine
      // valid after wrapped is released.
      ec_key_up_ref(mine.get());
      ASSERT_TRUE(ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(wrapped, mine.get()));
      CBB cbb;
      cbb_clear_struct(&cbb);
      ASSERT_TRUE(cbb_init_growable(&cbb, 0));
      ASSERT_TRUE(codec->encode_public(&cbb, wrapped));
      // p points into the builder's own buffer, so the cleanup has to wait until d2i has read it.
      const unsigned char* p = cbb_data(&cbb);
      OsslKey spki(d2i_EC_PUBKEY(nullptr, &p, static_cast<long>(cbb_len(&cbb))));
      EXPECT_NE(spki, nullptr);
      cbb_cleanup(&cbb);
      evp_pkey_release(wrapped);

      // Their SPKI parses here: compressed with a named curve, uncompressed with explicit
      // parameters.
      if (round != 1) EC_KEY_set_conv_form(theirs.get(), POINT_CONVERSION_COMPRESSED);
      unsigned char* spki_der = nullptr;
      int spki_len = i2d_EC_PUBKEY(theirs.get(), &spki_der);
      ASSERT_GT(spki_len, 0);
      CBS_VIEW cbs;
      cbs_init_span(&cbs, spki_der, static_cast<size_t>(spki_len));
      EVP_PKEY* parsed = evp_parse_spki(&cbs);
      ASSERT_NE(parsed, nullptr);
      // This pointer is borrowed from parsed, which is therefore released only at the end of the
      // round.
      const orv_lc::EC_KEY* parsed_ec = evp_pkey_get_ec_key(parsed);
      EXPECT_EQ(ec_point_compare(ec_key_group(mine.get()), ec_key_public_point(parsed_ec),
                                 ec_key_public_point(mine.get()), nullptr),
                0);
      OPENSSL_free(spki_der);

      // ECDH in both directions.
      OsslKey other(EC_KEY_new_by_curve_name(nid));
      ASSERT_TRUE(EC_KEY_generate_key(other.get()));
      std::vector<uint8_t> their_secret(80);
      // Without a key derivation function OpenSSL returns the raw x coordinate, which is what
      // ecdh_compute_shared_x gives. Here other's scalar meets the public point of theirs; below,
      // the scalar in mine meets other's point, and both products are the same point.
      int n = ECDH_compute_key(their_secret.data(), their_secret.size(),
                               EC_KEY_get0_public_key(theirs.get()), other.get(), nullptr);
      ASSERT_GT(n, 0);
      their_secret.resize(static_cast<size_t>(n));
      std::vector<uint8_t> other_pub(200);
      other_pub.resize(EC_POINT_point2oct(
          EC_KEY_get0_group(other.get()), EC_KEY_get0_public_key(other.get()),
          POINT_CONVERSION_UNCOMPRESSED, other_pub.data(), other_pub.size(), nullptr));
      ec_test::PointPtr peer(ec_point_new(ec_key_group(mine.get())));
      ASSERT_TRUE(ec_point_from_octets(ec_key_group(mine.get()), peer.get(), other_pub.data(),
                                       other_pub.size(), nullptr));
      uint8_t my_secret[EC_MAX_BYTES];
      // Carries the capacity in and the secret's length out.
      size_t my_len = sizeof(my_secret);
      ASSERT_TRUE(ecdh_compute_shared_x(my_secret, &my_len, peer.get(), mine.get()));
      EXPECT_EQ(ec_test::hex(my_secret, my_len),
                ec_test::hex(their_secret.data(), their_secret.size()));
      evp_pkey_release(parsed);
      // Leaves the queue empty, so that errors from one round cannot show up in the next.
      err_clear_queue();
    }
  }
}

}  // namespace
}  // namespace orv_lc
