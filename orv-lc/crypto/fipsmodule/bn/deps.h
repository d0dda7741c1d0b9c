// What the big-number code uses of the library's foundation (allocator, wiping, once-init,
// error queue, capability words), under one roof so the big-number sources stay independent of
// where the foundation keeps them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv_lc::bn_deps {

void* alloc(size_t len);                        // library allocator; pushes 14/65 on failure
void* alloc_array_zeroed(size_t count, size_t size);  // 14/69 when count*size overflows
void* realloc_block(void* p, size_t len);
void free_block(void* p);                       // wipes before release
void wipe(void* p, size_t len);                 // not optimised away
void push_error(int library, int reason, const char* file, int line);
uint32_t cpu_word(int index);                   // capability word 0..3
void run_once(void* once_flag, void (*fn)());

}  // namespace orv_lc::bn_deps
