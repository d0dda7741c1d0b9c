// RDRAND. Reached only when capability word 1 bit 30 is set (the entropy tables check it when they
// are built).
#include <immintrin.h>

#include <cstring>

#include "fipsmodule/rand/internal.hpp"

namespace orv_lc {

__attribute__((target("rdrnd"))) int rdrand_words(uint8_t* out, size_t len) {
  for (size_t i = 0; i + 8 <= len; i += 8) {
    unsigned long long v = 0;
    if (!_rdrand64_step(&v) || v == 0 || v == ~0ull) return 0;
    std::memcpy(out + i, &v, 8);
  }
  return 1;
}

int rdrand_fill(uint8_t* out, size_t len) {
  if (len == 0 || len % 8 != 0) return 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (rdrand_words(out, len)) return 1;
  }
  return 0;
}

int rdrand_32_bytes(rand_entropy_source* /*source*/, uint8_t out[32]) {
  return rdrand_fill(out, 32);
}

}  // namespace orv_lc
