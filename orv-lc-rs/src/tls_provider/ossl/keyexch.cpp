// KEYMGMT "X25519" and "EC" and KEYEXCH "X25519" and "ECDH" on the agreement layer, and the
// TLS-GROUP capability that offers the groups to libssl. A key is either our own generated key
// pair or a peer's public key set from its encoded share; an EC key may also be imported as a
// named curve and public point, which is how certificate keys reach the "ECDSA" signature.
#include <openssl/prov_ssl.h>
#include <strings.h>

#include <cstring>

#include <memory>
#include <optional>

#include "internal.hpp"
#include "orv_lc_rs/agreement.hpp"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

using agreement::AgreementAlgorithm;

// There is one constant object per curve, and keys hold pointers to it. key_match and
// exch_set_peer compare those pointers, so a second object for the same curve would make equal
// curves look different.
struct CurveInfo {
    AgreementAlgorithm algorithm;
    const char* group_name;
    int bits;
    int security_bits;
    // Reported as OSSL_PKEY_PARAM_MAX_SIZE. For the EC curves it equals the longest DER ECDSA
    // signature: on P-256, two integers of 2 + 33 bytes plus a 2-byte header make 72. On P-521,
    // two of 2 + 66 bytes need a 3-byte header, which makes 139.
    int max_size;
};

const CurveInfo kX25519Info{AgreementAlgorithm::X25519, "x25519", 253, 128, 32};
const CurveInfo kP256Info{AgreementAlgorithm::EcdhP256, "prime256v1", 256, 128, 72};
const CurveInfo kP384Info{AgreementAlgorithm::EcdhP384, "secp384r1", 384, 192, 104};
// Certificate keys only: never generated, never a key-exchange group.
const CurveInfo kP521Info{AgreementAlgorithm::EcdhP521, "secp521r1", 521, 256, 139};

// The EC curves we generate and accept, by any name libssl or a caller may give.
const CurveInfo* ec_curve_by_name(std::string_view name) {
    // Compares length first, since the view need not end in a NUL and a mere prefix must not
    // match. Letter case is ignored.
    auto is = [&](const char* n) {
        return name.size() == strlen(n) && strncasecmp(name.data(), n, name.size()) == 0;
    };
    // Three names of one curve lead to the same object, so keys made under different names still
    // compare as being on the same curve.
    if (is("prime256v1") || is("P-256") || is("secp256r1")) return &kP256Info;
    if (is("secp384r1") || is("P-384")) return &kP384Info;
    return nullptr;
}

// The curves an imported public key may be on.
const CurveInfo* ec_import_curve_by_name(std::string_view name) {
    // Extends the generation list with P-521 only. gen_set_params uses the shorter list, which is
    // what keeps P-521 from being generated by name.
    if (const CurveInfo* curve = ec_curve_by_name(name)) return curve;
    if (name.size() == 9 && strncasecmp(name.data(), "secp521r1", 9) == 0) return &kP521Info;
    if (name.size() == 5 && strncasecmp(name.data(), "P-521", 5) == 0) return &kP521Info;
    return nullptr;
}

// Which fields are filled depends on the key's origin: gen_run sets `private_key` with the public
// parts, set_share sets the public parts alone, and ec_import sets the public parts and perhaps
// `signing_key`.
struct KxKey {
    bool is_x25519;
    // Points to one of the constants above and is not owned.
    const CurveInfo* curve = nullptr;  // null: an EC key without parameters yet
    // Set only by generation or by duplicating a generated key. exch_init insists on it, so a key
    // with just a `signing_key` cannot be used for key exchange.
    std::optional<agreement::AgreementPrivateKey> private_key;
    agreement::KeyObject public_key;
    // Kept exactly as received or generated. key_has takes an empty vector to mean that there is
    // no public key.
    std::vector<uint8_t> encoded;             // the share
    // Shared rather than copied, so duplicates of a key refer to the same signing key.
    std::shared_ptr<SigningKey> signing_key;  // an imported private key, for signing only
};

