// The key-encapsulation layer and the ML-KEM-768 and X25519MLKEM768 groups: share and secret
// layouts, the length and key checks, implicit rejection, the classical half alone, and known
// answers from Wycheproof's ML-KEM-768 vectors joined with RFC 7748's X25519 example.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/err.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_lc/evp.h"
#include "orv_lc/kem.h"
#include "orv_lc_rs/kem.hpp"
#include "orv_lc_rs/tls_provider/kem.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

namespace {

using namespace orv_lc_rs;
using namespace orv_lc_rs::kem;
using namespace orv_lc_rs::tls_provider;
using orv_lc_rs::testing::hex;
using orv_lc_rs::testing::unhex;
using KemBytes = std::vector<uint8_t>;

// The one error expected for a share the peer got wrong, whether in its length, its ML-KEM key or
// its X25519 half.
const TlsError kKemInvalidShare = TlsError::peer_misbehaved(TlsError::Misbehaviour::InvalidKeyShare);

// RFC 7748 section 6.1.
const KemBytes kAlicePrivate = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
// Alice plays the client and Bob the server in the known-answer tests, so this key ends the client
// share and Bob's ends the server share.
const KemBytes kAlicePublic = unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const KemBytes kBobPrivate = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const KemBytes kBobPublic = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
const KemBytes kX25519Shared = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

// Joins two halves in the order of the hybrid layout, with the ML-KEM part first and the X25519
// part after it.
KemBytes kem_concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    KemBytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Copies a view such as pub_key(), so that the bytes can be altered and no longer depend on the
// exchange they came from.
KemBytes owned(std::span<const uint8_t> bytes) { return KemBytes(bytes.begin(), bytes.end()); }

// The row must hold this field as a string: indexing a const JSON object does not add a missing
// key.
std::string field(const nlohmann::json& t, const char* name) { return t[name].template get<std::string>(); }

// ---- the key-encapsulation layer

TEST(KemLayer, EncapsulationRoundTripAndCiphertextLengths) {
    EXPECT_EQ(orv_kestro_types::debug::to_string(ML_KEM_768), "MlKem768");
    auto key = kem_generate_private_key(ML_KEM_768);
    ASSERT_TRUE(key);
    auto public_key = kem_public_key_of(*key);
    ASSERT_TRUE(public_key);
    auto ek = kem_public_key_bytes(*public_key);
    ASSERT_TRUE(ek);
    EXPECT_EQ(ek->size(), 1184u);
    EXPECT_TRUE(kem_check_public_key(*public_key));

    // The peer's key is rebuilt from the encoded bytes, so the round trip covers the encoding too
    // and not just the key object.
    auto peer = kem_public_key_from_bytes(ML_KEM_768, *ek);
    ASSERT_TRUE(peer);
    auto sent = kem_encapsulate(*peer);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ciphertext.size(), 1088u);
    EXPECT_EQ(sent->shared_secret.size(), 32u);
    auto received = kem_decapsulate(*key, sent->ciphertext);
    ASSERT_TRUE(received);
    EXPECT_EQ(hex(*received), hex(sent->shared_secret));

    // Implicit rejection: a forged ciphertext of the right length still decapsulates, to another
    // secret; any other length fails.
    KemBytes forged = sent->ciphertext;
    // A single changed bit, well inside the 1088 bytes, leaves the length valid.
    forged[500] ^= 0x01;
    auto rejected = kem_decapsulate(*key, forged);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->size(), 32u);
    EXPECT_NE(hex(*rejected), hex(sent->shared_secret));
    // Empty, one byte short and one byte long; only 1088 is accepted.
    for (std::size_t len : {0u, 1087u, 1089u}) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(kem_decapsulate(*key, KemBytes(len, 7)));
    }
    // The same three kinds of length around the 1184 bytes of an encoded key.
    for (std::size_t len : {0u, 1183u, 1185u}) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(kem_public_key_from_bytes(ML_KEM_768, KemBytes(len, 0)));
    }
}

