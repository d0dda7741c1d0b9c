// ML-KEM (FIPS 203): the three parameter sets over one set of generic bodies.
//
// Every body takes the set's table and the arithmetic path. The dispatchers (the per-set names
// below) pick the path once per call, and every step of that call runs on it, so NTT-domain data
// in one coefficient order (standard on the portable path, the AVX2 order on the AVX2 path) never
// reaches routines of the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv_lc {

inline constexpr int MLKEM_Q = 3329;
inline constexpr size_t MLKEM_N = 256;
inline constexpr size_t MLKEM_SEED_BYTES = 64;
inline constexpr size_t MLKEM_MESSAGE_BYTES = 32;
inline constexpr size_t MLKEM_SHARED_SECRET_BYTES = 32;
inline constexpr size_t MLKEM_MAX_K = 4;

enum class MlkemPath { kPortable, kAvx2 };

// The table values of a parameter set (FIPS 203 tables 2 and 3).
struct MLKEM_PARAMS {
  unsigned k;
  unsigned eta1;
  unsigned eta2;
  unsigned du;
  unsigned dv;
  size_t ek_bytes;      // 384k + 32
  size_t dk_pke_bytes;  // 384k
  size_t dk_bytes;      // 768k + 96
  size_t ct_bytes;      // 32(du k + dv)
};

extern const MLKEM_PARAMS kMlkem512Params;
extern const MLKEM_PARAMS kMlkem768Params;
extern const MLKEM_PARAMS kMlkem1024Params;

// The path the dispatchers use for this call: AVX2 when the AVX2 bit (word 2, bit 5) is set.
MlkemPath mlkem_select_path();
// The path a body runs for a requested one: the AVX2 path only when the processor has AVX2 (a
// request for it elsewhere runs the portable path, which gives the same bytes).
MlkemPath mlkem_usable_path(MlkemPath requested);
// "avx2" or "portable": the path of the latest ML-KEM body on the calling thread (nullptr before
// the first), so a run under a capability override can confirm the path it took.
const char* mlkem_last_path();

// A polynomial: 256 signed 16-bit coefficients.
struct alignas(32) MLKEM_POLY {
  int16_t c[MLKEM_N];
};

// Polynomial arithmetic (portable forms).
void mlkem_forward_ntt(MLKEM_POLY* p);
void mlkem_inverse_ntt(MLKEM_POLY* p);
// cache[i] = b[2i + 1] * gamma_i mod q, |cache[i]| < q.
void mlkem_mult_cache(int16_t cache[128], const MLKEM_POLY* b);
// out = sum over j < k of a[j] o b[j] (NTT domain), times 2^-16.
void mlkem_ntt_dot(MLKEM_POLY* out, const MLKEM_POLY* a, const MLKEM_POLY* b,
                   const int16_t (*cache)[128], unsigned k);
// Every coefficient to [0, q), for any 16-bit input.
void mlkem_poly_canonical(MLKEM_POLY* p);
// Multiplies by 2^16 (Montgomery factor removal); results in (-q, q).
void mlkem_poly_mont_scale(MLKEM_POLY* p);
uint16_t mlkem_compress(uint16_t x, unsigned d);
uint16_t mlkem_decompress(uint16_t y, unsigned d);
// ByteEncode_d(Compress_d(p)) of a canonical polynomial into 32d bytes; the inverse.
void mlkem_compress_encode(uint8_t* out, const MLKEM_POLY* p, unsigned d);
void mlkem_decode_decompress(MLKEM_POLY* p, const uint8_t* in, unsigned d);
void mlkem_poly_encode12(uint8_t out[384], const MLKEM_POLY* p);
void mlkem_poly_decode12(MLKEM_POLY* p, const uint8_t in[384]);
// SamplePolyCBD_eta of 64 eta bytes, eta 2 or 3.
void mlkem_sample_cbd(MLKEM_POLY* p, const uint8_t* bytes, unsigned eta);

