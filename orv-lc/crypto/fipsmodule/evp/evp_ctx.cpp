// Key-operation contexts: the list of method tables, creation, duplication and release, the
// control dispatcher, and the start/run pairs with their state checks.
#include "fipsmodule/bn/internal.hpp"
#include "internal/base.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "evp_extra/p_x25519.hpp"
#include "orv_lc/dh.h"
#include "orv_lc/dsa.h"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// The X25519, DH and DSA tables are defined with their slots in evp_extra (p_x25519.cpp, p_dh.cpp,
// p_dsa.cpp).
constexpr const EVP_KEY_OP_METHOD* kStaticMethods[kEvpStaticMethodCount] = {
    &kX25519KeyOpMethod, &kDhKeyOpMethod, &kDsaKeyOpMethod};

// Entries are null until evp_op_method_list_build has run, so lookups must pass the once-guard
// first.
const EVP_KEY_OP_METHOD* g_built_methods[kEvpBuiltMethodCount];
OnceFlag g_built_methods_once = ORV_LC_ONCE_INIT;

// Searches the built table and then the static one, so the first match wins if an id were to
// appear twice. A miss returns null without queuing an error; evp_op_ctx_create reports it.
const EVP_KEY_OP_METHOD* evp_method_for_type(int type_id) {
  run_once(&g_built_methods_once, evp_op_method_list_build);
  for (const EVP_KEY_OP_METHOD* m : g_built_methods) {
    // Entries are read without a null check, so the builder has to fill all kEvpBuiltMethodCount
    // of them.
    if (m->id == type_id) return m;
  }
  for (const EVP_KEY_OP_METHOD* m : kStaticMethods) {
    if (m->id == type_id) return m;
  }
  return nullptr;
}

bool evp_ctx_has_method(const EVP_KEY_OP_CTX* ctx) {
  return ctx != nullptr && ctx->method != nullptr;
}

// Run checks: the slot, then the operation its start set.
template <typename Slot>
bool evp_run_allowed(const EVP_KEY_OP_CTX* ctx, Slot EVP_KEY_OP_METHOD::*slot, int operation) {
  // The member pointer lets one check serve the sign, verify, derive and keygen slots. Since the
  // slot is tested first, a sign run on HKDF reports kOperationNotSupported even before any start,
  // while a derive run on HKDF before its start reports kOperationNotInitialized.
  if (!evp_ctx_has_method(ctx) || ctx->method->*slot == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return false;
  }
  if (ctx->operation != operation) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotInitialized);
    return false;
  }
  return true;
}

int evp_keygen_progress_trampoline(int event, int n, BN_PROGRESS_CALLBACK* record) {
  // The record's argument is the context that evp_op_ctx_generation_forwarder put there, which
  // makes the cast valid.
  auto* ctx = static_cast<EVP_KEY_OP_CTX*>(bn_progress_get_arg(record));
  // Stored before the call because the callback receives only the context and has to read the step
  // from it. Event 2 with n 7 arrives as generation_info {2, 7}.
  ctx->generation_info[0] = event;
  ctx->generation_info[1] = n;
  // The callback must be set before any progress is reported, since it is called unchecked. Its
  // answer goes back to the generator, where 0 stops the work.
  return ctx->generation_callback(ctx);
}

}  // namespace

const EVP_KEY_OP_METHOD* const* evp_static_keyop_list() { return kStaticMethods; }

// Runs under g_built_methods_once. A further method needs both a new entry here and a larger
// kEvpBuiltMethodCount, because the lookup walks the whole array.
void evp_op_method_list_build() {
  g_built_methods[0] = evp_op_method_rsa();
  g_built_methods[1] = evp_op_method_rsa_pss();
  g_built_methods[2] = evp_op_method_ec();
  g_built_methods[3] = evp_op_method_hkdf();
  g_built_methods[4] = evp_op_method_hmac();
  g_built_methods[5] = evp_op_method_ed25519();
  g_built_methods[6] = evp_op_method_kem();
  g_built_methods[7] = evp_op_method_pqdsa();
  g_built_methods[8] = evp_op_method_ed25519ph();
}

