// ML-DSA rows: key generation from a seed, signing (median over 1,000 messages, since the number of
// attempts varies), and verification, for each set; and the parts the time goes to (matrix
// expansion, one transform, one mask polynomial's SHAKE256, the attempts per signature). No
// OpenSSL rows: the OpenSSL in use has no ML-DSA. Rows report time-stamp-counter cycles.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fipsmodule/mldsa/internal.hpp"
#include "orv_lc/sha3.h"
#include "rows.hpp"

namespace {

// Registers ML-DSA benchmarks for the three parameter sets from one table of sizes, dimensions and
// function pointers, so a row body is written once and receives its set as an argument. Key
// generation, verification, matrix expansion and the set-independent kernels run through one
// shared cycle-counting loop. The two signing rows loop over many messages themselves, because a
// single signature says little about the typical cost. Set-up such as key generation happens
// before the timed loop, with fixed seeds, so the keys are the same from run to run.
struct MldsaBenchSet {
    const char* name;
    const orv_lc::MLDSA_SIZES* sizes;
    unsigned k, l;
    void (*keygen)(uint8_t*, uint8_t*, const uint8_t*);
    int (*sign)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
    int (*sign_internal)(uint8_t*, size_t*, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*,
                         const uint8_t*, int);
    int (*verify)(const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*, size_t, const uint8_t*);
};

// Both vectors get their full length from the set's size table before the body runs, since keygen
// receives bare pointers and no lengths. The fixed seed gives a set the same key pair in every
// row.
struct MldsaBenchKeys {
    std::vector<uint8_t> pk, sk;
    explicit MldsaBenchKeys(const MldsaBenchSet& set)
        : pk(set.sizes->public_key_len), sk(set.sizes->private_key_len) {
        std::vector<uint8_t> seed(32, 0x42);
        set.keygen(pk.data(), sk.data(), seed.data());
    }
};

// Only the time-stamp difference around fn() is summed, so the loop's own bookkeeping stays out of
// the counter. kAvgIterations divides the sum by the iteration count: 10 iterations totalling
// 5,000,000 cycles report 500,000.
template <typename Fn>
void mldsa_time(benchmark::State& state, Fn fn) {
    uint64_t cycles = 0;
    for (auto _ : state) {
        uint64_t start = __rdtsc();
        fn();
        cycles += __rdtsc() - start;
    }
    state.counters["cycles"] =
        benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kAvgIterations);
}

// The constructor already generates one pair outside the timing; here it mainly supplies buffers
// of the right size, which the timed calls overwrite from a second seed.
void mldsa_keygen_row(benchmark::State& state, const MldsaBenchSet& set) {
    MldsaBenchKeys keys(set);
    std::vector<uint8_t> seed(32, 0x17);
    mldsa_time(state, [&] {
        set.keygen(keys.pk.data(), keys.sk.data(), seed.data());
        benchmark::DoNotOptimize(keys.sk.data());
    });
}

// Each iteration signs 1,000 different messages; the median of their cycle counts is the row's.
void mldsa_sign_row(benchmark::State& state, const MldsaBenchSet& set) {
    MldsaBenchKeys keys(set);
    std::vector<uint8_t> sig(set.sizes->signature_len);
    // One slot per message; its size also sets how many messages are signed.
    std::vector<uint64_t> cycles(1000);
    double median = 0, mean = 0;
    for (auto _ : state) {
        // The message is the four bytes of the loop counter itself, which makes all 1,000 distinct
        // without any preparation inside the loop.
        for (uint32_t m = 0; m < cycles.size(); m++) {
            size_t len = 0;
            uint64_t start = __rdtsc();
            set.sign(sig.data(), &len, reinterpret_cast<const uint8_t*>(&m), sizeof(m), nullptr, 0,
                     keys.sk.data());
            cycles[m] = __rdtsc() - start;
            benchmark::DoNotOptimize(sig.data());
        }
        mean = 0;
        for (uint64_t c : cycles) mean += static_cast<double>(c) / cycles.size();
        // Only the element at index 500 needs its sorted place, so a full sort is avoided. With
        // 1,000 values that is the upper of the two middle ones. The call reorders the samples,
        // which no longer need to match their messages.
        std::nth_element(cycles.begin(), cycles.begin() + cycles.size() / 2, cycles.end());
        median = static_cast<double>(cycles[cycles.size() / 2]);
    }
    state.counters["median cycles"] = median;
    state.counters["mean cycles"] = mean;
}

void mldsa_verify_row(benchmark::State& state, const MldsaBenchSet& set) {
    MldsaBenchKeys keys(set);
    std::vector<uint8_t> sig(set.sizes->signature_len), msg(32, 0x33);
    size_t len = 0;
    // Signed once, untimed, with an empty context. The length written to len goes on to verify,
    // which must also get the same message and context.
    set.sign(sig.data(), &len, msg.data(), msg.size(), nullptr, 0, keys.sk.data());
    mldsa_time(state, [&] {
        int r = set.verify(sig.data(), len, msg.data(), msg.size(), nullptr, 0, keys.pk.data());
        benchmark::DoNotOptimize(r);
    });
}

void mldsa_matrix_row(benchmark::State& state, const MldsaBenchSet& set) {
    // One polynomial per matrix entry, so ML-DSA-65 with k = 6 and l = 5 expands 30 per iteration.
    std::vector<orv_lc::MLDSA_POLY> a(set.k * set.l);
    uint8_t rho[32] = {9};
    mldsa_time(state, [&] {
        orv_lc::mldsa_expand_matrix(a.data(), rho, set.k, set.l);
        benchmark::DoNotOptimize(a.data());
    });
}

