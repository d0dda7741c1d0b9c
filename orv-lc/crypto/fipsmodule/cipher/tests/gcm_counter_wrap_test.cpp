// AES-GCM where the 32-bit block counter wraps inside the message. With a nonce other than 12 bytes
// J0 is a GHASH output, so its counter word can sit just below 2^32; the counter then runs through
// 0xffffffff to 0 (inc32 leaves the upper 96 bits alone). The nonces here are solved for a chosen
// J0, so the wrap falls on every block position within and across the bulk routines' groups; the
// results are compared with OpenSSL, through the AEADs (128- and 256-bit keys, seal and open) and
// through the GCM layer in two calls (all three key sizes).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/cipher/internal.hpp"
#include "fipsmodule/cipher/tests/aead_test_util.hpp"
#include "orv_lc/aead.h"

namespace orv_lc::aead_test {
namespace {

using Block = std::array<uint8_t, 16>;

// Multiplication in GF(2^128) as SP 800-38D defines it (bit 0 is the high bit of byte 0).
Block gf_mul(const Block& x, const Block& y) {
  Block z{}, v = y;
  for (int i = 0; i < 128; ++i) {
    if ((x[i / 8] >> (7 - i % 8)) & 1) {
      for (int j = 0; j < 16; ++j) z[j] ^= v[j];
    }
    const bool lsb = v[15] & 1;
    for (int j = 15; j > 0; --j) v[j] = static_cast<uint8_t>(v[j] >> 1 | v[j - 1] << 7);
    v[0] >>= 1;
    if (lsb) v[0] ^= 0xe1;
  }
  return z;
}

// x^(2^128 - 2) = x^-1 for x != 0.
Block gf_inverse(const Block& x) {
  Block r{};
  r[0] = 0x80;  // one
  for (int i = 0; i < 128; ++i) {
    r = gf_mul(r, r);
    if (i < 127) r = gf_mul(r, x);
  }
  return r;
}

Block xor_blocks(Block a, const Block& b) {
  for (int i = 0; i < 16; ++i) a[i] ^= b[i];
  return a;
}

Block aes_ecb(const Bytes& key, const Block& in) {
  const ::EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_ecb()
                          : key.size() == 24 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
  ::EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  Block out{};
  int n = 0;
  EXPECT_TRUE(EVP_EncryptInit_ex(e, c, nullptr, key.data(), nullptr));
  EXPECT_TRUE(EVP_EncryptUpdate(e, out.data(), &n, in.data(), 16));
  EVP_CIPHER_CTX_free(e);
  return out;
}

// The 16-byte nonce whose J0 = GHASH_H(nonce || [128]_128) is `j0`: J0 = ((N H) ^ L) H, so
// N = ((J0 H^-1) ^ L) H^-1.
Block nonce_for_j0(const Block& h_inv, const Block& j0) {
  Block len_block{};
  len_block[15] = 128;
  return gf_mul(xor_blocks(gf_mul(j0, h_inv), len_block), h_inv);
}

const ::EVP_CIPHER* openssl_gcm(size_t key_len) {
  return key_len == 16 ? EVP_aes_128_gcm() : key_len == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
}

// OpenSSL's seal: ciphertext followed by the 16-byte tag.
Bytes openssl_seal(const Bytes& key, const Bytes& nonce, const Bytes& ad, const Bytes& pt) {
  ::EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  Bytes out(pt.size() + 16);
  int n = 0;
  EXPECT_TRUE(EVP_EncryptInit_ex(e, openssl_gcm(key.size()), nullptr, nullptr, nullptr));
  EXPECT_TRUE(
      EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr));
  EXPECT_TRUE(EVP_EncryptInit_ex(e, nullptr, nullptr, key.data(), nonce.data()));
  EXPECT_TRUE(EVP_EncryptUpdate(e, nullptr, &n, ad.data(), static_cast<int>(ad.size())));
  EXPECT_TRUE(EVP_EncryptUpdate(e, out.data(), &n, pt.data(), static_cast<int>(pt.size())));
  EXPECT_TRUE(EVP_EncryptFinal_ex(e, out.data() + n, &n));
  EXPECT_TRUE(EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + pt.size()));
  EVP_CIPHER_CTX_free(e);
  return out;
}

