// SHA-1, SHA-224, SHA-256 and the SHA-384/SHA-512 family (FIPS 180-4) over caller-owned states.
//
// A C++ header: the record types live in namespace orv_lc so that it can be included beside
// another libcrypto's headers; the entry points whose names the library exports carry the link
// prefix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"

namespace orv_lc {

#ifndef SHA_DIGEST_LENGTH
inline constexpr size_t SHA_DIGEST_LENGTH = 20;
#endif
#ifndef SHA224_DIGEST_LENGTH
inline constexpr size_t SHA224_DIGEST_LENGTH = 28;
#endif
#ifndef SHA256_DIGEST_LENGTH
inline constexpr size_t SHA256_DIGEST_LENGTH = 32;
#endif
#ifndef SHA384_DIGEST_LENGTH
inline constexpr size_t SHA384_DIGEST_LENGTH = 48;
#endif
#ifndef SHA512_DIGEST_LENGTH
inline constexpr size_t SHA512_DIGEST_LENGTH = 64;
#endif
#ifndef SHA512_224_DIGEST_LENGTH
inline constexpr size_t SHA512_224_DIGEST_LENGTH = 28;
#endif
#ifndef SHA512_256_DIGEST_LENGTH
inline constexpr size_t SHA512_256_DIGEST_LENGTH = 32;
#endif

struct SHA1_STATE {
  uint32_t h[5];
  uint32_t bits_low;
  uint32_t bits_high;
  uint8_t block[64];
  uint32_t block_used;
};

// Shared by SHA-224 and SHA-256; md_len (28 or 32) decides which finish accepts it.
struct SHA256_STATE {
  uint32_t h[8];
  uint32_t bits_low;
  uint32_t bits_high;
  uint8_t block[64];
  uint32_t block_used;
  uint32_t md_len;
};

// Shared by SHA-384, SHA-512, SHA-512/224 and SHA-512/256.
struct SHA512_STATE {
  uint64_t h[8];
  uint64_t bits_low;
  uint64_t bits_high;
  uint8_t block[128];
  uint32_t block_used;
  uint32_t md_len;
};

// SHA-1.
int sha1_init(SHA1_STATE* state);
int sha1_update(SHA1_STATE* state, const void* data, size_t len);
int sha1_final(uint8_t out[SHA_DIGEST_LENGTH], SHA1_STATE* state);
int sha1_init_from_state(SHA1_STATE* state, const uint8_t h[SHA_DIGEST_LENGTH], uint64_t n);
int sha1_get_state(SHA1_STATE* state, uint8_t out_h[SHA_DIGEST_LENGTH], uint64_t* out_n);

// SHA-224 and SHA-256.
int sha224_init(SHA256_STATE* state);
int sha256_init(SHA256_STATE* state);
int sha224_update(SHA256_STATE* state, const void* data, size_t len);
int sha256_update(SHA256_STATE* state, const void* data, size_t len);
int sha224_final(uint8_t out[SHA224_DIGEST_LENGTH], SHA256_STATE* state);
int sha256_final(uint8_t out[SHA256_DIGEST_LENGTH], SHA256_STATE* state);
uint8_t* sha256_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA256_DIGEST_LENGTH]);
int sha224_init_from_state(SHA256_STATE* state, const uint8_t h[32], uint64_t n);
int sha256_init_from_state(SHA256_STATE* state, const uint8_t h[32], uint64_t n);
int sha224_get_state(SHA256_STATE* state, uint8_t out_h[32], uint64_t* out_n);
int sha256_get_state(SHA256_STATE* state, uint8_t out_h[32], uint64_t* out_n);

// SHA-384, SHA-512, SHA-512/224, SHA-512/256.
int sha384_init(SHA512_STATE* state);
int sha512_init(SHA512_STATE* state);
int sha512_224_init(SHA512_STATE* state);
int sha512_256_init(SHA512_STATE* state);
int sha512_update(SHA512_STATE* state, const void* data, size_t len);
int sha384_update(SHA512_STATE* state, const void* data, size_t len);
int sha512_224_update(SHA512_STATE* state, const void* data, size_t len);
int sha512_256_update(SHA512_STATE* state, const void* data, size_t len);
// Writes md_len bytes, whichever init set it.
int sha512_final_impl(uint8_t* out, SHA512_STATE* state);
uint8_t* sha384_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA384_DIGEST_LENGTH]);
uint8_t* sha512_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA512_DIGEST_LENGTH]);
int sha384_init_from_state(SHA512_STATE* state, const uint8_t h[64], uint64_t n);
int sha512_init_from_state(SHA512_STATE* state, const uint8_t h[64], uint64_t n);
int sha512_224_init_from_state(SHA512_STATE* state, const uint8_t h[64], uint64_t n);
int sha512_256_init_from_state(SHA512_STATE* state, const uint8_t h[64], uint64_t n);
int sha384_get_state(SHA512_STATE* state, uint8_t out_h[64], uint64_t* out_n);
int sha512_get_state(SHA512_STATE* state, uint8_t out_h[64], uint64_t* out_n);
int sha512_224_get_state(SHA512_STATE* state, uint8_t out_h[64], uint64_t* out_n);
int sha512_256_get_state(SHA512_STATE* state, uint8_t out_h[64], uint64_t* out_n);

}  // namespace orv_lc

// The named finishes require a state initialised for their own variant (assertion otherwise); a
// NULL output returns 0 after consuming the state.
extern "C" {
ORV_LC_EXPORT int ORV_LC_SYMBOL(SHA384_Final)(uint8_t out[48], orv_lc::SHA512_STATE* state);
ORV_LC_EXPORT int ORV_LC_SYMBOL(SHA512_224_Final)(uint8_t out[28], orv_lc::SHA512_STATE* state);
ORV_LC_EXPORT int ORV_LC_SYMBOL(SHA512_256_Final)(uint8_t out[32], orv_lc::SHA512_STATE* state);
}