// Attempts per signature over 200 messages: the smallest attempt limit at which each signs.
void mldsa_attempts_row(benchmark::State& state, const MldsaBenchSet& set) {
    MldsaBenchKeys keys(set);
    // The all-zero rnd makes signing deterministic, so a retry of the same message repeats the
    // same attempts and the limits are comparable. The two zero prefix bytes are what pure ML-DSA
    // puts before a message with an empty context.
    std::vector<uint8_t> sig(set.sizes->signature_len), rnd(32, 0), prefix = {0, 0};
    double mean = 0;
    for (auto _ : state) {
        uint64_t total = 0;
        for (uint32_t m = 0; m < 200; m++) {
            // A message that signs on its third attempt fails at limits 1 and 2, succeeds at 3 and
            // adds 3 to the total. Earlier attempts are redone at each limit, so the time of this
            // row is not a signing cost; the counter is its result.
            for (uint32_t limit = 1;; limit++) {
                size_t len = 0;
                orv_lc::mldsa_set_attempt_limit_for_testing(limit);
                if (set.sign_internal(sig.data(), &len, reinterpret_cast<const uint8_t*>(&m), sizeof(m),
                                      prefix.data(), prefix.size(), rnd.data(), keys.sk.data(), 0) == 0) {
                    total += limit;
                    break;
                }
            }
        }
        // The limit is not an argument of the signing call, so the last value set here would
        // otherwise stay in force for signing rows that run later.
        orv_lc::mldsa_set_attempt_limit_for_testing(0);
        mean = static_cast<double>(total) / 200;
    }
    state.counters["attempts"] = mean;
}

void mldsa_ntt_row(benchmark::State& state) {
    orv_lc::MLDSA_POLY p = {};
    // Spreads distinct values below the ML-DSA modulus 8380417: index 2 gives 15838, and the last,
    // 255, gives 2019345.
    for (size_t i = 0; i < orv_lc::MLDSA_N; i++) p.c[i] = static_cast<int32_t>(i * 7919 % 8380417);
    // The polynomial is not reset, so each iteration transforms the previous one's output. The
    // figure covers the forward transform, the reduction of every coefficient and the inverse
    // together.
    mldsa_time(state, [&] {
        orv_lc::mldsa_forward_ntt(&p);
        for (int32_t& c : p.c) c = orv_lc::mldsa_reduce_partial(c);
        orv_lc::mldsa_inverse_ntt(&p);
        benchmark::DoNotOptimize(p.c);
    });
}

// One mask polynomial's SHAKE256: 66 bytes in, five blocks (680 bytes) out.
void mldsa_mask_shake_row(benchmark::State& state) {
    // SHAKE256 yields 136 bytes per block, and 5 * 136 = 680. Whole blocks are requested, so no
    // output is squeezed and then dropped.
    uint8_t in[66] = {1}, out[680];
    mldsa_time(state, [&] {
        orv_lc::shake256_oneshot(in, sizeof(in), out, sizeof(out));
        benchmark::DoNotOptimize(out);
    });
}

void register_mldsa_rows() {
    // Static because the registered lambdas keep pointers into this table and run after this
    // function has returned.
    static const MldsaBenchSet sets[] = {
        {"ML-DSA-44", &orv_lc::kMldsa44Sizes, 4, 4, orv_lc::mldsa44_keygen_from_seed_internal,
         orv_lc::mldsa44_sign, orv_lc::mldsa44_sign_internal, orv_lc::mldsa44_verify},
        {"ML-DSA-65", &orv_lc::kMldsa65Sizes, 6, 5, orv_lc::mldsa65_keygen_from_seed_internal,
         orv_lc::mldsa65_sign, orv_lc::mldsa65_sign_internal, orv_lc::mldsa65_verify},
        {"ML-DSA-87", &orv_lc::kMldsa87Sizes, 8, 7, orv_lc::mldsa87_keygen_from_seed_internal,
         orv_lc::mldsa87_sign, orv_lc::mldsa87_sign_internal, orv_lc::mldsa87_verify}};
    for (const MldsaBenchSet& set : sets) {
        const MldsaBenchSet* s = &set;
        const std::string name = set.name;
        benchmark::RegisterBenchmark((name + " key generation (seed)/ours").c_str(),
                                     [s](benchmark::State& st) { mldsa_keygen_row(st, *s); });
        // One iteration already holds 1,000 signatures, so the count is fixed at 1 instead of
        // letting the library choose it.
        benchmark::RegisterBenchmark((name + " signing (median of 1000 messages)/ours").c_str(),
                                     [s](benchmark::State& st) { mldsa_sign_row(st, *s); })
            ->Iterations(1);
        benchmark::RegisterBenchmark((name + " verification/ours").c_str(),
                                     [s](benchmark::State& st) { mldsa_verify_row(st, *s); });
        benchmark::RegisterBenchmark((name + " matrix expansion/ours").c_str(),
                                     [s](benchmark::State& st) { mldsa_matrix_row(st, *s); });
        // Also fixed at one iteration: it sweeps 200 messages, and with fixed keys and zero rnd a
        // repeat would give the same mean.
        benchmark::RegisterBenchmark((name + " signing attempts (200 messages)/ours").c_str(),
                                     [s](benchmark::State& st) { mldsa_attempts_row(st, *s); })
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark("ML-DSA NTT and inverse NTT/ours", mldsa_ntt_row);
    benchmark::RegisterBenchmark("ML-DSA mask SHAKE256 (680 bytes)/ours", mldsa_mask_shake_row);
}

// A namespace-scope object, so the function is handed over during static initialisation and no
// call from main is needed here.
const crypto_bench::AreaRows kMldsaRows(register_mldsa_rows);

}  // namespace
