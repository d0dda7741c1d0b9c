// Constant-time checks: the private key and the signing randomness are marked undefined for
// valgrind memcheck, so any branch or memory index that depends on them fails the run (CTest runs
// this binary under `valgrind --error-exitcode=1`). The library declassifies only rho, each
// signing attempt's verdict, c-tilde and the consistency verdict of the public-key derivation.
// Outputs are declassified here before they are compared. Outside valgrind the marks do nothing
// and the results are still checked.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <vector>

#include "fipsmodule/mldsa/mldsa_test_util.hpp"

namespace orv_lc {
namespace {

using mldsa_test::Bytes;
using mldsa_test::kMldsaEntries;
using mldsa_test::MldsaEntry;

void ct_secret(const Bytes& v) { VALGRIND_MAKE_MEM_UNDEFINED(v.data(), v.size()); }
void ct_public(const Bytes& v) { VALGRIND_MAKE_MEM_DEFINED(v.data(), v.size()); }

TEST(MldsaConstantTime, SigningAndDerivationHaveNoSecretBranchesOrIndices) {
  for (const MldsaEntry& e : kMldsaEntries) {
    SCOPED_TRACE(e.name);
    Bytes seed(32), pk(e.sizes->public_key_len), sk(e.sizes->private_key_len);
    for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(i * 29 + 3);
    e.keygen(pk.data(), sk.data(), seed.data());
    const Bytes msg = {'c', 't'}, prefix = {0, 0};

    for (uint8_t round = 0; round < 2; round++) {
      Bytes rnd(32, static_cast<uint8_t>(0x40 + round)), sig(e.sizes->signature_len);
      size_t len = 0;
      ct_secret(sk);
      ct_secret(rnd);
      int r = e.sign_internal(sig.data(), &len, msg.data(), msg.size(), prefix.data(),
                              prefix.size(), rnd.data(), sk.data(), 0);
      ct_public(sk);
      ct_public(sig);
      VALGRIND_MAKE_MEM_DEFINED(&len, sizeof(len));
      ASSERT_EQ(0, r);
      EXPECT_EQ(e.sizes->signature_len, len);
      EXPECT_EQ(0, e.verify(sig.data(), len, msg.data(), msg.size(), nullptr, 0, pk.data()));
    }

    Bytes derived(pk.size());
    ct_secret(sk);
    int r = e.public_from_private(derived.data(), sk.data());
    ct_public(sk);
    ct_public(derived);
    ASSERT_EQ(0, r);
    EXPECT_EQ(pk, derived);
  }
}

}  // namespace
}  // namespace orv_lc
