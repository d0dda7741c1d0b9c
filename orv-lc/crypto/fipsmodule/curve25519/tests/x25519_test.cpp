// X25519: RFC 7748 and Wycheproof vectors, the ladder's and the base multiplication's edge cases,
// key generation, and the two forms against each other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "fipsmodule/curve25519/tests/c25519_test_util.hpp"
#include "vectors.hpp"

namespace orv_lc::c25519_test {
namespace {

using ScalarMulFn = void (*)(uint8_t*, const uint8_t*, const uint8_t*);
using BaseMulFn = void (*)(uint8_t*, const uint8_t*);

// Runs the same inputs through the dispatching, plain and, where the host allows, MULX routines,
// and holds the results against published vectors or against each other. Most tests loop over
// forms() and reach a routine through x25519_hex, which decodes, clamps and multiplies. Tests that
// call the routines directly clamp first where the plain and MULX forms need it, whereas the
// key-level entries such as x25519_shared_secret are given raw private keys. Clamping twice
// changes nothing, so a clamped scalar also suits the dispatching entry.
struct Form {
  const char* name;
  ScalarMulFn scalar_mul;
  BaseMulFn base_mul;
};

// The dispatching entries (which clamp), then the MULX and plain routines (which take a clamped
// scalar) when the host runs them.
std::vector<Form> forms() {
  std::vector<Form> f = {{"dispatch", x25519_scalar_mul, x25519_base_mul},
                         {"plain", x25519_scalar_mul_plain, x25519_base_mul_plain}};
  // The MULX routines are listed only when the host has the instructions; running them elsewhere
  // would stop the process with an illegal instruction.
  if (host_has_mulx()) f.push_back({"mulx", x25519_scalar_mul_mulx, x25519_base_mul_mulx});
  return f;
}

// Works in place: clears bits 0 to 2, clears bit 255 and sets bit 254. A first byte of ff becomes
// f8; a last byte of ff becomes 7f and one of 00 becomes 40. The scalar is then a multiple of 8,
// which removes any small-order part of a point.
void clamp(uint8_t k[32]) {
  k[0] &= 0xf8;
  k[31] = static_cast<uint8_t>((k[31] & 0x7f) | 0x40);
}

// Both strings must decode to at least 32 bytes, since the routines take bare pointers without a
// length.
std::string x25519_hex(const Form& f, const std::string& scalar_hex, const std::string& u_hex) {
  Bytes k = from_hex(scalar_hex), u = from_hex(u_hex);
  clamp(k.data());
  uint8_t out[32];
  f.scalar_mul(out, k.data(), u.data());
  return to_hex(out);
}

TEST(X25519, Rfc7748ScalarMultiplication) {
  for (const Form& f : forms()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(x25519_hex(f, "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                         "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    // The last byte of this u is 93, so bit 255 is set and the result is right only if the routine
    // masks it.
    EXPECT_EQ(x25519_hex(f, "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                         "e52e2b49691047769a1e3394e37da934822ab8a627a856c8c0caa7a29a469442"),
              "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
  }
}

// k and u start as 9; each round k, u = X25519(k, u), k. One million rounds with
// ORV_C25519_LONG=1.
TEST(X25519, Rfc7748Iterations) {
  const std::map<int, std::string> want = {
      {1, "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
      {1000, "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"},
      {1000000, "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424"}};
  const char* long_run = std::getenv("ORV_C25519_LONG");
  // Only the first character of the variable is looked at. The default stops at the 1000-round
  // checkpoint.
  int last = long_run != nullptr && long_run[0] == '1' ? 1000000 : 1000;
  for (const Form& f : forms()) {
    if (std::string(f.name) == "dispatch") continue;  // runs one of the two below
    SCOPED_TRACE(f.name);
    uint8_t k[32] = {9}, u[32] = {9};
    for (int i = 1; i <= last; ++i) {
      uint8_t ck[32], out[32];
      // Clamping must work on a copy, since the unclamped k becomes the next u. In round 1, k is 9
      // and its clamped first byte is 8, but the next u has to be 9.
      std::memcpy(ck, k, 32);
      clamp(ck);
      f.scalar_mul(out, ck, u);
      // The old k moves to u before the result replaces it; the other order would put the new
      // value in both.
      std::memcpy(u, k, 32);
      std::memcpy(k, out, 32);
      auto it = want.find(i);
      if (it != want.end()) {
        EXPECT_EQ(to_hex(k), it->second) << i;
      }
    }
  }
}

TEST(X25519, Rfc7748DiffieHellman) {
  Bytes a = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes b = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t pa[32], pb[32], sa[32], sb[32];
  x25519_public_from_private(pa, a.data());
  x25519_public_from_private(pb, b.data());
  EXPECT_EQ(to_hex(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_EQ(x25519_shared_secret(sa, a.data(), pb), 1);
  ASSERT_EQ(x25519_shared_secret(sb, b.data(), pa), 1);
  EXPECT_EQ(to_hex(sa), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(sb), to_hex(sa));
}

TEST(X25519, CryptographyVectorsFile) {
  std::ifstream in(test::nist_vector_path("asymmetric/X25519/rfc7748.txt"));
  ASSERT_TRUE(in) << "rfc7748.txt";
  std::map<std::string, std::string> fields;
  int checked = 0;
  std::string line;
  auto run = [&] {
    // A record is complete once its OUTPUT_U line has been read; until then the call made after
    // each line does nothing.
    if (fields.count("OUTPUT_U") == 0) return;
    for (const Form& f : forms()) {
      EXPECT_EQ(x25519_hex(f, fields["INPUT_SCALAR"], fields["INPUT_U"]), fields["OUTPUT_U"])
          << f.name << " COUNT " << fields["COUNT"];
    }
    ++checked;
    // Without this, the finished record would run again on the next line read.
    fields.clear();
  };
  while (std::getline(in, line)) {
    size_t eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    // The separator is three characters long. In "INPUT_U = e6..." it is found at 7, so the name
    // is the first 7 characters and the value starts at 10.
    fields[line.substr(0, eq)] = line.substr(eq + 3);
    run();
  }
  EXPECT_GE(checked, 3);
}

// Every row gives the file's value; the shared-secret entry fails exactly for the all-zero ones.
TEST(X25519, Wycheproof) {
  size_t zeros = 0;
  size_t n = test::for_each_wycheproof_test(
      "x25519_test.json", [&](const nlohmann::json&, const nlohmann::json& t) {
        SCOPED_TRACE(t["tcId"].get<int>());
        Bytes priv = from_hex(t["private"]), pub = from_hex(t["public"]);
        std::string want = t["shared"];
        uint8_t out[32];
        int ok = x25519_shared_secret(out, priv.data(), pub.data());
        // Compared even when the entry reports failure, so the all-zero rows also check that the
        // zero output was written.
        EXPECT_EQ(to_hex(out), want);
        bool all_zero = want == std::string(64, '0');
        EXPECT_EQ(ok, all_zero ? 0 : 1);
        zeros += all_zero;
        for (const Form& f : forms()) EXPECT_EQ(x25519_hex(f, t["private"], t["public"]), want);
      });
  EXPECT_GT(n, 500u);
  // Makes sure the failing branch was exercised at least once.
  EXPECT_GT(zeros, 0u);
}

// u = 0, 1, p - 1, their forms p and p + 1, and the points of order 8 give zero; p + 9 acts as 9;
// bit 255 of u is ignored.
TEST(X25519, LadderEdgePoints) {
  // Values are little-endian. p is 2^255 - 19, so its first byte is ed, with ec and ee for its
  // neighbours.
  const char* zero_points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
  };
  Rng rng(1);
  for (const Form& f : forms()) {
    for (const char* u : zero_points) {
      uint8_t k[32];
      // The scalar does not matter: clamping makes it a multiple of 8, which sends points of order
      // dividing 8 to zero.
      rng.fill(k, 32);
      EXPECT_EQ(x25519_hex(f, to_hex(k), u), std::string(64, '0')) << f.name << " " << u;
    }
    uint8_t k[32];
    rng.fill(k, 32);
    std::string nine = "0900000000000000000000000000000000000000000000000000000000000000";
    // ed + 9 = f6 in the first byte, with no carry into the rest.
    std::string p9 = "f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
    EXPECT_EQ(x25519_hex(f, to_hex(k), p9), x25519_hex(f, to_hex(k), nine)) << f.name;
    Bytes u = from_hex("e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc");
    std::string plain = x25519_hex(f, to_hex(k), to_hex(u));
    u[31] ^= 0x80;
    EXPECT_EQ(x25519_hex(f, to_hex(k), to_hex(u)), plain) << f.name;
  }
}

TEST(X25519, SharedSecretRefusesSmallOrderPeers) {
  Rng rng(2);
  uint8_t priv[32], out[32];
  rng.fill(priv, 32);
  for (int v : {0, 1}) {
    uint8_t peer[32] = {static_cast<uint8_t>(v)};
    // The fill shows that a refused call overwrites the output with zeros and does not leave it
    // untouched.
    std::memset(out, 0xaa, 32);
    EXPECT_EQ(x25519_shared_secret(out, priv, peer), 0) << v;
    EXPECT_EQ(to_hex(out), std::string(64, '0'));
  }
}

// A key and its clamped form act alike; the caller's key buffer is left as it was; the output may
// be the scalar or the point buffer.
TEST(X25519, ClampingAndBuffers) {
  Rng rng(3);
  for (int i = 0; i < 8; ++i) {
    uint8_t priv[32], clamped[32], peer[32], saved[32];
    rng.fill(priv, 32);
    priv[0] |= 7;
    // Odd rounds set bit 255, which clamping must clear; even rounds clear bit 254, which clamping
    // must set. With the low bits set above, every key here differs from its clamped form.
    priv[31] = static_cast<uint8_t>(i & 1 ? priv[31] | 0x80 : priv[31] & 0xbf);
    rng.fill(peer, 32);
    std::memcpy(clamped, priv, 32);
    clamp(clamped);
    std::memcpy(saved, priv, 32);
    uint8_t a[32], b[32], c[32], d[32];
    x25519_public_from_private(a, priv);
    x25519_public_from_private(b, clamped);
    EXPECT_EQ(to_hex(a), to_hex(b));
    x25519_shared_secret(c, priv, peer);
    x25519_shared_secret(d, clamped, peer);
    EXPECT_EQ(to_hex(c), to_hex(d));
    EXPECT_EQ(to_hex(priv), to_hex(saved));
    for (const Form& f : forms()) {
      uint8_t buf[32];
      // The buffer is refilled before each call because the previous one overwrote its input. A
      // routine that wrote its output before it had finished reading would fail these comparisons.
      std::memcpy(buf, clamped, 32);
      f.scalar_mul(buf, buf, peer);
      EXPECT_EQ(to_hex(buf), to_hex(c)) << f.name << " out = scalar";
      std::memcpy(buf, peer, 32);
      f.scalar_mul(buf, clamped, buf);
      EXPECT_EQ(to_hex(buf), to_hex(c)) << f.name << " out = point";
      std::memcpy(buf, clamped, 32);
      f.base_mul(buf, buf);
      EXPECT_EQ(to_hex(buf), to_hex(a)) << f.name << " base out = scalar";
    }
  }
}

TEST(X25519, GeneratedKeyPattern) {
  for (int i = 0; i < 16; ++i) {
    uint8_t pub[32], priv[32], again[32];
    x25519_generate_private(pub, priv);
    EXPECT_EQ(priv[0] & 7, 7);
    // Bit 255 is set and bit 254 clear, and the low three bits are ones: the opposite of what
    // clamping leaves. Generated keys therefore rely on clamping when they are used.
    EXPECT_EQ(priv[31] & 0xc0, 0x80);
    x25519_public_from_private(again, priv);
    EXPECT_EQ(to_hex(pub), to_hex(again));
  }
}

// The base multiplication equals the ladder at u = 9 for random scalars, the extremes and a scalar
// whose bits 4 to 253 are all set (windows of 16 carried through); never all zero.
TEST(X25519, BaseMultiplicationMatchesLadder) {
  Rng rng(4);
  std::vector<std::array<uint8_t, 32>> scalars;
  std::array<uint8_t, 32> s{};
  s.fill(0xff);
  scalars.push_back(s);
  // The zero scalar clamps to 2^254, so even this one must not give a zero result.
  s.fill(0);
  scalars.push_back(s);
  s.fill(0xff);
  s[0] = 0xf0;
  s[31] = 0x3f;  // bits 4..253
  scalars.push_back(s);
  s[0] = 0xf8;  // and bit 3
  scalars.push_back(s);
  for (int i = 0; i < 24; ++i) {
    rng.fill(s.data(), 32);
    scalars.push_back(s);
  }
  uint8_t nine[32] = {9};
  for (const Form& f : forms()) {
    // Each scalar is taken by value, since clamp changes it and the next form needs the original.
    for (auto k : scalars) {
      // The dispatching entries get the raw scalar, which also tests their own clamping.
      if (std::string(f.name) != "dispatch") clamp(k.data());
      uint8_t a[32], b[32];
      f.base_mul(a, k.data());
      f.scalar_mul(b, k.data(), nine);
      EXPECT_EQ(to_hex(a), to_hex(b)) << f.name << " " << to_hex(k.data(), 32);
      // A clamped scalar is 8m with m from 2^251 to below 2^252, less than the prime order of the
      // base point, so the product cannot be the neutral element.
      EXPECT_NE(to_hex(a), std::string(64, '0'));
    }
  }
}

// The two forms agree bit for bit on random scalars and points, clamped or not.
TEST(X25519, FormsAgree) {
  if (!host_has_mulx()) GTEST_SKIP() << "host has no BMI2/ADX";
  Rng rng(5);
  for (int i = 0; i < 64; ++i) {
    uint8_t k[32], u[32], a[32], b[32];
    rng.fill(k, 32);
    rng.fill(u, 32);
    // The scalar goes in without clamp, so the two routines are held to the same result on bit
    // patterns that the other tests do not give them.
    x25519_scalar_mul_mulx(a, k, u);
    x25519_scalar_mul_plain(b, k, u);
    EXPECT_EQ(to_hex(a), to_hex(b));
    x25519_base_mul_mulx(a, k);
    x25519_base_mul_plain(b, k);
    EXPECT_EQ(to_hex(a), to_hex(b));
  }
}

}  // namespace
}  // namespace orv_lc::c25519_test
