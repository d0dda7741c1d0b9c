// The Ed25519 key-operation method: key generation, and signing and verification of whole
// messages with the key record's 64 bytes (seed, then the public key derived from it).
#include <cstring>

#include "fipsmodule/curve25519/internal.hpp"
#include "fipsmodule/evp/p_curve25519.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"

namespace orv_lc {

namespace {

// Provides Ed25519 through the whole-message slots of a key-operation table, which is filled once
// on first request. The method keeps no per-context state, so it has no init or cleanup, and
// signing and verification work straight from the record attached to the context's key. Key
// generation creates such a record and hands it to the key object.
constexpr int kReasonSignatureInvalid = 131;

// The context's key record, or NULL with error (6, 117) when the context has no key object or
// the key object no record.
const ED25519_KEY* ed25519_ctx_record(const EVP_KEY_OP_CTX* ctx) {
  if (ctx->key == nullptr || ctx->key->key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kKeysNotSet);
    return nullptr;
  }
  return static_cast<const ED25519_KEY*>(ctx->key->key);
}

// With no per-context data to duplicate, reporting success is all a copy needs.
int ed25519_keyop_copy(EVP_KEY_OP_CTX*, EVP_KEY_OP_CTX*) { return 1; }

int ed25519_keyop_keygen(EVP_KEY_OP_CTX*, EVP_PKEY* key) {
  auto* record = static_cast<ED25519_KEY*>(mem_alloc(sizeof(ED25519_KEY)));
  if (record == nullptr) return 0;
  uint8_t pub[32];
  // The call fills the record's 64 bytes through the seed pointer, public half included, so the
  // separate output in pub is not kept.
  if (ed25519_keypair(pub, record->seed) != 1) {
    mem_free(record);
    return 0;
  }
  // The key object is touched only after generation has succeeded; a failure above leaves it as it
  // was.
  evp_pkey_bind_codec(key, evp_codec_for_type(kEvpPkeyEd25519));
  record->has_private = 1;
  key->key = record;
  return 1;
}

int ed25519_keyop_sign_message(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len,
                               const uint8_t* msg, size_t msg_len) {
  const ED25519_KEY* record = ed25519_ctx_record(ctx);
  if (record == nullptr) return 0;
  if (!record->has_private) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNotAPrivateKey);
    return 0;
  }
  // The size query comes after the private-key check, so it fails for a key that can only verify.
  if (sig == nullptr) {
    *sig_len = 64;
    return 1;
  }
  if (*sig_len < 64) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  if (!ed25519_sign(sig, msg, msg_len, record->seed)) return 0;
  *sig_len = 64;
  return 1;
}

int ed25519_keyop_verify_message(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len,
                                 const uint8_t* msg, size_t msg_len) {
  const ED25519_KEY* record = ed25519_ctx_record(ctx);
  if (record == nullptr) return 0;
  // The length is tested first, so a signature of another size never reaches the verifier; both
  // cases report the same error.
  if (sig_len != 64 || !ed25519_verify(msg, msg_len, sig, record->public_key)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kReasonSignatureInvalid);
    return 0;
  }
  return 1;
}

EVP_KEY_OP_METHOD g_ed25519_keyop_method;
OnceFlag g_ed25519_keyop_once = ORV_LC_ONCE_INIT;

void ed25519_keyop_table_init() {
  g_ed25519_keyop_method.id = kEvpPkeyEd25519;
  g_ed25519_keyop_method.copy = ed25519_keyop_copy;
  g_ed25519_keyop_method.keygen = ed25519_keyop_keygen;
  g_ed25519_keyop_method.sign_message = ed25519_keyop_sign_message;
  g_ed25519_keyop_method.verify_message = ed25519_keyop_verify_message;
}

}  // namespace

const EVP_KEY_OP_METHOD* evp_op_method_ed25519() {
  run_once(&g_ed25519_keyop_once, ed25519_keyop_table_init);
  return &g_ed25519_keyop_method;
}

}  // namespace orv_lc
