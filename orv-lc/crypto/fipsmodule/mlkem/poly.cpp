// ML-KEM polynomial arithmetic, compression, encodings and sampling (portable forms).
#include <cstring>

#include "fipsmodule/mlkem/avx2/internal.hpp"
#include "fipsmodule/mlkem/internal.hpp"
#include "internal/mem.hpp"
#include "orv_lc/sha3.h"

namespace orv_lc {

namespace {

// Does the arithmetic on degree-256 ML-KEM polynomials modulo 3329, turns them into bytes and
// back, and draws them from hash output. Products go through mlkem_forward_ntt, mlkem_mult_cache
// and mlkem_ntt_dot; the dot product leaves a factor 2^-16, which either mlkem_inverse_ntt or
// mlkem_poly_mont_scale cancels. Coefficients are signed and loosely reduced in between, so
// mlkem_poly_canonical has to run before compression or encoding. The samplers expand SHAKE
// output, four streams at a time where possible, and the path argument selects the AVX2 or the
// portable kernels.
constexpr int32_t kMlkemQinv = -3327;  // q^-1 mod 2^16, signed

// Reverses the low seven bits of i, so 1 becomes 64 and 3 becomes 96. The table is stored in this
// order so that the transforms can walk it linearly.
constexpr unsigned mlkem_bitrev7(unsigned i) {
  unsigned r = 0;
  for (unsigned b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// Maps a residue to -1664..1664: 1664 stays, 1665 becomes -1664. Small magnitudes keep the
// products in the transforms within the range of mlkem_mont_reduce.
constexpr int16_t mlkem_centered(uint32_t x) {
  int32_t v = static_cast<int32_t>(x % MLKEM_Q);
  return static_cast<int16_t>(v > MLKEM_Q / 2 ? v - MLKEM_Q : v);
}

constexpr uint32_t mlkem_pow17(unsigned e) {
  uint32_t r = 1;
  for (unsigned i = 0; i < e; i++) r = r * 17 % MLKEM_Q;
  return r;
}

// zeta^BitRev7(i) * 2^16 mod q, signed representatives.
struct MlkemZetaTable {
  // The forward transform reads entries 1 to 127 upwards and the inverse reads them downwards;
  // neither reads entry 0. The factor 2^16 cancels the 2^-16 of mlkem_mont_mul, so multiplying by
  // an entry gives a plain product with the root.
  int16_t zetas[128];
  int16_t gammas[128];  // zeta^(2 BitRev7(i) + 1) * 2^16 mod q
  constexpr MlkemZetaTable() : zetas(), gammas() {
    for (unsigned i = 0; i < 128; i++) {
      // The power is already below q, so the product with 65536 stays under 2^28 and cannot wrap
      // in 32 bits.
      zetas[i] = mlkem_centered(mlkem_pow17(mlkem_bitrev7(i)) * 65536u % MLKEM_Q);
      gammas[i] = mlkem_centered(mlkem_pow17(2 * mlkem_bitrev7(i) + 1) * 65536u % MLKEM_Q);
    }
  }
};
constexpr MlkemZetaTable kMlkemZetas;
// Compile-time spot check of the table. For entry 0, 17 * 65536 mod 3329 = 2226, which centres to
// -1103. Entry 1 is its negation because 17^128 is -1 mod q.
static_assert(kMlkemZetas.gammas[0] == -1103 && kMlkemZetas.gammas[1] == 1103 &&
              kMlkemZetas.gammas[2] == 430 && kMlkemZetas.gammas[4] == 555 &&
              kMlkemZetas.gammas[6] == 843);

// Returns a * 2^-16 mod q. t is chosen so that t * q has the same low 16 bits as a; the difference
// is then a multiple of 2^16 and the shift is exact. For a = 1, t is -3327 and the result is
// 11075584 >> 16 = 169, the inverse of 2^16. The result lies strictly between -q and q when |a| is
// below q * 2^15.
inline int16_t mlkem_mont_reduce(int32_t a) {
  int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * kMlkemQinv);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * MLKEM_Q) >> 16);
}
inline int16_t mlkem_mont_mul(int16_t a, int16_t b) {
  return mlkem_mont_reduce(static_cast<int32_t>(a) * b);
}
// Subtracts the nearest multiple of q, using 20159, which is 2^26 / q rounded. The result lies in
// -1664..1664: for 5000, t is 2 and the result is -1658.
inline int16_t mlkem_barrett(int16_t a) {
  int32_t t = (static_cast<int32_t>(a) * 20159 + (1 << 25)) >> 26;
  return static_cast<int16_t>(a - t * MLKEM_Q);
}

}  // namespace