// The curve is known from the start, so a share can be set on a new X25519 key at once.
void* x25519_new(void*) { return new KxKey{true, &kX25519Info, {}, {}, {}}; }
// The curve stays null until an import names one, and until then set_share refuses any share.
void* ec_new(void*) { return new KxKey{false, nullptr, {}, {}, {}}; }
void key_free(void* k) { delete static_cast<KxKey*>(k); }

void* key_dup(const void* k, int selection) {
    const auto* key = static_cast<const KxKey*>(k);
    // The curve is copied whatever the selection says, because the other parts have no meaning
    // without it.
    std::unique_ptr<KxKey> copy(new KxKey{key->is_x25519, key->curve, {}, {}, {}});
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
        copy->public_key = agreement::KeyObject(key->public_key);
        copy->encoded = key->encoded;
    }
    // Unlike the hybrid key's duplicate, a missing private half is no error here; the copy simply
    // lacks it too.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->private_key)
        copy->private_key.emplace(key->private_key->algorithm(),
                                  agreement::KeyObject(key->private_key->key()));
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) copy->signing_key = key->signing_key;
    return copy.release();
}

int key_has(const void* k, int selection) {
    const auto* key = static_cast<const KxKey*>(k);
    if (key == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->encoded.empty()) return 0;
    // Either form of private key counts, so an imported signing key passes this test although
    // exch_init would refuse it.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->private_key && !key->signing_key)
        return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS) != 0 && key->curve == nullptr) return 0;
    return 1;
}

int key_match(const void* a, const void* b, int selection) {
    const auto* x = static_cast<const KxKey*>(a);
    const auto* y = static_cast<const KxKey*>(b);
    // Compared for every selection, by pointer. Two EC keys that both lack a curve pass this line.
    if (x->curve != y->curve) return 0;
    // Either key-pair bit leads to this comparison of the encoded bytes; private halves are not
    // looked at.
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0 && x->encoded != y->encoded) return 0;
    return 1;
}

// Sets a peer's share: refused shares fail here, so EVP_PKEY_set1_encoded_public_key fails.
bool set_share(KxKey& key, std::span<const uint8_t> share) {
    // An EC share cannot be read without its curve, which generation or import must have set
    // before.
    if (key.curve == nullptr) return false;
    // X25519 shares are raw bytes. An EC share must start with 0x04, the mark of an uncompressed
    // point, which on P-256 is 1 + 32 + 32 = 65 bytes; compressed points are refused here though
    // ec_import lets them through to the parser. The emptiness test has to come first, because
    // share[0] of an empty span is out of bounds.
    std::expected<agreement::KeyObject, KeyError> parsed =
        key.is_x25519
            ? agreement::x25519_key_from_raw(share)
            : (share.empty() || share[0] != 0x04
                   ? std::expected<agreement::KeyObject, KeyError>(
                         std::unexpected(KeyError::invalid_encoding()))
                   : agreement::ec_key_from_point(share, agreement::curve_id(key.curve->algorithm)));
    if (!parsed) return false;
    // Reached only after a successful parse, so a refused share changes nothing. Our agreement key
    // goes because it does not belong to the new public key.
    key.private_key.reset();
    key.public_key = std::move(*parsed);
    key.encoded.assign(share.begin(), share.end());
    return true;
}

int key_set_params(void* k, const OSSL_PARAM params[]) {
    auto* key = static_cast<KxKey*>(k);
    if (params == nullptr) return 1;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
        p != nullptr) {
        std::span<const uint8_t> share;
        // `share` is only a view; set_share makes the key's own copy of the bytes.
        if (!octets_of(*p, share) || !set_share(*key, share)) return 0;
    }
    return 1;
}

