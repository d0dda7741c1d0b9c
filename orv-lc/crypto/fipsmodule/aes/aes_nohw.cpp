// The constant-time bit-sliced AES: eight blocks at a time in plane form, every step (the S-box
// included) a fixed sequence of AND, XOR, NOT, shifts and rotations on whole 128-bit words. No
// branch and no memory address depends on key or data.
#include <cstring>

#include "fipsmodule/aes/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

using W = aes_nohw_word;

inline W nohw_splat(uint32_t v) { return W{v, v, v, v}; }

// Whole-word right rotations by 32, 64 and 96 bits (lane c takes lane c + 1, c + 2, c + 3).
inline W nohw_rotr32(W x) { return __builtin_shuffle(x, W{1, 2, 3, 0}); }
inline W nohw_rotr64(W x) { return __builtin_shuffle(x, W{2, 3, 0, 1}); }
inline W nohw_rotr96(W x) { return __builtin_shuffle(x, W{3, 0, 1, 2}); }
// Every lane rotated right by 8 / 16 bits: row r takes row r + 1 / r + 2 of its column.
inline W nohw_rot8(W x) { return (x >> 8) | (x << 24); }
inline W nohw_rot16(W x) { return (x >> 16) | (x << 16); }

inline void nohw_swap_step(W& lo, W& hi, int s, uint32_t m) {
  const W t = (hi ^ (lo >> s)) & nohw_splat(m);
  hi ^= t;
  lo ^= t << s;
}

// Bit-sliced GF(2^8) arithmetic modulo x^8 + x^4 + x^3 + x + 1; a[i] holds bit i of every byte.
struct Gf8 {
  W b[8];
};

inline void nohw_reduce(W c[15], Gf8& out) {
  for (int k = 14; k >= 8; --k) {
    c[k - 8] ^= c[k];
    c[k - 7] ^= c[k];
    c[k - 5] ^= c[k];
    c[k - 4] ^= c[k];
  }
  for (int i = 0; i < 8; ++i) out.b[i] = c[i];
}

inline Gf8 nohw_mul(const Gf8& a, const Gf8& b) {
  W c[15];
  for (int k = 0; k < 15; ++k) c[k] = W{0, 0, 0, 0};
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) c[i + j] ^= a.b[i] & b.b[j];
  Gf8 r;
  nohw_reduce(c, r);
  return r;
}

inline Gf8 nohw_sqr(const Gf8& a) {
  W c[15];
  for (int k = 0; k < 15; ++k) c[k] = W{0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) c[2 * i] = a.b[i];
  Gf8 r;
  nohw_reduce(c, r);
  return r;
}

// x^254: the multiplicative inverse, with 0 mapped to 0.
inline Gf8 nohw_inverse(const Gf8& x) {
  const Gf8 x2 = nohw_sqr(x);
  const Gf8 x3 = nohw_mul(x2, x);
  const Gf8 x6 = nohw_sqr(x3);
  const Gf8 x12 = nohw_sqr(x6);
  const Gf8 x15 = nohw_mul(x12, x3);
  Gf8 x240 = x15;
  for (int i = 0; i < 4; ++i) x240 = nohw_sqr(x240);
  const Gf8 x252 = nohw_mul(x240, x12);
  return nohw_mul(x252, x2);
}

// FIPS 197's inverse affine map: bit i = x(i+2) ^ x(i+5) ^ x(i+7), complemented for bits 0 and 2.
inline void nohw_inv_affine(aes_nohw_planes* p) {
  W y[8];
  for (int i = 0; i < 8; ++i) y[i] = p->w[(i + 2) & 7] ^ p->w[(i + 5) & 7] ^ p->w[(i + 7) & 7];
  y[0] = ~y[0];
  y[2] = ~y[2];
  for (int i = 0; i < 8; ++i) p->w[i] = y[i];
}