// Transforms in place and stops at len 2, since q has 256th but no 512th roots of unity. The
// result is 128 polynomials of degree one, in bit-reversed order, which mlkem_ntt_dot multiplies
// pairwise.
void mlkem_forward_ntt(MLKEM_POLY* p) {
  int16_t* r = p->c;
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      int16_t zeta = kMlkemZetas.zetas[k++];
      for (unsigned j = start; j < start + len; j++) {
        int16_t t = mlkem_mont_mul(zeta, r[j + len]);
        // Sums are not reduced here. Each of the seven layers adds less than q in magnitude, so
        // inputs below q end below 8q = 26632, which still fits int16_t. Larger inputs could
        // overflow.
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
}

// Undoes the forward layers in reverse order. On entry the sum or difference of two paired
// coefficients must fit in 16 bits, so magnitudes below 16384 are fine.
void mlkem_inverse_ntt(MLKEM_POLY* p) {
  int16_t* r = p->c;
  // The final mlkem_mont_mul by this value divides by 128, for the seven layers, and multiplies by
  // 2^16, which cancels the factor left by mlkem_ntt_dot. Used straight after mlkem_forward_ntt,
  // the result would therefore carry an extra 2^16.
  constexpr int16_t kScale = 1441;  // 2^32 / 128 mod q
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < 256; start += 2 * len) {
      int16_t zeta = kMlkemZetas.zetas[k--];
      for (unsigned j = start; j < start + len; j++) {
        int16_t t = r[j];
        // The sum needs reducing at each layer, because a coefficient that stays on this side
        // could otherwise double seven times and overflow. The other half is reduced by its
        // multiplication.
        r[j] = mlkem_barrett(static_cast<int16_t>(t + r[j + len]));
        // The difference is taken as upper minus lower because the table is read backwards: the
        // inverse of a root is the negative of the root found there, and the swapped order absorbs
        // that sign.
        r[j + len] = mlkem_mont_mul(zeta, static_cast<int16_t>(r[j + len] - t));
      }
    }
  }
  for (unsigned j = 0; j < 256; j++) r[j] = mlkem_mont_mul(r[j], kScale);
}

// Precomputes b1 * gamma for each degree-one factor. It depends on b alone, so one cache serves
// every product with the same b, for example all rows of a matrix.
void mlkem_mult_cache(int16_t cache[128], const MLKEM_POLY* b) {
  for (unsigned i = 0; i < 128; i++)
    cache[i] = mlkem_mont_mul(b->c[2 * i + 1], kMlkemZetas.gammas[i]);
}

// Sums k products of a[j] and b[j], each pair multiplied modulo X^2 - gamma. cache[j] must come
// from mlkem_mult_cache on this same b[j].
void mlkem_ntt_dot(MLKEM_POLY* out, const MLKEM_POLY* a, const MLKEM_POLY* b,
                   const int16_t (*cache)[128], unsigned k) {
  for (unsigned i = 0; i < 128; i++) {
    // Products accumulate in 32 bits and are reduced once at the end. With a below q and b below
    // 8q in magnitude, k = 4 gives at most 8 * 3329 * 26632 = 709263424, which leaves room for the
    // subtraction in mlkem_mont_reduce.
    int32_t r0 = 0;
    int32_t r1 = 0;
    for (unsigned j = 0; j < k; j++) {
      int32_t a0 = a[j].c[2 * i], a1 = a[j].c[2 * i + 1];
      int32_t b0 = b[j].c[2 * i], b1 = b[j].c[2 * i + 1];
      r0 += a0 * b0 + a1 * cache[j][i];
      r1 += a0 * b1 + a1 * b0;
    }
    out->c[2 * i] = mlkem_mont_reduce(r0);
    out->c[2 * i + 1] = mlkem_mont_reduce(r1);
  }
}

