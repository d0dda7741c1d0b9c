// MAC "HMAC" on HmacKey's keyed context: every message runs on a copy of it. KEYMGMT "HMAC" holds a
// raw key and SIGNATURE "HMAC" computes the MAC as a signature over it (EVP_DigestSign): the form
// libssl uses for the TLS 1.3 PSK binder.
#include <openssl/crypto.h>

#include <cstring>
#include <optional>

#include "internal.hpp"
#include "orv_lc_rs/hmac.hpp"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

// SHA-1 keys no HMAC of ours: no signature or suite of this provider accepts it.
const digest::DigestAlgorithm* hmac_digest(std::string_view name) {
    // Digest descriptors are told apart by address, here and in mac_set_ctx_params. A null result
    // means the name can't be used, and callers turn it into a failed call.
    const digest::DigestAlgorithm* algorithm = digest_by_name(name);
    return algorithm == &kSha1 ? nullptr : algorithm;
}

// Shared by MAC and SIGNATURE "HMAC", which is why both dispatch tables can reuse the same free,
// dup and update functions. It moves from digest chosen, to keyed, to running. A set running
// implies a set key and a non-null algorithm: whatever drops or replaces the key drops running
// too, and mac_final relies on this when it reads algorithm.
struct MacCtx {
    const digest::DigestAlgorithm* algorithm = nullptr;
    std::optional<hmac::HmacKey> key;
    std::optional<hmac::LcHmacCtx> running;
};

void* mac_newctx(void*) { return new MacCtx; }
void mac_freectx(void* vctx) { delete static_cast<MacCtx*>(vctx); }

void* mac_dupctx(void* vctx) {
    auto* ctx = static_cast<MacCtx*>(vctx);
    // Held by unique_ptr until release, so that an exception from either duplicate frees the
    // half-built copy.
    auto copy = std::make_unique<MacCtx>();
    copy->algorithm = ctx->algorithm;
    if (ctx->key) copy->key.emplace(ctx->key->duplicate());
    // A message in progress is duplicated as well, so original and copy can each take a different
    // ending after a common prefix.
    if (ctx->running) copy->running.emplace(ctx->running->duplicate());
    return copy.release();
}

bool set_key(MacCtx& ctx, std::span<const uint8_t> key) {
    // The old state goes first, so a failed re-key leaves the context unkeyed rather than still
    // working under the previous key.
    ctx.running.reset();
    ctx.key.reset();
    if (ctx.algorithm == nullptr) return false;
    ctx.key = hmac::HmacKey::create(*ctx.algorithm, key);
    return ctx.key.has_value();
}

int mac_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<MacCtx*>(vctx);
    if (params == nullptr) return 1;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_MAC_PARAM_DIGEST); p != nullptr) {
        std::string_view name;
        if (!text_of(*p, name)) return 0;
        const digest::DigestAlgorithm* algorithm = hmac_digest(name);
        if (algorithm == nullptr) return 0;
        // Naming the current digest again keeps the key and any message in progress. A different
        // digest drops both, because the keyed state was computed with the old one; for example,
        // going from SHA-256 to SHA-384 needs the key supplied again.
        if (algorithm != ctx->algorithm) {
            ctx->key.reset();
            ctx->running.reset();
        }
        ctx->algorithm = algorithm;
    }
    // Read after the digest because set_key needs the algorithm: one params array may carry both,
    // in either order. Setting a key also ends any message in progress, so mac_init must run
    // before the next update.
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_MAC_PARAM_KEY); p != nullptr) {
        std::span<const uint8_t> key;
        if (!octets_of(*p, key) || !set_key(*ctx, key)) return 0;
    }
    return 1;
}

int mac_init(void* vctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<MacCtx*>(vctx);
    // Parameters come before the key argument, since they may name the digest that the key is set
    // up with. If both carry a key, the argument wins.
    if (!mac_set_ctx_params(ctx, params)) return 0;
    if (key != nullptr && !set_key(*ctx, {key, keylen})) return 0;
    // A null key argument means the key already held is used again, which lets one keyed context
    // authenticate many messages without repeating the key set-up. It fails if no key was ever
    // set.
    if (!ctx->key) return 0;
    ctx->running.emplace(ctx->key->begin());
    return 1;
}

int mac_update(void* vctx, const unsigned char* in, size_t inl) {
    auto* ctx = static_cast<MacCtx*>(vctx);
    if (!ctx->running) return 0;
    // An empty piece is accepted and skipped, so a null pointer with length 0 never reaches the
    // hash.
    if (inl != 0) hmac::update(*ctx->running, {in, inl});
    return 1;
}

