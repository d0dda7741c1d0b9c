// Helpers shared by the AEAD suite (ChaCha20, Poly1305, GHASH/GCM and the AEAD descriptions).
#pragma once

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/err.hpp"
#include "vectors.hpp"

namespace orv_lc::aead_test {

using Bytes = std::vector<uint8_t>;
using orv_lc::test::from_hex;
using orv_lc::test::to_hex;

inline Bytes random_bytes(std::mt19937_64& rng, size_t len) {
  Bytes out(len);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// What the path-matrix row under test expects (ORV_AEAD_EXPECT="chacha=avx2,ghash=avx,..."), or
// an empty map when the binary runs outside the matrix.
inline std::map<std::string, std::string> expected_paths() {
  std::map<std::string, std::string> out;
  const char* env = std::getenv("ORV_AEAD_EXPECT");
  if (env == nullptr) return out;
  std::string s = env;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    const std::string item = s.substr(start, end - start);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// Whether this processor (CPUID itself, not the possibly overridden capability words) runs the
// instructions a kernel needs: "ssse3", "sse41", "avx2", "pclmul", "avx", "aesni", "avx512gcm".
inline bool cpu_can_run(const std::string& what) {
  __builtin_cpu_init();
  if (what == "ssse3") return __builtin_cpu_supports("ssse3");
  if (what == "sse41") return __builtin_cpu_supports("sse4.1");
  if (what == "avx2") return __builtin_cpu_supports("avx2");
  if (what == "avx") return __builtin_cpu_supports("avx");
  if (what == "pclmul") return __builtin_cpu_supports("pclmul");
  if (what == "aesni") return __builtin_cpu_supports("aes");
  if (what == "avx512gcm") {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("vaes") && __builtin_cpu_supports("vpclmulqdq");
  }
  return true;
}

// The error queue's newest record as (library, reason), or (0, 0); clears the queue.
struct ErrCode {
  int lib = 0, reason = 0;
  bool operator==(const ErrCode&) const = default;
};
inline ErrCode take_error() {
  const uint32_t code = err_peek_newest_code();
  err_clear_queue();
  return {err_lib_of(code), err_reason_of(code)};
}

}  // namespace orv_lc::aead_test