const OSSL_PARAM kKeySettable[] = {
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* key_settable_params(void*) { return kKeySettable; }

// Parameters that are not requested are skipped, and one that cannot be answered fails the call.
// An EC key without a curve therefore fails any request for bits, strength, size or group name,
// and the null test before each setter also protects the dereference.
int key_get_params(void* k, OSSL_PARAM params[]) {
    auto* key = static_cast<KxKey*>(k);
    const CurveInfo* curve = key->curve;
    OSSL_PARAM* p = nullptr;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
        (curve == nullptr || !OSSL_PARAM_set_int(p, curve->bits)))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr &&
        (curve == nullptr || !OSSL_PARAM_set_int(p, curve->security_bits)))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
        (curve == nullptr || !OSSL_PARAM_set_int(p, curve->max_size)))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_GROUP_NAME)) != nullptr &&
        (curve == nullptr || !OSSL_PARAM_set_utf8_string(p, curve->group_name)))
        return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr &&
        (key->encoded.empty() || !OSSL_PARAM_set_octet_string(p, key->encoded.data(), key->encoded.size())))
        return 0;
    // Only named curves exist here; libcrypto's path validation asks.
    if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS)) != nullptr &&
        (key->is_x25519 || !OSSL_PARAM_set_int(p, 0)))
        return 0;
    return 1;
}

const OSSL_PARAM kKeyGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_EC_DECODED_FROM_EXPLICIT_PARAMS, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM* key_gettable_params(void*) { return kKeyGettable; }

// An EC key serves two operations, and libcrypto uses the name returned for each to fetch the
// algorithm. "ECDH" is the name listed in kKeyExchanges.
const char* ec_operation_name(int operation_id) {
    if (operation_id == OSSL_OP_KEYEXCH) return "ECDH";
    if (operation_id == OSSL_OP_SIGNATURE) return "ECDSA";
    return nullptr;
}

// Import of an EC key: the named curve and the encoded point (any point form), and with a private
// scalar a signing key (our server's key, loaded through the key provider).
int ec_import(void* k, int selection, const OSSL_PARAM params[]) {
    auto* key = static_cast<KxKey*>(k);
    if (key == nullptr || params == nullptr) return 0;
    // The private scalar is looked up only if the selection asks for it. If it is asked for but
    // absent, the import goes on as a public one.
    const OSSL_PARAM* private_param = (selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0
                                          ? OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY)
                                          : nullptr;
    // The name may be left out only when the key already has a curve; otherwise one of the checks
    // below fails.
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME); p != nullptr) {
        std::string_view name;
        if (!text_of(*p, name)) return 0;
        const CurveInfo* curve = ec_import_curve_by_name(name);
        if (curve == nullptr) return 0;
        key->curve = curve;
    }
    // Without the public bit the import ends here, needing only a curve. A private scalar is thus
    // imported only together with its public point.
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0) return key->curve != nullptr ? 1 : 0;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PUB_KEY);
    std::span<const uint8_t> point;
    // The curve test must stay ahead of the next line, which dereferences the pointer.
    if (p == nullptr || key->curve == nullptr || !octets_of(*p, point) || point.empty()) return 0;
    auto parsed = agreement::ec_key_from_point(point, agreement::curve_id(key->curve->algorithm));
    if (!parsed) return 0;
    std::shared_ptr<SigningKey> signing_key;
    if (private_param != nullptr) {
        // The scalar is turned into a signing key together with the curve and the point. It stays
        // in a local until all steps that can fail are over.
        signing_key = ec_signing_key_from(*private_param, agreement::curve_id(key->curve->algorithm), point);
        if (!signing_key) return 0;
    }
    // From here nothing can be refused. The agreement key is dropped because it belonged to the
    // former public key, and `signing_key` is assigned even when null, so a public-only import
    // clears an earlier one.
    key->private_key.reset();
    key->public_key = std::move(*parsed);
    key->encoded.assign(point.begin(), point.end());
    key->signing_key = std::move(signing_key);
    return 1;
}