// Brings each coefficient to 0..3328, the form that the compression and 12-bit encoding expect.
void mlkem_poly_canonical(MLKEM_POLY* p) {
  for (unsigned i = 0; i < MLKEM_N; i++) {
    int16_t r = mlkem_barrett(p->c[i]);
    // The arithmetic shift gives all ones for a negative value and zero otherwise, so q is added
    // without a branch: -1 becomes 3328.
    r = static_cast<int16_t>(r + ((r >> 15) & MLKEM_Q));
    p->c[i] = r;
  }
}

void mlkem_poly_mont_scale(MLKEM_POLY* p) {
  // 1353 is 2^32 mod q, so after the Montgomery reduction each coefficient is multiplied by 2^16.
  // This cancels the factor from mlkem_ntt_dot when the result stays in the transformed domain.
  for (unsigned i = 0; i < MLKEM_N; i++) p->c[i] = mlkem_mont_mul(p->c[i], 1353);
}

// x must be in 0..q-1. With d up to 11 the numerator is at most 6817408, inside the stated bound.
uint16_t mlkem_compress(uint16_t x, unsigned d) {
  // round(2^d x / q) mod 2^d; the quotient by q as a product (exact for numerators below 2^23).
  uint64_t n = (static_cast<uint64_t>(x) << d) + MLKEM_Q / 2;
  uint64_t quotient = (n * 10321340u) >> 35;
  // The mask handles rounding up to 2^d: for d = 4, x = 3328 gives 54912 / 3329 = 16, which wraps
  // to 0.
  return static_cast<uint16_t>(quotient & ((1u << d) - 1));
}

uint16_t mlkem_decompress(uint16_t y, unsigned d) {
  // Rounds y * q / 2^d with halves going up; for d = 1 a set bit becomes 3330 >> 1 = 1665. d must
  // be at least 1, or the rounding shift is negative.
  return static_cast<uint16_t>((static_cast<uint32_t>(y) * MLKEM_Q + (1u << (d - 1))) >> d);
}

