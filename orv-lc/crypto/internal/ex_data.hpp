// Extra-data lists and classes. One process-wide class per key type; nothing in the library
// registers callbacks or stores values, but releasing a key releases its list through its class.
#pragma once

#include <cstdint>

#include "internal/stack.hpp"
#include "internal/thread.hpp"
#include "orv_lc/ex_data.h"

using CRYPTO_EX_free = void(void* parent, void* pointer, CRYPTO_EX_DATA* list, int index, long argl,
                            void* argp);

// An object's list: NULL while empty.
struct orv_lc_crypto_ex_data_st {
  orv_lc::STACK* sk;
};

struct CRYPTO_EX_DATA_FUNCS {
  long argl;
  void* argp;
  CRYPTO_EX_free* free_func;
};

struct orv_lc_ex_data_class_st {
  orv_lc::StaticLock lock;
  orv_lc::STACK* meth;  // of CRYPTO_EX_DATA_FUNCS*, in registration order
  uint8_t num_reserved;
};

#define ORV_LC_EX_DATA_CLASS_INIT \
  { ORV_LC_STATIC_LOCK_INIT, nullptr, 0 }

namespace orv_lc {

extern CRYPTO_EX_DATA_CLASS g_ex_data_class_rsa;
extern CRYPTO_EX_DATA_CLASS g_ex_data_class_dsa;
extern CRYPTO_EX_DATA_CLASS g_ex_data_class_ec_key;

void ex_data_init(CRYPTO_EX_DATA* list);
// The value at `index`, or NULL for a negative index, an empty list or an index past the end.
void* ex_data_get(const CRYPTO_EX_DATA* list, int index);
inline void ex_data_free(CRYPTO_EX_DATA_CLASS* ex_data_class, void* object, CRYPTO_EX_DATA* list) {
  ORV_LC_SYMBOL(CRYPTO_free_ex_data)(ex_data_class, object, list);
}

}  // namespace orv_lc
