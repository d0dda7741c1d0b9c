// The default provider record and the libssl contexts made from it: the record's tables, and the
// ClientHello a client context writes, parsed from the wire.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/tls_provider/ecdhe.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"

namespace {

using namespace orv_lc_rs::tls_provider;
namespace ossl = orv_lc_rs::tls_provider::ossl;
using Codes = std::vector<uint16_t>;

constexpr NamedGroup kHybrid = 0x11EC;

Codes suite_codes(const TlsProviderRecord& record) {
    Codes codes;
    for (const auto& entry : record.cipher_suites) codes.push_back(static_cast<uint16_t>(suite_of(entry)));
    return codes;
}

Codes group_codes(const TlsProviderRecord& record) {
    Codes codes;
    for (const auto* group : record.kx_groups) codes.push_back(group->name());
    return codes;
}

const Codes kSuiteOrder = {0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8};
// X25519MLKEM768 (0x11EC) takes the first place once the hybrid group is built.
const Codes kGroupOrder = {0x001D, 0x0017, 0x0018};
// The signature schemes offered, in the order of the verification mapping.
const Codes kSchemeOrder = {0x0503, 0x0403, 0x0603, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};

TEST(TlsProviderRecord, ListsInPreferenceOrderFreshPerCall) {
    TlsProviderRecord a = default_crypto_provider();
    TlsProviderRecord b = default_crypto_provider();
    EXPECT_EQ(suite_codes(a), kSuiteOrder);
    EXPECT_EQ(group_codes(a), kGroupOrder);
    EXPECT_EQ(a.cipher_suites, b.cipher_suites);
    EXPECT_EQ(a.kx_groups, b.kx_groups);
    // Independent lists over the same static objects.
    EXPECT_NE(a.cipher_suites.data(), b.cipher_suites.data());
    EXPECT_NE(a.kx_groups.data(), b.kx_groups.data());
    a.cipher_suites.pop_back();
    a.kx_groups.clear();
    EXPECT_EQ(suite_codes(b), kSuiteOrder);
    EXPECT_EQ(group_codes(b), kGroupOrder);
    EXPECT_EQ(b.kx_groups[0], &X25519);
    EXPECT_EQ(b.secure_random, b.key_provider);
}

TEST(TlsProviderRecord, SuiteRecords) {
    struct Case {
        uint16_t code;
        bool tls13;
        const TlsHash* hash;
        std::size_t key_len;
        uint64_t limit;
        bool rsa;  // TLS 1.2: the RSA scheme list, else the ECDSA one
    };
    const uint64_t gcm = uint64_t{1} << 24, none = ~uint64_t{0};
    const Case cases[] = {
        {0x1302, true, &TLS_HASH_SHA384, 32, gcm, false},  {0x1301, true, &TLS_HASH_SHA256, 16, gcm, false},
        {0x1303, true, &TLS_HASH_SHA256, 32, none, false}, {0xC02C, false, &TLS_HASH_SHA384, 32, gcm, false},
        {0xC02B, false, &TLS_HASH_SHA256, 16, gcm, false}, {0xCCA9, false, &TLS_HASH_SHA256, 32, none, false},
        {0xC030, false, &TLS_HASH_SHA384, 32, gcm, true},  {0xC02F, false, &TLS_HASH_SHA256, 16, gcm, true},
        {0xCCA8, false, &TLS_HASH_SHA256, 32, none, true},
    };
    const Codes ecdsa_schemes = {0x0807, 0x0603, 0x0503, 0x0403};
    const Codes rsa_schemes = {0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};
    TlsProviderRecord record = default_crypto_provider();
    ASSERT_EQ(record.cipher_suites.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.code);
        const auto& entry = record.cipher_suites[i];
        ASSERT_EQ(std::holds_alternative<const Tls13Suite*>(entry), c.tls13);
        if (c.tls13) {
            const Tls13Suite& s = *std::get<const Tls13Suite*>(entry);
            EXPECT_EQ(s.hash, c.hash);
            EXPECT_EQ(s.confidentiality_limit, c.limit);
            EXPECT_EQ(s.aead->aead_key_length(), c.key_len);
            EXPECT_EQ(s.hkdf->hmac_algorithm, s.hash->algorithm);
            EXPECT_EQ(s.hkdf->hkdf_algorithm, s.hash->algorithm);
            ASSERT_NE(s.quic, nullptr);
            EXPECT_EQ(s.quic->key_length(), c.key_len);
            EXPECT_EQ(s.quic->header_algorithm->key_len, c.key_len);
            EXPECT_EQ(&s.aead->algorithm(), s.quic->packet_algorithm);
        } else {
            const Tls12Suite& s = *std::get<const Tls12Suite*>(entry);
            EXPECT_EQ(s.hash, c.hash);
            EXPECT_EQ(s.confidentiality_limit, c.limit);
            EXPECT_EQ(s.aead->key_block_layout().key_len, c.key_len);
            EXPECT_EQ(s.prf->id, s.hash->algorithm->id);
            EXPECT_EQ(s.kx, KeyExchangeKind::Ecdhe);
            EXPECT_EQ(Codes(s.sign.begin(), s.sign.end()), c.rsa ? rsa_schemes : ecdsa_schemes);
            // ChaCha20-Poly1305 has no explicit nonce; AES-GCM has 8 bytes of it.
            EXPECT_EQ(s.aead->is_gcm(), c.limit == gcm);
        }
    }
}

