/* The ChaCha20 stream cipher of RFC 8439. */
#ifndef ORV_LC_CHACHA_H
#define ORV_LC_CHACHA_H

#include "orv_lc/base.h"

ORV_LC_EXTERN_C_BEGIN

/* out = in XOR the ChaCha20 keystream for `key` and `nonce`, starting at block `counter`. The
 * 32-bit block counter wraps to 0 after 0xffffffff with the nonce unchanged. `out` and `in` must be
 * the same buffer or not overlap at all; a partial overlap stops the process. */
ORV_LC_EXPORT void ORV_LC_SYMBOL(CRYPTO_chacha_20)(uint8_t* out, const uint8_t* in, size_t in_len,
                                                   const uint8_t key[32], const uint8_t nonce[12],
                                                   uint32_t counter);

ORV_LC_EXTERN_C_END

#endif /* ORV_LC_CHACHA_H */
