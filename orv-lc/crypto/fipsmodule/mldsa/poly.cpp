// ML-DSA arithmetic, byte encodings and sampling, shared by the three sets.
#include <array>
#include <cstring>

#include "fipsmodule/mldsa/internal.hpp"
#include "internal/mem.hpp"
#include "orv_lc/sha3.h"

namespace orv_lc {

namespace {

// Carries out ML-DSA's polynomial work modulo q on arrays of 256 int32_t coefficients. Bytes enter
// through the unpackers or through SHAKE-driven samplers, whose rejection loops take and return a
// running count so that a caller can squeeze more and resume. Products pass through the forward
// NTT, a Montgomery multiplication and the inverse NTT, whose last factor cancels the 2^-32 left
// by the multiplication. Sums inside the transforms are not reduced, so the input bounds of each
// step matter.
constexpr int64_t kMldsaQ64 = MLDSA_Q;

// Entry k is 1753^rev(k) * 2^32 mod q, centred around zero, where rev reverses the 8 bits of k (k
// = 1 gives exponent 128). The 2^32 cancels in the Montgomery reduction after each butterfly
// product. Entry 0 stays zero because neither transform reads it.
constexpr std::array<int32_t, 256> mldsa_make_zetas() {
  std::array<int32_t, 256> z{};
  for (unsigned k = 1; k < 256; k++) {
    unsigned rev = 0;
    for (unsigned b = 0; b < 8; b++) rev |= ((k >> b) & 1u) << (7 - b);
    int64_t v = 1;
    for (unsigned e = 0; e < rev; e++) v = v * 1753 % kMldsaQ64;
    v = (v << 32) % kMldsaQ64;
    if (v > (kMldsaQ64 - 1) / 2) v -= kMldsaQ64;
    z[k] = static_cast<int32_t>(v);
  }
  return z;
}

constexpr std::array<int32_t, 256> kMldsaZetas = mldsa_make_zetas();
static_assert(kMldsaZetas[1] == 25847 && kMldsaZetas[2] == -2608894 && kMldsaZetas[3] == -518909);

// 0xffffffff when a == b, else 0.
inline uint32_t mldsa_ct_eq_mask(uint32_t a, uint32_t b) {
  uint32_t x = a ^ b;
  // Only x = 0 wraps to 2^64 - 1 and fills the high half with ones; any other x leaves x - 1 below
  // 2^32, so the high half is zero.
  return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 32);
}

}  // namespace

const int32_t MLDSA_ZETAS[256] = {
#define Z(i) kMldsaZetas[i]
#define Z8(i) Z(i), Z(i + 1), Z(i + 2), Z(i + 3), Z(i + 4), Z(i + 5), Z(i + 6), Z(i + 7)
#define Z64(i) \
  Z8(i), Z8(i + 8), Z8(i + 16), Z8(i + 24), Z8(i + 32), Z8(i + 40), Z8(i + 48), Z8(i + 56)
    Z64(0), Z64(64), Z64(128), Z64(192)
#undef Z64
#undef Z8
#undef Z
};

