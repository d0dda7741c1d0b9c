// The entry points of orv_lc/kem.h that the key-operation layer does not already give: the
// encapsulation-key check and the seeded forms of key generation and encapsulation.
#include "fipsmodule/kem/internal.hpp"
#include "fipsmodule/mlkem/internal.hpp"
#include "internal/base.hpp"
#include "internal/err.hpp"
#include "orv_lc/kem.h"

namespace orv_lc {

// Validates the public half of a KEM key and runs key generation and encapsulation from
// caller-supplied seed bytes, so that results can be reproduced. The seeded calls first pass a
// shared gate on the operation context and then dispatch through its method table. The check skips
// the context and goes from the key's record straight to the matching ML-KEM set. These asserts
// let the public set numbers serve directly as the nids that the switches expect.
static_assert(kKemSetMlkem512 == kNidMlkem512 && kKemSetMlkem768 == kNidMlkem768 &&
              kKemSetMlkem1024 == kNidMlkem1024);

namespace {

const MLKEM_PARAMS* kem_public_mlkem_set(int nid) {
  switch (nid) {
    case kNidMlkem512:
      return &kMlkem512Params;
    case kNidMlkem768:
      return &kMlkem768Params;
    case kNidMlkem1024:
      return &kMlkem1024Params;
    default:
      return nullptr;
  }
}

// The context's method slot exists and its start set the operation; otherwise (6, 125) or (6, 126)
// as for the other run functions.
template <typename Slot>
bool kem_public_run_allowed(const EVP_KEY_OP_CTX* ctx, Slot EVP_KEY_OP_METHOD::*slot,
                            int operation) {
  // Tested from the outside in, so a missing context or method table is reported like an empty
  // slot and never dereferenced.
  if (ctx == nullptr || ctx->method == nullptr || ctx->method->*slot == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return false;
  }
  if (operation != evp_op::kNone && ctx->operation != operation) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotInitialized);
    return false;
  }
  return true;
}

}  // namespace

// Returns 1 only for a KEM key whose record is bound, holds a public key and passes the ML-KEM
// check. That check reports success as 0, hence the inversion at the end.
int kem_check_public_key(const EVP_PKEY* key) {
  if (key == nullptr || key->type != kEvpPkeyKem || key->key == nullptr) return 0;
  const auto* record = static_cast<const KEM_KEY_DATA*>(key->key);
  if (record->params == nullptr || record->public_key == nullptr) return 0;
  const MLKEM_PARAMS* set = kem_public_mlkem_set(record->params->nid);
  if (set == nullptr) return 0;
  return mlkem_check_encapsulation_key(*set, record->public_key) == 0 ? 1 : 0;
}

int evp_pkey_keygen_from_seed_for_testing(EVP_KEY_OP_CTX* ctx, EVP_PKEY** key, const uint8_t* seed,
                                          size_t seed_len) {
  if (!kem_public_run_allowed(ctx, &EVP_KEY_OP_METHOD::keygen_deterministic, evp_op::kKeygen)) {
    return 0;
  }
  if (key == nullptr || seed == nullptr) return 0;
  // Remembers who created the key object: on failure only one allocated here is released and reset
  // to null, while a caller's own object stays with the caller.
  bool allocated = false;
  if (*key == nullptr) {
    *key = evp_pkey_allocate();
    if (*key == nullptr) return 0;
    allocated = true;
  }
  // The hook takes the length by pointer; a local copy keeps any change it makes away from the
  // caller.
  size_t len = seed_len;
  if (!ctx->method->keygen_deterministic(ctx, *key, seed, &len)) {
    if (allocated) {
      evp_pkey_release(*key);
      *key = nullptr;
    }
    return 0;
  }
  return 1;
}

int evp_pkey_kem_encapsulate_with_message_for_testing(EVP_KEY_OP_CTX* ctx, uint8_t* ciphertext,
                                                      size_t* ciphertext_len, uint8_t* secret,
                                                      size_t* secret_len, const uint8_t* message,
                                                      size_t message_len) {
  // kNone switches off the operation comparison, so only the presence of the slot is tested here.
  if (!kem_public_run_allowed(ctx, &EVP_KEY_OP_METHOD::encapsulate_deterministic, evp_op::kNone)) {
    return 0;
  }
  if (message == nullptr) return 0;
  size_t len = message_len;
  // Any nonzero hook result is reduced to exactly 1.
  return ctx->method->encapsulate_deterministic(ctx, ciphertext, ciphertext_len, secret, secret_len,
                                                message, &len) != 0
             ? 1
             : 0;
}

}  // namespace orv_lc
