// Digest signing and verification: a digest context with an attached key-operation context hashes
// the message and signs or verifies the digest, hands whole messages to keys that sign them, or,
// for an HMAC key, runs the HMAC of the key-operation context as its update hook.
#include "fipsmodule/pqdsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Filled once under g_pctx_hooks_once and then shared by address among the digest contexts set up
// here, so the once-guard has to run before a pointer to it is handed out.
EVP_PCTX_HOOKS g_pctx_hooks;
OnceFlag g_pctx_hooks_once = ORV_LC_ONCE_INIT;

// Supplies the functions that release and duplicate the attached key-operation context.
// Duplication matters to the final calls: they copy the whole digest context, and the HMAC branch
// then finishes the HMAC state reached through the copy's pctx.
void evp_pctx_hooks_init() {
  g_pctx_hooks.free = evp_op_ctx_release;
  g_pctx_hooks.duplicate = evp_op_ctx_duplicate;
}

// Keys that sign whole messages: a PQ DSA key of one of the ML-DSA sets.
bool is_whole_message_key(const EVP_KEY_OP_CTX* pctx) {
  // A context created for a type alone has no key. It counts as false here, and the method's slots
  // alone decide the path.
  if (pctx->key == nullptr || pctx->key->type != kEvpPkeyPqdsa) return false;
  const PQDSA_PARAMS* params = pqdsa_key_get0_params(static_cast<const PQDSA_KEY*>(pctx->key->key));
  // Both ends of the range count, so this relies on the ML-DSA nids lying in order from
  // kNidMldsa44 to kNidMldsa87. A PQ DSA key with no parameter set gives null and counts as false.
  return params != nullptr && params->nid >= kNidMldsa44 && params->nid <= kNidMldsa87;
}

// True when the message is hashed first and the digest goes to the method's sign slot. The key
// test is needed beside the slot test because an ML-DSA key must take the sign_message path even
// if its method also fills sign. HMAC has no sign slot, so callers ask hmac_signing separately.
bool digest_path_signs(const EVP_MD_CTX* ctx) {
  const EVP_KEY_OP_CTX* pctx = ctx->pctx;
  return pctx != nullptr && pctx->method != nullptr && !is_whole_message_key(pctx) &&
         pctx->method->sign != nullptr;
}

// Looks only at the verify slot, so a method may take the digest path in one direction and not in
// the other.
bool digest_path_verifies(const EVP_MD_CTX* ctx) {
  const EVP_KEY_OP_CTX* pctx = ctx->pctx;
  return pctx != nullptr && pctx->method != nullptr && !is_whole_message_key(pctx) &&
         pctx->method->verify != nullptr;
}

// Compares the whole flags word rather than one bit, so HMAC mode must be the sole flag on the
// context for this to hold.
bool hmac_signing(const EVP_MD_CTX* ctx) {
  return ctx->flags == DIGEST_CTX_HMAC_MODE && ctx->pctx != nullptr;
}

// Valid only in HMAC mode: the method data is read as HMAC_KEYOP_DATA without a check. The result
// points into the context and must not outlive it.
HMAC_CTX* attached_hmac(const EVP_MD_CTX* ctx) {
  return &static_cast<HMAC_KEYOP_DATA*>(ctx->pctx->data)->hmac;
}