TEST(KemLayer, WipeBufferClearsTheWholeCapacity) {
    KemBytes buffer(40, 0xAB);
    // Shrinking keeps the storage, so 16 bytes of the old 0xAB fill stay behind beyond the new
    // size. A wipe that went by size() would miss them.
    buffer.resize(24);
    // Pointer and capacity are noted before the wipe, since the vector is empty afterwards and the
    // loop below needs the full extent.
    const uint8_t* storage = buffer.data();
    std::size_t capacity = buffer.capacity();
    wipe_buffer(buffer);
    EXPECT_TRUE(buffer.empty());
    // An assertion that stops the test: had the wipe released or replaced the storage, the loop
    // would read memory the vector no longer owns.
    ASSERT_EQ(buffer.data(), storage);
    for (std::size_t i = 0; i < capacity; i++) ASSERT_EQ(storage[i], 0) << i;
}

// Wycheproof's encapsulation rows with the given message: the ciphertext and secret, or for an
// unsound key (coefficients not reduced) a refusal by the check and by encapsulation.
TEST(KemLayer, WycheproofEncapsulationWithGivenMessage) {
    // Counted so that the test cannot pass on a file in which no unsound key was met.
    std::size_t refused = 0;
    std::size_t ran =
        orv_lc::test::for_each_wycheproof_test("mlkem_768_encaps_test.json", [&](const auto&, const auto& t) {
            SCOPED_TRACE("tcId " + t["tcId"].dump());
            KemBytes ek = unhex(field(t, "ek"));
            KemBytes m = unhex(field(t, "m"));
            auto key = kem_public_key_from_bytes(ML_KEM_768, ek);
            // A key of the wrong length already fails to load, so nothing is left to try; the
            // return ends this row only.
            if (ek.size() != 1184) {
                EXPECT_FALSE(key);
                return;
            }
            // A key of the right length loads even when its coefficients are not reduced. Loading
            // is therefore no proof of a sound key, and the refusal has to come from the steps
            // below.
            ASSERT_TRUE(key);
            // With the message given instead of drawn at random, encapsulation is deterministic
            // and can be compared with the row's ciphertext and secret.
            auto sent = kem_encapsulate_with_message_for_testing(*key, m);
            if (field(t, "result") == "valid") {
                EXPECT_TRUE(kem_check_public_key(*key));
                ASSERT_TRUE(sent);
                EXPECT_EQ(hex(sent->ciphertext), field(t, "c"));
                EXPECT_EQ(hex(sent->shared_secret), field(t, "K"));
            } else {
                EXPECT_FALSE(kem_check_public_key(*key));
                EXPECT_FALSE(sent);
                // The ordinary entry point, which picks its own message, must refuse the key as
                // well.
                EXPECT_FALSE(kem_encapsulate(*key));
                refused++;
            }
        });
    // Without these counts a file with no rows would pass unnoticed.
    EXPECT_GT(ran, 0u);
    EXPECT_GT(refused, 0u);
}

