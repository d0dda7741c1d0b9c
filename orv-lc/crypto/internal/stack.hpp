// Growable stack of untyped pointers (library allocator). The stack does not own its elements
// unless it is freed with stack_pop_free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv_lc {

using StackComparator = int (*)(const void* const* a, const void* const* b);

struct STACK {
  uint64_t count;
  void** data;
  uint32_t sorted;
  uint64_t capacity;
  StackComparator comparator;
};

// Empty stack with capacity 4, or NULL.
STACK* stack_create();
STACK* stack_create_sized(StackComparator comparator);
size_t stack_count(const STACK* stack);
// The element at `index`, or NULL for a NULL stack or an index at or beyond the count.
void* stack_value(const STACK* stack, size_t index);
// Inserts at `position` (appends when position >= count); returns the new count, or 0 on failure.
size_t stack_insert(STACK* stack, void* element, size_t position);
size_t stack_append(STACK* stack, void* element);
// Frees the array and the stack, not the elements.
void stack_free(STACK* stack);
// Calls call(free_function, element) for every non-NULL element in order, then frees the stack.
using StackFreeFunction = void (*)(void*);
using StackCallFunction = void (*)(StackFreeFunction, void*);
void stack_pop_free(STACK* stack, StackCallFunction call, StackFreeFunction free_function);
// Releases every non-NULL element with `free_function`, then the stack.
void stack_pop_free(STACK* stack, StackFreeFunction free_function);
// Shallow copy (same element pointers), or NULL.
STACK* stack_duplicate(const STACK* stack);

}  // namespace orv_lc
