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

struct poly1305_state;
// Whether a Poly1305 computation has entered its two-lane path (more than 32 bytes absorbed).
bool poly1305_entered_lanes(poly1305_state* state);

// The general-purpose-register Poly1305 of the AVX2 one-pass path (radix 2^64), with a 16-byte
// buffer for a byte stream.
struct C20pPoly64 {
  uint64_t h0, h1, h2, r0, r1, pad0, pad1;
  uint8_t buf[16];
  uint32_t buf_len;
};
void c20p_poly64_start(C20pPoly64* p, const uint8_t key[32]);
void c20p_poly64_absorb(C20pPoly64* p, const uint8_t* data, size_t len);
// Zeros up to the next 16-byte boundary of the stream (none when already there).
void c20p_poly64_pad16(C20pPoly64* p);
void c20p_poly64_finish(C20pPoly64* p, uint8_t tag[16]);
// out = in XOR keystream from `counter` (AVX2, eight blocks per step), hashing the ciphertext (the
// output when sealing, the input when opening) as it goes; `p` must be at a block boundary on
// entry, and keeps the last partial block of ciphertext in its buffer on return.
void c20p_avx2_stitched(uint8_t* out, const uint8_t* in, size_t len, const uint8_t key[32],
                        const uint32_t counter[4], C20pPoly64* p, bool encrypt);

}  // namespace orv_lc
