// Signature verification through libcrypto in our library context: public keys imported into our
// KEYMGMTs, streamed EVP_DigestVerify on our SIGNATURE with no verification outside the records,
// and X509_verify_cert over chains made by the openssl CLI, with our verify callback.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "openssl_reference.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/ossl_verify.hpp"
#include "test_util.hpp"

// Named, so that the helpers cannot meet those of other tests in a unity build.
namespace ossl_sig_test {

using orv_lc_rs::testing::bytes_of;
using orv_lc_rs::testing::reference_context;
using orv_lc_rs::tls_provider::ossl::certificate_verify_callback;
using SigBytes = std::vector<uint8_t>;

OSSL_LIB_CTX* our_context() { return orv_lc_rs::tls_provider::ossl::tls_library_context(); }

// The build has to define ORV_LC_RS_TEST_PKI as the directory of keys and certificates; the slash
// is added here, so that the macro needs none at its end.
std::string pki_path(const std::string& name) { return std::string(ORV_LC_RS_TEST_PKI) + "/" + name; }

// A certificate parsed in `ctx`; a missing file fails the test.
X509* load_certificate(const std::string& name, OSSL_LIB_CTX* ctx) {
    BIO* bio = BIO_new_file(pki_path(name).c_str(), "r");
    EXPECT_NE(bio, nullptr) << "missing " << pki_path(name);
    if (bio == nullptr) return nullptr;
    // The empty certificate is made first because X509_new_ex binds it to `ctx`, and the parser
    // fills that same object. The public key is then decoded, and later signatures checked, with
    // the algorithms of that context. Letting the PEM reader allocate the certificate would tie it
    // to the default context instead.
    X509* cert = X509_new_ex(ctx, nullptr);
    if (PEM_read_bio_X509(bio, &cert, nullptr, nullptr) == nullptr) {
        ADD_FAILURE() << "unreadable " << name;
        X509_free(cert);
        cert = nullptr;
    }
    BIO_free(bio);
    return cert;
}

// The key is decoded in the reference context, so that signing with it uses OpenSSL's own code and
// gives material that owes nothing to our provider. The caller owns the result and has to check it
// for null.
EVP_PKEY* load_reference_key(const std::string& name) {
    BIO* bio = BIO_new_file(pki_path(name).c_str(), "r");
    EXPECT_NE(bio, nullptr) << "missing " << pki_path(name);
    EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio, nullptr, nullptr, nullptr, reference_context(), nullptr);
    BIO_free(bio);
    return key;
}

// The raw outcome of X509_verify_cert and the code that its context held. Only `ok == 1` means
// accepted: the function can also return a negative number, which would count as true in a plain
// boolean test.
struct ChainResult {
    int ok;
    int error;
};

// Builds a trust store that holds only `root` and offers `intermediate`, when there is one, as an
// untrusted helper. An intermediate therefore counts only if its own signature chains to the root.
// The certificates stay with the caller, which can run the same three through this function again.
ChainResult verify_chain(X509* root, X509* leaf, X509* intermediate, bool with_callback) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    // The stack merely borrows the intermediate: sk_X509_push takes no reference, and sk_X509_free
    // below releases the stack without its elements. The store, by contrast, takes a reference of
    // its own to the root and drops it when it is freed.
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    if (intermediate != nullptr) sk_X509_push(untrusted, intermediate);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new_ex(our_context(), nullptr);
    X509_STORE_CTX_init(ctx, store, leaf, untrusted);
    // libcrypto calls the callback for certificates that passed as well as for errors, which lets
    // it refuse a signature that libcrypto has already accepted. It has to be set after the init
    // call, which resets the context's callback.
    if (with_callback) X509_STORE_CTX_set_verify_cb(ctx, certificate_verify_callback);
    int ok = X509_verify_cert(ctx);
    // The error code lives in the context, so it is read before the context is freed. The context
    // in turn points into the store and the stack, and for that reason it goes first.
    int error = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    ERR_clear_error();
    return {ok, error};
}

// One chain to check: a null `intermediate` means that the root signs the leaf directly.
// `accepted` is the answer expected both with our callback and without it.
struct ChainCase {
    const char* leaf;
    const char* root;
    const char* intermediate;
    bool accepted;
};

