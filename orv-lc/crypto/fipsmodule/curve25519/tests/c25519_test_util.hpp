// Helpers of the Curve25519 tests: hex, random bytes, the form the host can run, and a reference
// edwards25519 arithmetic on OpenSSL big numbers (affine, double-and-add) to check the library's
// multiplications against.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fipsmodule/curve25519/internal.hpp"

namespace orv_lc::c25519_test {

using Bytes = std::vector<uint8_t>;

Bytes from_hex(const std::string& hex);
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }
template <size_t N>
std::string to_hex(const uint8_t (&a)[N]) {
  return to_hex(a, N);
}

// The host processor (asked directly, not through the capability words) runs the MULX forms.
bool host_has_mulx();

// Deterministic random bytes for twins and differential tests.
struct Rng {
  std::mt19937_64 gen;
  explicit Rng(uint64_t seed) : gen(seed) {}
  uint64_t word() { return gen(); }
  void fill(uint8_t* out, size_t len) {
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(gen());
  }
  void words(uint64_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = gen();
  }
};

// ---- OpenSSL big-number reference ------------------------------------------------------------

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A little-endian word array as a big number, and back (n words, value reduced by the caller).
Bn bn_of_words(const uint64_t* w, size_t n);
void words_of_bn(uint64_t* w, size_t n, const BIGNUM* b);
Bn bn_hex(const char* hex);
const BIGNUM* bn_p();
const BIGNUM* bn_l();
// a mod m, non-negative.
Bn bn_mod(const BIGNUM* a, const BIGNUM* m);

// Affine edwards25519 point over OpenSSL big numbers.
struct RefPoint {
  Bn x, y;
};
RefPoint ref_neutral();
RefPoint ref_base();
RefPoint ref_from(const EDWARDS_AFFINE_POINT& p);
RefPoint ref_add(const RefPoint& a, const RefPoint& b);
// [k]P by plain double-and-add over every bit of the four-word k (projective, one inversion).
RefPoint ref_mul(const uint64_t k[4], const RefPoint& p);
void ref_to(EDWARDS_AFFINE_POINT* out, const RefPoint& p);

}  // namespace orv_lc::c25519_test
