// The provider entry and the library context. libcrypto asks the entry for our dispatch table and
// then for one algorithm table per operation.
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/store.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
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

}  // namespace

extern OSSL_PROVIDER* g_default_null_provider;

namespace {

// One operation's fetch, made and released: whether the context's method store holds an algorithm
// of that operation by that name and with those properties.
template <class Method, Method* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*), void (*Free)(Method*)>
bool fetchable(OSSL_LIB_CTX* ctx, const char* name, const char* properties) {
    Method* method = Fetch(ctx, name, properties);
    Free(method);
    return method != nullptr;
}

struct Operation {
    int id;
    bool (*fetchable)(OSSL_LIB_CTX*, const char*, const char*);
};

// Every operation a provider can serve.
constexpr Operation kOperations[] = {
    {OSSL_OP_DIGEST, fetchable<EVP_MD, EVP_MD_fetch, EVP_MD_free>},
    {OSSL_OP_CIPHER, fetchable<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free>},
    {OSSL_OP_MAC, fetchable<EVP_MAC, EVP_MAC_fetch, EVP_MAC_free>},
    {OSSL_OP_KDF, fetchable<EVP_KDF, EVP_KDF_fetch, EVP_KDF_free>},
    {OSSL_OP_RAND, fetchable<EVP_RAND, EVP_RAND_fetch, EVP_RAND_free>},
    {OSSL_OP_KEYMGMT, fetchable<EVP_KEYMGMT, EVP_KEYMGMT_fetch, EVP_KEYMGMT_free>},
    {OSSL_OP_KEYEXCH, fetchable<EVP_KEYEXCH, EVP_KEYEXCH_fetch, EVP_KEYEXCH_free>},
    {OSSL_OP_SIGNATURE, fetchable<EVP_SIGNATURE, EVP_SIGNATURE_fetch, EVP_SIGNATURE_free>},
    {OSSL_OP_ASYM_CIPHER, fetchable<EVP_ASYM_CIPHER, EVP_ASYM_CIPHER_fetch, EVP_ASYM_CIPHER_free>},
    {OSSL_OP_KEM, fetchable<EVP_KEM, EVP_KEM_fetch, EVP_KEM_free>},
    {OSSL_OP_ENCODER, fetchable<OSSL_ENCODER, OSSL_ENCODER_fetch, OSSL_ENCODER_free>},
    {OSSL_OP_DECODER, fetchable<OSSL_DECODER, OSSL_DECODER_fetch, OSSL_DECODER_free>},
    {OSSL_OP_STORE, fetchable<OSSL_STORE_LOADER, OSSL_STORE_LOADER_fetch, OSSL_STORE_LOADER_free>},
};

// Whether `accepts` takes each name of an algorithm's colon-separated list, as a C string.
template <class Accepts>
bool every_name(std::string_view names, Accepts accepts) {
    std::string name;
    for (;;) {
        const std::size_t colon = names.find(':');
        name.assign(names.substr(0, colon));
        if (!accepts(name.c_str())) return false;
        if (colon == std::string_view::npos) return true;
        names.remove_prefix(colon + 1);
    }
}

// Whether the context holds every algorithm `provider` offers, under each of its names. libcrypto
// builds an operation's methods from all providers at that operation's first fetch, once: an
// algorithm it had no memory for then, or a name it could not record, stays missing from the
// context for good, and every later fetch of it fails. Fetching each one here builds them all.
bool holds_every_algorithm(OSSL_LIB_CTX* ctx, OSSL_PROVIDER* provider) {
    // An operation's table, handed back when done with.
    struct Queried {
        OSSL_PROVIDER* provider;
        int operation;
        const OSSL_ALGORITHM* table;
        ~Queried() {
            if (table != nullptr) OSSL_PROVIDER_unquery_operation(provider, operation, table);
        }
    };
    for (const Operation& operation : kOperations) {
        int no_cache = 0;
        const Queried queried{provider, operation.id,
                              OSSL_PROVIDER_query_operation(provider, operation.id, &no_cache)};
        for (const OSSL_ALGORITHM* a = queried.table; a != nullptr && a->algorithm_names != nullptr; ++a) {
            if (!every_name(a->algorithm_names, [&](const char* name) {
                    return operation.fetchable(ctx, name, a->property_definition);
                }))
                return false;
        }
    }
    return true;
}

// Whether libcrypto's process-wide table of digests by name knows each digest of ours by the
// object name it has for it. The verifier weighs a certificate's signature by looking its digest
// up there (a certificate whose digest it does not find verifies nothing). libcrypto fills the
// table once, at the first fetch a process makes, and passes over a name it had no memory for:
// that name stays missing for the life of the process.
bool names_every_digest() {
    if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1) return false;
    for (const OSSL_ALGORITHM* a = digest_algorithms(); a->algorithm_names != nullptr; ++a) {
        if (!every_name(a->algorithm_names, [](const char* name) {
                const int nid = OBJ_sn2nid(name);
                return nid == NID_undef || EVP_get_digestbynid(nid) != nullptr;
            }))
            return false;
    }
    return true;
}

