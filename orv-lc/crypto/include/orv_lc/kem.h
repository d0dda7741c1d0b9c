// Key-encapsulation key objects (key type kEvpPkeyKem) for the ML-KEM parameter sets (FIPS 203).
//
// A key pair comes from a key-generation context made for the type (evp_op_ctx_for_type) and bound
// to a parameter set with kem_keygen_ctx_set_params; a peer's encapsulation key comes from its raw
// bytes. Encapsulation and decapsulation run on a context made for the key
// (evp_pkey_kem_encapsulate, evp_pkey_kem_decapsulate in evp.h).
//
// Like evp.h, a C++ header whose functions live in namespace orv_lc; none is exported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/evp.h"

namespace orv_lc {

// Parameter-set ids (object-table NIDs).
inline constexpr int kKemSetMlkem512 = 988;
inline constexpr int kKemSetMlkem768 = 989;
inline constexpr int kKemSetMlkem1024 = 990;

// Binds a key-generation context made for kEvpPkeyKem (and not for a key) to the parameter set
// `nid`. 1 on success; 0 for an unknown set or a context made for a key.
int kem_keygen_ctx_set_params(EVP_KEY_OP_CTX* ctx, int nid);

// A new key object holding the encapsulation key `bytes` of the set `nid`, or NULL when the length
// is not the set's encapsulation-key length. The key's coefficients are not checked here
// (kem_check_public_key); encapsulation to an unsound key fails.
EVP_PKEY* kem_public_key_from_raw(int nid, const uint8_t* bytes, size_t len);

// 1 when `key` is a KEM key object whose encapsulation key passes FIPS 203's input check (every
// encoded coefficient below q), else 0. Never pushes an error.
int kem_check_public_key(const EVP_PKEY* key);

// ---- known-answer entry points: tests only, never on a product path

// Key generation from a 64-byte seed d || z (ML-KEM.KeyGen_internal) on a context prepared as for
// evp_pkey_keygen_run (evp_pkey_keygen_start, then kem_keygen_ctx_set_params). Same results and
// ownership as evp_pkey_keygen_run; a seed of another length fails.
int evp_pkey_keygen_from_seed_for_testing(EVP_KEY_OP_CTX* ctx, EVP_PKEY** key, const uint8_t* seed,
                                          size_t seed_len);

// Encapsulation with the 32-byte message m given instead of drawn (ML-KEM.Encaps_internal), on a
// context made for an encapsulation key. Capacities and results as evp_pkey_kem_encapsulate.
int evp_pkey_kem_encapsulate_with_message_for_testing(EVP_KEY_OP_CTX* ctx, uint8_t* ciphertext,
                                                      size_t* ciphertext_len, uint8_t* secret,
                                                      size_t* secret_len, const uint8_t* message,
                                                      size_t message_len);

}  // namespace orv_lc
