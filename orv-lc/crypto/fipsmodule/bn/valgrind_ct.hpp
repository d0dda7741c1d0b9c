// Constant-time checking under valgrind memcheck: tests mark secrets undefined, so any branch or
// address that depends on them is reported. Facts that are public by design (a validated input,
// whether an inverse exists, a broken invariant) are declassified before the code branches on
// them. Outside valgrind these are a handful of no-op instructions.
#pragma once

#include <cstddef>

#include "fipsmodule/bn/internal.hpp"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define ORV_LC_HAVE_VALGRIND 1
#endif

namespace orv_lc {

inline void bn_declassify(const void* p, size_t len) {
#ifdef ORV_LC_HAVE_VALGRIND
  VALGRIND_MAKE_MEM_DEFINED(p, len);
#else
  (void)p;
  (void)len;
#endif
}

}  // namespace orv_lc

#define bn_declassify_assert(cond)                    \
  do {                                                \
    int bn_ok_ = static_cast<int>(cond);              \
    ::orv_lc::bn_declassify(&bn_ok_, sizeof(bn_ok_)); \
    BN_ASSERT(bn_ok_);                                \
  } while (0)
