// Internal base of ORV-LC: the error-push macro, library numbers and the CPU capability words.
// Internals live in namespace orv_lc; anything that needs C linkage (read by assembly, exported)
// carries the link prefix through ORV_LC_SYMBOL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"

// The capability words, written once by the load-time constructor before main and read-only after.
// C linkage (prefixed, hidden) so that assembly can read them too.
extern "C" ORV_LC_HIDDEN uint32_t ORV_LC_SYMBOL(cpu_capability_words)[4];

namespace orv_lc {

// Error library numbers. Reasons below 65 name the library where an underlying failure happened;
// 65..69 are the general conditions below; 100 and up are particular to each library.
namespace err_lib {
inline constexpr int kBn = 3;
inline constexpr int kRsa = 4;
inline constexpr int kDh = 5;
inline constexpr int kEvp = 6;
inline constexpr int kDsa = 10;
inline constexpr int kGeneral = 14;
inline constexpr int kEc = 15;
inline constexpr int kEcdsa = 26;
inline constexpr int kEcdh = 27;
inline constexpr int kHmac = 28;
inline constexpr int kDigest = 29;
inline constexpr int kCipher = 30;
inline constexpr int kHkdf = 31;
}  // namespace err_lib

namespace err_reason {
inline constexpr int kMallocFailure = 65;
inline constexpr int kWrongState = 66;
inline constexpr int kMissingArgument = 67;
inline constexpr int kInternalError = 68;
inline constexpr int kOverflow = 69;  // length/count overflow or fixed buffer full
}  // namespace err_reason

// Pushes one record (file, 16-bit line, (library << 24) | (reason & 0xfff)) onto the calling
// thread's error queue. Never fails visibly: when the queue cannot be created the record is lost.
void err_push_error(int library, int reason, const char* file, unsigned line);
// The same with an unused function code, for callers that pass one (always 0).
inline void err_push_error(int library, int /*function*/, int reason, const char* file,
                           unsigned line) {
  err_push_error(library, reason, file, line);
}

// The packed code of a record: library in bits 24..31, reason in bits 0..11.
constexpr uint32_t err_pack(int library, int reason) {
  return (static_cast<uint32_t>(library) << 24) | (static_cast<uint32_t>(reason) & 0xfffu);
}
constexpr int err_lib_of(uint32_t code) { return static_cast<int>(code >> 24); }
constexpr int err_reason_of(uint32_t code) { return static_cast<int>(code & 0xfffu); }

// The capability words: word 0 = CPUID.1:EDX, 1 = CPUID.1:ECX, 2 = CPUID.7.0:EBX, 3 = CPUID.7.0:ECX,
// adjusted for vendor and OS support and by the OPENSSL_ia32cap override.
inline uint32_t cpu_word(int index) { return ORV_LC_SYMBOL(cpu_capability_words)[index]; }
// True when every bit of `mask` is set in word `index`.
inline bool cpu_has(int index, uint32_t mask) { return (cpu_word(index) & mask) == mask; }

}  // namespace orv_lc

namespace orv_lc {
// The C library's assertion failure; declared here because <assert.h> hides it under NDEBUG.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;
}  // namespace orv_lc

// An assertion that stays on in every build: a broken invariant or a programming error stops the
// process, naming the condition.
#define ORV_LC_ASSERT(condition)                                         \
  do {                                                                   \
    if (__builtin_expect(!(condition), 0))                               \
      ::orv_lc::__assert_fail(#condition, __FILE__, __LINE__, __func__); \
  } while (0)

// Pushes an error record for the current source position: ORV_LC_PUT_ERROR(err_lib::kBn, 109) or
// ORV_LC_PUT_ERROR(3, 109).
#define ORV_LC_PUT_ERROR(library, reason) \
  ::orv_lc::err_push_error((library), (reason), __FILE__, __LINE__)
