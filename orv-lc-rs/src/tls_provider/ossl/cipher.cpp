// CIPHER: AES-128-GCM, AES-256-GCM and ChaCha20-Poly1305 in the two ways libssl drives them.
//
// TLS 1.3 (and plain AEAD use): the nonce arrives at init, the record header as additional data
// (an update without output), the record in one data update, then final and the tag (read after
// sealing, set before opening). The AEAD runs on the keys of orv_lc_rs/aead.hpp: a TLS 1.3 record
// key (`TlsRecordKey`) for AES-GCM, which holds the sealing side to strictly increasing record
// counters, and a general context key (`AeadContextKey`) for ChaCha20-Poly1305.
//
// TLS 1.2: the fixed IV arrives as "tlsivfixed" (AES-GCM, 4 bytes) or at init (ChaCha20-Poly1305,
// 12 bytes); each record is announced by its 13-byte "tlsaad" and then protected or opened in one
// update over the whole record, AES-GCM's explicit nonce included. The record objects do the work;
// the sequence number, type, version and length come from the announced additional data.
//
// Any other order of calls fails with 0 and a zeroed output.
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "internal.hpp"
#include "orv_lc_rs/lib.hpp"
#include "orv_lc_rs/tls_provider/record.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

using aead::kNonceLen;
using aead::kTagLen;

struct CipherInfo {
    const aead::AeadAlgorithmSpec* spec;
    const Tls12Aead* tls12;
    unsigned int mode;
    bool gcm() const { return spec->kind != aead::AeadKind::ChaCha20Poly1305; }
};

const CipherInfo kAes128Gcm{&aead::AES_128_GCM, &TLS12_AES_128_GCM, EVP_CIPH_GCM_MODE};
const CipherInfo kAes256Gcm{&aead::AES_256_GCM, &TLS12_AES_256_GCM, EVP_CIPH_GCM_MODE};
const CipherInfo kChaCha20Poly1305{&aead::CHACHA20_POLY1305, &TLS12_CHACHA20_POLY1305, 0};

constexpr std::size_t kTlsAadLen = 13;

// One TLS 1.2 record announced by its additional data.
struct AnnouncedRecord {
    uint64_t seq;
    ContentType type;
    ProtocolVersion version;
    std::size_t plaintext_len;
};

struct CipherCtx {
    explicit CipherCtx(const CipherInfo& cipher) : info(&cipher) {}
    ~CipherCtx() {
        wipe_bytes(iv.data(), iv.size());
        wipe_bytes(tag.data(), tag.size());
        wipe_bytes(fixed_iv.data(), fixed_iv.size());
    }

    const CipherInfo* info;
    bool encrypt = true;
    SecretBuffer key;

    // The message in progress.
    std::optional<Tls13Key> message_key;
    const aead::AeadContextHandle* message_handle = nullptr;  // message_key's context
    bool have_iv = false;
    Iv iv{};
    std::vector<uint8_t> aad;
    bool data_done = false;
    bool failed = false;
    std::array<uint8_t, kTagLen> tag{};
    bool tag_known = false;

    // TLS 1.2 records.
    std::array<uint8_t, kNonceLen> fixed_iv{};
    std::size_t fixed_iv_len = 0;
    std::unique_ptr<Tls12GcmRecordEncrypter> gcm_encrypter;
    std::unique_ptr<Tls12GcmRecordDecrypter> gcm_decrypter;
    std::unique_ptr<Tls12ChaChaRecordEncrypter> chacha_encrypter;
    std::unique_ptr<Tls12ChaChaRecordDecrypter> chacha_decrypter;
    std::optional<AnnouncedRecord> record;

    void drop_record_objects() {
        gcm_encrypter.reset();
        gcm_decrypter.reset();
        chacha_encrypter.reset();
        chacha_decrypter.reset();
    }
    void drop_keys() {
        message_handle = nullptr;
        message_key.reset();
        drop_record_objects();
    }
    void start_message() {
        aad.clear();
        data_done = false;
        failed = false;
        tag_known = false;
        wipe_bytes(tag.data(), tag.size());
        record.reset();
    }
};

template <const CipherInfo* Info>
void* cipher_newctx(void*) {
    return new CipherCtx(*Info);
}

void cipher_freectx(void* vctx) { delete static_cast<CipherCtx*>(vctx); }

int cipher_set_ctx_params(void* vctx, const OSSL_PARAM params[]);

