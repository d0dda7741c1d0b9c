// KDF "TLS13-KDF" on TlsHkdf and "TLS1-PRF" on TlsPrf. Every input secret is copied into a buffer
// that is wiped when replaced, reset or released.
#include <openssl/kdf.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <strings.h>

#include "internal.hpp"
#include "orv_lc_rs/lib.hpp"
#include "orv_lc_rs/tls_provider/hkdf.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

// ---- TLS13-KDF ---------------------------------------------------------------------------------

const TlsHkdf* tls13_hkdf(std::string_view name) {
    // Comparing pointers works because digest_by_name returns the same object for each alias of a
    // digest. SHA2-512 and SHA1 are known names but have no HKDF here, so they end as null just
    // like an unknown name.
    const digest::DigestAlgorithm* algorithm = digest_by_name(name);
    if (algorithm == &digest::SHA256) return &TLS13_HKDF_SHA256;
    if (algorithm == &digest::SHA384) return &TLS13_HKDF_SHA384;
    return nullptr;
}

// Inputs gathered by set_ctx_params, over one or several calls, until derive uses them. They stay
// in place after a derivation and apply to the next one unless overwritten or reset. Key and salt
// must tell "never set" from "set but empty", which SecretBuffer does with is_set(); for the three
// vectors, unset and empty mean the same.
struct Tls13KdfCtx {
    const TlsHkdf* hkdf = nullptr;
    int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;  // not offered: derive refuses it
    SecretBuffer key;
    SecretBuffer salt;
    std::vector<uint8_t> prefix;
    std::vector<uint8_t> label;
    std::vector<uint8_t> data;

    // Restores the state of a new context. A field added to the struct must be cleared here too,
    // or its value carries over into the next derivation.
    void reset() {
        hkdf = nullptr;
        mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
        key.clear();
        salt.clear();
        prefix.clear();
        label.clear();
        data.clear();
    }
};

void* tls13_kdf_newctx(void*) { return new Tls13KdfCtx; }
void tls13_kdf_freectx(void* vctx) { delete static_cast<Tls13KdfCtx*>(vctx); }
// The memberwise copy is deep for the buffers, so both contexts can then be changed or freed
// independently; only the `hkdf` pointer is shared.
void* tls13_kdf_dupctx(void* vctx) { return new Tls13KdfCtx(*static_cast<Tls13KdfCtx*>(vctx)); }
void tls13_kdf_reset(void* vctx) { static_cast<Tls13KdfCtx*>(vctx)->reset(); }

// Returns whether the parameter is present, while a wrong type is reported through `ok`. That flag
// is only ever lowered here, so one variable can collect the outcome of several reads. An absent
// parameter leaves `out` as it was.
bool read_octets(const OSSL_PARAM params[], const char* name, std::vector<uint8_t>& out, bool& ok) {
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, name);
    if (p == nullptr) return false;
    std::span<const uint8_t> bytes;
    if (!octets_of(*p, bytes)) {
        ok = false;
        return true;
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

// Same contract as read_octets, but the bytes go into a SecretBuffer, where a parameter of size 0
// is still an assignment and not the same as an absent one.
bool read_secret(const OSSL_PARAM params[], const char* name, SecretBuffer& out, bool& ok) {
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, name);
    if (p == nullptr) return false;
    std::span<const uint8_t> bytes;
    if (!octets_of(*p, bytes)) {
        ok = false;
        return true;
    }
    out.assign(bytes);
    return true;
}

// Parameters are applied one after another without rollback, so a call that returns 0 may already
// have changed the context. An unsupported digest name leaves `hkdf` null, and derive then refuses
// until a supported one is set.
int tls13_kdf_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<Tls13KdfCtx*>(vctx);
    if (params == nullptr) return 1;
    bool ok = true;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_DIGEST); p != nullptr) {
        std::string_view name;
        if (!text_of(*p, name) || (ctx->hkdf = tls13_hkdf(name)) == nullptr) return 0;
    }
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_MODE); p != nullptr) {
        std::string_view text;
        int mode = 0;
        // The mode may come as text or as an integer. The view is copied into a std::string
        // because strcasecmp needs a terminating null, which a string_view does not promise.
        if (p->data_type == OSSL_PARAM_UTF8_STRING && text_of(*p, text)) {
            if (strcasecmp(std::string(text).c_str(), "EXTRACT_ONLY") == 0) {
                mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
            } else if (strcasecmp(std::string(text).c_str(), "EXPAND_ONLY") == 0) {
                mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
            } else {
                return 0;
            }
        } else if (!OSSL_PARAM_get_int(p, &mode)) {
            return 0;
        }
        // Checks the integer form as well: the combined extract-and-expand mode is a valid
        // libcrypto constant but is refused here. `ctx->mode` is written only after this test, so
        // a bad value keeps the previous mode.
        if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY && mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY) return 0;
        ctx->mode = mode;
    }
    // A wrong type in one of these does not stop the others from being read; the single `ok`
    // decides the result at the end.
    read_secret(params, OSSL_KDF_PARAM_KEY, ctx->key, ok);
    read_secret(params, OSSL_KDF_PARAM_SALT, ctx->salt, ok);
    read_octets(params, OSSL_KDF_PARAM_PREFIX, ctx->prefix, ok);
    read_octets(params, OSSL_KDF_PARAM_LABEL, ctx->label, ok);
    read_octets(params, OSSL_KDF_PARAM_DATA, ctx->data, ok);
    return ok ? 1 : 0;
}

