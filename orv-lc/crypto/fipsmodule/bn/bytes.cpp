// Conversions between word arrays and big-endian byte strings.
#include <cstdlib>
#include <cstring>

#include "fipsmodule/bn/internal.hpp"

namespace orv_lc {

void bn_words_from_be_bytes(BN_ULONG* out, size_t n, const uint8_t* in, size_t in_len) {
  if (in_len > n * 8) std::abort();  // callers size the output
  size_t i = 0;
  while (in_len >= 8) {
    BN_ULONG w;
    std::memcpy(&w, in + in_len - 8, 8);
    out[i++] = __builtin_bswap64(w);
    in_len -= 8;
  }
  if (in_len != 0) {
    BN_ULONG w = 0;
    for (size_t j = 0; j < in_len; j++) w = (w << 8) | in[j];
    out[i++] = w;
  }
  for (; i < n; i++) out[i] = 0;
}

size_t bn_to_be_bytes(const BN_VALUE* bn, uint8_t* out) {
  size_t n = BN_num_bytes(bn);
  ORV_LC_SYMBOL(bn_words_to_big_endian)(out, n, bn->d, static_cast<size_t>(bn->width));
  return n;
}

int bn_to_be_bytes_fixed(uint8_t* out, size_t len, const BN_VALUE* bn) {
  size_t width = static_cast<size_t>(bn->width);
  if (len < width * 8) {
    // Every byte beyond `len` must be zero; OR them all so the time does not depend on where a
    // non-zero byte sits.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bn->d);
    uint8_t acc = 0;
    for (size_t k = len; k < width * 8; k++) acc |= bytes[k];
    if (acc != 0) return 0;
  }
  ORV_LC_SYMBOL(bn_words_to_big_endian)(out, len, bn->d, width);
  return 1;
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" {

void ORV_LC_SYMBOL(bn_words_to_big_endian)(uint8_t* out, size_t out_len, const uint64_t* in,
                                           size_t in_words) {
  // The byte view of a little-endian word array on x86-64 is the value's bytes from the least
  // significant upward.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(in);
  size_t in_len = in_words * 8;
  uint8_t acc = 0;
  for (size_t k = out_len; k < in_len; k++) acc |= bytes[k];
  BN_ASSERT(acc == 0);
  size_t n = out_len < in_len ? out_len : in_len;
  for (size_t k = 0; k < n; k++) out[out_len - 1 - k] = bytes[k];
  if (out_len > n) std::memset(out, 0, out_len - n);
}

void ORV_LC_SYMBOL(bn_assert_fits_in_bytes)(const BN_VALUE* bn, size_t n) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bn->d);
  size_t len = static_cast<size_t>(bn->width) * 8;
  uint8_t acc = 0;
  for (size_t k = n; k < len; k++) acc |= bytes[k];
  BN_ASSERT(acc == 0);
}

BN_VALUE* ORV_LC_SYMBOL(BN_bin2bn)(const uint8_t* in, size_t len, BN_VALUE* ret) {
  BN_VALUE* allocated = nullptr;
  if (ret == nullptr) {
    allocated = ret = bn_allocate();
    if (ret == nullptr) return nullptr;
  }
  if (len == 0) {
    ret->width = 0;
    ret->neg = 0;
    return ret;
  }
  // The word count is computed in 64 bits and checked before it is narrowed to the record's
  // 32-bit fields.
  uint64_t words = (static_cast<uint64_t>(len) - 1) / 8 + 1;
  if (words > static_cast<uint64_t>(BN_MAX_WORDS)) {
    BN_PUT_ERROR(BN_R_BIGNUM_TOO_LONG);
    bn_release(allocated);
    return nullptr;
  }
  if (!bn_grow_words(ret, static_cast<size_t>(words))) {
    bn_release(allocated);
    return nullptr;
  }
  ret->width = static_cast<int32_t>(words);
  ret->neg = 0;
  bn_words_from_be_bytes(ret->d, static_cast<size_t>(words), in, len);
  return ret;
}

}  // extern "C"
