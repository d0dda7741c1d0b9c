// Key exchange through libcrypto and libssl in our library context: key shares made and derived
// by our KEYMGMT/KEYEXCH agree with OpenSSL's default provider, refused shares fail where libssl
// sets them, and the TLS-GROUP capability gives libssl exactly our groups.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "openssl_reference.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "test_util.hpp"

namespace {

using orv_lc_rs::testing::hex;
using orv_lc_rs::testing::reference_context;
using KxBytes = std::vector<uint8_t>;

// Runs each key exchange with one side in our library context and the other in OpenSSL's default
// provider, and requires both to reach the same secret. keygen makes a key in a chosen context,
// share_of gives the bytes that would cross the wire, and peer_like rebuilds them as a public key
// beside an existing one. derive then computes the secret and returns it empty on failure. The
// remaining tests cover keys generated from received parameters, refused shares and the group
// names libssl accepts.
OSSL_LIB_CTX* our_context() { return orv_lc_rs::tls_provider::ossl::tls_library_context(); }

struct KxCase {
    const char* algorithm;
    const char* group;  // null for X25519
    std::size_t share_len;
    std::size_t secret_len;
};

// The lengths are those on the wire: 65 is a prefix byte and two 32-byte coordinates, 97 the same
// with 48-byte ones.
const KxCase kKxCases[] = {
    {"X25519", nullptr, 32, 32},
    {"EC", "P-256", 65, 32},
    {"EC", "P-384", 97, 48},
};

// EVP_PKEY_Q_keygen is variadic: "EC" reads a curve name as a further argument, while X25519 takes
// none.
EVP_PKEY* keygen(OSSL_LIB_CTX* ctx, const KxCase& c) {
    return c.group == nullptr ? EVP_PKEY_Q_keygen(ctx, nullptr, c.algorithm)
                              : EVP_PKEY_Q_keygen(ctx, nullptr, c.algorithm, c.group);
}

KxBytes share_of(EVP_PKEY* key) {
    unsigned char* bytes = nullptr;
    std::size_t len = EVP_PKEY_get1_encoded_public_key(key, &bytes);
    KxBytes out(bytes, bytes + len);
    OPENSSL_free(bytes);
    return out;
}

// A peer key in the context of `like`, made the way libssl makes one: the parameters of our own
// key, then the received share. Null when the share is refused.
EVP_PKEY* peer_like(EVP_PKEY* like, const KxBytes& share) {
    EVP_PKEY* peer = EVP_PKEY_new();
    // The new key is empty, so it takes its type and curve from like; only then can the share be
    // interpreted.
    if (EVP_PKEY_copy_parameters(peer, like) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer, share.data(), share.size()) != 1) {
        EVP_PKEY_free(peer);
        ERR_clear_error();
        return nullptr;
    }
    return peer;
}

KxBytes derive(OSSL_LIB_CTX* ctx, EVP_PKEY* own, EVP_PKEY* peer) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(ctx, own, nullptr);
    std::size_t len = 0;
    KxBytes out;
    // The length is asked for twice to show that a query does not use up the operation; the buffer
    // is sized from the answer.
    if (EVP_PKEY_derive_init(pctx) == 1 && EVP_PKEY_derive_set_peer(pctx, peer) == 1 &&
        EVP_PKEY_derive(pctx, nullptr, &len) == 1 && EVP_PKEY_derive(pctx, nullptr, &len) == 1) {
        out.resize(len);
        // A failed derivation empties the buffer again, so callers never see the zero bytes that
        // resize put there.
        if (EVP_PKEY_derive(pctx, out.data(), &len) != 1) out.clear();
    }
    EVP_PKEY_CTX_free(pctx);
    return out;
}

TEST(OsslKeyExchange, AgreesWithTheDefaultProvider) {
    for (const auto& c : kKxCases) {
        SCOPED_TRACE(c.group == nullptr ? c.algorithm : c.group);
        EVP_PKEY* ours = keygen(our_context(), c);
        EVP_PKEY* theirs = keygen(reference_context(), c);
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(theirs, nullptr);
        EVP_KEYMGMT* keymgmt = EVP_KEYMGMT_fetch(our_context(), c.algorithm, nullptr);
        ASSERT_NE(keymgmt, nullptr);
        // Guards against comparing the default provider with itself, which would make equal
        // secrets meaningless.
        EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_KEYMGMT_get0_provider(keymgmt)), "orv-lc-rs");
        EVP_KEYMGMT_free(keymgmt);
        KxBytes our_share = share_of(ours);
        KxBytes their_share = share_of(theirs);
        ASSERT_EQ(our_share.size(), c.share_len);

        // The shares cross over: each side's peer key is built in its own provider from the other
        // side's bytes.
        EVP_PKEY* their_peer = peer_like(theirs, our_share);
        EVP_PKEY* our_peer = peer_like(ours, their_share);
        ASSERT_NE(their_peer, nullptr);
        ASSERT_NE(our_peer, nullptr);
        // Both length queries before the derivation consume nothing.
        KxBytes ours_secret = derive(our_context(), ours, our_peer);
        KxBytes their_secret = derive(reference_context(), theirs, their_peer);
        EXPECT_EQ(ours_secret.size(), c.secret_len);
        EXPECT_EQ(hex(ours_secret), hex(their_secret));

        for (EVP_PKEY* key : {ours, theirs, their_peer, our_peer}) EVP_PKEY_free(key);
    }
}

