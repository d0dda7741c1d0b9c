// SHA-384, SHA-512, SHA-512/224 and SHA-512/256 (FIPS 180-4): state functions, the portable
// kernel and the kernel choice.
#include <emmintrin.h>

#include "internal/mem.hpp"
#include "orv_lc/sha.h"

#include "fipsmodule/sha/cpu_bits.hpp"
#include "fipsmodule/sha/internal.hpp"
#include "fipsmodule/sha/sha_constants.hpp"

namespace orv_lc {

// The portable kernel keeps the message schedule in SSE2 registers, which every x86-64 processor
// has, so that the integer units are left to the rounds.
namespace sha512_sse2 {
#define ORV_VEC_TARGET
#define SHA512_VEC_NAME blocks
// Puts the big-endian word at p in the low lane and the one at p + 8 in the high lane, using
// scalar loads because SSE2 has no byte shuffle.
#define SHA512_LOAD_PAIR(p) \
  _mm_set_epi64x(static_cast<long long>(load_be64((p) + 8)), static_cast<long long>(load_be64(p)))
// Takes the high lane of lo and the low lane of hi: from {w0, w1} and {w2, w3} it makes {w1, w2},
// the unaligned pair the schedule needs.
#define SHA512_ALIGNR8(hi, lo) \
  _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(lo), _mm_castsi128_pd(hi), 1))
#include "sha512_vec.inc"
#undef SHA512_VEC_NAME
#undef SHA512_LOAD_PAIR
#undef SHA512_ALIGNR8
#undef ORV_VEC_TARGET
}  // namespace sha512_sse2

void sha512_blocks_nohw(uint64_t h[8], const uint8_t* data, size_t num_blocks) {
  sha512_sse2::blocks(h, data, num_blocks);
}

// The AVX kernel needs all three capability tests to pass; a processor with AVX that fails
// cap_intel() gets the portable one. Both take the same arguments and the same state layout, so
// the choice affects speed, not the digest.
Sha512Choice sha512_choose_blocks() {
  if (cap_avx() && cap_ssse3() && cap_intel()) return {sha512_blocks_avx, "avx"};
  return {sha512_blocks_nohw, "nohw"};
}

// The choice is made anew on each call, and its name is recorded before the kernel runs.
void sha512_blocks(uint64_t h[8], const uint8_t* data, size_t num_blocks) {
  Sha512Choice choice = sha512_choose_blocks();
  sha_note_kernel(ShaFamily::kSha512, choice.name);
  choice.fn(h, data, num_blocks);
}

