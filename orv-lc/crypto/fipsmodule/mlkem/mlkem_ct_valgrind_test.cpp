// Constant-time checks: d, z, m and dk_pke are marked undefined for valgrind memcheck, so any
// branch or memory index that depends on them fails the run (CTest runs this binary under
// `valgrind --error-exitcode=1`). Outputs are declassified before they are compared. Outside
// valgrind the marks do nothing and the results are still checked. The portable path runs always;
// the AVX2 path as well where the processor (as valgrind presents it) offers AVX2, and the test
// prints which paths ran.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fipsmodule/mlkem/internal.hpp"
#include "fipsmodule/sha/cpu_bits.hpp"

namespace orv_lc {
namespace {

using CtBytes = std::vector<uint8_t>;

void ct_secret(const CtBytes& v) { VALGRIND_MAKE_MEM_UNDEFINED(v.data(), v.size()); }
void ct_public(const void* p, size_t len) { VALGRIND_MAKE_MEM_DEFINED(p, len); }

void mlkem_ct_run(MlkemPath path) {
  for (const MLKEM_PARAMS* set : {&kMlkem512Params, &kMlkem768Params, &kMlkem1024Params}) {
    CtBytes seed(64), m(32, 0x3c), ek(set->ek_bytes), dk(set->dk_bytes), ct(set->ct_bytes), ss(32),
        out(32), out_bad(32);
    for (size_t i = 0; i < 64; i++) seed[i] = static_cast<uint8_t>(i * 37 + 5);

    ct_secret(seed);
    mlkem_keygen_from_seed(*set, path, ek.data(), dk.data(), seed.data());
    ct_public(ek.data(), ek.size());
    ct_public(dk.data(), dk.size());
    ct_public(seed.data(), seed.size());

    ct_secret(m);
    ASSERT_EQ(0, mlkem_encaps_deterministic(*set, path, ct.data(), ss.data(), ek.data(), m.data()));
    ct_public(ct.data(), ct.size());
    ct_public(ss.data(), ss.size());

    // dk_pke and z secret; the ek copy and its hash are public.
    VALGRIND_MAKE_MEM_UNDEFINED(dk.data(), set->dk_pke_bytes);
    VALGRIND_MAKE_MEM_UNDEFINED(dk.data() + set->dk_bytes - 32, 32);
    ASSERT_EQ(0, mlkem_decaps(*set, path, out.data(), ct.data(), dk.data()));
    ct[3] ^= 0x40;
    ASSERT_EQ(0, mlkem_decaps(*set, path, out_bad.data(), ct.data(), dk.data()));
    ct_public(out.data(), 32);
    ct_public(out_bad.data(), 32);
    EXPECT_EQ(ss, out);
    EXPECT_NE(ss, out_bad);
    EXPECT_STREQ(path == MlkemPath::kAvx2 ? "avx2" : "portable", mlkem_last_path());
  }
}

TEST(MlkemConstantTime, KeygenEncapsDecapsHaveNoSecretBranchesOrIndices) {
  std::string ran = "portable";
  mlkem_ct_run(MlkemPath::kPortable);
  if (cap_avx2()) {
    mlkem_ct_run(MlkemPath::kAvx2);
    ran += " and avx2";
  }
  std::printf("ML-KEM constant-time check ran the %s path%s\n", ran.c_str(),
              cap_avx2() ? "s" : " (no AVX2 reported)");
}

}  // namespace
}  // namespace orv_lc
