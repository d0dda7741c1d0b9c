// The hybrid group through libcrypto and libssl in our library context: KEYMGMT and KEM
// "X25519MLKEM768" as libssl drives them, refused client shares failing where libssl sets them, the
// TLS-GROUP capability's order, and TLS 1.3 handshakes between a libssl client and a libssl server
// both on our provider. The handshakes authenticate with an external pre-shared key in the
// psk_dhe_ke mode, which still runs the key exchange, so they need no certificates or signatures.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "test_util.hpp"

namespace {

using orv_lc_rs::testing::hex;
using HybridBytes = std::vector<uint8_t>;

OSSL_LIB_CTX* hybrid_context() { return orv_lc_rs::tls_provider::ossl::tls_library_context(); }

HybridBytes encoded_share(EVP_PKEY* key) {
    unsigned char* bytes = nullptr;
    std::size_t len = EVP_PKEY_get1_encoded_public_key(key, &bytes);
    HybridBytes out(bytes, bytes + len);
    OPENSSL_free(bytes);
    return out;
}

// A client's key made as libssl makes one: a key-generation context for the group's algorithm
// with the group's name.
EVP_PKEY* client_key() {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(hybrid_context(), "X25519MLKEM768", nullptr);
    EVP_PKEY* key = nullptr;
    if (pctx == nullptr || EVP_PKEY_keygen_init(pctx) != 1 ||
        EVP_PKEY_CTX_set_group_name(pctx, "X25519MLKEM768") != 1 || EVP_PKEY_keygen(pctx, &key) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    EVP_PKEY_CTX_free(pctx);
    return key;
}

// The key a TLS server makes for a client's share: the group's parameters, then the share. Null
// when the share is refused.
EVP_PKEY* server_view_of(const HybridBytes& share) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(hybrid_context(), "X25519MLKEM768", nullptr);
    EVP_PKEY* key = nullptr;
    bool made = pctx != nullptr && EVP_PKEY_paramgen_init(pctx) == 1 &&
                EVP_PKEY_CTX_set_group_name(pctx, "X25519MLKEM768") == 1 &&
                EVP_PKEY_paramgen(pctx, &key) == 1;
    EVP_PKEY_CTX_free(pctx);
    if (!made || EVP_PKEY_set1_encoded_public_key(key, share.data(), share.size()) != 1) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

TEST(OsslHybrid, EncapsulateAndDecapsulateAsLibsslDoes) {
    EVP_PKEY* client = client_key();
    ASSERT_NE(client, nullptr);
    EVP_KEM* kem = EVP_KEM_fetch(hybrid_context(), "X25519MLKEM768", nullptr);
    ASSERT_NE(kem, nullptr);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_KEM_get0_provider(kem)), "orv-lc-rs");
    EVP_KEM_free(kem);
    HybridBytes share = encoded_share(client);
    ASSERT_EQ(share.size(), 1216u);
    EVP_PKEY* peer = server_view_of(share);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(hex(encoded_share(peer)), hex(share));

    // Server: length queries first, as libssl makes them; they consume nothing.
    EVP_PKEY_CTX* enc = EVP_PKEY_CTX_new_from_pkey(hybrid_context(), peer, nullptr);
    ASSERT_EQ(EVP_PKEY_encapsulate_init(enc, nullptr), 1);
    std::size_t ct_len = 0, ss_len = 0;
    ASSERT_EQ(EVP_PKEY_encapsulate(enc, nullptr, &ct_len, nullptr, &ss_len), 1);
    ASSERT_EQ(EVP_PKEY_encapsulate(enc, nullptr, &ct_len, nullptr, &ss_len), 1);
    EXPECT_EQ(ct_len, 1120u);
    EXPECT_EQ(ss_len, 64u);
    HybridBytes ciphertext(ct_len), server_secret(ss_len);
    std::size_t short_len = 63;
    EXPECT_NE(EVP_PKEY_encapsulate(enc, ciphertext.data(), &ct_len, server_secret.data(), &short_len), 1);
    ASSERT_EQ(EVP_PKEY_encapsulate(enc, ciphertext.data(), &ct_len, server_secret.data(), &ss_len), 1);
    EVP_PKEY_CTX_free(enc);