int cipher_init(CipherCtx& ctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
                size_t ivlen, const OSSL_PARAM params[], bool encrypt) {
    if (ctx.encrypt != encrypt) ctx.drop_keys();  // keys are built for one direction
    ctx.encrypt = encrypt;
    if (key != nullptr) {
        if (keylen != ctx.info->spec->key_len) return 0;
        ctx.key.assign({key, keylen});
        ctx.drop_keys();
    }
    ctx.start_message();
    if (iv != nullptr) {
        if (ivlen != kNonceLen) return 0;
        std::memcpy(ctx.iv.data(), iv, kNonceLen);
        ctx.have_iv = true;
        if (!ctx.info->gcm()) {
            // ChaCha20-Poly1305 records in TLS 1.2 take their fixed IV from init.
            std::memcpy(ctx.fixed_iv.data(), iv, kNonceLen);
            ctx.fixed_iv_len = kNonceLen;
            ctx.drop_record_objects();
        }
    }
    return cipher_set_ctx_params(&ctx, params);
}

int cipher_encrypt_init(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
                        size_t ivlen, const OSSL_PARAM params[]) {
    return cipher_init(*static_cast<CipherCtx*>(vctx), key, keylen, iv, ivlen, params, true);
}

int cipher_decrypt_init(void* vctx, const unsigned char* key, size_t keylen, const unsigned char* iv,
                        size_t ivlen, const OSSL_PARAM params[]) {
    return cipher_init(*static_cast<CipherCtx*>(vctx), key, keylen, iv, ivlen, params, false);
}

// The 13 bytes announce sequence number, type, version and the record's length as libssl counts
// it: with the explicit nonce (AES-GCM) when sealing, with explicit nonce and tag when opening.
int announce_record(CipherCtx& ctx, std::span<const uint8_t> aad) {
    ctx.record.reset();
    if (aad.size() != kTlsAadLen) return 0;
    AnnouncedRecord record{};
    for (int i = 0; i < 8; ++i) record.seq = record.seq << 8 | aad[i];
    record.type = aad[8];
    record.version = static_cast<ProtocolVersion>(aad[9] << 8 | aad[10]);
    std::size_t len = static_cast<std::size_t>(aad[11] << 8 | aad[12]);
    std::size_t overhead = ctx.info->gcm() ? kTls12GcmExplicitNonceLen : 0;
    if (!ctx.encrypt) overhead += kTagLen;
    if (len < overhead) return 0;
    record.plaintext_len = len - overhead;
    ctx.record = record;
    return 1;
}

// Parameter names are a few letters: compared here, inline, rather than through a library call.
constexpr bool same_name(const char* a, const char* b) {
    for (; *a == *b; ++a, ++b) {
        if (*a == '\0') return true;
    }
    return false;
}

// The first parameter of each name in `names` (null where absent), found in one pass over the
// array. libcrypto passes one or two parameters per record (the IV length at every init, the tag),
// so a lookup per known name, each a scan with string comparisons, would cost more than the rest
// of the bridge's work on a short record.
template <typename Param, std::size_t N>
std::array<Param*, N> find_params(Param* params, const std::array<const char*, N>& names) {
    std::array<Param*, N> found{};
    if (params == nullptr) return found;
    for (Param* p = params; p->key != nullptr; ++p) {
        for (std::size_t i = 0; i < N; ++i) {
            if (found[i] == nullptr && same_name(p->key, names[i])) {
                found[i] = p;
                break;
            }
        }
    }
    return found;
}

enum SettableParam { kSetIvLen, kSetKeyLen, kSetTag, kSetIvFixed, kSetTlsAad };
constexpr std::array<const char*, 5> kSettableNames{
    OSSL_CIPHER_PARAM_AEAD_IVLEN, OSSL_CIPHER_PARAM_KEYLEN, OSSL_CIPHER_PARAM_AEAD_TAG,
    OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD};