// HKDF-Expand-Label(secret, prefix ‖ label, context, length) through the expander, the HkdfLabel
// structure handed over in its pieces.
bool expand_label(const TlsHkdfExpander& expander, std::span<const uint8_t> prefix,
                  std::span<const uint8_t> label, std::span<const uint8_t> context, std::span<uint8_t> out) {
    // These limits are the field widths of HkdfLabel: two bytes for the output length, one each
    // for the label and context lengths. Beyond them the casts below would truncate, and a
    // different label would be derived without any error. With out of 32 bytes, prefix "tls13 "
    // (6), label "derived" (7) and a 32-byte context, the length bytes are 00 20, 0d and 20, and
    // the whole structure takes 49 bytes.
    if (out.size() > 0xffff || prefix.size() + label.size() > 0xff || context.size() > 0xff) return false;
    const uint8_t length[2] = {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
    const uint8_t label_len = static_cast<uint8_t>(prefix.size() + label.size());
    const uint8_t context_len = static_cast<uint8_t>(context.size());
    // The order is the wire order of HkdfLabel and must not change. The pieces are views of the
    // locals above and of the caller's buffers, so they are valid only during this call.
    const std::span<const uint8_t> pieces[] = {length, {&label_len, 1},   prefix,
                                               label,  {&context_len, 1}, context};
    return expander.expand_into(pieces, out).has_value();
}

int tls13_kdf_derive(void* vctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<Tls13KdfCtx*>(vctx);
    // Parameters given to derive are stored in the context first, exactly as if they had been set
    // beforehand, so they also outlast this call.
    if (!tls13_kdf_set_ctx_params(ctx, params) || ctx->hkdf == nullptr) return 0;
    const TlsHkdf& hkdf = *ctx->hkdf;
    const std::size_t hash_len = hkdf.hkdf_algorithm->output_len;
    std::span<uint8_t> out(key, keylen);

    if (ctx->mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY) {
        // Expansion needs a key that was set explicitly; there is no zero default as in the
        // extract branch. The length test must stay ahead of expander_from_prk, since its result
        // is dereferenced without a further check.
        if (!ctx->key.is_set() || ctx->key.bytes().size() > hkdf::kMaxPrkLen) return 0;
        auto expander = hkdf.expander_from_prk(ctx->key.bytes());
        return expand_label(*expander, ctx->prefix, ctx->label, ctx->data, out) ? 1 : 0;
    }
    // A context whose mode was never set still holds the combined mode and is refused here.
    // Extraction yields exactly one hash output, so keylen must be 32 for SHA2-256 or 48 for
    // SHA2-384; neither truncation nor padding takes place.
    if (ctx->mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY || keylen != hash_len) return 0;

    // Extract. A previous stage's secret given as salt (even an empty one) first becomes the
    // "derived" salt: HKDF-Expand-Label(salt, "derived", Hash(""), hash length). Without a salt the
    // salt is hash-length zeros.
    std::array<uint8_t, digest::kMaxOutputLen> salt{};
    if (ctx->salt.is_set()) {
        if (ctx->salt.bytes().size() > hkdf::kMaxPrkLen) return 0;
        auto previous = hkdf.expander_from_prk(ctx->salt.bytes());
        auto empty_hash = digest::digest(*hkdf.hkdf_algorithm, {});
        // The label is whatever the context holds, so the caller has to supply "derived" itself;
        // `data` plays no part in this mode. The result fills only the first hash_len bytes of the
        // array, the same part that is used as salt below.
        if (!expand_label(*previous, ctx->prefix, ctx->label, empty_hash.as_bytes(),
                          std::span(salt).first(hash_len))) {
            wipe_bytes(salt.data(), salt.size());
            return 0;
        }
    }
    // Without an input secret (no PSK for the early secret) the input is hash-length zeros.
    static constexpr std::array<uint8_t, digest::kMaxOutputLen> kZeros{};
    // Only a key that was never set is replaced by zeros; one set to an empty string goes in with
    // length 0.
    std::span<const uint8_t> input = ctx->key.is_set() ? ctx->key.bytes() : std::span(kZeros).first(hash_len);
    // HKDF-Extract is a single HMAC with the salt as its key and the input secret as its message,
    // so swapping the two arguments would give a different secret.
    OkmBlock prk = hkdf.sign_hmac(std::span(salt).first(hash_len), input);
    // The salt may have been derived from the previous stage's secret, so it is wiped as soon as
    // it has been used. The local copy of the result follows once the caller has its bytes.
    wipe_bytes(salt.data(), salt.size());
    std::memcpy(key, prk.value.data(), hash_len);
    wipe_bytes(prk.value.data(), prk.value.size());
    return 1;
}

int tls13_kdf_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
    auto* ctx = static_cast<Tls13KdfCtx*>(vctx);
    if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_KDF_PARAM_SIZE); p != nullptr) {
        // The size depends on what has been set so far: 0 without a digest, the hash length for
        // extraction (32 or 48), and the largest size_t in other modes, meaning that no fixed
        // length applies.
        std::size_t size = 0;
        if (ctx->hkdf != nullptr) {
            size = ctx->mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? ctx->hkdf->hkdf_algorithm->output_len
                                                               : std::numeric_limits<std::size_t>::max();
        }
        if (!OSSL_PARAM_set_size_t(p, size)) return 0;
    }
    return 1;
}

