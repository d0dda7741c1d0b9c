// KEYMGMT and KEM "X25519MLKEM768" on the hybrid key-exchange group. A key is either our own
// started exchange (a TLS client's key share) or a peer's share set from its encoding (a TLS
// server's view of the client's share). Decapsulation completes the started exchange, which serves
// exactly one; encapsulation is the group's responder operation.
#include <openssl/proverr.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <vector>

#include "internal.hpp"
#include "orv_lc_rs/kem.hpp"
#include "orv_lc_rs/lib.hpp"
#include "orv_lc_rs/tls_provider/kem.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

const Hybrid& hybrid_group() { return X25519MLKEM768; }

// X25519MLKEM768 has a 32-byte X25519 key and a 1184-byte ML-KEM-768 encapsulation key, so this
// gives 1216.
std::size_t client_share_len() {
    const Layout& l = hybrid_group().layout();
    return l.classical_share_len + l.post_quantum_client_share_len;
}
// The server answers with a 1088-byte ML-KEM ciphertext in place of the encapsulation key, so this
// gives 32 + 1088 = 1120.
std::size_t server_share_len() {
    const Layout& l = hybrid_group().layout();
    return l.classical_share_len + l.post_quantum_server_share_len;
}
// Two 32-byte secrets side by side, one from ML-KEM and one from X25519. Both KEM operations check
// the real length against this before they copy.
constexpr std::size_t kHybridSecretLen = 64;
// The TLS-GROUP entry for this group states the same strength; keep the two equal.
constexpr int kHybridSecurityBits = 192;

// The two fields together tell the key's state: both empty for a new key, both set for our own
// started exchange, and only `encoded` set for a peer's share or for an own key whose exchange is
// spent.
struct HybridKey {
    std::unique_ptr<EphemeralKeyExchange> exchange;  // our own key pair, until decapsulation spends it
    std::vector<uint8_t> encoded;                    // the own or the peer's client share
};

void* hybrid_key_new(void*) { return new HybridKey; }
void hybrid_key_free(void* k) { delete static_cast<HybridKey*>(k); }

// A started exchange cannot be copied: a duplicate asked to carry the private half fails.
void* hybrid_key_dup(const void* k, int selection) {
    const auto* key = static_cast<const HybridKey*>(k);
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->exchange) return nullptr;
    // A peer's key or a spent one gets here even with the private bit set, since it has no
    // exchange to lose; its copy then carries at most the share.
    auto copy = std::make_unique<HybridKey>();
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) copy->encoded = key->encoded;
    return copy.release();
}

// The private half counts as present only while the exchange is unspent, so the answer for an own
// key changes after decapsulation. Parameters need no check, because the group is fixed.
int hybrid_key_has(const void* k, int selection) {
    const auto* key = static_cast<const HybridKey*>(k);
    if (key == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->encoded.empty()) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->exchange) return 0;
    return 1;
}

int hybrid_key_match(const void* a, const void* b, int selection) {
    const auto* x = static_cast<const HybridKey*>(a);
    const auto* y = static_cast<const HybridKey*>(b);
    // SELECT_KEYPAIR is the public and private bits together, so either bit alone leads to a
    // comparison of the shares. Private halves are not compared, and a parameters-only selection
    // matches because there is just one group.
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0 && x->encoded != y->encoded) return 0;
    return 1;
}

// A client share as a TLS server receives it: the exact length, a sound ML-KEM encapsulation key
// and a 32-byte X25519 key. Anything else is refused here, so EVP_PKEY_set1_encoded_public_key fails.
bool hybrid_share_acceptable(std::span<const uint8_t> share) {
    const Layout& layout = hybrid_group().layout();
    // This must come before the slicing below: `first` and `subspan` have undefined behaviour when
    // asked for more bytes than the span holds.
    if (share.size() != client_share_len()) return false;
    // With the post-quantum part first, the slice is bytes 0 to 1183 and the X25519 key is the
    // last 32 bytes; otherwise the first 32 bytes are skipped. The layout decides, so no offset is
    // written out here.
    auto post_quantum = layout.post_quantum_first ? share.first(layout.post_quantum_client_share_len)
                                                  : share.subspan(layout.classical_share_len);
    auto public_key = kem::kem_public_key_from_bytes(hybrid_group().post_quantum().algorithm(), post_quantum);
    // Parsing comes first and the key check runs only on a parsed key. The X25519 half is covered
    // by the total length alone, as any 32 bytes form an X25519 public key encoding.
    return public_key && kem::kem_check_public_key(*public_key);
}

