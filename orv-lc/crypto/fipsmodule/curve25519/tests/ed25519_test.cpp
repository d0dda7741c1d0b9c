// Ed25519 and Ed25519ph: RFC 8032 vectors, the sign.input file, Wycheproof, the range, context and
// encoding rules with their error codes, and key pairs written from the seed.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "fipsmodule/curve25519/tests/c25519_test_util.hpp"
#include "internal/err.hpp"
#include "orv_lc/sha.h"
#include "vectors.hpp"

namespace orv_lc::c25519_test {
namespace {

struct SignCase {
  const char* name;
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1 (TEST 1024 comes from sign.input below, of which it is line 1024).
const SignCase kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0303dca179c138ac17ad9bef1177331a704"},
};

// Key pair from the seed, signature and verification of one case.
void check_sign_case(const std::string& name, const Bytes& seed, const std::string& pub_hex,
                     const Bytes& msg, const std::string& sig_hex) {
  SCOPED_TRACE(name);
  uint8_t pub[32], priv[64], sig[64];
  ed25519_keypair_from_seed(pub, priv, seed.data());
  EXPECT_EQ(to_hex(pub), pub_hex);
  EXPECT_EQ(to_hex(priv), to_hex(seed) + pub_hex);
  ASSERT_EQ(ed25519_sign(sig, msg.data(), msg.size(), priv), 1);
  EXPECT_EQ(to_hex(sig), sig_hex);
  Bytes want_sig = from_hex(sig_hex);
  EXPECT_EQ(ed25519_verify(msg.data(), msg.size(), want_sig.data(), pub), 1);
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const SignCase& c : kRfc8032) {
    check_sign_case(c.name, from_hex(c.seed), c.pub, from_hex(c.msg), c.sig);
  }
}

// RFC 8032 section 7.3: Ed25519ph of "abc", the message given as its SHA-512 digest.
TEST(Ed25519, Rfc8032PreHash) {
  Bytes seed = from_hex("833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42");
  uint8_t pub[32], priv[64], sig[64], digest[64];
  ed25519_keypair_from_seed(pub, priv, seed.data());
  EXPECT_EQ(to_hex(pub), "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  sha512_oneshot(reinterpret_cast<const uint8_t*>("abc"), 3, digest);
  ASSERT_EQ(ed25519ph_sign_digest(sig, digest, priv, nullptr, 0), 1);
  EXPECT_EQ(to_hex(sig),
            "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae4131f85042463c2a355a2003"
            "d062adf5aaa10b8c61e636062aaad11c2a26083406");
  EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, nullptr, 0), 1);
  // The digest signed as a pure message is another signature.
  EXPECT_EQ(ed25519_verify(digest, 64, sig, pub), 0);
}

// asymmetric/Ed25519/sign.input: seed+public:public:message:signature+message per line.
TEST(Ed25519, SignInputFile) {
  std::ifstream in(test::nist_vector_path("asymmetric/Ed25519/sign.input"));
  ASSERT_TRUE(in);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0, colon;
    while ((colon = line.find(':', start)) != std::string::npos) {
      f.push_back(line.substr(start, colon - start));
      start = colon + 1;
    }
    ASSERT_GE(f.size(), 4u) << line;
    ++n;
    Bytes seed = from_hex(f[0].substr(0, 64));
    if (n == 1024) {
      EXPECT_EQ(f[0].substr(0, 8), "f5e5767c");  // RFC 8032 TEST 1024
    }
    check_sign_case("line " + std::to_string(n), seed, f[1], from_hex(f[2]), f[3].substr(0, 128));
  }
  EXPECT_EQ(n, 1024);
}

// Every valid row verifies, every invalid one fails, and no error is pushed for either.
TEST(Ed25519, Wycheproof) {
  size_t n = test::for_each_wycheproof_test("ed25519_test.json", [](const nlohmann::json& g,
                                                                    const nlohmann::json& t) {
    Bytes pub = from_hex(g["publicKey"]["pk"]), msg = from_hex(t["msg"]), sig = from_hex(t["sig"]);
    bool valid = t["result"] == "valid";
    int got = sig.size() == 64 && ed25519_verify(msg.data(), msg.size(), sig.data(), pub.data());
    EXPECT_EQ(got, valid ? 1 : 0) << t["tcId"] << " " << t["comment"];
    EXPECT_EQ(err_peek_oldest_code(), 0u);
  });
  EXPECT_GT(n, 100u);
}

