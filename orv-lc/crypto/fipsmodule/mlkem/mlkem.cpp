// ML-KEM key generation, encapsulation and decapsulation, generic over the parameter set.
#include <cstring>

#include "fipsmodule/bn/valgrind_ct.hpp"
#include "fipsmodule/mlkem/avx2/internal.hpp"
#include "fipsmodule/mlkem/internal.hpp"
#include "fipsmodule/sha/cpu_bits.hpp"
#include "internal/mem.hpp"
#include "orv_lc/rand.h"
#include "orv_lc/sha3.h"

namespace orv_lc {

// Builds ML-KEM from an inner encryption scheme, K-PKE, plus hashing. The checked entry points
// test buffers and capacities, pick a path and call the bodies, which draw any random bytes and do
// the hashing around mlkem_kpke_keygen and mlkem_kpke_encrypt. Decapsulation decrypts, encrypts
// the result again and compares ciphertexts, so encryption must be a pure function of message, key
// and coins. The K-PKE bodies, the key check and decapsulation settle the path on entry and pass
// it to each mlkem_path_ helper, because transformed data and multiplication caches are laid out
// for one path. The only state kept between calls is the thread's last path name.
const MLKEM_PARAMS kMlkem512Params = {2, 3, 2, 10, 4, 800, 768, 1632, 768};
// The sizes follow from k, du and dv. Here k = 3, du = 10, dv = 4 give ek 384*3 + 32 = 1184, the
// K-PKE key 384*3 = 1152, dk 768*3 + 96 = 2400 and the ciphertext 32*(10*3 + 4) = 1088. A changed
// field needs its sizes changed with it, since the offsets below are computed from both.
const MLKEM_PARAMS kMlkem768Params = {3, 2, 2, 10, 4, 1184, 1152, 2400, 1088};
const MLKEM_PARAMS kMlkem1024Params = {4, 2, 2, 11, 5, 1568, 1536, 3168, 1568};

MlkemPath mlkem_select_path() { return cap_avx2() ? MlkemPath::kAvx2 : MlkemPath::kPortable; }

// A portable request is kept even where AVX2 is present; only an AVX2 request depends on the
// capability bit. Resolving an already resolved path gives the same answer, so nested bodies may
// do it again.
MlkemPath mlkem_usable_path(MlkemPath requested) {
  return requested == MlkemPath::kAvx2 && cap_avx2() ? MlkemPath::kAvx2 : MlkemPath::kPortable;
}

namespace {

// Holds nullptr or the address of a string literal, so a pointer handed out earlier stays valid
// after later calls.
thread_local const char* t_mlkem_last_path = nullptr;

// Takes the usable path for a body and records it for mlkem_last_path.
MlkemPath mlkem_enter(MlkemPath requested) {
  MlkemPath path = mlkem_usable_path(requested);
  t_mlkem_last_path = path == MlkemPath::kAvx2 ? "avx2" : "portable";
  return path;
}

}  // namespace

const char* mlkem_last_path() { return t_mlkem_last_path; }

namespace {

// The steps that have an AVX2 routine, each on the path of the call.
void mlkem_path_forward_ntt(MlkemPath path, MLKEM_POLY* p) {
  if (path == MlkemPath::kAvx2) {
    mlkem_avx2_forward_ntt(p, mlkem_avx2_constants);
  } else {
    mlkem_forward_ntt(p);
  }
}

void mlkem_path_inverse_ntt(MlkemPath path, MLKEM_POLY* p) {
  if (path == MlkemPath::kAvx2) {
    mlkem_avx2_inverse_ntt(p, mlkem_avx2_constants);
  } else {
    mlkem_inverse_ntt(p);
  }
}

// The cache belongs to the second operand of mlkem_path_dot. Fill it after b has been forward
// transformed, on the same path, and refill it if b changes.
void mlkem_path_cache(MlkemPath path, int16_t cache[128], const MLKEM_POLY* b) {
  if (path == MlkemPath::kAvx2) {
    mlkem_avx2_fill_mul_cache(cache, b, mlkem_avx2_constants);
  } else {
    mlkem_mult_cache(cache, b);
  }
}

// The AVX2 routines are unrolled per k, and the last branch takes any k other than 2 or 3, so a
// set with a new k needs its own routine. The result carries a factor 2^-16 that the caller has to
// remove.
void mlkem_path_dot(MlkemPath path, MLKEM_POLY* out, const MLKEM_POLY* a, const MLKEM_POLY* b,
                    const int16_t (*cache)[128], unsigned k) {
  if (path != MlkemPath::kAvx2) {
    mlkem_ntt_dot(out, a, b, cache, k);
  } else if (k == 2) {
    mlkem_avx2_inner_product_k2(out, a, b, cache, mlkem_avx2_constants);
  } else if (k == 3) {
    mlkem_avx2_inner_product_k3(out, a, b, cache, mlkem_avx2_constants);
  } else {
    mlkem_avx2_inner_product_k4(out, a, b, cache, mlkem_avx2_constants);
  }
}

// Encoding needs coefficients in [0, q), so this runs after the last addition or subtraction and
// before any encode step.
void mlkem_path_canonical(MlkemPath path, MLKEM_POLY* p) {
  if (path == MlkemPath::kAvx2) {
    mlkem_avx2_barrett_reduce(p, mlkem_avx2_constants);
  } else {
    mlkem_poly_canonical(p);
  }
}

void mlkem_path_mont_scale(MlkemPath path, MLKEM_POLY* p) {
  if (path == MlkemPath::kAvx2) {
    mlkem_avx2_to_montgomery(p, mlkem_avx2_constants);
  } else {
    mlkem_poly_mont_scale(p);
  }
}

void mlkem_path_encode12(MlkemPath path, uint8_t out[384], const MLKEM_POLY* p) {
  if (path == MlkemPath::kAvx2) {
    mlkem_avx2_encode12(out, p, mlkem_avx2_constants);
  } else {
    mlkem_poly_encode12(out, p);
  }
}

void mlkem_path_decode12(MlkemPath path, MLKEM_POLY* p, const uint8_t in[384]) {
  if (path == MlkemPath::kAvx2) {
    mlkem_avx2_decode12(p, in, mlkem_avx2_constants);
  } else {
    mlkem_poly_decode12(p, in);
  }
}

// 64 * eta bytes for the largest eta in the parameter tables, the eta1 = 3 of the k = 2 set.
constexpr size_t kMlkemMaxNoiseBytes = 64 * 3;

// PRF_eta(seed, nonce) for `count` polynomials, four lanes per Keccak pass; a lone polynomial
// takes a single SHAKE256, and a short batch fills its spare lanes with nonce 0xFF.
void mlkem_sample_noise(MlkemPath path, MLKEM_POLY* const* polys, const unsigned* etas,
                        const uint8_t* nonces, unsigned count, const uint8_t seed[32]) {
  uint8_t in[4][33];
  alignas(32) uint8_t out[4][kMlkemMaxNoiseBytes];
  for (unsigned first = 0; first < count; first += 4) {
    // For count = 5 the first pass takes four polynomials and the second has n = 1, which goes
    // through the single SHAKE256 below.
    unsigned n = count - first < 4 ? count - first : 4;
    if (n == 1) {
      std::memcpy(in[0], seed, 32);
      in[0][32] = nonces[first];
      shake256_oneshot(in[0], 33, out[0], 64 * etas[first]);
      mlkem_sample_cbd(polys[first], out[0], etas[first]);
      continue;
    }
    size_t out_len = 0;
    for (unsigned l = 0; l < 4; l++) {
      std::memcpy(in[l], seed, 32);
      // Real nonces go no higher than 2k = 8, so 0xff cannot repeat one. The spare lanes' output
      // is never sampled.
      in[l][32] = l < n ? nonces[first + l] : 0xff;
      // All lanes share one output length, so the longest wins. With etas 3, 3, 2, 2 each lane
      // yields 192 bytes and the eta 2 lanes use their first 128; SHAKE output is a prefix of any
      // longer output, so the extra bytes change nothing.
      if (l < n && 64 * etas[first + l] > out_len) out_len = 64 * etas[first + l];
    }
    shake256_x4_oneshot(in[0], in[1], in[2], in[3], 33, out[0], out[1], out[2], out[3], out_len,
                        path);
    for (unsigned l = 0; l < n; l++) mlkem_sample_cbd(polys[first + l], out[l], etas[first + l]);
  }
  mem_wipe(out, sizeof(out));
  mem_wipe(in, sizeof(in));
}

}  // namespace

void mlkem_kpke_keygen(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ek, uint8_t* dk,
                       const uint8_t* seed) {
  path = mlkem_enter(path);
  const unsigned k = set.k;
  uint8_t g_in[33];
  alignas(32) uint8_t g_out[64];
  std::memcpy(g_in, seed, 32);
  // Hashing k along with the seed makes the same 32 bytes give unrelated keys under different
  // parameter sets.
  g_in[32] = static_cast<uint8_t>(k);
  sha3_512_oneshot(g_in, sizeof(g_in), g_out);
  // rho is published in ek: the matrix sampling may branch on it.
  bn_declassify(g_out, 32);
  const uint8_t* rho = g_out;
  const uint8_t* sigma = g_out + 32;

  MLKEM_POLY a[MLKEM_MAX_K * MLKEM_MAX_K];
  MLKEM_POLY s[MLKEM_MAX_K], e[MLKEM_MAX_K], t[MLKEM_MAX_K];
  alignas(32) int16_t cache[MLKEM_MAX_K][128];
  mlkem_expand_matrix(a, rho, k, 0, path);

  MLKEM_POLY* polys[2 * MLKEM_MAX_K] = {};
  unsigned etas[2 * MLKEM_MAX_K] = {};
  uint8_t nonces[2 * MLKEM_MAX_K] = {};
  for (unsigned i = 0; i < k; i++) {
    polys[i] = &s[i];
    polys[k + i] = &e[i];
  }
  for (unsigned i = 0; i < 2 * k; i++) {
    etas[i] = set.eta1;
    nonces[i] = static_cast<uint8_t>(i);
  }
  // For k = 2, s and e fill the four lanes in one pass. For k = 3 or 4 each vector takes its own
  // pass, with one spare lane per pass when k = 3. Nonces run 0 to k-1 for s and k to 2k-1 for e,
  // whatever the batching.
  if (2 * k <= 4) {
    mlkem_sample_noise(path, polys, etas, nonces, 2 * k, sigma);
  } else {
    mlkem_sample_noise(path, polys, etas, nonces, k, sigma);
    mlkem_sample_noise(path, polys + k, etas + k, nonces + k, k, sigma);
  }

  for (unsigned i = 0; i < k; i++) {
    mlkem_path_forward_ntt(path, &s[i]);
    mlkem_path_forward_ntt(path, &e[i]);
  }
  // One cache per s[j] serves all k rows of the matrix product. It must be filled before the loop
  // below, which reduces s in place.
  for (unsigned j = 0; j < k; j++) mlkem_path_cache(path, cache[j], &s[j]);
  for (unsigned i = 0; i < k; i++) {
    mlkem_path_dot(path, &t[i], &a[i * k], s, cache, k);
    // The dot product left a factor 2^-16, while e carries none, so the factor is removed before
    // the two are added. The addition works lane by lane, so it holds in either coefficient order
    // as long as t and e share it.
    mlkem_path_mont_scale(path, &t[i]);
    for (unsigned c = 0; c < MLKEM_N; c++) t[i].c[c] = static_cast<int16_t>(t[i].c[c] + e[i].c[c]);
    mlkem_path_canonical(path, &t[i]);
    mlkem_path_canonical(path, &s[i]);
  }
  for (unsigned i = 0; i < k; i++) mlkem_path_encode12(path, dk + 384 * i, &s[i]);
  for (unsigned i = 0; i < k; i++) mlkem_path_encode12(path, ek + 384 * i, &t[i]);
  std::memcpy(ek + 384 * k, rho, 32);

  mem_wipe(g_out, sizeof(g_out));
  mem_wipe(g_in, sizeof(g_in));
  mem_wipe(a, sizeof(a));
  mem_wipe(e, sizeof(e));
  mem_wipe(s, sizeof(s));
  mem_wipe(cache, sizeof(cache));
}

void mlkem_kpke_encrypt(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ct,
                        const uint8_t message[32], const uint8_t* ek, const uint8_t coins[32]) {
  path = mlkem_enter(path);
  const unsigned k = set.k;
  MLKEM_POLY t[MLKEM_MAX_K];
  for (unsigned i = 0; i < k; i++) mlkem_path_decode12(path, &t[i], ek + 384 * i);
  uint8_t rho[32];
  std::memcpy(rho, ek + 384 * k, 32);

  MLKEM_POLY mu;
  for (unsigned i = 0; i < 32; i++) {
    for (unsigned j = 0; j < 8; j++) {
      // Turns a message bit into a mask without branching on the secret: bit 1 gives 0xffff and
      // the coefficient 1665, which is q/2 rounded up; bit 0 gives 0.
      uint16_t mask = static_cast<uint16_t>(-static_cast<int16_t>((message[i] >> j) & 1));
      mu.c[8 * i + j] = static_cast<int16_t>(mask & ((MLKEM_Q + 1) / 2));
    }
  }

  MLKEM_POLY at[MLKEM_MAX_K * MLKEM_MAX_K];
  // Row i of the transposed matrix is column i of A, so the dot products below can still walk
  // consecutive entries from at[i * k].
  mlkem_expand_matrix(at, rho, k, 1, path);

  MLKEM_POLY y[MLKEM_MAX_K], e1[MLKEM_MAX_K], e2;
  MLKEM_POLY* polys[2 * MLKEM_MAX_K + 1] = {};
  unsigned etas[2 * MLKEM_MAX_K + 1] = {};
  uint8_t nonces[2 * MLKEM_MAX_K + 1] = {};
  for (unsigned i = 0; i < k; i++) {
    polys[i] = &y[i];
    etas[i] = set.eta1;
    polys[k + i] = &e1[i];
    etas[k + i] = set.eta2;
  }
  polys[2 * k] = &e2;
  etas[2 * k] = set.eta2;
  for (unsigned i = 0; i <= 2 * k; i++) nonces[i] = static_cast<uint8_t>(i);
  // For k = 2, y and e1 share a pass with mixed etas (3, 3, 2, 2) and e2 is sampled alone. For k =
  // 3 the second call holds e1 and e2 in exactly four lanes; for k = 4 it holds five, so e2 ends
  // up in the single SHAKE256.
  if (2 * k <= 4) {
    mlkem_sample_noise(path, polys, etas, nonces, 2 * k, coins);
    mlkem_sample_noise(path, polys + 2 * k, etas + 2 * k, nonces + 2 * k, 1, coins);
  } else {
    mlkem_sample_noise(path, polys, etas, nonces, k, coins);
    mlkem_sample_noise(path, polys + k, etas + k, nonces + k, k + 1, coins);
  }

  alignas(32) int16_t cache[MLKEM_MAX_K][128];
  for (unsigned i = 0; i < k; i++) mlkem_path_forward_ntt(path, &y[i]);
  for (unsigned i = 0; i < k; i++) mlkem_path_cache(path, cache[i], &y[i]);
  MLKEM_POLY u[MLKEM_MAX_K], v;
  for (unsigned i = 0; i < k; i++) mlkem_path_dot(path, &u[i], &at[i * k], y, cache, k);
  mlkem_path_dot(path, &v, t, y, cache, k);
  // No mlkem_path_mont_scale is needed here, because the inverse transform's final scaling also
  // cancels the 2^-16. In the AVX2 table that constant is 1441, and 1441 * 128 mod 3329 = 1353 =
  // 2^32 mod q. The output is back in standard order, as e1, e2 and mu are.
  for (unsigned i = 0; i < k; i++) mlkem_path_inverse_ntt(path, &u[i]);
  mlkem_path_inverse_ntt(path, &v);
  for (unsigned i = 0; i < k; i++) {
    for (unsigned c = 0; c < MLKEM_N; c++) u[i].c[c] = static_cast<int16_t>(u[i].c[c] + e1[i].c[c]);
    mlkem_path_canonical(path, &u[i]);
  }
  for (unsigned c = 0; c < MLKEM_N; c++) v.c[c] = static_cast<int16_t>(v.c[c] + e2.c[c] + mu.c[c]);
  mlkem_path_canonical(path, &v);

  // Each u[i] takes 32 * du bytes and v follows them. For k = 4, du = 11, dv = 5 that is 352 bytes
  // each, v at offset 1408, and 1408 + 160 = 1568 in total.
  for (unsigned i = 0; i < k; i++) mlkem_compress_encode(ct + 32 * set.du * i, &u[i], set.du);
  mlkem_compress_encode(ct + 32 * set.du * k, &v, set.dv);

  mem_wipe(rho, sizeof(rho));
  mem_wipe(y, sizeof(y));
  mem_wipe(cache, sizeof(cache));
  mem_wipe(u, sizeof(u));
  mem_wipe(&v, sizeof(v));
  mem_wipe(at, sizeof(at));
  mem_wipe(&mu, sizeof(mu));
  mem_wipe(e1, sizeof(e1));
  mem_wipe(&e2, sizeof(e2));
}

int mlkem_check_encapsulation_key(const MLKEM_PARAMS& set, const uint8_t* ek, MlkemPath path) {
  // Decode, reduce and re-encode t-hat; the key is sound when the bytes come back unchanged.
  path = mlkem_enter(path);
  MLKEM_POLY p;
  uint8_t again[384];
  int differ = 0;
  for (unsigned i = 0; i < set.k; i++) {
    mlkem_path_decode12(path, &p, ek + 384 * i);
    // A field of q or more changes here: 3329 becomes 0, so its re-encoded bytes differ from the
    // key's. Fields 0 to 3328 come back as they were.
    mlkem_path_canonical(path, &p);
    mlkem_path_encode12(path, again, &p);
    // Differences are gathered over all k polynomials, with no early exit.
    differ |= ct_bytes_differ(again, ek + 384 * i, sizeof(again));
  }
  return differ != 0 ? -1 : 0;
}

void mlkem_keygen_from_seed(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ek, uint8_t* dk,
                            const uint8_t seed[64]) {
  mlkem_kpke_keygen(set, path, ek, dk, seed);
  // dk is the K-PKE key, then ek, H(ek) and z. For k = 2 these start at 0, 768, 1568 and 1600,
  // ending at 1632. ek must be finished first, since it is both copied and hashed, and
  // mlkem_decaps relies on the same offsets.
  std::memcpy(dk + set.dk_pke_bytes, ek, set.ek_bytes);
  sha3_256_oneshot(ek, set.ek_bytes, dk + set.dk_pke_bytes + set.ek_bytes);
  std::memcpy(dk + set.dk_pke_bytes + set.ek_bytes + 32, seed + 32, 32);
}

bool mlkem_keypair_random(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ek, uint8_t* dk) {
  uint8_t seed[MLKEM_SEED_BYTES];
  if (rand_fill_bytes(seed, sizeof(seed)) != 1) return false;
  mlkem_keygen_from_seed(set, path, ek, dk, seed);
  mem_wipe(seed, sizeof(seed));
  return true;
}

int mlkem_encaps_deterministic(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ct,
                               uint8_t* shared_secret, const uint8_t* ek, const uint8_t m[32]) {
  // Runs before anything is written, which keeps both outputs untouched on -1.
  if (mlkem_check_encapsulation_key(set, ek, path) != 0) return -1;
  alignas(32) uint8_t g_in[64];
  alignas(32) uint8_t g_out[64];
  std::memcpy(g_in, m, 32);
  sha3_256_oneshot(ek, set.ek_bytes, g_in + 32);
  // Hashing m with H(ek) ties the result to this key. The first 32 bytes become the shared secret
  // and the last 32 the encryption coins.
  sha3_512_oneshot(g_in, sizeof(g_in), g_out);
  mlkem_kpke_encrypt(set, path, ct, g_in, ek, g_out + 32);
  std::memcpy(shared_secret, g_out, 32);
  mem_wipe(g_in, sizeof(g_in));
  mem_wipe(g_out, sizeof(g_out));
  return 0;
}

int mlkem_encaps(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* ct, uint8_t* shared_secret,
                 const uint8_t* ek) {
  alignas(32) uint8_t m[32];
  if (rand_fill_bytes(m, sizeof(m)) != 1) return 1;
  int result = mlkem_encaps_deterministic(set, path, ct, shared_secret, ek, m);
  mem_wipe(m, sizeof(m));
  return result;
}

int mlkem_decaps(const MLKEM_PARAMS& set, MlkemPath path, uint8_t* shared_secret, const uint8_t* ct,
                 const uint8_t* dk) {
  path = mlkem_enter(path);
  const unsigned k = set.k;
  const uint8_t* ek = dk + set.dk_pke_bytes;
  const uint8_t* h = ek + set.ek_bytes;
  const uint8_t* z = h + 32;
  uint8_t h_check[32];
  sha3_256_oneshot(ek, set.ek_bytes, h_check);
  // Catches a dk whose embedded ek or hash was altered, before any decryption. It does not cover
  // the s-hat part or z.
  if (ct_bytes_differ(h_check, h, 32) != 0) return -1;

  // K-PKE.Decrypt: w = v - NTT^-1(s-hat . NTT(u)).
  MLKEM_POLY u[MLKEM_MAX_K], s[MLKEM_MAX_K], v, w;
  alignas(32) int16_t cache[MLKEM_MAX_K][128];
  // u is decompressed in standard order and needs the transform, while s was stored already
  // transformed and is only decoded.
  for (unsigned i = 0; i < k; i++) {
    mlkem_decode_decompress(&u[i], ct + 32 * set.du * i, set.du);
    mlkem_path_forward_ntt(path, &u[i]);
    mlkem_path_cache(path, cache[i], &u[i]);
    mlkem_path_decode12(path, &s[i], dk + 384 * i);
  }
  mlkem_decode_decompress(&v, ct + 32 * set.du * k, set.dv);
  mlkem_path_dot(path, &w, s, u, cache, k);
  mlkem_path_inverse_ntt(path, &w);
  for (unsigned c = 0; c < MLKEM_N; c++) w.c[c] = static_cast<int16_t>(v.c[c] - w.c[c]);
  mlkem_path_canonical(path, &w);
  alignas(32) uint8_t g_in[64];
  alignas(32) uint8_t g_out[64];
  // One-bit compression rounds each coefficient to the nearer of 0 and q/2, which drops the
  // remaining noise: a value near 1665 gives 1, one near 0 or q gives 0. These 32 bytes are the
  // recovered message.
  mlkem_compress_encode(g_in, &w, 1);
  std::memcpy(g_in + 32, h, 32);
  sha3_512_oneshot(g_in, sizeof(g_in), g_out);

  // The rejection key J(z || c).
  uint8_t rejection[32];
  KECCAK1600_CTX ctx;
  shake_ctx_init(&ctx, SHAKE256_BLOCKSIZE);
  // The rejection key is computed on every call that reaches this point, before the comparison, so
  // the work done does not depend on whether the ciphertext matches.
  sha3_ctx_absorb(&ctx, z, 32);
  sha3_ctx_absorb(&ctx, ct, set.ct_bytes);
  sha3_ctx_squeeze(rejection, &ctx, sizeof(rejection));
  mem_wipe(&ctx, sizeof(ctx));

  // Sized for the largest ct_bytes, that of the k = 4 set; a larger set would need this raised.
  uint8_t again[1568];
  mlkem_kpke_encrypt(set, path, again, g_in, ek, g_out + 32);
  // All ones when the ciphertexts differ.
  uint32_t differ = static_cast<uint32_t>(ct_bytes_differ(again, ct, set.ct_bytes));
  // For a nonzero value, it or its negation has the top bit set: 1 | 0xffffffff shifted right by
  // 31 is 1, and 0 - 1 gives 0xff. Zero stays 0. The key is then chosen bytewise without a branch,
  // and a mismatch still returns 0, so the caller cannot tell it from the result code.
  uint8_t mask = static_cast<uint8_t>(0u - ((differ | (0u - differ)) >> 31));
  for (unsigned i = 0; i < 32; i++) {
    shared_secret[i] = static_cast<uint8_t>((g_out[i] & ~mask) | (rejection[i] & mask));
  }

  mem_wipe(u, sizeof(u));
  mem_wipe(s, sizeof(s));
  mem_wipe(&v, sizeof(v));
  mem_wipe(&w, sizeof(w));
  mem_wipe(cache, sizeof(cache));
  mem_wipe(g_in, sizeof(g_in));
  mem_wipe(g_out, sizeof(g_out));
  mem_wipe(rejection, sizeof(rejection));
  mem_wipe(again, sizeof(again));
  return 0;
}

int mlkem_keygen_deterministic_checked(const MLKEM_PARAMS& set, uint8_t* ek, size_t* ek_len,
                                       uint8_t* dk, size_t* dk_len, const uint8_t seed[64]) {
  // The length pointers must be valid: each is read once its buffer is known to be non-null. On
  // failure the lengths keep the caller's values.
  if (ek == nullptr || *ek_len < set.ek_bytes || dk == nullptr || *dk_len < set.dk_bytes) return 1;
  mlkem_keygen_from_seed(set, mlkem_select_path(), ek, dk, seed);
  *ek_len = set.ek_bytes;
  *dk_len = set.dk_bytes;
  return 0;
}

int mlkem_keygen_checked(const MLKEM_PARAMS& set, uint8_t* ek, size_t* ek_len, uint8_t* dk,
                         size_t* dk_len) {
  if (ek == nullptr || *ek_len < set.ek_bytes || dk == nullptr || *dk_len < set.dk_bytes) return 1;
  // A failure to get random bytes also returns 1, the same code as a short buffer.
  if (!mlkem_keypair_random(set, mlkem_select_path(), ek, dk)) return 1;
  *ek_len = set.ek_bytes;
  *dk_len = set.dk_bytes;
  return 0;
}

int mlkem_encaps_deterministic_checked(const MLKEM_PARAMS& set, uint8_t* ct, size_t* ct_len,
                                       uint8_t* ss, size_t* ss_len, const uint8_t* ek,
                                       const uint8_t m[32]) {
  if (ct == nullptr || *ct_len < set.ct_bytes || ss == nullptr ||
      *ss_len < MLKEM_SHARED_SECRET_BYTES) {
    return 1;
  }
  int result = mlkem_encaps_deterministic(set, mlkem_select_path(), ct, ss, ek, m);
  // Passes on -1 for a key that fails the modulus check, leaving both lengths as given.
  if (result != 0) return result;
  *ct_len = set.ct_bytes;
  *ss_len = MLKEM_SHARED_SECRET_BYTES;
  return 0;
}

int mlkem_encaps_checked(const MLKEM_PARAMS& set, uint8_t* ct, size_t* ct_len, uint8_t* ss,
                         size_t* ss_len, const uint8_t* ek) {
  if (ct == nullptr || *ct_len < set.ct_bytes || ss == nullptr ||
      *ss_len < MLKEM_SHARED_SECRET_BYTES) {
    return 1;
  }
  // Here 1 can mean a short buffer or no random bytes, while -1 means ek was refused.
  int result = mlkem_encaps(set, mlkem_select_path(), ct, ss, ek);
  if (result != 0) return result;
  *ct_len = set.ct_bytes;
  *ss_len = MLKEM_SHARED_SECRET_BYTES;
  return 0;
}

int mlkem_decaps_checked(const MLKEM_PARAMS& set, uint8_t* ss, size_t* ss_len, const uint8_t* ct,
                         const uint8_t* dk) {
  // ct carries no length, so the caller must supply the full set.ct_bytes, and likewise
  // set.dk_bytes for dk.
  if (ss == nullptr || *ss_len < MLKEM_SHARED_SECRET_BYTES) return 1;
  int result = mlkem_decaps(set, mlkem_select_path(), ss, ct, dk);
  if (result != 0) return result;
  *ss_len = MLKEM_SHARED_SECRET_BYTES;
  return 0;
}

}  // namespace orv_lc
