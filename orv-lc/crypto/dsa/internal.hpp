// The DSA records.
#pragma once

#include "fipsmodule/bn/internal.hpp"
#include "internal/ex_data.hpp"
#include "internal/thread.hpp"
#include "orv_lc/dsa.h"

namespace orv_lc {

struct DSA {
  BN_VALUE* p;
  BN_VALUE* q;
  BN_VALUE* g;
  BN_VALUE* pub_key;
  BN_VALUE* priv_key;
  RwLock lock;  // guards the lazy creation of the two Montgomery contexts
  BN_MONT_PARAMS* mont_p;
  BN_MONT_PARAMS* mont_q;
  RefCount references;
  CRYPTO_EX_DATA ex_data;
};

struct DSA_SIGNATURE {
  BN_VALUE* r;
  BN_VALUE* s;
};

}  // namespace orv_lc