    // Client: the same, then one decapsulation spends the key.
    EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new_from_pkey(hybrid_context(), client, nullptr);
    ASSERT_EQ(EVP_PKEY_decapsulate_init(dec, nullptr), 1);
    std::size_t len = 0;
    ASSERT_EQ(EVP_PKEY_decapsulate(dec, nullptr, &len, ciphertext.data(), ciphertext.size()), 1);
    ASSERT_EQ(EVP_PKEY_decapsulate(dec, nullptr, &len, ciphertext.data(), ciphertext.size()), 1);
    ASSERT_EQ(len, 64u);
    HybridBytes client_secret(len);
    ASSERT_EQ(EVP_PKEY_decapsulate(dec, client_secret.data(), &len, ciphertext.data(), ciphertext.size()), 1);
    EXPECT_EQ(hex(client_secret), hex(server_secret));
    EXPECT_NE(EVP_PKEY_decapsulate(dec, client_secret.data(), &len, ciphertext.data(), ciphertext.size()), 1);
    EVP_PKEY_CTX_free(dec);
    ERR_clear_error();
    EVP_PKEY_free(client);
    EVP_PKEY_free(peer);
}

TEST(OsslHybrid, ServerSideKeyRefusesMalformedClientShares) {
    EVP_PKEY* client = client_key();
    ASSERT_NE(client, nullptr);
    HybridBytes share = encoded_share(client);
    HybridBytes unreduced = share;
    std::fill(unreduced.begin(), unreduced.begin() + 384, 0xFF);
    struct Case {
        const char* what;
        HybridBytes share;
    } cases[] = {
        {"1215 bytes", HybridBytes(share.begin(), share.end() - 1)},
        {"1217 bytes",
         [&] {
             HybridBytes longer = share;
             longer.push_back(0);
             return longer;
         }()},
        {"a server share's length", HybridBytes(1120, 1)},
        {"unreduced ML-KEM key", unreduced},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EVP_PKEY* peer = server_view_of(c.share);
        EXPECT_EQ(peer, nullptr);
        EVP_PKEY_free(peer);
    }
    // A key without our started exchange cannot decapsulate.
    EVP_PKEY* peer = server_view_of(share);
    ASSERT_NE(peer, nullptr);
    EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new_from_pkey(hybrid_context(), peer, nullptr);
    EXPECT_NE(EVP_PKEY_decapsulate_init(dec, nullptr), 1);
    EVP_PKEY_CTX_free(dec);
    ERR_clear_error();
    EVP_PKEY_free(peer);
    EVP_PKEY_free(client);
}

struct CapabilityGroup {
    std::string name;
    unsigned int id;
    int min_tls;
    int max_tls;
    unsigned int is_kem;
};

