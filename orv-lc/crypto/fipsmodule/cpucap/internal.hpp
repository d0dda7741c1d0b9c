// Filling the CPU capability words and applying the OPENSSL_ia32cap override.
#pragma once

#include <cstdint>

namespace orv_lc {

// Raw CPUID/XGETBV readings the words are computed from (separate so that the rules can be tested
// with any processor's values).
struct CpuidReadings {
  uint32_t max_leaf;  // CPUID.0:EAX
  uint32_t vendor_ebx, vendor_edx, vendor_ecx;
  uint32_t leaf1_eax, leaf1_ecx, leaf1_edx;
  uint32_t leaf7_ebx, leaf7_ecx;  // ignored when max_leaf < 7
  uint64_t xcr0;                  // XGETBV(0); only consulted when OSXSAVE is set
};

// Reads this processor.
CpuidReadings cpu_read_cpuid();
// The four words for the readings, before any override.
void cpu_capability_compute(const CpuidReadings& in, uint32_t out[4]);
// Applies one part of an override text to a pair of words (first word in the low half).
// `first_word` is 0 for the pair 0/1 and 2 for 2/3. A request for bits the pair lacks prints the
// fatal message and aborts.
void cpu_capability_override(uint32_t* pair, const char* text, int first_word);
// Applies a whole OPENSSL_ia32cap text to the four words.
void cpu_capability_apply_env(uint32_t words[4], const char* text);
// The load-time constructor (registered to run before main).
void cpu_capability_setup();

}  // namespace orv_lc
