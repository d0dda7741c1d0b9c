// Constant-time checks: d, z, m and dk_pke are marked undefined for valgrind memcheck, so any
// branch or memory index that depends on them fails the run (CTest runs this binary under
// `valgrind --error-exitcode=1`). Outputs are declassified before they are compared. Outside
// valgrind the marks do nothing and the results are still checked.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <vector>

#include "fipsmodule/mlkem/internal.hpp"

namespace orv_lc {
namespace {

using CtBytes = std::vector<uint8_t>;

void ct_secret(const CtBytes& v) { VALGRIND_MAKE_MEM_UNDEFINED(v.data(), v.size()); }
void ct_public(const void* p, size_t len) { VALGRIND_MAKE_MEM_DEFINED(p, len); }

TEST(MlkemConstantTime, KeygenEncapsDecapsHaveNoSecretBranchesOrIndices) {
  for (const MLKEM_PARAMS* set : {&kMlkem512Params, &kMlkem768Params, &kMlkem1024Params}) {
    CtBytes seed(64), m(32, 0x3c), ek(set->ek_bytes), dk(set->dk_bytes), ct(set->ct_bytes), ss(32),
        out(32), out_bad(32);
    for (size_t i = 0; i < 64; i++) seed[i] = static_cast<uint8_t>(i * 37 + 5);

    ct_secret(seed);
    mlkem_keygen_from_seed(*set, MlkemPath::kPortable, ek.data(), dk.data(), seed.data());
    ct_public(ek.data(), ek.size());
    ct_public(dk.data(), dk.size());
    ct_public(seed.data(), seed.size());

    ct_secret(m);
    ASSERT_EQ(0, mlkem_encaps_deterministic(*set, MlkemPath::kPortable, ct.data(), ss.data(),
                                            ek.data(), m.data()));
    ct_public(ct.data(), ct.size());
    ct_public(ss.data(), ss.size());

    // dk_pke and z secret; the ek copy and its hash are public.
    VALGRIND_MAKE_MEM_UNDEFINED(dk.data(), set->dk_pke_bytes);
    VALGRIND_MAKE_MEM_UNDEFINED(dk.data() + set->dk_bytes - 32, 32);
    ASSERT_EQ(0, mlkem_decaps(*set, MlkemPath::kPortable, out.data(), ct.data(), dk.data()));
    ct[3] ^= 0x40;
    ASSERT_EQ(0, mlkem_decaps(*set, MlkemPath::kPortable, out_bad.data(), ct.data(), dk.data()));
    ct_public(out.data(), 32);
    ct_public(out_bad.data(), 32);
    EXPECT_EQ(ss, out);
    EXPECT_NE(ss, out_bad);
  }
}

}  // namespace
}  // namespace orv_lc
