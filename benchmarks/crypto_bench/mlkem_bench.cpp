// ML-KEM rows: key generation (from a seed and at random), encapsulation, and decapsulation of a
// valid and of a rejected ciphertext, for each set, directly on the bodies on each arithmetic path
// ("/portable" and "/avx2", paired in the path table) and through key objects; and kernel rows for
// the transforms, the k = 3 inner product, the rejection sampler and the four-lane Keccak on both
// paths. No OpenSSL rows: the OpenSSL in use has no ML-KEM. Each row also reports
// time-stamp-counter cycles per operation. The AVX2 rows are skipped on a processor without AVX2.
//
// Figures (AMD EPYC, family 26 model 2, 2.1 GHz time-stamp counter, a shared and heavily loaded
// machine; CPU time of one run with both paths in-process): ML-KEM-768 key generation from a seed
// 47.5 us portable / 17.0 us AVX2 (2.8x), encapsulation from m 51.3 / 19.3 us (2.7x),
// decapsulation 64.3 / 26.1 us (2.5x); ML-KEM-512 2.5-2.6x, ML-KEM-1024 2.6-2.8x. Kernels: NTT
// 11x, inverse NTT 11x, k = 3 inner product 12x, sampler 2.0x, four-lane Keccak-f 2.6x. SHA3-256
// and SHAKE128 over 1 KiB run level with OpenSSL 3.0 (ours/openssl 1.00-1.04).
//
// Where the AVX2 path's time goes (ML-KEM-768 decapsulation, sampled): single-lane Keccak (H(ek),
// G, J(z || c), the ninth matrix entry) about 30 %, four-lane permutations about 17 %, the
// binomial sampler and the compression codecs (shared portable code, written per width so the
// compiler vectorises them) about 12 %, the AVX2 sampler 6 %, the transforms 10 %. The single-lane
// hashes cost the same on both paths, so 3x on the operation rows would need the four-lane kernel
// at about 3.6x four scalar permutations; on a processor whose six integer units run the scalar
// one well it stays near 2.6x, bound by the vector pipes at about 184 operations per round.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <string>
#include <vector>

#include "fipsmodule/kem/internal.hpp"
#include "fipsmodule/mlkem/avx2/internal.hpp"
#include "fipsmodule/mlkem/internal.hpp"
#include "fipsmodule/sha/cpu_bits.hpp"
#include "orv_lc/evp.h"
#include "orv_lc/sha3.h"
#include "rows.hpp"

namespace {

using orv_lc::MLKEM_PARAMS;
using orv_lc::MlkemPath;
using KemCtx = orv_lc::EVP_KEY_OP_CTX;
using KemKey = orv_lc::EVP_PKEY;

enum class MlkemOp { kKeygenSeed, kKeygenRandom, kEncaps, kDecapsValid, kDecapsRejected };

struct MlkemBenchSet {
    const char* name;
    const MLKEM_PARAMS* params;
    int nid;
};

template <typename Fn>
void mlkem_time(benchmark::State& state, Fn fn) {
    uint64_t cycles = 0;
    for (auto _ : state) {
        uint64_t start = __rdtsc();
        fn();
        cycles += __rdtsc() - start;
    }
    state.counters["cycles"] =
        benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kAvgIterations);
}

bool mlkem_path_runs(benchmark::State& state, MlkemPath path) {
    if (path == MlkemPath::kAvx2 && !orv_lc::cap_avx2()) {
        state.SkipWithError("processor lacks AVX2");
        return false;
    }
    return true;
}

void mlkem_direct(benchmark::State& state, const MLKEM_PARAMS& set, MlkemOp op, MlkemPath path) {
    if (!mlkem_path_runs(state, path)) return;
    std::vector<uint8_t> seed(64, 0x42), m(32, 0x24), ek(set.ek_bytes), dk(set.dk_bytes), ct(set.ct_bytes),
        ss(32);
    orv_lc::mlkem_keygen_from_seed(set, path, ek.data(), dk.data(), seed.data());
    orv_lc::mlkem_encaps(set, path, ct.data(), ss.data(), ek.data());
    if (op == MlkemOp::kDecapsRejected) ct[0] ^= 1;
    mlkem_time(state, [&] {
        switch (op) {
            case MlkemOp::kKeygenSeed:
                orv_lc::mlkem_keygen_from_seed(set, path, ek.data(), dk.data(), seed.data());
                break;
            case MlkemOp::kKeygenRandom:
                orv_lc::mlkem_keypair_random(set, path, ek.data(), dk.data());
                break;
            case MlkemOp::kEncaps:
                orv_lc::mlkem_encaps_deterministic(set, path, ct.data(), ss.data(), ek.data(), m.data());
                break;
            case MlkemOp::kDecapsValid:
            case MlkemOp::kDecapsRejected:
                orv_lc::mlkem_decaps(set, path, ss.data(), ct.data(), dk.data());
                break;
        }
        benchmark::DoNotOptimize(ss.data());
        benchmark::DoNotOptimize(ek.data());
    });
}