// The common part of the two set-ups up to the digest control; `sign` selects the operation.
int digest_setup(EVP_MD_CTX* ctx, EVP_KEY_OP_CTX** out, const EVP_MD* md, ENGINE* engine,
                 EVP_PKEY* key, bool sign) {
  // An attached context is kept together with its key; `key` creates a context only when there is
  // none yet.
  if (ctx->pctx == nullptr) {
    ctx->pctx = evp_op_ctx_for_key(key, engine);
    if (ctx->pctx == nullptr) return 0;
  }
  run_once(&g_pctx_hooks_once, evp_pctx_hooks_init);
  ctx->pctx_ops = &g_pctx_hooks;
  EVP_KEY_OP_CTX* pctx = ctx->pctx;
  // The argument decides the type when given. With a null argument, the key already held by the
  // attached context does.
  const EVP_PKEY* typed = key != nullptr ? key : pctx->key;
  // The HMAC method has no signing slots, so evp_pkey_sign_start would refuse it. The operation is
  // therefore set by hand, which the digest control below needs, because the dispatcher rejects a
  // context without one. Verifying with an HMAC key takes the other branch and fails in
  // evp_pkey_verify_start.
  if (sign && typed != nullptr && typed->type == kEvpPkeyHmac) {
    pctx->operation = evp_op::kSign;
    ctx->flags |= DIGEST_CTX_HMAC_MODE;
    ctx->update = hmac_sign_update_hook;
  } else if (!(sign ? evp_pkey_sign_start(pctx) : evp_pkey_verify_start(pctx))) {
    return 0;
  }
  // Comes after the operation is set, which the control demands, and before EVP_DigestInit_ex,
  // because digest_ctx_hmac_mode_init reads the digest that this control stored in the method
  // data.
  if (md != nullptr && !evp_op_ctx_set_digest(pctx, md)) return 0;
  bool digest_path = sign ? digest_path_signs(ctx) : digest_path_verifies(ctx);
  // Only the paths that hash or MAC need a digest. A whole-message key may be set up with a null
  // `md` and skips the digest initialisation.
  if (digest_path || hmac_signing(ctx)) {
    if (md == nullptr) {
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoDefaultDigest);
      return 0;
    }
    if (!ORV_LC_SYMBOL(EVP_DigestInit_ex)(ctx, md, engine)) return 0;
  }
  // Written on success only. The pointer is borrowed: the digest context goes on holding the
  // key-operation context.
  if (out != nullptr) *out = pctx;
  return 1;
}

}  // namespace

// In HMAC mode EVP_DigestInit_ex lands here: key the attached context's HMAC with the key object's
// bytes and the digest its control chose.
int digest_ctx_hmac_mode_init(EVP_MD_CTX* ctx) {
  EVP_KEY_OP_CTX* pctx = ctx->pctx;
  // A missing context, method data or key gives 0 with no error queued here.
  if (pctx == nullptr || pctx->data == nullptr || pctx->key == nullptr) return 0;
  auto* data = static_cast<HMAC_KEYOP_DATA*>(pctx->data);
  const auto* record = static_cast<const HMAC_KEY*>(pctx->key->key);
  if (record == nullptr) return 0;
  return ORV_LC_SYMBOL(HMAC_Init_ex)(&data->hmac, record->key, record->key_len, data->digest,
                                     pctx->engine);
}

// Installed as ctx->update by digest_setup, so message bytes go into the HMAC state instead of a
// plain hash. It repeats no mode check and relies on that set-up.
int hmac_sign_update_hook(EVP_MD_CTX* ctx, const void* data, size_t len) {
  return hmac_update_bytes(attached_hmac(ctx), data, len);
}

int evp_md_ctx_is_hmac_signing(const EVP_MD_CTX* ctx) { return hmac_signing(ctx) ? 1 : 0; }

int evp_digest_sign_setup(EVP_MD_CTX* ctx, EVP_KEY_OP_CTX** out, const EVP_MD* md, ENGINE* engine,
                          EVP_PKEY* key) {
  return digest_setup(ctx, out, md, engine, key, /*sign=*/true);
}

int evp_digest_verify_setup(EVP_MD_CTX* ctx, EVP_KEY_OP_CTX** out, const EVP_MD* md, ENGINE* engine,
                            EVP_PKEY* key) {
  return digest_setup(ctx, out, md, engine, key, /*sign=*/false);
}