int mac_final(void* vctx, unsigned char* out, size_t* outl, size_t outsize) {
    auto* ctx = static_cast<MacCtx*>(vctx);
    // The size is checked before finishing, so a buffer that is too small fails with the message
    // intact and the call can be repeated with a larger one. With SHA-256, outsize must be at
    // least 32.
    if (!ctx->running || outsize < ctx->algorithm->output_len) return 0;
    hmac::HmacTag tag = hmac::finish(*ctx->running);
    // The message is over: another update or final fails until mac_init starts a new one. The key
    // stays for that.
    ctx->running.reset();
    std::memcpy(out, tag.value.data(), tag.len);
    *outl = tag.len;
    wipe_bytes(tag.value.data(), tag.value.size());
    return 1;
}

int mac_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
    auto* ctx = static_cast<MacCtx*>(vctx);
    // Before a digest is chosen both sizes read as 0 and the call still succeeds. With SHA-256
    // they are 32 and 64.
    std::size_t size = ctx->algorithm ? ctx->algorithm->output_len : 0;
    std::size_t block = ctx->algorithm ? ctx->algorithm->block_len : 0;
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_MAC_PARAM_SIZE);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, size)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_MAC_PARAM_BLOCK_SIZE);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, block)) return 0;
    return 1;
}

