// libssl contexts generated from the provider record: libssl knows suites, groups and signature
// schemes by its own names, so each record entry is looked up by its code point.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/ossl_verify.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"
#include "orv_lc_rs/tls_provider/verify.hpp"

namespace orv_lc_rs::tls_provider::ossl {

namespace {

struct Named {
    uint16_t code;
    const char* name;
};

// libssl's names of the suites.
constexpr Named kSuiteNames[] = {
    {0x1302, "TLS_AES_256_GCM_SHA384"},        {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},  {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"}, {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},   {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
};

// The signature schemes by their RFC 8446 names, which libssl takes as they are.
constexpr Named kSchemeNames[] = {
    {0x0503, "ecdsa_secp384r1_sha384"}, {0x0403, "ecdsa_secp256r1_sha256"},
    {0x0603, "ecdsa_secp521r1_sha512"}, {0x0807, "ed25519"},
    {0x0806, "rsa_pss_rsae_sha512"},    {0x0805, "rsa_pss_rsae_sha384"},
    {0x0804, "rsa_pss_rsae_sha256"},    {0x0601, "rsa_pkcs1_sha512"},
    {0x0501, "rsa_pkcs1_sha384"},       {0x0401, "rsa_pkcs1_sha256"},
};

const char* name_of(std::span<const Named> table, uint16_t code) {
    for (const Named& entry : table)
        if (entry.code == code) return entry.name;
    return nullptr;
}

std::string code_text(uint16_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", code);
    return text;
}

// Our groups as the TLS-GROUP capability gives them to libssl: code point and name.
std::vector<std::pair<uint16_t, std::string>> capability_groups() {
    std::vector<std::pair<uint16_t, std::string>> groups;
    kx_group_capabilities(
        [](const OSSL_PARAM params[], void* arg) -> int {
            const OSSL_PARAM* name = OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_NAME);
            const OSSL_PARAM* id = OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_ID);
            const char* text = nullptr;
            unsigned int code = 0;
            if (name == nullptr || id == nullptr || !OSSL_PARAM_get_utf8_string_ptr(name, &text) ||
                !OSSL_PARAM_get_uint(id, &code))
                return 0;
            static_cast<std::vector<std::pair<uint16_t, std::string>>*>(arg)->emplace_back(
                static_cast<uint16_t>(code), text);
            return 1;
        },
        &groups);
    return groups;
}

void append_name(std::string& list, std::string_view name) {
    if (!list.empty()) list.push_back(':');
    list.append(name);
}

struct Lists {
    std::string tls13_suites;
    std::string tls12_suites;
    std::string groups;
    std::string schemes;
};

std::expected<Lists, TlsError> lists_for(const TlsProviderRecord& record) {
    Lists lists;
    for (const SupportedCipherSuite& entry : record.cipher_suites) {
        auto code = static_cast<uint16_t>(suite_of(entry));
        const char* name = name_of(kSuiteNames, code);
        if (name == nullptr)
            return std::unexpected(TlsError::general("no libssl name for suite " + code_text(code)));
        append_name(
            std::holds_alternative<const Tls13Suite*>(entry) ? lists.tls13_suites : lists.tls12_suites, name);
    }
    auto offered = capability_groups();
    for (const KeyExchangeGroup* group : record.kx_groups) {
        const std::string* name = nullptr;
        for (const auto& [code, text] : offered)
            if (code == group->name()) name = &text;
        if (name == nullptr)
            return std::unexpected(TlsError::general("no libssl group for " + code_text(group->name())));
        append_name(lists.groups, *name);
    }
    // The schemes whose handshake signatures can be verified, in the mapping's order.
    for (const verify::SchemeAlgorithms& entry : record.verification_algorithms.mapping) {
        const char* name = name_of(kSchemeNames, entry.scheme);
        if (name == nullptr)
            return std::unexpected(
                TlsError::general("no libssl name for signature scheme " + code_text(entry.scheme)));
        append_name(lists.schemes, name);
    }
    return lists;
}

// The schemes a loaded private key signs with, in the order of the provider's scheme mapping: an
// ECDSA key only its own curve's scheme, an RSA key every RSA scheme, an Ed25519 key ed25519.
void append_key_schemes(std::string& list, EVP_PKEY* key) {
    SignatureScheme ecdsa = 0;
    if (EVP_PKEY_is_a(key, "EC")) {
        switch (EVP_PKEY_get_bits(key)) {
            case 256:
                ecdsa = scheme::ECDSA_NISTP256_SHA256;
                break;
            case 384:
                ecdsa = scheme::ECDSA_NISTP384_SHA384;
                break;
            case 521:
                ecdsa = scheme::ECDSA_NISTP521_SHA512;
                break;
            default:
                return;
        }
    }
    const bool rsa = EVP_PKEY_is_a(key, "RSA"), ed25519 = EVP_PKEY_is_a(key, "ED25519");
    for (const verify::SchemeAlgorithms& entry : verify::mapping) {
        const uint16_t code = entry.scheme;
        const bool rsa_scheme = (code & 0xFF) == 0x01 || (code >= 0x0804 && code <= 0x0806);
        const bool mine = (ecdsa != 0 && code == ecdsa) || (rsa && rsa_scheme) || (ed25519 && code == 0x0807);
        const char* name = name_of(kSchemeNames, code);
        if (mine && name != nullptr && list.find(name) == std::string::npos) append_name(list, name);
    }
}

// Server role, before libssl looks at the client's signature schemes: offer only those the loaded
// keys sign with. Over TLS 1.2 libssl would otherwise take the client's first ECDSA scheme whatever
// the key's curve, and an ECDSA key signs only with its own curve's scheme.
int offer_key_schemes(SSL* ssl, int* alert, void*) {
    std::string list;
    if (SSL_set_current_cert(ssl, SSL_CERT_SET_FIRST) == 1) {
        do {
            if (EVP_PKEY* key = SSL_get_privatekey(ssl)) append_key_schemes(list, key);
        } while (SSL_set_current_cert(ssl, SSL_CERT_SET_NEXT) == 1);
    }
    if (list.empty()) return SSL_CLIENT_HELLO_SUCCESS;  // no key: libssl reports that itself
    if (SSL_set1_sigalgs_list(ssl, list.c_str()) != 1) {
        *alert = SSL_AD_INTERNAL_ERROR;
        return SSL_CLIENT_HELLO_ERROR;
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// What the probe session shows of the context's signature schemes: which of the record's schemes
// libssl passed to the security callback.
struct SchemesSeen {
    std::span<const verify::SchemeAlgorithms> wanted;
    std::array<bool, 32> seen{};
};

// libssl works out which key types a session can authenticate (for its supported ciphers) by asking
// the security callback about each signature scheme it can use, in the configured order, until one
// of that key type is allowed. Refusing every one has it ask about all of them.
int note_scheme(const SSL*, const SSL_CTX*, int op, int, int, void* other, void* ex) {
    auto* seen = static_cast<SchemesSeen*>(ex);
    if (op == SSL_SECOP_SIGALG_MASK && other != nullptr && seen != nullptr) {
        const auto* code = static_cast<const unsigned char*>(other);
        const auto scheme = static_cast<uint16_t>((code[0] << 8) | code[1]);
        for (std::size_t i = 0; i < seen->wanted.size() && i < seen->seen.size(); ++i)
            if (seen->wanted[i].scheme == scheme) seen->seen[i] = true;
    }
    return 0;
}

bool listed(const STACK_OF(SSL_CIPHER) * ciphers, uint16_t code) {
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)) == code) return true;
    return false;
}