// The PKCS #8 and SubjectPublicKeyInfo files of python3-cryptography-vectors: the private key
// inside each PKCS #8 file (the last 32 bytes, after the fixed prefix of the OCTET STRING) gives the
// public key of the matching -pub.der file (its last 32 bytes). The key objects' codec reads these
// files whole; here the keys themselves are checked.
TEST(Curve25519Files, Pkcs8KeysGiveThePublicKeys) {
  auto read = [](const std::string& name) {
    std::ifstream in(test::nist_vector_path(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  struct Case {
    const char *pkcs8, *pub, *prefix;
    bool ed25519;
  };
  for (const Case& c :
       {Case{"asymmetric/Ed25519/ed25519-pkcs8.der", "asymmetric/Ed25519/ed25519-pub.der",
             "302e020100300506032b657004220420", true},
        Case{"asymmetric/X25519/x25519-pkcs8.der", "asymmetric/X25519/x25519-pub.der",
             "302e020100300506032b656e04220420", false}}) {
    Bytes der = read(c.pkcs8), pub_der = read(c.pub);
    ASSERT_EQ(der.size(), 48u) << c.pkcs8;
    ASSERT_EQ(pub_der.size(), 44u) << c.pub;
    EXPECT_EQ(to_hex(der.data(), 16), c.prefix);
    uint8_t pub[32], priv[64];
    if (c.ed25519) {
      ed25519_keypair_from_seed(pub, priv, der.data() + 16);
    } else {
      x25519_public_from_private(pub, der.data() + 16);
    }
    EXPECT_EQ(to_hex(pub), to_hex(pub_der.data() + 12, 32)) << c.pkcs8;
  }
}

class Ed25519Rules : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes seed = from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
    ed25519_keypair_from_seed(pub, priv, seed.data());
    err_clear_queue();
  }
  void TearDown() override { err_clear_queue(); }
  uint8_t pub[32], priv[64];
};

// S = L is refused without an error, S = L - 1 passes the range check (and then fails the
// equation), a top byte above 0x1f is refused; R replaced by y + p is refused.
TEST_F(Ed25519Rules, SignatureEncodings) {
  const uint8_t msg[] = {0x72};
  uint8_t sig[64];
  ASSERT_EQ(ed25519_sign(sig, msg, 1, priv), 1);
  ASSERT_EQ(ed25519_verify(msg, 1, sig, pub), 1);
  Bytes l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  uint8_t bad[64];
  std::memcpy(bad, sig, 32);
  std::memcpy(bad + 32, l.data(), 32);
  EXPECT_EQ(ed25519_verify(msg, 1, bad, pub), 0);
  bad[32] = 0xec;  // L - 1
  EXPECT_EQ(ed25519_verify(msg, 1, bad, pub), 0);
  std::memcpy(bad, sig, 64);
  bad[63] |= 0x20;
  EXPECT_EQ(ed25519_verify(msg, 1, bad, pub), 0);
  EXPECT_EQ(err_peek_oldest_code(), 0u);

  // R as the non-canonical encoding y + p of the same point: with the neutral point as public key
  // (small order, accepted) and S = 0, R' is the neutral point; R = 1 verifies, R = 1 + p not.
  Bytes neutral = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  uint8_t zsig[64] = {0};
  zsig[0] = 1;
  EXPECT_EQ(ed25519_verify(msg, 1, zsig, neutral.data()), 1);
  Bytes noncanonical = from_hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  std::memcpy(zsig, noncanonical.data(), 32);
  EXPECT_EQ(ed25519_verify(msg, 1, zsig, neutral.data()), 0);
}

// Public keys with y >= p, without a square root, or x = 0 with the sign bit make verification 0.
TEST_F(Ed25519Rules, PublicKeysThatDoNotDecode) {
  const uint8_t msg[] = {0x72};
  uint8_t sig[64];
  ASSERT_EQ(ed25519_sign(sig, msg, 1, priv), 1);
  for (const char* key : {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "0200000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000080"}) {
    Bytes k = from_hex(key);
    EXPECT_EQ(ed25519_verify(msg, 1, sig, k.data()), 0) << key;
  }
  EXPECT_EQ(err_peek_oldest_code(), 0u);
}

// Contexts: 255 bytes accepted, 256 refused (14/14); a NULL context with a length pushes 14/67
// then 14/14; pure Ed25519 refuses any context length; the ph digest must be 64 bytes; a failed
// call leaves the signature buffer alone. Signatures verify only under their own context.
TEST_F(Ed25519Rules, Contexts) {
  uint8_t digest[64], ctx[256], sig[64], other[64];
  for (int i = 0; i < 64; ++i) digest[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 256; ++i) ctx[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(ed25519ph_sign_digest(sig, digest, priv, ctx, 255), 1);
  EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, ctx, 255), 1);
  EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, ctx, 254), 0);
  EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, nullptr, 0), 0);
  ASSERT_EQ(ed25519ph_sign_digest(other, digest, priv, nullptr, 0), 1);
  EXPECT_NE(to_hex(other), to_hex(sig));
  EXPECT_EQ(err_peek_oldest_code(), 0u);

  struct Refused {
    const char* what;
    std::function<int(uint8_t*)> call;
    uint32_t first, last;
  };
  const uint32_t e14 = err_pack(14, 14), e67 = err_pack(14, 67);
  const Refused cases[] = {
      {"ph sign 256", [&](uint8_t* s) { return ed25519ph_sign_digest(s, digest, priv, ctx, 256); },
       e14, e14},
      {"ph verify 256",
       [&](uint8_t*) { return ed25519ph_verify_digest(digest, sig, pub, ctx, 256); }, e14, e14},
      {"ph sign NULL",
       [&](uint8_t* s) { return ed25519ph_sign_digest(s, digest, priv, nullptr, 3); }, e67, e14},
      {"ph verify NULL",
       [&](uint8_t*) { return ed25519ph_verify_digest(digest, sig, pub, nullptr, 3); }, e67, e14},
      {"pure sign context",
       [&](uint8_t* s) { return ed25519_sign_variant(kEd25519Pure, s, digest, 10, priv, ctx, 1); },
       e14, e14},
      {"pure sign NULL context",
       [&](uint8_t* s) {
         return ed25519_sign_variant(kEd25519Pure, s, digest, 10, priv, nullptr, 1);
       },
       e14, e14},
      {"pure verify context",
       [&](uint8_t*) { return ed25519_verify_variant(kEd25519Pure, digest, 10, sig, pub, ctx, 1); },
       e14, e14},
      {"ph sign digest 63",
       [&](uint8_t* s) { return ed25519_sign_variant(kEd25519Ph, s, digest, 63, priv, ctx, 0); },
       e14, e14},
      {"ph verify digest 65",
       [&](uint8_t*) {
         return ed25519_verify_variant(kEd25519Ph, digest, 65, sig, pub, nullptr, 0);
       },
       e14, e14},
      {"ctx variant empty context",
       [&](uint8_t* s) { return ed25519_sign_variant(kEd25519Ctx, s, digest, 10, priv, ctx, 0); },
       e14, e14},
  };
  for (const Refused& c : cases) {
    err_clear_queue();
    uint8_t out[64];
    std::memset(out, 0x5a, 64);
    EXPECT_EQ(c.call(out), 0) << c.what;
    EXPECT_EQ(err_peek_oldest_code(), c.first) << c.what;
    EXPECT_EQ(err_peek_newest_code(), c.last) << c.what;
    for (uint8_t b : out) EXPECT_EQ(b, 0x5a) << c.what;
  }
}

