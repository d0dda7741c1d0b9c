// KEM parameter sets (the three ML-KEM sets), their method tables and key records.
#include <cstring>

#include "fipsmodule/kem/internal.hpp"
#include "fipsmodule/mlkem/internal.hpp"
#include "internal/base.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// Hooks over the size-checked entry points: 1 exactly when the entry point returned 0.
template <const MLKEM_PARAMS& Set>
struct MlkemHooks {
  static int keygen_deterministic(uint8_t* pk, size_t* pk_len, uint8_t* sk, size_t* sk_len,
                                  const uint8_t* seed) {
    return mlkem_keygen_deterministic_checked(Set, pk, pk_len, sk, sk_len, seed) == 0;
  }
  static int keygen(uint8_t* pk, size_t* pk_len, uint8_t* sk, size_t* sk_len) {
    return mlkem_keygen_checked(Set, pk, pk_len, sk, sk_len) == 0;
  }
  static int encaps_deterministic(uint8_t* ct, size_t* ct_len, uint8_t* ss, size_t* ss_len,
                                  const uint8_t* pk, const uint8_t* seed) {
    return mlkem_encaps_deterministic_checked(Set, ct, ct_len, ss, ss_len, pk, seed) == 0;
  }
  static int encaps(uint8_t* ct, size_t* ct_len, uint8_t* ss, size_t* ss_len, const uint8_t* pk) {
    return mlkem_encaps_checked(Set, ct, ct_len, ss, ss_len, pk) == 0;
  }
  static int decaps(uint8_t* ss, size_t* ss_len, const uint8_t* ct, const uint8_t* sk) {
    return mlkem_decaps_checked(Set, ss, ss_len, ct, sk) == 0;
  }
  // The order must follow the fields of KEM_METHOD. keygen_deterministic and encaps have the same
  // signature, so exchanging those two would still compile.
  static constexpr KEM_METHOD kMethod = {keygen_deterministic, keygen, encaps_deterministic, encaps,
                                         decaps};
};

// The three arrays differ only in their last byte. Their length, 9, is repeated by hand as oid_len
// in each row below and has to change with them.
constexpr uint8_t kMlkem512Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x01};
constexpr uint8_t kMlkem768Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x02};
constexpr uint8_t kMlkem1024Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x04, 0x03};

// Read-only constants: no first-use construction, so lookups need no lock.
const KEM_PARAMS kKemMlkem512 = {kNidMlkem512,
                                 kMlkem512Oid,
                                 9,
                                 "MLKEM512 ",
                                 800,
                                 1632,
                                 768,
                                 32,
                                 64,
                                 32,
                                 &MlkemHooks<kMlkem512Params>::kMethod};
// The sizes are positional, in the field order of KEM_PARAMS: public key 1184, secret key 2400,
// ciphertext 1088, shared secret 32, then 64 seed bytes for key generation and 32 for
// encapsulation.
const KEM_PARAMS kKemMlkem768 = {kNidMlkem768,
                                 kMlkem768Oid,
                                 9,
                                 "MLKEM768 ",
                                 1184,
                                 2400,
                                 1088,
                                 32,
                                 64,
                                 32,
                                 &MlkemHooks<kMlkem768Params>::kMethod};
// Public key and ciphertext are both 1568 bytes in this set, so mixing up the two lengths shows
// only with the other sets.
const KEM_PARAMS kKemMlkem1024 = {kNidMlkem1024,
                                  kMlkem1024Oid,
                                  9,
                                  "MLKEM1024 ",
                                  1568,
                                  3168,
                                  1568,
                                  32,
                                  64,
                                  32,
                                  &MlkemHooks<kMlkem1024Params>::kMethod};

}  // namespace

// Returns a pointer to a constant that lives as long as the program, so callers must not free it.
// An unknown nid gives null.
const KEM_PARAMS* kem_params_by_nid(int nid) {
  switch (nid) {
    case kNidMlkem512:
      return &kKemMlkem512;
    case kNidMlkem768:
      return &kKemMlkem768;
    case kNidMlkem1024:
      return &kKemMlkem1024;
    default:
      return nullptr;
  }
}