// Serves as the type list for both import and export, although ec_export refuses any selection
// with the private bit.
const OSSL_PARAM kEcImportTypes[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_PRIV_KEY, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* ec_import_types(int) { return kEcImportTypes; }

int ec_export(void* k, int selection, OSSL_CALLBACK* cb, void* arg) {
    auto* key = static_cast<KxKey*>(k);
    if (key == nullptr || key->curve == nullptr) return 0;
    // The private half does not leave through this path: the whole export fails, rather than
    // giving the public part alone.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) return 0;
    // Room for the group, the point and the terminator. All three start as terminators, so a
    // parameters-only export is correctly ended after the group.
    OSSL_PARAM params[3] = {OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END};
    std::size_t n = 0;
    // A size of 0 makes the constructor measure the string itself.
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                   const_cast<char*>(key->curve->group_name), 0);
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0) {
        if (key->encoded.empty()) return 0;
        // Refers to the key's own bytes without copying, so the callback sees them only while the
        // key is alive and unchanged.
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, key->encoded.data(),
                                                        key->encoded.size());
    }
    return cb(params, arg);
}
const char* x25519_operation_name(int operation_id) {
    return operation_id == OSSL_OP_KEYEXCH ? "X25519" : nullptr;
}

// Key generation: a key pair, or for a parameters-only selection just the curve (libssl makes
// the peer's key of a TLS 1.2 exchange that way before setting its share).
struct GenCtx {
    bool is_x25519;
    const CurveInfo* curve;
    int selection;
};

void* x25519_gen_init(void*, int selection, const OSSL_PARAM params[]);
void* ec_gen_init(void*, int selection, const OSSL_PARAM params[]);

// Runs both from the two init functions and as the table's own entry, so a group may be given at
// init or afterwards; the last accepted name wins for EC.
int gen_set_params(void* g, const OSSL_PARAM params[]) {
    auto* gen = static_cast<GenCtx*>(g);
    if (params == nullptr) return 1;
    if (const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME); p != nullptr) {
        std::string_view name;
        if (!text_of(*p, name)) return 0;
        // X25519 has nothing to choose, so its name is only checked and the curve stays as init
        // set it.
        if (gen->is_x25519) return name.size() == 6 && strncasecmp(name.data(), "x25519", 6) == 0 ? 1 : 0;
        const CurveInfo* curve = ec_curve_by_name(name);
        if (curve == nullptr) return 0;
        gen->curve = curve;
    }
    return 1;
}

void* x25519_gen_init(void*, int selection, const OSSL_PARAM params[]) {
    auto* gen = new GenCtx{true, &kX25519Info, selection};
    // The caller gets no context on failure and so could not free it; it has to be deleted here.
    if (!gen_set_params(gen, params)) {
        delete gen;
        return nullptr;
    }
    return gen;
}

void* ec_gen_init(void*, int selection, const OSSL_PARAM params[]) {
    // A null curve is allowed at this point, since the group may still come from gen_set_params or
    // a template. gen_run refuses if neither supplied it.
    auto* gen = new GenCtx{false, nullptr, selection};
    if (!gen_set_params(gen, params)) {
        delete gen;
        return nullptr;
    }
    return gen;
}

// A key of the same curve as `templ`: libssl makes a TLS 1.2 client's key from the server's.
int gen_set_template(void* g, void* templ) {
    auto* gen = static_cast<GenCtx*>(g);
    const auto* key = static_cast<const KxKey*>(templ);
    // The template must be of the same key type and must have its curve. Only that curve is taken
    // from it, no key material.
    if (key == nullptr || key->is_x25519 != gen->is_x25519 || key->curve == nullptr) return 0;
    gen->curve = key->curve;
    return 1;
}

const OSSL_PARAM kGenSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* gen_settable_params(void*, void*) { return kGenSettable; }