namespace {

// The four variants share one compression function and differ in these starting values and in the
// output length. Because of the separate values, a SHA-384 digest is not a prefix of the SHA-512
// digest of the same message.
constexpr uint64_t kSha384Init[8] = {
    0xcbbb9d5dc1059ed8ull, 0x629a292a367cd507ull, 0x9159015a3070dd17ull, 0x152fecd8f70e5939ull,
    0x67332667ffc00b31ull, 0x8eb44a8768581511ull, 0xdb0c2e0d64f98fa7ull, 0x47b5481dbefa4fa4ull};
constexpr uint64_t kSha512Init[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};
constexpr uint64_t kSha512_224Init[8] = {
    0x8c3d37c819544da2ull, 0x73e1996689dcd4d6ull, 0x1dfab7ae32ff9c82ull, 0x679dd514582f9fcfull,
    0x0f6d2b697bd44da8ull, 0x77e36f7304c48942ull, 0x3f9d85a86a1d36c8ull, 0x1112e6ad91d692a1ull};
constexpr uint64_t kSha512_256Init[8] = {
    0x22312194fc2bf72cull, 0x9f555fa3c84c64c2ull, 0x2393b86b6f53b151ull, 0x963877195940eabdull,
    0x96283ee2a88effe3ull, 0xbe5e1e2553863992ull, 0x2b0199fc2c85b8aaull, 0x0eb72ddc81c52ca2ull};

// The init functions leave `block` as it is: bytes beyond block_used are never relied upon.
void init_with(SHA512_STATE* state, const uint64_t (&iv)[8], uint32_t md_len) {
  // iv is a reference to an array, so sizeof gives the full 64 bytes; as a plain pointer parameter
  // it would give 8.
  std::memcpy(state->h, iv, sizeof(iv));
  state->bits_low = 0;
  state->bits_high = 0;
  state->block_used = 0;
  state->md_len = md_len;
}

// Writes whole big-endian words, then half a word for SHA-512/224: 28 / 8 gives 3 words, or 24
// bytes, and the upper 32 bits of h[3] supply the last 4. SHA-384 stops after 6 words.
void write_output(uint8_t* out, const SHA512_STATE* state, size_t md_len) {
  size_t words = md_len / 8;
  for (size_t i = 0; i < words; ++i) store_be64(out + 8 * i, state->h[i]);
  if (md_len == SHA512_224_DIGEST_LENGTH)
    store_be32(out + 24, static_cast<uint32_t>(state->h[3] >> 32));
}

// Checks that the state was set up for the variant whose final was called. The padding runs before
// the test for a null out, so a call that returns 0 has still processed the last block and the
// state cannot take more data.
int named_final(uint8_t* out, SHA512_STATE* state, uint32_t md_len, const char* assertion) {
  if (state->md_len != md_len) digest_assert_fail(assertion, __FILE__, __LINE__);
  sha512_pad(state, [state](const uint8_t* p, size_t n) { sha512_blocks(state->h, p, n); });
  if (out == nullptr) return 0;
  write_output(out, state, md_len);
  return 1;
}

// Resumes from a saved chaining value, where n is the number of bits already hashed. It must be a
// multiple of 1024, one 128-byte block, because no partial block comes with it; otherwise the
// state is left untouched.
int init_from_state_with(SHA512_STATE* state, const uint8_t h[64], uint64_t n, uint32_t md_len) {
  if (n % 1024 != 0) return 0;
  // Also sets block_used and bits_high to zero, so hashing resumes at a block boundary with n as
  // the whole count.
  std::memset(state, 0, sizeof(*state));
  state->md_len = md_len;
  for (int i = 0; i < 8; ++i) state->h[i] = load_be64(h + 8 * i);
  state->bits_low = n;
  return 1;
}

}  // namespace

int sha384_init(SHA512_STATE* state) {
  init_with(state, kSha384Init, SHA384_DIGEST_LENGTH);
  return 1;
}
int sha512_init(SHA512_STATE* state) {
  init_with(state, kSha512Init, SHA512_DIGEST_LENGTH);
  return 1;
}
int sha512_224_init(SHA512_STATE* state) {
  init_with(state, kSha512_224Init, SHA512_224_DIGEST_LENGTH);
  return 1;
}
int sha512_256_init(SHA512_STATE* state) {
  init_with(state, kSha512_256Init, SHA512_256_DIGEST_LENGTH);
  return 1;
}

// The lambda hands the kernel to the shared buffering code, which calls it with a pointer to the
// blocks and their number.
int sha512_update(SHA512_STATE* state, const void* data, size_t len) {
  sha512_absorb(state, static_cast<const uint8_t*>(data), len,
                [state](const uint8_t* p, size_t n) { sha512_blocks(state->h, p, n); });
  return 1;
}

// The variant plays no part while data is absorbed; md_len matters again only when the digest is
// written.
int sha384_update(SHA512_STATE* state, const void* data, size_t len) {
  return sha512_update(state, data, len);
}
int sha512_224_update(SHA512_STATE* state, const void* data, size_t len) {
  return sha512_update(state, data, len);
}
int sha512_256_update(SHA512_STATE* state, const void* data, size_t len) {
  return sha512_update(state, data, len);
}

// Takes the digest length from the state instead of from the caller. Since write_output works in
// 8-byte words, the length must be a multiple of 8, with 28 as the one exception it handles.
int sha512_final_impl(uint8_t* out, SHA512_STATE* state) {
  uint32_t md_len = state->md_len;
  if (md_len % 8 != 0 && md_len != SHA512_224_DIGEST_LENGTH) {
    digest_assert_fail("md_len % 8 == 0 || md_len == SHA512_224_DIGEST_LENGTH", __FILE__, __LINE__);
  }
  sha512_pad(state, [state](const uint8_t* p, size_t n) { sha512_blocks(state->h, p, n); });
  if (out == nullptr) return 0;
  write_output(out, state, md_len);
  return 1;
}