// Zeroed memory makes the record unbound and empty: params and both key pointers are null, and
// kem_key_set_raw later tests for exactly that emptiness.
KEM_KEY_DATA* kem_key_new() {
  return static_cast<KEM_KEY_DATA*>(mem_alloc_zeroed(sizeof(KEM_KEY_DATA)));
}

// Binds the record and reserves both key buffers without filling them; the caller writes the bytes
// afterwards. A record prepared this way is no longer empty, so kem_key_set_raw refuses it.
int kem_key_init(KEM_KEY_DATA* key, const KEM_PARAMS* params) {
  if (key == nullptr || params == nullptr) return 0;
  key->params = params;
  key->public_key = static_cast<uint8_t*>(mem_alloc(params->public_key_len));
  key->secret_key = static_cast<uint8_t*>(mem_alloc(params->secret_key_len));
  // If either allocation fails, both are released and the record goes back to unbound, so a later
  // kem_key_free finds no stale pointers.
  if (key->public_key == nullptr || key->secret_key == nullptr) {
    mem_free(key->public_key);
    mem_free(key->secret_key);
    key->public_key = nullptr;
    key->secret_key = nullptr;
    key->params = nullptr;
    return 0;
  }
  return 1;
}

// Frees the record with both of its key buffers. params stays, because the record only borrows it.
void kem_key_free(KEM_KEY_DATA* key) {
  if (key == nullptr) return;
  mem_free(key->public_key);
  mem_free(key->secret_key);
  mem_free(key);
}

const KEM_PARAMS* kem_key_get0_params(const KEM_KEY_DATA* key) { return key->params; }

// Stores a private copy, so the caller keeps ownership of bytes. The record must already be bound,
// since the length comes from params: for ML-KEM-768, bytes must supply 1184 readable bytes.
int kem_key_copy_public(KEM_KEY_DATA* key, const uint8_t* bytes) {
  key->public_key = static_cast<uint8_t*>(mem_duplicate(bytes, key->params->public_key_len));
  return key->public_key != nullptr;
}

// Same contract as the public copy, with secret_key_len as the length. The two halves are
// independent, so a record may hold just one of them.
int kem_key_copy_secret(KEM_KEY_DATA* key, const uint8_t* bytes) {
  key->secret_key = static_cast<uint8_t*>(mem_duplicate(bytes, key->params->secret_key_len));
  return key->secret_key != nullptr;
}

// Generates into local buffers and attaches them only at the end, so every failure leaves the
// record bound and empty, ready for another try.
int kem_key_set_raw(KEM_KEY_DATA* key, const uint8_t* seed, size_t seed_len) {
  if (key == nullptr || seed == nullptr || key->params == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, 67);
    return 0;
  }
  // One half is enough to refuse: a generated pair must not replace or mix with key bytes already
  // there.
  if (key->public_key != nullptr || key->secret_key != nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, 66);
    return 0;
  }
  const KEM_PARAMS* params = key->params;
  // The hook receives no seed length, so this is the last place where a wrong one can be caught; a
  // 32-byte seed, for instance, stops here against the required 64.
  if (seed_len != params->keygen_seed_len) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, 69);
    return 0;
  }
  auto* pk = static_cast<uint8_t*>(mem_alloc(params->public_key_len));
  auto* sk = static_cast<uint8_t*>(mem_alloc(params->secret_key_len));
  // The hook takes the lengths by pointer, so they start out as the buffer sizes.
  size_t pk_len = params->public_key_len, sk_len = params->secret_key_len;
  if (pk == nullptr || sk == nullptr) {
    mem_free(pk);
    mem_free(sk);
    return 0;
  }
  if (!params->method->keygen_deterministic(pk, &pk_len, sk, &sk_len, seed)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, 68);
    mem_free(pk);
    mem_free(sk);
    return 0;
  }
  // Ownership of both buffers passes to the record, and kem_key_free releases them from now on.
  key->public_key = pk;
  key->secret_key = sk;
  return 1;
}

}  // namespace orv_lc
