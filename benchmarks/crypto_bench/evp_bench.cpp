// Key-object rows: HMAC signing through digest signing with an HMAC key object, and HKDF through a
// key-operation context, beside OpenSSL's EVP_DigestSign* with an HMAC key and EVP_PKEY_derive with
// HKDF. Each iteration includes the set-up: signing set-up on a reused digest context, and a fresh
// derivation context with its controls; the key objects are made once.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string>
#include <vector>

#include "orv_lc/evp.h"
#include "rows.hpp"

namespace {

// Fixed, repeatable bytes, so both sides get equal input: with step 17 they run 3, 20, 37 and so
// on, wrapping modulo 256 (index 15 gives 258, stored as 2).
std::vector<uint8_t> evp_bench_bytes(size_t len, uint8_t step) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * step + 3);
    return v;
}

void ours_hmac_sign(benchmark::State& state, size_t len) {
    std::vector<uint8_t> key = evp_bench_bytes(32, 17), msg = evp_bench_bytes(len, 29);
    orv_lc::EVP_PKEY* pkey = orv_lc::evp_pkey_allocate();
    orv_lc::evp_pkey_select_type(pkey, orv_lc::kEvpPkeyHmac);
    // The raw key is installed through the codec of the type selected on the line before, so the
    // type has to be set first.
    pkey->codec->set_raw_private(pkey, key.data(), key.size(), nullptr, 0);
    orv_lc::EVP_MD_CTX ctx;
    // Needed once only: the clean-up that ends each iteration leaves the context ready for the
    // next set-up.
    orv_lc::evp_md_ctx_zero_init(&ctx);
    uint8_t tag[32];
    for (auto _ : state) {
        // Passed by pointer, so the full capacity of 32 bytes, one SHA-256 tag, is restored for
        // every call.
        size_t tag_len = sizeof(tag);
        orv_lc::evp_digest_sign_setup(&ctx, nullptr, orv_lc::digest_sha256(), nullptr, pkey);
        orv_lc::evp_digest_sign_oneshot(&ctx, tag, &tag_len, msg.data(), msg.size());
        ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx);
        benchmark::DoNotOptimize(tag);
    }
    orv_lc::evp_pkey_release(pkey);
    // Counts message bytes alone, so the throughput of the 64-byte row shows the weight of the
    // set-up most.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

void openssl_hmac_sign(benchmark::State& state, size_t len) {
    std::vector<uint8_t> key = evp_bench_bytes(32, 17), msg = evp_bench_bytes(len, 29);
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_HMAC, nullptr, key.data(), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t tag[32];
    for (auto _ : state) {
        size_t tag_len = sizeof(tag);
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey);
        EVP_DigestSign(ctx, tag, &tag_len, msg.data(), msg.size());
        // Clears the context but keeps the object allocated, the counterpart of the clean-up call
        // in ours_hmac_sign.
        EVP_MD_CTX_reset(ctx);
        benchmark::DoNotOptimize(tag);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
}

// The three HKDF inputs are shared by both sides and built before main, so making them is never
// timed.
const std::vector<uint8_t> kEvpBenchIkm = evp_bench_bytes(32, 5);
const std::vector<uint8_t> kEvpBenchSalt = evp_bench_bytes(16, 7);
const std::vector<uint8_t> kEvpBenchInfo = evp_bench_bytes(20, 11);

void ours_hkdf_derive(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        // The context is made from a type, not a key object, because the keying material arrives
        // later as a control.
        orv_lc::EVP_KEY_OP_CTX* ctx = orv_lc::evp_op_ctx_for_type(orv_lc::kEvpPkeyHkdf, nullptr);
        orv_lc::evp_pkey_derive_start(ctx);
        // The control takes a non-const pointer, hence the const_cast on the digest.
        orv_lc::evp_op_ctx_control(ctx, -1, orv_lc::evp_op::kDerive, orv_lc::evp_ctrl::kHkdfDigest, 0,
                                   const_cast<orv_lc::EVP_MD*>(orv_lc::digest_sha256()));
        orv_lc::hkdf_ctx_set_salt(ctx, kEvpBenchSalt.data(), kEvpBenchSalt.size());
        orv_lc::hkdf_ctx_set_key(ctx, kEvpBenchIkm.data(), kEvpBenchIkm.size());
        orv_lc::hkdf_ctx_add_info(ctx, kEvpBenchInfo.data(), kEvpBenchInfo.size());
        // For HKDF the length going in is the amount of output wanted. 32 bytes is one SHA-256
        // block, so the expand step needs a single round.
        size_t out_len = sizeof(out);
        orv_lc::evp_pkey_derive_run(ctx, out, &out_len);
        orv_lc::evp_op_ctx_release(ctx);
        benchmark::DoNotOptimize(out);
    }
}

void openssl_hkdf_derive(benchmark::State& state) {
    uint8_t out[32];
    for (auto _ : state) {
        // Same order as ours: start, digest, salt, key, info, derive. The controls belong to the
        // derive operation, so they follow EVP_PKEY_derive_init.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
        EVP_PKEY_derive_init(ctx);
        EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
        EVP_PKEY_CTX_set1_hkdf_salt(ctx, kEvpBenchSalt.data(), static_cast<int>(kEvpBenchSalt.size()));
        EVP_PKEY_CTX_set1_hkdf_key(ctx, kEvpBenchIkm.data(), static_cast<int>(kEvpBenchIkm.size()));
        EVP_PKEY_CTX_add1_hkdf_info(ctx, kEvpBenchInfo.data(), static_cast<int>(kEvpBenchInfo.size()));
        size_t out_len = sizeof(out);
        EVP_PKEY_derive(ctx, out, &out_len);
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(out);
    }
}

void register_evp_rows() {
    for (size_t len : {size_t{64}, size_t{1024}}) {
        // Any length other than 64 is labelled "1KiB", so a new size in the list needs a label of
        // its own.
        std::string row = "EVP HMAC-SHA256 sign/" + std::string(len == 64 ? "64B" : "1KiB");
        // len is captured by value because the benchmarks run long after this loop has ended.
        benchmark::RegisterBenchmark((row + "/ours").c_str(),
                                     [len](benchmark::State& s) { ours_hmac_sign(s, len); });
        benchmark::RegisterBenchmark((row + "/openssl").c_str(),
                                     [len](benchmark::State& s) { openssl_hmac_sign(s, len); });
    }
    benchmark::RegisterBenchmark("EVP HKDF-SHA256 derive 32B/ours", ours_hkdf_derive);
    benchmark::RegisterBenchmark("EVP HKDF-SHA256 derive 32B/openssl", openssl_hkdf_derive);
}

const crypto_bench::AreaRows kEvpRows(register_evp_rows);

}  // namespace
