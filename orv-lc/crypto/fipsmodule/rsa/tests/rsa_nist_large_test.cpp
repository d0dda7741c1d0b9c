// FIPS 186-2 PKCS #1 v1.5 signatures from n, e and d alone (the exponentiation modulo n), byte for
// byte; the 4096-bit records make this a large-key test.
#include "fipsmodule/rsa/tests/rsa_test_util.hpp"

namespace orv_lc::rsatest {
namespace {

TEST(RsaNist, SigGen15FromNED) {
  const auto records =
      read_cavs(test::nist_vector_path("asymmetric/RSA/FIPS_186-2/SigGen15_186-2.txt"), "S");
  ASSERT_GT(records.size(), 100u);
  for (const auto& r : records) {
    KeyPtr key = key_from_numbers(r.at("n"), r.at("e"), r.at("d"));
    const auto sig =
        sign_message(key.get(), md_by_cavs_name(r.at("SHAAlg")), from_hex(r.at("Msg")), {});
    EXPECT_EQ(sig, from_hex(lower(r.at("S")))) << r.at("SHAAlg") << " " << r.at("n").size();
  }
}

}  // namespace
}  // namespace orv_lc::rsatest