// Refuses whole-message keys, which cannot take a message in pieces and must use the one-shot
// call.
int evp_digest_sign_update(EVP_MD_CTX* ctx, const void* data, size_t len) {
  if (!digest_path_signs(ctx) && !hmac_signing(ctx)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  return digest_update(ctx, data, len);
}

int evp_digest_verify_update(EVP_MD_CTX* ctx, const void* data, size_t len) {
  // HMAC mode is a signing mode only, so it is refused here even if the method has a verify slot.
  if (!digest_path_verifies(ctx) || hmac_signing(ctx)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  return digest_update(ctx, data, len);
}

int evp_digest_sign_final(EVP_MD_CTX* ctx, uint8_t* sig, size_t* sig_len) {
  bool hmac = hmac_signing(ctx);
  if (!hmac && !digest_path_signs(ctx)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  // A null `sig` asks for the size only: nothing is hashed or finished, and the context can still
  // take data. HMAC answers with the digest size; other keys answer through their sign slot, which
  // gets the digest length but no digest.
  if (sig == nullptr) {
    if (hmac) {
      *sig_len = digest_ctx_output_size(ctx);
      return 1;
    }
    return evp_pkey_sign_run(ctx->pctx, nullptr, sig_len, nullptr, evp_md_output_size(ctx->digest));
  }
  EVP_MD_CTX tmp;
  evp_md_ctx_zero_init(&tmp);
  // Finishing works on a copy, so the caller's context keeps its running state and can take more
  // data or be finalised again.
  if (!ORV_LC_SYMBOL(EVP_MD_CTX_copy_ex)(&tmp, ctx)) return 0;
  int result = 0;
  if (hmac) {
    size_t md_size = digest_ctx_output_size(&tmp);
    // On entry *sig_len is the room in `sig`. With a 32-byte digest, a value of 31 fails with
    // kBufferTooSmall and is left unchanged; 32 or more is replaced by the tag length on success.
    if (*sig_len < md_size) {
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    } else {
      unsigned int tag_len = 0;
      result = hmac_finish(attached_hmac(&tmp), sig, &tag_len);
      if (result) *sig_len = tag_len;
    }
  } else {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // Only the hash state comes from the copy; the signature is made with the caller's own
    // key-operation context. If finishing the hash fails, the sign slot is not called.
    result = ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&tmp, digest, &digest_len) &&
             evp_pkey_sign_run(ctx->pctx, sig, sig_len, digest, digest_len);
    // Runs whether or not signing succeeded, so the digest does not stay on the stack.
    mem_wipe(digest, sizeof(digest));
  }
  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&tmp);
  return result ? 1 : 0;
}

int evp_digest_verify_final(EVP_MD_CTX* ctx, const uint8_t* sig, size_t sig_len) {
  if (!digest_path_verifies(ctx) || hmac_signing(ctx)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  EVP_MD_CTX tmp;
  evp_md_ctx_zero_init(&tmp);
  // The copy serves the same end as in signing: the caller may go on hashing after a verification.
  if (!ORV_LC_SYMBOL(EVP_MD_CTX_copy_ex)(&tmp, ctx)) return 0;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  int result = ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&tmp, digest, &digest_len) &&
               evp_pkey_verify_run(ctx->pctx, sig, sig_len, digest, digest_len);
  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&tmp);
  return result ? 1 : 0;
}

int evp_digest_sign_oneshot(EVP_MD_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                            size_t msg_len) {
  if (ctx->pctx == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  if (digest_path_signs(ctx) || hmac_signing(ctx)) {
    // A size query must not absorb the message. Callers often ask for the size first and sign
    // second, and hashing in both calls would sign the message twice over.
    if (sig != nullptr && !evp_digest_sign_update(ctx, msg, msg_len)) return 0;
    return evp_digest_sign_final(ctx, sig, sig_len);
  }
  // Reached by whole-message keys and by methods without a sign slot. The raw message goes to
  // sign_message, and a null `sig` is passed on for that slot to handle.
  if (ctx->pctx->method == nullptr || ctx->pctx->method->sign_message == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  return ctx->pctx->method->sign_message(ctx->pctx, sig, sig_len, msg, msg_len);
}

int evp_digest_verify_oneshot(EVP_MD_CTX* ctx, const uint8_t* sig, size_t sig_len,
                              const uint8_t* msg, size_t msg_len) {
  if (ctx->pctx == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  if (digest_path_verifies(ctx) && !hmac_signing(ctx)) {
    // The && chain stops at a failed update, so the signature is not checked against a partly
    // hashed message.
    return evp_digest_verify_update(ctx, msg, msg_len) && evp_digest_verify_final(ctx, sig, sig_len)
               ? 1
               : 0;
  }
  if (ctx->pctx->method == nullptr || ctx->pctx->method->verify_message == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  return ctx->pctx->method->verify_message(ctx->pctx, sig, sig_len, msg, msg_len);
}

}  // namespace orv_lc
