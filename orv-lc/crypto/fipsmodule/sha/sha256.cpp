// SHA-224 and SHA-256 (FIPS 180-4): state functions, the portable kernel and the kernel choice.
#include "internal/mem.hpp"
#include "orv_lc/sha.h"

#include "fipsmodule/sha/cpu_bits.hpp"
#include "fipsmodule/sha/internal.hpp"
#include "fipsmodule/sha/sha_constants.hpp"

namespace orv_lc {

// The schedule lives in a 16-word ring, and s is a working copy, so h changes just once per block,
// by the addition at the end.
void sha256_blocks_nohw(uint32_t h[8], const uint8_t* data, size_t num_blocks) {
  uint32_t w[16];
  while (num_blocks--) {
    uint32_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = h[i];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    // Eight rounds per pass with the roles of the working variables rotated by index, so the
    // compiler keeps them in registers without the per-round moves.
    for (int t = 0; t < 64; t += 8) {
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) {
        int r = t + j;
        uint32_t wt;
        if (r < 16) {
          wt = w[r];
        } else {
          uint32_t w15 = w[(r - 15) & 15], w2 = w[(r - 2) & 15];
          uint32_t s0 = rotr32(w15, 7) ^ rotr32(w15, 18) ^ (w15 >> 3);
          uint32_t s1 = rotr32(w2, 17) ^ rotr32(w2, 19) ^ (w2 >> 10);
          // Slot r & 15 still holds word r - 16, so += supplies that term and stores the new word
          // in one step. For r = 16 the other terms come from slots 1, 9 and 14.
          wt = w[r & 15] += s0 + w[(r - 7) & 15] + s1;
        }
        // At j = 0, a is s[0] and hh is s[7]; at j = 1, a is s[7] and e is s[3], the former d.
        // After eight rounds the roles are back where they began.
        uint32_t& a = s[(8 - j) & 7];
        uint32_t& b = s[(9 - j) & 7];
        uint32_t& c = s[(10 - j) & 7];
        uint32_t& d = s[(11 - j) & 7];
        uint32_t& e = s[(12 - j) & 7];
        uint32_t& f = s[(13 - j) & 7];
        uint32_t& g = s[(14 - j) & 7];
        uint32_t& hh = s[(15 - j) & 7];
        uint32_t t1 = hh + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + (g ^ (e & (f ^ g))) +
                      kSha256K[r] + wt;
        uint32_t t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) | (c & (a | b)));
        // The d slot serves as e in the next round and the hh slot as a, so these two writes are
        // the whole update.
        d += t1;
        hh = t1 + t2;
      }
    }
    for (int i = 0; i < 8; ++i) h[i] += s[i];
    data += 64;
  }
}

// Prefers the SHA extensions, then AVX on Intel, then SSSE3. AVX without SSSE3 falls back to the
// portable kernel.
Sha256Choice sha256_choose_blocks() {
  if (cap_shani()) return {sha256_blocks_shani, "shani"};
  if (cap_avx()) {
    if (!cap_ssse3()) return {sha256_blocks_nohw, "nohw"};
    if (cap_intel()) return {sha256_blocks_avx, "avx"};
    return {sha256_blocks_ssse3, "ssse3"};
  }
  if (cap_ssse3()) return {sha256_blocks_ssse3, "ssse3"};
  return {sha256_blocks_nohw, "nohw"};
}

// SHA-224 also passes through here, so its kernel is recorded under kSha256 as well.
void sha256_blocks(uint32_t h[8], const uint8_t* data, size_t num_blocks) {
  Sha256Choice choice = sha256_choose_blocks();
  sha_note_kernel(ShaFamily::kSha256, choice.name);
  choice.fn(h, data, num_blocks);
}

