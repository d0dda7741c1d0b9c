// The TLS 1.0-1.2 pseudo-random function: P_hash over HMAC, and the split MD5/SHA-1 form.
#include "fipsmodule/sha/internal.hpp"
#include "internal/mem.hpp"
#include "orv_lc/hkdf.h"
#include "orv_lc/hmac.h"

namespace orv_lc {

int tls1_P_hash(uint8_t* out, size_t out_len, const EVP_MD* md, const uint8_t* secret,
                size_t secret_len, const uint8_t* label, size_t label_len, const uint8_t* seed1,
                size_t seed1_len, const uint8_t* seed2, size_t seed2_len) {
  size_t chunk = evp_md_output_size(md);
  HMAC_CTX keyed, work, saved;
  hmac_ctx_zero_init(&keyed);
  hmac_ctx_zero_init(&work);
  hmac_ctx_zero_init(&saved);
  uint8_t a[EVP_MAX_MD_SIZE];
  uint8_t block[EVP_MAX_MD_SIZE];
  unsigned int a_len = 0;
  auto absorb_seed = [&](HMAC_CTX* ctx) {
    return hmac_update_bytes(ctx, label, label_len) && hmac_update_bytes(ctx, seed1, seed1_len) &&
           hmac_update_bytes(ctx, seed2, seed2_len);
  };

  // A(1) = HMAC(secret, seed); the secret is padded and hashed once, into the template.
  bool ok = ORV_LC_SYMBOL(HMAC_Init_ex)(&keyed, secret, secret_len, md, nullptr) &&
            hmac_ctx_copy(&work, &keyed) && absorb_seed(&work) && hmac_finish(&work, a, &a_len);
  while (ok) {
    ok = hmac_ctx_copy(&work, &keyed) && hmac_update_bytes(&work, a, a_len);
    if (!ok) break;
    // HMAC(secret, A(i)) is the prefix of this block's input: keep it for A(i+1).
    if (out_len > chunk) hmac_ctx_copy(&saved, &work);
    unsigned int len = 0;
    ok = absorb_seed(&work) && hmac_finish(&work, block, &len);
    if (!ok) break;
    if (len != chunk) digest_assert_fail("len == chunk", __FILE__, __LINE__);
    size_t take = out_len < chunk ? out_len : chunk;
    for (size_t i = 0; i < take; ++i) out[i] ^= block[i];
    out += take;
    out_len -= take;
    if (out_len == 0) break;
    ok = hmac_finish(&saved, a, &a_len);
  }
  mem_wipe(a, sizeof(a));
  mem_wipe(block, sizeof(block));
  hmac_ctx_wipe(&keyed);
  hmac_ctx_wipe(&work);
  hmac_ctx_wipe(&saved);
  return ok ? 1 : 0;
}

int tls_prf_compute(const EVP_MD* md, uint8_t* out, size_t out_len, const uint8_t* secret,
                    size_t secret_len, const uint8_t* label, size_t label_len, const uint8_t* seed1,
                    size_t seed1_len, const uint8_t* seed2, size_t seed2_len) {
  if (out_len == 0) return 1;
  std::memset(out, 0, out_len);
  if (md == digest_md5_sha1()) {
    // Each half of the secret feeds one stream; with an odd length the middle byte serves both.
    size_t half = secret_len / 2;
    size_t share = secret_len - half;
    if (!tls1_P_hash(out, out_len, digest_md5(), secret, share, label, label_len, seed1, seed1_len,
                     seed2, seed2_len)) {
      return 0;
    }
    md = digest_sha1();
    secret += half;
    secret_len = share;
  }
  return tls1_P_hash(out, out_len, md, secret, secret_len, label, label_len, seed1, seed1_len,
                     seed2, seed2_len);
}

}  // namespace orv_lc