// The C library's KEM entry points refuse what the crypto interface never passes them: a message or
// seed of another length, a context not started for key generation, a key that is not a KEM key.
TEST(KemLayer, PublicEntryPointsRefuseMisuse) {
    auto key = kem_generate_private_key(ML_KEM_768);
    ASSERT_TRUE(key);
    auto public_key = kem_public_key_of(*key);
    ASSERT_TRUE(public_key);
    // The message must be exactly 32 bytes; empty, 31 and 33 are refused.
    for (std::size_t len : {0u, 31u, 33u}) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(kem_encapsulate_with_message_for_testing(*public_key, KemBytes(len, 0x42)));
    }
    // The same key and fill byte with the right length, which shows that the length alone caused
    // the refusals.
    EXPECT_TRUE(kem_encapsulate_with_message_for_testing(*public_key, KemBytes(32, 0x42)));
    // A key generation seed is 64 bytes, so its neighbours 63 and 65 are tried along with empty.
    for (std::size_t len : {0u, 63u, 65u}) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(kem_private_key_from_seed_for_testing(ML_KEM_768, KemBytes(len, 0x42)));
    }

    orv_lc::EVP_KEY_OP_CTX* ctx = orv_lc::evp_op_ctx_for_type(orv_lc::kEvpPkeyKem, nullptr);
    ASSERT_NE(ctx, nullptr);
    // The context must be told which parameter set to use before a key can be made from it.
    ASSERT_EQ(orv_lc::kem_keygen_ctx_set_params(ctx, orv_lc::kKemSetMlkem768), 1);
    KemBytes seed(64, 0x42);
    // Starts as null so that the check after the refused call can tell that no key was handed out.
    orv_lc::EVP_PKEY* made = nullptr;
    EXPECT_EQ(orv_lc::evp_pkey_keygen_from_seed_for_testing(ctx, &made, seed.data(), seed.size()), 0)
        << "key generation was not started";
    EXPECT_EQ(made, nullptr);
    // The next call repeats the refused one with the same arguments; only this start lies between
    // them.
    ASSERT_EQ(orv_lc::evp_pkey_keygen_start(ctx), 1);
    EXPECT_EQ(orv_lc::evp_pkey_keygen_from_seed_for_testing(ctx, &made, seed.data(), seed.size()), 1);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(orv_lc::kem_check_public_key(made), 1);
    // Both raw handles belong to the test and are released by hand, the key first and then the
    // context.
    orv_lc::evp_pkey_release(made);
    orv_lc::evp_op_ctx_release(ctx);

    // A sound key of another type: the KEM check must answer 0 for it, as it must for a null key.
    auto x25519 = agreement::generate_agreement_key(agreement::AgreementAlgorithm::X25519);
    ASSERT_TRUE(x25519);
    EXPECT_EQ(orv_lc::kem_check_public_key(x25519->key().get()), 0);
    EXPECT_EQ(orv_lc::kem_check_public_key(nullptr), 0);
    // Empties the error queue, so that nothing the refused calls left there reaches a later test.
    orv_lc::err_clear_queue();
}

// ---- the groups

TEST(KemGroups, DebugFormsAndAttributes) {
    EXPECT_EQ(orv_kestro_types::debug::to_string(MLKEM768), "MlKem { alg: MlKem768, group: MLKEM768 }");
    // The text also pins the layout used by the tests below: a client share is 1184 + 32 = 1216
    // bytes and a server share 1088 + 32 = 1120.
    EXPECT_EQ(orv_kestro_types::debug::to_string(X25519MLKEM768),
              "Hybrid { classical: X25519, post_quantum: MlKem { alg: MlKem768, group: MLKEM768 }, "
              "name: X25519MLKEM768, layout: Layout { classical_share_len: 32, "
              "post_quantum_client_share_len: 1184, post_quantum_server_share_len: 1088, "
              "post_quantum_first: true } }");
    struct Case {
        const KeyExchangeGroup* group;
        // The code points are written as numbers on purpose: a wrong named constant would
        // otherwise agree with itself.
        NamedGroup name;
    } cases[] = {{&MLKEM768, 0x0201}, {&X25519MLKEM768, 0x11EC}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.group->name(), c.name);
        EXPECT_FALSE(c.group->fips());
        EXPECT_EQ(c.group->ffdhe_group(), nullptr);
        EXPECT_TRUE(c.group->usable_for_version(kTls13));
        // Versions on both sides of TLS 1.3 (0x0304) are tried, so a test for "at least 1.3" in
        // usable_for_version would fail on 0x0305.
        for (ProtocolVersion other : {kTls12, ProtocolVersion{0x0302}, ProtocolVersion{0x0305}})
            EXPECT_FALSE(c.group->usable_for_version(other)) << other;
    }
}