TEST(OsslHybrid, TlsGroupCapabilityPutsTheHybridFirst) {
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(hybrid_context(), "orv-lc-rs");
    ASSERT_NE(provider, nullptr);
    std::vector<CapabilityGroup> groups;
    auto collect = [](const OSSL_PARAM params[], void* arg) -> int {
        CapabilityGroup g{};
        const char* name = nullptr;
        OSSL_PARAM_get_utf8_string_ptr(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_NAME),
                                       &name);
        g.name = name == nullptr ? "" : name;
        OSSL_PARAM_get_uint(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_ID), &g.id);
        OSSL_PARAM_get_int(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_MIN_TLS), &g.min_tls);
        OSSL_PARAM_get_int(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_MAX_TLS), &g.max_tls);
        OSSL_PARAM_get_uint(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_IS_KEM), &g.is_kem);
        static_cast<std::vector<CapabilityGroup>*>(arg)->push_back(g);
        return 1;
    };
    ASSERT_EQ(OSSL_PROVIDER_get_capabilities(provider, "TLS-GROUP", collect, &groups), 1);
    OSSL_PROVIDER_unload(provider);
    ASSERT_EQ(groups.size(), 4u);
    const CapabilityGroup expected[] = {
        {"X25519MLKEM768", 0x11EC, TLS1_3_VERSION, TLS1_3_VERSION, 1},
        {"x25519", 0x001D, TLS1_2_VERSION, 0, 0},
        {"secp256r1", 0x0017, TLS1_2_VERSION, 0, 0},
        {"secp384r1", 0x0018, TLS1_2_VERSION, 0, 0},
    };
    for (std::size_t i = 0; i < groups.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(groups[i].name, expected[i].name);
        EXPECT_EQ(groups[i].id, expected[i].id);
        EXPECT_EQ(groups[i].min_tls, expected[i].min_tls);
        EXPECT_EQ(groups[i].max_tls, expected[i].max_tls);
        EXPECT_EQ(groups[i].is_kem, expected[i].is_kem);
    }

    SSL_CTX* ctx = SSL_CTX_new_ex(hybrid_context(), nullptr, TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768:X25519:secp256r1:secp384r1"), 1);
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768"), 1);
    SSL_CTX_free(ctx);
}

// ---- handshakes on a pre-shared key

// libssl will not build a ClientHello without a signature algorithm it can use, even when a
// pre-shared key makes signatures unnecessary, and our provider has none yet. The handshakes
// therefore run in a context of their own: our provider, preferred for every algorithm it serves
// (the hybrid group and its KEM exist only there), beside OpenSSL's default provider, which only
// fills the ClientHello's signature list.
OSSL_LIB_CTX* psk_handshake_context() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        auto init = reinterpret_cast<OSSL_provider_init_fn*>(&orv_lc_rs::tls_provider::ossl::provider_init);
        if (c == nullptr || OSSL_PROVIDER_add_builtin(c, "orv-lc-rs", init) != 1 ||
            OSSL_PROVIDER_load(c, "orv-lc-rs") == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr ||
            EVP_set_default_properties(c, "?provider=orv-lc-rs") != 1 ||
            RAND_set_DRBG_type(c, orv_lc_rs::tls_provider::ossl::kRandName, nullptr, nullptr, nullptr) != 1)
            return static_cast<OSSL_LIB_CTX*>(nullptr);
        return c;
    }();
    return ctx;
}

const unsigned char kPskIdentity[] = "hybrid-test";
const unsigned char kPsk[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

SSL_SESSION* psk_session(SSL* ssl) {
    const unsigned char aes128gcm_sha256[] = {0x13, 0x01};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, aes128gcm_sha256);
    SSL_SESSION* session = SSL_SESSION_new();
    if (cipher == nullptr || session == nullptr ||
        SSL_SESSION_set1_master_key(session, kPsk, sizeof kPsk) != 1 ||
        SSL_SESSION_set_cipher(session, cipher) != 1 ||
        SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) != 1) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    return session;
}

int client_psk(SSL* ssl, const EVP_MD*, const unsigned char** id, size_t* id_len, SSL_SESSION** session) {
    *session = psk_session(ssl);
    *id = kPskIdentity;
    *id_len = sizeof kPskIdentity - 1;
    return *session != nullptr ? 1 : 0;
}

int server_psk(SSL* ssl, const unsigned char* id, size_t id_len, SSL_SESSION** session) {
    *session = nullptr;
    if (id_len != sizeof kPskIdentity - 1 || std::memcmp(id, kPskIdentity, id_len) != 0) return 1;
    *session = psk_session(ssl);
    return *session != nullptr ? 1 : 0;
}

// Counts the ClientHellos a client writes: two exactly when the server asked for another share.
void count_client_hellos(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
    if (write_p == 1 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_MT_CLIENT_HELLO)
        ++*static_cast<int*>(arg);
}

