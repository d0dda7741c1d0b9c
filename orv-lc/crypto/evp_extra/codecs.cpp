// The list of key-encoding tables and the HMAC table's slots (the X25519, Ed25519 and Ed25519ph
// slots are in fipsmodule/evp/p_curve25519_codec.cpp, the DSA and DH slots in p_dsa.cpp and
// p_dh.cpp, the EC slots in ec_codec.cpp, the RSA and RSA-PSS ones in rsa_extra/). The other
// algorithms' slots are filled by the code that brings each algorithm; until then their tables carry
// only the type id, OID and names, and every caller treats the null slots as "not supported".
#include <cstring>

#include "fipsmodule/evp/p_curve25519.hpp"
#include "evp_extra/ec_codec.hpp"
#include "fipsmodule/kem/internal.hpp"
#include "fipsmodule/pqdsa/internal.hpp"
#include "fipsmodule/rsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "orv_lc/dh.h"
#include "orv_lc/dsa.h"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// The HMAC table: raw private key, size and release.

int hmac_codec_set_raw_private(EVP_PKEY* key, const uint8_t* bytes, size_t len, const uint8_t*,
                               size_t) {
  if (key->key != nullptr) return 0;
  HMAC_KEY* record = hmac_key_record_new();
  if (record == nullptr) return 0;
  if (!hmac_key_record_set(record, bytes, len)) {
    hmac_key_record_free(record);
    return 0;
  }
  key->key = record;
  return 1;
}

int hmac_codec_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  const auto* record = static_cast<const HMAC_KEY*>(key->key);
  if (record == nullptr || out_len == nullptr) return 0;
  if (out == nullptr) {
    *out_len = record->key_len;
    return 1;
  }
  if (*out_len < record->key_len) return 0;
  if (record->key_len != 0) std::memcpy(out, record->key, record->key_len);
  *out_len = record->key_len;
  return 1;
}

int hmac_codec_max_output_size(const EVP_PKEY*) { return static_cast<int>(EVP_MAX_MD_SIZE); }

void hmac_codec_free_key(EVP_PKEY* key) {
  hmac_key_record_free(static_cast<HMAC_KEY*>(key->key));
  key->key = nullptr;
}

