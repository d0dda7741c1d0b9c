// The library allocator and byte helpers.
//
// Each default-allocator block is [8-byte length][caller's bytes]; the length lets free wipe the whole
// allocation before it goes back to the C library, so secrets never linger in freed memory.
#include "internal/mem.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/base.hpp"

// Optional hooks a hosting program may define; absent ones resolve to null.
extern "C" {
// A weak function that no one defines has a null address, which is why the code below compares
// these names with nullptr before calling them.
__attribute__((weak)) void* OPENSSL_memory_alloc(size_t size);
__attribute__((weak)) void OPENSSL_memory_free(void* block);
__attribute__((weak)) size_t OPENSSL_memory_get_size(void* block);
__attribute__((weak)) void* OPENSSL_memory_realloc(void* block, size_t size);
// Receives the start of the whole allocation and its full size, prefix included, in place of
// std::free.
__attribute__((weak)) void sdallocx(void* pointer, size_t size, int flags);
}

namespace orv_lc {
namespace {

// Pointers handed to callers sit 8 bytes past what malloc returned, so callers can count on 8-byte
// alignment and no more.
constexpr size_t kPrefix = sizeof(uint64_t);
constexpr char kMemFile[] = "orv-lc/crypto/mem";

[[noreturn]] void hook_assert_failed(const char* expression, unsigned line, const char* function) {
  __assert_fail(expression, kMemFile, line, function);
}

// Unlike assert, this stays active when NDEBUG is defined, because it calls __assert_fail itself.
// A partly defined set of hooks therefore aborts instead of mixing two allocators' blocks.
#define ORV_LC_HOOK_CHECK(condition, function)                            \
  do {                                                                    \
    if (!(condition)) hook_assert_failed(#condition, __LINE__, function); \
  } while (0)

void push_alloc_failure() {
  err_push_error(err_lib::kGeneral, err_reason::kMallocFailure, kMemFile, __LINE__);
}

// A length of 0 still gives a non-null block that must be freed, since the prefix alone takes 8
// bytes. The largest length that passes the check is SIZE_MAX - 8; one more would wrap the sum to
// 0 and malloc would get a tiny size.
void* default_alloc(size_t length) {
  if (length > SIZE_MAX - kPrefix) {
    push_alloc_failure();
    return nullptr;
  }
  auto* raw = static_cast<uint8_t*>(std::malloc(length + kPrefix));
  if (raw == nullptr) {
    push_alloc_failure();
    return nullptr;
  }
  const uint64_t stored = length;
  std::memcpy(raw, &stored, kPrefix);
  return raw + kPrefix;
}

// Valid only for blocks from default_alloc: it reads the 8 bytes in front of the pointer, which a
// hook's block does not have.
size_t default_size(void* block) {
  uint64_t stored;
  std::memcpy(&stored, static_cast<uint8_t*>(block) - kPrefix, kPrefix);
  return static_cast<size_t>(stored);
}

}  // namespace
}  // namespace orv_lc

using namespace orv_lc;

// The allocation hook decides alone whether the default allocator is used, and its block is
// returned without a prefix. Its null for length 0 counts as a valid answer, so no error is pushed
// then.
extern "C" void* ORV_LC_SYMBOL(OPENSSL_malloc)(size_t length) {
  if (OPENSSL_memory_alloc != nullptr) {
    ORV_LC_HOOK_CHECK(OPENSSL_memory_free != NULL, "orv_lc_0_38_0_OPENSSL_malloc");
    ORV_LC_HOOK_CHECK(OPENSSL_memory_get_size != NULL, "orv_lc_0_38_0_OPENSSL_malloc");
    void* block = OPENSSL_memory_alloc(length);
    if (block == nullptr && length != 0) push_alloc_failure();
    return block;
  }
  return default_alloc(length);
}

// A block must be released under the same hooks that allocated it, because only default blocks
// carry the prefix read below.
extern "C" void ORV_LC_SYMBOL(OPENSSL_free)(void* block) {
  if (block == nullptr) return;
  if (OPENSSL_memory_free != nullptr) {
    OPENSSL_memory_free(block);
    return;
  }
  // The size has to be read before the wipe, which clears the stored length along with the
  // caller's bytes.
  const size_t total = default_size(block) + kPrefix;
  void* start = static_cast<uint8_t*>(block) - kPrefix;
  mem_wipe(start, total);
  if (sdallocx != nullptr) {
    sdallocx(start, total, 0);
  } else {
    std::free(start);
  }
}

// Null acts as a plain allocation. Without a realloc hook the contents move to a new block and the
// old one goes through the normal free, so default blocks are wiped on the way.
extern "C" void* ORV_LC_SYMBOL(OPENSSL_realloc)(void* block, size_t length) {
  if (block == nullptr) return ORV_LC_SYMBOL(OPENSSL_malloc)(length);
  if (OPENSSL_memory_realloc != nullptr) {
    ORV_LC_HOOK_CHECK(OPENSSL_memory_alloc != NULL, "orv_lc_0_38_0_OPENSSL_realloc");
    ORV_LC_HOOK_CHECK(OPENSSL_memory_free != NULL, "orv_lc_0_38_0_OPENSSL_realloc");
    ORV_LC_HOOK_CHECK(OPENSSL_memory_get_size != NULL, "orv_lc_0_38_0_OPENSSL_realloc");
    return OPENSSL_memory_realloc(block, length);
  }
  // Never resized in place: a secret must not survive in a region handed back to the C library.
  const size_t old_size =
      OPENSSL_memory_get_size != nullptr ? OPENSSL_memory_get_size(block) : default_size(block);
  void* fresh = ORV_LC_SYMBOL(OPENSSL_malloc)(length);
  // The old block is released only after the copy, so on failure the caller still owns it with its
  // contents unchanged.
  if (fresh == nullptr) return nullptr;
  // Copies the smaller of the two sizes: growing 4 to 64 copies 4 bytes and leaves the other 60
  // uninitialised, while shrinking 64 to 2 copies 2.
  std::memcpy(fresh, block, old_size < length ? old_size : length);
  ORV_LC_SYMBOL(OPENSSL_free)(block);
  return fresh;
}

namespace orv_lc {

void* mem_alloc_zeroed(size_t length) {
  void* block = mem_alloc(length);
  if (block != nullptr && length != 0) std::memset(block, 0, length);
  return block;
}

void* mem_alloc_array_zeroed(size_t count, size_t size) {
  size_t total;
  // A size of 0 skips the check because the product is 0 for whatever count. A count of 2^63 with
  // size 2 gives 2^64, which does not fit, and is refused with kOverflow.
  if (size != 0 && __builtin_mul_overflow(count, size, &total)) {
    err_push_error(err_lib::kGeneral, err_reason::kOverflow, kMemFile, __LINE__);
    return nullptr;
  }
  return mem_alloc_zeroed(count * size);
}

// Length 0 returns null without pushing an error, so a caller that allows empty input must not
// take null alone as a failed allocation.
void* mem_duplicate(const void* source, size_t length) {
  if (length == 0) return nullptr;
  void* block = mem_alloc(length);
  if (block != nullptr) std::memcpy(block, source, length);
  return block;
}

void mem_wipe(void* pointer, size_t length) {
  if (pointer == nullptr || length == 0) return;
  std::memset(pointer, 0, length);
  // The compiler must assume the zeroed memory is read, so the store is never dropped as dead.
  __asm__ __volatile__("" : : "r"(pointer) : "memory");
}

// Returns 0 for equal ranges and a value from 1 to 255 otherwise; the value says nothing about
// order. There is no early exit, so the work depends on the length and not on where the bytes
// differ. Each loop takes up where the wider one stopped.
int ct_bytes_differ(const void* a, const void* b, size_t length) {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    uint64_t x[4], y[4];
    std::memcpy(x, pa + i, 32);
    std::memcpy(y, pb + i, 32);
    acc |= (x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3]);
  }
  for (; i + 16 <= length; i += 16) {
    uint64_t x[2], y[2];
    std::memcpy(x, pa + i, 16);
    std::memcpy(y, pb + i, 16);
    acc |= (x[0] ^ y[0]) | (x[1] ^ y[1]);
  }
  for (; i < length; ++i) acc |= static_cast<uint64_t>(pa[i] ^ pb[i]);
  // Folds all eight bytes into the lowest one, as the final mask would otherwise drop differences
  // higher up. With only bit 63 set, the shifts copy it to bits 31, 15 and 7, and the result is
  // 0x80.
  acc |= acc >> 32;
  acc |= acc >> 16;
  acc |= acc >> 8;
  return static_cast<int>(acc & 0xff);
}

