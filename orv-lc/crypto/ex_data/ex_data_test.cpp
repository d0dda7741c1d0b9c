/*
 * Tests the ex-data lists: initialising one, looking up a slot, and releasing the list through a
 * class's registered callbacks. The release test builds the class and list by hand, and its free
 * callback appends each call it receives to a global log. That log is cleared just before the
 * release and then compared with the expected order, indexes and values.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/ex_data.hpp"
#include "internal/mem.hpp"

namespace orv_lc {
namespace {

struct Call {
  void* object;
  void* value;
  int index;
  long argl;
};
std::vector<Call> g_calls;

void record_free(void* parent, void* pointer, CRYPTO_EX_DATA*, int index, long argl, void*) {
  g_calls.push_back({parent, pointer, index, argl});
}

TEST(ExData, EmptyListsAndTheKeyClasses) {
  CRYPTO_EX_DATA list;
  // A non-null junk pointer, so the null check below proves that ex_data_init overwrote the field.
  list.sk = reinterpret_cast<STACK*>(0x1);
  ex_data_init(&list);
  EXPECT_EQ(list.sk, nullptr);
  EXPECT_EQ(ex_data_get(&list, 0), nullptr);
  int object;
  for (CRYPTO_EX_DATA_CLASS* c :
       {&g_ex_data_class_rsa, &g_ex_data_class_dsa, &g_ex_data_class_ec_key}) {
    ex_data_free(c, &object, &list);  // empty list: nothing to do
    EXPECT_EQ(list.sk, nullptr);
  }
}

TEST(ExData, ReleaseRunsCallbacksInOrderWithReservedOffset) {
  CRYPTO_EX_DATA_CLASS ex_class = ORV_LC_EX_DATA_CLASS_INIT;
  // With one reserved slot, callback i is given index i + 1: the first gets slot 1 (b), the second
  // has no free function, and the third gets slot 3, beyond the three values.
  ex_class.num_reserved = 1;
  ex_class.meth = stack_create();
  CRYPTO_EX_DATA_FUNCS first{10, nullptr, record_free}, skipped{20, nullptr, nullptr},
      third{30, nullptr, record_free};
  stack_append(ex_class.meth, &first);
  stack_append(ex_class.meth, &skipped);
  stack_append(ex_class.meth, &third);

  int object, a, b, c;
  CRYPTO_EX_DATA list;
  ex_data_init(&list);
  list.sk = stack_create();
  for (int* p : {&a, &b, &c}) stack_append(list.sk, p);
  EXPECT_EQ(ex_data_get(&list, -1), nullptr);
  EXPECT_EQ(ex_data_get(&list, 3), nullptr);

  g_calls.clear();
  ex_data_free(&ex_class, &object, &list);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].object, &object);
  EXPECT_EQ(g_calls[0].index, 1);
  EXPECT_EQ(g_calls[0].value, &b);
  EXPECT_EQ(g_calls[0].argl, 10);
  EXPECT_EQ(g_calls[1].index, 3);
  EXPECT_EQ(g_calls[1].value, nullptr);  // past the end of the list
  EXPECT_EQ(list.sk, nullptr);           // the list's stack was freed (LSan)
  stack_free(ex_class.meth);
}

}  // namespace
}  // namespace orv_lc
