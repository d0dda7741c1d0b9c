// ML-DSA: Wycheproof vectors for the three sets through the internal entries, and the edges of
// key generation, signing and verification.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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

// The z bound of verification, at the boundary rows Wycheproof gives: a signature whose largest
// |z| coefficient is exactly gamma1 - beta - 1 verifies, one of gamma1 - beta is refused.
TEST_P(MldsaSetTest, VerifyZBoundAndOnePast) {
  const MldsaEntry& e = GetParam();
  int at_bound = 0, past_bound = 0;
  test::for_each_wycheproof_test(e.file("verify_test"), [&](const nlohmann::json& g,
                                                            const nlohmann::json& t) {
    Bytes pk = from_hex(g["publicKey"]), sig = from_hex(t["sig"]), msg = from_hex(t["msg"]);
    if (pk.size() != e.sizes->public_key_len || sig.size() != e.sizes->signature_len ||
        t.contains("ctx")) {
      return;
    }
    int32_t largest = 0;
    for (unsigned j = 0; j < e.l; j++) {
      MLDSA_POLY z;
      unsigned bits = e.z_bytes() / 32;
      mldsa_unpack(&z, sig.data() + e.ctilde_bytes + j * e.z_bytes(), bits, 1 << (bits - 1));
      for (int32_t c : z.c) largest = std::max(largest, c < 0 ? -c : c);
    }
    int verdict = e.verify(sig.data(), sig.size(), msg.data(), msg.size(), nullptr, 0, pk.data());
    if (largest == e.z_max && t["result"] == "valid") {
      EXPECT_EQ(0, verdict) << t["tcId"];
      at_bound++;
    } else if (largest == e.z_max + 1) {
      EXPECT_EQ(-1, verdict) << t["tcId"];
      past_bound++;
    }
  });
  EXPECT_GT(at_bound, 0);
  EXPECT_GT(past_bound, 0);
}

Bytes seed_of(uint8_t fill) { return Bytes(32, fill); }

struct Keys {
  Bytes pk, sk;
};
Keys keys_from(const MldsaEntry& e, uint8_t fill) {
  Keys k{Bytes(e.sizes->public_key_len), Bytes(e.sizes->private_key_len)};
  e.keygen(k.pk.data(), k.sk.data(), seed_of(fill).data());
  return k;
}

Bytes sign_with(const MldsaEntry& e, const Keys& k, const Bytes& msg, const Bytes& prefix,
                const Bytes& rnd) {
  Bytes sig(e.sizes->signature_len);
  size_t len = 0;
  EXPECT_EQ(0, e.sign_internal(sig.data(), &len, msg.data(), msg.size(), prefix.data(),
                               prefix.size(), rnd.data(), k.sk.data(), 0));
  EXPECT_EQ(e.sizes->signature_len, len);
  return sig;
}

TEST_P(MldsaSetTest, KeyGenerationAndDerivation) {
  const MldsaEntry& e = GetParam();
  Keys k = keys_from(e, 0x11);
  // tr is SHAKE256 of the encoded public key.
  Bytes tr(64);
  shake256_oneshot(k.pk.data(), k.pk.size(), tr.data(), tr.size());
  EXPECT_EQ(tr, Bytes(k.sk.begin() + 64, k.sk.begin() + 128));
  // The seed is hashed with k and l: the first bytes of the public key are rho = H(seed||k||l).
  Bytes in = seed_of(0x11);
  in.push_back(static_cast<uint8_t>(e.k));
  in.push_back(static_cast<uint8_t>(e.l));
  Bytes rho(32);
  shake256_oneshot(in.data(), in.size(), rho.data(), rho.size());
  EXPECT_EQ(rho, Bytes(k.pk.begin(), k.pk.begin() + 32));

  Bytes derived(k.pk.size(), 0xcc);
  EXPECT_EQ(0, e.public_from_private(derived.data(), k.sk.data()));
  EXPECT_EQ(k.pk, derived);

  // The hook's fresh seed reproduces the pair it generated.
  const auto* params = e.sizes;
  Bytes pk(params->public_key_len), sk(params->private_key_len), seed(32);
  ASSERT_EQ(1, e.method_keygen(pk.data(), sk.data(), seed.data()));
  Bytes pk2(pk.size()), sk2(sk.size());
  e.keygen(pk2.data(), sk2.data(), seed.data());
  EXPECT_EQ(pk, pk2);
  EXPECT_EQ(sk, sk2);
}

