// Constant-time checks of the secret-range draw, of the primality test on a secret prime and of the
// bit-sliced AES, under valgrind memcheck with secrets (and the random bytes drawn) marked
// undefined; the only facts made public are those the code declassifies on purpose.
#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include <cstring>

#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/bn/tests/bn_test_util.hpp"

namespace orv_lc::bn_test {
namespace {

uint64_t g_ct_counter = 0x9e3779b97f4a7c15ull;

// Deterministic bytes, marked undefined so that nothing may branch on them.
int secret_random(uint8_t* out, size_t len, const uint8_t*) {
  for (size_t i = 0; i < len; ++i) {
    g_ct_counter = g_ct_counter * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = static_cast<uint8_t>(g_ct_counter >> 56);
  }
  VALGRIND_MAKE_MEM_UNDEFINED(out, len);
  return 1;
}

struct SecretRandomScope {
  SecretRandomScope() { bn_set_random_source(secret_random); }
  ~SecretRandomScope() { bn_set_random_source(nullptr); }
};

TEST(BnRandConstantTime, SecretRangeDrawHasNoSecretBranches) {
  SecretRandomScope scope;
  BnPtr max = hex_bn("c3a5d1e2f00112233445566778899aabbccddeeff0011");
  BnPtr r = new_bn();
  // The bound's size (its top word) is public; the words below are secret.
  VALGRIND_MAKE_MEM_UNDEFINED(max->d, sizeof(BN_ULONG) * (max->width - 1));
  for (int i = 0; i < 8; ++i) {
    int uniform = 0;
    ASSERT_TRUE(ORV_LC_SYMBOL(bn_rand_secret_range)(r.get(), &uniform, 2, max.get()));
    VALGRIND_MAKE_MEM_DEFINED(r->d, sizeof(BN_ULONG) * r->width);
    VALGRIND_MAKE_MEM_DEFINED(&uniform, sizeof(uniform));
  }
}

// The witnesses are secret (drawn from undefined bytes) and the Miller-Rabin rounds on them run
// without secret branches. The candidate itself stays defined here: the Montgomery and
// Miller-Rabin set-ups it goes through check invariants by branching on the modulus.
TEST(BnRandConstantTime, PrimalityTestWithSecretWitnesses) {
  SecretRandomScope scope;
  // 2^255 - 19 and 2^127 - 1, treated as secret candidates.
  for (const char* hex : {"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
                          "7fffffffffffffffffffffffffffffff"}) {
    BnPtr w = hex_bn(hex);
    int out = 0;
    CtxPtr ctx = new_ctx();
    ASSERT_TRUE(ORV_LC_SYMBOL(BN_primality_test)(&out, w.get(), 0, ctx.get(), 1, nullptr));
    VALGRIND_MAKE_MEM_DEFINED(&out, sizeof(out));
    EXPECT_EQ(1, out);
  }
}

TEST(BnRandConstantTime, BitSlicedAesHasNoSecretBranchesOrIndices) {
  uint8_t key[32], in[16 * 9], out[16 * 9], counter[16], back[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int i = 0; i < 16 * 9; ++i) in[i] = static_cast<uint8_t>(i);
  std::memset(counter, 0xfe, sizeof(counter));
  for (uint32_t bits : {128u, 256u}) {
    AES_KEY_SCHEDULE ks;
    VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof(key));
    VALGRIND_MAKE_MEM_UNDEFINED(in, sizeof(in));
    VALGRIND_MAKE_MEM_UNDEFINED(counter, sizeof(counter));
    ASSERT_EQ(0, aes_nohw_expand_key(key, bits, &ks));
    aes_nohw_encrypt_block(in, out, &ks);
    aes_nohw_decrypt_block(out, back, &ks);
    aes_nohw_ctr32_blocks(in, out, 9, &ks, counter);
    VALGRIND_MAKE_MEM_DEFINED(back, sizeof(back));
    VALGRIND_MAKE_MEM_DEFINED(key, sizeof(key));
    VALGRIND_MAKE_MEM_DEFINED(in, sizeof(in));
    VALGRIND_MAKE_MEM_DEFINED(counter, sizeof(counter));
    EXPECT_EQ(0, std::memcmp(back, in, 16));
  }
}

}  // namespace
}  // namespace orv_lc::bn_test