// For a TLS 1.2 suite's handshake digest (by its TLS HashAlgorithm code), a TLS 1.3 suite over the
// same digest.
struct OverDigest {
    uint8_t hash_code;
    Named tls13_suite;
};
constexpr OverDigest kOverDigests[] = {{4, {0x1301, "TLS_AES_128_GCM_SHA256"}},
                                       {5, {0x1302, "TLS_AES_256_GCM_SHA384"}}};

const Named* tls13_suite_over(uint8_t hash_code) {
    for (const OverDigest& entry : kOverDigests)
        if (entry.hash_code == hash_code) return &entry.tls13_suite;
    return nullptr;
}

// Whether libssl made the context whole. Much of what SSL_CTX_new_ex sets up fails without a
// failure reported: a digest, cipher, key exchange or signature method it could not fetch drops
// what needs it, and a signature scheme whose check it had no memory for is left out of every
// handshake. A context that lacks a suite, a digest or a signature scheme the record names was made
// short of memory (libssl takes every name the record gives it).
bool whole(SSL_CTX* ctx, const TlsProviderRecord& record) {
    // A TLS 1.3 suite without its cipher or digest, or a TLS 1.2 suite without its cipher, key
    // exchange or authentication, is not listed.
    const STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (const SupportedCipherSuite& entry : record.cipher_suites)
        if (!listed(ciphers, static_cast<uint16_t>(suite_of(entry)))) return false;
    const std::unique_ptr<SSL, decltype(&SSL_free)> probe(SSL_new(ctx), &SSL_free);
    if (probe == nullptr) return false;
    // A TLS 1.2 suite stays listed without its handshake digest; the TLS 1.3 suite over the same
    // digest is listed only when the context holds it.
    std::string over_digests;
    std::vector<uint16_t> digest_suites;
    for (const SupportedCipherSuite& entry : record.cipher_suites) {
        const auto* tls12 = std::get_if<const Tls12Suite*>(&entry);
        if (tls12 == nullptr) continue;
        const Named* suite = tls13_suite_over((*tls12)->hash->tls_hash_code());
        if (suite == nullptr) continue;
        append_name(over_digests, suite->name);
        digest_suites.push_back(suite->code);
    }
    if (!over_digests.empty()) {
        if (SSL_set_ciphersuites(probe.get(), over_digests.c_str()) != 1) return false;
        for (const uint16_t code : digest_suites)
            if (!listed(SSL_get_ciphers(probe.get()), code)) return false;
    }
    SchemesSeen seen{record.verification_algorithms.mapping};
    if (seen.wanted.size() > seen.seen.size()) return false;
    SSL_set_security_callback(probe.get(), orv_kestro_types::c_callback<&note_scheme>);
    SSL_set0_security_ex_data(probe.get(), &seen);
    sk_SSL_CIPHER_free(SSL_get1_supported_ciphers(probe.get()));
    for (std::size_t i = 0; i < seen.wanted.size(); ++i)
        if (!seen.seen[i]) return false;
    return true;
}

}  // namespace