TEST(KemGroups, HybridShareLayoutAndRoundTrip) {
    auto client = X25519MLKEM768.start();
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->group(), kX25519MlKem768);
    EXPECT_EQ((*client)->ffdhe_group(), nullptr);
    KemBytes share = owned((*client)->pub_key());
    ASSERT_EQ(share.size(), 1216u);
    // The client can offer its X25519 half as a share of its own. It must be the same 32 bytes
    // that end the hybrid share, so both offers rest on one key.
    auto component = (*client)->hybrid_component();
    ASSERT_TRUE(component);
    EXPECT_EQ(component->group, kX25519);
    EXPECT_EQ(hex(component->share), hex(std::span(share).subspan(1184)));
    auto ek = kem_public_key_from_bytes(ML_KEM_768, std::span(share).first(1184));
    ASSERT_TRUE(ek);
    EXPECT_TRUE(kem_check_public_key(*ek));

    // The responder does its whole part in one call, returning its own share together with the
    // secret.
    auto server = X25519MLKEM768.start_and_complete(share);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->group, kX25519MlKem768);
    ASSERT_EQ(server->pub_key.size(), 1120u);
    // 32 bytes from ML-KEM followed by 32 from X25519.
    ASSERT_EQ(server->secret.secret_bytes().size(), 64u);

    // The group reports itself unusable for TLS 1.2, yet completing with that version gives the
    // same secret. Keeping the group to TLS 1.3 is thus left to usable_for_version and is not
    // repeated here.
    auto secret = (*client)->complete_for_tls_version(server->pub_key, kTls12);
    ASSERT_TRUE(secret);
    EXPECT_EQ(hex(secret->secret_bytes()), hex(server->secret.secret_bytes()));

    // The X25519 secret is the second half: the last 32 bytes of the server's share complete the
    // classical exchange alone to the last 32 bytes of the server's secret.
    auto other = X25519MLKEM768.start();
    ASSERT_TRUE(other);
    // A second client is used, so that the classical half is completed on an exchange that has not
    // been completed before.
    auto other_server = X25519MLKEM768.start_and_complete((*other)->pub_key());
    ASSERT_TRUE(other_server);
    // Offset 1088 skips the ML-KEM ciphertext and leaves the server's X25519 key.
    auto classical = (*other)->complete_hybrid_component(std::span(other_server->pub_key).subspan(1088));
    ASSERT_TRUE(classical);
    EXPECT_EQ(hex(classical->secret_bytes()), hex(other_server->secret.secret_bytes().subspan(32)));

    // The ML-KEM responder alone gives a 1088-byte ciphertext and a 32-byte secret.
    auto mlkem_client = MLKEM768.start();
    ASSERT_TRUE(mlkem_client);
    EXPECT_EQ((*mlkem_client)->pub_key().size(), 1184u);
    // Plain ML-KEM has no classical half to offer.
    EXPECT_FALSE((*mlkem_client)->hybrid_component());
    auto mlkem_server = MLKEM768.start_and_complete((*mlkem_client)->pub_key());
    ASSERT_TRUE(mlkem_server);
    EXPECT_EQ(mlkem_server->group, kMlKem768);
    EXPECT_EQ(mlkem_server->pub_key.size(), 1088u);
    auto mlkem_secret = (*mlkem_client)->complete(mlkem_server->pub_key);
    ASSERT_TRUE(mlkem_secret);
    EXPECT_EQ(hex(mlkem_secret->secret_bytes()), hex(mlkem_server->secret.secret_bytes()));
}

TEST(KemGroups, ClassicalHalfAloneIsTheX25519Agreement) {
    auto client = X25519MLKEM768.start();
    ASSERT_TRUE(client);
    // This is the case of a server that knows X25519 but not the hybrid: it receives these 32
    // bytes and nothing of the ML-KEM key.
    KemBytes x25519_share = owned((*client)->hybrid_component()->share);
    auto server = X25519.start_and_complete(x25519_share);
    ASSERT_TRUE(server);
    // The client started a hybrid exchange but finishes only its X25519 part, so the secret has 32
    // bytes rather than 64.
    auto secret = (*client)->complete_hybrid_component(server->pub_key);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->secret_bytes().size(), 32u);
    EXPECT_EQ(hex(secret->secret_bytes()), hex(server->secret.secret_bytes()));
}

