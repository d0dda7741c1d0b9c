// The six AES-GCM AEAD descriptions: general AES-128/256-GCM, the TLS 1.2 forms whose explicit
// nonces must increase, and the TLS 1.3 forms whose first nonce fixes the mask of the counters.
#include <cstring>
#include <initializer_list>

#include "fipsmodule/bn/valgrind_ct.hpp"
#include "fipsmodule/cipher/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"

namespace orv_lc {

namespace {

constexpr int kGcmReasonMallocFailure = 65;
constexpr int kGcmReasonBadDecrypt = 101;
constexpr int kGcmReasonBadKeyLength = 102;
constexpr int kGcmReasonBufferTooSmall = 103;
constexpr int kGcmReasonInvalidNonceSize = 111;
constexpr int kGcmReasonTagTooLarge = 116;
constexpr int kGcmReasonTooLarge = 117;
constexpr int kGcmReasonBadNonceLength = 121;
constexpr int kGcmReasonInvalidNonce = 125;
constexpr int kGcmReasonSerializationInvalid = 141;

// Expanded at each use so that __LINE__ is the line of the failing check.
#define GCM_AEAD_ERROR(reason) \
  err_push_error(err_lib::kCipher, reason, "orv-lc/crypto/fipsmodule/cipher/e_aes", __LINE__)

// Views the context's opaque bytes as the plain GCM state. The TLS variants use it too, through
// the shared init and open, while their seals use st->gcm; so gcm has to sit at the very start of
// their state structs. The const is cast away because hooks receive a const context.
AEAD_AES_GCM_CTX* gcm_state(const EVP_AEAD_CTX* ctx) {
  return reinterpret_cast<AEAD_AES_GCM_CTX*>(const_cast<uint8_t*>(ctx->state.opaque));
}

// Set-up shared by all variants. It writes only the GCM state and the tag length, leaving the TLS
// nonce fields to the callers.
int aead_aes_gcm_init_common(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len,
                             size_t tag_len) {
  const size_t bits = key_len * 8;
  if (bits != 128 && bits != 192 && bits != 256) {
    GCM_AEAD_ERROR(kGcmReasonBadKeyLength);
    return 0;
  }
  // Zero asks for the full 16-byte tag. Shorter tags are accepted and longer ones refused, so
  // tag_len ends up in 1 to 16 and fits both the uint8_t field and the 16-byte buffer in the open
  // path.
  if (tag_len == 0) tag_len = 16;
  if (tag_len > 16) {
    GCM_AEAD_ERROR(kGcmReasonTagTooLarge);
    return 0;
  }
  AEAD_AES_GCM_CTX* st = gcm_state(ctx);
  // The block routine is not wanted separately, hence the null; the returned counter routine is
  // kept for every later message.
  st->ctr = ORV_LC_SYMBOL(aes_ctr_set_key)(&st->aes_key, &st->gcm_key, nullptr, key, key_len);
  ctx->tag_len = static_cast<uint8_t>(tag_len);
  return 1;
}

int aead_aes_gcm_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len) {
  return aead_aes_gcm_init_common(ctx, key, key_len, tag_len);
}

// A new key starts a new nonce sequence, so any counter value from 0 up is acceptable at first.
int aead_aes_gcm_tls12_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len) {
  reinterpret_cast<AEAD_AES_GCM_TLS12_CTX*>(ctx->state.opaque)->min_next_nonce = 0;
  return aead_aes_gcm_init_common(ctx, key, key_len, tag_len);
}

// Setting first makes the next seal take its nonce as the mask.
int aead_aes_gcm_tls13_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len) {
  auto* st = reinterpret_cast<AEAD_AES_GCM_TLS13_CTX*>(ctx->state.opaque);
  st->first = 1;
  st->min_next_nonce = 0;
  return aead_aes_gcm_init_common(ctx, key, key_len, tag_len);
}

