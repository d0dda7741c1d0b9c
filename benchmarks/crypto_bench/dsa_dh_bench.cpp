// DSA and DH rows: DSA 2048/256 signing and verification of a SHA-256 digest, and DH key
// generation and padded derivation on RFC 7919 ffdhe2048, each through a key-operation context on
// both sides (OpenSSL's EVP_PKEY_sign/verify/keygen/derive). Both sides hold the same DSA key; both
// DH sides draw private values of about 2047 bits (OpenSSL's length is set to 2047, since for a
// known group it would otherwise draw only 225 bits).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "orv_lc/dh.h"
#include "orv_lc/dsa.h"
#include "orv_lc/evp.h"
#include "rows.hpp"

namespace {

// FIPS 186-3 SigGen parameters, L = 2048, N = 256.
constexpr const char* kDsaP =
    "a8adb6c0b4cf9588012e5deff1a871d383e0e2a85b5e8e03d814fe13a059705e663230a377bf7323a8fa117100200bfd"
    "5adf857393b0bbd67906c081e585410e38480ead51684dac3a38f7b64c9eb109f19739a4517cd7d5d6291e8af20a3fbf"
    "17336c7bf80ee718ee087e322ee41047dabefbcc34d10b66b644ddb3160a28c0639563d71993a26543eadb7718f317bf"
    "5d9577a6156561b082a10029cd44012b18de6844509fe058ba87980792285f2750969fe89c2cd6498db3545638d5379d"
    "125dccf64e06c1af33a6190841d223da1513333a7c9d78462abaab31b9f96d5f34445ceb6309f2f6d2c8dde06441e879"
    "80d303ef9a1ff007e8be2f0be06cc15f";
// 64 hex digits, so 32 bytes: q is as long as the SHA-256 digest that is signed, and the digest
// goes in whole.
constexpr const char* kDsaQ = "e71f8567447f42e75f5ef85ca20fe557ab0343d37ed09edc3f6e68604d6b9dfb";
constexpr const char* kDsaG =
    "5ba24de9607b8998e66ce6c4f812a314c6935842f7ab54cd82b19fa104abfb5d84579a623b2574b37d22ccae9b3e415e"
    "48f5c0f9bcbdff8071d63b9bb956e547af3a8df99e5d3061979652ff96b765cb3ee493643544c75dbe5bb39834531952"
    "a0fb4b0378b3fcbb4c8b5800a5330392a2a04e700bb6ed7e0b85795ea38b1b962741b3f33b9dde2f4ec1354f09e2eb78"
    "e95f037a5804b6171659f88715ce1a9b0cc90c27f35ef2f10ff0c7c7a2bb0154d9b8ebe76a3d764aa879af372f4240de"
    "8347937e5a90cec9f41ff2f26b8da9a94a225d1a913717d73f10397d2183f1ba3b7b45a68f1ff1893caf69a827802f7b"
    "6a48d51da6fbefb64fd9a6c5b75c4561";

// 512 hex digits decode to 256 bytes, which is why the derive buffers below hold 256 bytes. The
// generator, 2, is not part of this string; each side sets it on its own.
constexpr const char* kFfdhe2048P =
    "ffffffffffffffffadf85458a2bb4a9aafdc5620273d3cf1d8b9c583ce2d3695a9e13641146433fbcc939dce249b3ef9"
    "7d2fe363630c75d8f681b202aec4617ad3df1ed5d5fd65612433f51f5f066ed0856365553ded1af3b557135e7f57c935"
    "984f0c70e0e68b77e2a689daf3efe8721df158a136ade73530acca4f483a797abc0ab182b324fb61d108a94bb2c8e3fb"
    "b96adab760d7f4681d4f42a3de394df4ae56ede76372bb190b07a7c8ee0a6d709e02fce1cdf7e2ecc03404cd28342f61"
    "9172fe9ce98583ff8e4f1232eef28183c3fe3b1b4c6fad733bb5fcbc2ec22005c58ef1837d1683b2c6f34a26c1b2effa"
    "886b423861285c97ffffffffffffffff";

// Decodes two digits at a time, so "a8ad" gives {0xa8, 0xad}. The loop needs both digits of a
// pair, so an empty string gives an empty vector and an odd last digit is dropped.
std::vector<uint8_t> dsadh_bench_hex(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
        // The length of 2 limits std::stoi to one byte's digits; given the rest of the string it
        // would run past the range of int and throw.
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    }
    return out;
}