// The table pairs every accepted signature scheme with a chain and adds chains that have to fail,
// among them one whose weak link is named as the intermediate rather than the leaf. A new scheme
// needs an entry here on the side where it belongs.
TEST(CertificateChains, AcceptedExactlyForTheRecords) {
    const ChainCase cases[] = {
        {"rsa-sha256.pem", "rsa2048.pem", nullptr, true},
        {"rsa-sha384.pem", "rsa2048.pem", nullptr, true},
        {"rsa-sha512.pem", "rsa2048.pem", nullptr, true},
        {"rsa-pss-sha256.pem", "rsa2048.pem", nullptr, true},
        {"rsa-pss-sha384.pem", "rsa2048.pem", nullptr, true},
        {"rsa-pss-sha512.pem", "rsa2048.pem", nullptr, true},
        {"p256-sha256.pem", "p256.pem", nullptr, true},
        {"p256-sha512.pem", "p256.pem", nullptr, true},
        {"p384-sha384.pem", "p384.pem", nullptr, true},
        {"p521-sha512.pem", "p521.pem", nullptr, true},
        {"ed25519-leaf.pem", "ed25519.pem", nullptr, true},
        {"three-levels.pem", "rsa2048.pem", "ca-p256-under-rsa.pem", true},
        {"rsa-sha1.pem", "rsa2048.pem", nullptr, false},
        {"ed448-leaf.pem", "ed448.pem", nullptr, false},
        {"rsa-pss-salt20.pem", "rsa2048.pem", nullptr, false},
        {"rsa1024-sha256.pem", "rsa1024.pem", nullptr, false},
        {"k256-sha256.pem", "k256.pem", nullptr, false},
        {"rsapss-key.pem", "rsapss.pem", nullptr, false},
        {"three-levels-sha1.pem", "rsa2048.pem", "ca-p256-under-rsa-sha1.pem", false},
    };
    // The certificates are loaded once per case and verified twice. An intermediate that cannot be
    // loaded is null and would look like a direct chain, but load_certificate has by then already
    // marked the test as failed.
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.leaf);
        X509* root = load_certificate(c.root, our_context());
        X509* leaf = load_certificate(c.leaf, our_context());
        X509* intermediate =
            c.intermediate != nullptr ? load_certificate(c.intermediate, our_context()) : nullptr;
        ASSERT_NE(root, nullptr);
        ASSERT_NE(leaf, nullptr);
        // The same answer with and without the callback: a refused chain finds no code of
        // libcrypto's own to fall back on.
        for (bool with_callback : {true, false}) {
            ChainResult result = verify_chain(root, leaf, intermediate, with_callback);
            EXPECT_EQ(result.ok == 1, c.accepted)
                << (with_callback ? "with" : "without")
                << " callback: " << X509_verify_cert_error_string(result.error);
            // A refusal has to show in the error code too, since callers commonly read the code
            // alone: a chain that failed with X509_V_OK would look accepted to them.
            if (!c.accepted) {
                EXPECT_NE(result.error, X509_V_OK);
            }
        }
        X509_free(intermediate);
        X509_free(leaf);
        X509_free(root);
    }
}