uint8_t* sha384_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA384_DIGEST_LENGTH]) {
  SHA512_STATE state;
  sha384_init(&state);
  sha384_update(&state, data, len);
  // The result can be ignored: this call returns 0 only for a null out, and then the function
  // returns null as well.
  ORV_LC_SYMBOL(SHA384_Final)(out, &state);
  mem_wipe(&state, sizeof(state));
  return out;
}

uint8_t* sha512_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA512_DIGEST_LENGTH]) {
  SHA512_STATE state;
  sha512_init(&state);
  sha512_update(&state, data, len);
  sha512_final_impl(out, &state);
  mem_wipe(&state, sizeof(state));
  return out;
}

// The saved value carries no variant, so the caller's choice among these four functions fixes the
// digest length; it has to match the one the state was exported from.
int sha384_init_from_state(SHA512_STATE* state, const uint8_t h[64], uint64_t n) {
  return init_from_state_with(state, h, n, SHA384_DIGEST_LENGTH);
}
int sha512_init_from_state(SHA512_STATE* state, const uint8_t h[64], uint64_t n) {
  return init_from_state_with(state, h, n, SHA512_DIGEST_LENGTH);
}
int sha512_224_init_from_state(SHA512_STATE* state, const uint8_t h[64], uint64_t n) {
  return init_from_state_with(state, h, n, SHA512_224_DIGEST_LENGTH);
}
int sha512_256_init_from_state(SHA512_STATE* state, const uint8_t h[64], uint64_t n) {
  return init_from_state_with(state, h, n, SHA512_256_DIGEST_LENGTH);
}

// The counterpart of init_from_state_with. It refuses a state in mid-block, since the buffered
// bytes would be lost, and a bit count that does not fit in 64 bits. After 256 bytes the count is
// 2048 and passes; after 200 bytes it is 1600 and fails.
int sha512_get_state(SHA512_STATE* state, uint8_t out_h[64], uint64_t* out_n) {
  if (state->bits_low % 1024 != 0 || state->bits_high != 0) return 0;
  // All eight words are exported even for the shorter variants, because resuming needs the full
  // chaining value.
  for (int i = 0; i < 8; ++i) store_be64(out_h + 8 * i, state->h[i]);
  *out_n = state->bits_low;
  return 1;
}
int sha384_get_state(SHA512_STATE* state, uint8_t out_h[64], uint64_t* out_n) {
  return sha512_get_state(state, out_h, out_n);
}
int sha512_224_get_state(SHA512_STATE* state, uint8_t out_h[64], uint64_t* out_n) {
  return sha512_get_state(state, out_h, out_n);
}
int sha512_256_get_state(SHA512_STATE* state, uint8_t out_h[64], uint64_t* out_n) {
  return sha512_get_state(state, out_h, out_n);
}

}  // namespace orv_lc

using orv_lc::SHA512_STATE;

// The assertion text is passed along so that a mismatch names the variant that was expected.
int ORV_LC_SYMBOL(SHA384_Final)(uint8_t out[48], SHA512_STATE* state) {
  return orv_lc::named_final(out, state, orv_lc::SHA384_DIGEST_LENGTH,
                             "sha->md_len == SHA384_DIGEST_LENGTH");
}
int ORV_LC_SYMBOL(SHA512_224_Final)(uint8_t out[28], SHA512_STATE* state) {
  return orv_lc::named_final(out, state, orv_lc::SHA512_224_DIGEST_LENGTH,
                             "sha->md_len == SHA512_224_DIGEST_LENGTH");
}
int ORV_LC_SYMBOL(SHA512_256_Final)(uint8_t out[32], SHA512_STATE* state) {
  return orv_lc::named_final(out, state, orv_lc::SHA512_256_DIGEST_LENGTH,
                             "sha->md_len == SHA512_256_DIGEST_LENGTH");
}