inline void nohw_shift_rows(aes_nohw_planes* p) {
  const W m0 = nohw_splat(0x000000ff), m1 = nohw_splat(0x0000ff00), m2 = nohw_splat(0x00ff0000),
          m3 = nohw_splat(0xff000000);
  for (W& x : p->w) x = (x & m0) | nohw_rotr32(x & m1) | nohw_rotr64(x & m2) | nohw_rotr96(x & m3);
}

inline void nohw_inv_shift_rows(aes_nohw_planes* p) {
  const W m0 = nohw_splat(0x000000ff), m1 = nohw_splat(0x0000ff00), m2 = nohw_splat(0x00ff0000),
          m3 = nohw_splat(0xff000000);
  // Left rotations by 32, 64, 96 bits are right rotations by 96, 64, 32.
  for (W& x : p->w) x = (x & m0) | nohw_rotr96(x & m1) | nohw_rotr64(x & m2) | nohw_rotr32(x & m3);
}

// Multiplication by 2 of every byte, in planes.
inline void nohw_times2(const W t[8], W u[8]) {
  u[0] = t[7];
  u[1] = t[0] ^ t[7];
  u[2] = t[1];
  u[3] = t[2] ^ t[7];
  u[4] = t[3] ^ t[7];
  u[5] = t[4];
  u[6] = t[5];
  u[7] = t[6];
}

inline void nohw_mix_columns(aes_nohw_planes* p) {
  W t[8], u[8];
  for (int i = 0; i < 8; ++i) t[i] = p->w[i] ^ nohw_rot8(p->w[i]);
  nohw_times2(t, u);
  for (int i = 0; i < 8; ++i) p->w[i] = u[i] ^ nohw_rot8(p->w[i]) ^ nohw_rot16(t[i]);
}

// InvMixColumns = MixColumns after multiplying by the circulant (05, 00, 04, 00).
inline void nohw_inv_mix_columns(aes_nohw_planes* p) {
  W a[8], b[8], c[8];
  for (int i = 0; i < 8; ++i) a[i] = p->w[i] ^ nohw_rot16(p->w[i]);
  nohw_times2(a, b);
  nohw_times2(b, c);
  for (int i = 0; i < 8; ++i) p->w[i] ^= c[i];
  nohw_mix_columns(p);
}

inline void nohw_add_round_key(aes_nohw_planes* p, const aes_nohw_planes& k) {
  for (int i = 0; i < 8; ++i) p->w[i] ^= k.w[i];
}

inline unsigned nohw_rounds(const AES_KEY_SCHEDULE* schedule) {
  // The loops below run 10, 12 or 14 rounds whatever the field holds.
  const unsigned nr = schedule->round_count;
  return nr >= 14 ? 14 : (nr >= 12 ? 12 : 10);
}

// The plane-form key schedule: every round key in all eight slots, transposed.
void nohw_plane_keys(const AES_KEY_SCHEDULE* schedule, unsigned nr, aes_nohw_planes keys[15]) {
  for (unsigned r = 0; r <= nr; ++r) {
    W k;
    std::memcpy(&k, reinterpret_cast<const uint8_t*>(schedule->round_keys) + 16 * r, 16);
    for (W& w : keys[r].w) w = k;
    aes_nohw_transpose(&keys[r]);
  }
}

void nohw_load(aes_nohw_planes* p, const uint8_t* blocks, size_t n) {
  for (size_t j = 0; j < 8; ++j) {
    if (j < n) {
      std::memcpy(&p->w[j], blocks + 16 * j, 16);
    } else {
      p->w[j] = W{0, 0, 0, 0};
    }
  }
  aes_nohw_transpose(p);
}