// PSS over SHA-256 with salt 32, but the hash AlgorithmIdentifiers without their NULL parameters:
// libcrypto reads the parameters all the same, the records' DER does not match.
SigBytes loosely_encoded_pss_certificate() {
    // Everything here works in the reference context, since the certificate is to be made and
    // signed by OpenSSL itself. Only the finished DER bytes leave this function, for the caller to
    // parse again in our context.
    X509* root = load_certificate("rsa2048.pem", reference_context());
    X509* template_leaf = load_certificate("rsa-pss-sha256.pem", reference_context());
    EVP_PKEY* root_key = load_reference_key("rsa2048.key");
    // An empty vector tells the caller that an input file was missing; it asserts on that before
    // it parses anything.
    if (root == nullptr || template_leaf == nullptr || root_key == nullptr) return {};

    // V_ASN1_UNDEF leaves the parameters out altogether, where the usual form holds an explicit
    // NULL, the two bytes 05 00. For SHA-256 the SEQUENCE body shrinks from 13 bytes to 11: the 11
    // of the object identifier alone, without the NULL. The meaning is the same, the bytes are
    // not.
    auto hash_without_null = [] {
        X509_ALGOR* alg = X509_ALGOR_new();
        X509_ALGOR_set0(alg, OBJ_nid2obj(NID_sha256), V_ASN1_UNDEF, nullptr);
        return alg;
    };
    RSA_PSS_PARAMS* params = RSA_PSS_PARAMS_new();
    params->hashAlgorithm = hash_without_null();
    X509_ALGOR* mgf1_hash = hash_without_null();
    // The parameter of MGF1 is itself an AlgorithmIdentifier, so it is packed to DER first and
    // then placed as a SEQUENCE. ASN1_item_pack allocates the string and X509_ALGOR_set0 takes it
    // over; hence only `mgf1_hash` is freed here.
    ASN1_STRING* mgf1_params = nullptr;
    ASN1_item_pack(mgf1_hash, ASN1_ITEM_rptr(X509_ALGOR), &mgf1_params);
    X509_ALGOR_free(mgf1_hash);
    params->maskGenAlgorithm = X509_ALGOR_new();
    X509_ALGOR_set0(params->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, mgf1_params);
    // The salt length has to be written out, because an absent field means the default of 20
    // bytes, and the signature made below uses 32.
    params->saltLength = ASN1_INTEGER_new();
    ASN1_INTEGER_set(params->saltLength, 32);
    // `packed` becomes the property of `alg` through X509_ALGOR_set0, so it is not freed
    // separately. `params` can go as soon as its encoding exists.
    ASN1_STRING* packed = nullptr;
    ASN1_item_pack(params, ASN1_ITEM_rptr(RSA_PSS_PARAMS), &packed);
    RSA_PSS_PARAMS_free(params);
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, packed);

    // Both copies of the signature algorithm, then a fresh signature over the re-encoded TBS.
    X509* cert = X509_dup(template_leaf);
    // The getters hand out const pointers into the certificate, and the cast lets the fields be
    // changed in place. A certificate names its signature algorithm twice, inside the signed part
    // and outside it, and libcrypto refuses one whose two copies differ. X509_ALGOR_copy
    // duplicates the contents, so `alg` can be freed after both copies.
    X509_ALGOR_copy(const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(cert)), alg);
    const ASN1_BIT_STRING* signature_bits = nullptr;
    const X509_ALGOR* outer = nullptr;
    X509_get0_signature(&signature_bits, &outer, cert);
    X509_ALGOR_copy(const_cast<X509_ALGOR*>(outer), alg);
    X509_ALGOR_free(alg);
    // The duplicate still carries the encoding of the template. i2d_re_X509_tbs forces a new one;
    // a plain encode could return the cached bytes, and the signature would then cover the old
    // identifier.
    unsigned char* tbs = nullptr;
    int tbs_len = i2d_re_X509_tbs(cert, &tbs);

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The padding and salt set on `pctx` have to agree with the identifier written into the
    // certificate. MGF1 is not set, since it follows the signature digest, here SHA-256. `pctx`
    // belongs to `md` and is not freed on its own.
    EVP_DigestSignInit_ex(md, &pctx, "SHA256", reference_context(), nullptr, root_key, nullptr);
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32);
    std::size_t sig_len = 0;
    // The first call, with a null buffer, only reports the size needed; the second one signs.
    EVP_DigestSign(md, nullptr, &sig_len, tbs, static_cast<std::size_t>(tbs_len));
    SigBytes signature(sig_len);
    EVP_DigestSign(md, signature.data(), &sig_len, tbs, static_cast<std::size_t>(tbs_len));
    EVP_MD_CTX_free(md);
    OPENSSL_free(tbs);
    auto* bits = const_cast<ASN1_BIT_STRING*>(signature_bits);
    ASN1_BIT_STRING_set(bits, signature.data(), static_cast<int>(sig_len));
    // The low three flag bits hold the number of unused bits, and ASN1_STRING_FLAG_BITS_LEFT says
    // that this number counts. Without the flag the encoder trims trailing zero bits: a signature
    // ending in 0x40 would be written with 6 unused bits and no longer be read as whole bytes.
    bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
    // libcrypto's own reading accepts it.
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(root)), 1);

    unsigned char* der = nullptr;
    int der_len = i2d_X509(cert, &der);
    SigBytes out(der, der + der_len);
    OPENSSL_free(der);
    X509_free(cert);
    EVP_PKEY_free(root_key);
    X509_free(template_leaf);
    X509_free(root);
    return out;
}

