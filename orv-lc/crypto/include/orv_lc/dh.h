// Finite-field Diffie-Hellman: the key record, checks of parameters and public values, key-pair
// generation, shared secrets, DHParameter DER, parameter generation, and the DH slots of the
// key-encoding and key-operation tables.
//
// A C++ header: names live in namespace orv_lc, so it can be included beside another libcrypto's
// headers.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"
#include "orv_lc/bn.h"
#include "orv_lc/bytestring.h"
#include "orv_lc/evp.h"

namespace orv_lc {

struct BN_PROGRESS_CALLBACK;

// One heap record, shared through its reference count. It owns its five numbers and the
// Montgomery context of p.
struct DH {
  BN_VALUE* p;
  BN_VALUE* g;
  BN_VALUE* q;
  BN_VALUE* pub_key;
  BN_VALUE* priv_key;
  uint32_t priv_length;    // bits of new private values without q; 0: follows from p
  pthread_rwlock_t lock;   // guards the creation of mont_p
  BN_MONT_PARAMS* mont_p;  // built on first use, dropped when p changes
  uint32_t references;
};

// Reasons of library 5.
namespace dh_reason {
inline constexpr int kBnError = 3;
inline constexpr int kMissingValue = 67;
inline constexpr int kBadGenerator = 100;
inline constexpr int kInvalidPublicKey = 101;
inline constexpr int kModulusTooLarge = 102;  // also: parameter-generation size out of range
inline constexpr int kNoPrivateValue = 103;
inline constexpr int kDecodeError = 104;
inline constexpr int kEncodeError = 105;
inline constexpr int kInvalidParameters = 107;
}  // namespace dh_reason

// Flags of dh_check_public_value.
inline constexpr int kDhCheckPublicTooSmall = 1;
inline constexpr int kDhCheckPublicTooLarge = 2;
inline constexpr int kDhCheckPublicInvalid = 4;

DH* dh_key_create();
void dh_key_release(DH* dh);
int dh_check_parameters(const DH* dh);
int dh_check_public_value(const DH* dh, const BN_VALUE* y, int* out_flags);
int dh_make_key_pair(DH* dh);
int dh_compute_shared_value(const DH* dh, BN_VALUE* out, const BN_VALUE* peer,
                            struct bn_ctx_st* ctx);
int dh_shared_secret_minimal(uint8_t* out, const BN_VALUE* peer, const DH* dh);
int dh_shared_secret_padded(uint8_t* out, const BN_VALUE* peer, const DH* dh);
int dh_shared_secret_padded_entry(uint8_t* out, const BN_VALUE* peer, const DH* dh);
int DH_size(const DH* dh);
unsigned dh_prime_bits(const DH* dh);
const BN_VALUE* dh_get_prime(const DH* dh);
const BN_VALUE* dh_get_generator(const DH* dh);
const BN_VALUE* dh_get_subgroup_order(const DH* dh);
const BN_VALUE* dh_get_public_value(const DH* dh);
int dh_set_parameters(DH* dh, BN_VALUE* p, BN_VALUE* q, BN_VALUE* g);

// DHParameter: SEQUENCE { INTEGER p, INTEGER g, INTEGER privateValueLength OPTIONAL }.
DH* dh_params_parse(CBS_VIEW* cbs);
int dh_params_write(CBB* cbb, const DH* dh);
// A safe prime p of `bits` bits with the residue the generator needs, and g = generator.
int dh_generate_parameters(DH* dh, int bits, int generator, BN_PROGRESS_CALLBACK* progress);

// ---- key-encoding slots (the DH row of the table list) and key-operation method
int dh_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
int dh_codec_encode_public(CBB* out, const EVP_PKEY* key);
int dh_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b);
int dh_codec_max_output_size(const EVP_PKEY* key);
int dh_codec_bits(const EVP_PKEY* key);
int dh_codec_parameters_missing(const EVP_PKEY* key);
int dh_codec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);
int dh_codec_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
void dh_codec_free_key(EVP_PKEY* key);

// Control commands of DH contexts (key type 28).
namespace evp_ctrl {
inline constexpr int kDhPad = 4115;
inline constexpr int kDhParamgenPrimeLen = 4116;
inline constexpr int kDhParamgenGenerator = 4117;
}  // namespace evp_ctrl

// The per-context data of a DH method context.
struct DH_KEYOP_DATA {
  int32_t pad;        // non-zero: derive pads the secret to the byte length of p
  int32_t prime_len;  // bits of p for parameter generation (2048)
  int32_t generator;  // generator for parameter generation (2)
};

extern const EVP_KEY_OP_METHOD kDhKeyOpMethod;

}  // namespace orv_lc
