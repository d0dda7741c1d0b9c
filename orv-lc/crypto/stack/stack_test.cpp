/*
 * Tests the pointer stack's growth, insertion by position, refusal at the count limit and element
 * ownership. Most cases store small integers cast to pointers, which are compared and never
 * dereferenced; the ownership test uses real allocations. Append and insert give back the new
 * count, or 0 when they refuse, so the tests check that value along with the contents.
 */
#include <gtest/gtest.h>

#include <vector>

#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "internal/stack.hpp"

namespace orv_lc {
namespace {

std::vector<void*> contents(const STACK* s) {
  std::vector<void*> out;
  for (size_t i = 0; i < stack_count(s); ++i) out.push_back(stack_value(s, i));
  return out;
}

void* p(uintptr_t n) { return reinterpret_cast<void*>(n); }

// Growth comes one element early: at capacity 4 the fourth append would still fit, yet it doubles
// the array to 8.
TEST(Stack, GrowsOnTheFourthInsertion) {
  STACK* s = stack_create();
  ASSERT_NE(s, nullptr);
  for (uintptr_t i = 1; i <= 3; ++i) EXPECT_EQ(stack_append(s, p(i)), i);
  EXPECT_EQ(s->capacity, 4u);
  EXPECT_EQ(stack_append(s, p(4)), 4u);
  EXPECT_EQ(s->capacity, 8u);
  EXPECT_EQ(contents(s), (std::vector<void*>{p(1), p(2), p(3), p(4)}));
  stack_free(s);
}

TEST(Stack, InsertPositions) {
  struct Case {
    size_t position;
    std::vector<void*> expected;
  };
  const Case cases[] = {
      {0, {p(9), p(1), p(2), p(3)}},
      {1, {p(1), p(9), p(2), p(3)}},
      {3, {p(1), p(2), p(3), p(9)}},
      {100, {p(1), p(2), p(3), p(9)}},
  };
  for (const Case& c : cases) {
    STACK* s = stack_create();
    for (uintptr_t i = 1; i <= 3; ++i) stack_append(s, p(i));
    // Set by hand so that the check below proves insertion clears it.
    s->sorted = 1;
    EXPECT_EQ(stack_insert(s, p(9), c.position), 4u);
    EXPECT_EQ(contents(s), c.expected) << c.position;
    EXPECT_EQ(s->sorted, 0u);
    EXPECT_EQ(stack_value(s, 4), nullptr);
    stack_free(s);
  }
  EXPECT_EQ(stack_count(nullptr), 0u);
  EXPECT_EQ(stack_value(nullptr, 0), nullptr);
  EXPECT_EQ(stack_insert(nullptr, p(1), 0), 0u);
}

TEST(Stack, CountLimitIsRefusedBeforeTouchingTheArray) {
  // No array stands behind these figures, so an append that went on to store its element would
  // write through a null pointer.
  STACK fake{};
  fake.count = 0x7fffffff;
  fake.capacity = 0x80000000;
  err_clear_queue();
  EXPECT_EQ(stack_append(&fake, p(1)), 0u);
  EXPECT_EQ(err_peek_newest_code(), err_pack(14, 69));
  err_clear_queue();
}

TEST(Stack, DuplicateIsShallowAndPopFreeReleasesElements) {
  STACK* s = stack_create();
  // Indices 0, 3, 6 and 9 hold null and the other six hold allocations, so the release has to cope
  // with both.
  for (int i = 0; i < 10; ++i) stack_append(s, i % 3 ? mem_alloc(8) : nullptr);
  STACK* copy = stack_duplicate(s);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(contents(copy), contents(s));
  stack_free(copy);             // elements stay with s
  stack_pop_free(s, mem_free);  // LSan: every non-null element released
}

}  // namespace
}  // namespace orv_lc
