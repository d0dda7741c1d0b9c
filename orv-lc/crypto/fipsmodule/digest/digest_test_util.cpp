/*
 * Supplies the digest tests with random inputs, a one-call digest and a check of what the
 * processor can run. The generator is passed by reference and advances with each draw, so the
 * order of calls decides the data. An unknown kernel name counts as not runnable.
 */
#include "fipsmodule/digest/digest_test_util.hpp"

#include <cpuid.h>

#include <cstdlib>

namespace orv_lc::test {

std::vector<uint8_t> digest_of(const EVP_MD* md, const std::vector<uint8_t>& msg) {
  EVP_MD_CTX ctx;
  evp_md_ctx_zero_init(&ctx);
  std::vector<uint8_t> out(evp_md_output_size(md));
  unsigned int len = 0;
  if (!ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, md, nullptr) ||
      !digest_update(&ctx, msg.data(), msg.size()) ||
      !digest_final_and_cleanup(&ctx, out.data(), &len)) {
    return {};
  }
  out.resize(len);
  return out;
}

bool cpu_can_run(const std::string& kernel) {
  unsigned a, b, c, d;
  if (kernel == "nohw") return true;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = (c >> 9) & 1;
  bool os_ymm = false;
  if ((c >> 27) & 1) {  // OSXSAVE: the OS reports which register state it saves
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Bits 1 and 2 of XCR0 cover the XMM and YMM registers. Unless the OS has enabled both, AVX
    // instructions fault even on a processor that has them.
    os_ymm = (lo & 6) == 6;
  }
  bool avx = ((c >> 28) & 1) && os_ymm;
  unsigned b7 = 0, c7 = 0;
  if (__get_cpuid_max(0, nullptr) >= 7) __cpuid_count(7, 0, a, b7, c7, d);
  bool bmi1 = (b7 >> 3) & 1, avx2 = ((b7 >> 5) & 1) && os_ymm, bmi2 = (b7 >> 8) & 1;
  bool sha = (b7 >> 29) & 1;
  if (kernel == "ssse3") return ssse3;
  if (kernel == "avx") return ssse3 && avx;
  if (kernel == "avx2") return ssse3 && avx2 && bmi1 && bmi2;
  if (kernel == "shani") return ssse3 && sha;
  return false;
}

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t len) {
  std::vector<uint8_t> v(len);
  for (auto& x : v) x = static_cast<uint8_t>(rng());
  return v;
}

std::vector<size_t> random_split(std::mt19937_64& rng, size_t len) {
  std::vector<size_t> pieces;
  while (len > 0) {
    size_t n = std::uniform_int_distribution<size_t>(0, std::min<size_t>(len, 300))(rng);
    // With 1000 bytes left and n = 120, the long run would be 1200 and is capped at 1000, so the
    // pieces still add up to len.
    if (rng() % 8 == 0) n = std::min<size_t>(len, n * 10);  // now and then a long run of blocks
    pieces.push_back(n);
    len -= n;
  }
  return pieces;
}

}  // namespace orv_lc::test
