// X25519 and Ed25519 rows. Ours are the raw entries and, for Ed25519, the key-object method slots
// (X25519's method comes separately); OpenSSL's go through EVP with the key objects made once
// outside the loop, so both sides time the curve work, hashing included. Run with OPENSSL_ia32cap=:~0x80100
// for the plain forms (OpenSSL reads it too).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "fipsmodule/curve25519/internal.hpp"
#include "fipsmodule/evp/p_curve25519.hpp"
#include "orv_lc/evp.h"
#include "rows.hpp"
#include "orv_lc/curve25519.h"

namespace {

// Used as our X25519 private key and as the seed of the Ed25519 keys, on both sides, so the two
// libraries work on the same scalar. kSeedB serves only to make the X25519 peer.
const uint8_t kSeedA[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                            0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                            0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
const uint8_t kSeedB[32] = {0x5d, 0xab, 0x08, 0x7e, 0x62, 0x4a, 0x8a, 0x4b, 0x79, 0xe1, 0x7f,
                            0x8b, 0x83, 0x80, 0x0e, 0xe6, 0x6f, 0x3b, 0xb1, 0x29, 0x26, 0x18,
                            0xb6, 0xfd, 0x1c, 0x2f, 0x8b, 0x27, 0xff, 0x88, 0xe0, 0xeb};

// Byte i is (i * 131 + 7) mod 256: 7, 138, then 269 wrapping to 13. Signing and verifying rows of
// both libraries therefore hash the same message for a given length.
std::vector<uint8_t> message(size_t len) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
    return v;
}

// ---- X25519 ---------------------------------------------------------------------------------------

void ours_x25519_derive(benchmark::State& state) {
    uint8_t peer[32], out[32];
    // The peer's public key is derived once, outside the timing, so the loop measures a single
    // shared-secret computation per iteration.
    orv_lc::x25519_public_from_private(peer, kSeedB);
    for (auto _ : state) {
        benchmark::DoNotOptimize(orv_lc::x25519_shared_secret(out, kSeedA, peer));
        benchmark::DoNotOptimize(out);
    }
}

void openssl_x25519_derive(benchmark::State& state) {
    EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kSeedA, 32);
    // Built from the private bytes, but the derivation uses just its public half as the peer;
    // OpenSSL computes that half when the object is created.
    EVP_PKEY* b = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kSeedB, 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
    EVP_PKEY_derive_init(ctx);
    // The peer stays set in the context, so the loop can call derive repeatedly without
    // initialising again.
    EVP_PKEY_derive_set_peer(ctx, b);
    uint8_t out[32];
    for (auto _ : state) {
        // The length is both input and output: buffer capacity on entry, bytes written on return.
        // It is reset on each pass so that the call sees the full 32.
        size_t len = 32;
        benchmark::DoNotOptimize(EVP_PKEY_derive(ctx, out, &len));
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(b);
    EVP_PKEY_free(a);
}

void ours_x25519_keygen(benchmark::State& state) {
    uint8_t pub[32], priv[32];
    for (auto _ : state) {
        orv_lc::x25519_generate_private(pub, priv);
        benchmark::DoNotOptimize(pub);
    }
}

void openssl_x25519_keygen(benchmark::State& state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    for (auto _ : state) {
        // A null pointer asks EVP_PKEY_keygen to allocate a new key object, which must be freed in
        // the same iteration or the loop would leak one per pass. This row therefore times
        // allocation and release as well as the curve work, while ours writes into stack arrays.
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen(ctx, &k);
        benchmark::DoNotOptimize(k);
        EVP_PKEY_free(k);
    }
    EVP_PKEY_CTX_free(ctx);
}

// The two forms of the bare multiplications, for cycles per operation.
void ours_x25519_form(benchmark::State& state, bool base, bool mulx) {
    // The remaining bytes of u are zero, and X25519 reads coordinates as little-endian, so u is 9,
    // the standard base point. The ladder thus multiplies the same point as the fixed-base form,
    // by a general method. The base branch does not read u.
    uint8_t k[32], u[32] = {9}, out[32];
    std::memcpy(k, kSeedA, 32);
    // X25519 clamping, done by hand since the bare multiplications are called directly: the low
    // three bits are cleared, the top bit is cleared and bit 254 is set. With kSeedA, the first
    // byte 0x77 becomes 0x70 and the last byte 0x2a becomes 0x6a.
    k[0] &= 0xf8;
    k[31] = static_cast<uint8_t>((k[31] & 0x7f) | 0x40);
    for (auto _ : state) {
        if (base) {
            // The choice is fixed for a whole run. The mulx forms need processor support, which is
            // checked where the rows are registered and not here, so a new caller has to make the
            // same check.
            mulx ? orv_lc::x25519_base_mul_mulx(out, k) : orv_lc::x25519_base_mul_plain(out, k);
        } else {
            mulx ? orv_lc::x25519_scalar_mul_mulx(out, k, u) : orv_lc::x25519_scalar_mul_plain(out, k, u);
        }
        benchmark::DoNotOptimize(out);
    }
}

// ---- Ed25519 --------------------------------------------------------------------------------------

void ours_ed25519_keygen(benchmark::State& state) {
    uint8_t pub[32], priv[64];
    for (auto _ : state) {
        orv_lc::ed25519_keypair_from_seed(pub, priv, kSeedA);
        benchmark::DoNotOptimize(pub);
    }
}

void openssl_ed25519_keygen(benchmark::State& state) {
    uint8_t pub[32];
    for (auto _ : state) {
        // Here creating the key object is the work being timed: OpenSSL computes the public key
        // from the seed at this point, and the call below just copies it out. That is why, unlike
        // in the signing rows, creation and release sit inside the loop.
        EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeedA, 32);
        size_t len = 32;
        EVP_PKEY_get_raw_public_key(k, pub, &len);
        benchmark::DoNotOptimize(pub);
        EVP_PKEY_free(k);
    }
}

