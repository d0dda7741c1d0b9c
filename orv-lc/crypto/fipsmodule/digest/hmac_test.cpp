// HMAC: the RFC 2202 and RFC 4231 vectors, the Wycheproof HMAC files, keying rules and the
// context's state machine.
#include <gtest/gtest.h>

#include "fipsmodule/digest/digest_test_util.hpp"
#include "vectors.hpp"
#include "internal/err.hpp"
#include "orv_lc/hmac.h"

namespace orv_lc {
namespace {

using test::from_hex;
using test::to_hex;

// Runs the one-shot MAC and hands back exactly the bytes it produced. A refused call comes back as
// an empty vector instead of a test failure, so callers that need a real MAC check its size or
// compare it with a known value.
std::vector<uint8_t> mac_of(const EVP_MD* md, const std::vector<uint8_t>& key,
                            const std::vector<uint8_t>& data) {
  // EVP_MAX_MD_SIZE bounds the output of every digest, so one buffer size serves whichever md is
  // passed; the vector is cut to the reported length afterwards.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  // An empty key or message vector may give a null data() together with length 0, so the one-shot
  // has to accept that pair as an empty input.
  if (hmac_oneshot(md, key.data(), key.size(), data.data(), data.size(), out.data(), &len) ==
      nullptr) {
    return {};
  }
  out.resize(len);
  return out;
}

// One known-answer row. Key, data and MAC are hex text, decoded by the test that walks the table.
struct HmacKat {
  const char* name;
  // A function pointer rather than an EVP_MD pointer, so the digest is fetched when the test runs
  // and not while this namespace-scope table is being initialised.
  const EVP_MD* (*md)();
  const char* key;
  const char* data;
  const char* mac;  // a truncated MAC is compared as a prefix
};

// The cases repeat for each digest. Cases 6 and 7 use keys longer than the block: 80 bytes against
// 64 for MD5 and SHA-1, and 131 bytes against at most 128 for SHA-2. Case 7 also has data longer
// than the block. Case 5 of the SHA-2 rows lists only the first 16 bytes of the MAC, while the MD5
// and SHA-1 rows carry it whole.
const HmacKat kHmacKats[] = {
    {"RFC 2202 md5 1", digest_md5, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
     "9294727a3638bb1c13f48ef8158bfc9d"},
    {"RFC 2202 md5 2", digest_md5, "4a656665",
     "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "750c783e6ab0b503eaa86e310a5db738"},
    {"RFC 2202 md5 3", digest_md5, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
     "ddddddd",
     "56be34521d144c88dbb8c733f0e8b3f6"},
    {"RFC 2202 md5 4", digest_md5, "0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc"
     "dcdcdcd",
     "697eaf0aca3a3aea3a75164746ffaa79"},
    {"RFC 2202 md5 5", digest_md5, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
     "546573742057697468205472756e636174696f6e", "56461ef2342edc00f9bab995690efd4c"},
    {"RFC 2202 md5 6", digest_md5,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6"
     "579204669727374",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"RFC 2202 md5 7", digest_md5,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b657920616e64204c6172676"
     "572205468616e204f6e6520426c6f636b2d53697a652044617461",
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    {"RFC 2202 sha1 1", digest_sha1, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"RFC 2202 sha1 2", digest_sha1, "4a656665",
     "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"RFC 2202 sha1 3", digest_sha1, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
     "ddddddd",
     "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"RFC 2202 sha1 4", digest_sha1, "0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc"
     "dcdcdcd",
     "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"RFC 2202 sha1 5", digest_sha1, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
     "546573742057697468205472756e636174696f6e", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {"RFC 2202 sha1 6", digest_sha1,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6"
     "579204669727374",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"RFC 2202 sha1 7", digest_sha1,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b657920616e64204c6172676"
     "572205468616e204f6e6520426c6f636b2d53697a652044617461",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {"RFC 4231 sha224 1", digest_sha224, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "4869205468657265", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {"RFC 4231 sha224 2", digest_sha224, "4a656665",
     "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {"RFC 4231 sha224 3", digest_sha224, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
     "ddddddd",
     "7fb3cb3588c6c1f6ffa9694d7d6ad2649365b0c1f65d69d1ec8333ea"},
    {"RFC 4231 sha224 4", digest_sha224, "0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc"
     "dcdcdcd",
     "6c11506874013cac6a2abc1bb382627cec6a90d86efc012de7afec5a"},
    {"RFC 4231 sha224 5", digest_sha224, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
     "546573742057697468205472756e636174696f6e", "0e2aea68a90c8d37c988bcdb9fca6fa8"},
    {"RFC 4231 sha224 6", digest_sha224,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6"
     "579204669727374",
     "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
    {"RFC 4231 sha224 7", digest_sha224,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206"
     "b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b657920"
     "6e6565647320746f20626520686173686564206265666f7265206265696e6720757365642062792074686520484d4"
     "14320616c676f726974686d2e",
     "3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1"},
    {"RFC 4231 sha256 1", digest_sha256, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "4869205468657265", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"RFC 4231 sha256 2", digest_sha256, "4a656665",
     "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"RFC 4231 sha256 3", digest_sha256, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
     "ddddddd",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"RFC 4231 sha256 4", digest_sha256, "0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc"
     "dcdcdcd",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"RFC 4231 sha256 5", digest_sha256, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
     "546573742057697468205472756e636174696f6e", "a3b6167473100ee06e0c796c2955552b"},
    {"RFC 4231 sha256 6", digest_sha256,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6"
     "579204669727374",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {"RFC 4231 sha256 7", digest_sha256,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206"
     "b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b657920"
     "6e6565647320746f20626520686173686564206265666f7265206265696e6720757365642062792074686520484d4"
     "14320616c676f726974686d2e",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {"RFC 4231 sha384 1", digest_sha384, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "4869205468657265",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9"
     "cb6"},
    {"RFC 4231 sha384 2", digest_sha384, "4a656665",
     "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21"
     "649"},
    {"RFC 4231 sha384 3", digest_sha384, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
     "ddddddd",
     "88062608d3e6ad8a0aa2ace014c8a86f0aa635d947ac9febe83ef4e55966144b2a5ab39dc13814b94e3ab6e101a34"
     "f27"},
    {"RFC 4231 sha384 4", digest_sha384, "0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc"
     "dcdcdcd",
     "3e8a69b7783c25851933ab6290af6ca77a9981480850009cc5577c6e1f573b4e6801dd23c4a7d679ccf8a386c674c"
     "ffb"},
    {"RFC 4231 sha384 5", digest_sha384, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
     "546573742057697468205472756e636174696f6e", "3abf34c3503b2a23a46efc619baef897"},
    {"RFC 4231 sha384 6", digest_sha384,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6"
     "579204669727374",
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44"
     "952"},
    {"RFC 4231 sha384 7", digest_sha384,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206"
     "b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b657920"
     "6e6565647320746f20626520686173686564206265666f7265206265696e6720757365642062792074686520484d4"
     "14320616c676f726974686d2e",
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c465"
     "23e"},
    {"RFC 4231 sha512 1", digest_sha512, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b",
     "4869205468657265",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f"
     "4e4be9d914eeb61f1702e696c203a126854"},
    {"RFC 4231 sha512 2", digest_sha512, "4a656665",
     "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e"
     "6fdcaeab1a34d4a6b4b636e070a38bce737"},
    {"RFC 4231 sha512 3", digest_sha512, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "ddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
     "ddddddd",
     "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c"
     "807b946a337bee8942674278859e13292fb"},
    {"RFC 4231 sha512 4", digest_sha512, "0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdc"
     "dcdcdcd",
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788"
     "063a5f19741120c4f2de2adebeb10a298dd"},
    {"RFC 4231 sha512 5", digest_sha512, "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c",
     "546573742057697468205472756e636174696f6e", "415fad6271580a531d4179bc891d87a6"},
    {"RFC 4231 sha512 6", digest_sha512,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6"
     "579204669727374",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1"
     "e5295e64f73f63f0aec8b915a985d786598"},
    {"RFC 4231 sha512 7", digest_sha512,
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206"
     "b657920616e642061206c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b657920"
     "6e6565647320746f20626520686173686564206265666f7265206265696e6720757365642062792074686520484d4"
     "14320616c676f726974686d2e",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4d"
     "e15134676fb6de0446065c97440fa8c6a58"},
};

// Each row goes through mac_of and is compared as hex text, with the row's name in the message
// because all rows share the same assertions.
TEST(HmacKat, Rfc2202AndRfc4231) {
  for (const HmacKat& k : kHmacKats) {
    std::vector<uint8_t> mac = mac_of(k.md(), from_hex(k.key), from_hex(k.data));
    std::string want = k.mac;
    // A byte is two hex digits. For SHA-256 case 5 the MAC has 64 digits and the expected text 32,
    // which passes; a refused call gives 0 digits and stops the test here.
    ASSERT_GE(mac.size() * 2, want.size()) << k.name;
    // Cutting to the expected length lets truncated and full rows share one comparison: a 32-digit
    // value checks the leading 16 bytes, and a value as long as the MAC checks all of it.
    EXPECT_EQ(to_hex(mac).substr(0, want.size()), want) << k.name;
  }
}

// Runs each file's vectors against its digest, taking in the SHA-3 and truncated SHA-512 digests
// that the RFC table lacks. Vectors marked invalid count as well: for them the computed MAC must
// differ from the listed tag.
TEST(HmacWycheproof, AllDigestFiles) {
  struct File {
    const char* name;
    const EVP_MD* md;
  };
  // The digest comes from this pairing and is not read from the JSON, so a file set beside the
  // wrong digest shows up as valid vectors that no longer match.
  const File files[] = {{"hmac_sha1_test.json", digest_sha1()},
                        {"hmac_sha224_test.json", digest_sha224()},
                        {"hmac_sha256_test.json", digest_sha256()},
                        {"hmac_sha384_test.json", digest_sha384()},
                        {"hmac_sha512_test.json", digest_sha512()},
                        {"hmac_sha512_224_test.json", digest_sha512_224()},
                        {"hmac_sha512_256_test.json", digest_sha512_256()},
                        {"hmac_sha3_224_test.json", digest_sha3_224()},
                        {"hmac_sha3_256_test.json", digest_sha3_256()},
                        {"hmac_sha3_384_test.json", digest_sha3_384()},
                        {"hmac_sha3_512_test.json", digest_sha3_512()}};
  size_t checked = 0;
  for (const File& f : files) {
    // The return value is taken as the number of vectors visited, and feeds the two count checks
    // below.
    size_t n = test::for_each_wycheproof_test(f.name, [&](const auto& group, const auto& t) {
      // tagSize is in bits, so 128 becomes a 16-byte tag. The template keyword is needed because
      // group has a deduced type inside this generic lambda.
      size_t tag_bytes = group["tagSize"].template get<size_t>() / 8;
      std::vector<uint8_t> mac = mac_of(f.md, from_hex(t["key"]), from_hex(t["msg"]));
      // Must come before the tag comparison: a refused MAC is an empty vector, and reading
      // tag_bytes from it would run past its storage. ASSERT returns from the lambda only, so the
      // remaining vectors still run.
      ASSERT_EQ(mac.size(), evp_md_output_size(f.md));
      // A tag shorter than the digest is the leading part of the MAC, so only the first tag_bytes
      // are turned into hex and compared.
      bool match = to_hex(mac.data(), tag_bytes) == t["tag"].template get<std::string>();
      // Checks both directions at once: a valid vector has to match, and a vector with any other
      // result has to mismatch.
      EXPECT_EQ(match, t["result"] == "valid") << f.name << " tcId " << t["tcId"];
    });
    // A file that yielded no vectors would otherwise pass without having tested anything.
    EXPECT_GT(n, 0u) << f.name;
    checked += n;
  }
  // A floor on the total over all the files, which catches a vector set that has shrunk even
  // though each file still holds something.
  EXPECT_GT(checked, 1000u);
}

// A key of exactly the block size is used as it is; one byte more is replaced by its digest.
TEST(Hmac, KeysLongerThanTheBlockAreHashed) {
  // The block size is in bytes and written out by hand, so the library's own value can be checked
  // against it.
  struct Row {
    const EVP_MD* md;
    size_t block;
  };
  // Block size does not follow output size. SHA3-224 has a 28-byte output and a 144-byte block,
  // while SHA3-512 has 64 and 72. The 144-byte block is also larger than the 128 bytes of the big
  // SHA-2 digests, so key storage sized for SHA-2 alone would be too small.
  for (Row r : {Row{digest_sha3_224(), 144}, Row{digest_sha3_512(), 72}, Row{digest_sha384(), 128},
                Row{digest_sha256(), 64}}) {
    std::vector<uint8_t> data = test::bytes_of("message");
    // The two keys sit on either side of the limit: for SHA-256 they are 64 and 65 bytes of the
    // same filler.
    std::vector<uint8_t> exact(r.block, 0x42), longer(r.block + 1, 0x42);
    // The keys above only straddle the limit if the table's number is the real block size.
    EXPECT_EQ(evp_md_block_size(r.md), r.block);
    // The digest is shorter than the block in each row, 32 bytes against 64 for SHA-256, so when
    // used as a key it is padded and not hashed again.
    std::vector<uint8_t> hashed = test::digest_of(r.md, longer);
    EXPECT_EQ(mac_of(r.md, longer, data), mac_of(r.md, hashed, data)) << evp_md_type_id(r.md);
    // Guards the boundary itself. If a key of exactly one block were hashed too, for instance
    // through a >= where > belongs, both sides would come out equal.
    EXPECT_NE(mac_of(r.md, exact, data), mac_of(r.md, test::digest_of(r.md, exact), data));
  }
  // A NULL key of length 0 is the empty key: an all-zero key block.
  uint8_t a[32], b[32];
  // The message is null with length 0 as well, and the null last argument shows that a caller may
  // leave out the length result.
  ASSERT_NE(hmac_oneshot(digest_sha256(), nullptr, 0, nullptr, 0, a, nullptr), nullptr);
  // 64 is SHA-256's block size. HMAC pads a short key with zero bytes up to the block, so no key
  // bytes at all and a full block of zeros lead to the same MAC.
  std::vector<uint8_t> zeros(64, 0);
  ASSERT_NE(hmac_oneshot(digest_sha256(), zeros.data(), zeros.size(), nullptr, 0, b, nullptr),
            nullptr);
  EXPECT_EQ(to_hex(a, 32), to_hex(b, 32));
}

// One context is carried through the whole test, and each step starts from the state the step
// before left behind, so the order of the blocks matters. The expected values come from mac_of,
// which shares no state with this context.
TEST(Hmac, ReArmingKeepsTheKeyAndDropsData) {
  HMAC_CTX ctx;
  // A local HMAC_CTX starts with indeterminate contents, so it is put into the known empty state
  // before the first init looks at it.
  hmac_ctx_zero_init(&ctx);
  std::vector<uint8_t> key = test::bytes_of("key");
  // The first init has no earlier state to fall back on, so it supplies both a key and a digest.
  ASSERT_TRUE(ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, key.data(), key.size(), digest_sha256(), nullptr));
  uint8_t out[32];
  unsigned int len = 0;
  ASSERT_TRUE(hmac_update_bytes(&ctx, "first", 5));
  ASSERT_TRUE(hmac_finish(&ctx, out, &len));
  EXPECT_EQ(len, 32u);
  // The incremental calls have to give the same bytes as the one-shot over the same key and
  // message.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            mac_of(digest_sha256(), key, test::bytes_of("first")));
  // Finished: refused until re-armed.
  EXPECT_EQ(hmac_finish(&ctx, out, &len), 0);
  // Update is refused in the finished state just as finish is, so late data cannot slip into a MAC
  // that has already been given out.
  EXPECT_EQ(hmac_update_bytes(&ctx, "x", 1), 0);
  // With neither key nor digest given, both are kept from the earlier init and the context is
  // ready for a new message.
  ASSERT_TRUE(ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, nullptr, 0, nullptr, nullptr));
  // These bytes are never finished. They are here so that the next init has pending data to throw
  // away.
  ASSERT_TRUE(hmac_update_bytes(&ctx, "discarded", 9));
  // Naming the digest already in use, with no key, still keeps the old key; only a change of
  // digest drops it, as the SHA-1 step further down shows.
  ASSERT_TRUE(ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, nullptr, 0, digest_sha256(), nullptr));
  ASSERT_TRUE(hmac_update_bytes(&ctx, "second", 6));
  ASSERT_TRUE(hmac_finish(&ctx, out, &len));
  // Equality here proves two things: the original key survived both re-arms, and none of the
  // discarded bytes reached the MAC.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            mac_of(digest_sha256(), key, test::bytes_of("second")));
  // A new key with the same digest re-keys.
  ASSERT_TRUE(ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, "k2", 2, nullptr, nullptr));
  ASSERT_TRUE(hmac_update_bytes(&ctx, "m", 1));
  ASSERT_TRUE(hmac_finish(&ctx, out, &len));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            mac_of(digest_sha256(), test::bytes_of("k2"), test::bytes_of("m")));
  // Switching digest without a key keys the new digest with the empty key.
  ASSERT_TRUE(ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, nullptr, 0, digest_sha1(), nullptr));
  // No update comes between init and finish, so this is the MAC of the empty message.
  ASSERT_TRUE(hmac_finish(&ctx, out, &len));
  // The reported length follows the new digest: 20 bytes for SHA-1, where the earlier steps gave
  // 32.
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 20), mac_of(digest_sha1(), {}, {}));
  // The context has just been finished and the output pointer is null; the call reports 0.
  EXPECT_EQ(hmac_finish(&ctx, nullptr, &len), 0);
  hmac_ctx_wipe(&ctx);
}

// Covers calls that must be refused, and which of them also record an error: the refusals on an
// existing context stay silent, while a null context leaves a code in the queue.
TEST(Hmac, FreshContextRefusals) {
  // The checks below look at the oldest queued error, so anything left by an earlier test would be
  // mistaken for one raised here.
  err_clear_queue();
  HMAC_CTX ctx;
  hmac_ctx_zero_init(&ctx);
  uint8_t out[64];
  unsigned int len = 77;
  // No digest has been chosen yet, so neither update nor finish has a state to work on.
  EXPECT_EQ(hmac_update_bytes(&ctx, "x", 1), 0);
  EXPECT_EQ(hmac_finish(&ctx, out, &len), 0);
  // A key alone is enough to re-key a context that already has a digest, but a fresh one has no
  // digest to inherit, so the same form of call fails.
  EXPECT_EQ(ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, "k", 1, nullptr, nullptr), 0);
  // These exist as digests, but HMAC does not accept them: MD4, RIPEMD-160, the two
  // variable-length SHAKE functions and the joint MD5 and SHA-1 digest.
  for (const EVP_MD* md : {digest_md4(), digest_ripemd160(), digest_shake128(), digest_shake256(),
                           digest_md5_sha1()}) {
    // Reset on each round, so that every digest meets a fresh context and the null check below
    // starts from a known value.
    hmac_ctx_zero_init(&ctx);
    EXPECT_EQ(ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, "k", 1, md, nullptr), 0) << evp_md_type_id(md);
    // A refused init must leave the context unarmed, with no method table that a later update or
    // finish could take for a usable one.
    EXPECT_EQ(ctx.methods, nullptr);
  }
  // Has to stay ahead of the null-context call, the first one here that is expected to queue an
  // error.
  EXPECT_EQ(err_peek_oldest_code(), 0u);
  EXPECT_EQ(ORV_LC_SYMBOL(HMAC_Init_ex)(nullptr, "k", 1, digest_sha256(), nullptr), 0);
  EXPECT_EQ(err_peek_oldest_code(), err_pack(14, 67));
  err_clear_queue();
  // A failed one-shot zeroes the output for the digest's size.
  std::memset(out, 0xee, sizeof(out));
  EXPECT_EQ(hmac_oneshot(digest_md4(), "k", 1, nullptr, 0, out, nullptr), nullptr);
  // MD4's output is 16 bytes, which is 32 hex digits. A caller that ignores the null return then
  // finds zeros rather than stale data.
  EXPECT_EQ(to_hex(out, 16), std::string(32, '0'));
  // Index 16 is the first byte past MD4's output. The clearing must stop there, because a caller's
  // buffer may be no larger than the digest.
  EXPECT_EQ(out[16], 0xee);
  // A null digest has no output size to clear by, so only the return value is checked.
  EXPECT_EQ(hmac_oneshot(nullptr, "k", 1, nullptr, 0, out, nullptr), nullptr);
}