TEST(TlsProviderRecord, GroupsRandomSourceAndKeyProvider) {
    TlsProviderRecord record = default_crypto_provider();
    for (const KeyExchangeGroup* group : record.kx_groups) {
        SCOPED_TRACE(group->name());
        bool hybrid = group->name() == kHybrid;
        EXPECT_TRUE(group->usable_for_version(kTls13));
        EXPECT_EQ(group->usable_for_version(kTls12), !hybrid);
        EXPECT_FALSE(group->fips());
        EXPECT_EQ(group->ffdhe_group(), nullptr);
        auto exchange = group->start();
        ASSERT_TRUE(exchange);
        EXPECT_EQ((*exchange)->group(), group->name());
        EXPECT_EQ((*exchange)->ffdhe_group(), nullptr);
        EXPECT_EQ((*exchange)->hybrid_component().has_value(), hybrid);
    }
    std::map<NamedGroup, std::string> debug;
    for (const KeyExchangeGroup* group : record.kx_groups)
        debug[group->name()] = orv_kestro_types::debug::to_string(*group);
    EXPECT_EQ(debug[0x001D], "X25519");
    EXPECT_EQ(debug[0x0017], "secp256r1");
    EXPECT_EQ(debug[0x0018], "secp384r1");

    for (const OrvLcRs* source : {record.secure_random, record.key_provider}) {
        EXPECT_EQ(orv_kestro_types::debug::to_string(*source), "OrvLcRs");
        EXPECT_FALSE(source->fips());
    }
    std::vector<uint8_t> a(48, 0), b(48, 0), empty;
    ASSERT_TRUE(record.secure_random->fill(a));
    ASSERT_TRUE(record.secure_random->fill(b));
    EXPECT_NE(a, std::vector<uint8_t>(48, 0));
    EXPECT_NE(a, b);
    EXPECT_TRUE(record.secure_random->fill(empty));
}

// ---- libssl contexts ------------------------------------------------------------------------

Codes context_suites(SSL_CTX* ctx) {
    Codes codes;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        codes.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
    return codes;
}

// A group libssl has no name for.
class UnknownGroup final : public KeyExchangeGroup {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("X448"); }
    std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> start() const override {
        return std::unexpected(TlsError::failed_to_get_random_bytes());
    }
    std::expected<CompletedExchange, TlsError> start_and_complete(std::span<const uint8_t>) const override {
        return std::unexpected(TlsError::failed_to_get_random_bytes());
    }
    NamedGroup name() const override { return 0x001E; }
    bool fips() const override { return false; }
    bool usable_for_version(ProtocolVersion) const override { return true; }
};

TEST(SslCtxFor, VersionsAndOptionsPerRole) {
    TlsProviderRecord record = default_crypto_provider();
    for (auto role : {ossl::SslRole::Client, ossl::SslRole::Server}) {
        bool server = role == ossl::SslRole::Server;
        SCOPED_TRACE(server ? "server" : "client");
        auto ctx = ossl::ssl_ctx_for(record, role);
        ASSERT_TRUE(ctx) << ctx.error().display();
        EXPECT_EQ(SSL_CTX_get_ssl_method(*ctx), server ? TLS_server_method() : TLS_client_method());
        EXPECT_EQ(SSL_CTX_get_min_proto_version(*ctx), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(*ctx), TLS1_3_VERSION);
        uint64_t options = SSL_CTX_get_options(*ctx);
        EXPECT_NE(options & SSL_OP_NO_RENEGOTIATION, 0u);
        EXPECT_EQ((options & SSL_OP_NO_TICKET) != 0, server);
        SSL_CTX_free(*ctx);
    }
}

TEST(SslCtxFor, NarrowedRecordsAndRefusals) {
    // TLS 1.3 suites only: no TLS 1.2 suite of libssl's default list may stay usable.
    TlsProviderRecord tls13 = default_crypto_provider();
    tls13.cipher_suites.resize(3);
    auto ctx = ossl::ssl_ctx_for(tls13, ossl::SslRole::Client);
    ASSERT_TRUE(ctx) << ctx.error().display();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(*ctx), TLS1_3_VERSION);
    SSL* ssl = SSL_new(*ctx);
    Codes usable;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        usable.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
    sk_SSL_CIPHER_free(ciphers);
    SSL_free(ssl);
    SSL_CTX_free(*ctx);
    EXPECT_EQ(usable, (Codes{0x1302, 0x1301, 0x1303}));

    // TLS 1.2 suites only, one of them.
    TlsProviderRecord tls12 = default_crypto_provider();
    tls12.cipher_suites = {&TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256};
    ctx = ossl::ssl_ctx_for(tls12, ossl::SslRole::Client);
    ASSERT_TRUE(ctx) << ctx.error().display();
    EXPECT_EQ(SSL_CTX_get_max_proto_version(*ctx), TLS1_2_VERSION);
    EXPECT_EQ(context_suites(*ctx), (Codes{0xC02F}));
    SSL_CTX_free(*ctx);

    UnknownGroup x448;
    TlsProviderRecord unknown_group = default_crypto_provider();
    unknown_group.kx_groups.push_back(&x448);
    auto refused = ossl::ssl_ctx_for(unknown_group, ossl::SslRole::Client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no libssl group for 0x001E");

    TlsProviderRecord no_groups = default_crypto_provider();
    no_groups.kx_groups.clear();
    refused = ossl::ssl_ctx_for(no_groups, ossl::SslRole::Server);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "libssl refused the group list");

    TlsProviderRecord no_suites = default_crypto_provider();
    no_suites.cipher_suites.clear();
    refused = ossl::ssl_ctx_for(no_suites, ossl::SslRole::Client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "libssl refused the empty suite list");
    ERR_clear_error();
}

}  // namespace
