// ChaCha20 and Poly1305: RFC 8439 known answers, the RFC files of python3-cryptography-vectors,
// every block function against the scalar one, the counter wrap, and Poly1305 fed in pieces.
#include <gtest/gtest.h>

#include <cstring>

#include "chacha/internal.hpp"
#include "cipher_extra/internal.hpp"
#include "fipsmodule/cipher/tests/aead_test_util.hpp"
#include "orv_lc/poly1305.h"

namespace orv_lc::aead_test {
namespace {

Bytes chacha(const Bytes& key, const Bytes& nonce, uint32_t counter, const Bytes& in) {
  Bytes out(in.size());
  ORV_LC_SYMBOL(CRYPTO_chacha_20)
  (out.data(), in.data(), in.size(), key.data(), nonce.data(), counter);
  return out;
}

Bytes poly1305(const Bytes& key, const Bytes& msg) {
  poly1305_state st;
  poly1305_start(&st, key.data());
  poly1305_absorb(&st, msg.data(), msg.size());
  Bytes tag(16);
  poly1305_finish(&st, tag.data());
  return tag;
}

const Bytes kSunscreen = [] {
  const std::string s =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  return Bytes(s.begin(), s.end());
}();

// RFC 8439 section 2.3.2 (block function, counter 1), 2.4.2 (encryption, counter 1) and
// Appendix A.1 test vector #2 style (key, nonce, counter 0).
TEST(Chacha20, Rfc8439KnownAnswers) {
  const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(to_hex(chacha(key, from_hex("000000090000004a00000000"), 1, Bytes(64))),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  EXPECT_EQ(to_hex(chacha(key, from_hex("000000000000004a00000000"), 1, kSunscreen)),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
            "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
            "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
            "5af90bbf74a35be6b40b8eedf2785e42874d");
}

// RFC 8439 section 2.6.2 and Appendix A.4: the Poly1305 one-time key is the first 32 bytes of
// block 0.
TEST(Chacha20, Rfc8439OneTimeKeys) {
  const struct {
    const char *key, *nonce, *want;
  } kCases[] = {
      {"808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "000000000001020304050607",
       "8ad5a08b905f81cc815040274ab29471a833b637e3fd0da508dbb8e2fdd1a646"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000",
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
      {"1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0",
       "000000000000000000000002",
       "965e3bc6f9ec7ed9560808f4d229f94b137ff275ca9b3fcbdd59deaad23310ae"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(to_hex(chacha(from_hex(c.key), from_hex(c.nonce), 0, Bytes(32))), c.want);
  }
}

TEST(Chacha20, CryptographyVectorsRfc7539) {
  const auto records = test::read_cavp("ciphers/ChaCha20/rfc7539.txt");
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    const auto& f = r.fields;
    EXPECT_EQ(to_hex(chacha(from_hex(f.at("KEY")), from_hex(f.at("NONCE")),
                            static_cast<uint32_t>(std::stoul(f.at("INITIAL_BLOCK_COUNTER"))),
                            from_hex(f.at("PLAINTEXT")))),
              to_hex(from_hex(f.at("CIPHERTEXT"))))
        << f.at("COUNT");
  }
}

struct Kernel {
  const char* name;
  chacha20_xor_fn fn;
  const char* needs;
};
const Kernel kChachaKernels[] = {
    {"ssse3_single", chacha20_xor_ssse3_single, "ssse3"},
    {"ssse3_quad", chacha20_xor_ssse3_quad, "ssse3"},
    {"avx2", chacha20_xor_avx2, "avx2"},
};

// Every block function equals the scalar one at lengths around its step sizes, in place too.
TEST(Chacha20, KernelsMatchScalarAtEveryLength) {
  std::mt19937_64 rng(8439);
  const Bytes key = random_bytes(rng, 32);
  const uint32_t counter[4] = {7, 0x01020304, 0x05060708, 0x090a0b0c};
  const Bytes in = random_bytes(rng, 513);
  for (const Kernel& k : kChachaKernels) {
    if (!cpu_can_run(k.needs)) {
      GTEST_LOG_(INFO) << "processor cannot run " << k.name;
      continue;
    }
    for (size_t len = 0; len <= 513; ++len) {
      Bytes want(len), got(len);
      chacha20_xor_scalar(want.data(), in.data(), len, key.data(), counter);
      k.fn(got.data(), in.data(), len, key.data(), counter);
      ASSERT_EQ(to_hex(got), to_hex(want)) << k.name << " at " << len;
      Bytes inplace(in.begin(), in.begin() + static_cast<long>(len));
      k.fn(inplace.data(), inplace.data(), len, key.data(), counter);
      ASSERT_EQ(to_hex(inplace), to_hex(want)) << k.name << " in place at " << len;
    }
  }
}

// The entry point over any length up to 2048, cut into random pieces at block boundaries (each
// piece takes the block function its length selects), equals the scalar function in one call.
TEST(Chacha20, PiecesAtEveryLengthMatchScalar) {
  std::mt19937_64 rng(20);
  const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
  const Bytes in = random_bytes(rng, 2048);
  uint32_t counter[4] = {1, 0, 0, 0};
  std::memcpy(&counter[1], nonce.data(), 12);
  for (size_t len = 0; len <= 2048; ++len) {
    Bytes want(len);
    chacha20_xor_scalar(want.data(), in.data(), len, key.data(), counter);
    Bytes got(len);
    size_t at = 0;
    while (at < len) {
      const size_t blocks = std::uniform_int_distribution<size_t>(1, 12)(rng);
      const size_t n = std::min(len - at, 64 * blocks);
      ORV_LC_SYMBOL(CRYPTO_chacha_20)
      (got.data() + at, in.data() + at, n, key.data(), nonce.data(),
       static_cast<uint32_t>(1 + at / 64));
      at += n;
    }
    ASSERT_EQ(to_hex(got), to_hex(want)) << len;
  }
}

// After block 0xffffffff the counter continues at 0 with the same nonce, whatever the chunking.
TEST(Chacha20, CounterWrapsWithinOneCall) {
  std::mt19937_64 rng(1);
  const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
  for (size_t len : {size_t{128}, size_t{64 + 300}, size_t{64 + 700}}) {
    const Bytes in = random_bytes(rng, len);
    const Bytes got = chacha(key, nonce, 0xffffffff, in);
    const Bytes first = chacha(key, nonce, 0xffffffff, Bytes(in.begin(), in.begin() + 64));
    const Bytes rest = chacha(key, nonce, 0, Bytes(in.begin() + 64, in.end()));
    Bytes want = first;
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(to_hex(got), to_hex(want)) << len;
  }
}

// The entry point chooses the block function the capability words allow (checked against the
// path-matrix row, when one runs).
TEST(Chacha20, ChoosesTheExpectedBlockFunction) {
  const auto expect = expected_paths();
  std::mt19937_64 rng(2);
  const Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
  chacha(key, nonce, 1, Bytes(100));
  EXPECT_STREQ(chacha_last_impl(), "scalar");
  chacha(key, nonce, 1, Bytes(160));
  if (expect.count("chacha_mid")) {
    EXPECT_EQ(chacha_last_impl(), expect.at("chacha_mid"));
  }
  chacha(key, nonce, 1, Bytes(1024));
  if (expect.count("chacha")) {
    EXPECT_EQ(chacha_last_impl(), expect.at("chacha"));
  }
}

// RFC 8439 section 2.5.2 and Appendix A.3, as python3-cryptography-vectors carries them.
TEST(Poly1305, Rfc8439KnownAnswers) {
  EXPECT_EQ(to_hex(poly1305(from_hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149"
                                     "f51b"),
                            [] {
                              const std::string m = "Cryptographic Forum Research Group";
                              return Bytes(m.begin(), m.end());
                            }())),
            "a8061dc1305136c6c22b8baf0c0127a9");
  const auto records = test::read_cavp("poly1305/rfc7539.txt");
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) {
    const auto& f = r.fields;
    EXPECT_EQ(to_hex(poly1305(from_hex(f.at("KEY")), from_hex(f.at("MSG")))),
              to_hex(from_hex(f.at("TAG"))))
        << f.at("COUNT");
  }
}

// The serial and the two-lane paths meet at 32 and 64 bytes: any way of feeding gives one tag.
TEST(Poly1305, PiecewiseFeedingGivesTheSameTag) {
  std::mt19937_64 rng(3);
  const Bytes key = random_bytes(rng, 32);
  for (size_t len :
       {0, 1, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 96, 97, 127, 128, 129, 200, 1000}) {
    const Bytes msg = random_bytes(rng, len);
    const std::string want = to_hex(poly1305(key, msg));
    const std::vector<std::vector<size_t>> splits = {{1},      {31, 1}, {32, 1},     {32, 32},
                                                     {33, 31}, {63, 2}, {16, 48, 1}, {5, 27, 40}};
    for (const auto& pattern : splits) {
      poly1305_state st;
      poly1305_start(&st, key.data());
      size_t at = 0, i = 0;
      while (at < len) {
        size_t n = pattern[i % pattern.size()];
        if (pattern.size() == 1) n = 1;  // byte by byte
        n = std::min(n, len - at);
        poly1305_absorb(&st, msg.data() + at, n);
        at += n;
        ++i;
      }
      // The two lanes start only once more than 32 bytes have arrived.
      EXPECT_EQ(poly1305_entered_lanes(&st), len > 32) << len;
      Bytes tag(16);
      poly1305_finish(&st, tag.data());
      EXPECT_EQ(to_hex(tag), want) << len << " split " << pattern[0];
    }
  }
}

// Accumulators that land in [2^130 - 5, 2^130) before the final reduction (RFC 8439 A.3 #6 and
// #9 style), on the serial path and through the two lanes.
TEST(Poly1305, FinalReductionEdge) {
  const struct {
    const char *key, *msg, *tag;
  } kCases[] = {
      // r = 2, s = 0, m = 2^128 - 1: h = 2 * (2^129 - 1) = 2^130 - 2, reduced to 3.
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "ffffffffffffffffffffffffffffffff", "03000000000000000000000000000000"},
      // r = 2, s = 2^128 - 1: the carry past 2^128 in h + s is dropped.
      {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff",
       "02000000000000000000000000000000", "03000000000000000000000000000000"},
      // r = 1, three blocks: h = 3 * 2^128 + 2^128 - 3 = 2^130 - 3 before the reduction.
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "fdffffffffffffffffffffffffffffff00000000000000000000000000000000000000000000000000000000000"
       "00000",
       "02000000000000000000000000000000"},
      // The same block amid zero blocks, through the two lanes (seven blocks: 2^131 - 3 = 7).
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000"
       "fdffffffffffffffffffffffffffffff00000000000000000000000000000000000000000000000000000000000"
       "00000"
       "0000000000000000000000000000000000000000000000000000000000000000",
       "07000000000000000000000000000000"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(to_hex(poly1305(from_hex(c.key), from_hex(c.msg))), c.tag) << c.msg;
  }
}

}  // namespace
}  // namespace orv_lc::aead_test
