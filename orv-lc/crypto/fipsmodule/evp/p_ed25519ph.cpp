// The Ed25519ph key-operation method: signatures over a 64-byte SHA-512 digest with the context
// string set through control 3.
#include <cstring>

#include "fipsmodule/curve25519/internal.hpp"
#include "fipsmodule/evp/p_curve25519.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "orv_lc/digest.h"

namespace orv_lc {

namespace {

// Signs and verifies a precomputed digest with an Ed25519 key, mixing in a context string held in
// per-context data. Init allocates that data zeroed, which means an empty context string until a
// control stores one. Signing and verification then combine the stored string with the record of
// the context's key. The string stays in force for later operations on the same context, and
// copying a context carries it along.
constexpr int kReasonPhSignatureInvalid = 131;
constexpr int kSha512TypeId = 674;

const ED25519_KEY* ed25519ph_ctx_record(const EVP_KEY_OP_CTX* ctx) {
  if (ctx->key == nullptr || ctx->key->key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kKeysNotSet);
    return nullptr;
  }
  return static_cast<const ED25519_KEY*>(ctx->key->key);
}

int ed25519ph_keyop_init(EVP_KEY_OP_CTX* ctx) {
  ctx->data = mem_alloc_zeroed(sizeof(ED25519PH_CTX_DATA));
  return ctx->data != nullptr;
}

void ed25519ph_keyop_cleanup(EVP_KEY_OP_CTX* ctx) {
  if (ctx->data == nullptr) return;
  mem_free(ctx->data);
  ctx->data = nullptr;
}

// The duplicate is made before the old block is released, so a failed allocation leaves dst with
// its previous data.
int ed25519ph_keyop_copy(EVP_KEY_OP_CTX* dst, EVP_KEY_OP_CTX* src) {
  if (src->data == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  void* data = mem_duplicate(src->data, sizeof(ED25519PH_CTX_DATA));
  if (data == nullptr) return 0;
  mem_free(dst->data);
  dst->data = data;
  return 1;
}

int ed25519ph_keyop_sign(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
                         size_t digest_len) {
  const ED25519_KEY* record = ed25519ph_ctx_record(ctx);
  if (record == nullptr) return 0;
  if (!record->has_private) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNotAPrivateKey);
    return 0;
  }
  // A size query needs a private key but neither a digest nor context data, since those are
  // checked further down.
  if (sig == nullptr) {
    *sig_len = 64;
    return 1;
  }
  // A short digest and a short output buffer share one error. The digest length is not passed on
  // to the signer, so this check is what guarantees the 64 bytes it reads.
  if (*sig_len < 64 || digest_len < 64) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  const auto* data = static_cast<const ED25519PH_CTX_DATA*>(ctx->data);
  if (data == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  if (!ed25519ph_sign_digest(sig, digest, record->seed, data->context, data->context_len)) {
    return 0;
  }
  *sig_len = 64;
  return 1;
}

int ed25519ph_keyop_verify(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len,
                           const uint8_t* digest, size_t digest_len) {
  const auto* data = static_cast<const ED25519PH_CTX_DATA*>(ctx->data);
  if (data == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  const ED25519_KEY* record = ed25519ph_ctx_record(ctx);
  if (record == nullptr) return 0;
  // The length tests run before the verifier, which receives bare pointers. Wrong lengths and a
  // failed verification are reported alike.
  if (sig_len != 64 || digest_len < 64 ||
      !ed25519ph_verify_digest(digest, sig, record->public_key, data->context, data->context_len)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kReasonPhSignatureInvalid);
    return 0;
  }
  return 1;
}

int ed25519ph_keyop_ctrl(EVP_KEY_OP_CTX* ctx, int command, int, void* ptr) {
  if (ctx == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  auto* data = static_cast<ED25519PH_CTX_DATA*>(ctx->data);
  switch (command) {
    case evp_ctrl::kSetDigest:
      // The digest is checked but not stored, because the scheme has one fixed hash; selecting it
      // merely confirms that.
      if (ptr == nullptr || evp_md_type_id(static_cast<const EVP_MD*>(ptr)) != kSha512TypeId) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
        return 0;
      }
      return 1;
    // This method uses the peer-key command to set the context string. Lengths from 0 to 255 are
    // accepted; 256 returns 0 and keeps the old string.
    case evp_ctrl::kPeerKey: {
      const auto* span = static_cast<const EVP_BYTE_SPAN*>(ptr);
      if (span == nullptr || data == nullptr || span->len > 255) return 0;
      // The copy is skipped for an empty span, whose data pointer may be null. Old bytes may then
      // remain in the buffer, but a context_len of 0 keeps them out of use.
      if (span->len != 0) std::memcpy(data->context, span->data, span->len);
      data->context_len = span->len;
      return 1;
    }
    case evp_ctrl::kGetContextString: {
      auto* span = static_cast<EVP_BYTE_SPAN*>(ptr);
      if (span == nullptr || data == nullptr) return 0;
      // The span points into the context's own data rather than at a copy, so it is valid only
      // until the string is changed or the context data is freed. An empty string is reported as a
      // null pointer with length 0.
      span->data = data->context_len != 0 ? data->context : nullptr;
      span->len = data->context_len;
      return 1;
    }
    default:
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
      return 0;
  }
}

EVP_KEY_OP_METHOD g_ed25519ph_keyop_method;
OnceFlag g_ed25519ph_keyop_once = ORV_LC_ONCE_INIT;

void ed25519ph_keyop_table_init() {
  g_ed25519ph_keyop_method.id = kEvpPkeyEd25519ph;
  g_ed25519ph_keyop_method.init = ed25519ph_keyop_init;
  g_ed25519ph_keyop_method.copy = ed25519ph_keyop_copy;
  g_ed25519ph_keyop_method.cleanup = ed25519ph_keyop_cleanup;
  g_ed25519ph_keyop_method.sign = ed25519ph_keyop_sign;
  g_ed25519ph_keyop_method.verify = ed25519ph_keyop_verify;
  g_ed25519ph_keyop_method.ctrl = ed25519ph_keyop_ctrl;
}

}  // namespace

const EVP_KEY_OP_METHOD* evp_op_method_ed25519ph() {
  run_once(&g_ed25519ph_keyop_once, ed25519ph_keyop_table_init);
  return &g_ed25519ph_keyop_method;
}

}  // namespace orv_lc
