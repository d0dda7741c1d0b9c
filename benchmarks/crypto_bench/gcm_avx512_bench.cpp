// AES-GCM sealing on the AVX-512 record (VAES and VPCLMULQDQ) beside OpenSSL's EVP seal: the seal
// steps of the AES-GCM AEAD (fresh context with the key record copied in, IV set-up, 13 bytes of
// associated data, encryption, tag, wipe) at 16 B, 64 B, 1,350 B and 16 KiB, AES-128 and AES-256,
// with a fresh 12-byte nonce per record on both sides (OpenSSL: one context keyed once). Besides
// the time, each row reports TSC cycles per byte (time-stamp counter ticks, not core cycles: the
// machine may expose no performance counters). Our rows report an error where the capability
// words shut the AVX-512 path.
// The internal headers first: OpenSSL's headers define macros that would rewrite internal names.
#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/cipher/internal.hpp"
#include "internal/mem.hpp"
// clang-format off
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <x86intrin.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

#include "rows.hpp"

namespace {

std::vector<uint8_t> gcm512_bench_bytes(size_t len, uint8_t seed) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
}

void gcm512_next_nonce(uint8_t nonce[12], uint64_t n) { std::memcpy(nonce + 4, &n, 8); }

void gcm512_report(benchmark::State& state, uint64_t cycles, size_t len) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
    state.counters["TSC_cycles/B"] = benchmark::Counter(
        static_cast<double>(cycles) / static_cast<double>(len), benchmark::Counter::kAvgIterations);
}

void gcm512_ours(benchmark::State& state, size_t key_len, size_t len) {
    using namespace orv_lc;
    if (!cpu_has_avx512_gcm() || aes_choose_impl() != AesImpl::kHw) {
        state.SkipWithError("the capability words shut the AVX-512 path");
        return;
    }
    const std::vector<uint8_t> key = gcm512_bench_bytes(key_len, 1), ad = gcm512_bench_bytes(13, 2),
                               pt = gcm512_bench_bytes(len, 3);
    AES_KEY_SCHEDULE schedule;
    aes_hw_expand_encrypt_key(key.data(), static_cast<uint32_t>(8 * key_len), &schedule);
    GCM128_KEY record;
    aes_gcm_key_setup_form(&record, &schedule, aes_hw_encrypt_block, 1, kGhashAvx512);
    std::vector<uint8_t> out(len), tag(16);
    uint8_t nonce[12] = {0};
    uint64_t n = 0, cycles = 0;
    for (auto _ : state) {
        gcm512_next_nonce(nonce, ++n);
        const uint64_t start = __rdtsc();
        GCM128_CONTEXT gcm;
        std::memset(&gcm, 0, sizeof gcm);
        std::memcpy(&gcm.key, &record, sizeof record);
        gcm_set_iv(&gcm, &schedule, nonce, sizeof nonce);
        gcm_add_aad(&gcm, ad.data(), ad.size());
        gcm_encrypt_ctr32(&gcm, &schedule, pt.data(), out.data(), len, aes_hw_ctr32_blocks);
        gcm_write_tag(&gcm, tag.data(), 16);
        mem_wipe(&gcm, sizeof gcm);
        cycles += __rdtsc() - start;
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag.data());
    }
    gcm512_report(state, cycles, len);
}

void gcm512_openssl(benchmark::State& state, const EVP_CIPHER* cipher, size_t len) {
    const std::vector<uint8_t> key = gcm512_bench_bytes(
                                   static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)), 1),
                               ad = gcm512_bench_bytes(13, 2), pt = gcm512_bench_bytes(len, 3);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
    std::vector<uint8_t> out(len + 16), tag(16);
    uint8_t nonce[12] = {0};
    uint64_t n = 0, cycles = 0;
    int m = 0;
    for (auto _ : state) {
        gcm512_next_nonce(nonce, ++n);
        const uint64_t start = __rdtsc();
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(ctx, nullptr, &m, ad.data(), static_cast<int>(ad.size()));
        EVP_EncryptUpdate(ctx, out.data(), &m, pt.data(), static_cast<int>(len));
        EVP_EncryptFinal_ex(ctx, out.data() + m, &m);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
        cycles += __rdtsc() - start;
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    gcm512_report(state, cycles, len);
}

void register_gcm512_rows() {
    struct Row {
        const char* label;
        size_t key_len;
        const EVP_CIPHER* (*theirs)();
    };
    for (const Row& r : {Row{"AES-128-GCM avx512 seal", 16, EVP_aes_128_gcm},
                         Row{"AES-256-GCM avx512 seal", 32, EVP_aes_256_gcm}}) {
        for (size_t len : {size_t{16}, size_t{64}, size_t{1350}, size_t{16384}}) {
            const std::string row = std::string(r.label) + "/" +
                                    (len == 16384 ? std::string("16KiB") : std::to_string(len) + "B");
            const size_t key_len = r.key_len;
            const EVP_CIPHER* theirs = r.theirs();
            benchmark::RegisterBenchmark((row + "/ours").c_str(), [key_len, len](benchmark::State& s) {
                gcm512_ours(s, key_len, len);
            });
            benchmark::RegisterBenchmark((row + "/openssl").c_str(), [theirs, len](benchmark::State& s) {
                gcm512_openssl(s, theirs, len);
            });
        }
    }
}

const crypto_bench::AreaRows kGcm512Rows(register_gcm512_rows);

}  // namespace