TEST(KemGroups, AlteredCiphertextChangesOnlyTheMlKemHalf) {
    auto client = X25519MLKEM768.start();
    ASSERT_TRUE(client);
    auto server = X25519MLKEM768.start_and_complete((*client)->pub_key());
    ASSERT_TRUE(server);
    KemBytes altered = server->pub_key;
    // Byte 0 lies in the ciphertext, which fills the first 1088 bytes; the X25519 key behind it
    // stays as it was.
    altered[0] ^= 0x80;
    auto secret = (*client)->complete(altered);
    ASSERT_TRUE(secret) << "a forged ciphertext of the right length must not fail here";
    auto expected = server->secret.secret_bytes();
    // Implicit rejection replaces the ML-KEM half by another secret without reporting an error, so
    // the two sides find out only when their keys disagree.
    EXPECT_NE(hex(secret->secret_bytes().first(32)), hex(expected.first(32)));
    // The halves are joined side by side and not mixed, so the X25519 half must still match.
    EXPECT_EQ(hex(secret->secret_bytes().subspan(32)), hex(expected.subspan(32)));
}

TEST(KemGroups, RefusedSharesAreInvalidKeyShares) {
    // One genuine exchange supplies both shares, and the bad cases are built from them with one
    // thing changed.
    auto reference = X25519MLKEM768.start();
    ASSERT_TRUE(reference);
    auto server = X25519MLKEM768.start_and_complete((*reference)->pub_key());
    ASSERT_TRUE(server);
    KemBytes server_share = server->pub_key;
    KemBytes client_share = owned((*reference)->pub_key());
    KemBytes server_zero_x25519 = server_share;
    // An all-zero X25519 key makes the agreement come out as all zeros, which has to be refused.
    // The ciphertext in front is genuine, so this half alone is at fault.
    std::fill(server_zero_x25519.begin() + 1088, server_zero_x25519.end(), 0);
    KemBytes client_zero_x25519 = client_share;
    std::fill(client_zero_x25519.begin() + 1184, client_zero_x25519.end(), 0);
    // A client share whose ML-KEM key is not reduced (every coefficient 0xFFF).
    KemBytes client_unreduced = client_share;
    // 256 coefficients of 12 bits take 384 bytes, so this fills the first of the key's three
    // polynomials. Each coefficient becomes 4095, above the modulus 3329, while the length stays
    // valid.
    std::fill(client_unreduced.begin(), client_unreduced.begin() + 384, 0xFF);

    struct Case {
        const char* what;
        bool responder;  // start_and_complete of the hybrid, else complete of a started exchange
        KemBytes share;
    };
    // Lengths one off on either side of 1120 and 1216 are joined by shares of the other side's
    // size, which would show up a responder and a client that had their lengths mixed up.
    const Case cases[] = {
        {"server share 1119 bytes", false, KemBytes(server_share.begin(), server_share.end() - 1)},
        {"server share 1121 bytes", false, kem_concat(server_share, KemBytes{0})},
        {"server share empty", false, {}},
        {"client-sized share to complete", false, client_share},
        {"server share with an all-zero X25519 result", false, server_zero_x25519},
        {"client share 1215 bytes", true, KemBytes(client_share.begin(), client_share.end() - 1)},
        {"client share 1217 bytes", true, kem_concat(client_share, KemBytes{0})},
        {"server-sized share to start_and_complete", true, server_share},
        {"client share with an all-zero X25519 result", true, client_zero_x25519},
        {"client share with an unreduced ML-KEM key", true, client_unreduced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.responder) {
            auto result = X25519MLKEM768.start_and_complete(c.share);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), kKemInvalidShare);
        } else {
            // Each share gets a newly started exchange, so an earlier refusal has no bearing on
            // this one.
            auto exchange = X25519MLKEM768.start();
            ASSERT_TRUE(exchange);
            auto result = (*exchange)->complete(c.share);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), kKemInvalidShare);
        }
    }

    // The component group checks its own lengths.
    auto mlkem = MLKEM768.start();
    ASSERT_TRUE(mlkem);
    // The plain group expects 1184 bytes, without the 32 of an X25519 key.
    for (std::size_t len : {1183u, 1185u}) {
        auto result = MLKEM768.start_and_complete(KemBytes(len, 0));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), kKemInvalidShare);
    }
    auto short_ciphertext = (*mlkem)->complete(KemBytes(1087, 0));
    ASSERT_FALSE(short_ciphertext);
    EXPECT_EQ(short_ciphertext.error(), kKemInvalidShare);
}

// ---- known answers

