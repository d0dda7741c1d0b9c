// The three ML-DSA sets as a table of entry points, for the tests of the scheme and its key layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fipsmodule/mldsa/internal.hpp"

namespace orv_lc::mldsa_test {

using Bytes = std::vector<uint8_t>;

// Bundles one parameter set's numbers and entry points, so a test can loop over kMldsaEntries and
// call the 44, 65 and 87 functions through identically typed pointers. The size helpers locate the
// parts of a signature, which run ctilde, z, hints.
struct MldsaEntry {
  const char* name;  // "44", "65", "87"
  int nid;
  const MLDSA_SIZES* sizes;
  unsigned k, l, eta, omega, ctilde_bytes;
  int32_t z_max;  // largest accepted |z| coefficient: gamma1 - beta - 1
  void (*keygen)(uint8_t*, uint8_t*, const uint8_t*);
  int (*public_from_private)(uint8_t*, const uint8_t*);
  int (*sign_internal)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t,
                       const uint8_t*, const uint8_t*, int);
  int (*sign)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
  int (*verify_internal)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t,
                         const uint8_t*, int);
  int (*verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t,
                const uint8_t*);
  int (*method_keygen)(uint8_t*, uint8_t*, uint8_t*);

  std::string file(const char* kind) const {
    return std::string("mldsa_") + name + "_" + kind + ".json";
  }
  // 256 coefficients take 576 bytes at 18 bits and 640 at 20 bits. Only "44" begins with a 4, so
  // the first character settles it.
  size_t z_bytes() const { return name[0] == '4' ? 576 : 640; }
  // For "65" this is 48 + 5 * 640 = 3248, the first byte after ctilde and the l packed z
  // polynomials.
  size_t hint_offset() const { return ctilde_bytes + l * z_bytes(); }
};

inline void PrintTo(const MldsaEntry& e, std::ostream* os) { *os << "ML-DSA-" << e.name; }

// Initialisers are positional, and swapping neighbours of one type, such as k and l, still
// compiles. For "44", z_max is 131072 - 78 - 1 = 130993.
inline const MldsaEntry kMldsaEntries[] = {
    {"44", 994, &kMldsa44Sizes, 4, 4, 2, 80, 32, 130993, mldsa44_keygen_from_seed_internal,
     mldsa44_public_from_private, mldsa44_sign_internal, mldsa44_sign, mldsa44_verify_internal,
     mldsa44_verify, mldsa44_method_keygen},
    {"65", 995, &kMldsa65Sizes, 6, 5, 4, 55, 48, 524091, mldsa65_keygen_from_seed_internal,
     mldsa65_public_from_private, mldsa65_sign_internal, mldsa65_sign, mldsa65_verify_internal,
     mldsa65_verify, mldsa65_method_keygen},
    {"87", 996, &kMldsa87Sizes, 8, 7, 2, 75, 64, 524167, mldsa87_keygen_from_seed_internal,
     mldsa87_public_from_private, mldsa87_sign_internal, mldsa87_sign, mldsa87_verify_internal,
     mldsa87_verify, mldsa87_method_keygen},
};

}  // namespace orv_lc::mldsa_test