enum class MlkemKernel { kNtt, kInverseNtt, kInnerProductK3, kSampler, kKeccakX4 };

void mlkem_kernel(benchmark::State& state, MlkemKernel kernel, MlkemPath path) {
    if (!mlkem_path_runs(state, path)) return;
    const bool avx2 = path == MlkemPath::kAvx2;
    const int16_t* table = orv_lc::mlkem_avx2_constants;
    orv_lc::MLKEM_POLY a[3], b[3], out;
    alignas(32) int16_t cache[3][128];
    for (unsigned i = 0; i < 3; i++) {
        for (unsigned j = 0; j < 256; j++) {
            a[i].c[j] = static_cast<int16_t>((j * 37 + i * 11) % 3329);
            b[i].c[j] = static_cast<int16_t>((j * 53 + i * 7) % 3329 - 1664);
        }
        if (avx2) {
            orv_lc::mlkem_avx2_fill_mul_cache(cache[i], &b[i], table);
        } else {
            orv_lc::mlkem_mult_cache(cache[i], &b[i]);
        }
    }
    // Three SHAKE128 blocks of sampler input with 4 readable bytes past them.
    std::vector<uint8_t> sample_in(504 + 8);
    for (size_t i = 0; i < sample_in.size(); i++) sample_in[i] = static_cast<uint8_t>(i * 151 + 7);
    orv_lc::KECCAK1600_CTX_X4 x4{};
    const orv_lc::KeccakX4Kernel kx4 = avx2 ? orv_lc::KeccakX4Kernel::kAvx2 : orv_lc::KeccakX4Kernel::kScalar;
    orv_lc::MLKEM_POLY p = a[0];
    mlkem_time(state, [&] {
        switch (kernel) {
            case MlkemKernel::kNtt:
                // The transform of values below q stays within 16 bits; start from the same input.
                p = a[0];
                if (avx2) {
                    orv_lc::mlkem_avx2_forward_ntt(&p, table);
                } else {
                    orv_lc::mlkem_forward_ntt(&p);
                }
                break;
            case MlkemKernel::kInverseNtt:
                if (avx2) {
                    orv_lc::mlkem_avx2_inverse_ntt(&p, table);
                } else {
                    orv_lc::mlkem_inverse_ntt(&p);
                }
                break;
            case MlkemKernel::kInnerProductK3:
                if (avx2) {
                    orv_lc::mlkem_avx2_inner_product_k3(&out, a, b, cache, table);
                } else {
                    orv_lc::mlkem_ntt_dot(&out, a, b, cache, 3);
                }
                break;
            case MlkemKernel::kSampler: {
                size_t n = avx2 ? orv_lc::mlkem_avx2_reject_sample(out.c, sample_in.data(), 504,
                                                                   orv_lc::mlkem_reject_shuffle_table)
                                : orv_lc::mlkem_sample_ntt_from(&out, 0, sample_in.data(), 504);
                benchmark::DoNotOptimize(n);
                break;
            }
            case MlkemKernel::kKeccakX4:
                orv_lc::keccak_f1600_x4_on(kx4, &x4);
                break;
        }
        benchmark::DoNotOptimize(&p);
        benchmark::DoNotOptimize(&out);
        benchmark::DoNotOptimize(&x4);
    });
}

