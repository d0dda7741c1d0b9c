// MD5 (RFC 1321), MD4 (RFC 1320) and RIPEMD-160 over caller-owned states. MD5 serves the MD5+SHA-1
// digest of the TLS 1.0/1.1 PRF and HMAC-MD5; MD4 and RIPEMD-160 are reached through the digest
// lookup by name only.
//
// A C++ header (record types in namespace orv_lc).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv_lc {

#ifndef MD5_DIGEST_LENGTH
inline constexpr size_t MD5_DIGEST_LENGTH = 16;
#endif
#ifndef MD4_DIGEST_LENGTH
inline constexpr size_t MD4_DIGEST_LENGTH = 16;
#endif
#ifndef RIPEMD160_DIGEST_LENGTH
inline constexpr size_t RIPEMD160_DIGEST_LENGTH = 20;
#endif

struct MD5_CTX {
  uint32_t h[4];
  uint32_t bit_count_lo;
  uint32_t bit_count_hi;
  uint8_t data[64];
  uint32_t num;
};

struct MD4_CTX {
  uint32_t h[4];
  uint32_t bit_count_lo;
  uint32_t bit_count_hi;
  uint8_t data[64];
  uint32_t num;
};

struct RIPEMD160_CTX {
  uint32_t h[5];
  uint32_t bit_count_lo;
  uint32_t bit_count_hi;
  uint8_t data[64];
  uint32_t num;
};

int md5_init(MD5_CTX* state);
int md5_update(MD5_CTX* state, const void* data, size_t len);
int md5_final(uint8_t out[MD5_DIGEST_LENGTH], MD5_CTX* state);
// The chaining value travels as four big-endian words; the bit count must be a multiple of 512.
int md5_init_from_state(MD5_CTX* state, const uint8_t h[16], uint64_t n);
int md5_get_state(MD5_CTX* state, uint8_t out_h[16], uint64_t* out_n);

int md4_init(MD4_CTX* state);
int md4_update(MD4_CTX* state, const void* data, size_t len);
int md4_final(uint8_t out[MD4_DIGEST_LENGTH], MD4_CTX* state);

int ripemd160_init(RIPEMD160_CTX* state);
int ripemd160_update(RIPEMD160_CTX* state, const void* data, size_t len);
int ripemd160_final(uint8_t out[RIPEMD160_DIGEST_LENGTH], RIPEMD160_CTX* state);

}  // namespace orv_lc