// Private keys that the derivation refuses (result -1, output wiped), and one it accepts.
TEST_P(MldsaSetTest, DerivationRefusesInconsistentKeys) {
  const MldsaEntry& e = GetParam();
  const Keys k = keys_from(e, 0x22);
  const size_t eta_bytes = e.eta == 2 ? 96 : 128;
  const size_t s2_offset = 128 + e.l * eta_bytes;
  const size_t t0_offset = s2_offset + e.k * eta_bytes;
  struct Change {
    const char* what;
    size_t offset;
    uint8_t mask, value;  // byte = (byte & ~mask) | value
    bool accepted;
  };
  std::vector<Change> changes;
  // The first eta field of s1 and of s2 set to each value outside [0, 2 eta].
  std::vector<uint8_t> bad_fields =
      e.eta == 2 ? std::vector<uint8_t>{5, 6, 7} : std::vector<uint8_t>{9, 12, 15};
  const uint8_t field_mask = e.eta == 2 ? 0x07 : 0x0f;
  for (uint8_t f : bad_fields) {
    changes.push_back({"s1 field", 128, field_mask, f, false});
    changes.push_back({"s2 field", s2_offset, field_mask, f, false});
  }
  uint8_t t0_byte = k.sk[t0_offset], tr_byte = k.sk[64], key_byte = k.sk[32];
  changes.push_back({"t0 bit flipped", t0_offset, 0xff, static_cast<uint8_t>(t0_byte ^ 1), false});
  changes.push_back({"tr bit flipped", 64, 0xff, static_cast<uint8_t>(tr_byte ^ 0x80), false});
  changes.push_back({"K changed", 32, 0xff, static_cast<uint8_t>(key_byte ^ 0xff), true});
  for (const Change& c : changes) {
    SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.value));
    Bytes sk = k.sk;
    sk[c.offset] = static_cast<uint8_t>((sk[c.offset] & ~c.mask) | c.value);
    ASSERT_NE(sk, k.sk);
    Bytes pk(k.pk.size(), 0xcc);
    if (c.accepted) {
      EXPECT_EQ(0, e.public_from_private(pk.data(), sk.data()));
      EXPECT_EQ(k.pk, pk);
    } else {
      EXPECT_EQ(-1, e.public_from_private(pk.data(), sk.data()));
      EXPECT_EQ(Bytes(pk.size(), 0), pk);
    }
  }
}

TEST_P(MldsaSetTest, ContextLengths) {
  const MldsaEntry& e = GetParam();
  const Keys k = keys_from(e, 0x33);
  const Bytes msg = {'m', 's', 'g'};
  const Bytes ctx255(255, 0x5c), ctx256(256, 0x5c);
  Bytes sig(e.sizes->signature_len, 0xa5);
  size_t len = 7;
  ASSERT_EQ(0, e.sign(sig.data(), &len, msg.data(), msg.size(), ctx255.data(), ctx255.size(),
                      k.sk.data()));
  EXPECT_EQ(e.sizes->signature_len, len);
  EXPECT_EQ(0, e.verify(sig.data(), len, msg.data(), msg.size(), ctx255.data(), 255, k.pk.data()));
  EXPECT_EQ(-1, e.verify(sig.data(), len, msg.data(), msg.size(), ctx256.data(), 256, k.pk.data()));
  EXPECT_EQ(-1, e.verify(sig.data(), len, msg.data(), msg.size(), ctx255.data(), 254, k.pk.data()));

  Bytes refused(e.sizes->signature_len, 0xa5);
  len = 7;
  EXPECT_EQ(-1, e.sign(refused.data(), &len, msg.data(), msg.size(), ctx256.data(), ctx256.size(),
                       k.sk.data()));
  EXPECT_EQ(0u, len);
  EXPECT_EQ(Bytes(refused.size(), 0), refused);

  // An empty context is the prefix 00 00: a one-byte context does not verify the signature.
  ASSERT_EQ(0, e.sign(sig.data(), &len, nullptr, 0, nullptr, 0, k.sk.data()));
  EXPECT_EQ(0, e.verify(sig.data(), len, nullptr, 0, nullptr, 0, k.pk.data()));
  const uint8_t one = 0;
  EXPECT_EQ(-1, e.verify(sig.data(), len, nullptr, 0, &one, 1, k.pk.data()));
}