// The state lives inside the context and init allocates nothing, but aead_ctx_cleanup calls this
// hook without a null test, so it has to exist.
void aead_aes_gcm_cleanup(EVP_AEAD_CTX*) {}

// Builds a fresh per-message context from the long-lived key state, which stays unchanged. The key
// is copied in before gcm_set_iv, which works on the finished context.
void gcm_start_message(GCM128_CONTEXT* gcm, const AEAD_AES_GCM_CTX* st, const uint8_t* nonce,
                       size_t nonce_len) {
  std::memset(gcm, 0, sizeof *gcm);
  std::memcpy(&gcm->key, &st->gcm_key, sizeof gcm->key);
  gcm_set_iv(gcm, &st->aes_key, nonce, nonce_len);
}

// Encrypts the text into out and writes the encrypted extra input followed by the tag into
// out_tag. With 1 byte of extra input and a 16-byte tag, out_tag_len becomes 17. On failure the
// outputs are left for the caller in aead.cpp to wipe.
int aead_aes_gcm_seal_core(const AEAD_AES_GCM_CTX* st, uint8_t* out, uint8_t* out_tag,
                           size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                           size_t nonce_len, const uint8_t* in, size_t in_len,
                           const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                           size_t ad_len, size_t tag_len) {
  // Catches a wrapped sum, which would otherwise pass the capacity test below.
  if (extra_in_len + tag_len < tag_len) {
    GCM_AEAD_ERROR(kGcmReasonTooLarge);
    return 0;
  }
  if (max_out_tag_len < extra_in_len + tag_len) {
    GCM_AEAD_ERROR(kGcmReasonBufferTooSmall);
    return 0;
  }
  if (nonce_len == 0) {
    GCM_AEAD_ERROR(kGcmReasonInvalidNonceSize);
    return 0;
  }
  GCM128_CONTEXT gcm;
  gcm_start_message(&gcm, st, nonce, nonce_len);
  int ok = 1;
  if (ad_len > 0 && !gcm_add_aad(&gcm, ad, ad_len)) ok = 0;
  if (ok && !gcm_encrypt_ctr32(&gcm, &st->aes_key, in, out, in_len, st->ctr)) ok = 0;
  // Continues the same message, so the key stream and the hash run on from the end of the main
  // text. The order matters: an opener sees the text and extra bytes as one ciphertext.
  if (ok && extra_in_len > 0 &&
      !gcm_encrypt_ctr32(&gcm, &st->aes_key, extra_in, out_tag, extra_in_len, st->ctr)) {
    ok = 0;
  }
  if (ok) {
    gcm_write_tag(&gcm, out_tag + extra_in_len, tag_len);
    *out_tag_len = extra_in_len + tag_len;
  }
  // Reached on success and failure alike, because the context holds key-dependent values.
  mem_wipe(&gcm, sizeof gcm);
  return ok;
}

// Decrypts first and checks the tag afterwards, so out already holds plaintext when a mismatch is
// found. The wipe in aead_ctx_open_gather is what removes it.
int aead_aes_gcm_open_core(const AEAD_AES_GCM_CTX* st, uint8_t* out, const uint8_t* nonce,
                           size_t nonce_len, const uint8_t* in, size_t in_len,
                           const uint8_t* in_tag, size_t in_tag_len, const uint8_t* ad,
                           size_t ad_len, size_t tag_len) {
  if (nonce_len == 0) {
    GCM_AEAD_ERROR(kGcmReasonInvalidNonceSize);
    return 0;
  }
  // The tag must have exactly the length fixed at init; a truncated one is reported like any other
  // failed decryption.
  if (in_tag_len != tag_len) {
    GCM_AEAD_ERROR(kGcmReasonBadDecrypt);
    return 0;
  }
  GCM128_CONTEXT gcm;
  gcm_start_message(&gcm, st, nonce, nonce_len);
  int ok = gcm_add_aad(&gcm, ad, ad_len) &&
           gcm_decrypt_ctr32(&gcm, &st->aes_key, in, out, in_len, st->ctr);
  if (ok) {
    uint8_t tag[16];
    // Recomputes the tag at its configured length, at most 16 bytes, for a comparison that must
    // not reveal where the bytes differ.
    gcm_write_tag(&gcm, tag, tag_len);
    // Only whether the tags match becomes public.
    int differ = ct_bytes_differ(tag, in_tag, tag_len);
    // Has to come before the branch, or memcheck would report a jump that depends on secret data.
    bn_declassify(&differ, sizeof differ);
    if (differ) {
      GCM_AEAD_ERROR(kGcmReasonBadDecrypt);
      ok = 0;
    }
  }
  mem_wipe(&gcm, sizeof gcm);
  return ok;
}

