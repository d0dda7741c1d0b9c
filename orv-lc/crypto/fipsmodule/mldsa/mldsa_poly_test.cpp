// ML-DSA arithmetic, encodings and sampling against FIPS 204's definitions, written here with % and
// / on plain integers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fipsmodule/mldsa/internal.hpp"
#include "orv_lc/sha3.h"

namespace orv_lc {
namespace {

// Runs the ML-DSA field, transform, packing and sampling routines beside slow int64_t references
// or fixed rows of inputs and results. decompose_ref and use_hint_ref give the expected rounding
// values for a walk over the whole field, while schoolbook and ntt_product multiply the same
// polynomials by two routes. The transforms may return any representative of a residue class, so
// their results pass through mod_q before they are compared. The tests share no state, and the
// random ones seed their own generator with a constant.
constexpr int64_t kQ = MLDSA_Q;

// C++ % keeps the sign of the dividend, so the second addition and % are what turn -1 into q - 1.
int64_t mod_q(int64_t a) { return ((a % kQ) + kQ) % kQ; }

// r mod+- a: the representative in (-a/2, a/2].
int64_t centred(int64_t r, int64_t a) {
  int64_t r0 = ((r % a) + a) % a;
  // The comparison is strict so that a/2 itself stays positive: for a = 8192, 4096 stays 4096 and
  // 4097 becomes -4095.
  return r0 > a / 2 ? r0 - a : r0;
}

// FIPS 204 Decompose, for r in [0, q).
void decompose_ref(int64_t r, int64_t gamma2, int64_t* r1, int64_t* r0) {
  *r0 = centred(r, 2 * gamma2);
  // The top of the range wraps to r1 = 0. With gamma2 = 95232, r = 8285185 has r0 = -95231 and r -
  // r0 = q - 1, which would give r1 = 44; it becomes r1 = 0, r0 = -95232 instead.
  if (r - *r0 == kQ - 1) {
    *r1 = 0;
    *r0 -= 1;
  } else {
    *r1 = (r - *r0) / (2 * gamma2);
  }
}

int64_t use_hint_ref(int64_t h, int64_t r, int64_t gamma2) {
  // m is the number of r1 values, 44 for gamma2 = 95232 and 16 for 261888. The hint moves r1 one
  // step round that circle, so r1 = 0 with r0 <= 0 goes to m - 1.
  int64_t m = (kQ - 1) / (2 * gamma2), r1, r0;
  decompose_ref(r, gamma2, &r1, &r0);
  if (h == 1 && r0 > 0) return (r1 + 1) % m;
  if (h == 1 && r0 <= 0) return ((r1 - 1) % m + m) % m;
  return r1;
}

TEST(MldsaArithmetic, DecomposeUseHintAndPower2RoundForEveryResidue) {
  const int64_t g88 = (kQ - 1) / 88, g32 = (kQ - 1) / 32;
  int64_t mismatches = 0;
  for (int32_t r = 0; r < MLDSA_Q; r++) {
    int64_t r1, r0;
    int32_t got1;
    decompose_ref(r, g88, &r1, &r0);
    // The || fixes the order: the call on its left writes got1 before the right side reads it.
    mismatches += mldsa_decompose_88(r, &got1) != r0 || got1 != r1;
    decompose_ref(r, g32, &r1, &r0);
    mismatches += mldsa_decompose_32(r, &got1) != r0 || got1 != r1;
    for (uint32_t h = 0; h < 2; h++) {
      mismatches += mldsa_use_hint_88(r, h) != use_hint_ref(h, r, g88);
      mismatches += mldsa_use_hint_32(r, h) != use_hint_ref(h, r, g32);
    }
    // t0 is congruent to r modulo 8192, so the division below is exact. For r = q - 1 = 1023 *
    // 8192, t0 is 0 and the high part is 1023.
    int64_t t0 = centred(r, 8192);
    int32_t got0;
    mismatches += mldsa_power2round(r, &got0) != (r - t0) / 8192 || got0 != t0;
    if (mismatches != 0) {
      ADD_FAILURE() << "first mismatch at r = " << r;
      break;
    }
  }
  EXPECT_EQ(0, mismatches);
}

TEST(MldsaArithmetic, EdgeValues) {
  struct Decomposed {
    int32_t r, r1, r0;
  };
  // The rows sit on both sides of a rounding step. 95232 is gamma2 and keeps r1 = 0, one more
  // gives 95233 - 190464 = -95231 with r1 = 1, and from 8285185 upwards r1 wraps from 43 to 0.
  for (const Decomposed& d : {Decomposed{0, 0, 0}, Decomposed{95232, 0, 95232},
                              Decomposed{95233, 1, -95231}, Decomposed{8285184, 43, 95232},
                              Decomposed{8285185, 0, -95232}, Decomposed{MLDSA_Q - 1, 0, -1}}) {
    int32_t r1;
    EXPECT_EQ(d.r0, mldsa_decompose_88(d.r, &r1)) << d.r;
    EXPECT_EQ(d.r1, r1) << d.r;
  }
  for (const Decomposed& d : {Decomposed{261888, 0, 261888}, Decomposed{261889, 1, -261887},
                              Decomposed{8118528, 15, 261888}, Decomposed{8118529, 0, -261888},
                              Decomposed{MLDSA_Q - 1, 0, -1}}) {
    int32_t r1;
    EXPECT_EQ(d.r0, mldsa_decompose_32(d.r, &r1)) << d.r;
    EXPECT_EQ(d.r1, r1) << d.r;
  }
  struct Hint {
    int32_t a0, a1, gamma2;
    uint32_t bit;
  };
  // The bit is 0 for a0 from -gamma2 + 1 to gamma2. At exactly -gamma2 it depends on a1: 0 when a1
  // is 0, and 1 for the rows with a1 = 7 and 15.
  for (const Hint& h :
       {Hint{95232, 0, 95232, 0}, Hint{95233, 0, 95232, 1}, Hint{-95232, 0, 95232, 0},
        Hint{-95232, 7, 95232, 1}, Hint{-95233, 0, 95232, 1}, Hint{0, 43, 95232, 0},
        Hint{261889, 3, 261888, 1}, Hint{-261888, 0, 261888, 0}, Hint{-261888, 15, 261888, 1},
        Hint{-261889, 0, 261888, 1}, Hint{-8000000, 0, 261888, 1}}) {
    EXPECT_EQ(h.bit, mldsa_hint_bit(h.a0, h.a1, h.gamma2)) << h.a0 << " " << h.a1;
  }
  // The bound test, wherever the coefficient stands and whatever its sign.
  struct Bound {
    int32_t value;
    size_t position;
    uint32_t exceeds;
  };
  // The limit itself counts as exceeding: 130993 passes and 130994 does not. -2147483647 is the
  // most negative int32_t whose negation still fits.
  for (const Bound& b : {Bound{130993, 0, 0}, Bound{-130993, 255, 0}, Bound{130994, 17, 1},
                         Bound{-130994, 255, 1}, Bound{-2147483647, 3, 1}}) {
    MLDSA_POLY p[2] = {};
    // The value goes into the second polynomial, so a check that stopped after the first would
    // miss it.
    p[1].c[b.position] = b.value;
    EXPECT_EQ(b.exceeds, mldsa_exceeds_bound(p, 2, 130994)) << b.value;
  }
  // The argument is the largest to which 2^22 can be added without overflow. The results are
  // 2143289343 - 255q = 6283008 and, on the next line, INT32_MIN + 256q = -2096896.
  EXPECT_EQ(6283008, mldsa_reduce_partial(2147483647 - (1 << 22)));
  EXPECT_EQ(-2096896, mldsa_reduce_partial(INT32_MIN));
  EXPECT_EQ(std::vector<int32_t>({0, 25847, -2608894, -518909, 237124, -777960}),
            std::vector<int32_t>(MLDSA_ZETAS, MLDSA_ZETAS + 6));
}

MLDSA_POLY random_poly(std::mt19937_64& rng) {
  MLDSA_POLY p;
  std::uniform_int_distribution<int32_t> d(-(MLDSA_Q - 1), MLDSA_Q - 1);
  for (int32_t& c : p.c) c = d(rng);
  return p;
}

// Products in Z_q[X]/(X^256 + 1), the schoolbook way.
MLDSA_POLY schoolbook(const MLDSA_POLY& a, const MLDSA_POLY& b) {
  std::vector<int64_t> acc(MLDSA_N, 0);
  for (size_t i = 0; i < MLDSA_N; i++) {
    for (size_t j = 0; j < MLDSA_N; j++) {
      int64_t prod = mod_q(static_cast<int64_t>(a.c[i]) * b.c[j]);
      if (i + j < MLDSA_N) {
        acc[i + j] = mod_q(acc[i + j] + prod);
      } else {
        // X^256 equals -1, so a term of degree 256 or more comes back 256 places lower with its
        // sign changed.
        acc[i + j - MLDSA_N] = mod_q(acc[i + j - MLDSA_N] - prod);
      }
    }
  }
  MLDSA_POLY out;
  for (size_t i = 0; i < MLDSA_N; i++) out.c[i] = static_cast<int32_t>(acc[i]);
  return out;
}

MLDSA_POLY ntt_product(MLDSA_POLY a, MLDSA_POLY b) {
  mldsa_forward_ntt(&a);
  mldsa_forward_ntt(&b);
  MLDSA_POLY out;
  // The inverse transform leaves a Montgomery factor on its output, as the round trip below shows.
  // The pointwise product carries the inverse of that factor, so the two cancel and the caller
  // gets the plain product.
  mldsa_pointwise_mul(&out, &a, &b);
  mldsa_inverse_ntt(&out);
  return out;
}

TEST(MldsaArithmetic, TransformsAndProducts) {
  std::mt19937_64 rng(204);
  for (int round = 0; round < 4; round++) {
    MLDSA_POLY a = random_poly(rng), b = random_poly(rng);
    // Forward, partial reduction, inverse and one Montgomery reduction give the input back.
    MLDSA_POLY t = a;
    mldsa_forward_ntt(&t);
    for (int32_t& c : t.c) c = mldsa_reduce_partial(c);
    mldsa_inverse_ntt(&t);
    for (size_t i = 0; i < MLDSA_N; i++) {
      ASSERT_LT(std::abs(t.c[i]), MLDSA_Q);
      ASSERT_EQ(mod_q(a.c[i]), mod_q(mldsa_mont_reduce(t.c[i]))) << i;
    }
    MLDSA_POLY want = schoolbook(a, b), got = ntt_product(a, b);
    for (size_t i = 0; i < MLDSA_N; i++) ASSERT_EQ(want.c[i], mod_q(got.c[i])) << i;
    // The matrix row product: one reduction of the sum equals the sum of the products.
    MLDSA_POLY row[2] = {a, b}, vec[2] = {b, a};
    for (auto* p : {&row[0], &row[1], &vec[0], &vec[1]}) mldsa_forward_ntt(p);
    MLDSA_POLY dot;
    mldsa_matrix_mul(&dot, row, vec, 2);
    mldsa_inverse_ntt(&dot);
    for (size_t i = 0; i < MLDSA_N; i++) ASSERT_EQ(mod_q(2 * want.c[i]), mod_q(dot.c[i])) << i;
  }
  // X times X^255 is -1.
  MLDSA_POLY x = {}, x255 = {};
  x.c[1] = 1;
  x255.c[255] = 1;
  MLDSA_POLY p = ntt_product(x, x255);
  EXPECT_EQ(kQ - 1, mod_q(p.c[0]));
  for (size_t i = 1; i < MLDSA_N; i++) EXPECT_EQ(0, mod_q(p.c[i])) << i;
}

TEST(MldsaEncodings, FieldEdges) {
  struct Decoding {
    const char* what;
    uint8_t fill;
    unsigned bits;
    int32_t offset, every;
  };
  // With a non-zero offset the coefficient is offset minus field: three one bits give 2 - 7 = -5,
  // outside the eta range, so unpacking does no range check. Offset 0 returns the field unchanged,
  // 1023 for ten one bits.
  for (const Decoding& d :
       {Decoding{"eta 2 of 0xFF", 0xff, 3, 2, -5}, Decoding{"eta 4 of 0xFF", 0xff, 4, 4, -11},
        Decoding{"t0 of zeros", 0x00, 13, 4096, 4096},
        Decoding{"z 2^17 of zeros", 0x00, 18, 1 << 17, 131072},
        Decoding{"z 2^17 of 0xFF", 0xff, 18, 1 << 17, -131071},
        Decoding{"z 2^19 of 0xFF", 0xff, 20, 1 << 19, -524287},
        Decoding{"t1 of 0xFF", 0xff, 10, 0, 1023}}) {
    // 256 fields of d.bits bits take 32 * d.bits bytes.
    std::vector<uint8_t> in(32 * d.bits, d.fill);
    MLDSA_POLY p;
    mldsa_unpack(&p, in.data(), d.bits, d.offset);
    for (int32_t c : p.c) ASSERT_EQ(d.every, c) << d.what;
  }
  // Every z in (-gamma1, gamma1] survives encoding and decoding; coefficient i at bit 18 i.
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int32_t> z(-(1 << 17) + 1, 1 << 17);
  MLDSA_POLY p, back;
  for (int32_t& c : p.c) c = z(rng);
  // Both ends of the range are set by hand since random draws may miss them. They encode as field
  // 0 and as the all-ones field 2^18 - 1.
  p.c[0] = 1 << 17;
  p.c[1] = -(1 << 17) + 1;
  uint8_t bytes[576];
  mldsa_pack(bytes, &p, 18, 1 << 17);
  mldsa_unpack(&back, bytes, 18, 1 << 17);
  EXPECT_EQ(0, std::memcmp(p.c, back.c, sizeof(p.c)));
  EXPECT_EQ(0, bytes[0]);  // field 2^17 - 2^17
  // w1 in six-bit fields: 1, 2, 3, 4 begin 0x81 0x30 0x10.
  MLDSA_POLY w1 = {};
  // Fields fill from the low bit: 1 + (2 << 6) + (3 << 12) + (4 << 18) = 0x103081, stored low byte
  // first.
  for (int i = 0; i < 4; i++) w1.c[i] = i + 1;
  uint8_t w1_bytes[192];
  mldsa_pack(w1_bytes, &w1, 6, 0);
  EXPECT_EQ(0x81, w1_bytes[0]);
  EXPECT_EQ(0x30, w1_bytes[1]);
  EXPECT_EQ(0x10, w1_bytes[2]);
  EXPECT_EQ(0, w1_bytes[3]);
}

TEST(MldsaEncodings, Hints) {
  const unsigned k = 4, omega = 80;
  MLDSA_POLY h[k] = {};
  // The 0xee fill makes a byte that the encoder fails to write show up as a mismatch.
  std::vector<uint8_t> out(omega + k, 0xee);
  mldsa_encode_hints(out.data(), h, k, omega);
  EXPECT_EQ(std::vector<uint8_t>(omega + k, 0), out);
  // Hints only in the last polynomial: the first k - 1 counters are 0.
  h[k - 1].c[3] = h[k - 1].c[200] = h[k - 1].c[255] = 1;
  mldsa_encode_hints(out.data(), h, k, omega);
  std::vector<uint8_t> want(omega + k, 0);
  want[0] = 3;
  want[1] = 200;
  want[2] = 255;
  // The omega index bytes are followed by k running totals, so the three hints of the last
  // polynomial appear only in the final counter.
  want[omega + k - 1] = 3;
  EXPECT_EQ(want, out);
  // back starts uninitialised, so the comparison also requires the decoder to write the zero
  // coefficients.
  MLDSA_POLY back[k];
  ASSERT_EQ(0, mldsa_decode_hints(back, out.data(), k, omega));
  EXPECT_EQ(0, std::memcmp(h, back, sizeof(h)));
  // Exactly omega hints fill every index byte.
  MLDSA_POLY full[k] = {};
  // Hints are dealt out in turn, giving each of the four polynomials indices 0 to 19 and running
  // totals of 20, 40, 60 and 80.
  for (unsigned i = 0; i < omega; i++) full[i % k].c[i / k] = 1;
  mldsa_encode_hints(out.data(), full, k, omega);
  EXPECT_EQ(omega, out[omega + k - 1]);
  ASSERT_EQ(0, mldsa_decode_hints(back, out.data(), k, omega));
  EXPECT_EQ(0, std::memcmp(full, back, sizeof(full)));
}

TEST(MldsaSampling, RejectionEdges) {
  // 23-bit candidates: q is rejected with or without the top bit, q - 1 is accepted.
  struct Candidate {
    uint8_t bytes[3];
    bool accepted;
  };
  // Bytes are read low first and bit 23 is dropped: 01 e0 7f is 0x7fe001 = q, and 01 e0 ff gives
  // the same candidate.
  for (const Candidate& c :
       {Candidate{{0x01, 0xe0, 0x7f}, false}, Candidate{{0x01, 0xe0, 0xff}, false},
        Candidate{{0x00, 0xe0, 0x7f}, true}, Candidate{{0x00, 0xe0, 0xff}, true},
        Candidate{{0xff, 0xff, 0xff}, false}}) {
    MLDSA_POLY p = {};
    size_t n = mldsa_rej_ntt_from(&p, 0, c.bytes, 3);
    EXPECT_EQ(c.accepted ? 1u : 0u, n);
    if (c.accepted) {
      EXPECT_EQ(MLDSA_Q - 1, p.c[0]);
    }
  }
  // Eta candidates: 0xFF gives nothing; 0xEE gives -2 twice for eta 2 and nothing for eta 4.
  struct Eta {
    uint8_t byte;
    unsigned eta;
    std::vector<int32_t> coefficients;
  };
  // The low nibble comes first. For eta 2 a nibble below 15 gives 2 - (nibble mod 5), so 0x4a
  // yields 2 and -2; for eta 4 a nibble up to 8 gives 4 - nibble, so 0x80 yields 4 and -4.
  for (const Eta& t : {Eta{0xff, 2, {}}, Eta{0xee, 2, {-2, -2}}, Eta{0xee, 4, {}},
                       Eta{0x80, 4, {4, -4}}, Eta{0x9f, 2, {-2}}, Eta{0x4a, 2, {2, -2}}}) {
    MLDSA_POLY p = {};
    size_t n = mldsa_rej_eta_from(&p, 0, &t.byte, 1, t.eta);
    EXPECT_EQ(t.coefficients, std::vector<int32_t>(p.c, p.c + n)) << int(t.byte) << " " << t.eta;
  }
  // A polynomial completed by a low nibble does not take the high one.
  MLDSA_POLY p = {};
  // Both nibbles are acceptable, but only one place is left. Taking the second would write past
  // the end of p.c and return MLDSA_N + 1.
  const uint8_t two = 0x00;
  EXPECT_EQ(MLDSA_N, mldsa_rej_eta_from(&p, MLDSA_N - 1, &two, 1, 2));
}

TEST(MldsaSampling, ChallengeAndLanes) {
  for (unsigned tau : {39u, 49u, 60u}) {
    for (uint8_t seed = 0; seed < 16; seed++) {
      std::vector<uint8_t> ctilde(64, seed);
      MLDSA_POLY c;
      // The integer division maps tau 39, 49 and 60 to lengths of 32, 48 and 64 bytes, the last
      // using the whole buffer.
      mldsa_sample_challenge(&c, ctilde.data(), 32 + (tau - 39) / 10 * 16, tau);
      unsigned nonzero = 0;
      for (int32_t x : c.c) {
        ASSERT_TRUE(x == 0 || x == 1 || x == -1);
        nonzero += x != 0;
      }
      EXPECT_EQ(tau, nonzero);
    }
  }
  // The four-lane sampler gives what the single-lane one gives for each seed.
  uint8_t seeds[4][34];
  for (unsigned lane = 0; lane < 4; lane++) {
    // The first bytes are 0, 41, 82 and 123, so the seeds differ and swapped lanes would be
    // noticed. The largest value, 156, fits a byte.
    for (unsigned i = 0; i < 34; i++) seeds[lane][i] = static_cast<uint8_t>(lane * 41 + i);
  }
  MLDSA_POLY four[4], one;
  MLDSA_POLY* outs[4] = {&four[0], &four[1], &four[2], &four[3]};
  mldsa_sample_ntt_poly_x4(outs, seeds);
  for (unsigned lane = 0; lane < 4; lane++) {
    mldsa_sample_ntt_poly(&one, seeds[lane]);
    EXPECT_EQ(0, std::memcmp(one.c, four[lane].c, sizeof(one.c))) << lane;
  }
}

}  // namespace
}  // namespace orv_lc