// Two requirements meet here: our SIGNATURE accepts the values of the parameters, and the callback
// compares the encoded identifier. The certificate is valid by value and wrong only by its bytes,
// so the two answers have to differ.
TEST(CertificateChains, CallbackComparesIdentifiersAsDerBytes) {
    SigBytes der = loosely_encoded_pss_certificate();
    ASSERT_FALSE(der.empty());
    X509* leaf = X509_new_ex(our_context(), nullptr);
    // d2i_X509 moves the pointer that it is given past what it has read, so it gets a copy and
    // `der` itself stays usable.
    const unsigned char* p = der.data();
    ASSERT_NE(d2i_X509(&leaf, &p, static_cast<long>(der.size())), nullptr);
    X509* root = load_certificate("rsa2048.pem", our_context());
    ASSERT_NE(root, nullptr);
    // Our SIGNATURE verifies it (salt 32, MGF1 over SHA-256); the callback refuses the pair.
    EXPECT_EQ(verify_chain(root, leaf, nullptr, false).ok, 1);
    // The same certificates were accepted a moment ago without the callback, so this refusal can
    // come from the callback alone. It is reported as a signature failure, not as a code of its
    // own.
    ChainResult with_rule = verify_chain(root, leaf, nullptr, true);
    EXPECT_NE(with_rule.ok, 1);
    EXPECT_EQ(with_rule.error, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    // The rule is also asked directly, with the certificate first and its issuer second, and then
    // once more with the ordinary certificate from which this one was derived. That second answer
    // shows that the encoding decides, not the key or the scheme.
    EXPECT_FALSE(orv_lc_rs::tls_provider::ossl::certificate_signature_is_record(leaf, root));
    X509* regular = load_certificate("rsa-pss-sha256.pem", our_context());
    EXPECT_TRUE(orv_lc_rs::tls_provider::ossl::certificate_signature_is_record(regular, root));
    X509_free(regular);
    X509_free(root);
    X509_free(leaf);
}

// ---- EVP_DigestVerify on our SIGNATURE

// The public key of a reference key, imported into our context through its SubjectPublicKeyInfo.
EVP_PKEY* our_public_key(EVP_PKEY* reference) {
    // With a null target i2d_PUBKEY allocates the buffer. d2i_PUBKEY_ex moves its pointer forward,
    // so `der` keeps the start of the buffer for OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(reference, &der);
    const unsigned char* p = der;
    // The result is null when our context cannot import the key. That is an expected answer for
    // some callers, so it is returned without a test failure.
    EVP_PKEY* ours = d2i_PUBKEY_ex(nullptr, &p, len, our_context(), nullptr);
    OPENSSL_free(der);
    return ours;
}

// How a signature is made and checked. `md` is null for Ed25519, which takes no separate digest.
// The marker -100 lies apart from OpenSSL's own negative salt lengths, such as
// RSA_PSS_SALTLEN_DIGEST, which is -1. A null `mgf1` leaves MGF1 on the signature digest.
struct SignOptions {
    const char* md;
    int pss_salt = -100;  // -100: PKCS#1 v1.5 (or not RSA)
    const char* mgf1 = nullptr;
};

SigBytes reference_signature(EVP_PKEY* key, const SignOptions& o, std::span<const uint8_t> msg) {
    // The signature comes from the reference context in one EVP_DigestSign call, the form that
    // Ed25519 requires, while the other schemes accept it too. That lets one helper serve every
    // case.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit_ex(ctx, &pctx, o.md, reference_context(), nullptr, key, nullptr), 1);
    if (o.pss_salt != -100) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, o.pss_salt);
        if (o.mgf1 != nullptr) EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, o.mgf1, nullptr);
    }
    std::size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    SigBytes out(len);
    EVP_DigestSign(ctx, out.data(), &len, msg.data(), msg.size());
    // The first length is an upper bound. A P-256 signature in DER takes at most 72 bytes and is
    // often 70 or 71, and leftover bytes at the end would make it invalid.
    out.resize(len);
    EVP_MD_CTX_free(ctx);
    return out;
}