void ours_ed25519_sign(benchmark::State& state, size_t len) {
    std::vector<uint8_t> msg = message(len);
    uint8_t pub[32], priv[64], sig[64];
    // Key expansion happens once, before timing. The 64-byte private form it fills is what
    // ed25519_sign takes, so the loop does not start from the seed again.
    orv_lc::ed25519_keypair_from_seed(pub, priv, kSeedA);
    for (auto _ : state) {
        orv_lc::ed25519_sign(sig, msg.data(), msg.size(), priv);
        benchmark::DoNotOptimize(sig);
    }
}

void openssl_ed25519_sign(benchmark::State& state, size_t len) {
    std::vector<uint8_t> msg = message(len);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeedA, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t sig[64];
    for (auto _ : state) {
        // Reset per pass because the call reads it as the capacity of sig and writes back the
        // length.
        size_t sig_len = 64;
        // The digest argument is null because Ed25519 does its own hashing and accepts no separate
        // digest. The context is initialised again for each message, since a one-shot
        // EVP_DigestSign finishes the operation; that set-up is part of the measured time.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
        EVP_DigestSign(ctx, sig, &sig_len, msg.data(), msg.size());
        benchmark::DoNotOptimize(sig);
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
}

void ours_ed25519_verify(benchmark::State& state, size_t len) {
    std::vector<uint8_t> msg = message(len);
    uint8_t pub[32], priv[64], sig[64];
    orv_lc::ed25519_keypair_from_seed(pub, priv, kSeedA);
    // Verification needs a valid signature over the same message, so one is made before timing; a
    // bad one could be rejected early and would measure a different path.
    orv_lc::ed25519_sign(sig, msg.data(), msg.size(), priv);
    for (auto _ : state) {
        benchmark::DoNotOptimize(orv_lc::ed25519_verify(msg.data(), msg.size(), sig, pub));
    }
}

void openssl_ed25519_verify(benchmark::State& state, size_t len) {
    std::vector<uint8_t> msg = message(len);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeedA, 32);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    uint8_t sig[64];
    size_t sig_len = 64;
    // The context first signs outside the loop, then is initialised again for verifying. One key
    // object serves both, as it holds the private and the public half.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
    EVP_DigestSign(ctx, sig, &sig_len, msg.data(), msg.size());
    for (auto _ : state) {
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k);
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig, 64, msg.data(), msg.size()));
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(k);
}

