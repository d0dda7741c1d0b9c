// ML-KEM rows: key generation (from a seed and at random), encapsulation, and decapsulation of a
// valid and of a rejected ciphertext, for each set, directly on the bodies and through key objects.
// No OpenSSL rows: the OpenSSL in use has no ML-KEM. Each row also reports time-stamp-counter
// cycles per operation.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <string>
#include <vector>

#include "fipsmodule/kem/internal.hpp"
#include "fipsmodule/mlkem/internal.hpp"
#include "orv_lc/evp.h"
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

void mlkem_direct(benchmark::State& state, const MLKEM_PARAMS& set, MlkemOp op) {
    std::vector<uint8_t> seed(64, 0x42), ek(set.ek_bytes), dk(set.dk_bytes), ct(set.ct_bytes), ss(32);
    orv_lc::mlkem_keygen_from_seed(set, MlkemPath::kPortable, ek.data(), dk.data(), seed.data());
    orv_lc::mlkem_encaps(set, MlkemPath::kPortable, ct.data(), ss.data(), ek.data());
    if (op == MlkemOp::kDecapsRejected) ct[0] ^= 1;
    mlkem_time(state, [&] {
        switch (op) {
            case MlkemOp::kKeygenSeed:
                orv_lc::mlkem_keygen_from_seed(set, MlkemPath::kPortable, ek.data(), dk.data(), seed.data());
                break;
            case MlkemOp::kKeygenRandom:
                orv_lc::mlkem_keypair_random(set, MlkemPath::kPortable, ek.data(), dk.data());
                break;
            case MlkemOp::kEncaps:
                orv_lc::mlkem_encaps(set, MlkemPath::kPortable, ct.data(), ss.data(), ek.data());
                break;
            case MlkemOp::kDecapsValid:
            case MlkemOp::kDecapsRejected:
                orv_lc::mlkem_decaps(set, MlkemPath::kPortable, ss.data(), ct.data(), dk.data());
                break;
        }
        benchmark::DoNotOptimize(ss.data());
        benchmark::DoNotOptimize(ek.data());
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
        {MlkemOp::kEncaps, "encapsulation"},
        {MlkemOp::kDecapsValid, "decapsulation (valid)"},
        {MlkemOp::kDecapsRejected, "decapsulation (rejected)"}};
    for (const MlkemBenchSet& set : sets) {
        for (const auto& [op, label] : ops) {
            const MLKEM_PARAMS& p = *set.params;
            int nid = set.nid;
            MlkemOp o = op;
            benchmark::RegisterBenchmark((std::string(set.name) + " " + label + "/ours").c_str(),
                                         [&p, o](benchmark::State& s) { mlkem_direct(s, p, o); });
            benchmark::RegisterBenchmark(
                (std::string(set.name) + " " + label + " (key object)/ours").c_str(),
                [&p, nid, o](benchmark::State& s) { mlkem_keyobject(s, p, nid, o); });
        }
    }
}

const crypto_bench::AreaRows kMlkemRows(register_mlkem_rows);

}  // namespace
