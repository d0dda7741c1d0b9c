// Constant-time modular inversion by the divsteps of Bernstein and Yang: batches of 59 divsteps
// on the low bits of f and g give a 2x2 transition matrix (scaled by 2^62), which is then applied
// to the full f and g (an exact division by 2^62) and to the coefficients d and e (modulo p, the
// division by 2^62 made exact by adding a multiple of p). The number of batches is fixed, every
// step is masks and shifts, and nothing branches on the values.
//
// Numbers are held in signed 62-bit limbs: L limbs, the top one signed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv_lc {

template <size_t L>
struct NistpSigned62 {
  int64_t v[L];
};

struct NistpTrans {
  int64_t u, v, q, r;
};

inline constexpr int64_t kNistpM62 = static_cast<int64_t>((uint64_t{1} << 62) - 1);

// 59 divsteps on the low bits of f and g; zeta = -(delta + 1/2). The matrix comes out scaled by
// 2^62 (it starts at 8 and doubles 59 times).
inline int64_t nistp_divsteps_59(int64_t zeta, uint64_t f0, uint64_t g0, NistpTrans* t) {
  uint64_t u = 8, v = 0, q = 0, r = 8;
  uint64_t f = f0, g = g0;
  for (int i = 3; i < 62; i++) {
    uint64_t c1 = static_cast<uint64_t>(zeta >> 63);  // all ones when zeta < 0 (delta > 0)
    __asm__("" : "+r"(c1));
    uint64_t c2 = 0 - (g & 1);
    __asm__("" : "+r"(c2));
    uint64_t x = (f ^ c1) - c1;
    uint64_t y = (u ^ c1) - c1;
    uint64_t z = (v ^ c1) - c1;
    g += x & c2;
    q += y & c2;
    r += z & c2;
    uint64_t m = c1 & c2;
    zeta = static_cast<int64_t>((static_cast<uint64_t>(zeta) ^ m) - 1);
    f += g & m;
    u += q & m;
    v += r & m;
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t->u = static_cast<int64_t>(u);
  t->v = static_cast<int64_t>(v);
  t->q = static_cast<int64_t>(q);
  t->r = static_cast<int64_t>(r);
  return zeta;
}

// (f, g) = M (f, g) / 2^62, exactly.
template <size_t L>
void nistp_update_fg(NistpSigned62<L>* f, NistpSigned62<L>* g, const NistpTrans& t) {
  __int128 cf = static_cast<__int128>(t.u) * f->v[0] + static_cast<__int128>(t.v) * g->v[0];
  __int128 cg = static_cast<__int128>(t.q) * f->v[0] + static_cast<__int128>(t.r) * g->v[0];
  cf >>= 62;
  cg >>= 62;
  for (size_t i = 1; i < L; i++) {
    cf += static_cast<__int128>(t.u) * f->v[i] + static_cast<__int128>(t.v) * g->v[i];
    cg += static_cast<__int128>(t.q) * f->v[i] + static_cast<__int128>(t.r) * g->v[i];
    f->v[i - 1] = static_cast<int64_t>(cf) & kNistpM62;
    g->v[i - 1] = static_cast<int64_t>(cg) & kNistpM62;
    cf >>= 62;
    cg >>= 62;
  }
  f->v[L - 1] = static_cast<int64_t>(cf);
  g->v[L - 1] = static_cast<int64_t>(cg);
}

// (d, e) = (M (d, e) + (md, me) p) / 2^62 with md, me chosen so the division is exact; d and e
// stay in (-2p, p).
template <size_t L>
void nistp_update_de(NistpSigned62<L>* d, NistpSigned62<L>* e, const NistpTrans& t,
                     const NistpSigned62<L>& p, uint64_t p_inv62) {
  const int64_t sd = d->v[L - 1] >> 63, se = e->v[L - 1] >> 63;
  int64_t md = (t.u & sd) + (t.v & se);
  int64_t me = (t.q & sd) + (t.r & se);
  __int128 cd = static_cast<__int128>(t.u) * d->v[0] + static_cast<__int128>(t.v) * e->v[0];
  __int128 ce = static_cast<__int128>(t.q) * d->v[0] + static_cast<__int128>(t.r) * e->v[0];
  md -= static_cast<int64_t>((p_inv62 * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) &
                             static_cast<uint64_t>(kNistpM62));
  me -= static_cast<int64_t>((p_inv62 * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) &
                             static_cast<uint64_t>(kNistpM62));
  cd += static_cast<__int128>(p.v[0]) * md;
  ce += static_cast<__int128>(p.v[0]) * me;
  cd >>= 62;
  ce >>= 62;
  for (size_t i = 1; i < L; i++) {
    cd += static_cast<__int128>(t.u) * d->v[i] + static_cast<__int128>(t.v) * e->v[i] +
          static_cast<__int128>(p.v[i]) * md;
    ce += static_cast<__int128>(t.q) * d->v[i] + static_cast<__int128>(t.r) * e->v[i] +
          static_cast<__int128>(p.v[i]) * me;
    d->v[i - 1] = static_cast<int64_t>(cd) & kNistpM62;
    e->v[i - 1] = static_cast<int64_t>(ce) & kNistpM62;
    cd >>= 62;
    ce >>= 62;
  }
  d->v[L - 1] = static_cast<int64_t>(cd);
  e->v[L - 1] = static_cast<int64_t>(ce);
}

// Limbs 0 .. L-2 brought into [0, 2^62), the carry into the signed top limb.
template <size_t L>
void nistp_s62_carry(NistpSigned62<L>* a) {
  for (size_t i = 0; i + 1 < L; i++) {
    a->v[i + 1] += a->v[i] >> 62;
    a->v[i] &= kNistpM62;
  }
}

template <size_t L>
void nistp_s62_add_masked(NistpSigned62<L>* a, const NistpSigned62<L>& p, int64_t mask) {
  for (size_t i = 0; i < L; i++) a->v[i] += p.v[i] & mask;
  nistp_s62_carry(a);
}

// out = x^-1 mod p for x in [0, p) given in 62-bit limbs (0 gives 0), with `batches` batches of
// 59 divsteps.
template <size_t L>
void nistp_s62_inverse(NistpSigned62<L>* out, const NistpSigned62<L>& x, const NistpSigned62<L>& p,
                       uint64_t p_inv62, int batches) {
  NistpSigned62<L> f = p, g = x, d = {}, e = {};
  e.v[0] = 1;
  int64_t zeta = -1;
  for (int i = 0; i < batches; i++) {
    NistpTrans t;
    zeta =
        nistp_divsteps_59(zeta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), &t);
    nistp_update_de(&d, &e, t, p, p_inv62);
    nistp_update_fg(&f, &g, t);
  }
  // f is now +-1 (or +-p for x = 0, where d is 0); d in (-2p, p).
  nistp_s62_carry(&d);
  nistp_s62_add_masked(&d, p, d.v[L - 1] >> 63);  // (-p, p)
  int64_t neg = f.v[L - 1] >> 63;
  for (size_t i = 0; i < L; i++) d.v[i] = (d.v[i] ^ neg) - neg;
  nistp_s62_carry(&d);
  nistp_s62_add_masked(&d, p, d.v[L - 1] >> 63);  // [0, p)
  *out = d;
}

template <size_t L>
void nistp_words_to_s62(NistpSigned62<L>* out, const uint64_t* w, size_t words) {
  for (size_t i = 0; i < L; i++) {
    size_t bit = 62 * i, wi = bit / 64, off = bit % 64;
    uint64_t v = wi < words ? w[wi] >> off : 0;
    if (off > 2 && wi + 1 < words) v |= w[wi + 1] << (64 - off);
    out->v[i] = static_cast<int64_t>(v & static_cast<uint64_t>(kNistpM62));
  }
}

template <size_t L>
void nistp_s62_to_words(uint64_t* w, size_t words, const NistpSigned62<L>& a) {
  for (size_t k = 0; k < words; k++) w[k] = 0;
  for (size_t i = 0; i < L; i++) {
    size_t bit = 62 * i, wi = bit / 64, off = bit % 64;
    uint64_t v = static_cast<uint64_t>(a.v[i]);
    if (wi < words) w[wi] |= v << off;
    if (off > 2 && wi + 1 < words) w[wi + 1] |= v >> (64 - off);
  }
}

}  // namespace orv_lc
