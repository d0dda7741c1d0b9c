// Library memory and byte helpers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "orv_lc/mem.h"

namespace orv_lc {

inline void* mem_alloc(size_t length) { return ORV_LC_SYMBOL(OPENSSL_malloc)(length); }
inline void* mem_realloc(void* block, size_t length) {
  return ORV_LC_SYMBOL(OPENSSL_realloc)(block, length);
}
inline void mem_free(void* block) { ORV_LC_SYMBOL(OPENSSL_free)(block); }

// Allocates and zero-fills; NULL on failure.
void* mem_alloc_zeroed(size_t length);
// Zeroed block of count * size bytes; a product that overflows fails with error (14, 69).
void* mem_alloc_array_zeroed(size_t count, size_t size);
// New block holding a copy of the bytes; a length of 0 returns NULL without an error.
void* mem_duplicate(const void* source, size_t length);

// Writes zeros over the range in a way the compiler cannot drop; NULL or 0 does nothing.
void mem_wipe(void* pointer, size_t length);
// 0 when the ranges are equal, else 1..255; the running time depends only on the length.
int ct_bytes_differ(const void* a, const void* b, size_t length);

size_t string_length_bounded(const char* string, size_t limit);
int char_is_decimal_digit(int c);
int char_is_hex_digit(int c);
// 1 with the digit's value in *out for a hexadecimal digit of either case; 0 otherwise.
int hex_digit_value(uint8_t* out, int c);
// Decodes an even-length hexadecimal text (at most 32766 characters) into a new library block.
uint8_t* hex_string_to_bytes(const char* string, size_t* out_length);
// Formats into a new string (C allocator when `use_system_allocator`, else the library's);
// returns the length, or -1 with *out = NULL and errno = ENOMEM.
int format_to_new_string(char** out, const char* format, va_list args, bool use_system_allocator);

// Names some callers use for the same helpers.
inline int err_vasprintf(char** out, const char* format, va_list args, bool use_system_allocator) {
  return format_to_new_string(out, format, args, use_system_allocator);
}
inline int is_decimal_digit(int c) { return char_is_decimal_digit(c); }
inline int is_hex_digit(int c) { return char_is_hex_digit(c); }

// Deleter for std::unique_ptr over library blocks.
struct MemFree {
  void operator()(void* p) const { mem_free(p); }
};

}  // namespace orv_lc