// A TLS 1.2 client makes the server's key from the group alone, sets the server's share on it and
// generates its own key from that one.
TEST(OsslKeyExchange, Tls12KeysFromTheServersParameters) {
    for (const auto& c : kKxCases) {
        SCOPED_TRACE(c.group == nullptr ? c.algorithm : c.group);
        EVP_PKEY* server = keygen(reference_context(), c);
        ASSERT_NE(server, nullptr);
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(our_context(), c.algorithm, nullptr);
        EVP_PKEY* server_in_ours = nullptr;
        ASSERT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
        // The X25519 row has no curve name, so the group's own name is passed here.
        ASSERT_EQ(EVP_PKEY_CTX_set_group_name(pctx, c.group == nullptr ? "x25519" : c.group), 1);
        ASSERT_EQ(EVP_PKEY_paramgen(pctx, &server_in_ours), 1);
        EVP_PKEY_CTX_free(pctx);
        KxBytes server_share = share_of(server);
        ASSERT_EQ(EVP_PKEY_set1_encoded_public_key(server_in_ours, server_share.data(), server_share.size()),
                  1);

        // This context is made from the server's key and no group is set on it, so key generation
        // must take the group from that key.
        pctx = EVP_PKEY_CTX_new_from_pkey(our_context(), server_in_ours, nullptr);
        EVP_PKEY* client = nullptr;
        ASSERT_EQ(EVP_PKEY_keygen_init(pctx), 1);
        ASSERT_EQ(EVP_PKEY_keygen(pctx, &client), 1);
        EVP_PKEY_CTX_free(pctx);
        KxBytes client_share = share_of(client);
        EXPECT_EQ(client_share.size(), c.share_len);

        EVP_PKEY* client_in_theirs = peer_like(server, client_share);
        ASSERT_NE(client_in_theirs, nullptr);
        KxBytes ours_secret = derive(our_context(), client, server_in_ours);
        EXPECT_EQ(ours_secret.size(), c.secret_len);
        // The reference side does the opposite derivation, from the server's private key and the
        // client's share, so the generated client key must be on the right curve with a matching
        // public half.
        EXPECT_EQ(hex(ours_secret), hex(derive(reference_context(), server, client_in_theirs)));
        for (EVP_PKEY* key : {server, server_in_ours, client, client_in_theirs}) EVP_PKEY_free(key);
    }
}

TEST(OsslKeyExchange, RefusedSharesFailWhereTheyAreSet) {
    EVP_PKEY* x25519 = keygen(our_context(), kKxCases[0]);
    EVP_PKEY* p256 = keygen(our_context(), kKxCases[1]);
    EVP_PKEY* p384 = keygen(our_context(), kKxCases[2]);
    ASSERT_TRUE(x25519 && p256 && p384);
    KxBytes off_curve = share_of(p256);
    // The last byte belongs to y, so length and prefix stay right and only the check that the
    // point is on the curve can refuse it.
    off_curve.back() ^= 1;
    KxBytes p256_share = share_of(p256);
    KxBytes compressed(p256_share.begin(), p256_share.begin() + 33);
    // With 02 and a valid x the 33 bytes encode a real point of the curve whatever y was, so it is
    // the compressed form itself that is refused.
    compressed[0] = 0x02;
    struct Case {
        const char* what;
        EVP_PKEY* own;
        KxBytes share;
    } cases[] = {
        {"x25519 31 bytes", x25519, KxBytes(31, 9)},
        {"p256 off the curve", p256, off_curve},
        {"p256 compressed", p256, compressed},
        {"p384 point to p256", p256, share_of(p384)},
        {"empty", p256, {}},
    };
    // peer_like must return null for each, which places the refusal at setting the share, before
    // any derivation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EVP_PKEY* peer = peer_like(c.own, c.share);
        EXPECT_EQ(peer, nullptr);
        EVP_PKEY_free(peer);
    }
    // An all-zero X25519 result is refused by the derivation itself.
    EVP_PKEY* zero_peer = peer_like(x25519, KxBytes(32, 0));
    // 32 zero bytes have the right length, so setting them succeeds and the refusal has to come
    // later.
    ASSERT_NE(zero_peer, nullptr);
    EXPECT_TRUE(derive(our_context(), x25519, zero_peer).empty());
    ERR_clear_error();
    for (EVP_PKEY* key : {x25519, p256, p384, zero_peer}) EVP_PKEY_free(key);
}

TEST(OsslKeyExchange, LibsslTakesExactlyOurGroups) {
    SSL_CTX* ctx = SSL_CTX_new_ex(our_context(), nullptr, TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    // The two lists name the same three groups in different spellings: prime256v1 and secp256r1
    // are one curve, and X25519 appears in both cases.
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, "X25519:prime256v1:secp384r1"), 1);
    EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, "x25519:secp256r1:secp384r1"), 1);
    // Each name is tried alone, so that an accepted group in the same list cannot affect the
    // outcome.
    for (const char* other : {"X448", "secp521r1", "ffdhe2048"})
        EXPECT_NE(SSL_CTX_set1_groups_list(ctx, other), 1) << other;
    ERR_clear_error();
    SSL_CTX_free(ctx);
}

}  // namespace
