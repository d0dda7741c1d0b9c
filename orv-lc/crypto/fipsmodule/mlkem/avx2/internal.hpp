// ML-KEM arithmetic on AVX2: transforms, base multiplication, reductions, 12-bit codecs and the
// rejection sampler.
//
// NTT-domain polynomials on this path are held in the AVX2 coefficient order: within each half h
// (standard indices 128h to 128h + 127), standard index 128h + 8r + c (r < 16, c < 8) sits at
// position 128h + 16c + r, so the two members of every pair share a lane of two adjacent vectors.
// Such data meets only the routines below. Callers test the AVX2 bit before every call; the
// routines themselves never test the processor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fipsmodule/mlkem/internal.hpp"

namespace orv_lc {

// The constant table every routine below that needs constants takes as its last argument
// (768 entries; the field offsets are those of the kMlkemAvx2* constants).
extern const int16_t (&mlkem_avx2_constants)[768];  // 32-byte aligned
// Entry m (an 8-bit mask of accepted 16-bit lanes) is the byte shuffle that packs those lanes to
// the front in increasing order, 0xFF behind them.
extern const uint8_t (&mlkem_reject_shuffle_table)[256][16];

inline constexpr size_t kMlkemAvx2Modulus = 0;
inline constexpr size_t kMlkemAvx2Qinv = 16;
inline constexpr size_t kMlkemAvx2Barrett = 32;
inline constexpr size_t kMlkemAvx2InvScaleLow = 48;
inline constexpr size_t kMlkemAvx2InvScale = 64;
inline constexpr size_t kMlkemAvx2MontLow = 80;
inline constexpr size_t kMlkemAvx2Mont = 96;
inline constexpr size_t kMlkemAvx2Mask12 = 112;
inline constexpr size_t kMlkemAvx2LaneReverse = 128;
inline constexpr size_t kMlkemAvx2Reverse32 = 144;
inline constexpr size_t kMlkemAvx2TransformZetas = 160;  // header 16, then two sections of 224
inline constexpr size_t kMlkemAvx2Unused32 = 624;
inline constexpr size_t kMlkemAvx2PairZetas = 640;
inline constexpr size_t kMlkemAvx2PairZetasLow = 704;

// Forward NTT: standard order in (every |x| < q), AVX2 order out, values equal to the portable
// transform's, every |x| <= 16184.
void mlkem_avx2_forward_ntt(MLKEM_POLY* p, const int16_t* table);
// Inverse NTT: AVX2 order in (any values), standard order out, congruent to 2^16 NTT^-1(x),
// every |x| <= 14935.
void mlkem_avx2_inverse_ntt(MLKEM_POLY* p, const int16_t* table);
// The multiplication cache of an NTT-domain polynomial in AVX2 order (its own layout and signs).
void mlkem_avx2_fill_mul_cache(int16_t cache[128], const MLKEM_POLY* b, const int16_t* table);
// out = 2^-16 sum over i of a[i] o b[i] (congruence only, not reduced); a below 4096.
void mlkem_avx2_inner_product_k2(MLKEM_POLY* out, const MLKEM_POLY* a, const MLKEM_POLY* b,
                                 const int16_t (*cache)[128], const int16_t* table);
void mlkem_avx2_inner_product_k3(MLKEM_POLY* out, const MLKEM_POLY* a, const MLKEM_POLY* b,
                                 const int16_t (*cache)[128], const int16_t* table);
void mlkem_avx2_inner_product_k4(MLKEM_POLY* out, const MLKEM_POLY* a, const MLKEM_POLY* b,
                                 const int16_t (*cache)[128], const int16_t* table);

// Every coefficient to its canonical representative in [0, q); order kept.
void mlkem_avx2_barrett_reduce(MLKEM_POLY* p, const int16_t* table);
// Every coefficient x to M(x 1353), congruent to x 2^16, |result| <= 2341; order kept.
void mlkem_avx2_to_montgomery(MLKEM_POLY* p, const int16_t* table);
// An NTT-domain polynomial in standard order rearranged into AVX2 order.
void mlkem_avx2_reorder_from_standard(MLKEM_POLY* p);
// ByteDecode_12 into AVX2 order (values 0 to 4095, not reduced) and ByteEncode_12 from it
// (coefficients must lie in [0, 4096)).
void mlkem_avx2_decode12(MLKEM_POLY* p, const uint8_t in[384], const int16_t* table);
void mlkem_avx2_encode12(uint8_t out[384], const MLKEM_POLY* p, const int16_t* table);
// SampleNTT's rejection loop from no coefficients over `len` bytes (a positive multiple of 12);
// returns the count written (0 to 256). Reads 4 bytes past `len`, which never affect the result.
size_t mlkem_avx2_reject_sample(int16_t out[256], const uint8_t* buf, size_t len,
                                const uint8_t (*shuffle)[16]);

}  // namespace orv_lc
