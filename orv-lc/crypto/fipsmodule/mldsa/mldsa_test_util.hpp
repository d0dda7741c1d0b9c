// The three ML-DSA sets as a table of entry points, for the tests of the scheme and its key layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fipsmodule/mldsa/internal.hpp"

namespace orv_lc::mldsa_test {

using Bytes = std::vector<uint8_t>;

struct MldsaEntry {
  const char* name;  // "44", "65", "87"
  int nid;
  const MLDSA_SIZES* sizes;
  unsigned k, l, omega, ctilde_bytes;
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

  std::string file(const char* kind) const {
    return std::string("mldsa_") + name + "_" + kind + ".json";
  }
  size_t z_bytes() const { return name[0] == '4' ? 576 : 640; }
  size_t hint_offset() const { return ctilde_bytes + l * z_bytes(); }
};

#define ORV_LC_MLDSA_ENTRY(N, NID, K, L, OMEGA, CT, ZMAX)                                    \
  MldsaEntry {                                                                               \
#N, NID, &kMldsa##N##Sizes, K, L, OMEGA, CT, ZMAX, mldsa##N##_keygen_from_seed_internal, \
        mldsa##N##_public_from_private, mldsa##N##_sign_internal, mldsa##N##_sign,           \
        mldsa##N##_verify_internal, mldsa##N##_verify                                        \
  }

inline const MldsaEntry kMldsaEntries[] = {
    ORV_LC_MLDSA_ENTRY(44, 994, 4, 4, 80, 32, 130993),
    ORV_LC_MLDSA_ENTRY(65, 995, 6, 5, 55, 48, 524091),
    ORV_LC_MLDSA_ENTRY(87, 996, 8, 7, 75, 64, 524167),
};

#undef ORV_LC_MLDSA_ENTRY

}  // namespace orv_lc::mldsa_test