int cipher_set_ctx_params(void* vctx, const OSSL_PARAM params[]) {
    auto& ctx = *static_cast<CipherCtx*>(vctx);
    if (params == nullptr) return 1;
    const auto found = find_params(params, kSettableNames);
    if (const OSSL_PARAM* p = found[kSetIvLen]; p != nullptr) {
        std::size_t len = 0;
        if (!OSSL_PARAM_get_size_t(p, &len) || len != kNonceLen) return 0;
    }
    if (const OSSL_PARAM* p = found[kSetKeyLen]; p != nullptr) {
        std::size_t len = 0;
        if (!OSSL_PARAM_get_size_t(p, &len) || len != ctx.info->spec->key_len) return 0;
    }
    if (const OSSL_PARAM* p = found[kSetTag]; p != nullptr) {
        if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size != kTagLen) return 0;
        if (p->data != nullptr) {
            // A tag to check: only when opening, and only before the data.
            if (ctx.encrypt || ctx.data_done) return 0;
            std::memcpy(ctx.tag.data(), p->data, kTagLen);
            ctx.tag_known = true;
        }
    }
    if (const OSSL_PARAM* p = found[kSetIvFixed]; p != nullptr) {
        std::span<const uint8_t> fixed;
        std::size_t want = ctx.info->gcm() ? 4 : kNonceLen;
        if (!octets_of(*p, fixed) || fixed.size() != want) return 0;
        std::memcpy(ctx.fixed_iv.data(), fixed.data(), fixed.size());
        ctx.fixed_iv_len = fixed.size();
        ctx.drop_record_objects();
    }
    if (const OSSL_PARAM* p = found[kSetTlsAad]; p != nullptr) {
        std::span<const uint8_t> aad;
        if (!octets_of(*p, aad) || !announce_record(ctx, aad)) return 0;
    }
    return 1;
}

enum GettableParam { kGetIvLen, kGetKeyLen, kGetTagLen, kGetAadPad, kGetTag };
constexpr std::array<const char*, 5> kGettableNames{
    OSSL_CIPHER_PARAM_IVLEN, OSSL_CIPHER_PARAM_KEYLEN, OSSL_CIPHER_PARAM_AEAD_TAGLEN,
    OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, OSSL_CIPHER_PARAM_AEAD_TAG};

int cipher_get_ctx_params(void* vctx, OSSL_PARAM params[]) {
    auto& ctx = *static_cast<CipherCtx*>(vctx);
    const auto found = find_params(params, kGettableNames);
    OSSL_PARAM* p = found[kGetIvLen];
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, kNonceLen)) return 0;
    p = found[kGetKeyLen];
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, ctx.info->spec->key_len)) return 0;
    p = found[kGetTagLen];
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, kTagLen)) return 0;
    p = found[kGetAadPad];
    if (p != nullptr && (!ctx.record || !OSSL_PARAM_set_size_t(p, kTagLen))) return 0;
    p = found[kGetTag];
    if (p != nullptr) {
        // The tag of a sealed message, or a prefix of it.
        if (!ctx.encrypt || !ctx.tag_known || p->data_type != OSSL_PARAM_OCTET_STRING || p->data == nullptr ||
            p->data_size == 0 || p->data_size > kTagLen) {
            return 0;
        }
        std::memcpy(p->data, ctx.tag.data(), p->data_size);
        p->return_size = p->data_size;
    }
    return 1;
}

bool build_record_objects(CipherCtx& ctx) {
    if (!ctx.key.is_set()) return false;
    const Tls12Aead& aead = *ctx.info->tls12;
    const std::size_t fixed_len = aead.key_block_layout().fixed_iv_len;
    if (ctx.fixed_iv_len != fixed_len) return false;
    auto key = AeadKeyBytes::from(ctx.key.bytes());
    std::span<const uint8_t> fixed(ctx.fixed_iv.data(), fixed_len);
    if (ctx.info->gcm()) {
        if (ctx.encrypt && !ctx.gcm_encrypter) {
            // libssl derives only the 4-byte fixed IV; the 8 explicit-nonce bytes are drawn here.
            std::array<uint8_t, kTls12GcmExplicitNonceLen> explicit_nonce{};
            if (!fill_random(explicit_nonce)) {
                wipe_bytes(key.bytes.data(), key.bytes.size());
                return false;
            }
            ctx.gcm_encrypter.reset(static_cast<Tls12GcmRecordEncrypter*>(
                aead.make_encrypter(key, fixed, explicit_nonce).release()));
            wipe_bytes(explicit_nonce.data(), explicit_nonce.size());
        } else if (!ctx.encrypt && !ctx.gcm_decrypter) {
            ctx.gcm_decrypter.reset(
                static_cast<Tls12GcmRecordDecrypter*>(aead.make_decrypter(key, fixed).release()));
        }
    } else if (ctx.encrypt && !ctx.chacha_encrypter) {
        ctx.chacha_encrypter.reset(
            static_cast<Tls12ChaChaRecordEncrypter*>(aead.make_encrypter(key, fixed, {}).release()));
    } else if (!ctx.encrypt && !ctx.chacha_decrypter) {
        ctx.chacha_decrypter.reset(
            static_cast<Tls12ChaChaRecordDecrypter*>(aead.make_decrypter(key, fixed).release()));
    }
    wipe_bytes(key.bytes.data(), key.bytes.size());
    return true;
}