TEST_P(MldsaSetTest, SigningForms) {
  const MldsaEntry& e = GetParam();
  const Keys k = keys_from(e, 0x44);
  const Bytes msg = {1, 2, 3, 4, 5}, prefix = {0, 0}, rnd(32, 0x6b);
  // The prefix form and the external-mu form give the same signature for the same rnd.
  Bytes by_prefix = sign_with(e, k, msg, prefix, rnd);
  Bytes mu_input(k.sk.begin() + 64, k.sk.begin() + 128);
  mu_input.insert(mu_input.end(), prefix.begin(), prefix.end());
  mu_input.insert(mu_input.end(), msg.begin(), msg.end());
  Bytes mu(64);
  shake256_oneshot(mu_input.data(), mu_input.size(), mu.data(), mu.size());
  Bytes by_mu(e.sizes->signature_len);
  size_t len = 0;
  ASSERT_EQ(
      0, e.sign_internal(by_mu.data(), &len, mu.data(), 0, nullptr, 0, rnd.data(), k.sk.data(), 1));
  EXPECT_EQ(by_prefix, by_mu);
  EXPECT_EQ(0, e.verify_internal(by_mu.data(), len, mu.data(), 0, nullptr, 0, k.pk.data(), 1));
  // Deterministic for a fixed rnd; hedged signatures differ and both verify.
  EXPECT_EQ(by_prefix, sign_with(e, k, msg, prefix, rnd));
  Bytes a(e.sizes->signature_len), b(e.sizes->signature_len);
  size_t a_len = 0, b_len = 0;
  ASSERT_EQ(0, e.sign(a.data(), &a_len, msg.data(), msg.size(), nullptr, 0, k.sk.data()));
  ASSERT_EQ(0, e.sign(b.data(), &b_len, msg.data(), msg.size(), nullptr, 0, k.sk.data()));
  EXPECT_NE(a, b);
  EXPECT_EQ(0, e.verify(a.data(), a_len, msg.data(), msg.size(), nullptr, 0, k.pk.data()));
  EXPECT_EQ(0, e.verify(b.data(), b_len, msg.data(), msg.size(), nullptr, 0, k.pk.data()));
}

// The hint block of many signatures: counters never decrease, the last is the number of index
// bytes used (at most omega), indices rise within a polynomial and the rest are zero.
TEST_P(MldsaSetTest, HintBlockShape) {
  const MldsaEntry& e = GetParam();
  const Keys k = keys_from(e, 0x55);
  for (uint8_t m = 0; m < 24; m++) {
    Bytes sig = sign_with(e, k, Bytes(1, m), Bytes{0, 0}, Bytes(32, m));
    const uint8_t* h = sig.data() + e.hint_offset();
    unsigned prev = 0;
    for (unsigned i = 0; i < e.k; i++) {
      unsigned count = h[e.omega + i];
      ASSERT_LE(prev, count);
      ASSERT_LE(count, e.omega);
      for (unsigned j = prev + 1; j < count; j++) EXPECT_LT(h[j - 1], h[j]);
      prev = count;
    }
    for (unsigned j = prev; j < e.omega; j++) EXPECT_EQ(0, h[j]) << j;
  }
}

