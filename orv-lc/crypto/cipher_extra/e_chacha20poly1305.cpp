// The ChaCha20-Poly1305 AEAD of RFC 8439 section 2.8: the description, its hooks, the portable
// composition and the one-pass routines that interleave keystream and Poly1305 chunk by chunk.
#include <cstring>

#include "chacha/internal.hpp"
#include "cipher_extra/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"
#include "internal/mem.hpp"
#include "orv_lc/aead.h"
#include "orv_lc/chacha.h"
#include "orv_lc/poly1305.h"

namespace orv_lc {

namespace {

constexpr int kC20pReasonBadDecrypt = 101;
constexpr int kC20pReasonBufferTooSmall = 103;
constexpr int kC20pReasonTooLarge = 117;
constexpr int kC20pReasonBadNonceLength = 121;
// 64 * (2^32 - 1) - 1: the 32-bit block counter, starting at 1, never wraps.
constexpr uint64_t kC20pMaxInput = 274877906879ull;

#define C20P_ERROR(reason)                                                                  \
  err_push_error(err_lib::kCipher, reason, "orv-lc/crypto/cipher_extra/e_chacha20poly1305", \
                 __LINE__)

// Both are per thread, so a test reads the path of its own latest call and not that of a
// concurrent one.
thread_local const char* t_c20p_last_path = nullptr;
thread_local bool t_c20p_last_ad13 = false;

// Lives in the opaque bytes of the context and is reached by a cast, so it has to fit there.
struct C20pState {
  uint8_t key[32];
};
static_assert(sizeof(C20pState) <= sizeof(EVP_AEAD_CTX::state));

// Used as padding, and as a 64-byte input whose XOR with the keystream yields the bare keystream.
const uint8_t kC20pZeros[64] = {0};

inline uint32_t c20p_load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Fills up to a multiple of 16: 20 bytes get 12 zeros, 32 or 0 bytes get none. The count comes
// from `len` alone, so the stream must be at a 16-byte boundary beforehand.
void c20p_absorb_padded(poly1305_state* poly, const uint8_t* data, size_t len) {
  poly1305_absorb(poly, data, len);
  if (len % 16 != 0) poly1305_absorb(poly, kC20pZeros, 16 - len % 16);
}

// The closing block: both byte counts, without padding, as 64-bit little-endian values.
void c20p_absorb_lengths(poly1305_state* poly, uint64_t ad_len, uint64_t ct_len) {
  uint8_t lengths[16];
  std::memcpy(lengths, &ad_len, 8);
  std::memcpy(lengths + 8, &ct_len, 8);
  poly1305_absorb(poly, lengths, 16);
}

// The AVX2 path: keystream in vector registers, Poly1305 in general-purpose registers.
void c20p_one_pass_avx2(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                        size_t ad_len, chacha20_poly1305_asm_block* block, bool encrypt) {
  uint32_t counter[4] = {block->counter, c20p_load32(block->nonce), c20p_load32(block->nonce + 4),
                         c20p_load32(block->nonce + 8)};
  // A short input shares one eight-block step with the one-time key: block 0 keys Poly1305,
  // blocks 1.. encrypt the data.
  alignas(32) uint8_t first[512];
  // 448 = 512 - 64: the data that still fits in an eight-block step beside the key block.
  const bool one_step = in_len <= 448;
  if (one_step) {
    // Zeros XOR keystream leave block 0 itself in the first 64 bytes; Poly1305 takes its first 32
    // as key.
    std::memset(first, 0, 64);
    if (in_len > 0) std::memcpy(first + 64, in, in_len);
    chacha20_xor_avx2(first, first, 64 + in_len, block->key, counter);
  } else {
    // One block alone: the scalar function costs less than an eight-block step.
    chacha20_xor_scalar(first, kC20pZeros, 64, block->key, counter);
  }
  C20pPoly64 poly;
  c20p_poly64_start(&poly, first);
  t_c20p_last_ad13 = ad_len == 13;
  // 13 bytes is the associated data length of TLS 1.2 records. Copied into a zeroed block they are
  // already padded, so one 16-byte absorb gives the same hash as the general branch.
  if (ad_len == 13) {
    uint8_t ad_block[16] = {0};
    std::memcpy(ad_block, ad, 13);
    c20p_poly64_absorb(&poly, ad_block, 16);
  } else {
    c20p_poly64_absorb(&poly, ad, ad_len);
    c20p_poly64_pad16(&poly);
  }
  // Block 0 went into the Poly1305 key, so the stitched routine starts at the next one. The
  // one-step case has already consumed its blocks.
  counter[0] += 1;
  if (one_step) {
    // With out equal to in, opening has to hash before the copy replaces the ciphertext, while
    // sealing has ciphertext to hash only after the copy.
    if (!encrypt) c20p_poly64_absorb(&poly, in, in_len);
    if (in_len > 0) std::memcpy(out, first + 64, in_len);
    if (encrypt) c20p_poly64_absorb(&poly, out, in_len);
  } else {
    c20p_avx2_stitched(out, in, in_len, block->key, counter, &poly, encrypt);
  }
  mem_wipe(first, one_step ? 64 + in_len : 64);
  uint64_t ct_len = in_len;
  // Extra ciphertext follows directly, with no padding between: 20 bytes and 5 more make 25, then
  // 7 zeros. This works because the partial block is still waiting in the poly buffer.
  if (encrypt && block->extra_ciphertext_len > 0) {
    c20p_poly64_absorb(&poly, block->extra_ciphertext, block->extra_ciphertext_len);
    ct_len += block->extra_ciphertext_len;
  }
  c20p_poly64_pad16(&poly);
  uint8_t lengths[16];
  const uint64_t ad_len64 = ad_len;
  std::memcpy(lengths, &ad_len64, 8);
  std::memcpy(lengths + 8, &ct_len, 8);
  c20p_poly64_absorb(&poly, lengths, 16);
  // The tag replaces the first 16 bytes of the key in the block, so this has to come after the
  // last use of block->key.
  c20p_poly64_finish(&poly, reinterpret_cast<uint8_t*>(block));
}

// The one-pass routine: `encrypt` selects whether the hash runs over the output or the input.
void c20p_one_pass(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad, size_t ad_len,
                   chacha20_poly1305_asm_block* block, bool encrypt) {
  // Both bits, 0x20 and 0x100, must be set, because the path needs AVX2 for the keystream and BMI2
  // for MULX; with only one of them the SSE code runs.
  if ((cpu_word(2) & 0x120) == 0x120) {
    t_c20p_last_path = "avx2";
    c20p_one_pass_avx2(out, in, in_len, ad, ad_len, block, encrypt);
    return;
  }
  chacha20_xor_fn xor_fn;
  size_t chunk;
  // Up to 128 bytes fit in one chunk, so the loop below runs at most once on this branch.
  if (in_len <= 128) {
    t_c20p_last_path = "sse_short";
    xor_fn = chacha20_xor_ssse3_single;
    chunk = 128;
  } else {
    t_c20p_last_path = "sse";
    xor_fn = chacha20_xor_ssse3_quad;
    chunk = 256;
  }
  uint32_t counter[4] = {block->counter, c20p_load32(block->nonce), c20p_load32(block->nonce + 4),
                         c20p_load32(block->nonce + 8)};
  alignas(16) uint8_t first[64];
  // Keystream block 0 becomes the Poly1305 key; the data starts at the following counter value.
  xor_fn(first, kC20pZeros, 64, block->key, counter);
  poly1305_state poly;
  poly1305_start(&poly, first);
  t_c20p_last_ad13 = ad_len == 13;
  if (ad_len == 13) {
    uint8_t ad_block[16] = {0};
    std::memcpy(ad_block, ad, 13);
    poly1305_absorb(&poly, ad_block, 16);
  } else {
    c20p_absorb_padded(&poly, ad, ad_len);
  }
  counter[0] += 1;
  size_t done = 0;
  mem_wipe(first, sizeof first);
  // Chunks are multiples of 64 bytes, so each call begins on a fresh keystream block: 256 bytes
  // advance the counter by 4. The hash comes before the XOR when opening, which allows in-place
  // use, and after it when sealing. The counter also moves a full chunk after a short last piece,
  // when it is no longer read.
  while (done < in_len) {
    const size_t n = in_len - done < chunk ? in_len - done : chunk;
    if (!encrypt) poly1305_absorb(&poly, in + done, n);
    xor_fn(out + done, in + done, n, block->key, counter);
    if (encrypt) poly1305_absorb(&poly, out + done, n);
    counter[0] += static_cast<uint32_t>(chunk / 64);
    done += n;
  }
  uint64_t ct_len = in_len;
  if (encrypt && block->extra_ciphertext_len > 0) {
    poly1305_absorb(&poly, block->extra_ciphertext, block->extra_ciphertext_len);
    ct_len += block->extra_ciphertext_len;
  }
  // The associated data was padded to a block boundary, so ct_len alone tells how many zeros are
  // due.
  if (ct_len % 16 != 0) poly1305_absorb(&poly, kC20pZeros, 16 - ct_len % 16);
  c20p_absorb_lengths(&poly, ad_len, ct_len);
  poly1305_finish(&poly, reinterpret_cast<uint8_t*>(block));
  // poly1305_finish leaves r, its powers and the pad in the state, unlike c20p_poly64_finish,
  // which wipes its own.
  mem_wipe(&poly, sizeof poly);
}

// A tag length of 0 selects the full 16 bytes; shorter tags are accepted and stored in the
// context, where sealing truncates to them and opening insists on them.
int c20p_init(EVP_AEAD_CTX* ctx, const uint8_t* key, size_t key_len, size_t tag_len) {
  if (tag_len == 0) tag_len = 16;
  if (tag_len > 16) {
    C20P_ERROR(kC20pReasonTooLarge);
    return 0;
  }
  if (key_len != 32) return 0;
  auto* state = reinterpret_cast<C20pState*>(ctx->state.opaque);
  std::memcpy(state->key, key, 32);
  ctx->tag_len = static_cast<uint8_t>(tag_len);
  return 1;
}

void c20p_cleanup(EVP_AEAD_CTX*) {}

bool c20p_has_sse41() { return (cpu_word(1) >> 19) & 1u; }

}  // namespace

void chacha20_poly1305_seal_asm(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                                size_t ad_len, chacha20_poly1305_asm_block* block) {
  c20p_one_pass(out, in, in_len, ad, ad_len, block, true);
}

void chacha20_poly1305_open_asm(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                                size_t ad_len, chacha20_poly1305_asm_block* block) {
  c20p_one_pass(out, in, in_len, ad, ad_len, block, false);
}

const char* chacha20_poly1305_last_path() { return t_c20p_last_path; }
bool chacha20_poly1305_last_ad13() { return t_c20p_last_ad13; }

// Encrypting 32 zero bytes at counter 0 yields the one-time key. Ciphertext and extra are hashed
// as one stream and padded once, by their combined length, to agree with the one-pass routines. A
// null `extra` with length 0 is fine, since poly1305_absorb returns at once on an empty piece.
void chacha20_poly1305_compute_tag(uint8_t tag[16], const uint8_t key[32], const uint8_t nonce[12],
                                   const uint8_t* ad, size_t ad_len, const uint8_t* ciphertext,
                                   size_t ciphertext_len, const uint8_t* extra, size_t extra_len) {
  alignas(16) uint8_t poly_key[32] = {0};
  ORV_LC_SYMBOL(CRYPTO_chacha_20)(poly_key, poly_key, sizeof poly_key, key, nonce, 0);
  poly1305_state poly;
  poly1305_start(&poly, poly_key);
  mem_wipe(poly_key, sizeof poly_key);
  c20p_absorb_padded(&poly, ad, ad_len);
  poly1305_absorb(&poly, ciphertext, ciphertext_len);
  poly1305_absorb(&poly, extra, extra_len);
  const uint64_t ct_len = ciphertext_len + extra_len;
  if (ct_len % 16 != 0) poly1305_absorb(&poly, kC20pZeros, 16 - ct_len % 16);
  c20p_absorb_lengths(&poly, ad_len, ct_len);
  poly1305_finish(&poly, tag);
  mem_wipe(&poly, sizeof poly);
}

// out_tag receives the encrypted extra input and then the tag: 5 extra bytes and a 16-byte tag
// make 21. The length checks precede the first write, so a rejected call leaves both outputs
// untouched.
int chacha20_poly1305_seal_core(const uint8_t key[32], uint8_t* out, uint8_t* out_tag,
                                size_t* out_tag_len, size_t max_out_tag_len, const uint8_t* nonce,
                                size_t nonce_len, const uint8_t* in, size_t in_len,
                                const uint8_t* extra_in, size_t extra_in_len, const uint8_t* ad,
                                size_t ad_len, size_t tag_len) {
  // Detects a wrapped sum. It has to come first, because a wrapped sum would be small and could
  // pass the capacity check below.
  if (extra_in_len + tag_len < tag_len) {
    C20P_ERROR(kC20pReasonTooLarge);
    return 0;
  }
  if (max_out_tag_len < extra_in_len + tag_len) {
    C20P_ERROR(kC20pReasonBufferTooSmall);
    return 0;
  }
  if (nonce_len != 12) {
    C20P_ERROR(kC20pReasonBadNonceLength);
    return 0;
  }
  if (in_len > kC20pMaxInput) {
    C20P_ERROR(kC20pReasonTooLarge);
    return 0;
  }
  if (extra_in_len > 0) {
    // The extra input continues the plaintext's keystream.
    uint32_t block_counter = static_cast<uint32_t>(in_len / 64 + 1);
    // For in_len = 100 the data ended 36 bytes into block 2, so the extra input starts at block 2,
    // offset 36; later blocks are used from offset 0.
    size_t offset = in_len % 64;
    uint8_t keystream[64];
    size_t done = 0;
    while (done < extra_in_len) {
      ORV_LC_SYMBOL(CRYPTO_chacha_20)(keystream, kC20pZeros, 64, key, nonce, block_counter);
      for (; offset < 64 && done < extra_in_len; ++offset, ++done) {
        out_tag[done] = extra_in[done] ^ keystream[offset];
      }
      offset = 0;
      ++block_counter;
    }
    mem_wipe(keystream, sizeof keystream);
  }
  alignas(16) uint8_t tag[16];
  // The extra ciphertext must already be in out_tag here, since both branches hash it from there.
  if (c20p_has_sse41()) {
    chacha20_poly1305_asm_block block;
    std::memcpy(block.key, key, 32);
    block.counter = 0;
    std::memcpy(block.nonce, nonce, 12);
    block.extra_ciphertext = out_tag;
    block.extra_ciphertext_len = extra_in_len;
    chacha20_poly1305_seal_asm(out, in, in_len, ad, ad_len, &block);
    // The routine left the tag at the start of the block, so it is copied out before the wipe.
    std::memcpy(tag, &block, 16);
    mem_wipe(&block, sizeof block);
  } else {
    t_c20p_last_path = "portable";
    t_c20p_last_ad13 = false;
    // Encryption comes first because the tag covers the ciphertext in `out`.
    ORV_LC_SYMBOL(CRYPTO_chacha_20)(out, in, in_len, key, nonce, 1);
    chacha20_poly1305_compute_tag(tag, key, nonce, ad, ad_len, out, in_len, out_tag, extra_in_len);
  }
  // A truncated tag is the leading tag_len bytes of the full one.
  std::memcpy(out_tag + extra_in_len, tag, tag_len);
  *out_tag_len = extra_in_len + tag_len;
  return 1;
}

namespace {

int c20p_seal_hook(const EVP_AEAD_CTX* ctx, uint8_t* out, uint8_t* out_tag, size_t* out_tag_len,
                   size_t max_out_tag_len, const uint8_t* nonce, size_t nonce_len,
                   const uint8_t* in, size_t in_len, const uint8_t* extra_in, size_t extra_in_len,
                   const uint8_t* ad, size_t ad_len) {
  const auto* state = reinterpret_cast<const C20pState*>(ctx->state.opaque);
  return chacha20_poly1305_seal_core(state->key, out, out_tag, out_tag_len, max_out_tag_len, nonce,
                                     nonce_len, in, in_len, extra_in, extra_in_len, ad, ad_len,
                                     ctx->tag_len);
}

// Recomputes the tag over the received ciphertext and decrypts in the same call, before the
// comparison. `out` has therefore been written even when the tags differ, and its contents count
// only if 1 is returned.
int c20p_open_hook(const EVP_AEAD_CTX* ctx, uint8_t* out, const uint8_t* nonce, size_t nonce_len,
                   const uint8_t* in, size_t in_len, const uint8_t* in_tag, size_t in_tag_len,
                   const uint8_t* ad, size_t ad_len) {
  const auto* state = reinterpret_cast<const C20pState*>(ctx->state.opaque);
  if (nonce_len != 12) {
    C20P_ERROR(kC20pReasonBadNonceLength);
    return 0;
  }
  // The length must equal the configured one exactly; a shorter prefix of a correct tag is
  // refused.
  if (in_tag_len != ctx->tag_len) {
    C20P_ERROR(kC20pReasonBadDecrypt);
    return 0;
  }
  if (in_len > kC20pMaxInput) {
    C20P_ERROR(kC20pReasonTooLarge);
    return 0;
  }
  alignas(16) uint8_t tag[16];
  if (c20p_has_sse41()) {
    chacha20_poly1305_asm_block block;
    std::memcpy(block.key, state->key, 32);
    block.counter = 0;
    std::memcpy(block.nonce, nonce, 12);
    block.extra_ciphertext = nullptr;
    block.extra_ciphertext_len = 0;
    chacha20_poly1305_open_asm(out, in, in_len, ad, ad_len, &block);
    std::memcpy(tag, &block, 16);
    mem_wipe(&block, sizeof block);
  } else {
    t_c20p_last_path = "portable";
    t_c20p_last_ad13 = false;
    // The tag is computed before decryption because `out` may be the same buffer as `in`.
    chacha20_poly1305_compute_tag(tag, state->key, nonce, ad, ad_len, in, in_len, nullptr, 0);
    ORV_LC_SYMBOL(CRYPTO_chacha_20)(out, in, in_len, state->key, nonce, 1);
  }
  // Only whether the tags match becomes public.
  int differ = ct_bytes_differ(tag, in_tag, ctx->tag_len);
  // The result derives from secret data, so a constant-time check would otherwise report the
  // branch on it.
  bn_declassify(&differ, sizeof differ);
  if (differ) {
    C20P_ERROR(kC20pReasonBadDecrypt);
    return 0;
  }
  return 1;
}

// Initialized by position, so entries must keep the field order of EVP_AEAD. The leading 32 and 12
// agree with the key length c20p_init accepts and the nonce length sealing and opening require.
const EVP_AEAD kAeadChacha20Poly1305 = {
    32,
    12,
    16,
    16,
    5,
    1,
    c20p_init,
    nullptr,
    c20p_cleanup,
    nullptr,
    c20p_seal_hook,
    c20p_open_hook,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

const EVP_AEAD* aead_method_chacha20_poly1305() { return &kAeadChacha20Poly1305; }

}  // namespace orv_lc
