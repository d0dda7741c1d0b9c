// Growable pointer stack.
#include "internal/stack.hpp"

#include <cstring>

#include "internal/base.hpp"
#include "internal/mem.hpp"

namespace orv_lc {
namespace {
constexpr uint64_t kInitialCapacity = 4;
// The count is handed out as an int by some callers, so it stays below 2^31 - 1.
constexpr uint64_t kMaxCount = 0x7fffffff;
}  // namespace

// The argument sets the comparator, not a size; the array starts with room for kInitialCapacity
// pointers.
STACK* stack_create_sized(StackComparator comparator) {
  auto* stack = static_cast<STACK*>(mem_alloc_zeroed(sizeof(STACK)));
  if (stack == nullptr) return nullptr;
  stack->data = static_cast<void**>(mem_alloc_array_zeroed(kInitialCapacity, sizeof(void*)));
  if (stack->data == nullptr) {
    mem_free(stack);
    return nullptr;
  }
  stack->capacity = kInitialCapacity;
  stack->comparator = comparator;
  return stack;
}

STACK* stack_create() { return stack_create_sized(nullptr); }

size_t stack_count(const STACK* stack) { return stack == nullptr ? 0 : stack->count; }

// A null stack or an index past the end gives null, which looks the same as a stored null element.
void* stack_value(const STACK* stack, size_t index) {
  if (stack == nullptr || index >= stack->count) return nullptr;
  return stack->data[index];
}

// Returns the new count, so 0 can only mean failure, and the stack's contents are then unchanged.
// A position beyond the end appends.
size_t stack_insert(STACK* stack, void* element, size_t position) {
  if (stack == nullptr) return 0;
  if (stack->count >= kMaxCount) {
    err_push_error(err_lib::kGeneral, err_reason::kOverflow, "orv-lc/crypto/stack/stack", __LINE__);
    return 0;
  }
  // Grows one slot early: with capacity 4 and count 3, the array doubles to 8 before the fourth
  // element goes in.
  if (stack->count + 1 >= stack->capacity) {
    uint64_t capacity = stack->capacity * 2;
    // If doubling wrapped around, grow by a single slot instead.
    if (capacity / 2 != stack->capacity) capacity = stack->capacity + 1;
    size_t bytes;
    if (__builtin_mul_overflow(capacity, sizeof(void*), &bytes)) return 0;
    // The result is held separately so that the old array stays attached if the reallocation
    // fails.
    auto* data = static_cast<void**>(mem_realloc(stack->data, bytes));
    if (data == nullptr) return 0;
    stack->data = data;
    stack->capacity = capacity;
  }
  if (position < stack->count) {
    // The ranges overlap, so memmove is required.
    std::memmove(&stack->data[position + 1], &stack->data[position],
                 sizeof(void*) * (stack->count - position));
    stack->data[position] = element;
  } else {
    stack->data[stack->count] = element;
  }
  stack->count++;
  // The new element may break the order, so the sorted mark is dropped.
  stack->sorted = 0;
  return stack->count;
}

size_t stack_append(STACK* stack, void* element) {
  return stack_insert(stack, element, stack_count(stack));
}

// Frees the array but not the elements, which remain the caller's.
void stack_free(STACK* stack) {
  if (stack == nullptr) return;
  mem_free(stack->data);
  mem_free(stack);
}

// Null elements are skipped. The call argument invokes free_function, letting a caller adapt its
// type.
void stack_pop_free(STACK* stack, StackCallFunction call, StackFreeFunction free_function) {
  if (stack == nullptr) return;
  for (size_t i = 0; i < stack->count; ++i) {
    if (stack->data[i] != nullptr) call(free_function, stack->data[i]);
  }
  stack_free(stack);
}

void stack_pop_free(STACK* stack, StackFreeFunction free_function) {
  stack_pop_free(
      stack, [](StackFreeFunction f, void* element) { f(element); }, free_function);
}

// Copies the pointers, not what they point to, so freeing the elements through both stacks would
// free them twice.
STACK* stack_duplicate(const STACK* stack) {
  if (stack == nullptr) return nullptr;
  auto* copy = static_cast<STACK*>(mem_alloc_zeroed(sizeof(STACK)));
  if (copy == nullptr) return nullptr;
  copy->data = static_cast<void**>(mem_duplicate(stack->data, sizeof(void*) * stack->capacity));
  if (copy->data == nullptr) {
    mem_free(copy);
    return nullptr;
  }
  copy->count = stack->count;
  copy->sorted = stack->sorted;
  copy->capacity = stack->capacity;
  copy->comparator = stack->comparator;
  return copy;
}

}  // namespace orv_lc
