// Big-number rows: modular exponentiation (constant-time and variable-time) at RSA sizes and the
// modular inverse. Both sides get the same operands and a prepared Montgomery context, so the
// rows compare the arithmetic, not the set-up.
// Our internal header first: OpenSSL's defines macros (BN_ULONG, BN_BITS2, BN_R_*) that would
// rewrite the internal names.
#include "fipsmodule/bn/internal.hpp"
// clang-format off
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

#include "rows.hpp"

namespace {

// Deterministic operand bytes: an odd modulus with its top bit set, a base below it and an
// exponent of the modulus' size.
struct Operands {
    std::vector<uint8_t> m, a, p;
};

Operands operands(int bits) {
    uint64_t s = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(bits);
    auto bytes = [&s](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& c : v) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            c = static_cast<uint8_t>(s);
        }
        return v;
    };
    size_t n = static_cast<size_t>(bits) / 8;
    Operands o{bytes(n), bytes(n), bytes(n)};
    o.m[0] |= 0x80;
    o.m[n - 1] |= 1;
    o.a[0] &= 0x7f;
    o.p[0] |= 0x80;
    return o;
}

BN_VALUE* ours_bn(const std::vector<uint8_t>& b) {
    return ORV_LC_SYMBOL(BN_bin2bn)(b.data(), b.size(), nullptr);
}
BIGNUM* ossl_bn(const std::vector<uint8_t>& b) {
    return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

void ours_modexp(benchmark::State& state, int bits, bool consttime) {
    Operands o = operands(bits);
    BN_VALUE *m = ours_bn(o.m), *a = ours_bn(o.a), *p = ours_bn(o.p), *r = orv_lc::bn_allocate();
    orv_lc::BN_CTX* ctx = orv_lc::bn_ctx_create();
    BN_MONT_PARAMS* mont = orv_lc::bn_mont_params_for_modulus_vartime(m, ctx);
    for (auto _ : state) {
        int ok = consttime ? ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(r, a, p, m, ctx, mont)
                           : ORV_LC_SYMBOL(BN_mod_exp_mont)(r, a, p, m, ctx, mont);
        if (!ok) state.SkipWithError("modexp failed");
        benchmark::DoNotOptimize(r->d);
    }
    orv_lc::bn_mont_params_release(mont);
    ORV_LC_SYMBOL(BN_CTX_free)(ctx);
    for (BN_VALUE* v : {m, a, p, r}) orv_lc::bn_release(v);
}

void openssl_modexp(benchmark::State& state, int bits, bool consttime) {
    Operands o = operands(bits);
    BIGNUM *m = ossl_bn(o.m), *a = ossl_bn(o.a), *p = ossl_bn(o.p), *r = BN_new();
    ::BN_CTX* ctx = BN_CTX_new();
    BN_MONT_CTX* mont = BN_MONT_CTX_new();
    BN_MONT_CTX_set(mont, m, ctx);
    for (auto _ : state) {
        int ok = consttime ? BN_mod_exp_mont_consttime(r, a, p, m, ctx, mont)
                           : BN_mod_exp_mont(r, a, p, m, ctx, mont);
        if (!ok) state.SkipWithError("modexp failed");
        benchmark::DoNotOptimize(r);
    }
    BN_MONT_CTX_free(mont);
    BN_CTX_free(ctx);
    for (BIGNUM* v : {m, a, p, r}) BN_free(v);
}

// Inverse of a base modulo an odd modulus (variable time), and of e = 65537 modulo an even
// number of the same size (constant time, the shape of RSA's private exponent).
void ours_inverse(benchmark::State& state, int bits, bool consttime) {
    Operands o = operands(bits);
    if (consttime) o.m[o.m.size() - 1] &= 0xfe;
    BN_VALUE *m = ours_bn(o.m), *a = ours_bn(o.a), *r = orv_lc::bn_allocate();
    if (consttime) orv_lc::bn_set_u64(a, 65537);
    orv_lc::BN_CTX* ctx = orv_lc::bn_ctx_create();
    for (auto _ : state) {
        int no_inverse = 0;
        int ok = consttime ? ORV_LC_SYMBOL(bn_mod_inverse_consttime)(r, &no_inverse, a, m, ctx)
                           : orv_lc::bn_mod_inverse_odd_vartime(r, &no_inverse, a, m, ctx);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(r->d);
    }
    ORV_LC_SYMBOL(BN_CTX_free)(ctx);
    for (BN_VALUE* v : {m, a, r}) orv_lc::bn_release(v);
}

void openssl_inverse(benchmark::State& state, int bits, bool consttime) {
    Operands o = operands(bits);
    if (consttime) o.m[o.m.size() - 1] &= 0xfe;
    BIGNUM *m = ossl_bn(o.m), *a = ossl_bn(o.a), *r = BN_new();
    if (consttime) {
        BN_set_word(a, 65537);
        BN_set_flags(m, BN_FLG_CONSTTIME);
    }
    ::BN_CTX* ctx = BN_CTX_new();
    for (auto _ : state) {
        BIGNUM* ok = BN_mod_inverse(r, a, m, ctx);
        benchmark::DoNotOptimize(ok);
    }
    BN_CTX_free(ctx);
    for (BIGNUM* v : {m, a, r}) BN_free(v);
}

void register_bn_rows() {
    for (int bits : {1024, 2048, 3072, 4096}) {
        for (bool ct : {true, false}) {
            std::string row = "ModExp/" + std::to_string(bits) + (ct ? "/consttime" : "/vartime");
            benchmark::RegisterBenchmark((row + "/ours").c_str(), ours_modexp, bits, ct)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((row + "/openssl").c_str(), openssl_modexp, bits, ct)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    for (int bits : {2048}) {
        for (bool ct : {true, false}) {
            std::string row = "ModInverse/" + std::to_string(bits) + (ct ? "/consttime" : "/vartime");
            benchmark::RegisterBenchmark((row + "/ours").c_str(), ours_inverse, bits, ct)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((row + "/openssl").c_str(), openssl_inverse, bits, ct)
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

const crypto_bench::AreaRows kBnRows(register_bn_rows);

}  // namespace
