// The AEAD interface: uniform length and overlap checks around the variants' hooks, and the wiping
// of every output area when anything fails.
#include <cstring>

#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "orv_lc/aead.h"

namespace orv_lc {

namespace {

constexpr int kAeadReasonBadDecrypt = 101;
constexpr int kAeadReasonBufferTooSmall = 103;
constexpr int kAeadReasonNoOpenGather = 104;
constexpr int kAeadReasonExtraInUnsupported = 112;
constexpr int kAeadReasonOverlap = 115;
constexpr int kAeadReasonTooLarge = 117;
constexpr int kAeadReasonBadKeyLength = 120;
constexpr int kAeadReasonNoInit = 124;

// A macro and not a function, so that __LINE__ is the line of the failing check.
#define AEAD_ERROR(reason) \
  err_push_error(err_lib::kCipher, reason, "orv-lc/crypto/fipsmodule/cipher/aead", __LINE__)

// Treats both areas as half-open ranges and compares them as integers, since ordering pointers
// into different objects is unspecified. Neighbours do not overlap: 16 bytes at 100 and 16 at 116
// fail the second test, as 116 < 116 is false.
bool aead_ranges_overlap(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + b_len && pb < pa + a_len;
}

// In place, or apart.
bool aead_overlap_ok(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  // Equal starts pass whatever the lengths; a shifted overlap is refused because output written
  // early could destroy input not yet read.
  return a == b || !aead_ranges_overlap(a, a_len, b, b_len);
}

// The length test keeps a null pointer with length 0 away from memset, where it would be
// undefined.
void aead_zero(uint8_t* p, size_t len) {
  if (len > 0) std::memset(p, 0, len);
}

}  // namespace

// A zeroed context has a null aead, which cleanup accepts as nothing to do and seal and open
// report as not initialised.
void aead_ctx_zero_init(EVP_AEAD_CTX* ctx) { std::memset(ctx, 0, sizeof *ctx); }

// On return ctx->aead is non-null exactly when set-up succeeded; the other functions here rely on
// that as their only sign of a usable context. The direction reaches the variant only when it has
// no plain init hook.
int aead_ctx_init_with_direction(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key,
                                 size_t key_len, size_t tag_len, int direction) {
  if (key_len != aead->key_len) {
    AEAD_ERROR(kAeadReasonBadKeyLength);
    ctx->aead = nullptr;
    return 0;
  }
  ctx->aead = aead;
  const int ok = aead->init != nullptr
                     ? aead->init(ctx, key, key_len, tag_len)
                     : aead->init_with_direction(ctx, key, key_len, tag_len, direction);
  // Clearing the field means cleanup will not call the variant's hook after a failed init, so a
  // failing init hook must itself release whatever it took.
  if (!ok) ctx->aead = nullptr;
  return ok;
}

// Refuses variants that offer only init_with_direction, because this caller has no direction to
// give; the 0 passed on below is never used.
int aead_ctx_init(EVP_AEAD_CTX* ctx, const EVP_AEAD* aead, const uint8_t* key, size_t key_len,
                  size_t tag_len) {
  if (aead->init == nullptr) {
    AEAD_ERROR(kAeadReasonNoInit);
    ctx->aead = nullptr;
    return 0;
  }
  return aead_ctx_init_with_direction(ctx, aead, key, key_len, tag_len, 0);
}

// The hook is reached through ctx->aead, so the field is cleared after the call. That also makes a
// second cleanup do nothing.
void aead_ctx_cleanup(EVP_AEAD_CTX* ctx) {
  if (ctx->aead == nullptr) return;
  ctx->aead->cleanup(ctx);
  ctx->aead = nullptr;
}

void aead_ctx_free(EVP_AEAD_CTX* ctx) {
  if (ctx == nullptr) return;
  aead_ctx_cleanup(ctx);
  mem_free(ctx);
}

// Seals into one buffer by pointing the scatter hook's tag area just past the ciphertext. With
// in_len 20 and max_out_len 36, the hook gets 16 bytes for the tag at out + 20. The earlier size
// check keeps max_out_len - in_len from wrapping.
int aead_ctx_seal(const EVP_AEAD_CTX* ctx, uint8_t* out, size_t* out_len, size_t max_out_len,
                  const uint8_t* nonce, size_t nonce_len, const uint8_t* in, size_t in_len,
                  const uint8_t* ad, size_t ad_len) {
  if (ctx->aead == nullptr) {
    AEAD_ERROR(kAeadReasonNoInit);
  } else if (in_len + ctx->aead->overhead < in_len) {
    AEAD_ERROR(kAeadReasonTooLarge);
  } else if (max_out_len < in_len) {
    AEAD_ERROR(kAeadReasonBufferTooSmall);
  } else if (!aead_overlap_ok(in, in_len, out, max_out_len)) {
    AEAD_ERROR(kAeadReasonOverlap);
  } else {
    size_t tag_len = 0;
    if (ctx->aead->seal_scatter(ctx, out, out + in_len, &tag_len, max_out_len - in_len, nonce,
                                nonce_len, in, in_len, nullptr, 0, ad, ad_len)) {
      *out_len = in_len + tag_len;
      return 1;
    }
  }
  // The whole capacity is wiped, not just in_len bytes. When sealing in place this also destroys
  // the caller's plaintext.
  aead_zero(out, max_out_len);
  *out_len = 0;
  return 0;
}

// The text may be sealed in place, but the tag area must be apart from both input and output, so
// it is tested without the equal-start exception.
int aead_ctx_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                          size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                          size_t nonce_len, const uint8_t* in, size_t in_len,
                          const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                          size_t ad_len) {
  if (ctx->aead == nullptr) {
    AEAD_ERROR(kAeadReasonNoInit);
  } else if (!aead_overlap_ok(in, in_len, out, in_len) ||
             aead_ranges_overlap(out, in_len, out_tag, max_out_tag_len) ||
             aead_ranges_overlap(in, in_len, out_tag, max_out_tag_len)) {
    AEAD_ERROR(kAeadReasonOverlap);
  } else if (extra_in_len > 0 && !ctx->aead->seal_scatter_supports_extra_in) {
    AEAD_ERROR(kAeadReasonExtraInUnsupported);
  } else if (ctx->aead->seal_scatter(ctx, out, out_tag, out_tag_len, max_out_tag_len, nonce,
                                     nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len)) {
    return 1;
  }
  aead_zero(out, in_len);
  aead_zero(out_tag, max_out_tag_len);
  *out_tag_len = 0;
  return 0;
}

