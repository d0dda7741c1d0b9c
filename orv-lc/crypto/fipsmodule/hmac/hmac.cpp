// HMAC over the digests of the method table.
#include "orv_lc/hmac.h"

#include <cstring>

#include "fipsmodule/sha/internal.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"

namespace orv_lc {

namespace {

// Computes HMAC over a digest chosen by pointer, through a table of hooks that is filled on first
// use. Keying hashes the two padded key blocks ahead of time and keeps the results as inner_state
// and outer_state; message data runs through md_state, which starts as a copy of the inner one.
// The state field enforces the order of calls: 0 is unkeyed, 1 is keyed, 2 has taken data and 3 is
// finished. A context must be zeroed before its first HMAC_Init_ex, and a finished one takes no
// data until HMAC_Init_ex re-arms it.
inline constexpr size_t kHmacRows = 12;
HMAC_DIGEST_METHODS g_hmac_method_table[kHmacRows];
OnceFlag g_hmac_methods_once = ORV_LC_ONCE_INIT;

// Thin adapters from the table's hook types to the state functions of each digest.
template <typename State, int (*Init)(State*)>
int init_hook(HMAC_DIGEST_STATE* s) {
  // The digest's own state lives at the start of the context's generic state storage, which is
  // what makes this cast work.
  return Init(reinterpret_cast<State*>(s));
}
template <typename State, int (*Update)(State*, const void*, size_t)>
int update_hook(HMAC_DIGEST_STATE* s, const void* data, size_t len) {
  return Update(reinterpret_cast<State*>(s), data, len);
}
template <typename State, int (*Final)(uint8_t*, State*)>
int final_hook(uint8_t* out, HMAC_DIGEST_STATE* s) {
  return Final(out, reinterpret_cast<State*>(s));
}
template <typename State, int (*FromState)(State*, const uint8_t*, uint64_t)>
int from_state_hook(HMAC_DIGEST_STATE* s, const uint8_t* h, uint64_t n) {
  return FromState(reinterpret_cast<State*>(s), h, n);
}
template <typename State, int (*GetState)(State*, uint8_t*, uint64_t*)>
int get_state_hook(HMAC_DIGEST_STATE* s, uint8_t* h, uint64_t* n) {
  return GetState(reinterpret_cast<State*>(s), h, n);
}
template <size_t Bits>
int sha3_init_hook(HMAC_DIGEST_STATE* s) {
  return sha3_init(&s->sha3, Bits);
}
int sha3_update_hook(HMAC_DIGEST_STATE* s, const void* data, size_t len) {
  return sha3_update(&s->sha3, data, len);
}
int sha3_final_hook(uint8_t* out, HMAC_DIGEST_STATE* s) { return sha3_final(out, &s->sha3); }

template <typename State, int (*Init)(State*), int (*Update)(State*, const void*, size_t),
          int (*Final)(uint8_t*, State*), int (*FromState)(State*, const uint8_t*, uint64_t),
          int (*GetState)(State*, uint8_t*, uint64_t*)>
HMAC_DIGEST_METHODS row(const EVP_MD* md, size_t chaining_length) {
  // The hooks are bound at compile time, so State has to be the type that all five functions
  // share.
  return {md,
          chaining_length,
          init_hook<State, Init>,
          update_hook<State, Update>,
          final_hook<State, Final>,
          from_state_hook<State, FromState>,
          get_state_hook<State, GetState>};
}

template <size_t Bits>
HMAC_DIGEST_METHODS sha3_row(const EVP_MD* md) {
  // SHA-3 rows have no chaining value to export: the length is 0 and the last two hooks are null,
  // so code that uses those hooks must test them first.
  return {md, 0, sha3_init_hook<Bits>, sha3_update_hook, sha3_final_hook, nullptr, nullptr};
}

// Keys the context with the row's hooks; on a hook failure the context is wiped back to state 0.
int hmac_key(HMAC_CTX* ctx, const uint8_t* key, size_t key_len) {
  const HMAC_DIGEST_METHODS* m = ctx->methods;
  size_t block_size = m->digest->block_size;
  // make_pad works in 8-byte steps, so a block size that is not a multiple of 8 would make it run
  // past the block's end.
  if (block_size % 8 != 0) digest_assert_fail("block_size % 8 == 0", __FILE__, __LINE__);
  if (block_size > EVP_MAX_MD_BLOCK_SIZE) {
    digest_assert_fail("block_size <= EVP_MAX_MD_BLOCK_SIZE", __FILE__, __LINE__);
  }
  alignas(8) uint8_t key_block[EVP_MAX_MD_BLOCK_SIZE] = {};
  alignas(8) uint8_t pad[EVP_MAX_MD_BLOCK_SIZE] = {};
  auto fail = [&]() {
    mem_wipe(key_block, sizeof(key_block));
    mem_wipe(pad, sizeof(pad));
    hmac_ctx_wipe(ctx);
    return 0;
  };
  // Only a key longer than the block is hashed; the zeroed buffer pads the rest. With SHA-256 and
  // its 64-byte block, a 64-byte key is copied as it is, while a 65-byte key becomes 32 digest
  // bytes followed by 32 zeros. md_state is just scratch space here and is overwritten below.
  if (key_len > block_size) {
    if (!m->init(&ctx->md_state) || !m->update(&ctx->md_state, key, key_len) ||
        !m->final(key_block, &ctx->md_state)) {
      return fail();
    }
  } else if (key_len != 0) {
    std::memcpy(key_block, key, key_len);
  }
  // Load and store use the same byte order and the fill repeats one byte, so the result equals a
  // byte-by-byte XOR on any machine.
  auto make_pad = [&](uint64_t fill) {
    for (size_t i = 0; i < block_size; i += 8) store_le64(pad + i, load_le64(key_block + i) ^ fill);
  };
  make_pad(0x3636363636363636ull);
  // Each pad is exactly one block, so this work depends on the key alone and can be reused for
  // every message under it.
  if (!m->init(&ctx->inner_state) || !m->update(&ctx->inner_state, pad, block_size)) return fail();
  make_pad(0x5c5c5c5c5c5c5c5cull);
  if (!m->init(&ctx->outer_state) || !m->update(&ctx->outer_state, pad, block_size)) return fail();
  // The context is marked as keyed only after both pad states exist.
  ctx->md_state = ctx->inner_state;
  ctx->state = 1;
  mem_wipe(key_block, sizeof(key_block));
  mem_wipe(pad, sizeof(pad));
  return 1;
}

}  // namespace

// Lookup goes by digest pointer, so a row's index carries no meaning beyond how early the scan
// reaches it. Adding a digest means raising kHmacRows along with the new row.
void hmac_methods_init() {
  std::memset(g_hmac_method_table, 0, sizeof(g_hmac_method_table));
  g_hmac_method_table[0] = row<SHA256_STATE, sha256_init, sha256_update, sha256_final,
                               sha256_init_from_state, sha256_get_state>(digest_sha256(), 32);
  g_hmac_method_table[1] =
      row<SHA1_STATE, sha1_init, sha1_update, sha1_final, sha1_init_from_state, sha1_get_state>(
          digest_sha1(), 20);
  // The second argument is the size of the internal chaining state, not of the output: SHA-384
  // emits 48 bytes but carries the full 64 of SHA-512. In the same way SHA-224 below emits 28 and
  // carries 32.
  g_hmac_method_table[2] =
      row<SHA512_STATE, sha384_init, sha384_update, ORV_LC_SYMBOL(SHA384_Final),
          sha384_init_from_state, sha384_get_state>(digest_sha384(), 64);
  g_hmac_method_table[3] = row<SHA512_STATE, sha512_init, sha512_update, sha512_final_impl,
                               sha512_init_from_state, sha512_get_state>(digest_sha512(), 64);
  g_hmac_method_table[4] =
      row<MD5_CTX, md5_init, md5_update, md5_final, md5_init_from_state, md5_get_state>(
          digest_md5(), 16);
  g_hmac_method_table[5] = row<SHA256_STATE, sha224_init, sha224_update, sha224_final,
                               sha224_init_from_state, sha224_get_state>(digest_sha224(), 32);
  g_hmac_method_table[6] =
      row<SHA512_STATE, sha512_224_init, sha512_224_update, ORV_LC_SYMBOL(SHA512_224_Final),
          sha512_224_init_from_state, sha512_224_get_state>(digest_sha512_224(), 64);
  g_hmac_method_table[7] =
      row<SHA512_STATE, sha512_256_init, sha512_256_update, ORV_LC_SYMBOL(SHA512_256_Final),
          sha512_256_init_from_state, sha512_256_get_state>(digest_sha512_256(), 64);
  g_hmac_method_table[8] = sha3_row<224>(digest_sha3_224());
  g_hmac_method_table[9] = sha3_row<256>(digest_sha3_256());
  g_hmac_method_table[10] = sha3_row<384>(digest_sha3_384());
  g_hmac_method_table[11] = sha3_row<512>(digest_sha3_512());
}

// HMAC_Init_ex reads the state field before anything else in the context, so fresh memory has to
// pass through here first.
void hmac_ctx_zero_init(HMAC_CTX* ctx) { std::memset(ctx, 0, sizeof(*ctx)); }

void hmac_ctx_wipe(HMAC_CTX* ctx) { mem_wipe(ctx, sizeof(*ctx)); }

int hmac_update_bytes(HMAC_CTX* ctx, const void* data, size_t len) {
  if (ctx->state != 1 && ctx->state != 2) return 0;
  // Set even for zero-length data; it tells HMAC_Init_ex that md_state may have moved on and must
  // be restored from inner_state.
  ctx->state = 2;
  return ctx->methods->update(&ctx->md_state, data, len);
}

// Closes the inner hash, then resumes from the saved outer state and hashes the inner digest into
// out, which must have room for the digest's full output. The two refusals at the top leave
// out_len untouched.
int hmac_finish(HMAC_CTX* ctx, uint8_t* out, unsigned int* out_len) {
  if (out == nullptr) return 0;
  if (ctx->state != 1 && ctx->state != 2) return 0;
  const HMAC_DIGEST_METHODS* m = ctx->methods;
  size_t md_len = evp_md_output_size(ctx->md);
  uint8_t inner[EVP_MAX_MD_SIZE];
  if (!m->final(inner, &ctx->md_state)) {
    if (out_len != nullptr) *out_len = 0;
    return 0;
  }
  ctx->md_state = ctx->outer_state;
  if (!m->update(&ctx->md_state, inner, md_len)) {
    if (out_len != nullptr) *out_len = 0;
    return 0;
  }
  int ok = m->final(out, &ctx->md_state);
  // Restoring the keyed start here means that re-arming a finished context only has to change
  // state 3 back to 1.
  ctx->md_state = ctx->inner_state;
  ctx->state = 3;
  if (out_len != nullptr) *out_len = ok ? static_cast<unsigned int>(md_len) : 0;
  return ok ? 1 : 0;
}

int hmac_ctx_copy(HMAC_CTX* dst, const HMAC_CTX* src) {
  if (dst == src) return 1;  // a copy onto itself changes nothing
  // The table and digest pointers are shared by both contexts, while the running states are
  // duplicated, so each can go on with a different message from a common prefix.
  std::memcpy(dst, src, sizeof(*dst));
  return 1;
}

uint8_t* hmac_oneshot(const EVP_MD* md, const void* key, size_t key_len, const uint8_t* data,
                      size_t data_len, uint8_t* out, unsigned int* out_len) {
  if (out == nullptr) return nullptr;
  HMAC_CTX ctx;
  hmac_ctx_zero_init(&ctx);
  bool ok = ORV_LC_SYMBOL(HMAC_Init_ex)(&ctx, key, key_len, md, nullptr) &&
            hmac_update_bytes(&ctx, data, data_len) && hmac_finish(&ctx, out, out_len);
  hmac_ctx_wipe(&ctx);
  if (ok) return out;
  // Without a digest the output size is unknown, so there is nothing to clear by.
  if (md != nullptr) mem_wipe(out, evp_md_output_size(md));
  return nullptr;
}

}  // namespace orv_lc

