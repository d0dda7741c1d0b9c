// Poly1305 (RFC 8439 section 2.5). Short inputs run serially on three limbs of 44, 44 and 42 bits;
// once more than 32 bytes have arrived, the bulk runs on two SSE2 lanes of five 26-bit limbs, 64
// bytes per step (each lane times r^4, the new blocks weighted by r^2 and 1), and the lanes are
// folded back (one times r^2, the other times r) before the last blocks are taken serially.
#include <emmintrin.h>

#include <cstring>

#include "cipher_extra/internal.hpp"
#include "orv_lc/poly1305.h"

namespace orv_lc {

namespace {

constexpr uint64_t kM44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kM42 = (uint64_t{1} << 42) - 1;
constexpr uint64_t kM26 = (uint64_t{1} << 26) - 1;
using u128 = unsigned __int128;

// Has two phases. Until more than 32 bytes arrive, input only collects in `buffer` and `started`
// is 0. After that `lanes` carries the running hash and `buffer` holds what does not fill a
// 64-byte step. `h` stays zero until poly1305_finish.
struct alignas(64) Poly1305Inner {
  __m128i lanes[5];         // two-lane accumulator, 26-bit limbs in 64-bit lanes
  uint64_t r[3];            // clamped r, 44/44/42 bits
  uint64_t h[3];            // serial accumulator, 44/44/42 bits
  uint32_t pad[4];          // s
  uint32_t r2[5], r2x5[5];  // r^2 in 26-bit limbs and their multiples by 5
  uint32_t r4[5], r4x5[5];  // r^4 likewise
  uint32_t r1[5];           // r in 26-bit limbs (for folding the lanes)
  uint8_t buffer[64];
  uint32_t leftover;
  uint32_t started;
};
// The 63 spare bytes are what poly_inner may skip to reach an aligned address.
static_assert(sizeof(Poly1305Inner) + 63 <= sizeof(poly1305_state));

// Rounds up to the next multiple of 64: an offset of 0x10 becomes 0x40. The place depends on the
// address of the state, so a byte copy to an address with another alignment would not be found
// again.
Poly1305Inner* poly_inner(poly1305_state* state) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(state->opaque);
  return reinterpret_cast<Poly1305Inner*>((p + 63) & ~uintptr_t{63});
}

inline uint64_t poly_load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// h = (h + m + hibit * 2^128) * r, serially on 44/44/42-bit limbs.
void poly_serial_block(Poly1305Inner* st, const uint8_t m[16], uint64_t hibit) {
  const uint64_t t0 = poly_load64(m), t1 = poly_load64(m + 8);
  const uint64_t r0 = st->r[0], r1 = st->r[1], r2 = st->r[2];
  // Products that land at 2^132 = 4 * 2^130 fold back times 4 * 5 = 20, hence the factor 5 << 2.
  const uint64_t s1 = r1 * (5 << 2), s2 = r2 * (5 << 2);
  uint64_t h0 = st->h[0] + (t0 & kM44);
  uint64_t h1 = st->h[1] + (((t0 >> 44) | (t1 << 20)) & kM44);
  // The top limb starts at bit 88, so the bit at 2^128 is its bit 40.
  uint64_t h2 = st->h[2] + (((t1 >> 24) & kM42) | (hibit << 40));
  const u128 d0 = u128{h0} * r0 + u128{h1} * s2 + u128{h2} * s1;
  u128 d1 = u128{h0} * r1 + u128{h1} * r0 + u128{h2} * s2;
  u128 d2 = u128{h0} * r2 + u128{h1} * r1 + u128{h2} * r0;
  uint64_t c = static_cast<uint64_t>(d0 >> 44);
  h0 = static_cast<uint64_t>(d0) & kM44;
  d1 += c;
  c = static_cast<uint64_t>(d1 >> 44);
  h1 = static_cast<uint64_t>(d1) & kM44;
  d2 += c;
  c = static_cast<uint64_t>(d2 >> 42);
  h2 = static_cast<uint64_t>(d2) & kM42;
  // What passes 2^130 re-enters at the bottom times 5. h1 may end slightly above 44 bits, which
  // the 128-bit products of the next block absorb.
  h0 += c * 5;
  c = h0 >> 44;
  h0 &= kM44;
  h1 += c;
  st->h[0] = h0;
  st->h[1] = h1;
  st->h[2] = h2;
}

// 26-bit limbs of a 130-bit value, scalar: a * b mod 2^130 - 5 with the result's limbs carried.
void poly_mul26(uint64_t out[5], const uint64_t a[5], const uint64_t b[5]) {
  uint64_t s[5];
  // Limb products of weight 2^130 and above wrap around times 5. Five products of 26-bit limbs
  // with this factor stay below 2^57, so the 64-bit sums cannot overflow.
  for (int i = 0; i < 5; ++i) s[i] = b[i] * 5;
  uint64_t d[5];
  d[0] = a[0] * b[0] + a[1] * s[4] + a[2] * s[3] + a[3] * s[2] + a[4] * s[1];
  d[1] = a[0] * b[1] + a[1] * b[0] + a[2] * s[4] + a[3] * s[3] + a[4] * s[2];
  d[2] = a[0] * b[2] + a[1] * b[1] + a[2] * b[0] + a[3] * s[4] + a[4] * s[3];
  d[3] = a[0] * b[3] + a[1] * b[2] + a[2] * b[1] + a[3] * b[0] + a[4] * s[4];
  d[4] = a[0] * b[4] + a[1] * b[3] + a[2] * b[2] + a[3] * b[1] + a[4] * b[0];
  uint64_t c = 0;
  for (int i = 0; i < 5; ++i) {
    d[i] += c;
    c = d[i] >> 26;
    d[i] &= kM26;
  }
  d[0] += c * 5;
  c = d[0] >> 26;
  d[0] &= kM26;
  d[1] += c;
  for (int i = 0; i < 5; ++i) out[i] = d[i];
}

// The multiples by 5 stay under 2^29, so they fit the 32-bit operands that poly_mul_acc
// multiplies.
void poly_store_power(uint32_t limbs[5], uint32_t times5[5], const uint64_t v[5]) {
  for (int i = 0; i < 5; ++i) {
    limbs[i] = static_cast<uint32_t>(v[i]);
    times5[i] = static_cast<uint32_t>(v[i] * 5);
  }
}

// Two 16-byte blocks as the 26-bit limbs of two lanes (block a in lane 0, b in lane 1), each with
// 2^128 added.
inline void poly_load_lanes(__m128i m[5], const uint8_t* a, const uint8_t* b) {
  // After the unpacking, t0 holds the low 64 bits of both blocks and t1 the high ones. Limb 2
  // straddles them: 12 bits from the top of t0 and 14 from the bottom of t1. Limb 4 starts at bit
  // 104, so its bit 24 is 2^128.
  const __m128i mask = _mm_set1_epi64x(static_cast<long long>(kM26));
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i t0 = _mm_unpacklo_epi64(x, y), t1 = _mm_unpackhi_epi64(x, y);
  m[0] = _mm_and_si128(t0, mask);
  m[1] = _mm_and_si128(_mm_srli_epi64(t0, 26), mask);
  m[2] = _mm_and_si128(_mm_or_si128(_mm_srli_epi64(t0, 52), _mm_slli_epi64(t1, 12)), mask);
  m[3] = _mm_and_si128(_mm_srli_epi64(t1, 14), mask);
  m[4] = _mm_or_si128(_mm_srli_epi64(t1, 40), _mm_set1_epi64x(1 << 24));
}

inline __m128i poly_bcast(uint32_t v) { return _mm_set1_epi64x(static_cast<long long>(v)); }

// d += x * (power), per lane; p and p5 are the power's limbs and their multiples by 5.
inline void poly_mul_acc(__m128i d[5], const __m128i x[5], const uint32_t p[5],
                         const uint32_t p5[5]) {
  // The same power multiplies both lanes. p5[0] is not needed, because products with limb 0 do not
  // pass 2^130.
  const __m128i r0 = poly_bcast(p[0]), r1 = poly_bcast(p[1]), r2 = poly_bcast(p[2]),
                r3 = poly_bcast(p[3]), r4 = poly_bcast(p[4]);
  const __m128i s1 = poly_bcast(p5[1]), s2 = poly_bcast(p5[2]), s3 = poly_bcast(p5[3]),
                s4 = poly_bcast(p5[4]);
#define POLY_MUL(a, b) _mm_mul_epu32(a, b)
#define POLY_ADD(a, b) _mm_add_epi64(a, b)
  // Same schoolbook pattern as poly_mul26, added to what d already holds, so several products can
  // share one carry pass.
  d[0] = POLY_ADD(d[0], POLY_ADD(POLY_ADD(POLY_MUL(x[0], r0), POLY_MUL(x[1], s4)),
                                 POLY_ADD(POLY_ADD(POLY_MUL(x[2], s3), POLY_MUL(x[3], s2)),
                                          POLY_MUL(x[4], s1))));
  d[1] = POLY_ADD(d[1], POLY_ADD(POLY_ADD(POLY_MUL(x[0], r1), POLY_MUL(x[1], r0)),
                                 POLY_ADD(POLY_ADD(POLY_MUL(x[2], s4), POLY_MUL(x[3], s3)),
                                          POLY_MUL(x[4], s2))));
  d[2] = POLY_ADD(d[2], POLY_ADD(POLY_ADD(POLY_MUL(x[0], r2), POLY_MUL(x[1], r1)),
                                 POLY_ADD(POLY_ADD(POLY_MUL(x[2], r0), POLY_MUL(x[3], s4)),
                                          POLY_MUL(x[4], s3))));
  d[3] = POLY_ADD(d[3], POLY_ADD(POLY_ADD(POLY_MUL(x[0], r3), POLY_MUL(x[1], r2)),
                                 POLY_ADD(POLY_ADD(POLY_MUL(x[2], r1), POLY_MUL(x[3], r0)),
                                          POLY_MUL(x[4], s4))));
  d[4] = POLY_ADD(d[4], POLY_ADD(POLY_ADD(POLY_MUL(x[0], r4), POLY_MUL(x[1], r3)),
                                 POLY_ADD(POLY_ADD(POLY_MUL(x[2], r2), POLY_MUL(x[3], r1)),
                                          POLY_MUL(x[4], r0))));
#undef POLY_MUL
#undef POLY_ADD
}

// Partial reduction: every limb back to 26 bits (limb 1 may keep a small excess); the carry out of
// limb 4 re-enters limb 0 times 5.
inline void poly_carry_lanes(__m128i h[5], const __m128i d[5]) {
  // One pass from limb 0 to 4, then the wrap into limb 0 and a last carry into limb 1. The limbs
  // must be this small again because _mm_mul_epu32 reads only the low 32 bits of each lane.
  const __m128i mask = _mm_set1_epi64x(static_cast<long long>(kM26));
  __m128i c;
  __m128i t[5] = {d[0], d[1], d[2], d[3], d[4]};
  c = _mm_srli_epi64(t[0], 26);
  t[0] = _mm_and_si128(t[0], mask);
  t[1] = _mm_add_epi64(t[1], c);
  c = _mm_srli_epi64(t[1], 26);
  t[1] = _mm_and_si128(t[1], mask);
  t[2] = _mm_add_epi64(t[2], c);
  c = _mm_srli_epi64(t[2], 26);
  t[2] = _mm_and_si128(t[2], mask);
  t[3] = _mm_add_epi64(t[3], c);
  c = _mm_srli_epi64(t[3], 26);
  t[3] = _mm_and_si128(t[3], mask);
  t[4] = _mm_add_epi64(t[4], c);
  c = _mm_srli_epi64(t[4], 26);
  t[4] = _mm_and_si128(t[4], mask);
  // c + (c << 2) is 5c.
  t[0] = _mm_add_epi64(t[0], _mm_add_epi64(c, _mm_slli_epi64(c, 2)));
  c = _mm_srli_epi64(t[0], 26);
  t[0] = _mm_and_si128(t[0], mask);
  t[1] = _mm_add_epi64(t[1], c);
  for (int i = 0; i < 5; ++i) h[i] = t[i];
}

// Lanes = lanes * r^4 + (blocks 0, 1) * r^2 + (blocks 2, 3), for each 64 bytes.
void poly_vector_blocks(Poly1305Inner* st, const uint8_t* data, size_t groups) {
  __m128i h[5];
  for (int i = 0; i < 5; ++i) h[i] = st->lanes[i];
  // Lane 0 takes blocks 0 and 2 of each group, lane 1 blocks 1 and 3. Each lane steps over two
  // blocks at a time, so its own older block needs r^2 and its previous sum r^4. Starting d from
  // blocks 2 and 3 gives them weight 1.
  while (groups--) {
    __m128i m01[5], m23[5];
    poly_load_lanes(m01, data, data + 16);
    poly_load_lanes(m23, data + 32, data + 48);
    __m128i d[5] = {m23[0], m23[1], m23[2], m23[3], m23[4]};
    poly_mul_acc(d, h, st->r4, st->r4x5);
    poly_mul_acc(d, m01, st->r2, st->r2x5);
    poly_carry_lanes(h, d);
    data += 64;
  }
  for (int i = 0; i < 5; ++i) st->lanes[i] = h[i];
}

// Needs exactly the first 32 bytes of the message in `buffer` and r1 already set. Those two blocks
// become the starting lanes without a multiplication; the powers still owed are applied later.
// Computing r^2 and r^4 is put off until here, so short messages do not pay for them.
void poly_enter_vector(Poly1305Inner* st) {
  uint64_t r[5] = {st->r1[0], st->r1[1], st->r1[2], st->r1[3], st->r1[4]};
  uint64_t r2[5], r4[5];
  poly_mul26(r2, r, r);
  poly_mul26(r4, r2, r2);
  poly_store_power(st->r2, st->r2x5, r2);
  poly_store_power(st->r4, st->r4x5, r4);
  poly_load_lanes(st->lanes, st->buffer, st->buffer + 16);
  st->started = 1;
}

}  // namespace