namespace {

// SHA-224 differs from SHA-256 in these starting values and in the shorter output; the compression
// is the same.
constexpr uint32_t kSha224Init[8] = {0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u,
                                     0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u};
constexpr uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// Clears what follows h, which relies on h being the first member. md_len is set last because the
// clearing covers it. Taking iv by array reference makes sizeof(iv) the full 32 bytes instead of a
// pointer's size.
void init_with(SHA256_STATE* state, const uint32_t (&iv)[8], uint32_t md_len) {
  std::memset(reinterpret_cast<uint8_t*>(state) + sizeof(state->h), 0,
              sizeof(*state) - sizeof(state->h));
  std::memcpy(state->h, iv, sizeof(iv));
  state->md_len = md_len;
}

int final_with(uint8_t* out, SHA256_STATE* state, uint32_t md_len) {
  md32_final(state->bits_low, state->bits_high, state->block, state->block_used, true,
             [state](const uint8_t* p, size_t n) { sha256_blocks(state->h, p, n); });
  // Refuses a state set up for the other digest: sha224_final after sha256_init compares 32 with
  // 28 and returns 0 with out unwritten. The padding has already been compressed by then, so the
  // state cannot be resumed.
  if (state->md_len != md_len) return 0;
  // Writes seven words for SHA-224 and eight for SHA-256.
  for (uint32_t i = 0; i < md_len / 4; ++i) store_be32(out + 4 * i, state->h[i]);
  return 1;
}

// Takes all 32 bytes of h for SHA-224 too, since resuming needs the full chaining value and not
// the cut digest. n is in bits; unless it is a multiple of 512, the state stays untouched.
int init_from_state_with(SHA256_STATE* state, const uint8_t h[32], uint64_t n, uint32_t md_len) {
  if (n % 512 != 0) return 0;
  std::memset(state, 0, sizeof(*state));
  state->md_len = md_len;
  for (int i = 0; i < 8; ++i) state->h[i] = load_be32(h + 4 * i);
  state->bits_low = static_cast<uint32_t>(n);
  state->bits_high = static_cast<uint32_t>(n >> 32);
  return 1;
}

}  // namespace

int sha224_init(SHA256_STATE* state) {
  init_with(state, kSha224Init, SHA224_DIGEST_LENGTH);
  return 1;
}

int sha256_init(SHA256_STATE* state) {
  init_with(state, kSha256Init, SHA256_DIGEST_LENGTH);
  return 1;
}

// Leaves the choice of digest alone, as md_len matters just at the end; that lets sha224_update
// forward here.
int sha256_update(SHA256_STATE* state, const void* data, size_t len) {
  md32_update(state->bits_low, state->bits_high, state->block, state->block_used,
              static_cast<const uint8_t*>(data), len,
              [state](const uint8_t* p, size_t n) { sha256_blocks(state->h, p, n); });
  return 1;
}

int sha224_update(SHA256_STATE* state, const void* data, size_t len) {
  return sha256_update(state, data, len);
}

int sha224_final(uint8_t out[SHA224_DIGEST_LENGTH], SHA256_STATE* state) {
  return final_with(out, state, SHA224_DIGEST_LENGTH);
}

int sha256_final(uint8_t out[SHA256_DIGEST_LENGTH], SHA256_STATE* state) {
  return final_with(out, state, SHA256_DIGEST_LENGTH);
}

// The return values can be ignored: sha256_init sets the md_len that sha256_final checks.
uint8_t* sha256_oneshot(const uint8_t* data, size_t len, uint8_t out[SHA256_DIGEST_LENGTH]) {
  SHA256_STATE state;
  sha256_init(&state);
  sha256_update(&state, data, len);
  sha256_final(out, &state);
  // The state on the stack may still hold message bytes and the chaining value.
  mem_wipe(&state, sizeof(state));
  return out;
}

int sha224_init_from_state(SHA256_STATE* state, const uint8_t h[32], uint64_t n) {
  return init_from_state_with(state, h, n, SHA224_DIGEST_LENGTH);
}

int sha256_init_from_state(SHA256_STATE* state, const uint8_t h[32], uint64_t n) {
  return init_from_state_with(state, h, n, SHA256_DIGEST_LENGTH);
}

// Succeeds on a block boundary only, where h and the bit count describe the whole state. Testing
// the low half suffices, as 2^32 is a multiple of 512.
int sha256_get_state(SHA256_STATE* state, uint8_t out_h[32], uint64_t* out_n) {
  if (state->bits_low % 512 != 0) return 0;
  for (int i = 0; i < 8; ++i) store_be32(out_h + 4 * i, state->h[i]);
  *out_n = (static_cast<uint64_t>(state->bits_high) << 32) | state->bits_low;
  return 1;
}

// Writes 32 bytes, not the 28 of a SHA-224 digest, so out_h can be handed to
// sha224_init_from_state.
int sha224_get_state(SHA256_STATE* state, uint8_t out_h[32], uint64_t* out_n) {
  return sha256_get_state(state, out_h, out_n);
}

}  // namespace orv_lc