EVP_KEY_OP_CTX* evp_op_ctx_create(EVP_PKEY* key, ENGINE* engine, int type_id) {
  // The value -1 means that the type comes from the key. A null or untyped key then gives null
  // with no error queued, unlike an unknown type number.
  if (type_id == -1) {
    if (key == nullptr || key->codec == nullptr) return nullptr;
    type_id = key->codec->id;
  }
  const EVP_KEY_OP_METHOD* method = evp_method_for_type(type_id);
  if (method == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    err_add_formatted_data("algorithm %d", type_id);
    return nullptr;
  }
  auto* ctx = static_cast<EVP_KEY_OP_CTX*>(mem_alloc_zeroed(sizeof(EVP_KEY_OP_CTX)));
  if (ctx == nullptr) return nullptr;
  ctx->method = method;
  ctx->engine = engine;
  ctx->operation = evp_op::kNone;
  // The context takes its own reference, so the caller may release the key at once. It is stored
  // before init runs, which lets init see the key.
  if (key != nullptr) {
    evp_pkey_add_ref(key);
    ctx->key = key;
  }
  // Undone by hand rather than through evp_op_ctx_release, so the method's cleanup slot does not
  // run. An init that fails must therefore free whatever it allocated itself.
  if (method->init != nullptr && method->init(ctx) <= 0) {
    evp_pkey_release(ctx->key);
    mem_free(ctx);
    return nullptr;
  }
  return ctx;
}

EVP_KEY_OP_CTX* evp_op_ctx_for_key(EVP_PKEY* key, ENGINE* engine) {
  return evp_op_ctx_create(key, engine, -1);
}

EVP_KEY_OP_CTX* evp_op_ctx_for_type(int type_id, ENGINE* engine) {
  return evp_op_ctx_create(nullptr, engine, type_id);
}

EVP_KEY_OP_CTX* evp_op_ctx_duplicate(EVP_KEY_OP_CTX* ctx) {
  // A method without a copy slot, such as the KEM one, cannot be duplicated; the caller gets null
  // and no error is queued.
  if (!evp_ctx_has_method(ctx) || ctx->method->copy == nullptr) return nullptr;
  auto* dup = static_cast<EVP_KEY_OP_CTX*>(mem_alloc_zeroed(sizeof(EVP_KEY_OP_CTX)));
  if (dup == nullptr) return nullptr;
  dup->method = ctx->method;
  dup->engine = ctx->engine;
  dup->operation = ctx->operation;
  // Keys are shared, not cloned: each one gains a reference that the duplicate's release gives
  // back. The method's own data is left to the copy slot.
  if (ctx->key != nullptr) {
    evp_pkey_add_ref(ctx->key);
    dup->key = ctx->key;
  }
  if (ctx->peer_key != nullptr) {
    evp_pkey_add_ref(ctx->peer_key);
    dup->peer_key = ctx->peer_key;
  }
  if (ctx->method->copy(dup, ctx) <= 0) {
    // With the method cleared, the release below skips the cleanup slot, which would otherwise
    // meet data that was not fully copied, yet it still drops the key references taken above.
    dup->method = nullptr;
    evp_op_ctx_release(dup);
    ORV_LC_PUT_ERROR(err_lib::kEvp, err_lib::kEvp);
    return nullptr;
  }
  return dup;
}

void evp_op_ctx_release(EVP_KEY_OP_CTX* ctx) {
  if (ctx == nullptr) return;
  // Cleanup comes first, while the context still holds both keys. Either key may be null, which
  // evp_pkey_release accepts.
  if (ctx->method != nullptr && ctx->method->cleanup != nullptr) ctx->method->cleanup(ctx);
  evp_pkey_release(ctx->key);
  evp_pkey_release(ctx->peer_key);
  mem_free(ctx);
}

int evp_op_ctx_control(EVP_KEY_OP_CTX* ctx, int key_type, int operation_mask, int command, int arg,
                       void* ptr) {
  if (!evp_ctx_has_method(ctx) || ctx->method->ctrl == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
    return 0;
  }
  // A key_type of -1 accepts any method. Otherwise it must equal the method's id, which keeps a
  // command meant for one type from reaching another that may number its commands differently.
  if (key_type != -1 && key_type != ctx->method->id) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  // Tested before the mask because no bit of the mask can match an empty operation. Checked the
  // other way round, a missing start would be reported as kInvalidOperation.
  if (ctx->operation == evp_op::kNone) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoOperationSet);
    return 0;
  }
  // Operations are single bits, so a mask can allow several. With keygen at 4 and a mask of 256, 4
  // & 256 is 0 and the command is refused; -1 skips the test.
  if (operation_mask != -1 && (operation_mask & ctx->operation) == 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidOperation);
    return 0;
  }
  // The method's answer is returned unchanged and may be negative: HMAC gives -2 for a command it
  // does not know.
  return ctx->method->ctrl(ctx, command, arg, ptr);
}

