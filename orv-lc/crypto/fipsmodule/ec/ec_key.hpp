// The EC key record.
#pragma once

#include "fipsmodule/ec/internal.hpp"
#include "internal/ex_data.hpp"

namespace orv_lc {

// Holds one EC key; it owns the group, public point and private scalar, any of which may be null.
struct EC_KEY {
  EC_GROUP* group;
  EC_POINT* pub_key;
  EC_PRIVATE_SCALAR* priv_key;
  uint32_t encoding_flags;
  uint32_t conversion_form;
  RefCount references;
  const EC_KEY_METHOD* method;
  int32_t explicit_parameters;
  CRYPTO_EX_DATA ex_data;
};

}  // namespace orv_lc