// Through our key objects: a key object made once, an operation context per message (as OpenSSL's
// rows re-initialise theirs), and the method's message slots.
void ours_ed25519_keyobject(benchmark::State& state, size_t len, bool verify) {
    std::vector<uint8_t> msg = message(len);
    orv_lc::EVP_PKEY* key = orv_lc::evp_pkey_allocate();
    // The type has to be selected before the next line, which goes through key->codec to load the
    // seed.
    orv_lc::evp_pkey_select_type(key, orv_lc::kEvpPkeyEd25519);
    key->codec->set_raw_private(key, kSeedA, 32, nullptr, 0);
    const orv_lc::EVP_KEY_OP_METHOD* m = orv_lc::evp_op_method_ed25519();
    uint8_t sig[64];
    size_t sig_len = 64;
    // A separate context makes the signature that the verify rows check. It is released before
    // timing starts; in the sign rows its result is simply overwritten.
    orv_lc::EVP_KEY_OP_CTX* first = orv_lc::evp_op_ctx_for_key(key, nullptr);
    m->sign_message(first, sig, &sig_len, msg.data(), msg.size());
    orv_lc::evp_op_ctx_release(first);
    for (auto _ : state) {
        // Creating and releasing the context lies inside the timed region on purpose, so this row
        // costs more than the raw ours_ed25519_sign and ours_ed25519_verify rows by the key-object
        // overhead.
        orv_lc::EVP_KEY_OP_CTX* ctx = orv_lc::evp_op_ctx_for_key(key, nullptr);
        if (verify) {
            benchmark::DoNotOptimize(m->verify_message(ctx, sig, 64, msg.data(), msg.size()));
        } else {
            // Set back to the size of sig before each call, as the method takes the length by
            // pointer.
            sig_len = 64;
            m->sign_message(ctx, sig, &sig_len, msg.data(), msg.size());
            benchmark::DoNotOptimize(sig);
        }
        orv_lc::evp_op_ctx_release(ctx);
    }
    orv_lc::evp_pkey_release(key);
}

// what selects the operation: 0 is the fixed-base multiplication, any other value the
// double-scalar one, which takes k for both scalars and p as its variable point.
void ours_ed25519_form(benchmark::State& state, int what, bool mulx) {
    uint64_t k[4] = {0x1234567890abcdefULL, 0xfedcba0987654321ULL, 0x0f1e2d3c4b5a6978ULL,
                     0x0123456789abcdefULL};
    orv_lc::EDWARDS_AFFINE_POINT p, out;
    uint8_t enc[32] = {0x58};
    std::memset(enc + 1, 0x66, 31);
    // The plain decoder is used for both forms, as this is set-up outside the timing. Only the
    // double-scalar branch reads p.
    orv_lc::ed25519_point_decode_plain(&p, enc);
    for (auto _ : state) {
        if (what == 0) {
            mulx ? orv_lc::ed25519_base_mul_mulx(&out, k) : orv_lc::ed25519_base_mul_plain(&out, k);
        } else {
            mulx ? orv_lc::ed25519_double_scalar_mul_mulx(&out, k, &p, k)
                 : orv_lc::ed25519_double_scalar_mul_plain(&out, k, &p, k);
        }
        benchmark::DoNotOptimize(out);
    }
}