std::expected<SSL_CTX*, TlsError> ssl_ctx_for(const TlsProviderRecord& record, SslRole role) {
    auto lists = lists_for(record);
    if (!lists) return std::unexpected(lists.error());
    // What libssl is asked to take is known before it is asked: every name comes from the tables
    // above or from our own provider's group capability, and no list is empty. libssl takes each of
    // those names (the provider's tests make contexts from every entry, in both roles), so a context
    // or a list it refuses at run time was refused for memory it could not get, whatever its error
    // queue holds (it often holds no ERR_R_MALLOC_FAILURE): std::bad_alloc, never a configuration
    // to report. Only what is decided here without libssl, from the record alone, is an error.
    if (lists->tls12_suites.empty() && lists->tls13_suites.empty())
        return std::unexpected(TlsError::general("libssl refused the empty suite list"));
    if (lists->groups.empty()) return std::unexpected(TlsError::general("libssl refused the group list"));
    if (lists->schemes.empty())
        return std::unexpected(TlsError::general("libssl refused the signature schemes"));
    const bool server = role == SslRole::Server;
    SSL_CTX* ctx =
        SSL_CTX_new_ex(tls_library_context(), nullptr, server ? TLS_server_method() : TLS_client_method());
    const auto out_of_memory = [&] {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        throw std::bad_alloc();
    };
    if (ctx == nullptr) out_of_memory();
    // A record without TLS 1.2 suites (or without TLS 1.3 ones) narrows the versions instead of
    // leaving libssl's default list in place.
    const int min_version = lists->tls12_suites.empty() ? TLS1_3_VERSION : TLS1_2_VERSION;
    const int max_version = lists->tls13_suites.empty() ? TLS1_2_VERSION : TLS1_3_VERSION;
    // The versions are constants libssl checks without allocating: only a wrong one is refused.
    if (SSL_CTX_set_min_proto_version(ctx, min_version) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, max_version) != 1) {
        SSL_CTX_free(ctx);
        ERR_clear_error();
        return std::unexpected(TlsError::general("libssl refused the protocol versions"));
    }
    if (SSL_CTX_set_ciphersuites(ctx, lists->tls13_suites.c_str()) != 1) out_of_memory();
    if (!lists->tls12_suites.empty() && SSL_CTX_set_cipher_list(ctx, lists->tls12_suites.c_str()) != 1)
        out_of_memory();
    if (SSL_CTX_set1_groups_list(ctx, lists->groups.c_str()) != 1) out_of_memory();
    if (SSL_CTX_set1_sigalgs_list(ctx, lists->schemes.c_str()) != 1) out_of_memory();
    uint64_t options = SSL_OP_NO_RENEGOTIATION;
    // Session tickets would be sealed with AES-CBC, which this provider does not serve.
    if (server) options |= SSL_OP_NO_TICKET;
    SSL_CTX_set_options(ctx, options);
    if (server) SSL_CTX_set_client_hello_cb(ctx, orv_kestro_types::c_callback<&offer_key_schemes>, nullptr);

    // A client checks the server's certificate chain, each certificate's signature only when it is
    // one of the algorithm records; the trust anchors and the name to check are the caller's.
    if (!server) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, certificate_verify_callback);
    if (!whole(ctx, record)) out_of_memory();
    ERR_clear_error();
    return ctx;
}

}  // namespace orv_lc_rs::tls_provider::ossl
