// Digest, HMAC, HKDF and TLS PRF rows. Both sides reuse one context per benchmark (ours: a digest
// context re-initialised per message; OpenSSL: a fetched EVP_MD and one EVP_MD_CTX), so the rows
// compare the hashing, not allocation.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <cstring>
#include <string>
#include <vector>

#include "fipsmodule/sha/internal.hpp"
#include "rows.hpp"
#include "orv_lc/digest.h"
#include "orv_lc/hkdf.h"
#include "orv_lc/hmac.h"

namespace {

// Same byte pattern as message() in the curve rows, under another name: if these files are
// compiled as one unit, their unnamed namespaces become one, and two functions with the same
// signature would clash.
std::vector<uint8_t> input(size_t len) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

struct DigestRow {
    const char* label;      // row label
    const char* ossl_name;  // the reference's name
    const orv_lc::EVP_MD* (*ours)();
};

void ours_digest(benchmark::State& state, const orv_lc::EVP_MD* md, size_t len) {
    std::vector<uint8_t> msg = input(len);
    // Read once before the loop, since extendable-output functions need a different final step. In
    // the table below only SHAKE128 takes that path.
    bool xof = (orv_lc::evp_md_flags_word(md) & orv_lc::kDigestFlagXof) != 0;
    // 64 bytes fit the longest digest in the table, SHA-512; the extendable output is cut at 32.
    uint8_t out[64];
    orv_lc::EVP_MD_CTX ctx;
    orv_lc::evp_md_ctx_zero_init(&ctx);
    for (auto _ : state) {
        // Starts a new message on the same context, so state from the previous iteration does not
        // carry over. Clean-up waits until after the loop.
        ORV_LC_SYMBOL(EVP_DigestInit_ex)(&ctx, md, nullptr);
        orv_lc::digest_update(&ctx, msg.data(), msg.size());
        if (xof) {
            // Keeps the context bound: the extendable output is taken from the state directly.
            orv_lc::shake_final(out, static_cast<orv_lc::KECCAK1600_CTX*>(ctx.state_buf), 32);
        } else {
            ORV_LC_SYMBOL(EVP_DigestFinal_ex)(&ctx, out, nullptr);
        }
        benchmark::DoNotOptimize(out);
    }
    ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void openssl_digest(benchmark::State& state, const char* name, size_t len) {
    std::vector<uint8_t> msg = input(len);
    // Fetched once by name, so the provider lookup stays out of the loop. The matching EVP_MD_free
    // comes after the context is freed.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    bool xof = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) != 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t out[64];
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, msg.data(), msg.size());
        if (xof) {
            // The length is given explicitly because SHAKE has no natural one; 32 matches what
            // ours_digest squeezes, so both sides do the same work.
            EVP_DigestFinalXOF(ctx, out, 32);
        } else {
            EVP_DigestFinal_ex(ctx, out, nullptr);
        }
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// Divides and drops the remainder, so it suits exact sizes: 16384 gives "16KiB" and 1048576 gives
// "1MiB", but 1536 would also read "1KiB". aead_size_label treats such lengths differently.
std::string size_label(size_t len) {
    if (len >= 1048576) return std::to_string(len / 1048576) + "MiB";
    if (len >= 1024) return std::to_string(len / 1024) + "KiB";
    return std::to_string(len) + "B";
}

// A kernel called directly on whole blocks, beside the reference's full digest: shows a kernel the
// dispatcher does not pick on this processor (the AVX SHA-512 kernel runs only on Intel).
void ours_sha512_avx_kernel(benchmark::State& state, size_t len) {
    std::vector<uint8_t> msg = input(len);
    // The state starts at zero instead of the SHA-512 initial values and runs on from one
    // iteration to the next. No padding is added, so h is not a digest; it only gives the kernel
    // something to update.
    uint64_t h[8] = {};
    for (auto _ : state) {
        // The kernel takes a count of 128-byte blocks: 16384 / 128 = 128. len should be a multiple
        // of 128, as a remainder would be skipped here yet still counted in the bytes processed.
        // The full digest beside it hashes one block more, for the padding.
        orv_lc::sha512_blocks_avx(h, msg.data(), len / 128);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void ours_hmac(benchmark::State& state, size_t len) {
    std::vector<uint8_t> key = input(32), msg = input(len);
    uint8_t out[32];
    for (auto _ : state) {
        // The key is passed on each call, so its set-up is part of the time on both sides. This
        // matters most in the 64-byte row, where little message hashing hides it.
        orv_lc::hmac_oneshot(orv_lc::digest_sha256(), key.data(), key.size(), msg.data(), msg.size(), out,
                             nullptr);
        benchmark::DoNotOptimize(out);
    }
}

void openssl_hmac(benchmark::State& state, size_t len) {
    std::vector<uint8_t> key = input(32), msg = input(len);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    uint8_t out[32];
    unsigned int out_len = 0;
    for (auto _ : state) {
        HMAC(md, key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out, &out_len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(md);
}

// Shared by our and OpenSSL's derivation rows so that both get equal inputs. They are filled
// during static initialisation and read only inside benchmark bodies, which run later.
const std::vector<uint8_t> kPrk = input(32);
const std::vector<uint8_t> kInfo = input(20);
const std::vector<uint8_t> kSecret = input(48);
const std::vector<uint8_t> kSeed1 = input(32), kSeed2 = input(32);
// An array and not a pointer, so sizeof gives 14 and the users subtract 1 to drop the terminating
// zero, leaving the 13 characters of the label.
const char kLabel[] = "master secret";

void ours_hkdf_expand(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        // kPrk goes straight in as the pseudorandom key, with no extract step. 32 bytes of output
        // is exactly one SHA-256 block, so the expansion needs a single HMAC.
        orv_lc::hkdf_expand(out, sizeof(out), orv_lc::digest_sha256(), kPrk.data(), kPrk.size(), kInfo.data(),
                            kInfo.size());
        benchmark::DoNotOptimize(out);
    }
}

void openssl_hkdf_expand(benchmark::State& state) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // Expand-only mode makes OpenSSL treat the key parameter as the pseudorandom key; the default
    // mode would run extract first and measure more than ours_hkdf_expand does.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    // The array stores pointers to mode and the inputs, so they must live until the parameters are
    // set below. The size 0 for the digest name means its length is taken with strlen. The casts
    // are there because the constructors take non-const pointers.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(kPrk.data()), kPrk.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(kInfo.data()),
                                          kInfo.size()),
        OSSL_PARAM_construct_end()};
    EVP_KDF_CTX_set_params(ctx, params);
    uint8_t out[32];
    for (auto _ : state) {
        // Null parameters keep the ones set before the loop, so a pass repeats the same derivation
        // without setting up the context again.
        EVP_KDF_derive(ctx, out, sizeof(out), nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
}

void ours_tls_prf(benchmark::State& state) {
    // 48 bytes is more than one SHA-256 output, so the PRF must produce two blocks and use 16
    // bytes of the second.
    uint8_t out[48];
    for (auto _ : state) {
        orv_lc::tls_prf_compute(orv_lc::digest_sha256(), out, sizeof(out), kSecret.data(), kSecret.size(),
                                reinterpret_cast<const uint8_t*>(kLabel), sizeof(kLabel) - 1, kSeed1.data(),
                                kSeed1.size(), kSeed2.data(), kSeed2.size());
        benchmark::DoNotOptimize(out);
    }
}

void openssl_tls_prf(benchmark::State& state) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // OpenSSL's TLS1-PRF has no label parameter, so label and seeds are joined by hand, in the
    // order the TLS 1.2 PRF hashes them: 13 + 32 + 32 = 77 bytes. Another order would compute a
    // different function from ours_tls_prf.
    std::vector<uint8_t> seed(kLabel, kLabel + sizeof(kLabel) - 1);
    seed.insert(seed.end(), kSeed1.begin(), kSeed1.end());
    seed.insert(seed.end(), kSeed2.begin(), kSeed2.end());
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(kSecret.data()),
                                          kSecret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end()};
    EVP_KDF_CTX_set_params(ctx, params);
    uint8_t out[48];
    for (auto _ : state) {
        EVP_KDF_derive(ctx, out, sizeof(out), nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
}

void register_digest_rows() {
    const DigestRow rows[] = {
        {"SHA-1", "SHA1", orv_lc::digest_sha1},
        {"SHA-256", "SHA256", orv_lc::digest_sha256},
        {"SHA-384", "SHA384", orv_lc::digest_sha384},
        {"SHA-512", "SHA512", orv_lc::digest_sha512},
        {"SHA3-256", "SHA3-256", orv_lc::digest_sha3_256},
        {"SHAKE128", "SHAKE128", orv_lc::digest_shake128},
    };
    for (const DigestRow& r : rows) {
        for (size_t len : {size_t{64}, size_t{1024}, size_t{16384}, size_t{1048576}}) {
            std::string row = std::string(r.label) + "/" + size_label(len);
            const orv_lc::EVP_MD* md = r.ours();
            // Copied out of the row because the lambda outlives the local table; the pointer
            // itself refers to a string literal, which lasts for the whole program.
            const char* name = r.ossl_name;
            benchmark::RegisterBenchmark((row + "/ours").c_str(),
                                         [md, len](benchmark::State& s) { ours_digest(s, md, len); });
            benchmark::RegisterBenchmark((row + "/openssl").c_str(),
                                         [name, len](benchmark::State& s) { openssl_digest(s, name, len); });
        }
    }
    // ours_sha512_avx_kernel calls the kernel without any dispatcher, so the check has to happen
    // here. Both rows are inside it, which keeps the pair together.
    if (__builtin_cpu_supports("avx")) {
        benchmark::RegisterBenchmark("SHA-512 avx kernel/16KiB/ours",
                                     [](benchmark::State& s) { ours_sha512_avx_kernel(s, 16384); });
        benchmark::RegisterBenchmark("SHA-512 avx kernel/16KiB/openssl",
                                     [](benchmark::State& s) { openssl_digest(s, "SHA512", 16384); });
    }
    for (size_t len : {size_t{64}, size_t{1024}}) {
        std::string row = "HMAC-SHA256/" + size_label(len);
        benchmark::RegisterBenchmark((row + "/ours").c_str(),
                                     [len](benchmark::State& s) { ours_hmac(s, len); });
        benchmark::RegisterBenchmark((row + "/openssl").c_str(),
                                     [len](benchmark::State& s) { openssl_hmac(s, len); });
    }
    benchmark::RegisterBenchmark("HKDF-SHA256 expand 32B/ours", ours_hkdf_expand);
    benchmark::RegisterBenchmark("HKDF-SHA256 expand 32B/openssl", openssl_hkdf_expand);
    benchmark::RegisterBenchmark("TLS PRF SHA256 48B/ours", ours_tls_prf);
    benchmark::RegisterBenchmark("TLS PRF SHA256 48B/openssl", openssl_tls_prf);
}

const crypto_bench::AreaRows kDigestRows(register_digest_rows);

}  // namespace