// For each supported digest, a context is duplicated halfway through a message, and both copies
// must then finish on their own with the same MAC of the expected size.
TEST(Hmac, OutputSizesAndCopies) {
  struct Row {
    const EVP_MD* md;
    unsigned size;
  };
  const Row rows[] = {{digest_md5(), 16},        {digest_sha1(), 20},     {digest_sha224(), 28},
                      {digest_sha512_224(), 28}, {digest_sha3_224(), 28}, {digest_sha256(), 32},
                      {digest_sha512_256(), 32}, {digest_sha3_256(), 32}, {digest_sha384(), 48},
                      {digest_sha3_384(), 48},   {digest_sha512(), 64},   {digest_sha3_512(), 64}};
  for (const Row& r : rows) {
    // copy is not zero-initialised first, so hmac_ctx_copy has to fill it without relying on what
    // it held before.
    HMAC_CTX ctx, copy;
    hmac_ctx_zero_init(&ctx);
    ASSERT_TRUE(ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, "key", 3, r.md, nullptr));
    // Data goes in before the copy, so the duplicate has to carry a partly hashed message and not
    // just the key. The 9 bytes include the trailing space.
    ASSERT_TRUE(hmac_update_bytes(&ctx, "part one ", 9));
    ASSERT_TRUE(hmac_ctx_copy(&copy, &ctx));
    // A copy that cleared its destination before reading the source would lose the key and the
    // first part here, and the comparisons below would fail.
    ASSERT_TRUE(hmac_ctx_copy(&ctx, &ctx));  // onto itself: no change
    // 64 bytes fits the largest outputs in the table, SHA-512 and SHA3-512.
    uint8_t a[64], b[64];
    unsigned int la = 0, lb = 0;
    ASSERT_TRUE(hmac_update_bytes(&ctx, "part two", 8));
    ASSERT_TRUE(hmac_update_bytes(&copy, "part two", 8));
    // ctx is finished while copy is still open; if the two shared hashing state, this call would
    // disturb the MAC that copy gives next.
    ASSERT_TRUE(hmac_finish(&ctx, a, &la));
    ASSERT_TRUE(hmac_finish(&copy, b, &lb));
    EXPECT_EQ(la, r.size);
    EXPECT_EQ(to_hex(a, la), to_hex(b, lb));
    // Two contexts could agree and both be wrong, so the result is also held against a one-shot
    // over the joined 17-byte message.
    EXPECT_EQ(std::vector<uint8_t>(a, a + la),
              mac_of(r.md, test::bytes_of("key"), test::bytes_of("part one part two")));
    // Each context is wiped separately, since after the copy both hold keyed state.
    hmac_ctx_wipe(&ctx);
    hmac_ctx_wipe(&copy);
  }
}

}  // namespace
}  // namespace orv_lc