// -1: refused at set-up; 0: refused at the end; 1: verified. The message goes in three pieces.
int our_streamed_verify(EVP_PKEY* key, const SignOptions& o, std::span<const uint8_t> msg,
                        std::span<const uint8_t> signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // -1 stands until the init call succeeds, so it marks a digest or key refused before any
    // message byte was read.
    int result = -1;
    if (EVP_DigestVerifyInit_ex(ctx, &pctx, o.md, our_context(), nullptr, key, nullptr) == 1) {
        bool ok = true;
        if (o.pss_salt != -100) {
            // These controls report success with a positive number and may fail with 0 or a
            // negative one, so each is compared with > 0. The chain stops at the first refusal.
            ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, o.pss_salt) > 0 &&
                 (o.mgf1 == nullptr || EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, o.mgf1, nullptr) > 0);
        }
        // Ed25519 needs the whole message at once, so it goes through the one-shot call instead of
        // being streamed.
        if (ok && o.md == nullptr) {
            result = EVP_DigestVerify(ctx, signature.data(), signature.size(), msg.data(), msg.size()) == 1
                         ? 1
                         : 0;
        } else if (ok) {
            // For 1000 bytes the pieces are 333, 333 and 334: the last one takes the remainder of
            // the division. A message shorter than 3 bytes goes entirely into the last piece.
            std::size_t third = msg.size() / 3;
            EVP_DigestVerifyUpdate(ctx, msg.data(), third);
            EVP_DigestVerifyUpdate(ctx, msg.data() + third, third);
            EVP_DigestVerifyUpdate(ctx, msg.data() + 2 * third, msg.size() - 2 * third);
            result = EVP_DigestVerifyFinal(ctx, signature.data(), signature.size()) == 1 ? 1 : 0;
        } else {
            // A refused padding, salt or MGF1 setting gives 0 like a failed final. A case that
            // expects 0 therefore leaves open at which of the two points our provider says no.
            result = 0;
        }
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return result;
}