int refuse(unsigned char* out, size_t* outl, std::size_t len) {
    if (out != nullptr && len != 0) wipe_bytes(out, len);
    *outl = 0;
    return 0;
}

// One whole TLS 1.2 record, in place in `out`.
int tls12_record(CipherCtx& ctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
                 size_t inl) {
    AnnouncedRecord record = *ctx.record;
    ctx.record.reset();
    std::size_t explicit_len = ctx.info->gcm() ? kTls12GcmExplicitNonceLen : 0;
    std::size_t total = explicit_len + record.plaintext_len + kTagLen;
    if (out == nullptr || inl != total || outsize < total) return refuse(out, outl, std::min(inl, outsize));
    if (!build_record_objects(ctx)) return refuse(out, outl, total);
    if (out != in) std::memmove(out, in, total);
    std::span<uint8_t> payload(out, total);

    if (ctx.encrypt) {
        auto sealed =
            ctx.info->gcm()
                ? ctx.gcm_encrypter->seal_in_place(record.seq, record.type, record.version, payload)
                : ctx.chacha_encrypter->seal_in_place(record.seq, record.type, record.version, payload);
        if (!sealed) return refuse(out, outl, total);
        *outl = total;
        return 1;
    }
    auto opened = ctx.info->gcm()
                      ? ctx.gcm_decrypter->open_in_place(record.seq, record.type, record.version, payload)
                      : ctx.chacha_decrypter->open_in_place(record.seq, record.type, record.version, payload);
    if (!opened) return refuse(out, outl, total);
    *outl = opened->size();
    return 1;
}

const aead::AeadContextHandle* message_key(CipherCtx& ctx) {
    if (ctx.message_handle != nullptr) return ctx.message_handle;
    if (!ctx.key.is_set()) return nullptr;
    if (!ctx.message_key) {
        const aead::AeadAlgorithmSpec& spec = *ctx.info->spec;
        if (ctx.info->gcm()) {
            auto key =
                ctx.encrypt
                    ? aead::tls_record_key_for_sealing(spec, aead::TlsRecordProtocol::Tls13, ctx.key.bytes())
                    : aead::tls_record_key_for_opening(spec, aead::TlsRecordProtocol::Tls13, ctx.key.bytes());
            if (!key) return nullptr;
            ctx.message_key.emplace(std::move(*key));
        } else {
            auto key = aead::aead_context_key_new(spec, ctx.key.bytes());
            if (!key) return nullptr;
            ctx.message_key.emplace(std::move(*key));
        }
    }
    ctx.message_handle = &handle_of(*ctx.message_key);
    return ctx.message_handle;
}

// Seals or opens the message's data (possibly empty) under the nonce given at init.
bool run_message(CipherCtx& ctx, std::span<const uint8_t> in, std::span<uint8_t> out) {
    ctx.data_done = true;
    const aead::AeadContextHandle* key = ctx.have_iv ? message_key(ctx) : nullptr;
    ctx.have_iv = false;  // a nonce protects one message
    if (key == nullptr) return false;
    // The nonce goes straight into the call (no moved-from copy to wipe); its bytes here are wiped
    // once the call is over.
    struct WipeIv {
        Iv& iv;
        ~WipeIv() { wipe_bytes(iv.data(), iv.size()); }
    } wipe_iv{ctx.iv};
    if (ctx.encrypt) {
        auto tag = aead::seal_to(*key, aead::AeadNonce(ctx.iv), ctx.aad, in, out);
        if (!tag) return false;
        std::memcpy(ctx.tag.data(), tag->value.data(), kTagLen);
        ctx.tag_known = true;
        return true;
    }
    if (!ctx.tag_known) return false;
    return aead::open_to(*key, aead::AeadNonce(ctx.iv), ctx.aad, in, ctx.tag, out).has_value();
}