bool poly1305_entered_lanes(poly1305_state* state) { return poly_inner(state)->started != 0; }

// Stores the clamped r twice, as 44/44/42-bit limbs for serial blocks and as 26-bit limbs for the
// lanes, and the second half of the key as the pad. Clearing the rest starts the hash at zero with
// an empty buffer.
void poly1305_start(poly1305_state* state, const uint8_t key[32]) {
  Poly1305Inner* st = poly_inner(state);
  std::memset(st, 0, sizeof *st);
  const uint64_t t0 = poly_load64(key) & 0x0ffffffc0fffffffull;
  const uint64_t t1 = poly_load64(key + 8) & 0x0ffffffc0ffffffcull;
  st->r[0] = t0 & 0xfffffffffffull;
  // The middle limb joins the top 20 bits of t0 with the low 24 bits of t1.
  st->r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffffffffull;
  st->r[2] = (t1 >> 24) & 0x3ffffffffffull;
  st->r1[0] = static_cast<uint32_t>(t0 & kM26);
  st->r1[1] = static_cast<uint32_t>((t0 >> 26) & kM26);
  st->r1[2] = static_cast<uint32_t>(((t0 >> 52) | (t1 << 12)) & kM26);
  st->r1[3] = static_cast<uint32_t>((t1 >> 14) & kM26);
  st->r1[4] = static_cast<uint32_t>(t1 >> 40);
  std::memcpy(st->pad, key + 16, 16);
}