// A library context being built: what it loaded is unloaded, and the context freed, unless it is
// kept.
class ContextBuild {
public:
    ContextBuild() : ctx_(OSSL_LIB_CTX_new()) {}
    ~ContextBuild() {
        if (ctx_ == nullptr) return;
        for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it) OSSL_PROVIDER_unload(*it);
        OSSL_LIB_CTX_free(ctx_);
        ERR_clear_error();
    }
    ContextBuild(const ContextBuild&) = delete;
    ContextBuild& operator=(const ContextBuild&) = delete;

    OSSL_LIB_CTX* get() const noexcept { return ctx_; }
    OSSL_PROVIDER* load(const char* name) {
        OSSL_PROVIDER* provider = OSSL_PROVIDER_load(ctx_, name);
        if (provider == nullptr) return nullptr;
        loaded_.push_back(provider);  // the room is reserved: no throw between load and here
        return provider;
    }
    void reserve(std::size_t providers) { loaded_.reserve(providers); }
    // The context, its providers loaded for the life of the process.
    OSSL_LIB_CTX* keep() noexcept {
        loaded_.clear();
        return std::exchange(ctx_, nullptr);
    }

private:
    OSSL_LIB_CTX* ctx_;
    std::vector<OSSL_PROVIDER*> loaded_;
};

// Every step's inputs are constants that libcrypto takes (every test run builds this context), so
// a step that fails at run time, or a context left without one of its algorithms, failed for
// memory libcrypto could not get: std::bad_alloc, with the context and what it loaded released.
// The default context's "null" provider, once loaded, stays.
OSSL_LIB_CTX* build_context() {
    // The provider's tables that are made at run time, made here where a failure can throw.
    (void)all_keymgmts();
    (void)all_signatures();
    // Any fetch that reaches OpenSSL's default context from now on finds nothing.
    if (g_default_null_provider == nullptr) g_default_null_provider = OSSL_PROVIDER_load(nullptr, "null");
    if (g_default_null_provider == nullptr) throw std::bad_alloc();
    ContextBuild build;
    build.reserve(2);
    OSSL_LIB_CTX* ctx = build.get();
    // Before anything draws: the base provider has no generator, and creating an SSL_CTX draws at once.
    OSSL_PROVIDER* base = nullptr;
    OSSL_PROVIDER* ours = nullptr;
    if (ctx == nullptr ||
        OSSL_PROVIDER_add_builtin(ctx, kProviderName, orv_kestro_types::c_callback<&provider_init>) != 1 ||
        (base = build.load("base")) == nullptr || (ours = build.load(kProviderName)) == nullptr ||
        RAND_set_DRBG_type(ctx, kRandName, nullptr, nullptr, nullptr) != 1 ||
        RAND_set_seed_source_type(ctx, kRandName, nullptr) != 1 || !holds_every_algorithm(ctx, base) ||
        !holds_every_algorithm(ctx, ours) || !names_every_digest()) {
        throw std::bad_alloc();
    }
    // A key made in the context. libcrypto sets up its table of key types (through its engine layer)
    // at the first key a process makes, once: a set-up it had no memory for fails every key made
    // after it, or makes each one with an error left behind in the thread's error queue (the engine
    // layer's lock, which it could not make), which libssl then takes for its own: every key share of
    // every handshake fails. Made here, on an empty queue, that failure fails this build, and every
    // build after it, rather than every handshake.
    ERR_clear_error();
    EVP_PKEY* key = EVP_PKEY_Q_keygen(ctx, nullptr, "X25519");
    EVP_PKEY_free(key);
    const bool said = ERR_peek_error() != 0;
    ERR_clear_error();
    if (key == nullptr || said) throw std::bad_alloc();
    return build.keep();
}

// The context once built; the lock orders the builds, so that a build that fails leaves the next
// caller to build it again (a state of its own rather than std::call_once, whose flag an exception
// does not release under every threads implementation).
std::atomic<OSSL_LIB_CTX*> g_context{nullptr};
std::mutex g_context_mutex;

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
    if (OSSL_LIB_CTX* ctx = g_context.load(std::memory_order_acquire)) return ctx;
    const std::lock_guard lock(g_context_mutex);
    if (OSSL_LIB_CTX* ctx = g_context.load(std::memory_order_relaxed)) return ctx;
    OSSL_LIB_CTX* built = build_context();
    g_context.store(built, std::memory_order_release);
    return built;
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
