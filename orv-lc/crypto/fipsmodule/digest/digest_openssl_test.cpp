// Differential test against OpenSSL's libcrypto (default provider) on random inputs: every digest
// (random lengths, random update splits, SHAKE at random output lengths), HMAC over every HMAC
// digest with random keys, HKDF and the TLS PRF.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <memory>

#include "fipsmodule/digest/digest_test_util.hpp"
#include "orv_lc/digest.h"
#include "orv_lc/hkdf.h"
#include "orv_lc/hmac.h"

namespace orv_lc {
namespace {

// Within this namespace plain EVP_MD is this library's type, while ::EVP_MD is OpenSSL's. The two
// are unrelated and must not be mixed when adding code here.
struct Named {
  const char* name;  // the reference's name of the digest
  const EVP_MD* (*md)();
};

const Named kDigests[] = {
    {"MD4", digest_md4},
    {"MD5", digest_md5},
    {"RIPEMD160", digest_ripemd160},
    {"SHA1", digest_sha1},
    {"SHA224", digest_sha224},
    {"SHA256", digest_sha256},
    {"SHA384", digest_sha384},
    {"SHA512", digest_sha512},
    {"SHA512-224", digest_sha512_224},
    {"SHA512-256", digest_sha512_256},
    {"SHA3-224", digest_sha3_224},
    {"SHA3-256", digest_sha3_256},
    {"SHA3-384", digest_sha3_384},
    {"SHA3-512", digest_sha3_512},
    {"SHAKE128", digest_shake128},
    {"SHAKE256", digest_shake256},
    {"MD5-SHA1", digest_md5_sha1},
};

// EVP_MD_fetch returns a reference that the caller owns, so it must be given back with
// EVP_MD_free. The unique_ptr does this also when an ASSERT leaves the test early.
struct RefMdDeleter {
  void operator()(::EVP_MD* md) const { EVP_MD_free(md); }
};
using RefMd = std::unique_ptr<::EVP_MD, RefMdDeleter>;

// A xof_len of 0 marks a digest of fixed size: the output size then comes from the digest itself
// and the ordinary final call is used. A nonzero value asks for that many bytes from an
// extendable-output digest.
std::vector<uint8_t> reference_digest(const ::EVP_MD* md, const std::vector<uint8_t>& msg,
                                      size_t xof_len) {
  std::vector<uint8_t> out(xof_len ? xof_len : static_cast<size_t>(EVP_MD_get_size(md)));
  ::EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, msg.data(), msg.size());
  if (xof_len) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    EVP_DigestFinal_ex(ctx, out.data(), nullptr);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(DigestVsReference, EveryDigestOnRandomInputs) {
  std::mt19937_64 rng(0xd16e57);
  std::string unavailable;
  for (const Named& d : kDigests) {
    // A null fetch means that the providers in use don't offer the digest; MD4, for one, belongs
    // to OpenSSL's legacy provider. Its name is collected for the closing note and the test goes
    // on without failing.
    RefMd ref(EVP_MD_fetch(nullptr, d.name, nullptr));
    if (!ref) {
      unavailable += std::string(" ") + d.name;
      continue;
    }
    const EVP_MD* ours = d.md();
    bool xof = (evp_md_flags_word(ours) & kDigestFlagXof) != 0;
    for (int iter = 0; iter < 60; ++iter) {
      size_t len = std::uniform_int_distribution<size_t>(0, 5000)(rng);
      std::vector<uint8_t> msg = test::random_bytes(rng, len);
      // Starts at 1 because reference_digest reads 0 as "fixed size". Lengths up to 600 go well
      // past one SHAKE block (168 or 136 bytes), so the sponge has to be permuted again while
      // squeezing.
      size_t xof_len = xof ? std::uniform_int_distribution<size_t>(1, 600)(rng) : 0;
      EVP_MD_CTX ctx;
      evp_md_ctx_zero_init(&ctx);
      ASSERT_TRUE(ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, ours, nullptr));
      size_t off = 0;
      for (size_t n : test::random_split(rng, len)) {
        ASSERT_TRUE(digest_update(&ctx, msg.data() + off, n));
        off += n;
      }
      std::vector<uint8_t> out(xof ? xof_len : evp_md_output_size(ours));
      // The SHAKE descriptions have an output size of 0 and no plain final hook, so they need the
      // call that takes an explicit length.
      if (xof) {
        ASSERT_TRUE(digest_final_xof(&ctx, out.data(), out.size()));
      } else {
        ASSERT_TRUE(digest_final_and_cleanup(&ctx, out.data(), nullptr));
      }
      ASSERT_EQ(test::to_hex(out), test::to_hex(reference_digest(ref.get(), msg, xof_len)))
          << d.name << " length " << len;
    }
  }
  if (!unavailable.empty()) {
    std::printf("[   NOTE   ] not offered by the reference's default provider:%s\n",
                unavailable.c_str());
  }
}

TEST(HmacVsReference, EveryHmacDigestOnRandomKeysAndData) {
  // Each name goes to both digest_by_name and EVP_MD_fetch, so it must be one that both sides
  // know. Unlike in the digest test, a name missing on either side is a failure here.
  const char* names[] = {"SHA256",   "SHA1",     "SHA384",     "SHA512",
                         "MD5",      "SHA224",   "SHA512-224", "SHA512-256",
                         "SHA3-224", "SHA3-256", "SHA3-384",   "SHA3-512"};
  std::mt19937_64 rng(0x4a4c);
  for (const char* name : names) {
    const EVP_MD* ours = digest_by_name(name);
    ASSERT_NE(ours, nullptr) << name;
    RefMd ref(EVP_MD_fetch(nullptr, name, nullptr));
    ASSERT_TRUE(ref) << name;
    for (int iter = 0; iter < 60; ++iter) {
      // Keys of 0 to 300 bytes fall on both sides of the block sizes in use, the largest being 144
      // for SHA3-224. That covers keys that HMAC pads with zeros and longer ones that it hashes
      // first.
      std::vector<uint8_t> key =
          test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 300)(rng));
      std::vector<uint8_t> data =
          test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 3000)(rng));
      HMAC_CTX ctx;
      hmac_ctx_zero_init(&ctx);
      ASSERT_TRUE(ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, key.data(), key.size(), ours, nullptr));
      size_t off = 0;
      for (size_t n : test::random_split(rng, data.size())) {
        ASSERT_TRUE(hmac_update_bytes(&ctx, data.data() + off, n));
        off += n;
      }
      // 64 bytes hold the longest MAC in the list, that of SHA-512 and SHA3-512.
      uint8_t mac[64], want[64];
      unsigned int len = 0, want_len = 0;
      ASSERT_TRUE(hmac_finish(&ctx, mac, &len));
      hmac_ctx_wipe(&ctx);
      ASSERT_NE(::HMAC(ref.get(), key.data(), static_cast<int>(key.size()), data.data(),
                       data.size(), want, &want_len),
                nullptr);
      // Both strings are cut to the length their own side reported, so a wrong length shows up as
      // a mismatch too.
      ASSERT_EQ(test::to_hex(mac, len), test::to_hex(want, want_len))
          << name << " key " << key.size();
    }
  }
}