constexpr EVP_KEY_CODEC kRsaCodec = {
    6,
    {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01},
    9,
    "RSA",
    "OpenSSL RSA method",
    rsa_codec_decode_public,
    rsa_codec_encode_public,
    rsa_codec_compare_public,
    rsa_codec_decode_private,
    rsa_codec_encode_private,
    nullptr,  // encode_private_with_public
    nullptr,  // set_raw_private
    nullptr,  // set_raw_public
    nullptr,  // get_raw_private
    nullptr,  // get_raw_public
    rsa_codec_is_opaque,
    rsa_codec_max_output_size,
    rsa_codec_bits,
    nullptr,  // parameters_missing
    nullptr,  // copy_parameters
    nullptr,  // compare_parameters
    rsa_codec_free_key,
};
constexpr EVP_KEY_CODEC kRsaPssCodec = {
    912,
    {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a},
    9,
    "RSA-PSS",
    "OpenSSL RSA-PSS method",
    rsa_pss_codec_decode_public,
    nullptr,  // encode_public
    rsa_codec_compare_public,
    rsa_pss_codec_decode_private,
    nullptr,  // encode_private
    nullptr,  // encode_private_with_public
    nullptr,  // set_raw_private
    nullptr,  // set_raw_public
    nullptr,  // get_raw_private
    nullptr,  // get_raw_public
    rsa_codec_is_opaque,
    rsa_codec_max_output_size,
    rsa_codec_bits,
    nullptr,  // parameters_missing
    nullptr,  // copy_parameters
    nullptr,  // compare_parameters
    rsa_codec_free_key,
};
constexpr EVP_KEY_CODEC kEcCodec = {
    408,
    {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01},
    7,
    "EC",
    "OpenSSL EC algorithm",
    ec_codec_decode_public,
    ec_codec_encode_public,
    ec_codec_compare_public,
    ec_codec_decode_private,
    ec_codec_encode_private,
    nullptr,  // encode_private_with_public
    nullptr,  // set_raw_private
    nullptr,  // set_raw_public
    nullptr,  // get_raw_private
    nullptr,  // get_raw_public
    ec_codec_is_opaque,
    ec_codec_max_output_size,
    ec_codec_bits,
    ec_codec_parameters_missing,
    ec_codec_copy_parameters,
    ec_codec_compare_parameters,
    ec_codec_free_key,
};
constexpr EVP_KEY_CODEC kDsaCodec = {
    116,
    {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01},
    7,
    "DSA",
    "OpenSSL DSA method",
    dsa_codec_decode_public,
    dsa_codec_encode_public,
    dsa_codec_compare_public,
    dsa_codec_decode_private,
    dsa_codec_encode_private,
    nullptr,  // encode_private_with_public
    nullptr,  // set_raw_private
    nullptr,  // set_raw_public
    nullptr,  // get_raw_private
    nullptr,  // get_raw_public
    nullptr,  // is_opaque
    dsa_codec_max_output_size,
    dsa_codec_bits,
    dsa_codec_parameters_missing,
    dsa_codec_copy_parameters,
    dsa_codec_compare_parameters,
    dsa_codec_free_key,
};
constexpr EVP_KEY_CODEC kEd25519Codec = {
    949,
    {0x2b, 0x65, 0x70},
    3,
    "ED25519",
    "OpenSSL ED25519 algorithm",
    ed25519_codec_decode_public,
    ed25519_codec_encode_public,
    ed25519_codec_compare_public,
    ed25519_codec_decode_private,
    ed25519_codec_encode_private,
    ed25519_codec_encode_private_with_public,
    ed25519_codec_set_raw_private,
    ed25519_codec_set_raw_public,
    ed25519_codec_get_raw_private,
    ed25519_codec_get_raw_public,
    nullptr,  // is_opaque
    ed25519_codec_max_output_size,
    ed25519_codec_bits,
    nullptr,  // parameters_missing
    nullptr,  // copy_parameters
    nullptr,  // compare_parameters
    ed25519_codec_free_key,
};
constexpr EVP_KEY_CODEC kX25519Codec = {
    948,
    {0x2b, 0x65, 0x6e},
    3,
    "X25519",
    "OpenSSL X25519 algorithm",
    x25519_codec_decode_public,
    x25519_codec_encode_public,
    x25519_codec_compare_public,
    x25519_codec_decode_private,
    x25519_codec_encode_private,
    x25519_codec_encode_private_with_public,
    x25519_codec_set_raw_private,
    x25519_codec_set_raw_public,
    x25519_codec_get_raw_private,
    x25519_codec_get_raw_public,
    nullptr,  // is_opaque
    x25519_codec_max_output_size,
    x25519_codec_bits,
    nullptr,  // parameters_missing
    nullptr,  // copy_parameters
    nullptr,  // compare_parameters
    x25519_codec_free_key,
};
// The PQDSA row (slots in evp_extra/pqdsa_codec.cpp).
constexpr EVP_KEY_CODEC kPqdsaCodec = {
    993,
    {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03},
    8,
    "PQ DSA",
    "ORV-LC PQ DSA method",
    pqdsa_codec_decode_public,
    pqdsa_codec_encode_public,
    pqdsa_codec_compare_public,
    pqdsa_codec_decode_private,
    pqdsa_codec_encode_private,
    nullptr,  // encode_private_with_public
    nullptr,  // set_raw_private
    nullptr,  // set_raw_public
    pqdsa_codec_get_raw_private,
    pqdsa_codec_get_raw_public,
    nullptr,  // is_opaque
    pqdsa_codec_max_output_size,
    pqdsa_codec_bits,
    nullptr,  // parameters_missing
    nullptr,  // copy_parameters
    nullptr,  // compare_parameters
    pqdsa_codec_free_key,
};
// The KEM row (slots in fipsmodule/evp/p_kem.cpp).
constexpr EVP_KEY_CODEC kKemCodec = {
    970,
    {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04},
    8,
    "KEM",
    "ORV-LC KEM method",
    kem_codec_decode_public,
    kem_codec_encode_public,
    kem_codec_compare_public,
    kem_codec_decode_private,
    kem_codec_encode_private,
    nullptr,  // encode_private_with_public
    nullptr,  // set_raw_private
    nullptr,  // set_raw_public
    kem_codec_get_raw_private,
    kem_codec_get_raw_public,
    nullptr,  // is_opaque
    nullptr,  // max_output_size
    nullptr,  // bits
    nullptr,  // parameters_missing
    nullptr,  // copy_parameters
    kem_codec_compare_parameters,
    kem_codec_free_key,
};
constexpr EVP_KEY_CODEC kHmacCodec = {
    855,
    {},
    0,
    "HMAC",
    "OpenSSL HMAC method",
    nullptr,  // decode_public
    nullptr,  // encode_public
    nullptr,  // compare_public
    nullptr,  // decode_private
    nullptr,  // encode_private
    nullptr,  // encode_private_with_public
    hmac_codec_set_raw_private,
    nullptr,  // set_raw_public
    hmac_codec_get_raw_private,
    nullptr,  // get_raw_public
    nullptr,  // is_opaque
    hmac_codec_max_output_size,
    nullptr,  // bits
    nullptr,  // parameters_missing
    nullptr,  // copy_parameters
    nullptr,  // compare_parameters
    hmac_codec_free_key,
};
constexpr EVP_KEY_CODEC kDhCodec = {
    28,
    {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01},
    9,
    "DH",
    "OpenSSL PKCS#3 DH method",
    dh_codec_decode_public,
    dh_codec_encode_public,
    dh_codec_compare_public,
    nullptr,  // decode_private
    nullptr,  // encode_private
    nullptr,  // encode_private_with_public
    nullptr,  // set_raw_private
    nullptr,  // set_raw_public
    nullptr,  // get_raw_private
    nullptr,  // get_raw_public
    nullptr,  // is_opaque
    dh_codec_max_output_size,
    dh_codec_bits,
    dh_codec_parameters_missing,
    dh_codec_copy_parameters,
    dh_codec_compare_parameters,
    dh_codec_free_key,
};
constexpr EVP_KEY_CODEC kEd25519phCodec = {
    997,
    {},
    0,
    "ED25519ph",
    "OpenSSL ED25519ph algorithm",
    nullptr,  // decode_public
    nullptr,  // encode_public
    nullptr,  // compare_public
    nullptr,  // decode_private
    nullptr,  // encode_private
    nullptr,  // encode_private_with_public
    ed25519_codec_set_raw_private,
    ed25519_codec_set_raw_public,
    ed25519_codec_get_raw_private,
    ed25519_codec_get_raw_public,
    nullptr,  // is_opaque
    ed25519_codec_max_output_size,
    ed25519_codec_bits,
    nullptr,  // parameters_missing
    nullptr,  // copy_parameters
    nullptr,  // compare_parameters
    ed25519_codec_free_key,
};

constexpr const EVP_KEY_CODEC* kCodecList[kEvpKeyCodecCount] = {
    &kRsaCodec,   &kRsaPssCodec, &kEcCodec,   &kDsaCodec, &kEd25519Codec,   &kX25519Codec,
    &kPqdsaCodec, &kKemCodec,    &kHmacCodec, &kDhCodec,  &kEd25519phCodec,
};

}  // namespace

const EVP_KEY_CODEC* const* evp_key_codec_list() { return kCodecList; }

const EVP_KEY_CODEC* evp_codec_for_type(int type_id) {
  for (const EVP_KEY_CODEC* codec : kCodecList) {
    if (codec->id == type_id) return codec;
  }
  return nullptr;
}

}  // namespace orv_lc
