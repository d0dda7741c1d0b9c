// The EC key-encoding table's slots (SubjectPublicKeyInfo, PKCS #8 and the key-object queries).
#pragma once

#include "orv_lc/evp.h"

namespace orv_lc {

// The oid view goes unused for EC; it belongs to the shared slot signature, as one table can serve
// several algorithms.
int ec_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
int ec_codec_encode_public(CBB* out, const EVP_PKEY* key);
// Gives 1 for equal, 0 for different and -2 when the two cannot be compared, as compare_parameters
// does; test for 1, not for non-zero.
int ec_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b);
int ec_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* private_key,
                            CBS_VIEW* public_key);
int ec_codec_encode_private(CBB* out, const EVP_PKEY* key);
int ec_codec_is_opaque(const EVP_PKEY* key);
int ec_codec_max_output_size(const EVP_PKEY* key);
int ec_codec_bits(const EVP_PKEY* key);
int ec_codec_parameters_missing(const EVP_PKEY* key);
int ec_codec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);
int ec_codec_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
void ec_codec_free_key(EVP_PKEY* key);

}  // namespace orv_lc