// Malformed hint fields in an otherwise valid signature. The first three leave the decoded hint
// vector unchanged for a lenient decoder, so only the encoding rules refuse them.
TEST_P(MldsaSetTest, VerifyRefusesMalformedHints) {
  const MldsaEntry& e = GetParam();
  const Keys k = keys_from(e, 0x66);
  Bytes sig, msg;
  unsigned total = 0, rich = e.k;  // a polynomial with two hints or more
  for (uint8_t m = 0; rich == e.k; m++) {
    ASSERT_LT(m, 200);
    msg = {m};
    sig = sign_with(e, k, msg, Bytes{0, 0}, Bytes(32, 0));
    const uint8_t* h = sig.data() + e.hint_offset();
    total = h[e.omega + e.k - 1];
    for (unsigned i = 0, prev = 0; i < e.k && total < e.omega; prev = h[e.omega + i], i++) {
      if (h[e.omega + i] >= prev + 2) {
        rich = i;
        break;
      }
    }
  }
  ASSERT_EQ(0, e.verify(sig.data(), sig.size(), msg.data(), msg.size(), nullptr, 0, k.pk.data()));
  const size_t off = e.hint_offset();
  const unsigned start = rich == 0 ? 0 : sig[off + e.omega + rich - 1];
  struct Malformation {
    const char* what;
    std::function<void(uint8_t*)> apply;
  };
  const Malformation cases[] = {
      {"non-zero byte after the last index", [&](uint8_t* h) { h[e.omega - 1] = 1; }},
      {"decreasing indices", [&](uint8_t* h) { std::swap(h[start], h[start + 1]); }},
      {"repeated index",
       [&](uint8_t* h) {
         // Insert a copy of the polynomial's first index; later indices and counts move up one.
         std::memmove(h + start + 1, h + start, total - start);
         for (unsigned i = rich; i < e.k; i++) h[e.omega + i]++;
       }},
      {"count of omega + 1",
       [&](uint8_t* h) { h[e.omega + e.k - 1] = static_cast<uint8_t>(e.omega + 1); }},
      {"count below the previous one",
       [&](uint8_t* h) {
         uint8_t* counts = h + e.omega;
         if (rich + 1 < e.k) {
           counts[rich + 1] = static_cast<uint8_t>(counts[rich] - 1);
         } else {
           counts[rich - 1] = counts[rich];
           counts[rich]--;
         }
       }},
  };
  for (const Malformation& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = sig;
    c.apply(bad.data() + off);
    ASSERT_NE(bad, sig);
    EXPECT_EQ(-1,
              e.verify(bad.data(), bad.size(), msg.data(), msg.size(), nullptr, 0, k.pk.data()));
  }
  // Lengths one short and one long are refused before anything else.
  Bytes longer = sig;
  longer.push_back(0);
  EXPECT_EQ(-1,
            e.verify(sig.data(), sig.size() - 1, msg.data(), msg.size(), nullptr, 0, k.pk.data()));
  EXPECT_EQ(
      -1, e.verify(longer.data(), longer.size(), msg.data(), msg.size(), nullptr, 0, k.pk.data()));
}

// With the attempt limit lowered, a message whose first attempt is rejected makes signing give
// up: -1, length 0 and an all-zero signature. The limit restored, the same inputs sign.
TEST_P(MldsaSetTest, GivingUpAfterTheAttemptLimit) {
  const MldsaEntry& e = GetParam();
  const Keys k = keys_from(e, 0x77);
  const Bytes prefix = {0, 0}, rnd(32, 0);
  bool gave_up = false;
  for (uint8_t m = 0; m < 100 && !gave_up; m++) {
    Bytes msg = {m}, sig(e.sizes->signature_len, 0xa5);
    size_t len = 99;
    mldsa_set_attempt_limit_for_testing(1);
    int r = e.sign_internal(sig.data(), &len, msg.data(), msg.size(), prefix.data(), prefix.size(),
                            rnd.data(), k.sk.data(), 0);
    mldsa_set_attempt_limit_for_testing(0);
    if (r == 0) continue;
    gave_up = true;
    EXPECT_EQ(-1, r);
    EXPECT_EQ(0u, len);
    EXPECT_EQ(Bytes(sig.size(), 0), sig);
    Bytes again = sign_with(e, k, msg, prefix, rnd);
    EXPECT_EQ(
        0, e.verify(again.data(), again.size(), msg.data(), msg.size(), nullptr, 0, k.pk.data()));
  }
  EXPECT_TRUE(gave_up);
}

