/*
 * Logs OpenSSL algorithm fetches made on one chosen library context. Each spy function takes the
 * place of a libcrypto fetch, forwards to the real one and records the outcome; a test calls
 * watch_fetches before the work and take_fetches after it. A mutex guards the shared log.
 */
#include "fetch_log.hpp"

#include <openssl/evp.h>

#include <dlfcn.h>

#include <mutex>

namespace orv_lc_rs::testing {

namespace {

std::mutex g_mutex;
OSSL_LIB_CTX* g_watched = nullptr;
std::vector<Fetch> g_fetches;

void record(const char* operation, OSSL_LIB_CTX* ctx, const char* name, const void* result) {
    std::lock_guard lock(g_mutex);
    // With nothing watched, fetches on the default (null) context are skipped too, as the first
    // test already returns.
    if (g_watched == nullptr || ctx != g_watched || name == nullptr) return;
    g_fetches.push_back({operation, name, result != nullptr});
}

template <class Fn>
Fn real(const char* symbol) {
    // RTLD_NEXT finds the next definition after this one; a plain lookup could return the spy
    // itself and recurse.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

void watch_fetches(OSSL_LIB_CTX* ctx) {
    std::lock_guard lock(g_mutex);
    g_watched = ctx;
    g_fetches.clear();
}

std::vector<Fetch> take_fetches() {
    std::lock_guard lock(g_mutex);
    g_watched = nullptr;
    // Moved out while the lock is held; the next watch_fetches clears whatever remains.
    return std::move(g_fetches);
}

}  // namespace orv_lc_rs::testing

#define ORV_FETCH_SPY(Type, function, operation)                                                     \
    extern "C" Type* function(OSSL_LIB_CTX* ctx, const char* name, const char* properties) {         \
        static auto forward =                                                                        \
            orv_lc_rs::testing::real<Type* (*)(OSSL_LIB_CTX*, const char*, const char*)>(#function); \
        Type* result = forward(ctx, name, properties);                                               \
        orv_lc_rs::testing::record(operation, ctx, name, result);                                    \
        return result;                                                                               \
    }

ORV_FETCH_SPY(EVP_MD, EVP_MD_fetch, "DIGEST")
ORV_FETCH_SPY(EVP_CIPHER, EVP_CIPHER_fetch, "CIPHER")
ORV_FETCH_SPY(EVP_MAC, EVP_MAC_fetch, "MAC")
ORV_FETCH_SPY(EVP_KDF, EVP_KDF_fetch, "KDF")
ORV_FETCH_SPY(EVP_RAND, EVP_RAND_fetch, "RAND")
ORV_FETCH_SPY(EVP_KEYMGMT, EVP_KEYMGMT_fetch, "KEYMGMT")
ORV_FETCH_SPY(EVP_KEYEXCH, EVP_KEYEXCH_fetch, "KEYEXCH")
ORV_FETCH_SPY(EVP_SIGNATURE, EVP_SIGNATURE_fetch, "SIGNATURE")
ORV_FETCH_SPY(EVP_KEM, EVP_KEM_fetch, "KEM")
ORV_FETCH_SPY(EVP_ASYM_CIPHER, EVP_ASYM_CIPHER_fetch, "ASYM_CIPHER")
