// CTR-DRBG (SP 800-90A) on AES-256 without a derivation function, with a 32-bit counter field: the
// last four bytes of V count, modulo 2^32, and the first twelve never change.
#include <cstring>

#include "fipsmodule/rand/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// The Update function's output from an all-zero key and V: AES-256 under the zero key of the
// counter blocks 1, 2 and 3.
constexpr uint8_t kCtrDrbgInitMask[48] = {
    0x53, 0x0f, 0x8a, 0xfb, 0xc7, 0x45, 0x36, 0xb9, 0xa9, 0x63, 0xb4, 0xf1, 0xc4, 0xcb, 0x73, 0x8b,
    0xce, 0xa7, 0x40, 0x3d, 0x4d, 0x60, 0x6b, 0x6e, 0x07, 0x4e, 0xc5, 0xd3, 0xba, 0xf3, 0x9d, 0x18,
    0x72, 0x60, 0x03, 0xca, 0x37, 0xa6, 0x2a, 0x74, 0xd1, 0xa2, 0xf5, 0x8e, 0x75, 0x06, 0x35, 0x8e};

// Reads the last four bytes of V as a big-endian number, so 00 00 01 02 gives 258.
uint32_t drbg_counter(const uint8_t v[16]) {
  return (uint32_t{v[12]} << 24) | (uint32_t{v[13]} << 16) | (uint32_t{v[14]} << 8) | v[15];
}

void drbg_set_counter(uint8_t v[16], uint32_t c) {
  v[12] = static_cast<uint8_t>(c >> 24);
  v[13] = static_cast<uint8_t>(c >> 16);
  v[14] = static_cast<uint8_t>(c >> 8);
  v[15] = static_cast<uint8_t>(c);
}

// Unsigned arithmetic wraps 0xffffffff to 0 with no carry into v[11].
void drbg_increment(uint8_t v[16]) { drbg_set_counter(v, drbg_counter(v) + 1); }

// Sets the key schedule and the block function, and keeps the returned bulk CTR routine, which may
// be null; generation then falls back to single blocks.
void drbg_set_key(ctr_drbg_state* drbg, const uint8_t key[32]) {
  drbg->ctr = ORV_LC_SYMBOL(aes_ctr_set_key)(&drbg->ks, nullptr, &drbg->block, key, 32);
}

void drbg_update(ctr_drbg_state* drbg, const uint8_t provided[48]) {
  uint8_t temp[48];
  for (int i = 0; i < 3; ++i) {
    drbg_increment(drbg->v);
    drbg->block(drbg->v, temp + 16 * i, &drbg->ks);
  }
  for (int i = 0; i < 48; ++i) temp[i] ^= provided[i];
  // The new key and V are taken from temp only after all three blocks were made under the old key.
  // Bytes 0 to 31 become the key and 32 to 47 replace the whole of V.
  drbg_set_key(drbg, temp);
  std::memcpy(drbg->v, temp + 32, 16);
  mem_wipe(temp, sizeof(temp));
}

// Compares half-open ranges, so buffers that merely touch do not overlap: 48 bytes at 100 end at
// 148, where another may start.
bool drbg_overlaps(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  if (a_len == 0 || b_len == 0) return false;
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + b_len && pb < pa + a_len;
}

}  // namespace

int ctr_drbg_instantiate(ctr_drbg_state* drbg, const uint8_t entropy[48],
                         const uint8_t* personalization, size_t personalization_len) {
  // Overlap is refused because XORing a buffer with itself would cancel the entropy to zeros.
  if (personalization_len > 48 ||
      drbg_overlaps(entropy, 48, personalization, personalization_len)) {
    return 0;
  }
  uint8_t seed[48];
  std::memcpy(seed, entropy, 48);
  for (size_t i = 0; i < personalization_len; ++i) seed[i] ^= personalization[i];
  // The mask takes the place of the three block encryptions in drbg_update, so no initial key has
  // to be scheduled.
  for (size_t i = 0; i < 48; ++i) seed[i] ^= kCtrDrbgInitMask[i];
  drbg_set_key(drbg, seed);
  std::memcpy(drbg->v, seed + 32, 16);
  drbg->reseed_counter = 1;
  mem_wipe(seed, sizeof(seed));
  return 1;
}

int ctr_drbg_reseed(ctr_drbg_state* drbg, const uint8_t entropy[48], const uint8_t* additional,
                    size_t additional_len) {
  if (additional_len > 48 || drbg_overlaps(entropy, 48, additional, additional_len)) return 0;
  uint8_t seed[48];
  std::memcpy(seed, entropy, 48);
  for (size_t i = 0; i < additional_len; ++i) seed[i] ^= additional[i];
  drbg_update(drbg, seed);
  drbg->reseed_counter = 1;
  mem_wipe(seed, sizeof(seed));
  return 1;
}

int ctr_drbg_generate(ctr_drbg_state* drbg, uint8_t* out, size_t out_len, const uint8_t* additional,
                      size_t additional_len) {
  // Checked before anything is written. The counter starts at 1 and grows per successful call, so
  // exactly kCtrDrbgMaxReseed calls fit between reseeds.
  if (out_len > kCtrDrbgMaxGenerate || drbg->reseed_counter > kCtrDrbgMaxReseed ||
      additional_len > 48) {
    return 0;
  }
  uint8_t padded[48] = {};
  if (additional_len > 0) {
    std::memcpy(padded, additional, additional_len);
    drbg_update(drbg, padded);
  }
  while (out_len >= 16) {
    size_t todo = out_len < 8192 ? out_len : 8192;
    // Rounds down to whole blocks: 100 bytes give 96 here, and the last 4 come from the tail
    // below.
    todo &= ~size_t{15};
    const size_t blocks = todo / 16;
    if (drbg->ctr != nullptr) {
      // Encrypting zeros in place leaves the bare keystream in out.
      std::memset(out, 0, todo);
      const uint32_t c = drbg_counter(drbg->v);
      // V is incremented before use, so the first block needs c + 1. With c = 5 and 512 blocks the
      // counters run from 6 to 517, and V is then set to 517, the last one used.
      drbg_set_counter(drbg->v, c + 1);
      drbg->ctr(out, out, blocks, &drbg->ks, drbg->v);
      drbg_set_counter(drbg->v, c + static_cast<uint32_t>(blocks));
    } else {
      for (size_t i = 0; i < blocks; ++i) {
        drbg_increment(drbg->v);
        drbg->block(drbg->v, out + 16 * i, &drbg->ks);
      }
    }
    out += todo;
    out_len -= todo;
  }
  if (out_len > 0) {
    uint8_t block[16];
    drbg_increment(drbg->v);
    drbg->block(drbg->v, block, &drbg->ks);
    std::memcpy(out, block, out_len);
    mem_wipe(block, sizeof(block));
  }
  // Runs even without additional input, with zeros, so the key and V that produced this output are
  // replaced before returning.
  drbg_update(drbg, padded);
  mem_wipe(padded, sizeof(padded));
  ++drbg->reseed_counter;
  return 1;
}

void ctr_drbg_clear(ctr_drbg_state* drbg) { mem_wipe(drbg, sizeof(*drbg)); }

}  // namespace orv_lc