// After key generation or signing returns, the stack it used holds none of its secrets. The
// operation and the scan run from the same frame depth; the scan reads the region below it, which
// covers the largest signing frame.
constexpr size_t kMldsaScanBytes = 192 * 1024;

__attribute__((noinline)) bool mldsa_stack_holds(const Bytes& secret) {
  volatile uint8_t region[kMldsaScanBytes];
  const uint8_t* bytes = const_cast<const uint8_t*>(region);
  for (size_t i = 0; i + secret.size() <= kMldsaScanBytes; i++) {
    if (std::memcmp(bytes + i, secret.data(), secret.size()) == 0) return true;
  }
  return false;
}

__attribute__((noinline)) void mldsa_run_keygen(const MldsaEntry& e, Bytes* pk, Bytes* sk,
                                                const Bytes& seed) {
  e.keygen(pk->data(), sk->data(), seed.data());
}

__attribute__((noinline)) void mldsa_run_sign(const MldsaEntry& e, Bytes* sig, const Bytes& msg,
                                              const Bytes& rnd, const Bytes& sk) {
  const uint8_t prefix[2] = {0, 0};
  size_t len = 0;
  e.sign_internal(sig->data(), &len, msg.data(), msg.size(), prefix, 2, rnd.data(), sk.data(), 0);
}

TEST_P(MldsaSetTest, StackHoldsNoSecretsAfterwards) {
  const MldsaEntry& e = GetParam();
  Bytes seed(32), rnd(32), msg = {'s', 't', 'a', 'c', 'k'};
  for (size_t i = 0; i < 32; i++) seed[i] = static_cast<uint8_t>(0xa7 ^ (i * 53));
  for (size_t i = 0; i < 32; i++) rnd[i] = static_cast<uint8_t>(0x3b ^ (i * 71));
  Bytes pk(e.sizes->public_key_len), sk(e.sizes->private_key_len), sig(e.sizes->signature_len);

  // rho' and K from H(seed || k || l); rho'' = H(K || rnd || mu).
  Bytes in = seed;
  in.push_back(static_cast<uint8_t>(e.k));
  in.push_back(static_cast<uint8_t>(e.l));
  Bytes expanded(128);
  shake256_oneshot(in.data(), in.size(), expanded.data(), expanded.size());
  const Bytes rho_prime(expanded.begin() + 32, expanded.begin() + 96);
  const Bytes key(expanded.begin() + 96, expanded.end());
  mldsa_run_keygen(e, &pk, &sk, seed);
  EXPECT_FALSE(mldsa_stack_holds(seed));
  mldsa_run_keygen(e, &pk, &sk, seed);
  EXPECT_FALSE(mldsa_stack_holds(rho_prime));

  Bytes mu_in(sk.begin() + 64, sk.begin() + 128);
  mu_in.insert(mu_in.end(), {0, 0});
  mu_in.insert(mu_in.end(), msg.begin(), msg.end());
  Bytes mu(64);
  shake256_oneshot(mu_in.data(), mu_in.size(), mu.data(), mu.size());
  Bytes rho2_in = key;
  rho2_in.insert(rho2_in.end(), rnd.begin(), rnd.end());
  rho2_in.insert(rho2_in.end(), mu.begin(), mu.end());
  Bytes rho2(64);
  shake256_oneshot(rho2_in.data(), rho2_in.size(), rho2.data(), rho2.size());
  mldsa_run_sign(e, &sig, msg, rnd, sk);
  EXPECT_FALSE(mldsa_stack_holds(key));
  mldsa_run_sign(e, &sig, msg, rnd, sk);
  EXPECT_FALSE(mldsa_stack_holds(rho2));
  mldsa_run_sign(e, &sig, msg, rnd, sk);
  EXPECT_FALSE(mldsa_stack_holds(rnd));
}

INSTANTIATE_TEST_SUITE_P(Sets, MldsaSetTest, ::testing::ValuesIn(kMldsaEntries),
                         [](const auto& info) { return std::string("MLDSA") + info.param.name; });

}  // namespace
}  // namespace orv_lc