// Pieces may be split anywhere without changing the tag. Up to 32 bytes in total are just
// buffered. With 13 waiting and 30 arriving, 19 complete the first 32 bytes and start the lanes,
// and 11 go back into the buffer.
void poly1305_absorb(poly1305_state* state, const uint8_t* data, size_t length) {
  if (length == 0) return;
  Poly1305Inner* st = poly_inner(state);
  if (!st->started) {
    if (st->leftover + length <= 32) {
      std::memcpy(st->buffer + st->leftover, data, length);
      st->leftover += static_cast<uint32_t>(length);
      return;
    }
    const size_t fill = 32 - st->leftover;
    std::memcpy(st->buffer + st->leftover, data, fill);
    data += fill;
    length -= fill;
    st->leftover = 0;
    poly_enter_vector(st);
  }
  if (st->leftover > 0) {
    const size_t fill = 64 - st->leftover < length ? 64 - st->leftover : length;
    std::memcpy(st->buffer + st->leftover, data, fill);
    st->leftover += static_cast<uint32_t>(fill);
    data += fill;
    length -= fill;
    // Not yet a full step. When the buffer does fill it is hashed at once, so at most 63 bytes
    // wait between calls.
    if (st->leftover < 64) return;
    poly_vector_blocks(st, st->buffer, 1);
    st->leftover = 0;
  }
  if (length >= 64) {
    poly_vector_blocks(st, data, length / 64);
    // length & ~63 is the part just hashed; the low six bits are what remains for the buffer.
    data += length & ~size_t{63};
    length &= 63;
  }
  if (length > 0) {
    std::memcpy(st->buffer, data, length);
    st->leftover = static_cast<uint32_t>(length);
  }
}