// Allowed only under the signature operations, so a deriving HKDF context is refused and must use
// its own digest command. The const_cast is there because the control call carries a plain void
// pointer.
int evp_op_ctx_set_digest(EVP_KEY_OP_CTX* ctx, const EVP_MD* md) {
  return evp_op_ctx_control(ctx, -1, evp_op::kSignatureMask, evp_ctrl::kSetDigest, 0,
                            const_cast<EVP_MD*>(md));
}

int evp_op_ctx_set_digest_by_name(EVP_KEY_OP_CTX* ctx, int operation_mask, int command,
                                  const char* name) {
  const EVP_MD* md = name == nullptr ? nullptr : digest_by_name(name);
  // A null name and an unknown name end in the same error, before the context is looked at.
  if (md == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidDigestType);
    return 0;
  }
  return evp_op_ctx_control(ctx, -1, operation_mask, command, 0, const_cast<EVP_MD*>(md));
}

// Needs the keygen slot but no key, so a context created for a type alone will do.
int evp_pkey_keygen_start(EVP_KEY_OP_CTX* ctx) {
  if (!evp_ctx_has_method(ctx) || ctx->method->keygen == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  ctx->operation = evp_op::kKeygen;
  return 1;
}

int evp_pkey_keygen_run(EVP_KEY_OP_CTX* ctx, EVP_PKEY** key) {
  if (!evp_run_allowed(ctx, &EVP_KEY_OP_METHOD::keygen, evp_op::kKeygen)) return 0;
  if (key == nullptr) return 0;
  // With a null *key a new object is made and the caller owns it. Otherwise the method fills the
  // caller's object, replacing what it held.
  if (*key == nullptr) {
    *key = evp_pkey_allocate();
    if (*key == nullptr) {
      ORV_LC_PUT_ERROR(err_lib::kEvp, err_lib::kEvp);
      return 0;
    }
  }
  if (!ctx->method->keygen(ctx, *key)) {
    // On failure the object is released even if the caller supplied it, and *key becomes null, so
    // the caller must not release it again.
    evp_pkey_release(*key);
    *key = nullptr;
    return 0;
  }
  return 1;
}

int evp_pkey_sign_start(EVP_KEY_OP_CTX* ctx) {
  // Either slot is enough here, but evp_pkey_sign_run uses only the sign slot. A method with
  // sign_message alone passes this start and is refused at that run; digest signing calls its slot
  // directly.
  if (!evp_ctx_has_method(ctx) ||
      (ctx->method->sign == nullptr && ctx->method->sign_message == nullptr)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  // Set before the method's start slot, which can then already see the operation or issue
  // controls. A failed start takes it back, so a later run is refused.
  ctx->operation = evp_op::kSign;
  if (ctx->method->sign_start != nullptr && !ctx->method->sign_start(ctx)) {
    ctx->operation = evp_op::kNone;
    return 0;
  }
  return 1;
}

int evp_pkey_sign_run(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
                      size_t digest_len) {
  // Checks only slot and operation. A null `sig` passes through, which evp_digest_sign_final uses
  // to ask for the size.
  if (!evp_run_allowed(ctx, &EVP_KEY_OP_METHOD::sign, evp_op::kSign)) return 0;
  return ctx->method->sign(ctx, sig, sig_len, digest, digest_len);
}

int evp_pkey_verify_start(EVP_KEY_OP_CTX* ctx) {
  if (!evp_ctx_has_method(ctx) ||
      (ctx->method->verify == nullptr && ctx->method->verify_message == nullptr)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  ctx->operation = evp_op::kVerify;
  // As with signing, a refused start leaves the context with no operation, and evp_pkey_verify_run
  // then reports kOperationNotInitialized.
  if (ctx->method->verify_start != nullptr && !ctx->method->verify_start(ctx)) {
    ctx->operation = evp_op::kNone;
    return 0;
  }
  return 1;
}

int evp_pkey_verify_run(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len,
                        const uint8_t* digest, size_t digest_len) {
  if (!evp_run_allowed(ctx, &EVP_KEY_OP_METHOD::verify, evp_op::kVerify)) return 0;
  return ctx->method->verify(ctx, sig, sig_len, digest, digest_len);
}

int evp_pkey_derive_start(EVP_KEY_OP_CTX* ctx) {
  if (!evp_ctx_has_method(ctx) || ctx->method->derive == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  ctx->operation = evp_op::kDerive;
  return 1;
}

// Offers the peer to the method twice: with argument 0 to ask whether it is acceptable, then with
// 1 once it is stored in the context. The generic type and parameter checks run in between.
int evp_pkey_derive_peer(EVP_KEY_OP_CTX* ctx, EVP_PKEY* peer) {
  if (!evp_ctx_has_method(ctx) ||
      (ctx->method->derive == nullptr && ctx->method->encrypt == nullptr &&
       ctx->method->decrypt == nullptr) ||
      ctx->method->ctrl == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  if (ctx->operation != evp_op::kEncrypt && ctx->operation != evp_op::kDecrypt &&
      ctx->operation != evp_op::kDerive) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotInitialized);
    return 0;
  }
  // Zero or less refuses the peer. The answer 2 means that the method needs nothing more, so the
  // checks and the storing below are skipped. Other positive answers go on.
  int answer = ctx->method->ctrl(ctx, evp_ctrl::kPeerKey, 0, peer);
  if (answer <= 0) return 0;
  if (answer == 2) return 1;
  if (ctx->key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoKeySet);
    return 0;
  }
  if (ctx->key->type != peer->type) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDifferentKeyTypes);
    return 0;
  }
  // Only a comparison result of 0 refuses. Equal parameters give 1, and a codec that cannot
  // compare gives -2, so types without parameters pass. A peer with missing parameters is not
  // compared at all.
  if (!evp_pkey_parameters_missing(peer) && evp_pkey_compare_parameters(ctx->key, peer) == 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDifferentParameters);
    return 0;
  }
  evp_pkey_release(ctx->peer_key);
  // Stored without a reference until the method has agreed. On refusal the pointer is just
  // cleared, since releasing it would drop a reference that belongs to the caller.
  ctx->peer_key = peer;
  if (ctx->method->ctrl(ctx, evp_ctrl::kPeerKey, 1, peer) <= 0) {
    ctx->peer_key = nullptr;
    return 0;
  }
  // From here the context holds its own reference, which evp_op_ctx_release or the next peer gives
  // back.
  evp_pkey_add_ref(peer);
  return 1;
}