int aead_ctx_open_gather(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce,
                         size_t nonce_len, const uint8_t* in, size_t in_len, const uint8_t* in_tag,
                         size_t in_tag_len, const uint8_t* ad, size_t ad_len) {
  if (ctx->aead == nullptr) {
    AEAD_ERROR(kAeadReasonNoInit);
  } else if (!aead_overlap_ok(in, in_len, out, in_len)) {
    AEAD_ERROR(kAeadReasonOverlap);
  } else if (ctx->aead->open_gather == nullptr) {
    AEAD_ERROR(kAeadReasonNoOpenGather);
  } else if (ctx->aead->open_gather(ctx, out, nonce, nonce_len, in, in_len, in_tag, in_tag_len, ad,
                                    ad_len)) {
    return 1;
  }
  // The hook may have decrypted into out before finding a wrong tag; wiping here keeps unverified
  // plaintext from the caller.
  aead_zero(out, in_len);
  return 0;
}

}  // namespace orv_lc

// Uses the variant's own open hook if there is one, and otherwise splits the input into ciphertext
// and trailing tag for aead_ctx_open_gather.
extern "C" int ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(const orv_lc::EVP_AEAD_CTX* ctx, uint8_t* out,
                                                size_t* out_len, size_t max_out_len,
                                                const uint8_t* nonce, size_t nonce_len,
                                                const uint8_t* in, size_t in_len, const uint8_t* ad,
                                                size_t ad_len) {
  using namespace orv_lc;
  // A context whose init failed (or that was never initialised) has no description to run.
  if (ctx->aead == nullptr || !aead_overlap_ok(in, in_len, out, max_out_len)) {
    AEAD_ERROR(ctx->aead == nullptr ? kAeadReasonNoInit : kAeadReasonOverlap);
    aead_zero(out, max_out_len);
    *out_len = 0;
    return 0;
  }
  if (ctx->aead->open != nullptr) {
    // This result is returned as it is, so on failure the hook itself must settle out and
    // *out_len.
    return ctx->aead->open(ctx, out, out_len, max_out_len, nonce, nonce_len, in, in_len, ad,
                           ad_len);
  }
  const size_t tag_len = ctx->tag_len;
  ORV_LC_ASSERT(ctx->tag_len);
  // Must come before the subtractions below, which would wrap for input shorter than a tag.
  if (in_len < tag_len) {
    AEAD_ERROR(kAeadReasonBadDecrypt);
  } else if (max_out_len < in_len - tag_len) {
    AEAD_ERROR(kAeadReasonBufferTooSmall);
  } else {
    // With in_len 36 and a 16-byte tag, the ciphertext is the first 20 bytes and the tag starts at
    // in + 20.
    const size_t plaintext_len = in_len - tag_len;
    if (aead_ctx_open_gather(ctx, out, nonce, nonce_len, in, plaintext_len, in + plaintext_len,
                             tag_len, ad, ad_len)) {
      *out_len = plaintext_len;
      return 1;
    }
  }
  // The gather call clears only plaintext_len bytes when it fails; this covers the full capacity
  // and the size errors too.
  aead_zero(out, max_out_len);
  *out_len = 0;
  return 0;
}
