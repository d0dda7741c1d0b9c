// The PQDSA key-operation method: ML-DSA key generation, signing and verification of whole
// messages (empty context string) and of 64-byte message representatives.
#include "fipsmodule/pqdsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Returns NULL both for a missing key and for a key of another type, so the cast below it never
// runs on a foreign record. The result can also be NULL for a PQDSA key object that holds no
// record yet.
const PQDSA_KEY* pqdsa_record_of(const EVP_PKEY* key) {
  if (key == nullptr || key->type != kEvpPkeyPqdsa) return nullptr;
  return static_cast<const PQDSA_KEY*>(key->key);
}

// The set of the operation: the context's choice, else its key's. `need_record` (the signing
// slots) also refuses a key object that holds no PQDSA key.
const PQDSA_PARAMS* pqdsa_op_params(const EVP_KEY_OP_CTX* ctx, bool need_record) {
  // A set chosen on the context wins over the key's own and returns before the key is looked at,
  // so a context with its own set can answer a length query with no key at all.
  auto* data = static_cast<const PQDSA_OP_DATA*>(ctx->data);
  if (data != nullptr && data->params != nullptr) return data->params;
  if (ctx->key == nullptr || (need_record && ctx->key->key == nullptr)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoParametersSet);
    return nullptr;
  }
  const PQDSA_PARAMS* params = pqdsa_key_get0_params(pqdsa_record_of(ctx->key));
  if (params == nullptr) ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoParametersSet);
  return params;
}

// The context key's record holding the half the operation needs; NULL with (6, 126) or (6, 120).
const PQDSA_KEY* pqdsa_checked_key(const EVP_KEY_OP_CTX* ctx, bool need_private) {
  // The order decides the reason pushed: no PQDSA record at all gives kOperationNotInitialized,
  // while a record lacking the wanted half, such as a public-only key asked to sign, gives
  // kNoKeySet.
  const PQDSA_KEY* record = pqdsa_record_of(ctx->key);
  if (record == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotInitialized);
    return nullptr;
  }
  if ((need_private ? record->private_key : record->public_key) == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoKeySet);
    return nullptr;
  }
  return record;
}

// Steps shared by the two signing slots; the key record, or NULL when the call is finished
// (a length query answered, or an error pushed). *result tells which.
const PQDSA_KEY* pqdsa_sign_prepare(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len,
                                    int* result) {
  *result = 0;
  // *result is already 0 here, so each early NULL return below means failure unless the length
  // query sets it to 1. Callers read *result only when NULL comes back.
  if (ctx == nullptr || sig_len == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return nullptr;
  }
  const PQDSA_PARAMS* params = pqdsa_op_params(ctx, true);
  if (params == nullptr) return nullptr;
  // The query is answered before the private half is checked, so a key with only a public half can
  // still report the signature length.
  if (sig == nullptr) {
    *sig_len = params->signature_len;
    *result = 1;
    return nullptr;
  }
  // The length must match exactly: a larger buffer is refused just like a shorter one, so callers
  // pass back the value the length query gave them.
  if (*sig_len != params->signature_len) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return nullptr;
  }
  return pqdsa_checked_key(ctx, true);
}

// Verification counterpart of pqdsa_sign_prepare. There is no length query here, so NULL always
// means failure with nothing more to tell apart, and both verify slots turn it into 0.
const PQDSA_KEY* pqdsa_verify_prepare(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len) {
  if (ctx == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return nullptr;
  }
  if (sig == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kMissingParameters);
    return nullptr;
  }
  const PQDSA_PARAMS* params = pqdsa_op_params(ctx, false);
  if (params == nullptr) return nullptr;
  const PQDSA_KEY* record = pqdsa_checked_key(ctx, false);
  if (record == nullptr) return nullptr;
  // Checked after the key, so a context without a usable public key reports that first. A
  // signature of the wrong length gets the same reason as one that fails the check itself.
  if (sig_len != params->signature_len) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, pqdsa_reason::kInvalidSignature);
    return nullptr;
  }
  return record;
}

// A representative is exactly 64 bytes; anything else is refused before it is read.
bool pqdsa_representative_ok(const uint8_t* mu, size_t mu_len) {
  if (mu == nullptr || mu_len != 64) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, pqdsa_reason::kInvalidRepresentativeLength);
    return false;
  }
  return true;
}

EVP_KEY_OP_METHOD g_pqdsa_method;
OnceFlag g_pqdsa_method_once = ORV_LC_ONCE_INIT;

