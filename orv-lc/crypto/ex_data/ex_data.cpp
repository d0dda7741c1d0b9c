// Extra-data lists: release runs every registered release callback, outside the class lock.
#include <climits>

#include "internal/base.hpp"
#include "internal/ex_data.hpp"

namespace orv_lc {

// Holds the extra-data classes for RSA, DSA and EC keys, and reads and releases the value lists
// attached to such objects. Each class has its own lock and callback list, while each object's
// list holds just the values, found by index.
CRYPTO_EX_DATA_CLASS g_ex_data_class_rsa = ORV_LC_EX_DATA_CLASS_INIT;
CRYPTO_EX_DATA_CLASS g_ex_data_class_dsa = ORV_LC_EX_DATA_CLASS_INIT;
CRYPTO_EX_DATA_CLASS g_ex_data_class_ec_key = ORV_LC_EX_DATA_CLASS_INIT;

void ex_data_init(CRYPTO_EX_DATA* list) { list->sk = nullptr; }

void* ex_data_get(const CRYPTO_EX_DATA* list, int index) {
  // A negative index has to be caught before the cast, which would turn it into a huge size_t.
  if (index < 0 || list->sk == nullptr) return nullptr;
  return stack_value(list->sk, static_cast<size_t>(index));
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" void ORV_LC_SYMBOL(CRYPTO_free_ex_data)(CRYPTO_EX_DATA_CLASS* ex_data_class,
                                                   void* object, CRYPTO_EX_DATA* list) {
  if (list->sk == nullptr) return;

  // Copy the callbacks under the lock; they run without it.
  STACK* callbacks = nullptr;
  static_lock_read(&ex_data_class->lock);
  if (stack_count(ex_data_class->meth) > 0) {
    callbacks = stack_duplicate(ex_data_class->meth);
    if (callbacks == nullptr) {
      static_lock_unlock_read(&ex_data_class->lock);
      return;
    }
  }
  static_lock_unlock_read(&ex_data_class->lock);

  const size_t count = stack_count(callbacks);
  // Keeps the index computed below within the range of int.
  ORV_LC_ASSERT(count <= static_cast<size_t>(INT_MAX - ex_data_class->num_reserved));
  for (size_t i = 0; i < count; ++i) {
    auto* funcs = static_cast<CRYPTO_EX_DATA_FUNCS*>(stack_value(callbacks, i));
    if (funcs->free_func == nullptr) continue;
    // Registered callbacks are numbered after the reserved slots: with one reserved slot, callback
    // 0 belongs to index 1.
    const int index = static_cast<int>(i) + ex_data_class->num_reserved;
    funcs->free_func(object, ex_data_get(list, index), list, index, funcs->argl, funcs->argp);
  }
  stack_free(callbacks);
  // The values are freed only after the loop, because the callbacks read them and receive the list
  // itself.
  stack_free(list->sk);
  list->sk = nullptr;
}