TEST(GcmCounterWrap, AgainstOpenSsl) {
  std::mt19937_64 rng(0x3a7f);
  for (size_t key_len : {16, 24, 32}) {
    const Bytes key = random_bytes(rng, key_len);
    const Block h_inv = gf_inverse(aes_ecb(key, Block{}));
    AES_KEY_SCHEDULE schedule;
    GCM128_KEY gcm_key;
    const aes_ctr32_fn ctr =
        ORV_LC_SYMBOL(aes_ctr_set_key)(&schedule, &gcm_key, nullptr, key.data(), key.size());
    EVP_AEAD_CTX aead;
    aead_ctx_zero_init(&aead);
    if (key_len != 24) {
      ASSERT_TRUE(aead_ctx_init(&aead,
                                key_len == 16 ? aead_method_aes128_gcm() : aead_method_aes256_gcm(),
                                key.data(), key.size(), 16));
    }
    // `before` whole blocks precede the wrap: the counter of block `before` is 0.
    for (uint32_t before = 0; before <= 100; ++before) {
      const std::string where =
          "key " + std::to_string(key_len) + " wrap after " + std::to_string(before) + " blocks";
      Block j0;
      for (auto& b : j0) b = static_cast<uint8_t>(rng());
      const uint32_t c0 = 0xffffffffu - before;
      for (int i = 0; i < 4; ++i) j0[12 + i] = static_cast<uint8_t>(c0 >> (24 - 8 * i));
      const Block nonce_block = nonce_for_j0(h_inv, j0);
      const Bytes nonce(nonce_block.begin(), nonce_block.end());
      const Bytes ad = random_bytes(rng, rng() % 40);
      const size_t len = 16 * before + 1 + rng() % 1600;
      const Bytes pt = random_bytes(rng, len);
      const Bytes theirs = openssl_seal(key, nonce, ad, pt);

      // The nonce does what it was solved for: the first keystream block is E(inc32(J0)), and the
      // block at the wrap is E(J0 with a zero counter word).
      Block first = j0, wrapped = j0;
      for (int i = 0; i < 4; ++i) first[12 + i] = static_cast<uint8_t>((c0 + 1) >> (24 - 8 * i));
      std::memset(wrapped.data() + 12, 0, 4);
      const Block ks_first = aes_ecb(key, first), ks_wrap = aes_ecb(key, wrapped);
      ASSERT_EQ(theirs[0], static_cast<uint8_t>(pt[0] ^ ks_first[0])) << where;
      ASSERT_EQ(theirs[16 * before], static_cast<uint8_t>(pt[16 * before] ^ ks_wrap[0])) << where;

      if (key_len != 24) {
        Bytes sealed(len + 16);
        size_t out_len = 0;
        ASSERT_TRUE(aead_ctx_seal(&aead, sealed.data(), &out_len, sealed.size(), nonce.data(),
                                  nonce.size(), pt.data(), len, ad.data(), ad.size()))
            << where;
        EXPECT_EQ(to_hex(sealed), to_hex(theirs)) << where;
        Bytes opened(len);
        ASSERT_TRUE(ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&aead, opened.data(), &out_len, opened.size(),
                                                     nonce.data(), nonce.size(), theirs.data(),
                                                     theirs.size(), ad.data(), ad.size()))
            << where;
        EXPECT_EQ(opened, pt) << where;
      }

      // The GCM layer in two calls, cut anywhere (inside a block too), both directions.
      const size_t cut = rng() % (len + 1);
      for (bool encrypt : {true, false}) {
        GCM128_CONTEXT ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.key = gcm_key;
        gcm_set_iv(&ctx, &schedule, nonce.data(), nonce.size());
        ASSERT_TRUE(gcm_add_aad(&ctx, ad.data(), ad.size()));
        const uint8_t* in = encrypt ? pt.data() : theirs.data();
        Bytes out(len);
        auto run = [&](size_t from, size_t n) {
          return encrypt ? gcm_encrypt_ctr32(&ctx, &schedule, in + from, out.data() + from, n, ctr)
                         : gcm_decrypt_ctr32(&ctx, &schedule, in + from, out.data() + from, n, ctr);
        };
        ASSERT_TRUE(run(0, cut)) << where;
        ASSERT_TRUE(run(cut, len - cut)) << where;
        uint8_t tag[16];
        gcm_write_tag(&ctx, tag, 16);
        EXPECT_EQ(to_hex(out), to_hex(encrypt ? Bytes(theirs.begin(), theirs.end() - 16) : pt))
            << where << (encrypt ? " encrypt" : " decrypt") << " cut " << cut;
        EXPECT_EQ(to_hex(tag, 16), to_hex(theirs.data() + len, 16))
            << where << (encrypt ? " encrypt" : " decrypt") << " cut " << cut;
      }
    }
    aead_ctx_cleanup(&aead);
  }
}

}  // namespace
}  // namespace orv_lc::aead_test
