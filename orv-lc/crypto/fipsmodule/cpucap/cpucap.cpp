// CPU capability words: filled once at load time from CPUID and XGETBV, then read-only.
#include <cpuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fipsmodule/cpucap/internal.hpp"
#include "internal/base.hpp"

extern "C" {
ORV_LC_HIDDEN uint32_t ORV_LC_SYMBOL(cpu_capability_words)[4] = {0, 0, 0, 0};
}

namespace orv_lc {
namespace {

constexpr uint32_t kIntel[3] = {0x756e6547, 0x49656e69, 0x6c65746e};  // "Genu" "ineI" "ntel"
constexpr uint32_t kAmd[3] = {0x68747541, 0x69746e65, 0x444d4163};    // "Auth" "enti" "cAMD"

constexpr uint32_t bit(int n) { return uint32_t{1} << n; }

constexpr uint32_t kVendorIntelBit = bit(30);  // word 0: set by us to mark an Intel processor

}  // namespace

CpuidReadings cpu_read_cpuid() {
  CpuidReadings r{};
  uint32_t a, b, c, d;
  __cpuid(0, a, b, c, d);
  r.max_leaf = a;
  r.vendor_ebx = b;
  r.vendor_edx = d;
  r.vendor_ecx = c;
  if (r.max_leaf >= 7) {
    __cpuid_count(7, 0, a, b, c, d);
    r.leaf7_ebx = b;
    r.leaf7_ecx = c;
  }
  __cpuid(1, a, b, c, d);
  r.leaf1_eax = a;
  r.leaf1_ecx = c;
  r.leaf1_edx = d;
  if (r.leaf1_ecx & bit(27)) {  // OSXSAVE: XGETBV is available
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    r.xcr0 = (uint64_t{hi} << 32) | lo;
  }
  return r;
}

void cpu_capability_compute(const CpuidReadings& in, uint32_t out[4]) {
  const bool intel =
      in.vendor_ebx == kIntel[0] && in.vendor_edx == kIntel[1] && in.vendor_ecx == kIntel[2];
  const bool amd = in.vendor_ebx == kAmd[0] && in.vendor_edx == kAmd[1] && in.vendor_ecx == kAmd[2];

  uint32_t w2 = 0, w3 = 0;
  if (in.max_leaf >= 7) {
    w2 = in.leaf7_ebx;
    w3 = in.leaf7_ecx;
  }
  uint32_t w0 = in.leaf1_edx;
  uint32_t w1 = in.leaf1_ecx;

  if (amd) {
    // RDRAND misbehaves on AMD processors before family 0x18.
    const uint32_t base_family = (in.leaf1_eax >> 8) & 0xf;
    const uint32_t ext_family = (in.leaf1_eax >> 20) & 0xff;
    if (!(base_family == 0xf && ext_family >= 9)) w1 &= ~bit(30);
  }

  w0 &= ~bit(20);
  w0 |= bit(28);
  if (intel) {
    w0 |= kVendorIntelBit;
  } else {
    w0 &= ~kVendorIntelBit;
  }

  if (intel) {
    // Two many-core models whose XSAVE is unreliable.
    const uint32_t model = in.leaf1_eax & 0x0fff0ff0;
    if (model == 0x00050670 || model == 0x00080650) w1 &= ~bit(26);
  }

  const uint64_t xcr0 = (w1 & bit(27)) ? in.xcr0 : 0;
  if ((xcr0 & 6) != 6) {
    // No XMM/YMM state from the OS: no XOP, FMA, AVX, AVX2 or AVX-512.
    w1 &= 0xefffe7ff;
    w2 &= 0x3fdeffdf;
  } else {
    w1 &= ~bit(11);
  }
  if ((xcr0 & 0xe6) != 0xe6) w2 &= ~bit(16);  // no opmask/ZMM state: no AVX512F
  if (!(w1 & bit(26))) w2 &= ~bit(19);        // ADX needs XSAVE

  out[0] = w0;
  out[1] = w1;
  out[2] = w2;
  out[3] = w3;
}

void cpu_capability_override(uint32_t* pair, const char* text, int first_word) {
  const char op = text[0];
  if (op == '~' || op == '|') ++text;
  unsigned long value;
  int read;
  if (text[0] == '0' && text[1] == 'x') {
    read = std::sscanf(text + 2, "%lx", &value);
  } else {
    read = std::sscanf(text, "%lu", &value);
  }
  if (read != 1) return;

  const uint64_t current = (uint64_t{pair[1]} << 32) | pair[0];
  uint64_t result;
  if (op == '~') {
    result = current & ~uint64_t{value};
  } else {
    // Only features the processor has may be requested; the Intel mark we set ourselves is exempt,
    // and only in word 0 (bit 30 of word 2 is AVX512BW, a real feature).
    uint64_t missing = uint64_t{value} & ~current;
    if (first_word == 0) missing &= ~uint64_t{kVendorIntelBit};
    if (missing != 0) {
      std::fprintf(stderr,
                   "Fatal Error: HW capability found: 0x%02X 0x%02X, but HW capability requested: "
                   "0x%02X 0x%02X.\n",
                   pair[0], pair[1], static_cast<uint32_t>(value),
                   static_cast<uint32_t>(value >> 32));
      std::abort();
    }
    result = op == '|' ? current | value : value;
  }
  pair[0] = static_cast<uint32_t>(result);
  pair[1] = static_cast<uint32_t>(result >> 32);
}

void cpu_capability_apply_env(uint32_t words[4], const char* text) {
  cpu_capability_override(&words[0], text, 0);
  if (const char* colon = std::strchr(text, ':')) cpu_capability_override(&words[2], colon + 1, 2);
}

__attribute__((constructor)) void cpu_capability_setup() {
  uint32_t* words = ORV_LC_SYMBOL(cpu_capability_words);
  cpu_capability_compute(cpu_read_cpuid(), words);
  if (const char* text = std::getenv("OPENSSL_ia32cap")) cpu_capability_apply_env(words, text);
}

}  // namespace orv_lc
