// Digest contexts: binding a description to a heap state, feeding, finishing, copying.
#include "orv_lc/digest.h"

#include <cstring>

#include "fipsmodule/sha/internal.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"

// Declared by hand and called directly, so the checks in this file stay active even when NDEBUG
// turns the standard assert macro into nothing. The handler does not return, which is why callers
// go straight on without an error path.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;

namespace orv_lc {

void digest_assert_fail(const char* expr, const char* file, int line) {
  __assert_fail(expr, file, static_cast<unsigned>(line), "digest");
}

// Being weak, this definition gives way to a strong one elsewhere in the link. Its 0 makes
// EVP_DigestInit_ex fail for a context in HMAC mode.
__attribute__((weak)) int digest_ctx_hmac_mode_init(EVP_MD_CTX*) { return 0; }

namespace {

// Digest library reason: a copy from a context that was never set up.
constexpr int kDigestReasonInputNotInitialized = 100;

// The flags word is compared whole, not masked, so a context carrying a further flag bit does not
// count as HMAC mode.
bool in_hmac_mode(const EVP_MD_CTX* ctx) {
  return ctx->flags == DIGEST_CTX_HMAC_MODE && ctx->pctx != nullptr;
}

// An attached pctx can be duplicated or released only through its hook table, so a pctx without
// hooks aborts here instead of reaching a null call later.
void check_pctx_hooks(const EVP_MD_CTX* ctx, const char* expr) {
  if (ctx->pctx != nullptr && ctx->pctx_ops == nullptr)
    digest_assert_fail(expr, __FILE__, __LINE__);
}

}  // namespace

int evp_md_type_id(const EVP_MD* md) { return md->nid; }
uint32_t evp_md_flags_word(const EVP_MD* md) { return md->flags; }
size_t evp_md_output_size(const EVP_MD* md) { return md->md_size; }
size_t evp_md_block_size(const EVP_MD* md) { return md->block_size; }

void evp_md_ctx_zero_init(EVP_MD_CTX* ctx) { std::memset(ctx, 0, sizeof(*ctx)); }

int digest_update(EVP_MD_CTX* ctx, const void* data, size_t len) {
  if (ctx->update == nullptr) return 0;
  return ctx->update(ctx, data, len);
}

int digest_final_and_cleanup(EVP_MD_CTX* ctx, uint8_t* out, unsigned int* out_size) {
  int ok = ORV_LC_SYMBOL(EVP_DigestFinal_ex)(ctx, out, out_size);
  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(ctx);
  return ok;
}

// The wrong-digest exits leave the context untouched, so the caller still owns its state. Once
// final_xof has run, the context is wiped and released whatever it returned.
int digest_final_xof(EVP_MD_CTX* ctx, uint8_t* out, size_t len) {
  if (ctx->digest == nullptr) return 0;
  if ((ctx->digest->flags & kDigestFlagXof) == 0) {
    ORV_LC_PUT_ERROR(err_lib::kDigest, err_reason::kWrongState);
    return 0;
  }
  int ok = ctx->digest->final_xof(ctx, out, len);
  digest_ctx_wipe_and_cleanup(ctx);
  return ok;
}

// Since dst is zeroed first, it may be uninitialised memory, but it must not hold a state: that
// pointer would be lost without being freed. EVP_MD_CTX_copy_ex is the variant for a dst already
// in use.
int digest_ctx_copy(EVP_MD_CTX* dst, const EVP_MD_CTX* src) {
  // Zeroing a context that is also the source would lose (and leak) what it holds.
  if (dst != src) evp_md_ctx_zero_init(dst);
  return ORV_LC_SYMBOL(EVP_MD_CTX_copy_ex)(dst, src);
}

// The wipe must precede the cleanup, which frees the buffer and clears the digest pointer that
// supplies the length to wipe.
void digest_ctx_wipe_and_cleanup(EVP_MD_CTX* ctx) {
  if (ctx == nullptr || ctx->state_buf == nullptr || ctx->digest == nullptr) return;
  mem_wipe(ctx->state_buf, ctx->digest->ctx_size);
  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(ctx);
}

const EVP_MD* digest_ctx_digest(const EVP_MD_CTX* ctx) {
  return ctx == nullptr ? nullptr : ctx->digest;
}

// Reads through the digest pointer unchecked, so the context must already be bound, unlike
// digest_ctx_digest, which accepts null.
size_t digest_ctx_output_size(const EVP_MD_CTX* ctx) { return ctx->digest->md_size; }

int evp_digest_oneshot(const void* data, size_t len, uint8_t* out, unsigned int* out_size,
                       const EVP_MD* md, ENGINE* engine) {
  bool xof = (md->flags & kDigestFlagXof) != 0;
  if (xof && out_size == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kDigest, err_reason::kMissingArgument);
    return 0;
  }
  EVP_MD_CTX ctx;
  evp_md_ctx_zero_init(&ctx);
  if (!ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, md, engine) || !digest_update(&ctx, data, len)) {
    // Release a state that init allocated before the update failed.
    ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx);
    return 0;
  }
  // For extendable output, *out_size is an input: the number of bytes wanted. For a fixed-size
  // digest it is written with the digest size and may be null.
  if (xof) return digest_final_xof(&ctx, out, *out_size);
  return digest_final_and_cleanup(&ctx, out, out_size);
}

}  // namespace orv_lc