// Closes the lanes if they were used, takes the remaining bytes serially, reduces fully and adds
// the pad. It changes `h` but does not reset the state, so each message needs its own
// poly1305_start, and wiping is left to the caller.
void poly1305_finish(poly1305_state* state, uint8_t tag[16]) {
  Poly1305Inner* st = poly_inner(state);
  const uint8_t* rest = st->buffer;
  size_t rest_len = st->leftover;
  if (st->started) {
    __m128i h[5];
    for (int i = 0; i < 5; ++i) h[i] = st->lanes[i];
    // A half step for two more blocks: the lanes advance by r^2 instead of r^4. At most 31 bytes
    // are left after it.
    if (rest_len >= 32) {
      __m128i m[5];
      poly_load_lanes(m, rest, rest + 16);
      poly_mul_acc(m, h, st->r2, st->r2x5);
      poly_carry_lanes(h, m);
      rest += 32;
      rest_len -= 32;
    }
    // Fold: lane 0 times r^2 plus lane 1 times r.
    alignas(16) uint64_t lane[5][2];
    for (int i = 0; i < 5; ++i) _mm_store_si128(reinterpret_cast<__m128i*>(lane[i]), h[i]);
    const uint64_t a[5] = {lane[0][0], lane[1][0], lane[2][0], lane[3][0], lane[4][0]};
    const uint64_t b[5] = {lane[0][1], lane[1][1], lane[2][1], lane[3][1], lane[4][1]};
    const uint64_t r2[5] = {st->r2[0], st->r2[1], st->r2[2], st->r2[3], st->r2[4]};
    const uint64_t r1[5] = {st->r1[0], st->r1[1], st->r1[2], st->r1[3], st->r1[4]};
    uint64_t x[5], y[5];
    // The last block in lane 0 comes one before the last in lane 1, so it needs one more factor of
    // r. After two blocks this gives m0 * r^2 + m1 * r, the same value the serial code reaches.
    poly_mul26(x, a, r2);
    poly_mul26(y, b, r1);
    uint64_t c = 0;
    for (int i = 0; i < 5; ++i) {
      x[i] += y[i] + c;
      c = x[i] >> 26;
      x[i] &= kM26;
    }
    x[0] += c * 5;
    c = x[0] >> 26;
    x[0] &= kM26;
    x[1] += c;
    // 26-bit limbs (x[1] may exceed 26 bits slightly) into 44/44/42.
    const u128 v = u128{x[0]} + (u128{x[1]} << 26) + (u128{x[2]} << 52) + (u128{x[3]} << 78);
    const uint64_t lo = static_cast<uint64_t>(v), hi = static_cast<uint64_t>(v >> 64);
    // x[4] << 104 contributes to the top limbs only.
    st->h[0] = lo & kM44;
    // Bit 104 of the value is bit 60 once the low 44 bits are shifted out.
    const u128 upper = (v >> 44) + (u128{x[4]} << 60);
    st->h[1] = static_cast<uint64_t>(upper) & kM44;
    st->h[2] = static_cast<uint64_t>(upper >> 44);
    (void)hi;
  }
  // If the lanes never started, `h` is still zero and up to two whole blocks are hashed here from
  // the buffer.
  while (rest_len >= 16) {
    poly_serial_block(st, rest, 1);
    rest += 16;
    rest_len -= 16;
  }
  if (rest_len > 0) {
    uint8_t last[16] = {0};
    std::memcpy(last, rest, rest_len);
    // A short block is marked by a 1 byte right after its data instead of the bit at 2^128, so
    // hibit is 0. Five bytes put the marker in last[5].
    last[rest_len] = 1;
    poly_serial_block(st, last, 0);
  }
  // Full reduction modulo 2^130 - 5, then h + s mod 2^128.
  uint64_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], c;
  // Two rounds of carries are needed, because the wrapped carry times 5 can push the low limbs
  // over their width again.
  c = h1 >> 44;
  h1 &= kM44;
  h2 += c;
  c = h2 >> 42;
  h2 &= kM42;
  h0 += c * 5;
  c = h0 >> 44;
  h0 &= kM44;
  h1 += c;
  c = h1 >> 44;
  h1 &= kM44;
  h2 += c;
  c = h2 >> 42;
  h2 &= kM42;
  h0 += c * 5;
  c = h0 >> 44;
  h0 &= kM44;
  h1 += c;
  // g = h + 5 - 2^130, which is h minus the modulus. A borrow sets the top bit of g2, meaning h
  // was already below the modulus.
  uint64_t g0 = h0 + 5;
  c = g0 >> 44;
  g0 &= kM44;
  uint64_t g1 = h1 + c;
  c = g1 >> 44;
  g1 &= kM44;
  const uint64_t g2 = h2 + c - (uint64_t{1} << 42);
  // With a borrow this is 1 - 1 = 0 and h is kept; without one it is 0 - 1 and g is taken. No
  // branch depends on the value.
  const uint64_t mask = (g2 >> 63) - 1;  // all ones when h >= 2^130 - 5
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  const uint64_t h2f = (h2 & ~mask) | (g2 & mask);
  // Repacks the limbs into two 64-bit words; the bits at 2^128 and above fall off, as the tag is
  // taken modulo 2^128.
  const uint64_t w0 = h0 | (h1 << 44), w1 = (h1 >> 20) | (h2f << 24);
  const u128 s0 = u128{w0} + (uint64_t{st->pad[0]} | (uint64_t{st->pad[1]} << 32));
  const uint64_t t1 =
      w1 + (uint64_t{st->pad[2]} | (uint64_t{st->pad[3]} << 32)) + static_cast<uint64_t>(s0 >> 64);
  const uint64_t t0 = static_cast<uint64_t>(s0);
  std::memcpy(tag, &t0, 8);
  std::memcpy(tag + 8, &t1, 8);
}

}  // namespace orv_lc
