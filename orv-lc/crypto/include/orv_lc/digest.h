// Digest descriptions (EVP_MD), their lookup by name, and digest contexts (EVP_MD_CTX) that run
// an incremental hash on a heap state; the one-shot digest.
//
// A C++ header: the record types live in namespace orv_lc so that it can be included beside
// another libcrypto's headers; the entry points whose names the library exports carry the link
// prefix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"

namespace orv_lc {

struct ENGINE;          // accepted and ignored
struct EVP_KEY_OP_CTX;  // key-operation context (key-object layer)
struct EVP_MD_CTX;

// Another libcrypto's headers may have defined these lengths as macros of the same value first.
#ifndef EVP_MAX_MD_SIZE
inline constexpr size_t EVP_MAX_MD_SIZE = 64;
#endif
#ifndef EVP_MAX_MD_BLOCK_SIZE
inline constexpr size_t EVP_MAX_MD_BLOCK_SIZE = 144;
#endif
// `flags` bit of the extendable-output functions (SHAKE).
inline constexpr uint32_t kDigestFlagXof = 4;

// A digest description: one constant record per digest in the process, so descriptions compare
// by pointer. The hooks work on the context's state_buf.
struct EVP_MD {
  int32_t nid;
  uint32_t md_size;  // 0 for the extendable-output functions
  uint32_t flags;
  void (*init)(EVP_MD_CTX* ctx);
  int (*update)(EVP_MD_CTX* ctx, const void* data, size_t len);
  void (*final)(EVP_MD_CTX* ctx, uint8_t* out);  // NULL for SHAKE
  uint32_t block_size;                           // the sponge rate for SHA-3 and SHAKE
  uint32_t ctx_size;                             // bytes of state a context allocates
  int (*final_xof)(EVP_MD_CTX* ctx, uint8_t* out, size_t len);    // SHAKE only
  int (*squeeze_xof)(EVP_MD_CTX* ctx, uint8_t* out, size_t len);  // SHAKE only
};

// Hooks for a key-operation context attached to a digest context.
struct EVP_PCTX_HOOKS {
  void (*free)(EVP_KEY_OP_CTX* pctx);  // accepts NULL
  EVP_KEY_OP_CTX* (*duplicate)(EVP_KEY_OP_CTX* pctx);
};

inline constexpr uint64_t DIGEST_CTX_KEEP_ATTACHED = 0x400;  // cleanup leaves pctx alone
inline constexpr uint64_t DIGEST_CTX_HMAC_MODE = 0x800;      // set by the digest-signing layer

// A plain value without pointers into itself: it may be moved by copying its bytes.
struct EVP_MD_CTX {
  const EVP_MD* digest;
  void* state_buf;  // digest->ctx_size bytes, owned; NULL when unbound and in HMAC mode
  int (*update)(EVP_MD_CTX* ctx, const void* data, size_t len);
  EVP_KEY_OP_CTX* pctx;
  const EVP_PCTX_HOOKS* pctx_ops;
  uint64_t flags;
};

// Getters: never NULL, the same pointer on every call.
const EVP_MD* digest_md4();
const EVP_MD* digest_md5();
const EVP_MD* digest_ripemd160();
const EVP_MD* digest_sha1();
const EVP_MD* digest_sha224();
const EVP_MD* digest_sha256();
const EVP_MD* digest_sha384();
const EVP_MD* digest_sha512();
const EVP_MD* digest_sha512_224();
const EVP_MD* digest_sha512_256();
const EVP_MD* digest_sha3_224();
const EVP_MD* digest_sha3_256();
const EVP_MD* digest_sha3_384();
const EVP_MD* digest_sha3_512();
const EVP_MD* digest_shake128();
const EVP_MD* digest_shake256();
const EVP_MD* digest_md5_sha1();

// Short or long name ("SHA256", "sha256", "RSA-SHA256", ...), exact and case-sensitive; NULL when
// unknown. Pushes no error.
const EVP_MD* digest_by_name(const char* name);

int evp_md_type_id(const EVP_MD* md);
uint32_t evp_md_flags_word(const EVP_MD* md);
size_t evp_md_output_size(const EVP_MD* md);
size_t evp_md_block_size(const EVP_MD* md);

void evp_md_ctx_zero_init(EVP_MD_CTX* ctx);
// The update hook's result; 0 when the context has none.
int digest_update(EVP_MD_CTX* ctx, const void* data, size_t len);
// EVP_DigestFinal_ex, then cleanup whatever it returned.
int digest_final_and_cleanup(EVP_MD_CTX* ctx, uint8_t* out, unsigned int* out_size);
// SHAKE output of `len` bytes; the context is released afterwards.
int digest_final_xof(EVP_MD_CTX* ctx, uint8_t* out, size_t len);
// Zero-initialises `dst` (dropping what it held without releasing it), then copies.
int digest_ctx_copy(EVP_MD_CTX* dst, const EVP_MD_CTX* src);
void digest_ctx_wipe_and_cleanup(EVP_MD_CTX* ctx);
const EVP_MD* digest_ctx_digest(const EVP_MD_CTX* ctx);
size_t digest_ctx_output_size(const EVP_MD_CTX* ctx);
// For SHAKE `out_size` gives the number of bytes to produce and must not be NULL.
int evp_digest_oneshot(const void* data, size_t len, uint8_t* out, unsigned int* out_size,
                       const EVP_MD* md, ENGINE* engine);

// In HMAC mode, EVP_DigestInit_ex keys the HMAC context of the attached HMAC signing key through
// this function. The digest-signing layer defines it; without that layer HMAC mode cannot arise and
// the library's fallback returns 0.
int digest_ctx_hmac_mode_init(EVP_MD_CTX* ctx);

}  // namespace orv_lc

extern "C" {
ORV_LC_EXPORT int ORV_LC_SYMBOL(EVP_DigestInit_ex)(orv_lc::EVP_MD_CTX* ctx,
                                                   const orv_lc::EVP_MD* md,
                                                   orv_lc::ENGINE* engine);
// `out` must have room for md_size bytes; the context stays bound with a wiped state.
ORV_LC_EXPORT int ORV_LC_SYMBOL(EVP_DigestFinal_ex)(orv_lc::EVP_MD_CTX* ctx, uint8_t* out,
                                                    unsigned int* out_size);
ORV_LC_EXPORT int ORV_LC_SYMBOL(EVP_MD_CTX_copy_ex)(orv_lc::EVP_MD_CTX* dst,
                                                    const orv_lc::EVP_MD_CTX* src);
ORV_LC_EXPORT int ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(orv_lc::EVP_MD_CTX* ctx);
}