void nohw_decrypt_batch(const aes_nohw_planes* keys, unsigned nr, aes_nohw_planes* p) {
  nohw_add_round_key(p, keys[nr]);
  nohw_inv_shift_rows(p);
  aes_nohw_inv_sub_bytes(p);
  for (unsigned r = nr - 1; r >= 1; --r) {
    nohw_add_round_key(p, keys[r]);
    nohw_inv_mix_columns(p);
    nohw_inv_shift_rows(p);
    aes_nohw_inv_sub_bytes(p);
  }
  nohw_add_round_key(p, keys[0]);
}

// SubWord of a 32-bit word (its four bytes in memory order) through the S-box circuit.
uint32_t nohw_sub_word(uint32_t w) {
  aes_nohw_planes p{};
  p.w[0] = W{w, 0, 0, 0};
  aes_nohw_transpose(&p);
  aes_nohw_sub_bytes(&p);
  aes_nohw_transpose(&p);
  return p.w[0][0];
}

}  // namespace

void aes_nohw_transpose(aes_nohw_planes* p) {
  W* w = p->w;
  nohw_swap_step(w[0], w[1], 1, 0x55555555u);
  nohw_swap_step(w[2], w[3], 1, 0x55555555u);
  nohw_swap_step(w[4], w[5], 1, 0x55555555u);
  nohw_swap_step(w[6], w[7], 1, 0x55555555u);
  nohw_swap_step(w[0], w[2], 2, 0x33333333u);
  nohw_swap_step(w[1], w[3], 2, 0x33333333u);
  nohw_swap_step(w[4], w[6], 2, 0x33333333u);
  nohw_swap_step(w[5], w[7], 2, 0x33333333u);
  nohw_swap_step(w[0], w[4], 4, 0x0f0f0f0fu);
  nohw_swap_step(w[1], w[5], 4, 0x0f0f0f0fu);
  nohw_swap_step(w[2], w[6], 4, 0x0f0f0f0fu);
  nohw_swap_step(w[3], w[7], 4, 0x0f0f0f0fu);
}

// The S-box as a straight-line circuit: inversion in GF(2^8) as x^254 (AND and XOR only), then the
// affine output layer with bits 0, 1, 5 and 6 complemented (the constant 0x63).
void aes_nohw_sub_bytes(aes_nohw_planes* p) {
  Gf8 x;
  for (int i = 0; i < 8; ++i) x.b[i] = p->w[i];
  const Gf8 v = nohw_inverse(x);
  for (int i = 0; i < 8; ++i)
    p->w[i] = v.b[i] ^ v.b[(i + 4) & 7] ^ v.b[(i + 5) & 7] ^ v.b[(i + 6) & 7] ^ v.b[(i + 7) & 7];
  p->w[0] = ~p->w[0];
  p->w[1] = ~p->w[1];
  p->w[5] = ~p->w[5];
  p->w[6] = ~p->w[6];
}

// A^-1(S(A^-1(x))): the inverse S-box from the forward circuit.
void aes_nohw_inv_sub_bytes(aes_nohw_planes* p) {
  nohw_inv_affine(p);
  aes_nohw_sub_bytes(p);
  nohw_inv_affine(p);
}

void aes_nohw_encrypt_batch(const aes_nohw_planes* keys, unsigned nr, aes_nohw_planes* p) {
  nohw_add_round_key(p, keys[0]);
  for (unsigned r = 1; r < nr; ++r) {
    aes_nohw_sub_bytes(p);
    nohw_shift_rows(p);
    nohw_mix_columns(p);
    nohw_add_round_key(p, keys[r]);
  }
  aes_nohw_sub_bytes(p);
  nohw_shift_rows(p);
  nohw_add_round_key(p, keys[nr]);
}