int aead_aes_gcm_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                              size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                              size_t nonce_len, const uint8_t* in, size_t in_len,
                              const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                              size_t ad_len) {
  return aead_aes_gcm_seal_core(gcm_state(ctx), out, out_tag, out_tag_len, max_out_tag_len, nonce,
                                nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len,
                                ctx->tag_len);
}

int aead_aes_gcm_open_gather(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce,
                             size_t nonce_len, const uint8_t* in, size_t in_len,
                             const uint8_t* in_tag, size_t in_tag_len, const uint8_t* ad,
                             size_t ad_len) {
  return aead_aes_gcm_open_core(gcm_state(ctx), out, nonce, nonce_len, in, in_len, in_tag,
                                in_tag_len, ad, ad_len, ctx->tag_len);
}

// Reads bytes 4 to 11 of a 12-byte nonce as a big-endian number; the byte swap presumes a
// little-endian host. The memcpy allows any alignment. Callers must check the nonce length first.
uint64_t gcm_nonce_counter(const uint8_t* nonce) {
  uint64_t v;
  std::memcpy(&v, nonce + 4, 8);
  return __builtin_bswap64(v);
}

// Seals only with nonces whose counter rises, whatever the first 4 bytes hold. It updates the
// state behind a const context without a lock, so callers must not run two seals on one context at
// once.
int aead_aes_gcm_tls12_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                                    size_t* out_tag_len, size_t max_out_tag_len,
                                    const uint8_t* nonce, size_t nonce_len, const uint8_t* in,
                                    size_t in_len, const uint8_t* extra_in, size_t extra_in_len,
                                    const uint8_t* ad, size_t ad_len) {
  auto* st = reinterpret_cast<AEAD_AES_GCM_TLS12_CTX*>(const_cast<uint8_t*>(ctx->state.opaque));
  if (nonce_len != 12) {
    GCM_AEAD_ERROR(kGcmReasonBadNonceLength);
    return 0;
  }
  const uint64_t n = gcm_nonce_counter(nonce);
  // Gaps are fine but repeats and steps back are not: after counter 5 the minimum is 6, so 5 fails
  // and 9 passes. UINT64_MAX is refused because adding 1 would wrap the minimum to 0 and admit old
  // nonces again.
  if (n == UINT64_MAX || n < st->min_next_nonce) {
    GCM_AEAD_ERROR(kGcmReasonInvalidNonce);
    return 0;
  }
  // Advanced before sealing, so a nonce is used up even if the seal then fails.
  st->min_next_nonce = n + 1;
  return aead_aes_gcm_seal_core(&st->gcm, out, out_tag, out_tag_len, max_out_tag_len, nonce, 12, in,
                                in_len, extra_in, extra_in_len, ad, ad_len, ctx->tag_len);
}