// Each genuine signature comes from OpenSSL, so a refusal means that our side rejects the scheme
// and not a broken signature. Every accepted scheme is then tried with a changed message and a
// changed signature, which shows that the 1 depends on both.
TEST(SignatureOperation, StreamedVerifyRunsOnlyOnRecords) {
    struct Case {
        const char* name;
        EVP_PKEY* key;
        SignOptions options;
        int expected;  // on the genuine signature
    };
    // The RSA and P-256 keys are borrowed from the shared test identities and must not be freed
    // here. The P-384 and Ed25519 keys are generated for this test and freed at its end.
    EVP_PKEY* rsa = orv_lc_rs::testing::rsa_identity().key;
    EVP_PKEY* p256 = orv_lc_rs::testing::ecdsa_identity().key;
    EVP_PKEY* p384 = EVP_PKEY_Q_keygen(reference_context(), nullptr, "EC", "P-384");
    EVP_PKEY* ed = EVP_PKEY_Q_keygen(reference_context(), nullptr, "ED25519");
    const Case cases[] = {
        {"RSA PKCS#1 SHA-256", rsa, {"SHA256"}, 1},
        {"RSA PKCS#1 SHA-512", rsa, {"SHA2-512"}, 1},
        {"RSA PSS SHA-384 salt digest", rsa, {"SHA384", RSA_PSS_SALTLEN_DIGEST}, 1},
        {"RSA PSS SHA-256 salt 32", rsa, {"SHA256", 32, "SHA256"}, 1},
        {"RSA PSS SHA-256 salt 20", rsa, {"SHA256", 20}, 0},
        {"RSA PSS SHA-256 MGF1 SHA-1", rsa, {"SHA256", 32, "SHA1"}, 0},
        {"RSA PKCS#1 SHA-1", rsa, {"SHA1"}, -1},
        {"RSA PKCS#1 SHA-224", rsa, {"SHA224"}, -1},
        {"ECDSA P-256 SHA-256", p256, {"SHA256"}, 1},
        {"ECDSA P-256 SHA-384", p256, {"SHA384"}, 1},
        {"ECDSA P-384 SHA-512", p384, {"SHA512"}, 1},
        {"ECDSA P-256 SHA-1", p256, {"SHA1"}, -1},
        {"Ed25519", ed, {nullptr}, 1},
    };
    SigBytes msg(1000);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EVP_PKEY* ours = our_public_key(c.key);
        ASSERT_NE(ours, nullptr);
        SigBytes signature = reference_signature(c.key, c.options, msg);
        EXPECT_EQ(our_streamed_verify(ours, c.options, msg, signature), c.expected);
        if (c.expected == 1) {
            SigBytes tampered = msg;
            // Byte 500 lies in the second of the three pieces, which cover 0 to 332, 333 to 665
            // and 666 to 999, so the middle update has to reach the digest.
            tampered[500] ^= 1;
            EXPECT_EQ(our_streamed_verify(ours, c.options, tampered, signature), 0);
            // The message is genuine again here and only the last byte of the signature differs,
            // so this checks the signature by itself.
            signature.back() ^= 1;
            EXPECT_EQ(our_streamed_verify(ours, c.options, msg, signature), 0);
        }
        EVP_PKEY_free(ours);
    }
    // Keys without a KEYMGMT of ours, or on a curve we do not import, do not import.
    for (const char* name : {"k256.key", "rsapss.key", "ed448.key"}) {
        EVP_PKEY* key = load_reference_key(name);
        ASSERT_NE(key, nullptr) << name;
        EVP_PKEY* ours = our_public_key(key);
        EXPECT_EQ(ours, nullptr) << name;
        // EVP_PKEY_free accepts null, which is the expected value here. Freeing it regardless
        // avoids a leak when the expectation fails.
        EVP_PKEY_free(ours);
        EVP_PKEY_free(key);
        ERR_clear_error();
    }
    EVP_PKEY_free(ed);
    EVP_PKEY_free(p384);
}

// ---- our server's private keys: imported through the key provider, signing on our SIGNATURE

EVP_PKEY* load_key_in(const std::string& name, OSSL_LIB_CTX* ctx) {
    BIO* bio = BIO_new_file(pki_path(name).c_str(), "r");
    EXPECT_NE(bio, nullptr) << "missing " << pki_path(name);
    // Null is a legitimate result, as some keys are refused by our context; the callers decide
    // whether it is a failure. The error queue is emptied afterwards, since decoding can leave
    // entries that a later check would take for its own.
    EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio, nullptr, nullptr, nullptr, ctx, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    return key;
}

// Our signature, or nothing when our context refuses to sign.
std::optional<SigBytes> our_signature(EVP_PKEY* key, const SignOptions& o, std::span<const uint8_t> msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    std::optional<SigBytes> out;
    // Every step depends on `ok`, so the first refusal leaves `out` empty, whichever step it came
    // from. `mgf1` is not looked at here or in reference_verifies; the cases that use these two
    // leave it null.
    bool ok = EVP_DigestSignInit_ex(ctx, &pctx, o.md, our_context(), nullptr, key, nullptr) == 1;
    if (ok && o.pss_salt != -100) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, o.pss_salt) > 0;
    }
    std::size_t len = 0;
    if (ok && EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()) == 1) {
        SigBytes signature(len);
        if (EVP_DigestSign(ctx, signature.data(), &len, msg.data(), msg.size()) == 1) {
            // As with the reference signature, the second call reports the real length, which for
            // ECDSA can be below the announced one.
            signature.resize(len);
            out = std::move(signature);
        }
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return out;
}

