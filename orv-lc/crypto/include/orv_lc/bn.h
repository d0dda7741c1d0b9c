/* Big numbers: the record, the pool of temporaries, the Montgomery context and the exported
 * entry points. Internal routines live in fipsmodule/bn/internal.h. */
#ifndef ORV_LC_BN_H
#define ORV_LC_BN_H

#include "orv_lc/base.h"

ORV_LC_EXTERN_C_BEGIN

/* An arbitrary-precision signed integer: sum of d[i] * 2^(64 i) for i < width, negated when
 * neg is 1. The top words may be zero; zero is never negative. */
typedef struct bn_value_st {
  uint64_t* d;
  int32_t width;
  int32_t dmax;
  int32_t neg;
  int32_t flags;
} BN_VALUE;

/* A pool of temporaries handed out in nested frames. C++ code names it orv_lc::BN_CTX; there is
 * no global BN_CTX, so this header can be included beside another libcrypto's. */
struct bn_ctx_st;

/* Montgomery context of an odd modulus N of w words: RR = R^2 mod N with R = 2^(64 w) and
 * n0[0] = -N^-1 mod 2^64, n0[1] = 0. */
typedef struct bn_mont_params_st {
  BN_VALUE RR;
  BN_VALUE N;
  uint64_t n0[2];
} BN_MONT_PARAMS;

ORV_LC_EXPORT void ORV_LC_SYMBOL(bn_set_static_words)(BN_VALUE* bn, const uint64_t* words,
                                                      size_t num);
ORV_LC_EXPORT int ORV_LC_SYMBOL(BN_is_zero)(const BN_VALUE* bn);
ORV_LC_EXPORT unsigned ORV_LC_SYMBOL(BN_num_bits)(const BN_VALUE* bn);
ORV_LC_EXPORT int ORV_LC_SYMBOL(BN_ucmp)(const BN_VALUE* a, const BN_VALUE* b);
ORV_LC_EXPORT int ORV_LC_SYMBOL(BN_cmp)(const BN_VALUE* a, const BN_VALUE* b);

ORV_LC_EXPORT void ORV_LC_SYMBOL(bn_words_to_big_endian)(uint8_t* out, size_t out_len,
                                                         const uint64_t* in, size_t in_words);
ORV_LC_EXPORT void ORV_LC_SYMBOL(bn_assert_fits_in_bytes)(const BN_VALUE* bn, size_t n);
ORV_LC_EXPORT BN_VALUE* ORV_LC_SYMBOL(BN_bin2bn)(const uint8_t* in, size_t len, BN_VALUE* ret);

ORV_LC_EXPORT void ORV_LC_SYMBOL(BN_CTX_free)(struct bn_ctx_st* ctx);

ORV_LC_EXPORT int ORV_LC_SYMBOL(bn_div_consttime)(BN_VALUE* quotient, BN_VALUE* remainder,
                                                  const BN_VALUE* numerator,
                                                  const BN_VALUE* divisor,
                                                  unsigned divisor_min_bits, struct bn_ctx_st* ctx);
ORV_LC_EXPORT uint64_t ORV_LC_SYMBOL(bn_reduce_once)(uint64_t* r, const uint64_t* a, uint64_t carry,
                                                     const uint64_t* m, size_t n);
ORV_LC_EXPORT uint64_t ORV_LC_SYMBOL(bn_reduce_once_in_place)(uint64_t* r, uint64_t carry,
                                                              const uint64_t* m, uint64_t* tmp,
                                                              size_t n);
ORV_LC_EXPORT uint16_t ORV_LC_SYMBOL(bn_mod_u16_consttime)(const BN_VALUE* bn, uint16_t d);

ORV_LC_EXPORT uint64_t ORV_LC_SYMBOL(bn_mont_n0)(const BN_VALUE* n);
ORV_LC_EXPORT int ORV_LC_SYMBOL(bn_mont_ctx_set_RR_consttime)(BN_MONT_PARAMS* mont,
                                                              struct bn_ctx_st* ctx);
ORV_LC_EXPORT int ORV_LC_SYMBOL(BN_mod_mul_montgomery)(BN_VALUE* r, const BN_VALUE* a,
                                                       const BN_VALUE* b,
                                                       const BN_MONT_PARAMS* mont,
                                                       struct bn_ctx_st* ctx);

ORV_LC_EXPORT int ORV_LC_SYMBOL(BN_mod_exp_mont)(BN_VALUE* rr, const BN_VALUE* a, const BN_VALUE* p,
                                                 const BN_VALUE* m, struct bn_ctx_st* ctx,
                                                 const BN_MONT_PARAMS* mont);
ORV_LC_EXPORT int ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(BN_VALUE* rr, const BN_VALUE* a,
                                                           const BN_VALUE* p, const BN_VALUE* m,
                                                           struct bn_ctx_st* ctx,
                                                           const BN_MONT_PARAMS* mont);
ORV_LC_EXPORT void ORV_LC_SYMBOL(bn_mod_exp_mont_small)(uint64_t* r, const uint64_t* a, size_t n,
                                                        const uint64_t* p, size_t np,
                                                        const BN_MONT_PARAMS* mont);

/* result = base^exponent mod m for a 1024-bit m, all 16 words; rr = 2^2048 mod m, k0 = -m^-1 mod
 * 2^64; storage is 5568 bytes aligned to 64, wiped on return. Needs AVX2. */
ORV_LC_EXPORT void ORV_LC_SYMBOL(RSAZ_1024_mod_exp_avx2)(uint64_t* result, const uint64_t* base,
                                                         const uint64_t* exponent,
                                                         const uint64_t* m, const uint64_t* rr,
                                                         uint64_t k0, uint8_t* storage);

ORV_LC_EXPORT int ORV_LC_SYMBOL(bn_mod_inverse_consttime)(BN_VALUE* r, int* no_inverse,
                                                          const BN_VALUE* a, const BN_VALUE* n,
                                                          struct bn_ctx_st* ctx);

ORV_LC_EXPORT int ORV_LC_SYMBOL(bn_in_range_words)(const uint64_t* a, uint64_t min_inclusive,
                                                   const uint64_t* max_exclusive, size_t len);

ORV_LC_EXTERN_C_END

#endif /* ORV_LC_BN_H */