// The mode is listed twice because set_ctx_params takes it both as text and as an integer.
const OSSL_PARAM kTls13KdfSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_MODE, nullptr, 0),
    OSSL_PARAM_int(OSSL_KDF_PARAM_MODE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_PROPERTIES, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SALT, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_PREFIX, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_LABEL, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_DATA, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM kKdfGettable[] = {OSSL_PARAM_size_t(OSSL_KDF_PARAM_SIZE, nullptr), OSSL_PARAM_END};

const OSSL_PARAM* tls13_kdf_settable_ctx_params(void*, void*) { return kTls13KdfSettable; }
const OSSL_PARAM* kdf_gettable_ctx_params(void*, void*) { return kKdfGettable; }

const OSSL_DISPATCH kTls13KdfFunctions[] = {
    {OSSL_FUNC_KDF_NEWCTX, ORV_DISPATCH_FN(tls13_kdf_newctx)},
    {OSSL_FUNC_KDF_DUPCTX, ORV_DISPATCH_FN(tls13_kdf_dupctx)},
    {OSSL_FUNC_KDF_FREECTX, ORV_DISPATCH_FN(tls13_kdf_freectx)},
    {OSSL_FUNC_KDF_RESET, ORV_DISPATCH_FN(tls13_kdf_reset)},
    {OSSL_FUNC_KDF_DERIVE, ORV_DISPATCH_FN(tls13_kdf_derive)},
    {OSSL_FUNC_KDF_SET_CTX_PARAMS, ORV_DISPATCH_FN(tls13_kdf_set_ctx_params)},
    {OSSL_FUNC_KDF_GET_CTX_PARAMS, ORV_DISPATCH_FN(tls13_kdf_get_ctx_params)},
    {OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(tls13_kdf_settable_ctx_params)},
    {OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(kdf_gettable_ctx_params)},
    {0, nullptr},
};

// ---- TLS1-PRF ----------------------------------------------------------------------------------

// The seeds of one derivation may not exceed this many bytes together.
constexpr std::size_t kMaxPrfSeed = 1024;

// Holds the inputs of the TLS 1.2 PRF between calls. A new secret replaces the old one, but seeds
// accumulate, so a context reused for an unrelated derivation has to be reset first.
struct Tls1PrfCtx {
    const TlsPrf* prf = nullptr;
    SecretBuffer secret;
    SecretBuffer seed;

    void reset() {
        prf = nullptr;
        secret.clear();
        seed.clear();
    }
};

void* prf_newctx(void*) { return new Tls1PrfCtx; }
void prf_freectx(void* vctx) { delete static_cast<Tls1PrfCtx*>(vctx); }
void* prf_dupctx(void* vctx) { return new Tls1PrfCtx(*static_cast<Tls1PrfCtx*>(vctx)); }
void prf_reset(void* vctx) { static_cast<Tls1PrfCtx*>(vctx)->reset(); }

int prf_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<Tls1PrfCtx*>(vctx);
    if (params == nullptr) return 1;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_DIGEST); p != nullptr) {
        std::string_view name;
        if (!text_of(*p, name)) return 0;
        const digest::DigestAlgorithm* algorithm = digest_by_name(name);
        // The PRF pointer changes only when the digest is supported; a refused name leaves the
        // earlier choice in force, unlike in TLS13-KDF, where it clears the choice.
        if (algorithm == &digest::SHA256) {
            ctx->prf = &TLS12_PRF_SHA256;
        } else if (algorithm == &digest::SHA384) {
            ctx->prf = &TLS12_PRF_SHA384;
        } else {
            return 0;
        }
    }
    bool ok = true;
    read_secret(params, OSSL_KDF_PARAM_SECRET, ctx->secret, ok);
    if (!ok) return 0;
    // Repeated seeds are joined in order (libssl passes label, randoms and more as seeds).
    for (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_KDF_PARAM_SEED); p != nullptr;
         p = OSSL_PARAM_locate_const(p + 1, OSSL_KDF_PARAM_SEED)) {
        std::span<const uint8_t> bytes;
        // The limit counts the seed bytes already stored, including those from earlier calls: with
        // 1000 bytes held, 24 more are accepted and 25 are refused. Seeds appended before a
        // refusal stay in the context.
        if (!octets_of(*p, bytes) || ctx->seed.bytes().size() + bytes.size() > kMaxPrfSeed) return 0;
        ctx->seed.append(bytes);
    }
    return 1;
}

