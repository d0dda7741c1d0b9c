#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fipsmodule/cpucap/internal.hpp"
#include "internal/base.hpp"

namespace orv_lc {
namespace {

TEST(CpuCapabilityOverride, TextsToWords) {
  struct Case {
    const char* text;
    uint32_t before[4];
    uint32_t after[4];
  };
  const Case cases[] = {
      // ~2^57 clears word 1 bit 25 (AES-NI); ~0x2000000 clears word 0 bit 25.
      {"~0x200000000000000", {0xffffffff, 0xffffffff, 7, 7}, {0xffffffff, 0xfdffffff, 7, 7}},
      {"~0x2000000", {0xffffffff, 0xffffffff, 7, 7}, {0xfdffffff, 0xffffffff, 7, 7}},
      // Only the second part has a number: words 0/1 unchanged, AVX2 cleared.
      {":~0x20", {1, 2, 0x25, 4}, {1, 2, 0x05, 4}},
      {":~32", {1, 2, 0x25, 4}, {1, 2, 0x05, 4}},
      // A plain value equal to the detected pair changes nothing.
      {"0x0000000300000005", {5, 3, 9, 9}, {5, 3, 9, 9}},
      // Upper-case X: decimal 0, which as a plain value clears the pair.
      {"0X1234", {5, 3, 9, 9}, {0, 0, 9, 9}},
      // "|" of bits already present; the Intel mark (word 0 bit 30) may always be requested.
      {"|0x40000001", {1, 0, 0, 0}, {0x40000001, 0, 0, 0}},
      // No number: unchanged.
      {"~", {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"nonsense:|", {1, 2, 3, 4}, {1, 2, 3, 4}},
      // Decimal replace of the second pair with a subset.
      {"~0:1", {1, 2, 3, 4}, {1, 2, 1, 0}},
  };
  for (const Case& c : cases) {
    uint32_t words[4];
    std::memcpy(words, c.before, sizeof(words));
    cpu_capability_apply_env(words, c.text);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], c.after[i]) << c.text << " word " << i;
  }
}

using CpuCapabilityOverrideDeathTest = ::testing::Test;

TEST(CpuCapabilityOverrideDeathTest, RefusedRequestsAbortWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint32_t words[4] = {0x1, 0x2, 0x0, 0x0};
  // A missing bit in the first pair.
  EXPECT_DEATH(cpu_capability_apply_env(words, "|0x100000001"),
               "^Fatal Error: HW capability found: 0x01 0x02, but HW capability requested: 0x01 "
               "0x01\\.\n$");
  // Leaf-7 words both zero: a non-zero request for them is refused too.
  EXPECT_DEATH(cpu_capability_apply_env(words, ":|0x10000"),
               "found: 0x00 0x00, but HW capability requested: 0x10000 0x00\\.");
  // Bit 30 of word 2 is AVX512BW, not the vendor mark: it cannot be forced on.
  uint32_t avx512[4] = {0, 0, 0x00010000, 0};
  EXPECT_DEATH(cpu_capability_apply_env(avx512, ":0x40010000"),
               "found: 0x10000 0x00, but HW capability requested: 0x40010000 0x00\\.");
}

CpuidReadings intel_with_everything() {
  CpuidReadings r{};
  r.max_leaf = 0xd;
  r.vendor_ebx = 0x756e6547;
  r.vendor_edx = 0x49656e69;
  r.vendor_ecx = 0x6c65746e;
  r.leaf1_eax = 0x000906ea;
  r.leaf1_ecx = 0xffffffff;
  r.leaf1_edx = 0xffffffff;
  r.leaf7_ebx = 0xffffffff;
  r.leaf7_ecx = 0xffffffff;
  r.xcr0 = 0xe7;
  return r;
}

TEST(CpuCapabilityWords, AdjustmentsFromReadings) {
  uint32_t w[4];
  CpuidReadings r = intel_with_everything();
  cpu_capability_compute(r, w);
  EXPECT_EQ(w[0], 0xffefffffu);  // bit 20 cleared, 28 and 30 set
  EXPECT_EQ(w[1], 0xfffff7ffu);  // XOP always cleared
  EXPECT_EQ(w[2], 0xffffffffu);
  EXPECT_EQ(w[3], 0xffffffffu);

  // No OSXSAVE: no AVX, FMA, AVX2 or AVX-512 whatever XCR0 would say.
  r.leaf1_ecx &= ~(1u << 27);
  cpu_capability_compute(r, w);
  EXPECT_EQ(w[1] & 0x10001800u, 0u);
  EXPECT_EQ(w[2] & 0xc0210020u, 0u);  // AVX2, AVX512F/IFMA/BW/VL (DQ is only used with F)

  // YMM state but no ZMM state: only AVX512F goes.
  r = intel_with_everything();
  r.xcr0 = 0x7;
  cpu_capability_compute(r, w);
  EXPECT_EQ(w[2], 0xfffeffffu);

  // A many-core model with unreliable XSAVE loses XSAVE and hence ADX.
  r = intel_with_everything();
  r.leaf1_eax = 0x00050670;
  cpu_capability_compute(r, w);
  EXPECT_EQ(w[1] & (1u << 26), 0u);
  EXPECT_EQ(w[2] & (1u << 19), 0u);

  // Highest leaf below 7: words 2 and 3 are zero.
  r = intel_with_everything();
  r.max_leaf = 6;
  cpu_capability_compute(r, w);
  EXPECT_EQ(w[2], 0u);
  EXPECT_EQ(w[3], 0u);
}

TEST(CpuCapabilityWords, AmdRdrandByFamilyAndVendorMark) {
  struct Case {
    uint32_t eax;
    bool rdrand;
  };
  const Case cases[] = {{0x00800f82, false} /* family 0x17 */,
                        {0x00a20f10, true} /* 0x19 */,
                        {0x00600f12, false} /* 0x15 */};
  for (const Case& c : cases) {
    CpuidReadings r = intel_with_everything();
    r.vendor_ebx = 0x68747541;
    r.vendor_edx = 0x69746e65;
    r.vendor_ecx = 0x444d4163;
    r.leaf1_eax = c.eax;
    uint32_t w[4];
    cpu_capability_compute(r, w);
    EXPECT_EQ((w[1] >> 30) & 1, c.rdrand ? 1u : 0u) << std::hex << c.eax;
    EXPECT_EQ(w[0] & (1u << 30), 0u);
  }
  // A partial vendor match is a generic vendor: RDRAND kept, no Intel mark.
  CpuidReadings r = intel_with_everything();
  r.vendor_ecx = 0x444d4163;
  uint32_t w[4];
  cpu_capability_compute(r, w);
  EXPECT_NE(w[1] & (1u << 30), 0u);
  EXPECT_EQ(w[0] & (1u << 30), 0u);
}

// Run under the path matrix: the live words reflect this process's OPENSSL_ia32cap.
TEST(CpuCapabilityWords, LiveWordsHonourTheEnvironment) {
  EXPECT_NE(cpu_word(0) & (1u << 28), 0u);
  EXPECT_EQ(cpu_word(1) & (1u << 11), 0u);
  uint32_t expected[4];
  cpu_capability_compute(cpu_read_cpuid(), expected);
  if (const char* text = std::getenv("OPENSSL_ia32cap")) cpu_capability_apply_env(expected, text);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cpu_word(i), expected[i]) << i;
}

}  // namespace
}  // namespace orv_lc