void* gen_run(void* g, OSSL_CALLBACK*, void*) {
    auto* gen = static_cast<GenCtx*>(g);
    if (gen->curve == nullptr) return nullptr;
    std::unique_ptr<KxKey> key(new KxKey{gen->is_x25519, gen->curve, {}, {}, {}});
    // A key with a curve but no share, ready for set_share.
    if ((gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return key.release();
    auto private_key = agreement::generate_agreement_key(gen->curve->algorithm);
    std::optional<agreement::AgreementPublicKey> public_key;
    // Failure of either generation or public key computation leaves `public_key` empty, so the
    // single check below covers both.
    if (private_key) {
        if (auto computed = agreement::compute_public_key(*private_key))
            public_key.emplace(std::move(*computed));
    }
    if (!public_key) return nullptr;
    // Must come before the private key is moved away below. The object is a copy of the private
    // key's own, while the share is stored separately in `encoded`.
    key->public_key = agreement::KeyObject(private_key->key());
    key->encoded.assign(public_key->bytes().begin(), public_key->bytes().end());
    key->private_key.emplace(std::move(*private_key));
    return key.release();
}

void gen_cleanup(void* g) { delete static_cast<GenCtx*>(g); }

// Entries that are the same for X25519 and EC, since those functions go by the key's fields. The
// last entry has no comma after it, so each table that uses the macro adds one.
#define KX_KEYMGMT_COMMON                                                                                   \
    {OSSL_FUNC_KEYMGMT_FREE, ORV_DISPATCH_FN(key_free)}, {OSSL_FUNC_KEYMGMT_DUP, ORV_DISPATCH_FN(key_dup)}, \
        {OSSL_FUNC_KEYMGMT_HAS, ORV_DISPATCH_FN(key_has)},                                                  \
        {OSSL_FUNC_KEYMGMT_MATCH, ORV_DISPATCH_FN(key_match)},                                              \
        {OSSL_FUNC_KEYMGMT_GET_PARAMS, ORV_DISPATCH_FN(key_get_params)},                                    \
        {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, ORV_DISPATCH_FN(key_gettable_params)},                          \
        {OSSL_FUNC_KEYMGMT_SET_PARAMS, ORV_DISPATCH_FN(key_set_params)},                                    \
        {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, ORV_DISPATCH_FN(key_settable_params)},                          \
        {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, ORV_DISPATCH_FN(gen_set_params)},                                \
        {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, ORV_DISPATCH_FN(gen_settable_params)},                      \
        {OSSL_FUNC_KEYMGMT_GEN, ORV_DISPATCH_FN(gen_run)}, {                                                \
        OSSL_FUNC_KEYMGMT_GEN_CLEANUP, ORV_DISPATCH_FN(gen_cleanup)                                         \
    }

// Has no import or export entries, unlike the EC table, so X25519 keys come only from generation
// or from an encoded share.
const OSSL_DISPATCH kX25519Keymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, ORV_DISPATCH_FN(x25519_new)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, ORV_DISPATCH_FN(x25519_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, ORV_DISPATCH_FN(gen_set_template)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, ORV_DISPATCH_FN(x25519_operation_name)},
    KX_KEYMGMT_COMMON,
    {0, nullptr},
};

// Import and export are here because certificate keys arrive as a curve name and a point. Both
// type lists come from ec_import_types.
const OSSL_DISPATCH kEcKeymgmt[] = {
    {OSSL_FUNC_KEYMGMT_NEW, ORV_DISPATCH_FN(ec_new)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, ORV_DISPATCH_FN(ec_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, ORV_DISPATCH_FN(gen_set_template)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, ORV_DISPATCH_FN(ec_operation_name)},
    {OSSL_FUNC_KEYMGMT_IMPORT, ORV_DISPATCH_FN(ec_import)},
    {OSSL_FUNC_KEYMGMT_IMPORT_TYPES, ORV_DISPATCH_FN(ec_import_types)},
    {OSSL_FUNC_KEYMGMT_EXPORT, ORV_DISPATCH_FN(ec_export)},
    {OSSL_FUNC_KEYMGMT_EXPORT_TYPES, ORV_DISPATCH_FN(ec_import_types)},
    KX_KEYMGMT_COMMON,
    {0, nullptr},
};

#undef KX_KEYMGMT_COMMON

// ---- key exchange

struct ExchCtx {
    // Both keys are borrowed: they must outlive the context, and exch_freectx leaves them alone.
    KxKey* own = nullptr;
    KxKey* peer = nullptr;
};

void* exch_newctx(void*) { return new ExchCtx; }
void exch_freectx(void* c) { delete static_cast<ExchCtx*>(c); }
// Copies the two pointers only, so the duplicate works on the same keys.
void* exch_dupctx(void* c) { return new ExchCtx(*static_cast<ExchCtx*>(c)); }

int exch_init(void* c, void* k, const OSSL_PARAM[]) {
    auto* ctx = static_cast<ExchCtx*>(c);
    auto* key = static_cast<KxKey*>(k);
    // An agreement key is required. As that is only ever made along with a curve, exch_derive can
    // use own->curve without a null test.
    if (key == nullptr || !key->private_key) return 0;
    ctx->own = key;
    // A context that is used again must be given its peer anew; otherwise it would derive with the
    // peer of the previous exchange.
    ctx->peer = nullptr;
    return 1;
}

int exch_set_peer(void* c, void* k) {
    auto* ctx = static_cast<ExchCtx*>(c);
    auto* peer = static_cast<KxKey*>(k);
    // Has to follow exch_init, because the peer is measured against our own curve. Comparing the
    // curve pointers also keeps X25519 and EC keys apart. The peer needs just a public key.
    if (ctx->own == nullptr || peer == nullptr || !peer->public_key || peer->curve != ctx->own->curve)
        return 0;
    ctx->peer = peer;
    return 1;
}

// A length query (no output buffer) computes nothing and consumes nothing.
int exch_derive(void* c, unsigned char* out, size_t* out_len, size_t out_size) {
    auto* ctx = static_cast<ExchCtx*>(c);
    if (ctx->own == nullptr || ctx->peer == nullptr) return 0;
    // The length depends on the curve: 32 bytes for X25519 and P-256, 48 for P-384.
    std::size_t len = agreement::shared_secret_len(ctx->own->curve->algorithm);
    if (out == nullptr) {
        *out_len = len;
        return 1;
    }
    // The capacity comes in `out_size`, and *out_len is only written. In the hybrid KEM, by
    // contrast, the length pointers carry the capacity in.
    if (out_size < len) return 0;
    auto secret = agreement::derive_shared_secret(ctx->own->private_key->key(), ctx->peer->public_key);
    // The buffer was checked against `len` alone, so a secret of any other size must not be
    // copied. It is still wiped before it is given up.
    if (!secret || secret->size() != len) {
        if (secret) wipe_bytes(secret->data(), secret->size());
        return 0;
    }
    std::memcpy(out, secret->data(), len);
    // Erases the temporary once the caller has its copy, so the secret does not linger in freed
    // memory.
    wipe_bytes(secret->data(), secret->size());
    *out_len = len;
    return 1;
}

// One table serves both X25519 and ECDH, because each function takes the algorithm from the key's
// curve.
const OSSL_DISPATCH kKeyExchange[] = {
    {OSSL_FUNC_KEYEXCH_NEWCTX, ORV_DISPATCH_FN(exch_newctx)},
    {OSSL_FUNC_KEYEXCH_FREECTX, ORV_DISPATCH_FN(exch_freectx)},
    {OSSL_FUNC_KEYEXCH_DUPCTX, ORV_DISPATCH_FN(exch_dupctx)},
    {OSSL_FUNC_KEYEXCH_INIT, ORV_DISPATCH_FN(exch_init)},
    {OSSL_FUNC_KEYEXCH_SET_PEER, ORV_DISPATCH_FN(exch_set_peer)},
    {OSSL_FUNC_KEYEXCH_DERIVE, ORV_DISPATCH_FN(exch_derive)},
    {0, nullptr},
};

// Colons separate aliases of one algorithm, here names and object identifiers. "X25519MLKEM768",
// "X25519" and "EC" are also what kTlsGroups refers to, so a rename has to be made in both places.
const OSSL_ALGORITHM kKeymgmts[] = {
    {"X25519MLKEM768", kProperties, kHybridKeymgmt, nullptr},
    {"X25519:1.3.101.110", kProperties, kX25519Keymgmt, nullptr},
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", kProperties, kEcKeymgmt, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// These names must agree with the ones returned by x25519_operation_name and ec_operation_name.
const OSSL_ALGORITHM kKeyExchanges[] = {
    {"X25519:1.3.101.110", kProperties, kKeyExchange, nullptr},
    {"ECDH", kProperties, kKeyExchange, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// ---- TLS-GROUP capability, in the provider record's order

struct TlsGroup {
    // The name by which TLS configuration knows the group, such as "secp256r1".
    const char* name;
    // libssl passes this as the group name at key generation, so hybrid_gen_set_params or
    // gen_set_params must accept it: "X25519" passes because case is ignored, and "prime256v1" is
    // one of the P-256 names.
    const char* internal_name;
    // The key type to fetch for the group; it has to be a name in kKeymgmts.
    const char* algorithm;
    // The group's number on the wire in TLS, for example 0x001D for x25519.
    unsigned int id;
    unsigned int security_bits;
    int min_tls;
    int max_tls;  // 0: no upper bound
    // When 1, libssl runs the group through encapsulation and decapsulation instead of a
    // key-exchange derive.
    unsigned int is_kem;
};

// The hybrid group is held to TLS 1.3 by both bounds, as earlier versions have no key shares to
// carry a KEM. The array's order is the order in which the groups are reported.
const TlsGroup kTlsGroups[] = {
    {"X25519MLKEM768", "X25519MLKEM768", "X25519MLKEM768", 0x11EC, 192, TLS1_3_VERSION, TLS1_3_VERSION, 1},
    {"x25519", "X25519", "X25519", 0x001D, 128, TLS1_2_VERSION, 0, 0},
    {"secp256r1", "prime256v1", "EC", 0x0017, 128, TLS1_2_VERSION, 0, 0},
    {"secp384r1", "secp384r1", "EC", 0x0018, 192, TLS1_2_VERSION, 0, 0},
};

}  // namespace

// The cast is unchecked, so `keydata` must be a key made by the tables here. The result is
// borrowed from the key, and is null for X25519 keys and for EC keys without an imported private
// half.
const SigningKey* ec_signing_key(const void* keydata) {
    const auto* key = static_cast<const KxKey*>(keydata);
    return key == nullptr || key->is_x25519 ? nullptr : key->signing_key.get();
}

bool ec_public_point(const void* keydata, int& curve_id, std::span<const uint8_t>& point) {
    const auto* key = static_cast<const KxKey*>(keydata);
    if (key == nullptr || key->is_x25519 || key->curve == nullptr || key->encoded.empty()) return false;
    curve_id = agreement::curve_id(key->curve->algorithm);
    // A view into the key, valid only until the key is freed or given another share. When false is
    // returned, neither output has been written.
    point = key->encoded;
    return true;
}

int kx_group_capabilities(OSSL_CALLBACK* cb, void* arg) {
    for (const TlsGroup& g : kTlsGroups) {
        // The table is const but OSSL_PARAM takes plain pointers, so the numbers are copied to
        // locals. These live until the callback has returned.
        unsigned int id = g.id;
        unsigned int bits = g.security_bits;
        int min_tls = g.min_tls;
        int max_tls = g.max_tls;
        // In this capability -1 means that the group is not to be used with DTLS at all.
        int min_dtls = -1;
        int max_dtls = -1;
        unsigned int is_kem = g.is_kem;
        OSSL_PARAM params[] = {
            OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, const_cast<char*>(g.name), 0),
            OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL,
                                   const_cast<char*>(g.internal_name), 0),
            OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, const_cast<char*>(g.algorithm), 0),
            OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &id),
            OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &bits),
            OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
            OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
            OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &min_dtls),
            OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &max_dtls),
            OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
            OSSL_PARAM_END,
        };
        // The strings above were given size 0, and the real size is filled in here with the
        // closing NUL included: "x25519" gets 7. The terminator has a null key and is passed over.
        for (OSSL_PARAM& p : params) {
            if (p.key != nullptr && p.data_type == OSSL_PARAM_UTF8_STRING)
                p.data_size = std::strlen(static_cast<const char*>(p.data)) + 1;
        }
        // A callback that returns 0 ends the listing at once and makes the whole call fail.
        if (!cb(params, arg)) return 0;
    }
    return 1;
}

const OSSL_ALGORITHM* keymgmt_algorithms() { return kKeymgmts; }
const OSSL_ALGORITHM* keyexch_algorithms() { return kKeyExchanges; }

}  // namespace orv_lc_rs::tls_provider::ossl