// Every row of Wycheproof's ML-KEM-768 decapsulation file: the key pair from its seed and Alice's
// RFC 7748 key give the share ek || Alice's public key, and completing with c || Bob's public key
// gives K || the RFC's secret. A seed of the wrong length fails key generation; a ciphertext of the
// wrong length makes the server share the wrong length.
TEST(KemGroupsKnownAnswers, ClientSideFromSeeds) {
    // Counted apart from the rows run, so that a file with nothing but failing rows would not
    // pass.
    std::size_t valid = 0;
    std::size_t ran =
        orv_lc::test::for_each_wycheproof_test("mlkem_768_test.json", [&](const auto&, const auto& t) {
            SCOPED_TRACE("tcId " + t["tcId"].dump());
            KemBytes seed = unhex(field(t, "seed"));
            // A ciphertext one byte short makes this 1119 bytes instead of 1120, so the hybrid
            // sees a share of the wrong length.
            KemBytes server_share = kem_concat(unhex(field(t, "c")), kBobPublic);
            // The seed fixes the ML-KEM key pair and Alice's private key the X25519 one, which
            // makes the client share predictable.
            auto exchange = hybrid_start_from_keys_for_testing(seed, kAlicePrivate);
            if (seed.size() != 64) {
                ASSERT_FALSE(exchange);
                // A general error and not an invalid key share: the seed is the client's own
                // input, and no peer has misbehaved.
                EXPECT_EQ(exchange.error(), TlsError::general("key generation failed"));
                EXPECT_EQ(exchange.error().display(), "key generation failed");
                return;
            }
            ASSERT_TRUE(exchange);
            EXPECT_EQ(hex((*exchange)->pub_key()), field(t, "ek") + hex(kAlicePublic));
            EXPECT_EQ(hex((*exchange)->hybrid_component()->share), hex(kAlicePublic));
            auto secret = (*exchange)->complete(server_share);
            if (field(t, "result") == "valid") {
                ASSERT_TRUE(secret);
                // Fixes the order of the halves in the secret: ML-KEM first, then X25519.
                EXPECT_EQ(hex(secret->secret_bytes()), field(t, "K") + hex(kX25519Shared));
                valid++;
            } else {
                ASSERT_FALSE(secret);
                EXPECT_EQ(secret.error(), kKemInvalidShare);
            }
        });
    EXPECT_GT(ran, 0u);
    EXPECT_GT(valid, 0u);
}

// Every row of Wycheproof's ML-KEM-768 encapsulation file as the server: ek || Alice's public key
// with the row's m and Bob's RFC 7748 key gives c || Bob's public key and K || the RFC's secret;
// the row's invalid keys give invalid key share.
TEST(KemGroupsKnownAnswers, ServerSideWithGivenMessage) {
    std::size_t valid = 0;
    std::size_t ran =
        orv_lc::test::for_each_wycheproof_test("mlkem_768_encaps_test.json", [&](const auto&, const auto& t) {
            SCOPED_TRACE("tcId " + t["tcId"].dump());
            KemBytes client_share = kem_concat(unhex(field(t, "ek")), kAlicePublic);
            // The row's message and Bob's private key stand where the server would otherwise use
            // random values, so its share and secret can be compared byte for byte.
            auto completed = hybrid_start_and_complete_from_keys_for_testing(
                client_share, unhex(field(t, "m")), kBobPrivate);
            if (field(t, "result") == "valid") {
                ASSERT_TRUE(completed);
                EXPECT_EQ(completed->group, kX25519MlKem768);
                EXPECT_EQ(hex(completed->pub_key), field(t, "c") + hex(kBobPublic));
                EXPECT_EQ(hex(completed->secret.secret_bytes()), field(t, "K") + hex(kX25519Shared));
                valid++;
            } else {
                ASSERT_FALSE(completed);
                // A key of the wrong length and one that is not reduced end in the same error,
                // although the plain KEM layer turns them down at different steps.
                EXPECT_EQ(completed.error(), kKemInvalidShare);
            }
        });
    EXPECT_GT(ran, 0u);
    // At least one row must have gone through the successful branch, or the expected values were
    // never compared.
    EXPECT_GT(valid, 0u);
}

}  // namespace