// A first call needs a digest. Later calls may pass a null key and the same or a null digest to
// restart under the current key, or a new key with a null digest to rekey under the current
// digest.
int ORV_LC_SYMBOL(HMAC_Init_ex)(orv_lc::HMAC_CTX* ctx, const void* key, size_t key_len,
                                const orv_lc::EVP_MD* md, orv_lc::ENGINE* impl) {
  using namespace orv_lc;
  if (impl != nullptr) digest_assert_fail("impl == NULL", __FILE__, __LINE__);
  if (ctx == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  const uint8_t* key_bytes = static_cast<const uint8_t*>(key);
  // A null key counts as empty whatever length came with it.
  if (key_bytes == nullptr) key_len = 0;
  if (ctx->state == 3) ctx->state = 1;
  bool lookup = true;
  if (ctx->state == 1 || ctx->state == 2) {
    bool same_digest = md == nullptr || md == ctx->md;
    if (key == nullptr && same_digest) {
      // Re-arm for the next message under the same key.
      if (ctx->state == 2) ctx->md_state = ctx->inner_state;
      return 1;
    }
    // A new key under the same digest keeps the row already stored in the context.
    lookup = !same_digest;
  } else if (md == nullptr) {
    return 0;
  }
  if (lookup) {
    // The table must be filled before the scan below. A null digest never gets this far, since the
    // branches above return or clear lookup for it.
    run_once(&g_hmac_methods_once, hmac_methods_init);
    const HMAC_DIGEST_METHODS* found = nullptr;
    for (const HMAC_DIGEST_METHODS& r : g_hmac_method_table) {
      if (r.digest == md) {
        found = &r;
        break;
      }
    }
    ctx->methods = found;
    if (found == nullptr) return 0;
    ctx->md = md;
  }
  return hmac_key(ctx, key_bytes, key_len);
}