int prf_derive(void* vctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
    auto* ctx = static_cast<Tls1PrfCtx*>(vctx);
    if (!prf_set_ctx_params(ctx, params) || ctx->prf == nullptr) return 0;
    // TlsPrf treats an empty secret or output as a broken invariant; from here they are refusals.
    if (ctx->secret.bytes().empty() || keylen == 0) return 0;
    // The label argument is left empty because the label already stands at the front of the joined
    // seed. The PRF hashes label and seed as one string, so the output is the same as with the two
    // passed separately.
    ctx->prf->derive_from_secret({key, keylen}, ctx->secret.bytes(), {}, ctx->seed.bytes());
    return 1;
}

int prf_get_ctx_params(void*, OSSL_PARAM params[]) {
    if (OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_KDF_PARAM_SIZE); p != nullptr) {
        // The PRF can fill any requested length, so the largest size_t is reported whatever the
        // context holds.
        return OSSL_PARAM_set_size_t(p, std::numeric_limits<std::size_t>::max());
    }
    return 1;
}

const OSSL_PARAM kPrfSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_PROPERTIES, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_KDF_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SECRET, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_KDF_PARAM_SEED, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* prf_settable_ctx_params(void*, void*) { return kPrfSettable; }

const OSSL_DISPATCH kPrfFunctions[] = {
    {OSSL_FUNC_KDF_NEWCTX, ORV_DISPATCH_FN(prf_newctx)},
    {OSSL_FUNC_KDF_DUPCTX, ORV_DISPATCH_FN(prf_dupctx)},
    {OSSL_FUNC_KDF_FREECTX, ORV_DISPATCH_FN(prf_freectx)},
    {OSSL_FUNC_KDF_RESET, ORV_DISPATCH_FN(prf_reset)},
    {OSSL_FUNC_KDF_DERIVE, ORV_DISPATCH_FN(prf_derive)},
    {OSSL_FUNC_KDF_SET_CTX_PARAMS, ORV_DISPATCH_FN(prf_set_ctx_params)},
    {OSSL_FUNC_KDF_GET_CTX_PARAMS, ORV_DISPATCH_FN(prf_get_ctx_params)},
    {OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(prf_settable_ctx_params)},
    {OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(kdf_gettable_ctx_params)},
    {0, nullptr},
};

// libcrypto finds a KDF by these names and reads the table up to the all-null entry, so new
// algorithms go before it.
const OSSL_ALGORITHM kKdfs[] = {
    {"TLS13-KDF", kProperties, kTls13KdfFunctions, nullptr},
    {"TLS1-PRF", kProperties, kPrfFunctions, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const OSSL_ALGORITHM* kdf_algorithms() { return kKdfs; }

}  // namespace orv_lc_rs::tls_provider::ossl
