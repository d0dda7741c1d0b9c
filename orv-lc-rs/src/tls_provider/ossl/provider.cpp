// The provider entry and the library context. libcrypto asks the entry for our dispatch table and
// then for one algorithm table per operation.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "internal.hpp"
#include "orv_lc_rs/lib.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

const OSSL_PARAM kProviderGettable[] = {
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_NAME, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_VERSION, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_BUILDINFO, OSSL_PARAM_UTF8_PTR, nullptr, 0),
    OSSL_PARAM_DEFN(OSSL_PROV_PARAM_STATUS, OSSL_PARAM_INTEGER, nullptr, 0),
    OSSL_PARAM_END,
};

const OSSL_PARAM* provider_gettable_params(void*) { return kProviderGettable; }

int provider_get_params(void*, OSSL_PARAM params[]) {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "ORV-LC TLS crypto provider")) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "0.38.0")) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
    if (p != nullptr && !OSSL_PARAM_set_utf8_ptr(p, "orv-lc-rs")) return 0;
    p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
    return 1;
}

// Tables of several modules as one, ended as libcrypto expects.
std::vector<OSSL_ALGORITHM> joined(std::initializer_list<const OSSL_ALGORITHM*> tables) {
    std::vector<OSSL_ALGORITHM> out;
    for (const OSSL_ALGORITHM* table : tables) {
        for (; table->algorithm_names != nullptr; ++table) out.push_back(*table);
    }
    out.push_back({nullptr, nullptr, nullptr, nullptr});
    return out;
}

const OSSL_ALGORITHM* all_keymgmts() {
    static const std::vector<OSSL_ALGORITHM> all =
        joined({keymgmt_algorithms(), signature_keymgmt_algorithms(), mac_keymgmt_algorithms()});
    return all.data();
}

const OSSL_ALGORITHM* all_signatures() {
    static const std::vector<OSSL_ALGORITHM> all =
        joined({signature_algorithms(), mac_signature_algorithms()});
    return all.data();
}

const OSSL_ALGORITHM* provider_query_operation(void*, int operation_id, int* no_store) {
    *no_store = 0;
    switch (operation_id) {
        case OSSL_OP_DIGEST:
            return digest_algorithms();
        case OSSL_OP_MAC:
            return mac_algorithms();
        case OSSL_OP_KDF:
            return kdf_algorithms();
        case OSSL_OP_CIPHER:
            return cipher_algorithms();
        case OSSL_OP_RAND:
            return rand_algorithms();
        case OSSL_OP_KEYMGMT:
            return all_keymgmts();
        case OSSL_OP_SIGNATURE:
            return all_signatures();
        case OSSL_OP_KEYEXCH:
            return keyexch_algorithms();
        case OSSL_OP_KEM:
            return kem_algorithms();
        default:
            return nullptr;
    }
}

int provider_get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
    if (capability != nullptr && std::strcmp(capability, "TLS-GROUP") == 0)
        return kx_group_capabilities(cb, arg);
    return 0;
}

void provider_teardown(void*) {}

const OSSL_DISPATCH kProviderDispatch[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, ORV_DISPATCH_FN(provider_teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, ORV_DISPATCH_FN(provider_gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, ORV_DISPATCH_FN(provider_get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, ORV_DISPATCH_FN(provider_query_operation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, ORV_DISPATCH_FN(provider_get_capabilities)},
    {0, nullptr},
};

OSSL_LIB_CTX* g_context = nullptr;
std::once_flag g_context_once;

}  // namespace

extern OSSL_PROVIDER* g_default_null_provider;

namespace {

// Every step's inputs are constants that libcrypto takes (every test run builds this context), so
// a step that fails at run time failed for memory libcrypto could not get: std::bad_alloc, the
// context made so far released, and std::call_once lets the next call try again. The default
// context's "null" provider, once loaded, stays.
void build_context() {
    // Any fetch that reaches OpenSSL's default context from now on finds nothing.
    if (g_default_null_provider == nullptr) g_default_null_provider = OSSL_PROVIDER_load(nullptr, "null");
    if (g_default_null_provider == nullptr) throw std::bad_alloc();
    std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> ctx(OSSL_LIB_CTX_new(), &OSSL_LIB_CTX_free);
    // Before anything draws: the base provider has no generator, and creating an SSL_CTX draws at once.
    if (ctx == nullptr ||
        OSSL_PROVIDER_add_builtin(ctx.get(), kProviderName, orv_kestro_types::c_callback<&provider_init>) !=
            1 ||
        OSSL_PROVIDER_load(ctx.get(), "base") == nullptr ||
        OSSL_PROVIDER_load(ctx.get(), kProviderName) == nullptr ||
        RAND_set_DRBG_type(ctx.get(), kRandName, nullptr, nullptr, nullptr) != 1 ||
        RAND_set_seed_source_type(ctx.get(), kRandName, nullptr) != 1) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    g_context = ctx.release();
}

}  // namespace

// The provider keeps no state of its own: every algorithm runs on ORV-LC's process-wide and
// per-thread state, so the provider context is only a non-null token.
int provider_init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
    static int token = 0;
    *out = kProviderDispatch;
    *provctx = &token;
    return 1;
}

// The default context's "null" provider, held for the life of the process: OpenSSL's clean-up at
// exit drops the default context's reference, ours keeps the provider reachable to the end. Not in
// the anonymous namespace, so the compiler cannot drop the store as never read.
OSSL_PROVIDER* g_default_null_provider = nullptr;

ossl_lib_ctx_st* tls_library_context() {
    std::call_once(g_context_once, build_context);
    return g_context;
}

void SecretBuffer::assign(std::span<const uint8_t> bytes) {
    clear();
    bytes_.assign(bytes.begin(), bytes.end());
    set_ = true;
}

void SecretBuffer::append(std::span<const uint8_t> bytes) {
    // Grow through a fresh buffer so that no copy of the old contents is left behind unwiped.
    std::vector<uint8_t> grown;
    grown.reserve(bytes_.size() + bytes.size());
    grown.insert(grown.end(), bytes_.begin(), bytes_.end());
    grown.insert(grown.end(), bytes.begin(), bytes.end());
    clear();
    bytes_ = std::move(grown);
    set_ = true;
}

void SecretBuffer::clear() {
    wipe_bytes(bytes_.data(), bytes_.size());
    bytes_.clear();
    set_ = false;
}

bool octets_of(const OSSL_PARAM& param, std::span<const uint8_t>& out) {
    if (param.data_type != OSSL_PARAM_OCTET_STRING) return false;
    if (param.data == nullptr) {
        if (param.data_size != 0) return false;
        out = {};
        return true;
    }
    out = {static_cast<const uint8_t*>(param.data), param.data_size};
    return true;
}

bool text_of(const OSSL_PARAM& param, std::string_view& out) {
    const char* text = nullptr;
    if (!OSSL_PARAM_get_utf8_string_ptr(&param, &text) || text == nullptr) return false;
    out = text;
    return true;
}

}  // namespace orv_lc_rs::tls_provider::ossl
