// The hybrid group through libcrypto and libssl in our library context: KEYMGMT and KEM
// "X25519MLKEM768" as libssl drives them, refused client shares failing where libssl sets them, and
// the TLS-GROUP capability's order. The handshakes on the hybrid group, with certificates, are in
// handshake_test.cpp.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "test_util.hpp"

namespace {

using orv_lc_rs::testing::hex;
using HybridBytes = std::vector<uint8_t>;

// Drives the hybrid group through the EVP calls a TLS stack would make, with all keys living in
// one library context. client_key generates a key pair, encoded_share extracts the bytes it would
// send, and server_view_of turns those bytes into a public-only key. Encapsulating to that key and
// decapsulating with the client's must give the same secret. Refused shares come back as null with
// the error queue cleared, so a failure in one case does not leak into the next.
OSSL_LIB_CTX* hybrid_context() { return orv_lc_rs::tls_provider::ossl::tls_library_context(); }

HybridBytes encoded_share(EVP_PKEY* key) {
    unsigned char* bytes = nullptr;
    // The call allocates the buffer and the caller must free it, hence the copy before
    // OPENSSL_free. On failure the length is 0 and the result is empty.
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
    // The steps run in order and stop at the first failure; key may still be null then, which
    // EVP_PKEY_free accepts.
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
    // When the share is refused, the key already holds the group's parameters and has to be freed.
    // The caller owns a key that is returned.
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
    // Confirms that the fetch was served by our provider, so the results below are not another
    // implementation's.
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_KEM_get0_provider(kem)), "orv-lc-rs");
    EVP_KEM_free(kem);
    HybridBytes share = encoded_share(client);
    // 1184 bytes of ML-KEM-768 encapsulation key and 32 of X25519 public key.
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
    // The ciphertext is 1088 bytes of ML-KEM-768 ciphertext and a 32-byte X25519 share; the secret
    // joins two 32-byte secrets, giving 64.
    EXPECT_EQ(ct_len, 1120u);
    EXPECT_EQ(ss_len, 64u);
    HybridBytes ciphertext(ct_len), server_secret(ss_len);
    std::size_t short_len = 63;
    // A secret buffer one byte too small is refused, and the next call on the same context
    // succeeds, so the failed attempt does not use up the operation.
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
    // The same context, ciphertext and buffer as in the successful call: only the spent key can
    // make this one fail.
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
    // ML-KEM packs 12-bit coefficients, so 384 bytes hold 256 of them, one polynomial. All-ones
    // bytes make each of them 4095, above the modulus 3329, while the total length stays at 1216.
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
        // Does nothing when the share was refused as expected; it frees the key if one was made
        // after all.
        EVP_PKEY_free(peer);
    }
    // A key without our started exchange cannot decapsulate.
    EVP_PKEY* peer = server_view_of(share);
    ASSERT_NE(peer, nullptr);
    EVP_PKEY_CTX* dec = EVP_PKEY_CTX_new_from_pkey(hybrid_context(), peer, nullptr);
    // The peer key holds only public parts, and the refusal already comes at init, before any
    // ciphertext is given.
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
    // This load takes a reference of its own, which the unload below gives back once the
    // capabilities are read.
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(hybrid_context(), "orv-lc-rs");
    ASSERT_NE(provider, nullptr);
    std::vector<CapabilityGroup> groups;
    // The lambda captures nothing so that it converts to the C callback type; the vector travels
    // through arg instead.
    auto collect = [](const OSSL_PARAM params[], void* arg) -> int {
        CapabilityGroup g{};
        const char* name = nullptr;
        OSSL_PARAM_get_utf8_string_ptr(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_NAME),
                                       &name);
        // Copied into a std::string because the pointer refers to the provider's parameter data,
        // while the list is compared after the unload.
        g.name = name == nullptr ? "" : name;
        OSSL_PARAM_get_uint(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_ID), &g.id);
        OSSL_PARAM_get_int(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_MIN_TLS), &g.min_tls);
        OSSL_PARAM_get_int(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_MAX_TLS), &g.max_tls);
        OSSL_PARAM_get_uint(OSSL_PARAM_locate_const(params, OSSL_CAPABILITY_TLS_GROUP_IS_KEM), &g.is_kem);
        static_cast<std::vector<CapabilityGroup>*>(arg)->push_back(g);
        // Returning 1 asks for the next group; 0 would end the enumeration.
        return 1;
    };
    ASSERT_EQ(OSSL_PROVIDER_get_capabilities(provider, "TLS-GROUP", collect, &groups), 1);
    OSSL_PROVIDER_unload(provider);
    // Must stop the test on a mismatch, since the loop below uses the same index for expected,
    // which has four rows.
    ASSERT_EQ(groups.size(), 4u);
    // The hybrid is bounded to TLS 1.3 at both ends and is the only KEM. For the others a maximum
    // of 0 means no upper limit. The comparison goes by position, so the order counts as well as
    // the contents.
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
    // The hybrid must also be accepted as the only group, with no classical one beside it.
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768"), 1);
    SSL_CTX_free(ctx);
}

}  // namespace
