// Private-key loading and signing keys: the loader over keys made by `openssl genpkey` in PKCS#1,
// SEC1 and PKCS#8 with the exact messages, scheme choice, the DER writer, and signatures of every
// scheme checked by OpenSSL's default provider.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "openssl_reference.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_lc/evp.h"
#include "orv_lc_rs/key_pair.hpp"
#include "orv_lc_rs/tls_provider/sign.hpp"
#include "test_util.hpp"

// Named, so that the helpers cannot meet those of other tests in a unity build.
namespace sign_test {

namespace tp = orv_lc_rs::tls_provider;
namespace sig = orv_lc_rs::signature;
namespace scheme = orv_lc_rs::tls_provider::scheme;
using orv_lc_rs::testing::bytes_of;
using orv_lc_rs::testing::hex;
using orv_lc_rs::testing::reference_context;
using Kind = tp::PrivateKeyDer::Kind;
using KeyBytes = std::vector<uint8_t>;

// Reads a key file from the directory that the build passes in as ORV_LC_RS_TEST_PKI. A missing
// file is reported by name and yields no bytes.
KeyBytes read_key(const std::string& name) {
    std::ifstream in(std::string(ORV_LC_RS_TEST_PKI) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing " << name;
    return KeyBytes(std::istreambuf_iterator<char>(in), {});
}

// The kind is whatever the caller claims and is not compared with the contents, so tests can label
// a key wrongly on purpose.
tp::PrivateKeyDer der_key(const std::string& name, Kind kind) { return {kind, read_key(name)}; }

TEST(DerWrap, LengthFormsAndSubjectPublicKeyInfo) {
    struct Case {
        std::size_t len;
        const char* header;
    };
    // The lengths lie at the points where the DER form changes. Up to 127 the length is a single
    // byte; from 128 a byte 0x80 plus the count of length bytes comes first, so 255 is 81 ff, 256
    // is 82 01 00 and 65536 is 83 01 00 00.
    for (Case c : {Case{0, "0400"}, Case{127, "047f"}, Case{128, "048180"}, Case{255, "0481ff"},
                   Case{256, "04820100"}, Case{65536, "0483010000"}}) {
        KeyBytes content(c.len, 0xab);
        KeyBytes out = tp::der_wrap(0x04, content);
        std::string header = c.header;
        EXPECT_EQ(hex(out).substr(0, header.size()), header) << c.len;
        // Two hex digits stand for one byte, so the header for 65536 is five bytes and the output
        // 65541.
        EXPECT_EQ(out.size(), header.size() / 2 + c.len);
    }
    // The length covers a followed by b.
    const uint8_t a[] = {1, 2};
    const uint8_t b[] = {3};
    EXPECT_EQ(hex(tp::der_wrap(0x30, a, b)), "3003010203");
    KeyBytes raw(32, 0x11);
    // The outer length 2a is 42: seven bytes of algorithm identifier, three of BIT STRING header
    // (03 21 00) and the 32 key bytes.
    KeyBytes spki = tp::spki_from_public_key(orv_lc_rs::tls_provider::verify::alg_id::ED25519, raw);
    EXPECT_EQ(hex(spki), "302a300506032b6570032100" + hex(raw));
}

struct LoadCase {
    const char* file;
    Kind kind;
    // Success: the family and the ECDSA scheme (0 otherwise). Failure: the message.
    bool loads;
    tp::SignatureAlgorithm family;
    uint16_t ecdsa_scheme;
    const char* message;
};

// The general loader gives this one message whatever the cause. The individual reasons are visible
// only through the separate loaders tested below.
const char* const kNoMatch = "failed to parse private key as RSA, ECDSA, or EdDSA";

TEST(LoadPrivateKey, LoaderTable) {
    using enum tp::SignatureAlgorithm;
    // The tag counts as well as the bytes. An EC key in SEC1 form loads as Sec1 but not as Pkcs8,
    // an EC key in PKCS#8 form loads even when tagged Sec1, and an RSA key tagged Sec1 is refused.
    const LoadCase cases[] = {
        {"rsa2048.pkcs1.der", Kind::Pkcs1, true, RSA, 0, nullptr},
        {"rsa2048.p8.der", Kind::Pkcs8, true, RSA, 0, nullptr},
        {"p256.sec1.der", Kind::Sec1, true, ECDSA, scheme::ECDSA_NISTP256_SHA256, nullptr},
        {"p384.sec1.der", Kind::Sec1, true, ECDSA, scheme::ECDSA_NISTP384_SHA384, nullptr},
        {"p521.sec1.der", Kind::Sec1, true, ECDSA, scheme::ECDSA_NISTP521_SHA512, nullptr},
        {"p256.p8.der", Kind::Pkcs8, true, ECDSA, scheme::ECDSA_NISTP256_SHA256, nullptr},
        {"p521.p8.der", Kind::Pkcs8, true, ECDSA, scheme::ECDSA_NISTP521_SHA512, nullptr},
        // A SEC1-tagged PKCS#8 EC key.
        {"p384.p8.der", Kind::Sec1, true, ECDSA, scheme::ECDSA_NISTP384_SHA384, nullptr},
        {"ed25519.p8.der", Kind::Pkcs8, true, ED25519, 0, nullptr},
        // Refused by every loader.
        {"rsa2047.p8.der", Kind::Pkcs8, false, RSA, 0, kNoMatch},
        {"rsapss.p8.der", Kind::Pkcs8, false, RSA, 0, kNoMatch},
        {"k256.p8.der", Kind::Pkcs8, false, RSA, 0, kNoMatch},
        {"p224.p8.der", Kind::Pkcs8, false, RSA, 0, kNoMatch},
        {"ed448.p8.der", Kind::Pkcs8, false, RSA, 0, kNoMatch},
        {"x25519.p8.der", Kind::Pkcs8, false, RSA, 0, kNoMatch},
        {"rsa2048.pkcs1.der", Kind::Sec1, false, RSA, 0, kNoMatch},
        // A PKCS#1 tag never reaches the Ed25519 loader.
        {"ed25519.p8.der", Kind::Pkcs1, false, RSA, 0, kNoMatch},
        {"p256.sec1.der", Kind::Pkcs8, false, RSA, 0, kNoMatch},
    };
    for (const LoadCase& c : cases) {
        // Names the file and the claimed kind in a failure, since one file can appear in several
        // rows.
        SCOPED_TRACE(::testing::Message() << c.file << " as " << static_cast<int>(c.kind));
        auto loaded = tp::load_private_key(der_key(c.file, c.kind));
        if (!c.loads) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(), tp::TlsError::general(c.message));
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ((*loaded)->algorithm(), c.family);
        if (c.ecdsa_scheme != 0) {
            // The curve shows only in the scheme of the concrete ECDSA key, so the test has to
            // cast down. The cast also proves which class the loader built.
            auto* ecdsa = dynamic_cast<const tp::EcdsaSigningKey*>(loaded->get());
            ASSERT_NE(ecdsa, nullptr);
            EXPECT_EQ(ecdsa->scheme(), c.ecdsa_scheme);
        }
    }
}

TEST(LoadPrivateKey, EachLoaderReportsItsOwnReason) {
    struct Case {
        std::string message;
        std::string expected;
    };
    // Turns a success into the text "loaded", so a key that should be refused shows up as a plain
    // mismatch and error() is never called on a success.
    auto message_of = [](const auto& result) {
        return result ? std::string("loaded") : result.error().display();
    };
    // Well-formed DER, a SEQUENCE holding the INTEGER 0, but not a key. It gets past a check of
    // the outer structure and fails on the contents.
    KeyBytes garbage = {0x30, 0x03, 0x02, 0x01, 0x00};
    // The loaders run while this table is built, and the loop afterwards only compares strings.
    // The rows show how the reasons differ: an X25519 key given to the Ed25519 loader is a wrong
    // algorithm, an Ed448 key a wrong encoding.
    const Case cases[] = {
        {message_of(tp::load_rsa_signing_key(der_key("p256.sec1.der", Kind::Sec1))),
         "failed to parse RSA private key as either PKCS#1 or PKCS#8"},
        {message_of(tp::load_rsa_signing_key(der_key("rsa2047.p8.der", Kind::Pkcs8))),
         "failed to parse RSA private key: Unspecified"},
        {message_of(tp::load_rsa_signing_key(der_key("rsapss.p8.der", Kind::Pkcs8))),
         "failed to parse RSA private key: WrongAlgorithm"},
        {message_of(tp::load_rsa_signing_key({Kind::Pkcs8, garbage})),
         "failed to parse RSA private key: InvalidEncoding"},
        {message_of(tp::load_rsa_signing_key({Kind::Pkcs1, garbage})),
         "failed to parse RSA private key: UnexpectedError"},
        {message_of(tp::load_ecdsa_signing_key(der_key("k256.p8.der", Kind::Pkcs8))),
         "failed to parse ECDSA private key as PKCS#8 or SEC1"},
        {message_of(tp::load_ecdsa_signing_key(der_key("p256.sec1.der", Kind::Pkcs1))),
         "failed to parse ECDSA private key as PKCS#8 or SEC1"},
        {message_of(tp::load_ed25519_signing_key(read_key("x25519.p8.der"))),
         "failed to parse Ed25519 private key: WrongAlgorithm"},
        {message_of(tp::load_ed25519_signing_key(read_key("ed448.p8.der"))),
         "failed to parse Ed25519 private key: InvalidEncoding"},
        {message_of(tp::load_ed25519_signing_key(garbage)),
         "failed to parse Ed25519 private key: InvalidEncoding"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.message, c.expected);
    // Bytes after the structure are not examined.
    KeyBytes trailing = read_key("p256.p8.der");
    // Two stray bytes after a valid key, which must still load.
    trailing.insert(trailing.end(), {0xde, 0xad});
    EXPECT_TRUE(tp::load_private_key({Kind::Pkcs8, trailing}));
}

TEST(SigningKeys, SchemeChoicePublicKeysAndDebugForms) {
    namespace debug = orv_kestro_types::debug;
    auto rsa = tp::load_private_key(der_key("rsa2048.p8.der", Kind::Pkcs8));
    auto p256 = tp::load_private_key(der_key("p256.sec1.der", Kind::Sec1));
    auto p521 = tp::load_private_key(der_key("p521.p8.der", Kind::Pkcs8));
    auto ed = tp::load_private_key(der_key("ed25519.p8.der", Kind::Pkcs8));
    // Has to stop the test on failure, as the keys are dereferenced from here on.
    ASSERT_TRUE(rsa && p256 && p521 && ed);

    // Holds a plain pointer, so the loaded keys above must outlive the table.
    struct Choice {
        const tp::SigningKey* key;
        std::vector<uint16_t> offered;
        uint16_t chosen;  // 0: no signer
    };
    // The key's own preference decides, not the order of the offer. RSA takes PSS over PKCS#1 and,
    // within a padding, SHA-512 first, so PSS_SHA256 wins although PKCS1_SHA256 is offered before
    // it. An offer without a suitable scheme, or an empty one, gives no signer.
    const Choice choices[] = {
        {rsa->get(), {scheme::RSA_PKCS1_SHA256, scheme::RSA_PSS_SHA256}, scheme::RSA_PSS_SHA256},
        {rsa->get(), {scheme::RSA_PKCS1_SHA256, scheme::RSA_PKCS1_SHA512}, scheme::RSA_PKCS1_SHA512},
        {rsa->get(),
         {scheme::RSA_PSS_SHA256, scheme::RSA_PSS_SHA512, scheme::RSA_PSS_SHA384},
         scheme::RSA_PSS_SHA512},
        {rsa->get(), {scheme::ECDSA_NISTP256_SHA256}, 0},
        {rsa->get(), {scheme::RSA_PKCS1_SHA1}, 0},
        {p256->get(),
         {scheme::ECDSA_NISTP384_SHA384, scheme::ECDSA_NISTP256_SHA256},
         scheme::ECDSA_NISTP256_SHA256},
        {p256->get(), {scheme::ECDSA_NISTP384_SHA384}, 0},
        {p521->get(), {scheme::ECDSA_NISTP521_SHA512}, scheme::ECDSA_NISTP521_SHA512},
        {ed->get(), {scheme::ED448, scheme::ED25519}, scheme::ED25519},
        {ed->get(), {scheme::ED448}, 0},
        {ed->get(), {}, 0},
    };
    for (const Choice& c : choices) {
        auto signer = c.key->choose_scheme(c.offered);
        if (c.chosen == 0) {
            EXPECT_EQ(signer, nullptr) << debug::to_string(*c.key);
        } else {
            ASSERT_NE(signer, nullptr) << debug::to_string(*c.key);
            EXPECT_EQ(signer->scheme(), c.chosen);
        }
    }

    // P-521: a 133-byte point behind the 16-byte identifier.
    auto spki = (*p521)->public_key();
    ASSERT_TRUE(spki);
    // The parts are the outer header (30 81 9b), the inner SEQUENCE header, the identifier, the
    // BIT STRING header with its unused-bits byte, and the point. All but the first add up to 155,
    // which is the 9b in the header.
    EXPECT_EQ(spki->size(), 3u + 2 + 16 + 4 + 133);
    EXPECT_EQ(hex(*spki).substr(0, 10), "30819b3010");
    EXPECT_EQ(hex(std::span(*spki).subspan(5, 16)), hex(orv_lc_rs::tls_provider::verify::alg_id::ECDSA_P521));
    // The BIT STRING is 134 bytes long (86): the unused-bits byte 00 and the 133-byte point, whose
    // first byte 04 marks the uncompressed form.
    EXPECT_EQ(hex(std::span(*spki).subspan(21, 5)), "0381860004");
    // A 12-byte prefix and the 32-byte key.
    EXPECT_EQ((*ed)->public_key()->size(), 44u);

    // The debug form of a key names its type and algorithm and shows none of the key material.
    EXPECT_EQ(debug::to_string(**rsa), "RsaSigningKey { algorithm: RSA }");
    EXPECT_EQ(debug::to_string(**p256), "EcdsaSigningKey { algorithm: ECDSA }");
    EXPECT_EQ(debug::to_string(**ed), "Ed25519SigningKey { algorithm: ED25519 }");
    EXPECT_EQ(debug::to_string(*(*rsa)->choose_scheme(std::vector<uint16_t>{scheme::RSA_PSS_SHA384})),
              "RsaSigner { scheme: rsa_pss_rsae_sha384 }");
    EXPECT_EQ(debug::to_string(sig::RSA_PKCS1_SHA512), "{ RSA_PKCS1_SHA512 }");
}

// ---- every scheme's signatures verify under OpenSSL's default provider

EVP_PKEY* reference_public_key(std::span<const uint8_t> spki) {
    // d2i_PUBKEY_ex advances the pointer it is given, so it gets a local one. The result is null
    // on failure and otherwise belongs to the caller, who must free it.
    const unsigned char* p = spki.data();
    return d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(spki.size()), reference_context(), nullptr);
}

bool reference_verifies(EVP_PKEY* key, uint16_t code, std::span<const uint8_t> msg,
                        std::span<const uint8_t> signature) {
    // Stays null for Ed25519, which reaches the default branch. OpenSSL requires that, because the
    // algorithm does its own hashing.
    const char* md = nullptr;
    bool pss = false;
    switch (code) {
        // Each PSS case sets its flag and falls through to the cases that share its digest.
        case scheme::RSA_PSS_SHA256:
            pss = true;
            [[fallthrough]];
        case scheme::RSA_PKCS1_SHA256:
        case scheme::ECDSA_NISTP256_SHA256:
            md = "SHA256";
            break;
        case scheme::RSA_PSS_SHA384:
            pss = true;
            [[fallthrough]];
        case scheme::RSA_PKCS1_SHA384:
        case scheme::ECDSA_NISTP384_SHA384:
            md = "SHA384";
            break;
        case scheme::RSA_PSS_SHA512:
            pss = true;
            [[fallthrough]];
        case scheme::RSA_PKCS1_SHA512:
        case scheme::ECDSA_NISTP521_SHA512:
            md = "SHA512";
            break;
        default:
            break;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The parameter context returned through pctx belongs to ctx and is freed with it. It exists
    // only after this call, so the PSS settings have to follow.
    bool ok = EVP_DigestVerifyInit_ex(ctx, &pctx, md, reference_context(), nullptr, key, nullptr) == 1;
    if (ok && pss) {
        // The strictest reading: salt exactly the digest length.
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) > 0;
    }
    // The one-shot call serves all the schemes, including Ed25519, which OpenSSL does not support
    // through the update functions. Only 1 means a valid signature; 0 and negative values both
    // count as failure.
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

TEST(SigningKeys, EverySchemeVerifiesUnderOpenSsl) {
    struct Case {
        const char* file;
        Kind kind;
        uint16_t code;
        std::size_t signature_len;  // 0: variable (ECDSA DER)
    };
    const Case cases[] = {
        {"rsa2048.p8.der", Kind::Pkcs8, scheme::RSA_PSS_SHA512, 256},
        {"rsa2048.p8.der", Kind::Pkcs8, scheme::RSA_PSS_SHA384, 256},
        {"rsa2048.pkcs1.der", Kind::Pkcs1, scheme::RSA_PSS_SHA256, 256},
        {"rsa2048.pkcs1.der", Kind::Pkcs1, scheme::RSA_PKCS1_SHA512, 256},
        {"rsa2048.p8.der", Kind::Pkcs8, scheme::RSA_PKCS1_SHA384, 256},
        {"rsa2048.p8.der", Kind::Pkcs8, scheme::RSA_PKCS1_SHA256, 256},
        {"p256.sec1.der", Kind::Sec1, scheme::ECDSA_NISTP256_SHA256, 0},
        {"p384.p8.der", Kind::Pkcs8, scheme::ECDSA_NISTP384_SHA384, 0},
        {"p521.sec1.der", Kind::Sec1, scheme::ECDSA_NISTP521_SHA512, 0},
        {"ed25519.p8.der", Kind::Pkcs8, scheme::ED25519, 64},
    };
    auto msg = bytes_of("handshake transcript to sign");
    for (const Case& c : cases) {
        SCOPED_TRACE(tp::scheme_name(c.code));
        auto key = tp::load_private_key(der_key(c.file, c.kind));
        ASSERT_TRUE(key);
        // Offering a single scheme forces the signer to use it, whatever the key would prefer.
        auto signer = (*key)->choose_scheme(std::vector<uint16_t>{c.code});
        ASSERT_NE(signer, nullptr);
        auto signature = signer->sign(msg);
        ASSERT_TRUE(signature);
        // A 2048-bit RSA signature is as long as the modulus, 256 bytes. DER-encoded ECDSA has no
        // fixed length, since its integers drop leading zeros and may gain a sign byte.
        if (c.signature_len != 0) EXPECT_EQ(signature->size(), c.signature_len);
        // Verification uses the public key that the signing key exports, so this also checks that
        // OpenSSL can read that encoding.
        EVP_PKEY* public_key = reference_public_key(*(*key)->public_key());
        ASSERT_NE(public_key, nullptr);
        EXPECT_TRUE(reference_verifies(public_key, c.code, msg, *signature));
        // The same signature over another message must fail, which shows that the check above does
        // not accept everything.
        EXPECT_FALSE(reference_verifies(public_key, c.code, bytes_of("another transcript"), *signature));
        EVP_PKEY_free(public_key);
    }
}

TEST(KeyPairs, FixedEcdsaSignaturesAndKeyGeneration) {
    auto der = read_key("p384.p8.der");
    auto pair = sig::EcdsaKeyPair::from_pkcs8(sig::ECDSA_P384_SHA384_FIXED, der);
    ASSERT_TRUE(pair);
    auto msg = bytes_of("fixed");
    auto fixed = pair->sign(orv_lc_rs::SystemRandom{}, msg);
    ASSERT_TRUE(fixed);
    // The fixed form is r and s at 48 bytes each, without DER around them.
    EXPECT_EQ(fixed->size(), 96u);
    EXPECT_TRUE(sig::ECDSA_P384_SHA384_FIXED.verify_sig(pair->public_key(), msg, *fixed));
    // The key pair's curve must be the algorithm's.
    EXPECT_EQ(sig::EcdsaKeyPair::from_pkcs8(sig::ECDSA_P256_SHA256_ASN1, der).error(),
              orv_lc_rs::KeyError::wrong_algorithm());

    // The second argument selects the curve; the check of the bit length shows that 715 gives a
    // 384-bit key. Ed25519 below needs no curve, so the argument is left out.
    auto ec = sig::generate_private_key(orv_lc::kEvpPkeyEc, 715);
    ASSERT_TRUE(ec);
    EXPECT_EQ(orv_lc::evp_pkey_bit_length(ec->get()), 384);
    auto ed = sig::generate_private_key(orv_lc::kEvpPkeyEd25519);
    ASSERT_TRUE(ed);
    // The digest is null because Ed25519 signs the message itself.
    auto ed_sig = sig::digest_sign(*ed, msg, nullptr);
    ASSERT_TRUE(ed_sig);
    EXPECT_EQ(ed_sig->size(), 64u);
    // An unknown curve and an unknown key type must both come back as errors.
    EXPECT_FALSE(sig::generate_private_key(orv_lc::kEvpPkeyEc, 4242));
    EXPECT_FALSE(sig::generate_private_key(12345));
}

}  // namespace sign_test