SSL_CTX* psk_ctx(const SSL_METHOD* method, const char* groups) {
    SSL_CTX* ctx = SSL_CTX_new_ex(psk_handshake_context(), nullptr, method);
    if (ctx == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    // Ticket keys would need a cipher the provider does not serve.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    // The key's suite: a server choosing a suite of another hash would not take the key.
    if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (SSL_CTX_set1_groups_list(ctx, groups) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Drives both ends over memory BIOs until both are done or neither moves.
bool run_handshake(SSL* client, SSL* server) {
    bool client_done = false, server_done = false;
    for (int round = 0; round < 20 && !(client_done && server_done); round++) {
        if (!client_done) {
            int r = SSL_connect(client);
            if (r == 1)
                client_done = true;
            else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ)
                return false;
        }
        if (!server_done) {
            int r = SSL_accept(server);
            if (r == 1)
                server_done = true;
            else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ)
                return false;
        }
    }
    return client_done && server_done;
}

std::string send_and_receive(SSL* from, SSL* to, const std::string& text) {
    if (SSL_write(from, text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size()))
        return "";
    std::string got(text.size() + 16, '\0');
    int n = SSL_read(to, got.data(), static_cast<int>(got.size()));
    got.resize(n > 0 ? n : 0);
    return got;
}

TEST(OsslHybrid, LibsslHandshakesAgreeOnTheHybridWithoutARetry) {
    struct Case {
        const char* server_groups;
        int group;  // as libssl reports it: a NID, or the code point for a group it has none for
        int client_hellos;
    } cases[] = {
        {"X25519MLKEM768:X25519", TLSEXT_nid_unknown | 0x11EC, 1},
        // The client's one key share is the hybrid's; a server without it asks for X25519.
        {"X25519", NID_X25519, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_groups);
        SSL_CTX* client_ctx = psk_ctx(TLS_client_method(), "X25519MLKEM768:X25519:secp256r1:secp384r1");
        SSL_CTX* server_ctx = psk_ctx(TLS_server_method(), c.server_groups);
        ASSERT_TRUE(client_ctx && server_ctx);
        SSL_CTX_set_psk_use_session_callback(client_ctx, client_psk);
        SSL_CTX_set_psk_find_session_callback(server_ctx, server_psk);
        int client_hellos = 0;
        SSL_CTX_set_msg_callback(client_ctx, count_client_hellos);
        SSL_CTX_set_msg_callback_arg(client_ctx, &client_hellos);

        SSL* client = SSL_new(client_ctx);
        SSL* server = SSL_new(server_ctx);
        ASSERT_TRUE(client && server);
        BIO* client_end = nullptr;
        BIO* server_end = nullptr;
        ASSERT_EQ(BIO_new_bio_pair(&client_end, 0, &server_end, 0), 1);
        SSL_set_bio(client, client_end, client_end);
        SSL_set_bio(server, server_end, server_end);

        bool done = run_handshake(client, server);
        if (!done) {
            std::string errors;
            const char* file = nullptr;
            const char* func = nullptr;
            int line = 0;
            while (unsigned long e = ERR_get_error_all(&file, &line, &func, nullptr, nullptr)) {
                char text[256];
                ERR_error_string_n(e, text, sizeof text);
                errors +=
                    std::string("\n  ") + text + " (" + func + " " + file + ":" + std::to_string(line) + ")";
            }
            ADD_FAILURE() << "handshake failed:" << errors;
        }
        if (done) {
            EXPECT_EQ(SSL_version(client), TLS1_3_VERSION);
            EXPECT_EQ(SSL_get_negotiated_group(client), c.group);
            EXPECT_EQ(SSL_get_negotiated_group(server), c.group);
            EXPECT_EQ(SSL_session_reused(client), 1) << "the pre-shared key was not used";
            EXPECT_EQ(client_hellos, c.client_hellos);
            EXPECT_EQ(send_and_receive(client, server, "ping over the hybrid"), "ping over the hybrid");
            EXPECT_EQ(send_and_receive(server, client, "pong"), "pong");
        }
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(client_ctx);
        SSL_CTX_free(server_ctx);
        ERR_clear_error();
    }
}

}  // namespace