// The independent judge of our signatures: OpenSSL's own verification with the same options. A
// failed init, a refused option and a wrong signature all give false.
bool reference_verifies(EVP_PKEY* key, const SignOptions& o, std::span<const uint8_t> msg,
                        std::span<const uint8_t> signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit_ex(ctx, &pctx, o.md, reference_context(), nullptr, key, nullptr) == 1;
    if (ok && o.pss_salt != -100) {
        ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) > 0 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, o.pss_salt) > 0;
    }
    ok = ok && EVP_DigestVerify(ctx, signature.data(), signature.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

// Signing is narrower than verification: P-256 with SHA-384 is refused here, though our side
// verifies that pair in StreamedVerifyRunsOnlyOnRecords. PSS needs a salt as long as the digest,
// named either by the constant or by number, such as 64 for SHA-512, while 20 for SHA-256 is
// refused.
TEST(SignatureOperation, ImportedPrivateKeysSignWithTheirSchemes) {
    struct Case {
        const char* key;
        SignOptions options;
        bool signs;
    };
    const Case cases[] = {
        {"rsa2048.key", {"SHA256"}, true},     {"rsa2048.key", {"SHA384", RSA_PSS_SALTLEN_DIGEST}, true},
        {"rsa2048.key", {"SHA512", 64}, true}, {"rsa2048.key", {"SHA256", 20}, false},
        {"rsa2048.key", {"SHA1"}, false},      {"p256.key", {"SHA256"}, true},
        {"p256.key", {"SHA384"}, false},       {"p384.key", {"SHA384"}, true},
        {"p521.key", {"SHA512"}, true},        {"ed25519.key", {nullptr}, true},
    };
    auto msg = bytes_of("server handshake signature input");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.key << " " << (c.options.md ? c.options.md : "-") << " " << c.options.pss_salt);
        // The same key file is read into both contexts: ours signs, and the reference copy
        // verifies.
        EVP_PKEY* ours = load_key_in(c.key, our_context());
        EVP_PKEY* reference = load_key_in(c.key, reference_context());
        ASSERT_NE(ours, nullptr);
        ASSERT_NE(reference, nullptr);
        auto signature = our_signature(ours, c.options, msg);
        EXPECT_EQ(signature.has_value(), c.signs);
        if (signature) {
            EXPECT_TRUE(reference_verifies(reference, c.options, msg, *signature));
            // The check on another message shows that the verifier can say no, so the success just
            // above means something.
            EXPECT_FALSE(reference_verifies(reference, c.options, bytes_of("something else"), *signature));
        }
        EVP_PKEY_free(reference);
        EVP_PKEY_free(ours);
    }
    // Keys the key provider refuses never reach our SIGNATURE: libcrypto may still hold them as
    // its own legacy keys, but nothing in our context signs with them.
    const std::pair<const char*, SignOptions> refused[] = {
        {"rsa1024.key", {"SHA256"}},
        {"k256.key", {"SHA256"}},
        {"ed448.key", {nullptr}},
        {"rsapss.key", {"SHA256", RSA_PSS_SALTLEN_DIGEST}},
    };
    for (const auto& [name, options] : refused) {
        EVP_PKEY* key = load_key_in(name, our_context());
        // Either outcome is fine: no key at all, or a key with which our context makes no
        // signature.
        if (key != nullptr) EXPECT_FALSE(our_signature(key, options, msg)) << name;
        EVP_PKEY_free(key);
    }
}

// X509_check_private_key compares the public half of the key with the subject key of the
// certificate. The last case makes the point: an RSA issuer signed that certificate, yet its own
// key is the P-256 one, and that is what has to match.
TEST(SignatureOperation, PrivateKeysMatchTheirCertificates) {
    struct Case {
        const char* certificate;
        const char* key;
        bool matches;
    };
    const Case cases[] = {
        {"rsa2048.pem", "rsa2048.key", true},
        {"p256.pem", "p256.key", true},
        {"p521.pem", "p521.key", true},
        {"ed25519.pem", "ed25519.key", true},
        {"p256.pem", "p384.key", false},
        {"rsa2048.pem", "p256.key", false},
        {"ca-p256-under-rsa.pem", "p256.key", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate);
        X509* cert = load_certificate(c.certificate, our_context());
        EVP_PKEY* key = load_key_in(c.key, our_context());
        ASSERT_NE(cert, nullptr);
        ASSERT_NE(key, nullptr);
        // Only 1 means a match. A different key of the same type and a key of another type may
        // give different codes, and both have to count as no match.
        EXPECT_EQ(X509_check_private_key(cert, key) == 1, c.matches);
        ERR_clear_error();
        EVP_PKEY_free(key);
        X509_free(cert);
    }
}

}  // namespace ossl_sig_test