void mlkem_keyobject(benchmark::State& state, const MLKEM_PARAMS& set, int nid, MlkemOp op) {
    std::vector<uint8_t> seed(64, 0x42), ct(set.ct_bytes), ss(32);
    KemCtx* gen = orv_lc::evp_op_ctx_for_type(orv_lc::kEvpPkeyKem, nullptr);
    orv_lc::kem_keygen_ctx_set_params(gen, nid);
    orv_lc::evp_pkey_keygen_start(gen);
    KemKey* key = nullptr;
    orv_lc::evp_pkey_keygen_run(gen, &key);
    size_t len = 0;
    orv_lc::evp_pkey_raw_public_bytes(key, nullptr, &len);
    std::vector<uint8_t> pub(len);
    orv_lc::evp_pkey_raw_public_bytes(key, pub.data(), &len);
    KemKey* peer = orv_lc::kem_public_key_from_raw(nid, pub.data(), pub.size());
    KemCtx* enc = orv_lc::evp_op_ctx_for_key(peer, nullptr);
    KemCtx* dec = orv_lc::evp_op_ctx_for_key(key, nullptr);
    size_t ct_len = ct.size(), ss_len = ss.size();
    orv_lc::evp_pkey_kem_encapsulate(enc, ct.data(), &ct_len, ss.data(), &ss_len);
    if (op == MlkemOp::kDecapsRejected) ct[0] ^= 1;
    mlkem_time(state, [&] {
        switch (op) {
            case MlkemOp::kKeygenSeed:
            case MlkemOp::kKeygenRandom: {
                KemKey* k = orv_lc::evp_pkey_allocate();
                size_t seed_len = seed.size();
                if (op == MlkemOp::kKeygenSeed) {
                    gen->method->keygen_deterministic(gen, k, seed.data(), &seed_len);
                } else {
                    gen->method->keygen(gen, k);
                }
                benchmark::DoNotOptimize(k->key);
                orv_lc::evp_pkey_release(k);
                break;
            }
            case MlkemOp::kEncaps:
                ct_len = ct.size(), ss_len = ss.size();
                orv_lc::evp_pkey_kem_encapsulate(enc, ct.data(), &ct_len, ss.data(), &ss_len);
                break;
            case MlkemOp::kDecapsValid:
            case MlkemOp::kDecapsRejected:
                ss_len = ss.size();
                orv_lc::evp_pkey_kem_decapsulate(dec, ss.data(), &ss_len, ct.data(), ct.size());
                break;
        }
        benchmark::DoNotOptimize(ss.data());
    });
    orv_lc::evp_op_ctx_release(dec);
    orv_lc::evp_op_ctx_release(enc);
    orv_lc::evp_op_ctx_release(gen);
    orv_lc::evp_pkey_release(peer);
    orv_lc::evp_pkey_release(key);
}

void register_mlkem_rows() {
    static const MlkemBenchSet sets[] = {{"ML-KEM-512", &orv_lc::kMlkem512Params, 988},
                                         {"ML-KEM-768", &orv_lc::kMlkem768Params, 989},
                                         {"ML-KEM-1024", &orv_lc::kMlkem1024Params, 990}};
    static const std::pair<MlkemOp, const char*> ops[] = {
        {MlkemOp::kKeygenSeed, "key generation (seed)"},
        {MlkemOp::kKeygenRandom, "key generation (random)"},
        {MlkemOp::kEncaps, "encapsulation (m)"},
        {MlkemOp::kDecapsValid, "decapsulation (valid)"},
        {MlkemOp::kDecapsRejected, "decapsulation (rejected)"}};
    // Registration runs before main, possibly before the capability words are read: the AVX2 rows
    // test the bit when they run.
    static const std::pair<MlkemPath, const char*> paths[] = {{MlkemPath::kPortable, "portable"},
                                                              {MlkemPath::kAvx2, "avx2"}};
    for (const MlkemBenchSet& set : sets) {
        for (const auto& [op, label] : ops) {
            const MLKEM_PARAMS& p = *set.params;
            int nid = set.nid;
            MlkemOp o = op;
            for (const auto& [path, path_name] : paths) {
                MlkemPath pa = path;
                benchmark::RegisterBenchmark((std::string(set.name) + " " + label + "/" + path_name).c_str(),
                                             [&p, o, pa](benchmark::State& s) { mlkem_direct(s, p, o, pa); });
            }
            benchmark::RegisterBenchmark(
                (std::string(set.name) + " " + label + " (key object)/ours").c_str(),
                [&p, nid, o](benchmark::State& s) { mlkem_keyobject(s, p, nid, o); });
        }
    }
    static const std::pair<MlkemKernel, const char*> kernels[] = {
        {MlkemKernel::kNtt, "ML-KEM kernel: NTT"},
        {MlkemKernel::kInverseNtt, "ML-KEM kernel: inverse NTT"},
        {MlkemKernel::kInnerProductK3, "ML-KEM kernel: inner product k=3"},
        {MlkemKernel::kSampler, "ML-KEM kernel: sampler (504 bytes)"},
        {MlkemKernel::kKeccakX4, "ML-KEM kernel: four-lane Keccak-f"}};
    for (const auto& [kernel, label] : kernels) {
        for (const auto& [path, path_name] : paths) {
            MlkemKernel k = kernel;
            MlkemPath pa = path;
            benchmark::RegisterBenchmark((std::string(label) + "/" + path_name).c_str(),
                                         [k, pa](benchmark::State& s) { mlkem_kernel(s, k, pa); });
        }
    }
}

const crypto_bench::AreaRows kMlkemRows(register_mlkem_rows);

}  // namespace