using orv_lc::EVP_MD;
using orv_lc::EVP_MD_CTX;

int ORV_LC_SYMBOL(EVP_DigestInit_ex)(EVP_MD_CTX* ctx, const EVP_MD* md, orv_lc::ENGINE*) {
  using namespace orv_lc;
  bool hmac_mode = in_hmac_mode(ctx);
  if (ctx->digest != md) {
    if (hmac_mode) {
      ctx->digest = md;
    } else {
      if (md->ctx_size == 0) digest_assert_fail("type->ctx_size != 0", __FILE__, __LINE__);
      // The new state is allocated before the old one is freed, so a failed allocation leaves the
      // context with its former digest and buffer. When md is already bound this branch is skipped
      // and the same buffer is started afresh.
      void* state = mem_alloc(md->ctx_size);
      if (state == nullptr) return 0;
      mem_free(ctx->state_buf);
      ctx->state_buf = state;
      ctx->digest = md;
      ctx->update = md->update;
    }
  }
  check_pctx_hooks(ctx, "ctx->pctx == NULL || ctx->pctx_ops != NULL");
  if (!hmac_mode) {
    ctx->digest->init(ctx);
    return 1;
  }
  return digest_ctx_hmac_mode_init(ctx) != 0 ? 1 : 0;
}

int ORV_LC_SYMBOL(EVP_DigestFinal_ex)(EVP_MD_CTX* ctx, uint8_t* out, unsigned int* out_size) {
  using namespace orv_lc;
  if (ctx->digest == nullptr) return 0;
  if ((ctx->digest->flags & kDigestFlagXof) != 0) {
    ORV_LC_PUT_ERROR(err_lib::kDigest, err_reason::kWrongState);
    return 0;
  }
  if (ctx->digest->md_size > EVP_MAX_MD_SIZE) {
    digest_assert_fail("ctx->digest->md_size <= EVP_MAX_MD_SIZE", __FILE__, __LINE__);
  }
  ctx->digest->final(ctx, out);
  if (out_size != nullptr) *out_size = ctx->digest->md_size;
  // Only the contents go: the buffer and the digest binding stay, so another EVP_DigestInit_ex
  // with the same digest needs no allocation. It must run before more data is fed.
  mem_wipe(ctx->state_buf, ctx->digest->ctx_size);
  return 1;
}

int ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(EVP_MD_CTX* ctx) {
  using namespace orv_lc;
  if (ctx == nullptr) return 1;
  mem_free(ctx->state_buf);
  // With hooks set but no pctx, the free hook is called with null, so it has to accept that.
  // DIGEST_CTX_KEEP_ATTACHED marks a pctx that somebody else owns.
  if (ctx->pctx != nullptr || ctx->pctx_ops != nullptr) {
    check_pctx_hooks(ctx, "ctx->pctx == NULL || ctx->pctx_ops != NULL");
    if ((ctx->flags & DIGEST_CTX_KEEP_ATTACHED) == 0) ctx->pctx_ops->free(ctx->pctx);
  }
  evp_md_ctx_zero_init(ctx);
  return 1;
}

int ORV_LC_SYMBOL(EVP_MD_CTX_copy_ex)(EVP_MD_CTX* out, const EVP_MD_CTX* in) {
  using namespace orv_lc;
  if (in == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kDigest, kDigestReasonInputNotInitialized);
    return 0;
  }
  if (in->pctx == nullptr && in->digest == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kDigest, kDigestReasonInputNotInitialized);
    return 0;
  }
  check_pctx_hooks(in, "in->pctx == NULL || in->pctx_ops != NULL");
  // A context copied onto itself already is its own copy.
  if (out == in) return 1;
  EVP_KEY_OP_CTX* pctx = nullptr;
  // Both steps that can fail, this duplicate and the allocation below, come before out is changed,
  // so a failed copy leaves out as it was.
  if (in->pctx != nullptr) {
    pctx = in->pctx_ops->duplicate(in->pctx);
    if (pctx == nullptr) return 0;
  }

  void* state = nullptr;
  if (in->digest != nullptr) {
    if (out->digest == in->digest) {
      // Equal digests need equal state sizes, so out's buffer is reused. Clearing the field keeps
      // the cleanup below from freeing the buffer that state now points to.
      state = out->state_buf;
      out->state_buf = nullptr;
    } else {
      if (in->digest->ctx_size == 0)
        digest_assert_fail("in->digest->ctx_size != 0", __FILE__, __LINE__);
      state = mem_alloc(in->digest->ctx_size);
      if (state == nullptr) {
        if (pctx != nullptr) in->pctx_ops->free(pctx);
        return 0;
      }
    }
  }

  ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(out);
  out->digest = in->digest;
  out->state_buf = state;
  if (in->state_buf != nullptr && state != nullptr) {
    std::memcpy(state, in->state_buf, in->digest->ctx_size);
  }
  out->update = in->update;
  // The duplicate made above belongs to out even if in merely borrowed its pctx, so the keep flag
  // is dropped and out's cleanup will release it.
  out->flags = in->flags & ~DIGEST_CTX_KEEP_ATTACHED;
  out->pctx = pctx;
  out->pctx_ops = in->pctx_ops;
  return 1;
}