// Reads the bytes as a big-endian number. The caller owns the result and must free it with
// BN_free.
BIGNUM* dsadh_bench_bn(const char* hex) {
    std::vector<uint8_t> b = dsadh_bench_hex(hex);
    return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

// An OpenSSL key object from parameters given to EVP_PKEY_fromdata.
EVP_PKEY* dsadh_bench_params(const char* type, OSSL_PARAM_BLD* bld) {
    // The array built here is separate from the builder: this function frees the array, while the
    // builder and the numbers pushed into it stay with the caller, who frees them after this call.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* pkey = nullptr;
    // EVP_PKEY_KEY_PARAMETERS selects the domain parameters alone, so the result has no key pair
    // and serves as the template for key generation. A failure in either call gives null.
    if (EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params) <= 0) {
        pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return pkey;
}

// The OpenSSL DSA key pair, and the same key for us through its PKCS #8 form.
struct DsaKeys {
    EVP_PKEY* openssl = nullptr;
    orv_lc::EVP_PKEY* ours = nullptr;
    // Stands in for a SHA-256 digest: 32 fixed bytes, so no hashing is timed in the DSA rows.
    std::vector<uint8_t> digest = std::vector<uint8_t>(32, 0x5c);

    // Builds the parameters, lets OpenSSL generate the pair from them, then carries the pair
    // across as PKCS #8 DER. The order matters, as each step takes the object made by the one
    // before.
    DsaKeys() {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        BIGNUM *p = dsadh_bench_bn(kDsaP), *q = dsadh_bench_bn(kDsaQ), *g = dsadh_bench_bn(kDsaG);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
        EVP_PKEY* params = dsadh_bench_params("DSA", bld);
        OSSL_PARAM_BLD_free(bld);
        BN_free(p);
        BN_free(q);
        BN_free(g);
        // The group comes from params, so the generated key lands on the 2048/256 parameters above
        // and no new ones are searched for.
        EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        EVP_PKEY_keygen_init(gen);
        EVP_PKEY_keygen(gen, &openssl);
        EVP_PKEY_CTX_free(gen);
        EVP_PKEY_free(params);
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(openssl);
        // A null pointer makes i2d allocate the buffer itself, hence the OPENSSL_free once parsing
        // has read it.
        unsigned char* der = nullptr;
        int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
        PKCS8_PRIV_KEY_INFO_free(p8);
        // i2d reports failure with a negative length; that becomes an empty view instead of a huge
        // size_t.
        CBS_VIEW cbs{der, len > 0 ? static_cast<size_t>(len) : 0};
        ours = orv_lc::evp_parse_pkcs8(&cbs);
        OPENSSL_free(der);
    }
    // Each key goes back to the library that made it; the two EVP_PKEY types are unrelated.
    ~DsaKeys() {
        EVP_PKEY_free(openssl);
        orv_lc::evp_pkey_release(ours);
    }
};

// Built on the first call and then shared by the DSA rows of both sides. The library may call a
// benchmark function several times while it settles the iteration count, and the static keeps key
// generation from being repeated.
DsaKeys& dsa_keys() {
    static DsaKeys keys;
    return keys;
}

// Signs once before the timed loop in both modes, since verification needs a valid signature to
// check; the loop then repeats just the chosen operation on the one context.
void ours_dsa(benchmark::State& state, bool sign) {
    DsaKeys& keys = dsa_keys();
    orv_lc::EVP_KEY_OP_CTX* ctx = orv_lc::evp_op_ctx_for_key(keys.ours, nullptr);
    orv_lc::evp_pkey_sign_start(ctx);
    // A DER signature holds two INTEGERs of at most 33 content bytes (32 plus a sign byte): 2 * (2
    // + 33) + 2 = 72 bytes, which fits in 80.
    uint8_t sig[80];
    size_t sig_len = sizeof(sig);
    if (!orv_lc::evp_pkey_sign_run(ctx, sig, &sig_len, keys.digest.data(), keys.digest.size())) {
        state.SkipWithError("signing failed");
    }
    // Switches the context from signing to verification, so it must come after the signature above
    // has been made.
    if (!sign) orv_lc::evp_pkey_verify_start(ctx);
    for (auto _ : state) {
        int ok;
        if (sign) {
            // The length is passed by pointer, as capacity in and size out. DER signatures vary in
            // length, so a fresh value each time keeps a short one from shrinking the room for the
            // next.
            size_t len = sizeof(sig);
            ok = orv_lc::evp_pkey_sign_run(ctx, sig, &len, keys.digest.data(), keys.digest.size());
        } else {
            ok = orv_lc::evp_pkey_verify_run(ctx, sig, sig_len, keys.digest.data(), keys.digest.size());
        }
        if (ok != 1) state.SkipWithError("DSA failed");
        benchmark::DoNotOptimize(sig);
    }
    orv_lc::evp_op_ctx_release(ctx);
}

// Same shape as ours_dsa, with the same key and digest, so that the two rows differ in the library
// alone.
void openssl_dsa(benchmark::State& state, bool sign) {
    DsaKeys& keys = dsa_keys();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, keys.openssl, nullptr);
    EVP_PKEY_sign_init(ctx);
    uint8_t sig[80];
    size_t sig_len = sizeof(sig);
    if (EVP_PKEY_sign(ctx, sig, &sig_len, keys.digest.data(), keys.digest.size()) != 1) {
        state.SkipWithError("signing failed");
    }
    // Re-initialises the signing context for verification; sig and sig_len keep the signature just
    // made.
    if (!sign) EVP_PKEY_verify_init(ctx);
    for (auto _ : state) {
        int ok;
        if (sign) {
            size_t len = sizeof(sig);
            ok = EVP_PKEY_sign(ctx, sig, &len, keys.digest.data(), keys.digest.size());
        } else {
            ok = EVP_PKEY_verify(ctx, sig, sig_len, keys.digest.data(), keys.digest.size());
        }
        if (ok != 1) state.SkipWithError("DSA failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
}

// Makes a key object that holds only the group. The caller releases it with evp_pkey_release.
orv_lc::EVP_PKEY* ours_dh_params() {
    orv_lc::DH* dh = orv_lc::dh_key_create();
    std::vector<uint8_t> p = dsadh_bench_hex(kFfdhe2048P);
    uint8_t two = 2;
    // The null in the middle is q: no subgroup order is given, only p and the one-byte generator
    // 2.
    orv_lc::dh_set_parameters(dh, ORV_LC_SYMBOL(BN_bin2bn)(p.data(), p.size(), nullptr), nullptr,
                              ORV_LC_SYMBOL(BN_bin2bn)(&two, 1, nullptr));
    orv_lc::EVP_PKEY* key = orv_lc::evp_pkey_allocate();
    orv_lc::evp_pkey_assign_dh(key, dh);
    return key;
}

// Returns a new key that the caller must release; out starts as null so that callers can test for
// a key that was not made.
orv_lc::EVP_PKEY* ours_dh_keygen(orv_lc::EVP_KEY_OP_CTX* ctx) {
    orv_lc::EVP_PKEY* out = nullptr;
    orv_lc::evp_pkey_keygen_run(ctx, &out);
    return out;
}

// Sets up both the generation and the derivation context whichever mode runs. Only the operation
// inside the loop is timed, so the extra set-up does not count in the row.
void ours_dh(benchmark::State& state, bool keygen) {
    orv_lc::EVP_PKEY* params = ours_dh_params();
    orv_lc::EVP_KEY_OP_CTX* gen = orv_lc::evp_op_ctx_for_key(params, nullptr);
    orv_lc::evp_pkey_keygen_start(gen);
    orv_lc::EVP_PKEY* own = ours_dh_keygen(gen);
    orv_lc::EVP_PKEY* peer = ours_dh_keygen(gen);
    orv_lc::EVP_KEY_OP_CTX* derive = orv_lc::evp_op_ctx_for_key(own, nullptr);
    orv_lc::evp_pkey_derive_start(derive);
    // The peer is set after derivation has been started on the context, and it comes from the same
    // generation context as own, so both keys share one group.
    orv_lc::evp_pkey_derive_peer(derive, peer);
    // Padding keeps leading zero bytes, so the secret is 256 bytes long even when its value is
    // smaller than that.
    orv_lc::kDhKeyOpMethod.ctrl_str(derive, "dh_pad", "1");
    uint8_t secret[256];
    for (auto _ : state) {
        if (keygen) {
            // Releasing the key is part of the timed work here, as it is on the OpenSSL side.
            orv_lc::EVP_PKEY* key = ours_dh_keygen(gen);
            if (key == nullptr) state.SkipWithError("keygen failed");
            orv_lc::evp_pkey_release(key);
        } else {
            size_t len = sizeof(secret);
            if (!orv_lc::evp_pkey_derive_run(derive, secret, &len)) state.SkipWithError("derive failed");
            benchmark::DoNotOptimize(secret);
        }
    }
    // The contexts go before the keys they were set up with.
    orv_lc::evp_op_ctx_release(derive);
    orv_lc::evp_op_ctx_release(gen);
    for (orv_lc::EVP_PKEY* k : {params, own, peer}) orv_lc::evp_pkey_release(k);
}

EVP_PKEY* openssl_dh_keygen(EVP_PKEY_CTX* ctx) {
    EVP_PKEY* out = nullptr;
    EVP_PKEY_keygen(ctx, &out);
    return out;
}

void openssl_dh(benchmark::State& state, bool keygen) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM *p = dsadh_bench_bn(kFfdhe2048P), *g = BN_new();
    BN_set_word(g, 2);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    EVP_PKEY* params = dsadh_bench_params("DH", bld);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(g);
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY_keygen_init(gen);
    int priv_len = 2047;
    // The parameter array holds a pointer to priv_len, not its value, so the variable must outlive
    // the EVP_PKEY_CTX_set_params call.
    OSSL_PARAM gen_params[] = {OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_len),
                               OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(gen, gen_params);
    EVP_PKEY* own = openssl_dh_keygen(gen);
    EVP_PKEY* peer = openssl_dh_keygen(gen);
    BIGNUM* priv = nullptr;
    // Confirms that the length setting took effect: a 225-bit value would fall far below the 2000
    // limit, while a draw of about 2047 bits passes. The null test comes first so that a missing
    // key is not queried.
    if (own == nullptr || !EVP_PKEY_get_bn_param(own, OSSL_PKEY_PARAM_PRIV_KEY, &priv) ||
        BN_num_bits(priv) < 2000) {
        state.SkipWithError("OpenSSL drew a short private value");
    }
    // priv is a copy allocated by EVP_PKEY_get_bn_param; if nothing was fetched it is still null,
    // which BN_free accepts.
    BN_free(priv);
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    EVP_PKEY_derive_init(derive);
    EVP_PKEY_derive_set_peer(derive, peer);
    // Matches the dh_pad setting on our side, so both write the full 256 bytes.
    EVP_PKEY_CTX_set_dh_pad(derive, 1);
    uint8_t secret[256];
    for (auto _ : state) {
        if (keygen) {
            EVP_PKEY* key = openssl_dh_keygen(gen);
            if (key == nullptr) state.SkipWithError("keygen failed");
            EVP_PKEY_free(key);
        } else {
            size_t len = sizeof(secret);
            if (EVP_PKEY_derive(derive, secret, &len) != 1) state.SkipWithError("derive failed");
            benchmark::DoNotOptimize(secret);
        }
    }
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_CTX_free(gen);
    for (EVP_PKEY* k : {params, own, peer}) EVP_PKEY_free(k);
}

// The part after the last slash names the side, and the reporter pairs rows by it: "DSA-2048/256
// sign/ours" splits into the row "DSA-2048/256 sign" and the side "ours", so the slash inside the
// row name does no harm.
void register_dsa_dh_rows() {
    for (bool sign : {true, false}) {
        std::string row = std::string("DSA-2048/256 ") + (sign ? "sign" : "verify");
        benchmark::RegisterBenchmark((row + "/ours").c_str(), ours_dsa, sign)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((row + "/openssl").c_str(), openssl_dsa, sign)
            ->Unit(benchmark::kMicrosecond);
    }
    for (bool keygen : {true, false}) {
        std::string row = std::string("DH ffdhe2048 ") + (keygen ? "keygen" : "derive");
        benchmark::RegisterBenchmark((row + "/ours").c_str(), ours_dh, keygen)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((row + "/openssl").c_str(), openssl_dh, keygen)
            ->Unit(benchmark::kMicrosecond);
    }
}

// A namespace-scope object, so the function is handed over during static initialization, before
// main runs.
const crypto_bench::AreaRows kDsaDhRows(register_dsa_dh_rows);

}  // namespace