int cipher_update(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
                  size_t inl) {
    auto& ctx = *static_cast<CipherCtx*>(vctx);
    if (ctx.record) return tls12_record(ctx, out, outl, outsize, in, inl);
    if (out == nullptr) {
        // Additional data, before the message's data only.
        if (ctx.data_done) {
            ctx.failed = true;
            return refuse(nullptr, outl, 0);
        }
        if (inl != 0) ctx.aad.insert(ctx.aad.end(), in, in + inl);
        *outl = inl;
        return 1;
    }
    if (ctx.data_done || outsize < inl) {
        ctx.failed = true;
        return refuse(out, outl, std::min(inl, outsize));
    }
    if (!run_message(ctx, {in, inl}, {out, inl})) {
        ctx.failed = true;
        return refuse(out, outl, inl);
    }
    *outl = inl;
    return 1;
}

// EVP_Cipher's entry: the same single call as an update.
int cipher_cipher(void* vctx, unsigned char* out, size_t* outl, size_t outsize, const unsigned char* in,
                  size_t inl) {
    return cipher_update(vctx, out, outl, outsize, in, inl);
}

int cipher_final(void* vctx, unsigned char*, size_t* outl, size_t) {
    auto& ctx = *static_cast<CipherCtx*>(vctx);
    *outl = 0;
    if (ctx.failed) return 0;
    if (!ctx.data_done && !run_message(ctx, {}, {})) {
        ctx.failed = true;
        return 0;
    }
    return 1;
}

template <const CipherInfo* Info>
int cipher_get_params(OSSL_PARAM params[]) {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE);
    if (p != nullptr && !OSSL_PARAM_set_uint(p, Info->mode)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, Info->spec->key_len)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, kNonceLen)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, 1)) return 0;
    for (const char* flag : {OSSL_CIPHER_PARAM_AEAD, OSSL_CIPHER_PARAM_CUSTOM_IV}) {
        p = OSSL_PARAM_locate(params, flag);
        if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
    }
    for (const char* flag :
         {OSSL_CIPHER_PARAM_CTS, OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, OSSL_CIPHER_PARAM_HAS_RAND_KEY}) {
        p = OSSL_PARAM_locate(params, flag);
        if (p != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
    }
    return 1;
}

const OSSL_PARAM kCipherGettable[] = {
    OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
    OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM kCipherGettableCtx[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, nullptr),
    OSSL_PARAM_END,
};
const OSSL_PARAM kCipherSettableCtx[] = {
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
    OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, nullptr),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, 0),
    OSSL_PARAM_END,
};
const OSSL_PARAM* cipher_gettable_params(void*) { return kCipherGettable; }
const OSSL_PARAM* cipher_gettable_ctx_params(void*, void*) { return kCipherGettableCtx; }
const OSSL_PARAM* cipher_settable_ctx_params(void*, void*) { return kCipherSettableCtx; }

template <const CipherInfo* Info>
const OSSL_DISPATCH kCipherFunctions[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, ORV_DISPATCH_FN(cipher_newctx<Info>)},
    {OSSL_FUNC_CIPHER_FREECTX, ORV_DISPATCH_FN(cipher_freectx)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, ORV_DISPATCH_FN(cipher_encrypt_init)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, ORV_DISPATCH_FN(cipher_decrypt_init)},
    {OSSL_FUNC_CIPHER_UPDATE, ORV_DISPATCH_FN(cipher_update)},
    {OSSL_FUNC_CIPHER_FINAL, ORV_DISPATCH_FN(cipher_final)},
    {OSSL_FUNC_CIPHER_CIPHER, ORV_DISPATCH_FN(cipher_cipher)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, ORV_DISPATCH_FN(cipher_get_params<Info>)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, ORV_DISPATCH_FN(cipher_get_ctx_params)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, ORV_DISPATCH_FN(cipher_set_ctx_params)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, ORV_DISPATCH_FN(cipher_gettable_params)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(cipher_gettable_ctx_params)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, ORV_DISPATCH_FN(cipher_settable_ctx_params)},
    {0, nullptr},
};

// Under the names libssl 3.0 fetches (the object short names) and the usual ones.
const OSSL_ALGORITHM kCiphers[] = {
    {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", kProperties, kCipherFunctions<&kAes128Gcm>, nullptr},
    {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", kProperties, kCipherFunctions<&kAes256Gcm>,
     nullptr},
    {"ChaCha20-Poly1305", kProperties, kCipherFunctions<&kChaCha20Poly1305>, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const OSSL_ALGORITHM* cipher_algorithms() { return kCiphers; }

}  // namespace orv_lc_rs::tls_provider::ossl
