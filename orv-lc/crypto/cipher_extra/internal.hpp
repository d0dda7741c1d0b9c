// ChaCha20-Poly1305 internals the tests reach: the parameter block of the stitched routines, the
// routines themselves and the query of which path the latest one took.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/base.hpp"

namespace orv_lc {

struct chacha20_poly1305_asm_block {
  uint8_t key[32];
  uint32_t counter;
  uint8_t nonce[12];
  const uint8_t* extra_ciphertext;
  uint64_t extra_ciphertext_len;
};
static_assert(offsetof(chacha20_poly1305_asm_block, counter) == 32);
static_assert(offsetof(chacha20_poly1305_asm_block, nonce) == 36);
static_assert(offsetof(chacha20_poly1305_asm_block, extra_ciphertext) == 48);
static_assert(offsetof(chacha20_poly1305_asm_block, extra_ciphertext_len) == 56);

// One pass over the data, keystream and Poly1305 interleaved (SSE4.1 and up). On return the first
// 16 bytes of the block hold the tag: over ad, the ciphertext and the extra ciphertext (sealing),
// over ad and the input ciphertext (opening).
void chacha20_poly1305_seal_asm(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                                size_t ad_len, chacha20_poly1305_asm_block* block);
void chacha20_poly1305_open_asm(uint8_t* out, const uint8_t* in, size_t in_len, const uint8_t* ad,
                                size_t ad_len, chacha20_poly1305_asm_block* block);

// The path the latest seal or open on this thread took: "avx2", "sse", "sse_short" (at most 128
// bytes) or "portable" (the composition without SSE4.1); nullptr before the first. And whether it
// hashed its associated data through the one-block 13-byte path.
const char* chacha20_poly1305_last_path();
bool chacha20_poly1305_last_ad13();

// The portable tag: Poly1305 keyed from block 0 over ad, ciphertext and extra ciphertext.
void chacha20_poly1305_compute_tag(uint8_t tag[16], const uint8_t key[32], const uint8_t nonce[12],
                                   const uint8_t* ad, size_t ad_len, const uint8_t* ciphertext,
                                   size_t ciphertext_len, const uint8_t* extra, size_t extra_len);

}  // namespace orv_lc