void register_curve25519_rows() {
    benchmark::RegisterBenchmark("X25519 shared secret/ours", ours_x25519_derive);
    benchmark::RegisterBenchmark("X25519 shared secret/openssl", openssl_x25519_derive);
    benchmark::RegisterBenchmark("X25519 key generation/ours", ours_x25519_keygen);
    benchmark::RegisterBenchmark("X25519 key generation/openssl", openssl_x25519_keygen);
    benchmark::RegisterBenchmark("Ed25519 key from seed/ours", ours_ed25519_keygen);
    benchmark::RegisterBenchmark("Ed25519 key from seed/openssl", openssl_ed25519_keygen);
    for (size_t len : {size_t{32}, size_t{1024}}) {
        // The label knows just two lengths: anything other than 32 is shown as "1KiB". Adding a
        // length to the list means changing this line, and the same line in the loop below, or two
        // rows will share a name.
        std::string size = len == 32 ? "32B" : "1KiB";
        benchmark::RegisterBenchmark(("Ed25519 sign/" + size + "/ours").c_str(),
                                     [len](benchmark::State& s) { ours_ed25519_sign(s, len); });
        benchmark::RegisterBenchmark(("Ed25519 sign/" + size + "/openssl").c_str(),
                                     [len](benchmark::State& s) { openssl_ed25519_sign(s, len); });
        benchmark::RegisterBenchmark(("Ed25519 verify/" + size + "/ours").c_str(),
                                     [len](benchmark::State& s) { ours_ed25519_verify(s, len); });
        benchmark::RegisterBenchmark(("Ed25519 verify/" + size + "/openssl").c_str(),
                                     [len](benchmark::State& s) { openssl_ed25519_verify(s, len); });
    }
    // The key-object rows reuse the OpenSSL bodies from the loop above under new names, so that
    // each "/ours" row has an "/openssl" row with the same prefix.
    for (size_t len : {size_t{32}, size_t{1024}}) {
        std::string size = len == 32 ? "32B" : "1KiB";
        benchmark::RegisterBenchmark(("Ed25519 sign (key object)/" + size + "/ours").c_str(),
                                     [len](benchmark::State& s) { ours_ed25519_keyobject(s, len, false); });
        benchmark::RegisterBenchmark(("Ed25519 sign (key object)/" + size + "/openssl").c_str(),
                                     [len](benchmark::State& s) { openssl_ed25519_sign(s, len); });
        benchmark::RegisterBenchmark(("Ed25519 verify (key object)/" + size + "/ours").c_str(),
                                     [len](benchmark::State& s) { ours_ed25519_keyobject(s, len, true); });
        benchmark::RegisterBenchmark(("Ed25519 verify (key object)/" + size + "/openssl").c_str(),
                                     [len](benchmark::State& s) { openssl_ed25519_verify(s, len); });
    }
    // Bare multiplications per form (no OpenSSL counterpart; the table skips them).
    for (bool mulx : {false, true}) {
        // The mulx forms use BMI2 and ADX instructions and would stop with an illegal instruction
        // on a processor lacking either. Their rows are left out there, while the plain rows are
        // registered in any case.
        if (mulx && !(__builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx"))) continue;
        std::string form = mulx ? "mulx" : "plain";
        // Passing false for base picks the ladder, true the fixed-base form; in the Ed25519 rows
        // below, 0 and 1 play the same part for what.
        benchmark::RegisterBenchmark(("X25519 ladder " + form).c_str(),
                                     [mulx](benchmark::State& s) { ours_x25519_form(s, false, mulx); });
        benchmark::RegisterBenchmark(("X25519 base " + form).c_str(),
                                     [mulx](benchmark::State& s) { ours_x25519_form(s, true, mulx); });
        benchmark::RegisterBenchmark(("Ed25519 fixed base " + form).c_str(),
                                     [mulx](benchmark::State& s) { ours_ed25519_form(s, 0, mulx); });
        benchmark::RegisterBenchmark(("Ed25519 double scalar " + form).c_str(),
                                     [mulx](benchmark::State& s) { ours_ed25519_form(s, 1, mulx); });
    }
}

const crypto_bench::AreaRows kCurve25519Rows(register_curve25519_rows);

}  // namespace