// Fills a local table and copies it over the global in one assignment. The empty initializer
// leaves the slots not named here null. It runs only through run_once in evp_op_method_pqdsa,
// which must come before any use of g_pqdsa_method.
void pqdsa_method_build() {
  EVP_KEY_OP_METHOD m{};
  m.id = kEvpPkeyPqdsa;
  m.init = pqdsa_keyop_init;
  m.cleanup = pqdsa_keyop_cleanup;
  m.keygen = pqdsa_keyop_keygen;
  m.sign = pqdsa_keyop_sign;
  m.sign_message = pqdsa_keyop_sign_message;
  m.verify = pqdsa_keyop_verify;
  m.verify_message = pqdsa_keyop_verify_message;
  g_pqdsa_method = m;
}

}  // namespace

int pqdsa_keyop_init(EVP_KEY_OP_CTX* ctx) {
  // Zeroed memory leaves params null, which pqdsa_op_params reads as "no choice made on the
  // context" and answers with the key's set.
  ctx->data = mem_alloc_zeroed(sizeof(PQDSA_OP_DATA));
  return ctx->data != nullptr;
}

void pqdsa_keyop_cleanup(EVP_KEY_OP_CTX* ctx) {
  mem_free(ctx->data);
  ctx->data = nullptr;
}

// Takes the set from the context, or from its key when the context has none, then fills a new
// record and hands it to pkey.
int pqdsa_keyop_keygen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* pkey) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  const PQDSA_PARAMS* params = pqdsa_op_params(ctx, false);
  if (params == nullptr) return 0;
  PQDSA_KEY* record = pqdsa_key_new();
  // The steps depend on their order: pqdsa_key_init must run before keygen is given the record's
  // key and seed fields, and the record is assigned only once filled. Until the assignment
  // succeeds this function owns the record and frees it on any failure; afterwards pkey owns it.
  if (record == nullptr || !pqdsa_key_init(record, params) ||
      !params->method->keygen(record->public_key, record->private_key, record->seed) ||
      !evp_pkey_assign_by_type(pkey, kEvpPkeyPqdsa, record)) {
    pqdsa_key_free(record);
    return 0;
  }
  return 1;
}

int pqdsa_keyop_sign_message(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                             size_t msg_len) {
  int result;
  const PQDSA_KEY* record = pqdsa_sign_prepare(ctx, sig, sig_len, &result);
  if (record == nullptr) return result;
  // The null pointer and zero length at the end are the empty context string; the verifying slot
  // passes the same pair, and the two must agree for a signature to verify.
  if (!record->params->method->sign(record->private_key, sig, sig_len, msg, msg_len, nullptr, 0)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, pqdsa_reason::kSigningFailed);
    return 0;
  }
  return 1;
}

int pqdsa_keyop_sign(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* mu,
                     size_t mu_len) {
  int result;
  const PQDSA_KEY* record = pqdsa_sign_prepare(ctx, sig, sig_len, &result);
  if (record == nullptr) return result;
  // Comes after the prepare step, so a length query succeeds whatever mu is. sign_mu takes no
  // length, which makes this check the only guard on how much is read from mu.
  if (!pqdsa_representative_ok(mu, mu_len)) return 0;
  if (!record->params->method->sign_mu(record->private_key, sig, sig_len, mu)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, pqdsa_reason::kSigningFailed);
    return 0;
  }
  return 1;
}

int pqdsa_keyop_verify_message(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len,
                               const uint8_t* msg, size_t msg_len) {
  const PQDSA_KEY* record = pqdsa_verify_prepare(ctx, sig, sig_len);
  if (record == nullptr) return 0;
  if (!record->params->method->verify(record->public_key, sig, sig_len, msg, msg_len, nullptr, 0)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, pqdsa_reason::kInvalidSignature);
    return 0;
  }
  return 1;
}

int pqdsa_keyop_verify(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* mu,
                       size_t mu_len) {
  const PQDSA_KEY* record = pqdsa_verify_prepare(ctx, sig, sig_len);
  if (record == nullptr) return 0;
  // verify_mu is given no length for mu either, so the 64-byte check has to pass before the call.
  if (!pqdsa_representative_ok(mu, mu_len)) return 0;
  if (!record->params->method->verify_mu(record->public_key, sig, sig_len, mu)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, pqdsa_reason::kInvalidSignature);
    return 0;
  }
  return 1;
}

const EVP_KEY_OP_METHOD* evp_op_method_pqdsa() {
  run_once(&g_pqdsa_method_once, pqdsa_method_build);
  return &g_pqdsa_method;
}

}  // namespace orv_lc
