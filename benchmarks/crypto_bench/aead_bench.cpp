// AEAD rows: AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305 seal and open at 16 B, 64 B, 1,350 B
// and 16 KiB with 13 bytes of associated data (a TLS 1.2 record header). Both sides keep one keyed
// context for the whole benchmark (ours: an EVP_AEAD_CTX; OpenSSL: one EVP_CIPHER_CTX keyed once,
// re-initialised with the nonce per record), so the rows compare sealing, not set-up.
// The big-number internal header first, as in bn_bench.cpp: this file may share a compilation unit
// with it, and OpenSSL's headers define macros (BN_ULONG, BN_BITS2, BN_R_*) that would rewrite the
// internal names.
#include "fipsmodule/bn/internal.hpp"
// clang-format off
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
// clang-format on

#include <string>
#include <vector>

#include "orv_lc/aead.h"
#include "rows.hpp"

namespace {

// Byte i is (i * 29 + 3) mod 256, so the data starts 3, 32, 61 and wraps at i = 9 (264 becomes 8).
// The result depends on len alone, which is how ours_aead and openssl_aead get identical keys and
// plaintexts without sharing a buffer.
std::vector<uint8_t> aead_bench_input(size_t len) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 29 + 3);
    return v;
}

// The two members are getters rather than objects; register_aead_rows calls them once per row and
// hands the result to the benchmark bodies.
struct AeadRow {
    const char* label;
    const orv_lc::EVP_AEAD* (*ours)();
    const EVP_CIPHER* (*theirs)();
};

void ours_aead(benchmark::State& state, const orv_lc::EVP_AEAD* aead, size_t len, bool seal) {
    // The key length comes from the method, so one body serves all three algorithms. The nonce
    // stays the same for every record: the output is thrown away, and a fixed nonce keeps the
    // iterations alike.
    const std::vector<uint8_t> key = aead_bench_input(aead->key_len), nonce(12, 7), ad(13, 1),
                               pt = aead_bench_input(len);
    orv_lc::EVP_AEAD_CTX ctx;
    orv_lc::aead_ctx_zero_init(&ctx);
    orv_lc::aead_ctx_init(&ctx, aead, key.data(), key.size(), 0);
    // The 16 extra bytes hold the tag. The open call below passes sealed.size() as its input
    // length, so ciphertext and tag must fill the buffer exactly: 1350 bytes of plaintext give
    // 1366.
    std::vector<uint8_t> sealed(len + 16), out(len + 16);
    size_t out_len = 0;
    // Sealed once before timing starts, to give the open rows a valid record. Seal rows run it too
    // but write to out inside the loop, leaving sealed untouched.
    orv_lc::aead_ctx_seal(&ctx, sealed.data(), &out_len, sealed.size(), nonce.data(), 12, pt.data(), len,
                          ad.data(), ad.size());
    for (auto _ : state) {
        if (seal) {
            orv_lc::aead_ctx_seal(&ctx, out.data(), &out_len, out.size(), nonce.data(), 12, pt.data(), len,
                                  ad.data(), ad.size());
        } else if (!ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(&ctx, out.data(), &out_len, out.size(), nonce.data(), 12,
                                                     sealed.data(), sealed.size(), ad.data(), ad.size())) {
            // SkipWithError does not leave the loop by itself, hence the break; the context
            // clean-up after the loop still runs.
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    orv_lc::aead_ctx_cleanup(&ctx);
    // Counts plaintext bytes, without the tag or the 13 bytes of associated data; openssl_aead
    // counts the same way, so the throughput figures are comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void openssl_aead(benchmark::State& state, const EVP_CIPHER* cipher, size_t len, bool seal) {
    const std::vector<uint8_t> key = aead_bench_input(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))),
                               nonce(12, 7), ad(13, 1), pt = aead_bench_input(len);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    // Cipher and key are set here with a null nonce. Later Init calls pass null for both and a
    // nonce alone, which keeps the expanded key. Two contexts are needed because the direction
    // belongs to the keyed state.
    EVP_EncryptInit_ex(enc, cipher, nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, cipher, nullptr, key.data(), nullptr);
    std::vector<uint8_t> sealed(len + 16), out(len + 16);
    int n = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
    // A null output pointer marks the input as associated data, which has to go in before any
    // plaintext. The 13 stored in n is overwritten by the next Update.
    EVP_EncryptUpdate(enc, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(enc, sealed.data(), &n, pt.data(), static_cast<int>(len));
    EVP_EncryptFinal_ex(enc, sealed.data() + n, &n);
    // The tag exists only after Final. Writing it at offset len gives the layout ciphertext then
    // tag, the same as in ours_aead.
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + len);
    for (auto _ : state) {
        if (seal) {
            EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce.data());
            EVP_EncryptUpdate(enc, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
            EVP_EncryptUpdate(enc, out.data(), &n, pt.data(), static_cast<int>(len));
            EVP_EncryptFinal_ex(enc, out.data() + n, &n);
            EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + len);
        } else {
            EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce.data());
            EVP_DecryptUpdate(dec, nullptr, &n, ad.data(), static_cast<int>(ad.size()));
            EVP_DecryptUpdate(dec, out.data(), &n, sealed.data(), static_cast<int>(len));
            // The expected tag must be in place before Final, which does the comparison and
            // returns 0 or less on a mismatch. The Update above is given len bytes, leaving the
            // tag out of the ciphertext.
            EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + len);
            if (EVP_DecryptFinal_ex(dec, out.data() + n, &n) <= 0) {
                state.SkipWithError("open failed");
                break;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// KiB is used for exact multiples only: 16384 becomes "16KiB", while 1350 stays "1350B" instead of
// being rounded down to 1KiB.
std::string aead_size_label(size_t len) {
    if (len >= 1024 && len % 1024 == 0) return std::to_string(len / 1024) + "KiB";
    return std::to_string(len) + "B";
}

void register_aead_rows() {
    const AeadRow rows[] = {
        {"AES-128-GCM", orv_lc::aead_method_aes128_gcm, EVP_aes_128_gcm},
        {"AES-256-GCM", orv_lc::aead_method_aes256_gcm, EVP_aes_256_gcm},
        {"ChaCha20-Poly1305", orv_lc::aead_method_chacha20_poly1305, EVP_chacha20_poly1305},
    };
    for (const AeadRow& r : rows) {
        for (bool seal : {true, false}) {
            for (size_t len : {size_t{16}, size_t{64}, size_t{1350}, size_t{16384}}) {
                const std::string row =
                    std::string(r.label) + (seal ? " seal/" : " open/") + aead_size_label(len);
                // Resolved now and captured by value, because the lambdas run after this function
                // and its rows table are gone.
                const orv_lc::EVP_AEAD* ours = r.ours();
                const EVP_CIPHER* theirs = r.theirs();
                benchmark::RegisterBenchmark((row + "/ours").c_str(), [ours, len, seal](benchmark::State& s) {
                    ours_aead(s, ours, len, seal);
                });
                benchmark::RegisterBenchmark(
                    (row + "/openssl").c_str(),
                    [theirs, len, seal](benchmark::State& s) { openssl_aead(s, theirs, len, seal); });
            }
        }
    }
}

const crypto_bench::AreaRows kAeadRows(register_aead_rows);

}  // namespace
