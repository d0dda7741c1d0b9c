// ECDSA: signing with a generator nonce bound to the key and digest, verification, and the DER
// form of signatures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fipsmodule/ec/internal.hpp"

namespace orv_lc {

namespace ecdsa_reason {
inline constexpr int kInternalError = 68;
inline constexpr int kMissingParameters = 67;
inline constexpr int kBadSignature = 100;
inline constexpr int kMissingPublicKey = 101;
inline constexpr int kEncodeError = 105;
inline constexpr int kNeedNewSetupValues = 106;
inline constexpr int kTooManyIterations = 107;
inline constexpr int kInvalidGroupOrder = 112;
inline constexpr int kMismatchedSignature = 205;
}  // namespace ecdsa_reason

#define ECDSA_PUT_ERROR(reason) ORV_LC_PUT_ERROR(::orv_lc::err_lib::kEcdsa, (reason))

ECDSA_SIGNATURE* ecdsa_signature_new();
void ecdsa_signature_free(ECDSA_SIGNATURE* sig);
const BN_VALUE* ecdsa_signature_r(const ECDSA_SIGNATURE* sig);
const BN_VALUE* ecdsa_signature_s(const ECDSA_SIGNATURE* sig);
int ecdsa_signature_set_r_s(ECDSA_SIGNATURE* sig, BN_VALUE* r, BN_VALUE* s);
ECDSA_SIGNATURE* ecdsa_signature_parse_cbs(CBS_VIEW* cbs);
ECDSA_SIGNATURE* ecdsa_signature_parse_der(const uint8_t* in, size_t len);
int ecdsa_signature_marshal_cbb(CBB* cbb, const ECDSA_SIGNATURE* sig);
int ecdsa_signature_marshal_der(uint8_t** out, size_t* out_len, const ECDSA_SIGNATURE* sig);
size_t ecdsa_max_der_size(size_t order_len);
size_t ecdsa_max_signature_size(const EC_KEY* key);

// Writes the DER signature into `sig`, whose room is `sig_capacity` bytes: a signature that does
// not fit fails with 26/105 and nothing is written past the room.
int ecdsa_sign_der(int type, const uint8_t* digest, size_t digest_len, uint8_t* sig,
                   size_t sig_capacity, uint32_t* sig_len, const EC_KEY* key);
ECDSA_SIGNATURE* ecdsa_sign_digest(const uint8_t* digest, size_t digest_len, const EC_KEY* key);
ECDSA_SIGNATURE* ecdsa_sign_digest_default(const uint8_t* digest, size_t digest_len,
                                           const EC_KEY* key);
ECDSA_SIGNATURE* ecdsa_sign_with_nonce(const EC_GROUP* group, int* out_retry,
                                       const EC_SCALAR* priv_key, const EC_SCALAR* nonce,
                                       const uint8_t* digest, size_t digest_len);
int ecdsa_verify_der(int type, const uint8_t* digest, size_t digest_len, const uint8_t* sig,
                     size_t sig_len, const EC_KEY* key);
int ecdsa_verify_digest(const uint8_t* digest, size_t digest_len, const ECDSA_SIGNATURE* sig,
                        const EC_KEY* key);
int ecdsa_verify_digest_impl(const uint8_t* digest, size_t digest_len, const ECDSA_SIGNATURE* sig,
                             const EC_KEY* key);
// The leftmost bits of the digest as a scalar below n.
void ecdsa_digest_to_scalar(const EC_GROUP* group, EC_SCALAR* out, const uint8_t* digest,
                            size_t digest_len);

// ECDH: the affine x coordinate of priv * peer at full field length.
namespace ecdh_reason {
inline constexpr int kNoPrivateValue = 101;
inline constexpr int kPointArithmeticFailure = 102;
}  // namespace ecdh_reason
int ecdh_compute_shared_x(uint8_t* out, size_t* out_len, const EC_POINT* peer, const EC_KEY* key);

}  // namespace orv_lc