namespace {

// Compress_d of a whole polynomial element by element first (a loop the compiler vectorises), then
// eight d-bit values to d bytes per group, low bits first; with d known every shift is a constant.
template <unsigned D>
void mlkem_compress_encode_d(uint8_t* out, const MLKEM_POLY* p) {
  uint16_t t[MLKEM_N];
  for (unsigned i = 0; i < MLKEM_N; i++) {
    // The cast to unsigned assumes a canonical coefficient; a negative one would turn into a large
    // value and compress wrongly.
    uint32_t n = (static_cast<uint32_t>(static_cast<uint16_t>(p->c[i])) << D) + MLKEM_Q / 2;
    t[i] = static_cast<uint16_t>(((static_cast<uint64_t>(n) * 10321340u) >> 35) & ((1u << D) - 1));
  }
  // Eight values of D bits fill exactly D bytes, so each group starts on a byte boundary with an
  // empty accumulator. The whole output is 32 * D bytes, 320 for D = 10.
  for (unsigned g = 0; g < MLKEM_N / 8; g++) {
    uint64_t acc = 0;
    unsigned bits = 0;
    uint8_t* o = out + D * g;
#pragma GCC unroll 8
    for (unsigned j = 0; j < 8; j++) {
      acc |= static_cast<uint64_t>(t[8 * g + j]) << bits;
      bits += D;
      while (bits >= 8) {
        *o++ = static_cast<uint8_t>(acc);
        acc >>= 8;
        bits -= 8;
      }
    }
  }
}

template <unsigned D>
void mlkem_decode_decompress_d(MLKEM_POLY* p, const uint8_t* in) {
  uint16_t t[MLKEM_N];
  for (unsigned g = 0; g < MLKEM_N / 8; g++) {
    uint64_t acc = 0;
    unsigned bits = 0;
    const uint8_t* b = in + D * g;
#pragma GCC unroll 8
    for (unsigned j = 0; j < 8; j++) {
      // Bytes are fetched only when needed. For D = 11 the first value takes two bytes and leaves
      // 5 bits, and the eighth uses up the last bit, so nothing beyond 32 * D bytes is read.
      while (bits < D) {
        acc |= static_cast<uint64_t>(*b++) << bits;
        bits += 8;
      }
      t[8 * g + j] = static_cast<uint16_t>(acc & ((1u << D) - 1));
      acc >>= D;
      bits -= D;
    }
  }
  for (unsigned i = 0; i < MLKEM_N; i++) {
    p->c[i] = static_cast<int16_t>((static_cast<uint32_t>(t[i]) * MLKEM_Q + (1u << (D - 1))) >> D);
  }
}

// The bit-serial forms, for a width no parameter set uses.
void mlkem_compress_encode_any(uint8_t* out, const MLKEM_POLY* p, unsigned d) {
  // The accumulator runs through the whole polynomial here. At most 7 bits are pending before a
  // value is added, and 256 * d bits is a whole number of bytes, so none remain at the end.
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t o = 0;
  for (unsigned i = 0; i < MLKEM_N; i++) {
    acc |= static_cast<uint32_t>(mlkem_compress(static_cast<uint16_t>(p->c[i]), d)) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void mlkem_decode_decompress_any(MLKEM_POLY* p, const uint8_t* in, unsigned d) {
  uint32_t acc = 0;
  unsigned bits = 0;
  size_t o = 0;
  for (unsigned i = 0; i < MLKEM_N; i++) {
    while (bits < d) {
      acc |= static_cast<uint32_t>(in[o++]) << bits;
      bits += 8;
    }
    uint16_t y = static_cast<uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
    p->c[i] = static_cast<int16_t>(mlkem_decompress(y, d));
  }
}

}  // namespace

void mlkem_compress_encode(uint8_t* out, const MLKEM_POLY* p, unsigned d) {
  // The listed widths get constant shifts; other widths give the same byte layout through the
  // bit-serial form.
  switch (d) {
    case 1:
      return mlkem_compress_encode_d<1>(out, p);
    case 4:
      return mlkem_compress_encode_d<4>(out, p);
    case 5:
      return mlkem_compress_encode_d<5>(out, p);
    case 10:
      return mlkem_compress_encode_d<10>(out, p);
    case 11:
      return mlkem_compress_encode_d<11>(out, p);
    default:
      return mlkem_compress_encode_any(out, p, d);
  }
}

void mlkem_decode_decompress(MLKEM_POLY* p, const uint8_t* in, unsigned d) {
  switch (d) {
    case 1:
      return mlkem_decode_decompress_d<1>(p, in);
    case 4:
      return mlkem_decode_decompress_d<4>(p, in);
    case 5:
      return mlkem_decode_decompress_d<5>(p, in);
    case 10:
      return mlkem_decode_decompress_d<10>(p, in);
    case 11:
      return mlkem_decode_decompress_d<11>(p, in);
    default:
      return mlkem_decode_decompress_any(p, in, d);
  }
}

// Packs two 12-bit values into three bytes, low bits first: 0x123 and 0xABC become 23 C1 AB.
// Coefficients must be canonical, as higher bits of a would spill into b's nibble.
void mlkem_poly_encode12(uint8_t out[384], const MLKEM_POLY* p) {
  for (unsigned i = 0; i < 128; i++) {
    uint16_t a = static_cast<uint16_t>(p->c[2 * i]);
    uint16_t b = static_cast<uint16_t>(p->c[2 * i + 1]);
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | ((b & 0x0f) << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

// Values are not reduced or checked, so 0xFFF decodes to 4095. A caller that needs coefficients
// below q has to test for that itself.
void mlkem_poly_decode12(MLKEM_POLY* p, const uint8_t in[384]) {
  for (unsigned i = 0; i < 128; i++) {
    p->c[2 * i] = static_cast<int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    p->c[2 * i + 1] = static_cast<int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

// Each coefficient is the number of set bits in one group of eta bits minus that in the next. eta
// 2 consumes 128 bytes; any other value is handled as 3 and consumes 192.
void mlkem_sample_cbd(MLKEM_POLY* p, const uint8_t* bytes, unsigned eta) {
  if (eta == 2) {
    // Each byte holds two coefficients: the bit-pair sums of its low and of its high nibble.
    for (unsigned i = 0; i < 128; i++) {
      // Every two-bit field holds a count of 0 to 2, so no carry crosses fields. Byte 0x1B gives d
      // = 0x16, with fields 2, 1, 1, 0, hence coefficients 1 and 1.
      unsigned d = (bytes[i] & 0x55u) + ((bytes[i] >> 1) & 0x55u);
      p->c[2 * i] = static_cast<int16_t>(static_cast<int>(d & 3) - static_cast<int>((d >> 2) & 3));
      p->c[2 * i + 1] =
          static_cast<int16_t>(static_cast<int>((d >> 4) & 3) - static_cast<int>((d >> 6) & 3));
    }
  } else {
    for (unsigned i = 0; i < 64; i++) {
      uint32_t t = static_cast<uint32_t>(bytes[3 * i]) |
                   static_cast<uint32_t>(bytes[3 * i + 1]) << 8 |
                   static_cast<uint32_t>(bytes[3 * i + 2]) << 16;
      // The mask picks every third bit, so the three additions count the bits of each triple in
      // its own 3-bit field. Low bits 001111 give counts 3 and 1, hence coefficient 2.
      uint32_t d = (t & 0x249249) + ((t >> 1) & 0x249249) + ((t >> 2) & 0x249249);
      for (unsigned j = 0; j < 4; j++) {
        p->c[4 * i + j] = static_cast<int16_t>(static_cast<int>((d >> (6 * j)) & 7) -
                                               static_cast<int>((d >> (6 * j + 3)) & 7));
      }
    }
  }
}

// Reads 12-bit candidates, keeps those below q and returns the new count. Bytes FF 0F 10 give
// 4095, which is dropped, and 256, which is kept. With count already at 256 nothing is written.
size_t mlkem_sample_ntt_from(MLKEM_POLY* p, size_t count, const uint8_t* buf, size_t len) {
  for (size_t i = 0; i + 3 <= len && count < MLKEM_N; i += 3) {
    uint16_t d1 = static_cast<uint16_t>(buf[i] | ((buf[i + 1] & 0x0f) << 8));
    uint16_t d2 = static_cast<uint16_t>((buf[i + 1] >> 4) | (buf[i + 2] << 4));
    if (d1 < MLKEM_Q) p->c[count++] = static_cast<int16_t>(d1);
    // The count is tested again because d1 may just have filled the last slot.
    if (d2 < MLKEM_Q && count < MLKEM_N) p->c[count++] = static_cast<int16_t>(d2);
  }
  return count;
}

namespace {

KeccakX4Kernel mlkem_keccak_kernel(MlkemPath path) {
  return mlkem_usable_path(path) == MlkemPath::kAvx2 ? KeccakX4Kernel::kAvx2
                                                     : KeccakX4Kernel::kScalar;
}

// SampleNTT from no coefficients over a buffer that stays readable 4 bytes past `len`.
size_t mlkem_sample_fresh(MlkemPath path, MLKEM_POLY* p, const uint8_t* buf, size_t len) {
  // The AVX2 sampler takes no starting count, so it can only fill from coefficient 0. The path is
  // used as given; callers resolve it with mlkem_usable_path first.
  if (path == MlkemPath::kAvx2) {
    return mlkem_avx2_reject_sample(p->c, buf, len, mlkem_reject_shuffle_table);
  }
  return mlkem_sample_ntt_from(p, 0, buf, len);
}

}  // namespace

// Hashes four inputs of one common length into four outputs of one common length.
int shake256_x4_oneshot(const uint8_t* in0, const uint8_t* in1, const uint8_t* in2,
                        const uint8_t* in3, size_t in_len, uint8_t* out0, uint8_t* out1,
                        uint8_t* out2, uint8_t* out3, size_t out_len, MlkemPath path) {
  const KeccakX4Kernel kernel = mlkem_keccak_kernel(path);
  KECCAK1600_CTX_X4 ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  keccak1600_absorb_once_x4_on(kernel, &ctx, in0, in1, in2, in3, in_len, SHAKE256_BLOCKSIZE, 0x1f);
  uint8_t* outs[4] = {out0, out1, out2, out3};
  // Whole blocks go straight to the outputs. For 200 bytes at the 136-byte rate that is one block,
  // and the other 64 come from the tail buffer.
  size_t whole = out_len / SHAKE256_BLOCKSIZE;
  if (whole > 0) {
    keccak1600_squeeze_blocks_x4_on(kernel, &ctx, out0, out1, out2, out3, whole,
                                    SHAKE256_BLOCKSIZE);
  }
  size_t rest = out_len - whole * SHAKE256_BLOCKSIZE;
  if (rest > 0) {
    // A squeeze writes full blocks, so the last partial one goes through this buffer to avoid
    // writing past the outputs.
    uint8_t tail[4][SHAKE256_BLOCKSIZE];
    keccak1600_squeeze_blocks_x4_on(kernel, &ctx, tail[0], tail[1], tail[2], tail[3], 1,
                                    SHAKE256_BLOCKSIZE);
    for (unsigned l = 0; l < 4; l++)
      std::memcpy(outs[l] + whole * SHAKE256_BLOCKSIZE, tail[l], rest);
    mem_wipe(tail, sizeof(tail));
  }
  mem_wipe(&ctx, sizeof(ctx));
  return 1;
}

// Fills four polynomials from four 34-byte seeds in lockstep; a lane that needs more data makes
// all four squeeze again.
void mlkem_sample_ntt_x4(MLKEM_POLY* out[4], const uint8_t seeds[4][34], MlkemPath path) {
  path = mlkem_usable_path(path);
  const KeccakX4Kernel kernel = mlkem_keccak_kernel(path);
  KECCAK1600_CTX_X4 ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  keccak1600_absorb_once_x4_on(kernel, &ctx, seeds[0], seeds[1], seeds[2], seeds[3], 34,
                               SHAKE128_BLOCKSIZE, 0x1f);
  // Three blocks of data; the AVX2 sampler reads up to 4 bytes past them.
  constexpr size_t kData = 3 * SHAKE128_BLOCKSIZE;
  uint8_t buf[4][kData + 8] = {};
  keccak1600_squeeze_blocks_x4_on(kernel, &ctx, buf[0], buf[1], buf[2], buf[3], 3,
                                  SHAKE128_BLOCKSIZE);
  size_t count[4];
  for (unsigned l = 0; l < 4; l++) count[l] = mlkem_sample_fresh(path, out[l], buf[l], kData);
  // Three blocks hold 336 candidates, of which about 273 pass on average, so this loop seldom
  // runs. A block is 168 bytes, a multiple of 3, so no candidate straddles two squeezes.
  while (count[0] < MLKEM_N || count[1] < MLKEM_N || count[2] < MLKEM_N || count[3] < MLKEM_N) {
    keccak1600_squeeze_blocks_x4_on(kernel, &ctx, buf[0], buf[1], buf[2], buf[3], 1,
                                    SHAKE128_BLOCKSIZE);
    for (unsigned l = 0; l < 4; l++) {
      // A full lane passes through mlkem_sample_ntt_from unchanged, while a partly filled one has
      // to continue from its count.
      count[l] = count[l] == 0
                     ? mlkem_sample_fresh(path, out[l], buf[l], SHAKE128_BLOCKSIZE)
                     : mlkem_sample_ntt_from(out[l], count[l], buf[l], SHAKE128_BLOCKSIZE);
    }
  }
}

namespace {

// One-lane counterpart of mlkem_sample_ntt_x4; the same seed must give the same polynomial. Here
// path selects only the sampler, not the Keccak code.
void mlkem_sample_ntt_single(MLKEM_POLY* out, const uint8_t seed[34], MlkemPath path) {
  KECCAK1600_CTX ctx;
  shake_ctx_init(&ctx, SHAKE128_BLOCKSIZE);
  sha3_ctx_absorb(&ctx, seed, 34);
  constexpr size_t kData = 3 * SHAKE128_BLOCKSIZE;
  uint8_t buf[kData + 8] = {};
  sha3_ctx_squeeze(buf, &ctx, kData);
  size_t count = mlkem_sample_fresh(path, out, buf, kData);
  while (count < MLKEM_N) {
    sha3_ctx_squeeze(buf, &ctx, SHAKE128_BLOCKSIZE);
    count = count == 0 ? mlkem_sample_fresh(path, out, buf, SHAKE128_BLOCKSIZE)
                       : mlkem_sample_ntt_from(out, count, buf, SHAKE128_BLOCKSIZE);
  }
  mem_wipe(buf, sizeof(buf));
}

}  // namespace

// Fills a with k * k polynomials in row order, each depending only on rho and its two indices.
void mlkem_expand_matrix(MLKEM_POLY* a, const uint8_t rho[32], unsigned k, int transposed,
                         MlkemPath path) {
  path = mlkem_usable_path(path);
  unsigned entries = k * k;
  unsigned e = 0;
  uint8_t seeds[4][34];
  // Entries go in fours and the rest singly: k = 3 makes two batches and one single, while k = 2
  // and k = 4 leave no rest.
  for (; e + 4 <= entries; e += 4) {
    MLKEM_POLY* outs[4];
    for (unsigned l = 0; l < 4; l++) {
      unsigned i = (e + l) / k, j = (e + l) % k;
      std::memcpy(seeds[l], rho, 32);
      // The column index comes first, as the standard defines; swapping the two yields the
      // transposed matrix. For k = 3, entry 5 is row 1, column 2, with suffix 2, 1, or 1, 2 when
      // transposed.
      seeds[l][32] = static_cast<uint8_t>(transposed ? i : j);
      seeds[l][33] = static_cast<uint8_t>(transposed ? j : i);
      outs[l] = &a[e + l];
    }
    mlkem_sample_ntt_x4(outs, seeds, path);
  }
  for (; e < entries; e++) {
    unsigned i = e / k, j = e % k;
    std::memcpy(seeds[0], rho, 32);
    seeds[0][32] = static_cast<uint8_t>(transposed ? i : j);
    seeds[0][33] = static_cast<uint8_t>(transposed ? j : i);
    mlkem_sample_ntt_single(&a[e], seeds[0], path);
  }
  mem_wipe(seeds, sizeof(seeds));
  // Sampling yields the standard coefficient order, and the AVX2 arithmetic uses its own. The
  // reorder must run once per entry, after sampling, and the matrix then belongs with code of the
  // same path.
  if (path == MlkemPath::kAvx2) {
    for (e = 0; e < entries; e++) mlkem_avx2_reorder_from_standard(&a[e]);
  }
}

}  // namespace orv_lc
