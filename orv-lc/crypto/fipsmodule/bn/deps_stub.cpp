// Temporary stand-ins for the foundation until it lands.
#include "deps.h"
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <cpuid.h>

namespace orv_lc::bn_deps {
// Puts a size_t holding the length in front of each block, which lets free_block wipe and
// realloc_block copy without being told the size. Both therefore accept only null or pointers that
// came from alloc. Processor words and one-time setup are computed on first use under a lock.
void* alloc(size_t len) {
  auto* p = static_cast<size_t*>(std::malloc(len + sizeof(size_t)));
  if (!p) return nullptr;
  *p = len;
  return p + 1;
}
void* alloc_array_zeroed(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = alloc(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}
void free_block(void* p) {
  if (!p) return;
  auto* h = static_cast<size_t*>(p) - 1;
  wipe(h, *h + sizeof(size_t));
  std::free(h);
}
void* realloc_block(void* p, size_t len) {
  if (!p) return alloc(len);
  size_t old = static_cast<size_t*>(p)[-1];
  // The data moves to a new block so free_block can wipe the old one; if this fails, the old block
  // stays valid.
  void* n = alloc(len);
  if (!n) return nullptr;
  std::memcpy(n, p, old < len ? old : len);
  free_block(p);
  return n;
}
void wipe(void* p, size_t len) {
  if (p && len) { std::memset(p, 0, len); __asm__ __volatile__("" : : "r"(p) : "memory"); }
}
void push_error(int, int, const char*, int) {}
static uint32_t words[4];
static std::once_flag cpu_once;
uint32_t cpu_word(int i) {
  std::call_once(cpu_once, [] {
    unsigned a, b, c, d;
    __cpuid_count(7, 0, a, b, c, d);
    words[2] = b;
    if (const char* e = std::getenv("OPENSSL_ia32cap")) {
      const char* colon = std::strchr(e, ':');
      if (colon) {
        const char* t = colon + 1;
        bool inv = *t == '~';
        if (inv) ++t;
        unsigned long long v = std::strtoull(t, nullptr, 0);
        // After the colon, ~0x20 clears bit 5, while 0x20 replaces the whole word.
        if (inv) words[2] &= ~(uint32_t)v; else words[2] = (uint32_t)v;
      }
    }
  });
  return words[i];
}
void run_once(void* flag, void (*fn)()) {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  auto* f = static_cast<int*>(flag);
  // One mutex serves all flags and is held during fn, so fn must not call run_once itself.
  if (!*f) { fn(); *f = 1; }
}
}  // namespace orv_lc::bn_deps