const OSSL_PARAM kMacGettableCtx[] = {
    OSSL_PARAM_size_t(OSSL_MAC_PARAM_SIZE, nullptr),
    OSSL_PARAM_size_t(OSSL_MAC_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_END,
};
// The properties entry is accepted without effect: mac_set_ctx_params reads just the digest and
// the key.
const OSSL_PARAM kMacSettableCtx[] = {
    OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_MAC_PARAM_PROPERTIES, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_MAC_PARAM_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* mac_gettable_ctx_params(void*, void*) { return kMacGettableCtx; }
const OSSL_PARAM* mac_settable_ctx_params(void*, void*) { return kMacSettableCtx; }

const OSSL_DISPATCH kHmacFunctions[] = {
    {OSSL_FUNC_MAC_NEWCTX, ORV_DISPATCH_FN(mac_newctx)},
    {OSSL_FUNC_MAC_DUPCTX, ORV_DISPATCH_FN(mac_dupctx)},
    {OSSL_FUNC_MAC_FREECTX, ORV_DISPATCH_FN(mac_freectx)},
    {OSSL_FUNC_MAC_INIT, ORV_DISPATCH_FN(mac_init)},
    {OSSL_FUNC_MAC_UPDATE, ORV_DISPATCH_FN(mac_update)},
    {OSSL_FUNC_MAC_FINAL, ORV_DISPATCH_FN(mac_final)},
    {OSSL_FUNC_MAC_GET_CTX_PARAMS, ORV_DISPATCH_FN(mac_get_ctx_params)},
    {OSSL_FUNC_MAC_SET_CTX_PARAMS, ORV_DISPATCH_FN(mac_set_ctx_params)},
    {OSSL_FUNC_MAC_GETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(mac_gettable_ctx_params)},
    {OSSL_FUNC_MAC_SETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(mac_settable_ctx_params)},
    {0, nullptr},
};

const OSSL_ALGORITHM kMacs[] = {
    {"HMAC", kProperties, kHmacFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// ---- KEYMGMT "HMAC": a raw key, imported and exported as its bytes

struct RawKey {
    SecretBuffer key;
};

void* raw_key_new(void*) { return new RawKey; }
void raw_key_free(void* k) { delete static_cast<RawKey*>(k); }
void* raw_key_dup(const void* k, int) { return new RawKey(*static_cast<const RawKey*>(k)); }

int raw_key_has(const void* k, int selection) {
    const auto* key = static_cast<const RawKey*>(k);
    if (key == nullptr) return 0;
    // Presence is the buffer's set flag, not its length, so an imported key of zero bytes counts
    // as present.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->key.is_set()) return 0;
    return 1;
}

int raw_key_match(const void* a, const void* b, int selection) {
    const auto* x = static_cast<const RawKey*>(a);
    const auto* y = static_cast<const RawKey*>(b);
    // With the private key not selected there is nothing to compare, which counts as a match.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0) return 1;
    if (!x->key.is_set() || !y->key.is_set() || x->key.bytes().size() != y->key.bytes().size()) return 0;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing tells nothing about
    // the key's contents; it needs the equal lengths checked above.
    return CRYPTO_memcmp(x->key.bytes().data(), y->key.bytes().data(), x->key.bytes().size()) == 0 ? 1 : 0;
}

int raw_key_import(void* k, int selection, const OSSL_PARAM params[]) {
    auto* key = static_cast<RawKey*>(k);
    if (key == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0) return 1;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY);
    std::span<const uint8_t> bytes;
    if (p == nullptr || !octets_of(*p, bytes)) return 0;
    key->key.assign(bytes);
    return 1;
}

int raw_key_export(void* k, int selection, OSSL_CALLBACK* cb, void* arg) {
    auto* key = static_cast<RawKey*>(k);
    if (key == nullptr || (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) == 0 || !key->key.is_set()) return 0;
    // The parameter points at the key's own bytes, not a copy, so the callback must take what it
    // needs before it returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(
            OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(key->key.bytes().data()), key->key.bytes().size()),
        OSSL_PARAM_construct_end(),
    };
    return cb(params, arg);
}

const OSSL_PARAM kRawKeyTypes[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* raw_key_types(int selection) {
    return (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 ? kRawKeyTypes : nullptr;
}

const OSSL_DISPATCH kHmacKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, ORV_DISPATCH_FN(raw_key_new)},
    {OSSL_FUNC_KEYMGMT_FREE, ORV_DISPATCH_FN(raw_key_free)},
    {OSSL_FUNC_KEYMGMT_DUP, ORV_DISPATCH_FN(raw_key_dup)},
    {OSSL_FUNC_KEYMGMT_HAS, ORV_DISPATCH_FN(raw_key_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, ORV_DISPATCH_FN(raw_key_match)},
    {OSSL_FUNC_KEYMGMT_IMPORT, ORV_DISPATCH_FN(raw_key_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, ORV_DISPATCH_FN(raw_key_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, ORV_DISPATCH_FN(raw_key_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, ORV_DISPATCH_FN(raw_key_types)},
    {0, nullptr},
};

const OSSL_ALGORITHM kHmacKeymgmts[] = {
    {"HMAC", kProperties, kHmacKeymgmt, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// ---- SIGNATURE "HMAC": the MAC of the message under the key, with the digest given at init

void* mac_sig_newctx(void*, const char*) { return new MacCtx; }

// Unlike mac_init, this needs a key on every call and keeps nothing from an earlier one. A null
// mdname leaves the algorithm null, which makes set_key fail: there is no default digest.
int mac_sig_init(void* vctx, const char* mdname, void* keydata, const OSSL_PARAM[]) {
    auto* ctx = static_cast<MacCtx*>(vctx);
    const auto* key = static_cast<const RawKey*>(keydata);
    ctx->key.reset();
    ctx->running.reset();
    ctx->algorithm = mdname != nullptr ? hmac_digest(mdname) : nullptr;
    if (key == nullptr || !key->key.is_set() || !set_key(*ctx, key->key.bytes())) return 0;
    ctx->running.emplace(ctx->key->begin());
    return 1;
}

int mac_sig_final(void* vctx, unsigned char* out, size_t* outl, size_t outsize) {
    auto* ctx = static_cast<MacCtx*>(vctx);
    if (ctx->algorithm == nullptr || !ctx->running) return 0;
    // A null out asks for the size alone and leaves the message running, so the usual pair of
    // calls works: the first returns 32 for SHA-256, the second writes the tag.
    if (out == nullptr) {
        *outl = ctx->algorithm->output_len;
        return 1;
    }
    return mac_final(vctx, out, outl, outsize);
}

// Signing only: the table has no verify entries, so a peer's MAC is checked by computing it again
// and comparing.
const OSSL_DISPATCH kHmacSignature[] = {
    {OSSL_FUNC_SIGNATURE_NEWCTX, ORV_DISPATCH_FN(mac_sig_newctx)},
    {OSSL_FUNC_SIGNATURE_FREECTX, ORV_DISPATCH_FN(mac_freectx)},
    {OSSL_FUNC_SIGNATURE_DUPCTX, ORV_DISPATCH_FN(mac_dupctx)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, ORV_DISPATCH_FN(mac_sig_init)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, ORV_DISPATCH_FN(mac_update)},
    {OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, ORV_DISPATCH_FN(mac_sig_final)},
    {0, nullptr},
};

const OSSL_ALGORITHM kHmacSignatures[] = {
    {"HMAC", kProperties, kHmacSignature, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The MAC table is handed to libcrypto as it is, while the next two are joined with other modules'
// tables. Each must end in a null name, since that is what stops the walk.
const OSSL_ALGORITHM* mac_algorithms() { return kMacs; }
const OSSL_ALGORITHM* mac_keymgmt_algorithms() { return kHmacKeymgmts; }
const OSSL_ALGORITHM* mac_signature_algorithms() { return kHmacSignatures; }

}  // namespace orv_lc_rs::tls_provider::ossl
