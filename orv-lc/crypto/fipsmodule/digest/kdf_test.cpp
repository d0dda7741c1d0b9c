// HKDF (RFC 5869 and the Wycheproof HKDF files) and the TLS PRF.
#include <gtest/gtest.h>

#include "fipsmodule/digest/digest_test_util.hpp"
#include "vectors.hpp"
#include "internal/err.hpp"
#include "orv_lc/hkdf.h"
#include "orv_lc/hmac.h"

namespace orv_lc {
namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

// One RFC 5869 row in hex. The intermediate prk is kept beside the final okm so that the extract
// step can be checked by itself.
struct HkdfKat {
  const char* name;
  const EVP_MD* (*md)();
  const char* ikm;
  const char* salt;  // nullptr: no salt (the empty HMAC key)
  const char* info;
  const char* prk;
  // Its length also sets how much output is requested: 84 digits ask for 42 bytes.
  const char* okm;
};

// Cases 3 and 6 give a salt of length zero and case 7 gives none at all. Cases 2 and 5 ask for 82
// bytes, which takes three SHA-256 blocks or five SHA-1 blocks with the last one cut short.
const HkdfKat kHkdfKats[] = {
    {"RFC 5869 case 1", digest_sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
     "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"RFC 5869 case 2", digest_sha256,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2"
     "e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8"
     "e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcddd"
     "edfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590"
     "e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"RFC 5869 case 3", digest_sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    {"RFC 5869 case 4", digest_sha1, "0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
     "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
    {"RFC 5869 case 5", digest_sha1,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2"
     "e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
     "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8"
     "e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
     "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcddd"
     "edfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "8adae09a2a307059478d309b26c4115a224cfaf6",
     "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b21"
     "73c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
    {"RFC 5869 case 6", digest_sha1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
     "da8c8a73c7fa77288ec6f5e7c297786aa0d32d01",
     "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
    {"RFC 5869 case 7", digest_sha1, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", nullptr, "",
     "2adccada18779e7c2077ad2eb19d3f3e731385dd",
     "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
};

// Derives each output twice, once through hkdf and once through extract followed by expand, so
// that a fault can be traced to one of the two steps.
TEST(Hkdf, Rfc5869) {
  for (const HkdfKat& k : kHkdfKats) {
    std::vector<uint8_t> ikm = from_hex(k.ikm), info = from_hex(k.info);
    std::vector<uint8_t> salt = k.salt ? from_hex(k.salt) : std::vector<uint8_t>{};
    // Kept apart from the vector because data() of an empty vector may or may not be null; this
    // way case 7 is certain to pass a null salt.
    const uint8_t* salt_ptr = k.salt ? salt.data() : nullptr;
    std::vector<uint8_t> okm(strlen(k.okm) / 2);
    ASSERT_TRUE(hkdf(okm.data(), okm.size(), k.md(), ikm.data(), ikm.size(), salt_ptr, salt.size(),
                     info.data(), info.size()))
        << k.name;
    EXPECT_EQ(to_hex(okm), k.okm) << k.name;

    uint8_t prk[EVP_MAX_MD_SIZE];
    size_t prk_len = 0;
    ASSERT_TRUE(ORV_LC_SYMBOL(HKDF_extract)(prk, &prk_len, k.md(), ikm.data(), ikm.size(), salt_ptr,
                                            salt.size()));
    // The extracted key is a single HMAC output, so its length is the digest's: 32 bytes for
    // SHA-256 and 20 for SHA-1.
    EXPECT_EQ(prk_len, evp_md_output_size(k.md()));
    EXPECT_EQ(to_hex(prk, prk_len), k.prk) << k.name;
    std::vector<uint8_t> okm2(okm.size());
    // Expands the prk computed above, not the one in the table, which shows that the output of
    // extract feeds expand directly.
    ASSERT_TRUE(
        hkdf_expand(okm2.data(), okm2.size(), k.md(), prk, prk_len, info.data(), info.size()));
    EXPECT_EQ(okm2, okm) << k.name;
  }
}

TEST(Hkdf, ExpandLimitsAndPartialBlocks) {
  err_clear_queue();
  // The bytes after the first three are zero; the tests here look at lengths and errors, so the
  // key's value does not matter.
  uint8_t prk[32] = {1, 2, 3};
  struct Row {
    const EVP_MD* md;
    size_t limit;
  };
  // HKDF numbers its blocks with one byte starting at 1, so at most 255 blocks can be made: 255 *
  // 32 = 8160, 255 * 48 = 12240 and 255 * 64 = 16320.
  for (Row r :
       {Row{digest_sha256(), 8160}, Row{digest_sha384(), 12240}, Row{digest_sha512(), 16320}}) {
    // The extra byte gives the over-limit call below a buffer as large as the length it claims.
    std::vector<uint8_t> out(r.limit + 1, 0xee);
    EXPECT_EQ(hkdf_expand(out.data(), r.limit, r.md, prk, sizeof(prk), nullptr, 0), 1);
    EXPECT_EQ(hkdf_expand(out.data(), r.limit + 1, r.md, prk, sizeof(prk), nullptr, 0), 0);
    // Since the queue was empty beforehand, this also shows that the successful call at the limit
    // queued nothing.
    EXPECT_EQ(err_peek_oldest_code(), err_pack(31, 100));
    err_clear_queue();
  }
  uint8_t none = 0xee;
  // Asking for no output is a success, and the filler byte must stay as it was.
  EXPECT_EQ(hkdf_expand(&none, 0, digest_sha256(), prk, sizeof(prk), nullptr, 0), 1);
  EXPECT_EQ(none, 0xee);
  // 64 bytes is exactly two SHA-256 blocks; 45 is one whole block and 13 bytes of the second.
  std::vector<uint8_t> full(64), part(45);
  ASSERT_TRUE(hkdf_expand(full.data(), full.size(), digest_sha256(), prk, sizeof(prk), nullptr, 0));
  ASSERT_TRUE(hkdf_expand(part.data(), part.size(), digest_sha256(), prk, sizeof(prk), nullptr, 0));
  // The requested length is not an input to HKDF, so a shorter request must be a prefix of a
  // longer one.
  EXPECT_EQ(std::vector<uint8_t>(full.begin(), full.begin() + 45), part);
  // A digest that cannot key HMAC: (31, 28) and a wiped output.
  std::vector<uint8_t> out(20, 0xee);
  EXPECT_EQ(hkdf_expand(out.data(), out.size(), digest_md4(), prk, sizeof(prk), nullptr, 0), 0);
  EXPECT_EQ(err_peek_oldest_code(), err_pack(31, 28));
  // All 20 requested bytes are cleared, more than MD4's own 16-byte output, so the wipe follows
  // the request and not the digest size.
  EXPECT_EQ(out, std::vector<uint8_t>(20, 0));
  err_clear_queue();
}

// Valid vectors must reproduce the listed output, and all others must make the call itself fail,
// unlike the HMAC files, where a bad vector only gives a different tag.
TEST(HkdfWycheproof, AllDigestFiles) {
  struct File {
    const char* name;
    const EVP_MD* md;
  };
  const File files[] = {{"hkdf_sha1_test.json", digest_sha1()},
                        {"hkdf_sha256_test.json", digest_sha256()},
                        {"hkdf_sha384_test.json", digest_sha384()},
                        {"hkdf_sha512_test.json", digest_sha512()}};
  size_t checked = 0;
  for (const File& f : files) {
    size_t n = test::for_each_wycheproof_test(f.name, [&](const auto&, const auto& t) {
      std::vector<uint8_t> ikm = from_hex(t["ikm"]), salt = from_hex(t["salt"]),
                           info = from_hex(t["info"]);
      // size is in bytes here, and the buffer is allocated in full even for a request that hkdf is
      // expected to refuse.
      std::vector<uint8_t> okm(t["size"].template get<size_t>());
      int ok = hkdf(okm.data(), okm.size(), f.md, ikm.data(), ikm.size(), salt.data(), salt.size(),
                    info.data(), info.size());
      if (t["result"] == "valid") {
        EXPECT_EQ(ok, 1) << f.name << " tcId " << t["tcId"];
        EXPECT_EQ(to_hex(okm), t["okm"].template get<std::string>())
            << f.name << " tcId " << t["tcId"];
      } else {
        EXPECT_EQ(ok, 0) << f.name << " tcId " << t["tcId"];
      }
    });
    EXPECT_GT(n, 0u) << f.name;
    checked += n;
  }
  // Refused vectors may have left errors behind, which must not leak into tests that inspect the
  // queue.
  err_clear_queue();
  EXPECT_GT(checked, 100u);
}

// P_hash composed directly from one-shot MACs, the definition the PRF must meet.
std::vector<uint8_t> p_hash(const EVP_MD* md, const std::vector<uint8_t>& secret,
                            const std::vector<uint8_t>& seed, size_t len) {
  // Fixes the digest and secret, so that the steps below vary only in the data being
  // authenticated.
  auto mac = [&](const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(evp_md_output_size(md));
    hmac_oneshot(md, secret.data(), secret.size(), data.data(), data.size(), out.data(), nullptr);
    return out;
  };
  // A(1) is the MAC of the seed. The A values form a chain of their own and are never output
  // directly.
  std::vector<uint8_t> a = mac(seed), out;
  while (out.size() < len) {
    // Each output block is the MAC of the current A value followed by the whole seed.
    std::vector<uint8_t> in = a;
    in.insert(in.end(), seed.begin(), seed.end());
    std::vector<uint8_t> block = mac(in);
    out.insert(out.end(), block.begin(), block.end());
    // The chain advances from A itself and not from the block just produced.
    a = mac(a);
  }
  // Whole blocks are appended, so the tail is cut: 33 bytes with SHA-256 takes two blocks, and 31
  // bytes are dropped.
  out.resize(len);
  return out;
}

TEST(TlsPrf, MatchesPHashDefinition) {
  std::vector<uint8_t> secret = bytes_of("master secret bytes");
  std::vector<uint8_t> label = bytes_of("key expansion"), s1 = bytes_of("server random 32"),
                       s2 = bytes_of("client random 32");
  // The PRF takes label and seeds separately but must treat them as one string in this order, so
  // the reference gets them already joined.
  std::vector<uint8_t> seed = label;
  seed.insert(seed.end(), s1.begin(), s1.end());
  seed.insert(seed.end(), s2.begin(), s2.end());
  for (const EVP_MD* md : {digest_sha256(), digest_sha384(), digest_sha1(), digest_sha3_256()}) {
    // The lengths fall on and around block edges: 32 is one SHA-256 block and 33 spills into a
    // second, 48 is one SHA-384 block, and 200 is exactly ten SHA-1 blocks.
    for (size_t len : {1, 12, 32, 33, 48, 104, 200}) {
      // The filler makes any byte the PRF fails to write stand out in the comparison.
      std::vector<uint8_t> out(len, 0xee);
      ASSERT_TRUE(tls_prf_compute(md, out.data(), len, secret.data(), secret.size(), label.data(),
                                  label.size(), s1.data(), s1.size(), s2.data(), s2.size()));
      EXPECT_EQ(out, p_hash(md, secret, seed, len)) << evp_md_type_id(md) << " " << len;
    }
  }
  // A second seed of NULL and length 0 is the same as a single seed.
  std::vector<uint8_t> one(48), two(48);
  // Joining both seeds beforehand must give the same result as passing them separately, since only
  // their concatenation counts.
  std::vector<uint8_t> joined = s1;
  joined.insert(joined.end(), s2.begin(), s2.end());
  ASSERT_TRUE(tls_prf_compute(digest_sha256(), one.data(), 48, secret.data(), secret.size(),
                              label.data(), label.size(), joined.data(), joined.size(), nullptr,
                              0));
  ASSERT_TRUE(tls_prf_compute(digest_sha256(), two.data(), 48, secret.data(), secret.size(),
                              label.data(), label.size(), s1.data(), s1.size(), s2.data(),
                              s2.size()));
  EXPECT_EQ(one, two);
  uint8_t untouched = 0xee;
  // A zero-length request succeeds without a label or seeds and writes nothing.
  EXPECT_EQ(tls_prf_compute(digest_sha256(), &untouched, 0, secret.data(), secret.size(), nullptr,
                            0, nullptr, 0, nullptr, 0),
            1);
  EXPECT_EQ(untouched, 0xee);
}

// TLS 1.0/1.1: P_MD5 over the first half of the secret XOR P_SHA1 over the second; with an odd
// length the middle byte belongs to both.
TEST(TlsPrf, Md5Sha1SplitsTheSecret) {
  // Five bytes split into halves of three, rounding up: {1, 2, 3} for MD5 and {3, 4, 5} for SHA-1,
  // with the 3 used twice.
  std::vector<uint8_t> secret = {1, 2, 3, 4, 5};
  std::vector<uint8_t> seed = bytes_of("labelseed");
  // 40 bytes is two full SHA-1 blocks but two and a half MD5 blocks, so the two streams run
  // through their blocks at different rates.
  std::vector<uint8_t> out(40);
  // Label and seed point into one buffer, the first 5 bytes and the next 4, so their concatenation
  // is the same seed that p_hash receives below.
  ASSERT_TRUE(tls_prf_compute(digest_md5_sha1(), out.data(), out.size(), secret.data(),
                              secret.size(), seed.data(), 5, seed.data() + 5, 4, nullptr, 0));
  std::vector<uint8_t> md5_part = p_hash(digest_md5(), {1, 2, 3}, seed, out.size());
  std::vector<uint8_t> sha_part = p_hash(digest_sha1(), {3, 4, 5}, seed, out.size());
  // Both streams are already 40 bytes long, so they combine byte by byte, with the result left in
  // md5_part.
  for (size_t i = 0; i < out.size(); ++i) md5_part[i] ^= sha_part[i];
  EXPECT_EQ(out, md5_part);
}

}  // namespace
}  // namespace orv_lc
