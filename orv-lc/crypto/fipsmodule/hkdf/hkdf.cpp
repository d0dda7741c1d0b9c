// HKDF (RFC 5869).
#include "orv_lc/hkdf.h"

#include "fipsmodule/sha/internal.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "orv_lc/hmac.h"

namespace orv_lc {

namespace {

// Derives key material of a requested length from a secret in two HMAC stages. HKDF_extract
// condenses the secret into one digest-sized key, and hkdf_expand stretches that key into numbered
// blocks, each after the first also covering the block before it. hkdf runs both in that order and
// holds the intermediate key only on its stack.
constexpr int kHkdfReasonOutputTooLong = 100;

}  // namespace

int hkdf_expand(uint8_t* out, size_t out_len, const EVP_MD* md, const uint8_t* prk, size_t prk_len,
                const uint8_t* info, size_t info_len) {
  size_t chunk = evp_md_output_size(md);
  // The first test catches wraparound of the rounding sum; the second keeps the block number
  // within its single byte. With a 32-byte digest, 8160 bytes give 255 blocks and pass, while 8161
  // give 256 and are refused.
  if (out_len + chunk < out_len || (out_len + chunk - 1) / chunk > 255) {
    ORV_LC_PUT_ERROR(err_lib::kHkdf, kHkdfReasonOutputTooLong);
    return 0;
  }
  size_t n = (out_len + chunk - 1) / chunk;
  HMAC_CTX hmac;
  hmac_ctx_zero_init(&hmac);
  uint8_t t[EVP_MAX_MD_SIZE];
  bool ok = ORV_LC_SYMBOL(HMAC_Init_ex)(&hmac, prk, prk_len, md, nullptr) != 0;
  size_t done = 0;
  for (size_t i = 1; ok && i <= n; ++i) {
    uint8_t counter = static_cast<uint8_t>(i);
    unsigned int t_len = 0;
    if (i > 1) {
      // A null key and digest re-arm the context under the same prk, so the key is processed once
      // for all blocks.
      ok = ORV_LC_SYMBOL(HMAC_Init_ex)(&hmac, nullptr, 0, nullptr, nullptr) &&
           hmac_update_bytes(&hmac, t, chunk);
    }
    ok = ok && hmac_update_bytes(&hmac, info, info_len) && hmac_update_bytes(&hmac, &counter, 1) &&
         hmac_finish(&hmac, t, &t_len) && t_len == chunk;
    if (ok) {
      // For 42 bytes and a 32-byte digest n is 2, and take is 32, then 10.
      size_t take = out_len - done < chunk ? out_len - done : chunk;
      std::memcpy(out + done, t, take);
      done += take;
    }
  }
  mem_wipe(t, sizeof(t));
  hmac_ctx_wipe(&hmac);
  if (!ok) {
    ORV_LC_PUT_ERROR(err_lib::kHkdf, err_lib::kHmac);
    mem_wipe(out, out_len);
    return 0;
  }
  return 1;
}

int hkdf(uint8_t* out, size_t out_len, const EVP_MD* md, const uint8_t* secret, size_t secret_len,
         const uint8_t* salt, size_t salt_len, const uint8_t* info, size_t info_len) {
  uint8_t prk[EVP_MAX_MD_SIZE];
  size_t prk_len = 0;
  int ok = ORV_LC_SYMBOL(HKDF_extract)(prk, &prk_len, md, secret, secret_len, salt, salt_len) &&
           hkdf_expand(out, out_len, md, prk, prk_len, info, info_len);
  mem_wipe(prk, sizeof(prk));
  return ok ? 1 : 0;
}

}  // namespace orv_lc

int ORV_LC_SYMBOL(HKDF_extract)(uint8_t* out, size_t* out_len, const orv_lc::EVP_MD* md,
                                const uint8_t* secret, size_t secret_len, const uint8_t* salt,
                                size_t salt_len) {
  using namespace orv_lc;
  unsigned int len = 0;
  // The salt goes in as the HMAC key and the secret as the message.
  if (hmac_oneshot(md, salt, salt_len, secret, secret_len, out, &len) == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kHkdf, err_lib::kHmac);
    return 0;
  }
  *out_len = len;
  if (*out_len != evp_md_output_size(md)) {
    digest_assert_fail("*out_len == EVP_MD_size(digest)", __FILE__, __LINE__);
  }
  return 1;
}
