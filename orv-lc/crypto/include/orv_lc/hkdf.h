// HKDF (RFC 5869) and the TLS 1.0-1.2 pseudo-random function (RFC 5246 section 5, with the split
// MD5/SHA-1 form of RFC 2246), both on HMAC. The digest must be one that can key HMAC.
//
// A C++ header (record types in namespace orv_lc).
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"
#include "orv_lc/digest.h"

namespace orv_lc {

// HKDF-Expand; more than 255 blocks fails with (31, 100) and leaves the output untouched.
int hkdf_expand(uint8_t* out, size_t out_len, const EVP_MD* md, const uint8_t* prk, size_t prk_len,
                const uint8_t* info, size_t info_len);
// Extract, then expand.
int hkdf(uint8_t* out, size_t out_len, const EVP_MD* md, const uint8_t* secret, size_t secret_len,
         const uint8_t* salt, size_t salt_len, const uint8_t* info, size_t info_len);
// XORs P_hash(secret, label || seed1 || seed2) over the output.
int tls1_P_hash(uint8_t* out, size_t out_len, const EVP_MD* md, const uint8_t* secret,
                size_t secret_len, const uint8_t* label, size_t label_len, const uint8_t* seed1,
                size_t seed1_len, const uint8_t* seed2, size_t seed2_len);
// The TLS PRF into a zeroed output; MD5+SHA-1 selects the split form of TLS 1.0/1.1.
int tls_prf_compute(const EVP_MD* md, uint8_t* out, size_t out_len, const uint8_t* secret,
                    size_t secret_len, const uint8_t* label, size_t label_len, const uint8_t* seed1,
                    size_t seed1_len, const uint8_t* seed2, size_t seed2_len);

}  // namespace orv_lc

extern "C" {
// HKDF-Extract: PRK = HMAC(salt, secret), the digest's output size of bytes into `out`.
ORV_LC_EXPORT int ORV_LC_SYMBOL(HKDF_extract)(uint8_t* out, size_t* out_len,
                                              const orv_lc::EVP_MD* md, const uint8_t* secret,
                                              size_t secret_len, const uint8_t* salt,
                                              size_t salt_len);
}
