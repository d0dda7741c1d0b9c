// RAND over fill_random: one algorithm serves as the context's seed source and as its DRBGs. It
// keeps no state of its own; ORV-LC's per-thread generator needs no lock and reseeds after a fork.
#include <openssl/evp.h>

#include <cstring>

#include "internal.hpp"
#include "orv_lc_rs/lib.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

// Upper bound in security bits: rand_instantiate and rand_generate refuse a larger demand, and
// rand_get_ctx_params reports it, so the advertised and the enforced limit stay the same number.
constexpr unsigned int kStrength = 256;
// 65536 bytes, reported through OSSL_RAND_PARAM_MAX_REQUEST. EVP_RAND_generate cuts a longer
// request into pieces of this size before it calls rand_generate.
constexpr std::size_t kMaxRequest = 1 << 16;

// Holds just the life-cycle state that OpenSSL queries; the random bytes come from fill_random and
// not from here.
struct RandCtx {
    int state = EVP_RAND_STATE_UNINITIALISED;
};

// The parent generator and its dispatch table are ignored, because output is drawn from
// fill_random and not from a parent's seed.
void* rand_newctx(void*, void*, const OSSL_DISPATCH*) { return new RandCtx; }
void rand_freectx(void* vctx) { delete static_cast<RandCtx*>(vctx); }

// Moves the context to READY, without which rand_generate fails. Prediction resistance,
// personalisation string and parameters have no influence on the result.
int rand_instantiate(void* vctx, unsigned int strength, int, const unsigned char*, size_t,
                     const OSSL_PARAM[]) {
    if (strength > kStrength) return 0;
    static_cast<RandCtx*>(vctx)->state = EVP_RAND_STATE_READY;
    return 1;
}

int rand_uninstantiate(void* vctx) {
    static_cast<RandCtx*>(vctx)->state = EVP_RAND_STATE_UNINITIALISED;
    return 1;
}

// Fails before instantiation, after uninstantiation, or for a strength above 256. Additional input
// is accepted but not mixed in.
int rand_generate(void* vctx, unsigned char* out, size_t outlen, unsigned int strength, int,
                  const unsigned char*, size_t) {
    auto* ctx = static_cast<RandCtx*>(vctx);
    if (ctx->state != EVP_RAND_STATE_READY || strength > kStrength) return 0;
    return fill_random({out, outlen}) ? 1 : 0;
}

// Reports success and drops the caller's entropy and additional input; the context has no seed to
// replace.
int rand_reseed(void*, int, const unsigned char*, size_t, const unsigned char*, size_t) { return 1; }
int rand_enable_locking(void*) { return 1; }
int rand_lock(void*) { return 1; }
void rand_unlock(void*) {}
int rand_verify_zeroization(void*) { return 1; }

// Seed material for a generator that has this one as its parent.
size_t rand_get_seed(void*, unsigned char** buffer, int entropy, size_t min_len, size_t max_len, int,
                     const unsigned char*, size_t) {
    // Entropy is given in bits and rounded up to bytes: 256 gives 263 / 8 = 32, and 1 gives 1. A
    // larger min_len wins.
    std::size_t len = std::max<std::size_t>(min_len, static_cast<std::size_t>(entropy + 7) / 8);
    if (len > max_len || len == 0) return 0;
    // Owned by a unique_ptr until the bytes are there, so a failed fill frees the buffer and
    // leaves *buffer untouched. On success the caller owns it and gives it back through
    // rand_clear_seed.
    auto seed = std::make_unique<unsigned char[]>(len);
    if (!fill_random({seed.get(), len})) return 0;
    *buffer = seed.release();
    return len;
}

// Takes a buffer from rand_get_seed with the length it returned. The delete[] pairs with the array
// allocation there.
void rand_clear_seed(void*, unsigned char* buffer, size_t len) {
    wipe_bytes(buffer, len);
    delete[] buffer;
}

// Answers just the parameters the caller asked for; a name that is absent from the array is
// skipped, and a value that cannot be stored fails the call.
int rand_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
    auto* ctx = static_cast<RandCtx*>(vctx);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
    if (p != nullptr && !OSSL_PARAM_set_int(p, ctx->state)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
    if (p != nullptr && !OSSL_PARAM_set_uint(p, kStrength)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, kMaxRequest)) return 0;
    return 1;
}

int rand_set_ctx_params(void*, const OSSL_PARAM[]) { return 1; }

const OSSL_PARAM kRandGettableCtx[] = {
    OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
    OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
    OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM kRandSettableCtx[] = {OSSL_PARAM_END};
const OSSL_PARAM* rand_gettable_ctx_params(void*, void*) { return kRandGettableCtx; }
const OSSL_PARAM* rand_settable_ctx_params(void*, void*) { return kRandSettableCtx; }

const OSSL_DISPATCH kRandFunctions[] = {
    {OSSL_FUNC_RAND_NEWCTX, ORV_DISPATCH_FN(rand_newctx)},
    {OSSL_FUNC_RAND_FREECTX, ORV_DISPATCH_FN(rand_freectx)},
    {OSSL_FUNC_RAND_INSTANTIATE, ORV_DISPATCH_FN(rand_instantiate)},
    {OSSL_FUNC_RAND_UNINSTANTIATE, ORV_DISPATCH_FN(rand_uninstantiate)},
    {OSSL_FUNC_RAND_GENERATE, ORV_DISPATCH_FN(rand_generate)},
    {OSSL_FUNC_RAND_RESEED, ORV_DISPATCH_FN(rand_reseed)},
    {OSSL_FUNC_RAND_ENABLE_LOCKING, ORV_DISPATCH_FN(rand_enable_locking)},
    {OSSL_FUNC_RAND_LOCK, ORV_DISPATCH_FN(rand_lock)},
    {OSSL_FUNC_RAND_UNLOCK, ORV_DISPATCH_FN(rand_unlock)},
    {OSSL_FUNC_RAND_VERIFY_ZEROIZATION, ORV_DISPATCH_FN(rand_verify_zeroization)},
    {OSSL_FUNC_RAND_GET_SEED, ORV_DISPATCH_FN(rand_get_seed)},
    {OSSL_FUNC_RAND_CLEAR_SEED, ORV_DISPATCH_FN(rand_clear_seed)},
    {OSSL_FUNC_RAND_GET_CTX_PARAMS, ORV_DISPATCH_FN(rand_get_ctx_params)},
    {OSSL_FUNC_RAND_SET_CTX_PARAMS, ORV_DISPATCH_FN(rand_set_ctx_params)},
    {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(rand_gettable_ctx_params)},
    {OSSL_FUNC_RAND_SETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(rand_settable_ctx_params)},
    {0, nullptr},
};

const OSSL_ALGORITHM kRands[] = {
    {kRandName, kProperties, kRandFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const OSSL_ALGORITHM* rand_algorithms() { return kRands; }

}  // namespace orv_lc_rs::tls_provider::ossl