int evp_pkey_derive_run(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len) {
  if (!evp_run_allowed(ctx, &EVP_KEY_OP_METHOD::derive, evp_op::kDerive)) return 0;
  return ctx->method->derive(ctx, out, out_len);
}

// Encapsulation has no start step, so only the slot is checked and the operation code plays no
// part. Any non-zero answer from the method becomes 1.
int evp_pkey_kem_encapsulate(EVP_KEY_OP_CTX* ctx, uint8_t* ciphertext, size_t* ciphertext_len,
                             uint8_t* secret, size_t* secret_len) {
  if (!evp_ctx_has_method(ctx) || ctx->method->encapsulate == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  return ctx->method->encapsulate(ctx, ciphertext, ciphertext_len, secret, secret_len) != 0 ? 1 : 0;
}

int evp_pkey_kem_decapsulate(EVP_KEY_OP_CTX* ctx, uint8_t* secret, size_t* secret_len,
                             const uint8_t* ciphertext, size_t ciphertext_len) {
  if (!evp_ctx_has_method(ctx) || ctx->method->decapsulate == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  return ctx->method->decapsulate(ctx, secret, secret_len, ciphertext, ciphertext_len) != 0 ? 1 : 0;
}

// Stores the bare context pointer in the record, so the context must outlive `progress`, and
// generation_callback must be set before the first report.
void evp_op_ctx_generation_forwarder(BN_PROGRESS_CALLBACK* progress, EVP_KEY_OP_CTX* ctx) {
  bn_progress_init(progress, evp_keygen_progress_trampoline, ctx);
}

}  // namespace orv_lc