int aes_nohw_expand_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule) {
  unsigned nk, nr;
  switch (bits) {
    case 128:
      nk = 4, nr = 10;
      break;
    case 192:
      nk = 6, nr = 12;
      break;
    case 256:
      nk = 8, nr = 14;
      break;
    default:
      return 1;
  }
  static constexpr uint8_t kRcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
  uint32_t* w = schedule->round_keys;
  std::memcpy(w, key, 4 * nk);
  for (unsigned i = nk; i < 4 * (nr + 1); ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      // Words hold their bytes in memory order (little-endian lanes): RotWord is a right rotation.
      t = nohw_sub_word((t >> 8) | (t << 24)) ^ kRcon[i / nk - 1];
    } else if (nk > 6 && i % nk == 4) {
      t = nohw_sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  for (unsigned i = 4 * (nr + 1); i < 60; ++i) w[i] = 0;
  schedule->round_count = nr;
  return 0;
}

void aes_nohw_encrypt_block(const uint8_t in[16], uint8_t out[16],
                            const AES_KEY_SCHEDULE* schedule) {
  const unsigned nr = nohw_rounds(schedule);
  aes_nohw_planes keys[15];
  nohw_plane_keys(schedule, nr, keys);
  aes_nohw_planes p;
  nohw_load(&p, in, 1);
  aes_nohw_encrypt_batch(keys, nr, &p);
  aes_nohw_transpose(&p);
  std::memcpy(out, &p.w[0], 16);
  mem_wipe(keys, sizeof(keys));
  mem_wipe(&p, sizeof(p));
}

void aes_nohw_decrypt_block(const uint8_t in[16], uint8_t out[16],
                            const AES_KEY_SCHEDULE* schedule) {
  const unsigned nr = nohw_rounds(schedule);
  aes_nohw_planes keys[15];
  nohw_plane_keys(schedule, nr, keys);
  aes_nohw_planes p;
  nohw_load(&p, in, 1);
  nohw_decrypt_batch(keys, nr, &p);
  aes_nohw_transpose(&p);
  std::memcpy(out, &p.w[0], 16);
  mem_wipe(keys, sizeof(keys));
  mem_wipe(&p, sizeof(p));
}

void aes_nohw_ctr32_blocks(const uint8_t* in, uint8_t* out, size_t blocks,
                           const AES_KEY_SCHEDULE* schedule, const uint8_t counter[16]) {
  if (blocks == 0) return;
  const unsigned nr = nohw_rounds(schedule);
  aes_nohw_planes keys[15];
  nohw_plane_keys(schedule, nr, keys);
  uint32_t c = (uint32_t{counter[12]} << 24) | (uint32_t{counter[13]} << 16) |
               (uint32_t{counter[14]} << 8) | counter[15];
  alignas(16) uint8_t ctr[8 * 16];
  aes_nohw_planes p;
  while (blocks > 0) {
    const size_t n = blocks < 8 ? blocks : 8;
    for (size_t k = 0; k < n; ++k) {
      // The barrier keeps the compiler from ending this loop on a comparison of counter values.
      uint32_t base = c;
      __asm__("" : "+r"(base));
      const uint32_t v = base + static_cast<uint32_t>(k);
      std::memcpy(ctr + 16 * k, counter, 12);
      ctr[16 * k + 12] = static_cast<uint8_t>(v >> 24);
      ctr[16 * k + 13] = static_cast<uint8_t>(v >> 16);
      ctr[16 * k + 14] = static_cast<uint8_t>(v >> 8);
      ctr[16 * k + 15] = static_cast<uint8_t>(v);
    }
    nohw_load(&p, ctr, n);
    aes_nohw_encrypt_batch(keys, nr, &p);
    aes_nohw_transpose(&p);
    for (size_t k = 0; k < n; ++k) {
      uint8_t ks[16];
      std::memcpy(ks, &p.w[k], 16);
      for (int i = 0; i < 16; ++i) out[16 * k + i] = static_cast<uint8_t>(in[16 * k + i] ^ ks[i]);
    }
    c += 8;
    in += 16 * n;
    out += 16 * n;
    blocks -= n;
  }
  mem_wipe(keys, sizeof(keys));
  mem_wipe(&p, sizeof(p));
}

}  // namespace orv_lc