// In-place Cooley-Tukey transform, leaving the result in bit-reversed order. Each of the eight
// layers can add about q to a magnitude, so inputs below q end below 9q, about 75.4 million, well
// within int32_t.
void mldsa_forward_ntt(MLDSA_POLY* p) {
  int32_t* a = p->c;
  unsigned k = 0;
  for (unsigned len = 128; len >= 1; len >>= 1) {
    for (unsigned start = 0; start < MLDSA_N; start += 2 * len) {
      // One zeta per block, 1 + 2 + ... + 128 = 255 in all, so k runs from 1 to 255. The inverse
      // walks the same entries backwards.
      int64_t zeta = MLDSA_ZETAS[++k];
      for (unsigned j = start; j < start + len; j++) {
        int32_t t = mldsa_mont_reduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Gentleman-Sande butterflies undo the forward layers in reverse order. The unreduced sum can
// double in each of the eight layers, so inputs must not exceed q in magnitude: 256q = 2145386752
// just fits below 2^31.
void mldsa_inverse_ntt(MLDSA_POLY* p) {
  int32_t* a = p->c;
  unsigned k = 256;
  for (unsigned len = 1; len < MLDSA_N; len <<= 1) {
    for (unsigned start = 0; start < MLDSA_N; start += 2 * len) {
      int64_t zeta = -static_cast<int64_t>(MLDSA_ZETAS[--k]);
      for (unsigned j = start; j < start + len; j++) {
        int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = mldsa_mont_reduce(zeta * (t - a[j + len]));
      }
    }
  }
  // 41978 is 2^64 / 256 mod q: it divides out the 256 from the layers and, after reduction, leaves
  // a factor 2^32 that offsets the 2^-32 of a preceding pointwise product.
  for (size_t j = 0; j < MLDSA_N; j++) a[j] = mldsa_mont_reduce(static_cast<int64_t>(41978) * a[j]);
}

void mldsa_pointwise_mul(MLDSA_POLY* out, const MLDSA_POLY* a, const MLDSA_POLY* b) {
  for (size_t i = 0; i < MLDSA_N; i++) {
    out->c[i] = mldsa_mont_reduce(static_cast<int64_t>(a->c[i]) * b->c[i]);
  }
}

// Sums l products per coefficient in 64 bits and reduces once. With row entries below q and v
// below 9q, l = 7 stays under 63q^2, about 4.4e15, inside the Montgomery input limit of 2^31 q,
// about 1.8e16.
void mldsa_matrix_mul(MLDSA_POLY* out, const MLDSA_POLY* row, const MLDSA_POLY* v, unsigned l) {
  int64_t acc[MLDSA_N] = {};
  for (unsigned j = 0; j < l; j++) {
    for (size_t i = 0; i < MLDSA_N; i++) acc[i] += static_cast<int64_t>(row[j].c[i]) * v[j].c[i];
  }
  for (size_t i = 0; i < MLDSA_N; i++) out->c[i] = mldsa_mont_reduce(acc[i]);
}

// Returns 1 if some |coefficient| >= bound, else 0. Coefficients must be centred, and there is no
// early exit, so the running time does not show where a large one sits.
uint32_t mldsa_exceeds_bound(const MLDSA_POLY* p, size_t n, int32_t bound) {
  uint32_t flag = 0;
  for (size_t k = 0; k < n; k++) {
    for (size_t i = 0; i < MLDSA_N; i++) {
      int32_t x = p[k].c[i];
      int32_t m = x >> 31;
      int32_t abs = x ^ (m & (x ^ -x));
      // The difference is negative, setting the top bit, exactly when abs >= bound.
      flag |= static_cast<uint32_t>(bound - 1 - abs) >> 31;
    }
  }
  return flag;
}

// Splits r in [0, q) as a1 * 190464 + a0 mod q, dividing by multiplication and shift. For r = q -
// 1 the quotient 44 becomes 0, a0 starts as q - 1, and the subtraction of q below makes it -1.
int32_t mldsa_decompose_88(int32_t r, int32_t* r1) {
  int32_t a1 = (r + 127) >> 7;
  a1 = (a1 * 11275 + (1 << 23)) >> 24;
  a1 &= ~((43 - a1) >> 31);  // 44 becomes 0
  int32_t a0 = r - a1 * 190464;
  a0 -= ((MLDSA_Q - 1) / 2 - a0) >> 31 & MLDSA_Q;
  *r1 = a1;
  return a0;
}

int32_t mldsa_decompose_32(int32_t r, int32_t* r1) {
  int32_t a1 = (r + 127) >> 7;
  // The mask turns quotient 16 into 0, the same wrap at the top of the range. For r = 300000, a1 =
  // 1 and a0 = -223776.
  a1 = ((a1 * 1025 + (1 << 21)) >> 22) & 15;
  int32_t a0 = r - a1 * 523776;
  a0 -= ((MLDSA_Q - 1) / 2 - a0) >> 31 & MLDSA_Q;
  *r1 = a1;
  return a0;
}

int32_t mldsa_use_hint_88(int32_t r, uint32_t hint) {
  int32_t a1;
  int32_t a0 = mldsa_decompose_88(r, &a1);
  if (hint == 0) return a1;
  if (a0 > 0) return a1 == 43 ? 0 : a1 + 1;
  // Steps are modulo 44, and a0 = 0 counts as downward: r = 0 with a hint gives 43.
  return a1 == 0 ? 43 : a1 - 1;
}

int32_t mldsa_use_hint_32(int32_t r, uint32_t hint) {
  int32_t a1;
  int32_t a0 = mldsa_decompose_32(r, &a1);
  if (hint == 0) return a1;
  return (a0 > 0 ? a1 + 1 : a1 - 1) & 15;
}

// The remainder lies in (-4096, 4096]: r = 4096 gives (0, 4096), while r = 4097 gives (1, -4095).
int32_t mldsa_power2round(int32_t r, int32_t* r0) {
  int32_t t1 = (r + (1 << 12) - 1) >> 13;
  *r0 = r - (t1 << 13);
  return t1;
}

uint32_t mldsa_hint_bit(int32_t a0, int32_t a1, int32_t gamma2) {
  // a0 + gamma2 above 2 gamma2 as an unsigned 32-bit number: a0 > gamma2 or a0 < -gamma2.
  uint64_t shifted = static_cast<uint32_t>(a0 + gamma2);
  uint32_t outside = static_cast<uint32_t>((static_cast<uint64_t>(2 * gamma2) - shifted) >> 63);
  // a0 = -gamma2 needs a hint only when a1 is nonzero. At a1 = 0 the decomposition itself yields
  // -gamma2, for instance for r = q - 95232 in mldsa_decompose_88.
  uint32_t at_low = mldsa_ct_eq_mask(static_cast<uint32_t>(a0), static_cast<uint32_t>(-gamma2));
  uint32_t a1_nonzero = ~mldsa_ct_eq_mask(static_cast<uint32_t>(a1), 0);
  return outside | (at_low & a1_nonzero & 1u);
}

// Writes 32 * bits bytes, lowest bits first; 256 fields always end on a byte boundary, so nothing
// is left to flush. A nonzero offset stores offset - c, so with offset 2 the coefficient -2
// becomes 4.
void mldsa_pack(uint8_t* out, const MLDSA_POLY* p, unsigned bits, int32_t offset) {
  uint32_t mask = (1u << bits) - 1;
  uint64_t acc = 0;
  unsigned held = 0;
  size_t o = 0;
  for (size_t i = 0; i < MLDSA_N; i++) {
    uint32_t f = static_cast<uint32_t>(offset == 0 ? p->c[i] : offset - p->c[i]) & mask;
    acc |= static_cast<uint64_t>(f) << held;
    held += bits;
    while (held >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      held -= 8;
    }
  }
}

// Reverses mldsa_pack without a range check: with 3 bits and offset 2, a field of 7 decodes to -5.
void mldsa_unpack(MLDSA_POLY* p, const uint8_t* in, unsigned bits, int32_t offset) {
  uint32_t mask = (1u << bits) - 1;
  uint64_t acc = 0;
  unsigned held = 0;
  size_t o = 0;
  for (size_t i = 0; i < MLDSA_N; i++) {
    while (held < bits) {
      acc |= static_cast<uint64_t>(in[o++]) << held;
      held += 8;
    }
    int32_t f = static_cast<int32_t>(static_cast<uint32_t>(acc) & mask);
    acc >>= bits;
    held -= bits;
    p->c[i] = offset == 0 ? f : offset - f;
  }
}

// Writes omega index bytes, then k running totals. Ones at 5 and 200 in h[0], none in h[1] and one
// at 3 in h[2] give indices 5, 200, 3 and totals 2, 2, 3. The caller must ensure at most omega
// ones.
void mldsa_encode_hints(uint8_t* out, const MLDSA_POLY* h, unsigned k, unsigned omega) {
  // The index of each hint depends on how many ones came before it, so every index byte is
  // formed by a masked pass over all index slots: no address depends on a hint bit. The slots
  // are a fixed 80 (the largest omega), five 16-byte vectors.
  typedef uint8_t MldsaSlotVector __attribute__((vector_size(16)));
  constexpr unsigned kVectors = 5;
  MldsaSlotVector slots[kVectors] = {};
  MldsaSlotVector position[kVectors];
  for (unsigned t = 0; t < kVectors; t++) {
    for (unsigned b = 0; b < 16; b++) position[t][b] = static_cast<uint8_t>(16 * t + b);
  }
  uint8_t n = 0;
  for (unsigned i = 0; i < k; i++) {
    for (size_t j = 0; j < MLDSA_N; j++) {
      uint8_t bit = static_cast<uint8_t>(h[i].c[j] & 1);
      MldsaSlotVector value = {}, count = {};
      value += static_cast<uint8_t>(static_cast<uint8_t>(j) & static_cast<uint8_t>(0 - bit));
      count += n;
      for (unsigned t = 0; t < kVectors; t++) {
        // Slot n is still zero here, since n advances only after a one; a zero bit ORs in nothing.
        slots[t] |= value & reinterpret_cast<MldsaSlotVector>(position[t] == count);
      }
      n = static_cast<uint8_t>(n + bit);
    }
    out[omega + i] = n;
  }
  static_assert(sizeof(slots) == 80);
  std::memcpy(out, slots, omega);
  mem_wipe(slots, sizeof(slots));
}

// Accepts a single encoding per hint vector: totals may not fall or pass omega, indices must
// strictly rise within a polynomial, and unused slots must be zero. On -1, h may be partly filled.
int mldsa_decode_hints(MLDSA_POLY* h, const uint8_t* in, unsigned k, unsigned omega) {
  std::memset(h, 0, sizeof(MLDSA_POLY) * k);
  unsigned index = 0;
  for (unsigned i = 0; i < k; i++) {
    unsigned limit = in[omega + i];
    if (limit < index || limit > omega) return -1;
    for (unsigned j = index; j < limit; j++) {
      if (j > index && in[j] <= in[j - 1]) return -1;
      h[i].c[in[j]] = 1;
    }
    index = limit;
  }
  for (unsigned j = index; j < omega; j++) {
    if (in[j] != 0) return -1;
  }
  return 0;
}

// Each 3 bytes give a 23-bit candidate, kept if below q. A SHAKE128 block of 168 bytes holds
// exactly 56, so resuming at a block boundary splits none.
size_t mldsa_rej_ntt_from(MLDSA_POLY* p, size_t count, const uint8_t* buf, size_t len) {
  for (size_t i = 0; i + 3 <= len && count < MLDSA_N; i += 3) {
    uint32_t t = buf[i] | (static_cast<uint32_t>(buf[i + 1]) << 8) |
                 (static_cast<uint32_t>(buf[i + 2] & 0x7f) << 16);
    if (t < static_cast<uint32_t>(MLDSA_Q)) p->c[count++] = static_cast<int32_t>(t);
  }
  return count;
}

size_t mldsa_rej_eta_from(MLDSA_POLY* p, size_t count, const uint8_t* buf, size_t len,
                          unsigned eta) {
  for (size_t i = 0; i < len && count < MLDSA_N; i++) {
    uint32_t z[2] = {buf[i] & 0x0fu, static_cast<uint32_t>(buf[i] >> 4)};
    for (uint32_t v : z) {
      if (count == MLDSA_N) break;
      if (eta == 2) {
        // 205 * v >> 10 equals v / 5 for v < 15, so v = 14 gives 2 - 4 = -2. Dropping 15 leaves
        // each residue equally likely.
        if (v < 15) p->c[count++] = 2 - static_cast<int32_t>(v - (205 * v >> 10) * 5);
      } else if (v < 9) {
        p->c[count++] = 4 - static_cast<int32_t>(v);
      }
    }
  }
  return count;
}

void mldsa_sample_ntt_poly_x4(MLDSA_POLY* out[4], const uint8_t seeds[4][34]) {
  KECCAK1600_CTX_X4 ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  ORV_LC_SYMBOL(Keccak1600_Absorb_once_x4)
  (&ctx, seeds[0], seeds[1], seeds[2], seeds[3], 34, SHAKE128_BLOCKSIZE, 0x1f);
  uint8_t buf[4][5 * SHAKE128_BLOCKSIZE];
  keccak1600_squeeze_blocks_x4(&ctx, buf[0], buf[1], buf[2], buf[3], 5, SHAKE128_BLOCKSIZE);
  size_t count[4];
  for (unsigned l = 0; l < 4; l++) count[l] = mldsa_rej_ntt_from(out[l], 0, buf[l], sizeof(buf[l]));
  // All lanes squeeze together; a full lane ignores its extra bytes because the rejection loop
  // stops at MLDSA_N.
  while (count[0] < MLDSA_N || count[1] < MLDSA_N || count[2] < MLDSA_N || count[3] < MLDSA_N) {
    keccak1600_squeeze_blocks_x4(&ctx, buf[0], buf[1], buf[2], buf[3], 1, SHAKE128_BLOCKSIZE);
    for (unsigned l = 0; l < 4; l++) {
      count[l] = mldsa_rej_ntt_from(out[l], count[l], buf[l], SHAKE128_BLOCKSIZE);
    }
  }
  mem_wipe(buf, sizeof(buf));
  mem_wipe(&ctx, sizeof(ctx));
}

void mldsa_sample_ntt_poly(MLDSA_POLY* out, const uint8_t seed[34]) {
  KECCAK1600_CTX ctx;
  shake_ctx_init(&ctx, SHAKE128_BLOCKSIZE);
  sha3_ctx_absorb(&ctx, seed, 34);
  uint8_t buf[5 * SHAKE128_BLOCKSIZE];
  sha3_ctx_squeeze(buf, &ctx, sizeof(buf));
  size_t count = mldsa_rej_ntt_from(out, 0, buf, sizeof(buf));
  while (count < MLDSA_N) {
    sha3_ctx_squeeze(buf, &ctx, SHAKE128_BLOCKSIZE);
    count = mldsa_rej_ntt_from(out, count, buf, SHAKE128_BLOCKSIZE);
  }
  mem_wipe(buf, sizeof(buf));
  mem_wipe(&ctx, sizeof(ctx));
}

void mldsa_expand_matrix(MLDSA_POLY* a, const uint8_t rho[32], unsigned k, unsigned l) {
  // Entries in row-major order, four lanes at a time; a remainder one by one.
  uint8_t seeds[4][34];
  for (auto& s : seeds) std::memcpy(s, rho, 32);
  unsigned total = k * l, e = 0;
  for (; e + 4 <= total; e += 4) {
    MLDSA_POLY* out[4];
    for (unsigned lane = 0; lane < 4; lane++) {
      // Column first, then row: with l = 5, entry 7 gets bytes 2 and 1. Swapping them would
      // produce a different matrix.
      seeds[lane][32] = static_cast<uint8_t>((e + lane) % l);
      seeds[lane][33] = static_cast<uint8_t>((e + lane) / l);
      out[lane] = &a[e + lane];
    }
    mldsa_sample_ntt_poly_x4(out, seeds);
  }
  for (; e < total; e++) {
    seeds[0][32] = static_cast<uint8_t>(e % l);
    seeds[0][33] = static_cast<uint8_t>(e / l);
    mldsa_sample_ntt_poly(&a[e], seeds[0]);
  }
  mem_wipe(seeds, sizeof(seeds));
}

void mldsa_expand_s_x4(MLDSA_POLY* out[4], const uint8_t rho_prime[64], const uint8_t nonces[4],
                       unsigned eta) {
  KECCAK1600_CTX ctx[4];
  uint8_t in[4][66];
  const size_t first = eta == 2 ? SHAKE256_BLOCKSIZE : 2 * SHAKE256_BLOCKSIZE;
  uint8_t buf[4][2 * SHAKE256_BLOCKSIZE];
  size_t count[4];
  for (unsigned lane = 0; lane < 4; lane++) {
    std::memcpy(in[lane], rho_prime, 64);
    in[lane][64] = nonces[lane];
    in[lane][65] = 0;
    shake_ctx_init(&ctx[lane], SHAKE256_BLOCKSIZE);
    sha3_ctx_absorb(&ctx[lane], in[lane], 66);
    sha3_ctx_squeeze(buf[lane], &ctx[lane], first);
    count[lane] = mldsa_rej_eta_from(out[lane], 0, buf[lane], first, eta);
  }
  while (count[0] < MLDSA_N || count[1] < MLDSA_N || count[2] < MLDSA_N || count[3] < MLDSA_N) {
    for (unsigned lane = 0; lane < 4; lane++) {
      sha3_ctx_squeeze(buf[lane], &ctx[lane], SHAKE256_BLOCKSIZE);
      count[lane] = mldsa_rej_eta_from(out[lane], count[lane], buf[lane], SHAKE256_BLOCKSIZE, eta);
    }
  }
  mem_wipe(buf, sizeof(buf));
  mem_wipe(in, sizeof(in));
  mem_wipe(ctx, sizeof(ctx));
}

void mldsa_sample_challenge(MLDSA_POLY* c, const uint8_t* ctilde, size_t ctilde_len, unsigned tau) {
  KECCAK1600_CTX ctx;
  shake_ctx_init(&ctx, SHAKE256_BLOCKSIZE);
  sha3_ctx_absorb(&ctx, ctilde, ctilde_len);
  uint8_t buf[SHAKE256_BLOCKSIZE];
  sha3_ctx_squeeze(buf, &ctx, sizeof(buf));
  uint64_t signs = 0;
  for (unsigned i = 0; i < 8; i++) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  size_t pos = 8;
  std::memset(c, 0, sizeof(*c));
  // Inside-out shuffle that adds one nonzero coefficient per round, tau in total. The 64 sign bits
  // limit tau to 64.
  for (unsigned i = MLDSA_N - tau; i < MLDSA_N; i++) {
    unsigned j;
    do {
      if (pos == sizeof(buf)) {
        sha3_ctx_squeeze(buf, &ctx, sizeof(buf));
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    // Position i is still zero, so moving c[j] there first preserves an earlier ±1; this also
    // works when j = i.
    c->c[i] = c->c[j];
    c->c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
  mem_wipe(buf, sizeof(buf));
  mem_wipe(&signs, sizeof(signs));
  mem_wipe(&ctx, sizeof(ctx));
}

}  // namespace orv_lc