int hybrid_key_set_params(void* k, const OSSL_PARAM params[]) {
    auto* key = static_cast<HybridKey*>(k);
    if (params == nullptr) return 1;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
        p != nullptr) {
        std::span<const uint8_t> share;
        // The share is judged before the key is touched, so a refused share leaves the key as it
        // was.
        if (!octets_of(*p, share) || !hybrid_share_acceptable(share)) return 0;
        // An exchange left here would pair our private half with somebody else's share.
        key->exchange.reset();
        key->encoded.assign(share.begin(), share.end());
    }
    return 1;
}

const OSSL_PARAM kHybridKeySettable[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* hybrid_key_settable_params(void*) { return kHybridKeySettable; }

// Only the parameters the caller lists are answered, and one that cannot be answered fails the
// whole call.
int hybrid_key_get_params(void* k, OSSL_PARAM params[]) {
    auto* key = static_cast<HybridKey*>(k);
    OSSL_PARAM* p = nullptr;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
        !OSSL_PARAM_set_int(p, kHybridSecurityBits))
        return 0;
    // The longer of the two shares, 1216 bytes against the server's 1120.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
        !OSSL_PARAM_set_int(p, static_cast<int>(client_share_len())))
        return 0;
    // A key without a share fails the request instead of reporting an empty value.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr &&
        (key->encoded.empty() || !OSSL_PARAM_set_octet_string(p, key->encoded.data(), key->encoded.size())))
        return 0;
    return 1;
}

const OSSL_PARAM kHybridKeyGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* hybrid_key_gettable_params(void*) { return kHybridKeyGettable; }

// libcrypto uses the returned name to fetch the KEM for a key of this type, so it has to match the
// entry in kKems.
const char* hybrid_operation_name(int operation_id) {
    return operation_id == OSSL_OP_KEM ? "X25519MLKEM768" : nullptr;
}

// Key generation: a started exchange, or for a parameters-only selection an empty key (a TLS
// server makes the key for a client's share that way before setting the share).
struct HybridGen {
    int selection;
};

// The context is ignored because there is no group to choose: a name is only checked, and a
// missing one is fine.
int hybrid_gen_set_params(void*, const OSSL_PARAM params[]) {
    if (params == nullptr) return 1;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME); p != nullptr) {
        std::string_view name;
        if (!text_of(*p, name)) return 0;
        constexpr std::string_view kName = "X25519MLKEM768";
        // The lengths are compared first because a string_view need not end in a NUL. It also
        // makes the match whole: "X25519" is 6 characters against 14 and is refused, while
        // "x25519mlkem768" passes.
        return name.size() == kName.size() && strncasecmp(name.data(), kName.data(), kName.size()) == 0 ? 1
                                                                                                        : 0;
    }
    return 1;
}

void* hybrid_gen_init(void*, int selection, const OSSL_PARAM params[]) {
    // Held by a unique_ptr so that a refused group name frees the context on the early return.
    std::unique_ptr<HybridGen> gen(new HybridGen{selection});
    if (!hybrid_gen_set_params(gen.get(), params)) return nullptr;
    return gen.release();
}

const OSSL_PARAM kHybridGenSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* hybrid_gen_settable_params(void*, void*) { return kHybridGenSettable; }