// Rejection sampling of 256 coefficients below q from a buffer of whole 3-byte groups; returns
// how many were stored (starting at *count).
size_t mlkem_sample_ntt_from(MLKEM_POLY* p, size_t count, const uint8_t* buf, size_t len);
// Four SampleNTT outputs (standard order) from four 34-byte seeds laid out one after another. The
// path picks the rejection sampler and the four-lane Keccak kernel; the output is the same.
void mlkem_sample_ntt_x4(MLKEM_POLY* out[4], const uint8_t seeds[4][34],
                         MlkemPath path = mlkem_select_path());
// The k x k matrix A (entry (i, j) from rho || j || i), or its transpose when `transposed`; on the
// AVX2 path every entry is left in the AVX2 order.
void mlkem_expand_matrix(MLKEM_POLY* a, const uint8_t rho[32], unsigned k, int transposed,
                         MlkemPath path = MlkemPath::kPortable);
// Four SHAKE256 outputs of one common length from four inputs of one common length; always 1.
int shake256_x4_oneshot(const uint8_t* in0, const uint8_t* in1, const uint8_t* in2,
                        const uint8_t* in3, size_t in_len, uint8_t* out0, uint8_t* out1,
                        uint8_t* out2, uint8_t* out3, size_t out_len,
                        MlkemPath path = mlkem_select_path());

// The generic bodies.
void mlkem_kpke_keygen(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ek, uint8_t* dk,
                       const uint8_t* seed);
void mlkem_kpke_encrypt(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ct,
                        const uint8_t message[32], const uint8_t* ek, const uint8_t coins[32]);
// 0 when every 12-bit field of t-hat is below q, else -1.
int mlkem_check_encapsulation_key(const MLKEM_PARAMS& set, const uint8_t* ek,
                                  MlkemPath path = mlkem_select_path());
// ML-KEM.KeyGen_internal(d, z) from the 64-byte seed d || z.
void mlkem_keygen_from_seed(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ek, uint8_t* dk,
                            const uint8_t seed[64]);
// False (outputs untouched) when no random bytes could be had (memory for the thread's generator).
bool mlkem_keypair_random(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ek, uint8_t* dk);
// 0, or -1 (outputs untouched) when ek fails the modulus check.
int mlkem_encaps_deterministic(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ct,
                               uint8_t* shared_secret, const uint8_t* ek, const uint8_t m[32]);
// As mlkem_encaps_deterministic with a random m; 1 (outputs untouched) when no random bytes could
// be had.
int mlkem_encaps(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ct, uint8_t* shared_secret,
                 const uint8_t* ek);
// 0 with the shared key (or the implicit-rejection key), or -1 (output untouched) when the hash
// stored in dk does not match its ek.
int mlkem_decaps(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* shared_secret, const uint8_t* ct,
                 const uint8_t* dk);

// Size-checked entry points: 0 on success, 1 when an output is NULL or its capacity too small
// (nothing written), else the body's result. Capacities are updated to the sizes written.
int mlkem_keygen_deterministic_checked(const MLKEM_PARAMS& set, uint8_t* ek, size_t* ek_len,
                                       uint8_t* dk, size_t* dk_len, const uint8_t seed[64]);
int mlkem_keygen_checked(const MLKEM_PARAMS& set, uint8_t* ek, size_t* ek_len, uint8_t* dk,
                         size_t* dk_len);
int mlkem_encaps_deterministic_checked(const MLKEM_PARAMS& set, uint8_t* ct, size_t* ct_len,
                                       uint8_t* ss, size_t* ss_len, const uint8_t* ek,
                                       const uint8_t m[32]);
int mlkem_encaps_checked(const MLKEM_PARAMS& set, uint8_t* ct, size_t* ct_len, uint8_t* ss,
                         size_t* ss_len, const uint8_t* ek);
int mlkem_decaps_checked(const MLKEM_PARAMS& set, uint8_t* ss, size_t* ss_len, const uint8_t* ct,
                         const uint8_t* dk);

}  // namespace orv_lc
