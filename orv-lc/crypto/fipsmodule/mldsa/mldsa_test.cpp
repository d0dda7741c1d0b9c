// ML-DSA: Wycheproof vectors for the three sets through the internal entries, and the edges of
// key generation, signing and verification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fipsmodule/mldsa/internal.hpp"
#include "fipsmodule/mldsa/mldsa_test_util.hpp"
#include "orv_lc/sha3.h"
#include "tests/vectors.hpp"

namespace orv_lc {
namespace {

using mldsa_test::Bytes;
using mldsa_test::kMldsaEntries;
using mldsa_test::MldsaEntry;
using test::from_hex;
using test::to_hex;

class MldsaSetTest : public ::testing::TestWithParam<MldsaEntry> {};

std::string json_hex(const nlohmann::json& t, const char* field) {
  return t.contains(field) ? std::string(t[field]) : std::string();
}

TEST_P(MldsaSetTest, WycheproofVerify) {
  const MldsaEntry& e = GetParam();
  size_t n = test::for_each_wycheproof_test(
      e.file("verify_test"), [&](const nlohmann::json& g, const nlohmann::json& t) {
        SCOPED_TRACE("tcId " + t["tcId"].dump() + " " + std::string(t["comment"]));
        Bytes pk = from_hex(g["publicKey"]);
        if (pk.size() != e.sizes->public_key_len) {
          EXPECT_EQ("invalid", t["result"]);
          return;
        }
        Bytes msg = from_hex(t["msg"]), sig = from_hex(t["sig"]);
        Bytes ctx = from_hex(json_hex(t, "ctx"));
        int expected = t["result"] == "valid" ? 0 : -1;
        EXPECT_EQ(expected, e.verify(sig.data(), sig.size(), msg.data(), msg.size(), ctx.data(),
                                     ctx.size(), pk.data()));
      });
  EXPECT_GT(n, 0u);
}

// Signing rows: the signature is reproduced byte for byte from the row's rnd (zero when absent),
// with the context as prefix, or from the external mu when the row gives no message.
void check_sign_row(const MldsaEntry& e, const Bytes& sk, const nlohmann::json& t) {
  Bytes ctx = from_hex(json_hex(t, "ctx"));
  Bytes rnd = t.contains("rnd") ? from_hex(t["rnd"]) : Bytes(32, 0);
  Bytes sig(e.sizes->signature_len, 0xa5);
  size_t sig_len = 12345;
  if (t["result"] != "valid") {
    // Wycheproof's invalid signing rows are contexts longer than 255 bytes.
    ASSERT_GT(ctx.size(), 255u);
    Bytes msg = from_hex(t["msg"]);
    EXPECT_EQ(-1, e.sign(sig.data(), &sig_len, msg.data(), msg.size(), ctx.data(), ctx.size(),
                         sk.data()));
    EXPECT_EQ(0u, sig_len);
    EXPECT_EQ(Bytes(sig.size(), 0), sig);
    return;
  }
  int r;
  if (t.contains("msg")) {
    Bytes msg = from_hex(t["msg"]);
    Bytes prefix = {0, static_cast<uint8_t>(ctx.size())};
    prefix.insert(prefix.end(), ctx.begin(), ctx.end());
    r = e.sign_internal(sig.data(), &sig_len, msg.data(), msg.size(), prefix.data(), prefix.size(),
                        rnd.data(), sk.data(), 0);
  } else {
    Bytes mu = from_hex(t["mu"]);
    r = e.sign_internal(sig.data(), &sig_len, mu.data(), 0, nullptr, 0, rnd.data(), sk.data(), 1);
  }
  ASSERT_EQ(0, r);
  EXPECT_EQ(e.sizes->signature_len, sig_len);
  EXPECT_EQ(std::string(t["sig"]), to_hex(sig));
}

TEST_P(MldsaSetTest, WycheproofSignFromSeed) {
  const MldsaEntry& e = GetParam();
  size_t rows = 0;
  size_t n = test::for_each_wycheproof_test(
      e.file("sign_seed_test"), [&](const nlohmann::json& g, const nlohmann::json& t) {
        SCOPED_TRACE("tcId " + t["tcId"].dump() + " " + std::string(t["comment"]));
        Bytes seed = from_hex(g["privateSeed"]);
        if (seed.size() != 32) {
          EXPECT_EQ("invalid", t["result"]);
          return;
        }
        Bytes pk(e.sizes->public_key_len), sk(e.sizes->private_key_len);
        e.keygen(pk.data(), sk.data(), seed.data());
        EXPECT_EQ(std::string(g["publicKey"]), to_hex(pk));
        check_sign_row(e, sk, t);
        rows++;
      });
  EXPECT_GT(n, 0u);
  EXPECT_GT(rows, 0u);
}

TEST_P(MldsaSetTest, WycheproofSignExpandedKey) {
  const MldsaEntry& e = GetParam();
  size_t n = test::for_each_wycheproof_test(
      e.file("sign_noseed_test"), [&](const nlohmann::json& g, const nlohmann::json& t) {
        SCOPED_TRACE("tcId " + t["tcId"].dump() + " " + std::string(t["comment"]));
        Bytes sk = from_hex(g["privateKey"]);
        if (sk.size() != e.sizes->private_key_len) {
          EXPECT_EQ("invalid", t["result"]);
          return;
        }
        Bytes pk(e.sizes->public_key_len, 0x5a);
        bool consistent = e.public_from_private(pk.data(), sk.data()) == 0;
        if (!consistent) {
          // Keys with fields out of range: the derivation refuses them and wipes its output.
          EXPECT_EQ(Bytes(pk.size(), 0), pk);
          EXPECT_EQ("invalid", t["result"]);
          return;
        }
        EXPECT_EQ(std::string(g["publicKey"]), to_hex(pk));
        check_sign_row(e, sk, t);
      });
  EXPECT_GT(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sets, MldsaSetTest, ::testing::ValuesIn(kMldsaEntries),
                         [](const auto& info) { return std::string("MLDSA") + info.param.name; });

}  // namespace
}  // namespace orv_lc