void* hybrid_gen(void* g, OSSL_CALLBACK*, void*) {
    auto* gen = static_cast<HybridGen*>(g);
    auto key = std::make_unique<HybridKey>();
    // The empty key returned here is completed later by hybrid_key_set_params.
    if ((gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return key.release();
    auto started = hybrid_group().start();
    if (!started) return nullptr;
    key->exchange = std::move(*started);
    auto share = key->exchange->pub_key();
    // Copied out of the exchange, so the share can still be read and compared after decapsulation
    // has destroyed the exchange.
    key->encoded.assign(share.begin(), share.end());
    return key.release();
}

void hybrid_gen_cleanup(void* g) { delete static_cast<HybridGen*>(g); }

// ---- KEM

enum class KemOp { None, Encapsulate, Decapsulate };

// The key is borrowed and has to outlive the context; hybrid_kem_freectx does not delete it. `op`
// records which init ran last, and each operation refuses to run after the other's init.
struct HybridKemCtx {
    HybridKey* key = nullptr;
    KemOp op = KemOp::None;
};

void* hybrid_kem_newctx(void*) { return new HybridKemCtx; }
void hybrid_kem_freectx(void* c) { delete static_cast<HybridKemCtx*>(c); }
// A shallow copy: both contexts point to the same HybridKey, so decapsulating through one spends
// the exchange for the other too.
void* hybrid_kem_dupctx(void* c) { return new HybridKemCtx(*static_cast<HybridKemCtx*>(c)); }

int hybrid_kem_encapsulate_init(void* c, void* k, const OSSL_PARAM[]) {
    auto* ctx = static_cast<HybridKemCtx*>(c);
    auto* key = static_cast<HybridKey*>(k);
    // A full-length share is all that encapsulation needs. The test also turns away the empty key
    // of a parameters-only generation.
    if (key == nullptr || key->encoded.size() != client_share_len()) return 0;
    ctx->key = key;
    ctx->op = KemOp::Encapsulate;
    return 1;
}

int hybrid_kem_decapsulate_init(void* c, void* k, const OSSL_PARAM[]) {
    auto* ctx = static_cast<HybridKemCtx*>(c);
    auto* key = static_cast<HybridKey*>(k);
    // Fails for a peer's key and for an own key that has already been decapsulated with.
    if (key == nullptr || !key->exchange) return 0;
    ctx->key = key;
    ctx->op = KemOp::Decapsulate;
    return 1;
}

// The responder's operation on the peer's client share: the ciphertext and X25519 share out, the
// 64-byte secret beside it. A length query (no output) computes nothing.
int hybrid_kem_encapsulate(void* c, unsigned char* out, size_t* out_len, unsigned char* secret,
                           size_t* secret_len) {
    auto* ctx = static_cast<HybridKemCtx*>(c);
    if (ctx->op != KemOp::Encapsulate || ctx->key == nullptr || out_len == nullptr || secret_len == nullptr)
        return 0;
    // Only both buffers being null makes a length query; with just one null, the check below fails
    // the call.
    if (out == nullptr && secret == nullptr) {
        *out_len = server_share_len();
        *secret_len = kHybridSecretLen;
        return 1;
    }
    // On entry the lengths are the buffers' capacities; on success they are overwritten with the
    // sizes written.
    if (out == nullptr || secret == nullptr || *out_len < server_share_len() ||
        *secret_len < kHybridSecretLen)
        return 0;
    // Makes our own half and combines it with the client's share in one step, so no exchange is
    // stored in the key and the same share can be encapsulated to again.
    auto completed = hybrid_group().start_and_complete(ctx->key->encoded);
    if (!completed) return 0;
    auto bytes = completed->secret.secret_bytes();
    // The buffers were checked only against these two lengths, so a result of another size must
    // not reach the copies below.
    if (completed->pub_key.size() != server_share_len() || bytes.size() != kHybridSecretLen) return 0;
    std::memcpy(out, completed->pub_key.data(), completed->pub_key.size());
    std::memcpy(secret, bytes.data(), bytes.size());
    *out_len = completed->pub_key.size();
    *secret_len = bytes.size();
    return 1;
}

// Completes our started exchange with the server's share; the exchange is spent afterwards,
// whatever the outcome. A length query (no output) consumes nothing.
int hybrid_kem_decapsulate(void* c, unsigned char* out, size_t* out_len, const unsigned char* in,
                           size_t in_len) {
    auto* ctx = static_cast<HybridKemCtx*>(c);
    if (ctx->op != KemOp::Decapsulate || ctx->key == nullptr || out_len == nullptr) return 0;
    if (out == nullptr) {
        *out_len = kHybridSecretLen;
        return 1;
    }
    // A short buffer is refused before the exchange is taken, so the caller can try again with a
    // larger one.
    if (*out_len < kHybridSecretLen || !ctx->key->exchange) return 0;
    // From here the key has no exchange, and the local owner destroys it on each return path. A
    // second decapsulation then stops at the check above.
    std::unique_ptr<EphemeralKeyExchange> exchange = std::move(ctx->key->exchange);
    // A null input is passed on as an empty share, whatever length came with it.
    auto secret = exchange->complete(std::span<const uint8_t>(in, in == nullptr ? 0 : in_len));
    if (!secret) return 0;
    auto bytes = secret->secret_bytes();
    // Guards the copy, since `out` is known to hold only kHybridSecretLen bytes.
    if (bytes.size() != kHybridSecretLen) return 0;
    std::memcpy(out, bytes.data(), bytes.size());
    *out_len = bytes.size();
    return 1;
}

}  // namespace

// Kept outside the unnamed namespace and marked extern because kKeymgmts in keyexch.cpp refers to
// it; a namespace-scope const would otherwise have internal linkage. The table has no import or
// export entries, so keys of this type stay within this provider.
extern const OSSL_DISPATCH kHybridKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, ORV_DISPATCH_FN(hybrid_key_new)},
    {OSSL_FUNC_KEYMGMT_FREE, ORV_DISPATCH_FN(hybrid_key_free)},
    {OSSL_FUNC_KEYMGMT_DUP, ORV_DISPATCH_FN(hybrid_key_dup)},
    {OSSL_FUNC_KEYMGMT_HAS, ORV_DISPATCH_FN(hybrid_key_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, ORV_DISPATCH_FN(hybrid_key_match)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, ORV_DISPATCH_FN(hybrid_key_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, ORV_DISPATCH_FN(hybrid_key_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, ORV_DISPATCH_FN(hybrid_key_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, ORV_DISPATCH_FN(hybrid_key_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, ORV_DISPATCH_FN(hybrid_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, ORV_DISPATCH_FN(hybrid_gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, ORV_DISPATCH_FN(hybrid_gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, ORV_DISPATCH_FN(hybrid_gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, ORV_DISPATCH_FN(hybrid_gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, ORV_DISPATCH_FN(hybrid_operation_name)},
    {0, nullptr},
};

namespace {

// Each operation is listed with its init, which must run first because it sets the key and `op`
// that the operation checks.
const OSSL_DISPATCH kHybridKem[] = {
    {OSSL_FUNC_KEM_NEWCTX, ORV_DISPATCH_FN(hybrid_kem_newctx)},
    {OSSL_FUNC_KEM_FREECTX, ORV_DISPATCH_FN(hybrid_kem_freectx)},
    {OSSL_FUNC_KEM_DUPCTX, ORV_DISPATCH_FN(hybrid_kem_dupctx)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, ORV_DISPATCH_FN(hybrid_kem_encapsulate_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, ORV_DISPATCH_FN(hybrid_kem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, ORV_DISPATCH_FN(hybrid_kem_decapsulate_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, ORV_DISPATCH_FN(hybrid_kem_decapsulate)},
    {0, nullptr},
};

const OSSL_ALGORITHM kKems[] = {
    {"X25519MLKEM768", kProperties, kHybridKem, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const OSSL_ALGORITHM* kem_algorithms() { return kKems; }

}  // namespace orv_lc_rs::tls_provider::ossl
