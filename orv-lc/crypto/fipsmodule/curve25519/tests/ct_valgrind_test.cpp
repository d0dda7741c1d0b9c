// Constant-time checks: private keys, seeds and nonces are marked undefined for valgrind memcheck,
// so any branch or memory index that depends on them fails the run (CTest runs this binary under
// `valgrind --error-exitcode=1`). Valgrind hides ADX from CPUID, so the entries dispatch to the
// plain forms there; the MULX forms are also called directly when the host has BMI2 and ADX, as
// /proc/cpuinfo (which valgrind does not rewrite) tells under valgrind and CPUID tells elsewhere.
// Outside valgrind the marks do nothing and the results are still checked.
#include <gtest/gtest.h>
#include <cpuid.h>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fipsmodule/curve25519/internal.hpp"

namespace orv_lc {
namespace {

void secret(const void* p, size_t n) { VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void declassify(const void* p, size_t n) { VALGRIND_MAKE_MEM_DEFINED(p, n); }

bool host_cpuinfo_has_mulx() {
  if (!RUNNING_ON_VALGRIND) {
    unsigned a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & 0x80100) == 0x80100;
  }
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    bool bmi2 = false, adx = false;
    std::string w;
    while (words >> w) {
      bmi2 |= w == "bmi2";
      adx |= w == "adx";
    }
    return bmi2 && adx;
  }
  return false;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

const uint8_t kKey[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                          0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                          0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
const uint8_t kPeer[32] = {0xde, 0x9e, 0xdb, 0x7d, 0x7b, 0x7d, 0xc1, 0xb4, 0xd3, 0x5b, 0x61,
                           0xc2, 0xec, 0xe4, 0x35, 0x37, 0x3f, 0x83, 0x43, 0xc8, 0x5b, 0x78,
                           0x67, 0x4d, 0xad, 0xfc, 0x7e, 0x14, 0x6f, 0x88, 0x2b, 0x4f};

TEST(Curve25519ConstantTime, X25519) {
  uint8_t key[32], out[32], pub[32];
  std::memcpy(key, kKey, 32);
  secret(key, 32);
  int ok = x25519_shared_secret(out, key, kPeer);
  declassify(&ok, sizeof(ok));
  declassify(out, 32);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(hex(out, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  x25519_public_from_private(pub, key);
  declassify(pub, 32);
  EXPECT_EQ(hex(pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  if (host_cpuinfo_has_mulx()) {
    uint8_t clamped[32];
    std::memcpy(clamped, kKey, 32);
    clamped[0] &= 0xf8;
    clamped[31] = static_cast<uint8_t>((clamped[31] & 0x7f) | 0x40);
    secret(clamped, 32);
    x25519_scalar_mul_mulx(out, clamped, kPeer);
    declassify(out, 32);
    EXPECT_EQ(hex(out, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    x25519_base_mul_mulx(pub, clamped);
    declassify(pub, 32);
    EXPECT_EQ(hex(pub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  }
}

TEST(Curve25519ConstantTime, Ed25519KeysAndSigning) {
  // RFC 8032 TEST 2.
  const uint8_t seed_bytes[32] = {0x4c, 0xcd, 0x08, 0x9b, 0x28, 0xff, 0x96, 0xda, 0x9d, 0xb6, 0xc3,
                                  0x46, 0xec, 0x11, 0x4e, 0x0f, 0x5b, 0x8a, 0x31, 0x9f, 0x35, 0xab,
                                  0xa6, 0x24, 0xda, 0x8c, 0xf6, 0xed, 0x4f, 0xb8, 0xa6, 0xfb};
  uint8_t seed[32], pub[32], priv[64], sig[64];
  std::memcpy(seed, seed_bytes, 32);
  secret(seed, 32);
  ed25519_keypair_from_seed(pub, priv, seed);
  declassify(pub, 32);
  EXPECT_EQ(hex(pub, 32), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  // The seed half stays secret; the public half is public.
  declassify(priv + 32, 32);
  const uint8_t msg[1] = {0x72};
  ASSERT_EQ(ed25519_sign(sig, msg, 1, priv), 1);
  declassify(sig, 64);
  EXPECT_EQ(
      hex(sig, 64),
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
      "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  uint8_t digest[64] = {1, 2, 3};
  ASSERT_EQ(ed25519ph_sign_digest(sig, digest, priv, msg, 1), 1);
  declassify(sig, 64);
  declassify(priv, 64);
  EXPECT_EQ(ed25519ph_verify_digest(digest, sig, pub, msg, 1), 1);

  if (host_cpuinfo_has_mulx()) {
    uint64_t nonce[4] = {0x1234567890abcdefULL, 42, 7, 0x0fffffffffffffffULL}, k[4] = {3, 1, 4, 1};
    uint64_t s1[4], s2[4];
    EDWARDS_AFFINE_POINT p1, p2;
    secret(nonce, sizeof(nonce));
    ed25519_base_mul_mulx(&p1, nonce);
    ed25519_base_mul_plain(&p2, nonce);
    ed25519_scalar_madd_mulx(s1, k, nonce, nonce);
    ed25519_scalar_madd_plain(s2, k, nonce, nonce);
    declassify(&p1, sizeof(p1));
    declassify(&p2, sizeof(p2));
    declassify(s1, sizeof(s1));
    declassify(s2, sizeof(s2));
    EXPECT_EQ(std::memcmp(&p1, &p2, sizeof(p1)), 0);
    EXPECT_EQ(std::memcmp(s1, s2, sizeof(s1)), 0);
  }
}

// Verification handles public data, but its multiplication and decoding keep to the same rules.
TEST(Curve25519ConstantTime, DoubleScalarAndDecoding) {
  const uint8_t enc[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                           0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                           0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  uint8_t e[32];
  std::memcpy(e, enc, 32);
  uint64_t a[4] = {5, 6, 7, 0x8000000000000002ULL}, b[4] = {9, 8, 7, 6};
  bool mulx = host_cpuinfo_has_mulx();
  for (int form = 0; form < (mulx ? 2 : 1); ++form) {
    EDWARDS_AFFINE_POINT p, q;
    secret(e, 32);
    int bad = form ? ed25519_point_decode_mulx(&p, e) : ed25519_point_decode_plain(&p, e);
    declassify(&bad, sizeof(bad));
    EXPECT_EQ(bad, 0);
    secret(&p, sizeof(p));
    secret(a, sizeof(a));
    secret(b, sizeof(b));
    if (form) {
      ed25519_double_scalar_mul_mulx(&q, a, &p, b);
    } else {
      ed25519_double_scalar_mul_plain(&q, a, &p, b);
    }
    declassify(&q, sizeof(q));
    declassify(a, sizeof(a));
    declassify(b, sizeof(b));
    EXPECT_LT(q.x[3], 0x8000000000000000ULL);
  }
}

}  // namespace
}  // namespace orv_lc