// Signing is deterministic, and the private key written from a seed always carries the public key
// derived from it, whatever the output buffer held before (the signing entries trust that half).
TEST(Ed25519Keys, PairsCarryTheDerivedPublicKey) {
  Rng rng(40);
  for (int i = 0; i < 4; ++i) {
    uint8_t seed[32], pub[32], priv[64], pub2[32], priv2[64];
    rng.fill(seed, 32);
    std::memset(priv, 0xee, 64);
    ed25519_keypair_from_seed(pub, priv, seed);
    EXPECT_EQ(to_hex(priv, 32), to_hex(seed));
    EXPECT_EQ(to_hex(priv + 32, 32), to_hex(pub));
    ed25519_keypair_from_seed(pub2, priv2, seed);
    EXPECT_EQ(to_hex(priv2), to_hex(priv));
    // The seed may live in the output's first half.
    uint8_t inplace[64];
    std::memcpy(inplace, seed, 32);
    std::memset(inplace + 32, 0, 32);
    ed25519_keypair_from_seed(pub2, inplace, inplace);
    EXPECT_EQ(to_hex(inplace), to_hex(priv));
    const uint8_t msg[] = "same message";
    uint8_t s1[64], s2[64];
    ed25519_sign(s1, msg, sizeof(msg), priv);
    ed25519_sign(s2, msg, sizeof(msg), priv);
    EXPECT_EQ(to_hex(s1), to_hex(s2));
  }
  uint8_t pub[32], priv[64];
  ASSERT_EQ(ed25519_keypair(pub, priv), 1);
  uint8_t again_pub[32], again_priv[64];
  ed25519_keypair_from_seed(again_pub, again_priv, priv);
  EXPECT_EQ(to_hex(again_priv), to_hex(priv));
  const uint8_t msg[] = {1, 2, 3};
  uint8_t sig[64];
  ed25519_sign(sig, msg, 3, priv);
  EXPECT_EQ(ed25519_verify(msg, 3, sig, pub), 1);
}

}  // namespace
}  // namespace orv_lc::c25519_test