// Takes params by value so that the digest name and the end marker can be appended without
// touching the caller's list. The entries hold pointers, not copies, so the caller's buffers must
// stay alive until this returns. A failed derivation gives an empty vector, which can't equal the
// non-empty output it is compared with.
std::vector<uint8_t> reference_kdf(const char* kdf_name, const char* md_name,
                                   std::vector<OSSL_PARAM> params, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, kdf_name, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // A length of 0 makes OpenSSL measure the string itself. The cast is needed because the
  // constructor takes a non-const pointer.
  params.push_back(
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md_name), 0));
  // OpenSSL walks the array until it meets this marker, so it has to be the last entry.
  params.push_back(OSSL_PARAM_construct_end());
  std::vector<uint8_t> out(len);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params.data());
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return ok == 1 ? out : std::vector<uint8_t>{};
}

TEST(KdfVsReference, HkdfAndTlsPrf) {
  std::mt19937_64 rng(0x6b6466);
  for (const char* name : {"SHA256", "SHA384", "SHA1", "SHA512"}) {
    const EVP_MD* ours = digest_by_name(name);
    for (int iter = 0; iter < 30; ++iter) {
      auto secret = test::random_bytes(rng, std::uniform_int_distribution<size_t>(1, 100)(rng));
      auto salt = test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 100)(rng));
      auto info = test::random_bytes(rng, std::uniform_int_distribution<size_t>(0, 100)(rng));
      // 500 bytes stay far below HKDF's limit of 255 hash blocks, which is 5100 bytes for SHA-1,
      // yet take 25 rounds of expansion with that digest.
      size_t len = std::uniform_int_distribution<size_t>(1, 500)(rng);
      std::vector<uint8_t> out(len);
      ASSERT_TRUE(hkdf(out.data(), len, ours, secret.data(), secret.size(), salt.data(),
                       salt.size(), info.data(), info.size()));
      // The reference refuses empty octet strings: leave an empty salt or info out (its default
      // salt of zero bytes gives the same key as the empty salt).
      std::vector<OSSL_PARAM> p = {
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret.data(), secret.size())};
      if (!salt.empty()) {
        p.push_back(
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()));
      }
      if (!info.empty()) {
        p.push_back(
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()));
      }
      ASSERT_EQ(out, reference_kdf("HKDF", name, p, len)) << name;

      // The reference takes one seed: give it label || seed1 || seed2 as ours absorbs them.
      auto label = test::random_bytes(rng, 13), s1 = test::random_bytes(rng, 32),
           s2 = test::random_bytes(rng, 32);
      // Reuses out and len from the HKDF check above; that comparison has to come first, since
      // this call overwrites the buffer.
      ASSERT_TRUE(tls_prf_compute(ours, out.data(), len, secret.data(), secret.size(), label.data(),
                                  label.size(), s1.data(), s1.size(), s2.data(), s2.size()));
      // The joined seed is 13 + 32 + 32 = 77 bytes, and its order matters because the PRF is keyed
      // on the exact byte sequence.
      std::vector<uint8_t> seed = label;
      seed.insert(seed.end(), s1.begin(), s1.end());
      seed.insert(seed.end(), s2.begin(), s2.end());
      std::vector<OSSL_PARAM> q = {
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret.data(), secret.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size())};
      ASSERT_EQ(out, reference_kdf("TLS1-PRF", name, q, len)) << name;
    }
  }
  // The split MD5/SHA-1 form of TLS 1.0 and 1.1, with odd and even secrets.
  for (size_t secret_len : {5, 48, 49}) {
    // This PRF gives one half of the secret to MD5 and the other to SHA-1, rounding up. For 48
    // bytes the halves are 24 and 24; for 5 they are 3 and 3 and share the middle byte, and for 49
    // they are 25 and 25.
    auto secret = test::random_bytes(rng, secret_len);
    auto seed = test::random_bytes(rng, 77);
    std::vector<uint8_t> out(104);
    // The first 13 of the 77 seed bytes act as the label and the other 64 as the first seed, with
    // the second left empty. The reference below gets all 77 as one seed.
    ASSERT_TRUE(tls_prf_compute(digest_md5_sha1(), out.data(), out.size(), secret.data(),
                                secret.size(), seed.data(), 13, seed.data() + 13, seed.size() - 13,
                                nullptr, 0));
    std::vector<OSSL_PARAM> q = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secret.data(), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size())};
    ASSERT_EQ(out, reference_kdf("TLS1-PRF", "MD5-SHA1", q, out.size())) << secret_len;
  }
}

}  // namespace
}  // namespace orv_lc