// Tests n against limit before reading, so the string needs no terminator within its first limit
// bytes.
size_t string_length_bounded(const char* string, size_t limit) {
  size_t n = 0;
  while (n < limit && string[n] != '\0') ++n;
  return n;
}

int char_is_decimal_digit(int c) { return c >= '0' && c <= '9'; }

int char_is_hex_digit(int c) {
  return char_is_decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Returns 1 and stores 0 to 15, or returns 0 and leaves *out untouched.
int hex_digit_value(uint8_t* out, int c) {
  if (c >= '0' && c <= '9') {
    *out = static_cast<uint8_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *out = static_cast<uint8_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    *out = static_cast<uint8_t>(c - 'A' + 10);
  } else {
    return 0;
  }
  return 1;
}

// Returns a new buffer for the caller to release with mem_free. Null means a null argument, an odd
// length, a non-hex character or a failed allocation, and *out_length is then not written.
uint8_t* hex_string_to_bytes(const char* string, size_t* out_length) {
  if (string == nullptr || out_length == nullptr) return nullptr;
  // The bound is odd, so a string of 32767 or more characters measures 32767 and fails the parity
  // check instead of being cut short. The longest accepted input is 32766 characters, giving 16383
  // bytes.
  const size_t length = string_length_bounded(string, 0x7fff);
  if (length % 2 != 0) return nullptr;
  auto* bytes = static_cast<uint8_t*>(mem_alloc_zeroed(length / 2));
  if (bytes == nullptr) return nullptr;
  for (size_t i = 0; i < length; i += 2) {
    uint8_t high, low;
    if (!hex_digit_value(&high, string[i]) || !hex_digit_value(&low, string[i + 1])) {
      mem_free(bytes);
      return nullptr;
    }
    bytes[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  *out_length = length / 2;
  return bytes;
}

// Formats into 64 bytes first and a second time only if the text did not fit. The result excludes
// the terminator; the caller releases *out with std::free or mem_free, matching the flag. Every
// failure, a formatting error included, sets *out to null and errno to ENOMEM.
int format_to_new_string(char** out, const char* format, va_list args, bool use_system_allocator) {
  void* (*alloc)(size_t) = use_system_allocator ? std::malloc : mem_alloc;
  void* (*resize)(void*, size_t) = use_system_allocator ? std::realloc : mem_realloc;
  void (*release)(void*) = use_system_allocator ? std::free : mem_free;

  constexpr size_t kFirst = 64;
  char* buffer = static_cast<char*>(alloc(kFirst));
  if (buffer != nullptr) {
    va_list copy;
    // A va_list can be walked only once, so the first pass uses a copy and leaves args for the
    // second.
    va_copy(copy, args);
    const int first = std::vsnprintf(buffer, kFirst, format, copy);
    va_end(copy);
    if (first >= 0 && static_cast<size_t>(first) < kFirst) {
      *out = buffer;
      return first;
    }
    // vsnprintf's result is an int, so first + 1 cannot overflow size_t; a negative result is an error.
    if (first >= 0 && first < INT32_MAX) {
      // 64 characters give first = 64, which misses the room for the terminator, so the retry uses
      // 65 bytes.
      const size_t size = static_cast<size_t>(first) + 1;
      char* bigger = static_cast<char*>(resize(buffer, size));
      if (bigger != nullptr) {
        // Replaced only on success: a failed resize leaves the old buffer allocated, and the
        // release below must then get that one.
        buffer = bigger;
        const int second = std::vsnprintf(buffer, size, format, args);
        if (second >= 0 && static_cast<size_t>(second) < size) {
          *out = buffer;
          return second;
        }
      }
    }
    release(buffer);
  }
  *out = nullptr;
  errno = ENOMEM;
  return -1;
}

}  // namespace orv_lc