// TLS 1.3 nonces are the record number XORed with a fixed mask, so the raw values need not rise.
// This recovers the number and applies the TLS 1.2 rule to it, with the same need for one seal at
// a time.
int aead_aes_gcm_tls13_seal_scatter(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag,
                                    size_t* out_tag_len, size_t max_out_tag_len,
                                    const uint8_t* nonce, size_t nonce_len, const uint8_t* in,
                                    size_t in_len, const uint8_t* extra_in, size_t extra_in_len,
                                    const uint8_t* ad, size_t ad_len) {
  auto* st = reinterpret_cast<AEAD_AES_GCM_TLS13_CTX*>(const_cast<uint8_t*>(ctx->state.opaque));
  if (nonce_len != 12) {
    GCM_AEAD_ERROR(kGcmReasonBadNonceLength);
    return 0;
  }
  uint64_t n = gcm_nonce_counter(nonce);
  // The first nonce is taken to belong to record 0, where it equals the mask itself.
  if (st->first) {
    st->mask = n;
    st->first = 0;
  }
  // If the first nonce's counter is 0xa5, the mask is 0xa5 and the number is 0, making the minimum
  // 1. A next counter of 0xa4 gives 0xa4 ^ 0xa5 = 1 and passes.
  n ^= st->mask;
  if (n == UINT64_MAX || n < st->min_next_nonce) {
    GCM_AEAD_ERROR(kGcmReasonInvalidNonce);
    return 0;
  }
  st->min_next_nonce = n + 1;
  return aead_aes_gcm_seal_core(&st->gcm, out, out_tag, out_tag_len, max_out_tag_len, nonce, 12, in,
                                in_len, extra_in, extra_in_len, ad, ad_len, ctx->tag_len);
}

// Writes a sequence of format version 1, the next allowed number, the mask and the first flag. The
// key is not included. The order has to match the reader below.
int aead_aes_gcm_tls13_serialize_state(const EVP_AEAD_CTX* ctx, CBB* cbb) {
  const auto* st = reinterpret_cast<const AEAD_AES_GCM_TLS13_CTX*>(ctx->state.opaque);
  CBB seq;
  if (!cbb_add_child(cbb, &seq, ORV_LC_ASN1_SEQUENCE) ||
      !cbb_write_asn1_u64(&seq, 1, ORV_LC_ASN1_INTEGER) ||
      !cbb_write_asn1_u64(&seq, st->min_next_nonce, ORV_LC_ASN1_INTEGER) ||
      !cbb_write_asn1_u64(&seq, st->mask, ORV_LC_ASN1_INTEGER) ||
      !cbb_append_asn1_bool(&seq, st->first ? 1 : 0) || !cbb_flush(cbb)) {
    GCM_AEAD_ERROR(kGcmReasonMallocFailure);
    return 0;
  }
  return 1;
}

// Restores only the nonce state, so the context must separately be initialised with the same key.
// Any version other than 1 is refused before the state is touched.
int aead_aes_gcm_tls13_deserialize_state(const EVP_AEAD_CTX* ctx, CBS_VIEW* cbs) {
  auto* st = reinterpret_cast<AEAD_AES_GCM_TLS13_CTX*>(const_cast<uint8_t*>(ctx->state.opaque));
  CBS_VIEW seq;
  uint64_t version = 0;
  int first = 0;
  if (!cbs_get_asn1(cbs, &seq, ORV_LC_ASN1_SEQUENCE) || !cbs_read_asn1_u64(&seq, &version) ||
      version != 1 || !cbs_read_asn1_u64(&seq, &st->min_next_nonce) ||
      !cbs_read_asn1_u64(&seq, &st->mask) || !cbs_read_asn1_bool(&seq, &first)) {
    GCM_AEAD_ERROR(kGcmReasonSerializationInvalid);
    return 0;
  }
  st->first = static_cast<uint8_t>(first);
  return 1;
}

// Zero until the once-initialiser has run, so the pointers are to be handed out only through
// aead_aes_gcm_get.
EVP_AEAD g_aead_aes128_gcm, g_aead_aes256_gcm, g_aead_aes128_gcm_tls12, g_aead_aes256_gcm_tls12,
    g_aead_aes128_gcm_tls13, g_aead_aes256_gcm_tls13;
OnceFlag g_aead_aes_gcm_once = ORV_LC_ONCE_INIT;

