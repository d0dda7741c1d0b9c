// The pool of temporaries: numbers handed out in nested frames and reused across frames.
// A failure is sticky: after it every take fails, so a caller that ignored one failed frame
// cannot go on with wrong temporaries.
#include <cstring>

#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "fipsmodule/bn/internal.hpp"

// Hands out temporaries like a stack: opening a frame saves `used` in marks, each take returns
// pool[used] and advances it, and a pop restores the saved count. Popped numbers stay in the pool
// and are handed out again, so a pointer must not be used after its frame is popped. The records
// are released only with the context, which expects all takes to be undone unless an error
// occurred.
struct bn_ctx_st {
  // Every number the pool created, in creation order (a growable pointer array).
  BN_VALUE** pool;
  uint64_t pool_len;
  uint64_t pool_cap;
  uint64_t* marks;
  uint64_t depth;
  uint64_t marks_capacity;
  uint64_t used;
  uint8_t error;
  // Opening a frame returns nothing, so its failure is noted here and the next take pushes the
  // error, once.
  uint8_t report_pending;
};

namespace orv_lc {

BN_CTX* bn_ctx_create() {
  auto* ctx = static_cast<BN_CTX*>(mem_alloc(sizeof(BN_CTX)));
  if (ctx == nullptr) return nullptr;
  std::memset(ctx, 0, sizeof(BN_CTX));
  return ctx;
}

void bn_ctx_begin_frame(BN_CTX* ctx) {
  if (ctx->error) return;
  if (ctx->depth == ctx->marks_capacity) {
    // Depth equals the capacity here, so it grows by half: 32 becomes 48. The next test also
    // rejects a product that wrapped.
    uint64_t cap = ctx->marks_capacity == 0 ? 32 : ctx->depth * 3 / 2;
    void* grown = nullptr;
    if (cap > ctx->marks_capacity && cap <= SIZE_MAX / sizeof(uint64_t)) {
      grown = mem_realloc(ctx->marks, static_cast<size_t>(cap) * sizeof(uint64_t));
    }
    if (grown == nullptr) {
      ctx->error = 1;
      ctx->report_pending = 1;
      return;
    }
    ctx->marks = static_cast<uint64_t*>(grown);
    ctx->marks_capacity = cap;
  }
  ctx->marks[ctx->depth] = ctx->used;
  ctx->depth++;
}

BN_VALUE* bn_ctx_take(BN_CTX* ctx) {
  if (ctx->error) {
    if (ctx->report_pending) {
      BN_PUT_ERROR(BN_R_TOO_MANY_TEMPORARY_VARIABLES);
      ctx->report_pending = 0;
    }
    return nullptr;
  }
  if (ctx->pool == nullptr) {
    ctx->pool = static_cast<BN_VALUE**>(mem_alloc(sizeof(BN_VALUE*) * 16));
    if (ctx->pool == nullptr) {
      ctx->error = 1;
      return nullptr;
    }
    ctx->pool_cap = 16;
  }
  if (ctx->used == ctx->pool_len) {
    BN_VALUE* bn = bn_allocate();
    bool ok = bn != nullptr;
    if (ok && ctx->pool_len == ctx->pool_cap) {
      uint64_t cap = ctx->pool_cap * 2;
      void* grown = mem_realloc(ctx->pool, static_cast<size_t>(cap) * sizeof(BN_VALUE*));
      if (grown == nullptr) {
        ok = false;
      } else {
        ctx->pool = static_cast<BN_VALUE**>(grown);
        ctx->pool_cap = cap;
      }
    }
    if (!ok) {
      BN_PUT_ERROR(BN_R_TOO_MANY_TEMPORARY_VARIABLES);
      bn_release(bn);
      ctx->error = 1;
      return nullptr;
    }
    ctx->pool[ctx->pool_len++] = bn;
  }
  BN_VALUE* ret = ctx->pool[ctx->used];
  // Resets width and sign only; old words and their capacity remain, so callers must not expect
  // zeroed storage.
  bn_set_zero(ret);
  ctx->used++;
  return ret;
}

void BN_STACK_pop(BN_CTX* ctx) {
  // Frames opened after a failure saved no mark, so a pop would have nothing matching to restore.
  if (ctx->error) return;
  BN_ASSERT(ctx->depth > 0);
  ctx->depth--;
  ctx->used = ctx->marks[ctx->depth];
}

}  // namespace orv_lc

using namespace orv_lc;

extern "C" void ORV_LC_SYMBOL(BN_CTX_free)(BN_CTX* ctx) {
  if (ctx == nullptr) return;
  BN_ASSERT(ctx->used == 0 || ctx->error);
  for (uint64_t i = 0; i < ctx->pool_len; i++) bn_release(ctx->pool[i]);
  mem_free(ctx->pool);
  mem_free(ctx->marks);
  mem_free(ctx);
}
