// The form the dispatching entries run: MULX/ADX when the host has BMI2 and ADX and no
// OPENSSL_ia32cap override clears them (the path-matrix rows clear them), else plain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fipsmodule/curve25519/tests/c25519_test_util.hpp"

namespace orv_lc::c25519_test {
namespace {

std::string expected_form() {
  const char* caps = std::getenv("OPENSSL_ia32cap");
  bool cleared = caps != nullptr && caps[0] != '\0';
  return host_has_mulx() && !cleared ? "mulx" : "plain";
}

TEST(Curve25519Path, EveryEntryReportsItsForm) {
  const std::string want = expected_form();
  uint8_t k[32] = {1}, u[32] = {9}, out[32], pub[32], priv[64], sig[64];
  auto check = [&](const char* what) {
    ASSERT_NE(curve25519_last_form(), nullptr) << what;
    EXPECT_EQ(std::string(curve25519_last_form()), want) << what;
  };
  curve25519_note_form(nullptr);
  x25519_shared_secret(out, k, u);
  check("x25519 shared secret");
  curve25519_note_form(nullptr);
  x25519_public_from_private(out, k);
  check("x25519 public value");
  curve25519_note_form(nullptr);
  ed25519_keypair_from_seed(pub, priv, k);
  check("ed25519 key pair");
  curve25519_note_form(nullptr);
  ed25519_sign(sig, k, 1, priv);
  check("ed25519 sign");
  curve25519_note_form(nullptr);
  EXPECT_EQ(ed25519_verify(k, 1, sig, pub), 1);
  check("ed25519 verify");
}

}  // namespace
}  // namespace orv_lc::c25519_test