// Fills what the variants share; they differ in key length, id, init and seal. All of them open
// through the same hook, so nonce order is enforced only when sealing.
void aead_aes_gcm_fill(EVP_AEAD* out, uint8_t key_len, uint16_t id,
                       int (*init)(EVP_AEAD_CTX*, const uint8_t*, size_t, size_t),
                       decltype(EVP_AEAD::seal_scatter) seal) {
  // Hooks not set below stay null, which aead.cpp reads as absent: with no open hook,
  // EVP_AEAD_CTX_open splits off the tag and goes through open_gather.
  std::memset(out, 0, sizeof *out);
  out->key_len = key_len;
  out->nonce_len = 12;
  out->overhead = 16;
  out->max_tag_len = 16;
  out->aead_id = id;
  out->seal_scatter_supports_extra_in = 1;
  out->init = init;
  out->cleanup = aead_aes_gcm_cleanup;
  out->seal_scatter = seal;
  out->open_gather = aead_aes_gcm_open_gather;
}

void aead_aes_gcm_descriptions_init() {
  aead_aes_gcm_fill(&g_aead_aes128_gcm, 16, 16, aead_aes_gcm_init, aead_aes_gcm_seal_scatter);
  aead_aes_gcm_fill(&g_aead_aes256_gcm, 32, 18, aead_aes_gcm_init, aead_aes_gcm_seal_scatter);
  aead_aes_gcm_fill(&g_aead_aes128_gcm_tls12, 16, 21, aead_aes_gcm_tls12_init,
                    aead_aes_gcm_tls12_seal_scatter);
  aead_aes_gcm_fill(&g_aead_aes256_gcm_tls12, 32, 22, aead_aes_gcm_tls12_init,
                    aead_aes_gcm_tls12_seal_scatter);
  aead_aes_gcm_fill(&g_aead_aes128_gcm_tls13, 16, 23, aead_aes_gcm_tls13_init,
                    aead_aes_gcm_tls13_seal_scatter);
  aead_aes_gcm_fill(&g_aead_aes256_gcm_tls13, 32, 24, aead_aes_gcm_tls13_init,
                    aead_aes_gcm_tls13_seal_scatter);
  // Must follow the fills, which zero the whole description. Only the TLS 1.3 forms can save and
  // restore their state.
  for (EVP_AEAD* a : {&g_aead_aes128_gcm_tls13, &g_aead_aes256_gcm_tls13}) {
    a->serialize_state = aead_aes_gcm_tls13_serialize_state;
    a->deserialize_state = aead_aes_gcm_tls13_deserialize_state;
  }
}

// The address is valid beforehand, but the contents are not, so every accessor below passes
// through here. The once flag makes concurrent first calls fill the tables a single time.
const EVP_AEAD* aead_aes_gcm_get(const EVP_AEAD* which) {
  run_once(&g_aead_aes_gcm_once, aead_aes_gcm_descriptions_init);
  return which;
}

}  // namespace

const EVP_AEAD* aead_method_aes128_gcm() { return aead_aes_gcm_get(&g_aead_aes128_gcm); }
const EVP_AEAD* aead_method_aes256_gcm() { return aead_aes_gcm_get(&g_aead_aes256_gcm); }
const EVP_AEAD* aead_method_aes128_gcm_tls12() {
  return aead_aes_gcm_get(&g_aead_aes128_gcm_tls12);
}
const EVP_AEAD* aead_method_aes256_gcm_tls12() {
  return aead_aes_gcm_get(&g_aead_aes256_gcm_tls12);
}
const EVP_AEAD* aead_method_aes128_gcm_tls13() {
  return aead_aes_gcm_get(&g_aead_aes128_gcm_tls13);
}
const EVP_AEAD* aead_method_aes256_gcm_tls13() {
  return aead_aes_gcm_get(&g_aead_aes256_gcm_tls13);
}

}  // namespace orv_lc
