// Signature verification: the algorithm identifiers against libcrypto's DER, the scheme mapping,
// the Wycheproof verification files whose curve, digest and padding form a record, and the key
// and signature edge cases, with OpenSSL's default provider as the independent signer.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "openssl_reference.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/signature.hpp"
#include "orv_lc_rs/tls_provider/verify.hpp"
#include "test_util.hpp"
#include "vectors.hpp"

namespace {

namespace sig = orv_lc_rs::signature;
namespace verify = orv_lc_rs::tls_provider::verify;
namespace scheme = orv_lc_rs::tls_provider::scheme;
namespace digest = orv_lc_rs::digest;
using orv_lc_rs::testing::bytes_of;
using orv_lc_rs::testing::hex;
using orv_lc_rs::testing::reference_context;
using Bytes = std::vector<uint8_t>;

// ---- identifiers

// The DER of an AlgorithmIdentifier as libcrypto writes it, without the outer SEQUENCE header.
Bytes contents_of(X509_ALGOR* alg) {
    // With a null output pointer i2d_X509_ALGOR allocates the buffer itself, so the bytes are
    // copied into a vector and the buffer goes back through OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509_ALGOR(alg, &der);
    // Takes ownership of alg: the structure is gone after this call, so callers hand over a
    // freshly built one and must not touch it again.
    X509_ALGOR_free(alg);
    EXPECT_GT(len, 2);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    // Every identifier here is shorter than 128 bytes: a two-byte header.
    EXPECT_EQ(out[0], 0x30);
    // In the short form the second byte is the length of everything after the header. The P-256
    // key identifier, for example, is 21 bytes in all: 0x30, then 19, then the 19 bytes that are
    // returned.
    EXPECT_EQ(out[1], out.size() - 2);
    return Bytes(out.begin() + 2, out.end());
}

// param_type decides what follows the OID: V_ASN1_NULL writes an explicit NULL (05 00),
// V_ASN1_UNDEF writes nothing, and V_ASN1_OBJECT writes the OID of param_nid. param_nid matters
// for the last of these and is left out for the other two.
Bytes libcrypto_id(int nid, int param_type, int param_nid = NID_undef) {
    X509_ALGOR* alg = X509_ALGOR_new();
    void* param = param_nid == NID_undef ? nullptr : OBJ_nid2obj(param_nid);
    // X509_ALGOR_set0 hands both objects over to alg. For built-in NIDs OBJ_nid2obj returns
    // entries of libcrypto's static table, so freeing alg later does not destroy them.
    X509_ALGOR_set0(alg, OBJ_nid2obj(nid), param_type, param);
    return contents_of(alg);
}

// Digest identifier with an explicit NULL parameter, the form that the PSS identifiers under test
// use. The caller owns the result: one becomes a field of the PSS parameters, the other is packed
// and then freed.
X509_ALGOR* digest_algor(int md_nid) {
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(md_nid), V_ASN1_NULL, nullptr);
    return alg;
}

// id-RSASSA-PSS with hash and MGF1 over one digest and the given salt length, as libcrypto's own
// ASN.1 types encode it.
Bytes libcrypto_pss_id(int md_nid, long salt) {
    // The optional fields of a new RSA_PSS_PARAMS start out null, so each can be assigned without
    // freeing a former value. The trailer field stays null because it keeps its default, which DER
    // leaves out.
    RSA_PSS_PARAMS* params = RSA_PSS_PARAMS_new();
    params->hashAlgorithm = digest_algor(md_nid);
    X509_ALGOR* mgf1_hash = digest_algor(md_nid);
    params->maskGenAlgorithm = X509_ALGOR_new();
    ASN1_STRING* mgf1_params = nullptr;
    // Parameters of an identifier are held as an encoded string, so the inner digest identifier is
    // serialised first. Packing makes an independent copy, which is why mgf1_hash can be freed
    // once its bytes belong to maskGenAlgorithm.
    ASN1_item_pack(mgf1_hash, ASN1_ITEM_rptr(X509_ALGOR), &mgf1_params);
    X509_ALGOR_set0(params->maskGenAlgorithm, OBJ_nid2obj(NID_mgf1), V_ASN1_SEQUENCE, mgf1_params);
    X509_ALGOR_free(mgf1_hash);
    params->saltLength = ASN1_INTEGER_new();
    ASN1_INTEGER_set(params->saltLength, salt);
    ASN1_STRING* packed = nullptr;
    // The finished parameters are packed the same way. After that RSA_PSS_PARAMS_free releases
    // params with the two algorithms and the salt integer it owns, while packed passes to the
    // outer identifier.
    ASN1_item_pack(params, ASN1_ITEM_rptr(RSA_PSS_PARAMS), &packed);
    RSA_PSS_PARAMS_free(params);
    X509_ALGOR* alg = X509_ALGOR_new();
    X509_ALGOR_set0(alg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, packed);
    // The contents come to 65 bytes: 11 for the OID, 2 for the parameter SEQUENCE header, then 17
    // for the hash field, 30 for the mask generation field and 5 for the salt field. The salt is
    // the very last byte.
    return contents_of(alg);
}

// Compares each identifier constant with an encoding that libcrypto builds from NIDs, so a
// mistyped byte in a constant cannot agree with its expected value by accident.
TEST(AlgorithmIdentifiers, EqualLibcryptoDer) {
    struct Case {
        const char* name;
        std::span<const uint8_t> ours;
        Bytes theirs;
        // Length written out by hand, as a second check that does not depend on the libcrypto
        // helpers above.
        std::size_t length;
    };
    namespace id = verify::alg_id;
    // The lengths follow from the parts. A P-256 key is 9 bytes of id-ecPublicKey plus 10 of curve
    // OID, 19 in all; P-384 and P-521 have curve OIDs of 7 bytes, hence 16. The PKCS1 identifiers
    // are an 11-byte OID, with two more bytes when the NULL is present.
    const Case cases[] = {
        {"EC P-256", id::ECDSA_P256,
         libcrypto_id(NID_X9_62_id_ecPublicKey, V_ASN1_OBJECT, NID_X9_62_prime256v1), 19},
        {"EC P-384", id::ECDSA_P384, libcrypto_id(NID_X9_62_id_ecPublicKey, V_ASN1_OBJECT, NID_secp384r1),
         16},
        {"EC P-521", id::ECDSA_P521, libcrypto_id(NID_X9_62_id_ecPublicKey, V_ASN1_OBJECT, NID_secp521r1),
         16},
        {"ECDSA SHA-256", id::ECDSA_SHA256, libcrypto_id(NID_ecdsa_with_SHA256, V_ASN1_UNDEF), 10},
        {"ECDSA SHA-384", id::ECDSA_SHA384, libcrypto_id(NID_ecdsa_with_SHA384, V_ASN1_UNDEF), 10},
        {"ECDSA SHA-512", id::ECDSA_SHA512, libcrypto_id(NID_ecdsa_with_SHA512, V_ASN1_UNDEF), 10},
        {"Ed25519", id::ED25519, libcrypto_id(NID_ED25519, V_ASN1_UNDEF), 5},
        {"RSA key", id::RSA_ENCRYPTION, libcrypto_id(NID_rsaEncryption, V_ASN1_NULL), 13},
        {"PSS SHA-256", id::RSA_PSS_SHA256, libcrypto_pss_id(NID_sha256, 32), 65},
        {"PSS SHA-384", id::RSA_PSS_SHA384, libcrypto_pss_id(NID_sha384, 48), 65},
        {"PSS SHA-512", id::RSA_PSS_SHA512, libcrypto_pss_id(NID_sha512, 64), 65},
        {"PKCS1 SHA-256", id::RSA_PKCS1_SHA256, libcrypto_id(NID_sha256WithRSAEncryption, V_ASN1_NULL), 13},
        {"PKCS1 SHA-384", id::RSA_PKCS1_SHA384, libcrypto_id(NID_sha384WithRSAEncryption, V_ASN1_NULL), 13},
        {"PKCS1 SHA-512", id::RSA_PKCS1_SHA512, libcrypto_id(NID_sha512WithRSAEncryption, V_ASN1_NULL), 13},
        {"PKCS1 SHA-256 bare", id::RSA_PKCS1_SHA256_ABSENT_PARAMS,
         libcrypto_id(NID_sha256WithRSAEncryption, V_ASN1_UNDEF), 11},
        {"PKCS1 SHA-384 bare", id::RSA_PKCS1_SHA384_ABSENT_PARAMS,
         libcrypto_id(NID_sha384WithRSAEncryption, V_ASN1_UNDEF), 11},
        {"PKCS1 SHA-512 bare", id::RSA_PKCS1_SHA512_ABSENT_PARAMS,
         libcrypto_id(NID_sha512WithRSAEncryption, V_ASN1_UNDEF), 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing hex strings makes a failure print both encodings in readable form.
        EXPECT_EQ(hex(c.ours), hex(c.theirs));
        EXPECT_EQ(c.ours.size(), c.length);
    }
}

// ---- records and mapping

int record_number(const verify::AlgorithmRecord* record) {
    // Finds a record by address, not by content, and returns its position counted from 1. This is
    // the inverse of record() further down, and the record numbers in these tests all use this
    // counting.
    for (std::size_t i = 0; i < verify::all.size(); ++i) {
        if (verify::all[i] == record) return static_cast<int>(i) + 1;
    }
    // Zero is free to mean "not in the list" because real positions start at 1.
    return 0;
}

// Pins the order of the schemes as well as the order of the records inside each one, so moving an
// entry fails here even if the same pairs are still present.
TEST(AlgorithmRecords, MappingListsTenSchemesWithTheirRecordsInOrder) {
    struct Entry {
        uint16_t scheme;
        std::vector<int> records;
    };
    // The inner numbers are positions in verify::all counted from 1. Scheme 0x0403, for example,
    // must list records 1, 4 and 7 in that order, while an RSA scheme or Ed25519 has a single
    // record.
    const Entry expected[] = {
        {0x0503, {5, 2, 8}}, {0x0403, {1, 4, 7}}, {0x0603, {9, 6, 3}}, {0x0807, {10}}, {0x0806, {13}},
        {0x0805, {12}},      {0x0804, {11}},      {0x0601, {16}},      {0x0501, {15}}, {0x0401, {14}},
    };
    // Must be fatal: the loop runs over the size of the mapping and uses the same index into
    // expected, which would be read out of bounds if the mapping were longer.
    ASSERT_EQ(verify::mapping.size(), std::size(expected));
    for (std::size_t i = 0; i < verify::mapping.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(verify::mapping[i].scheme, expected[i].scheme);
        std::vector<int> numbers;
        for (const auto* record : verify::mapping[i].algorithms) numbers.push_back(record_number(record));
        EXPECT_EQ(numbers, expected[i].records);
        // Equal data pointers show that the lookup returns a view of the mapping's own list and
        // not a copy of it.
        EXPECT_EQ(verify::algorithms_for(expected[i].scheme).data(), verify::mapping[i].algorithms.data());
    }
    // The first record of an ECDSA scheme is on the scheme's own curve.
    EXPECT_EQ(&verify::algorithms_for(scheme::ECDSA_NISTP384_SHA384)[0]->verification_alg(),
              &sig::ECDSA_P384_SHA384_ASN1);
    // A scheme without an entry gives an empty list and not an error. The last two values are the
    // ends of the uint16_t range.
    for (uint16_t absent :
         {scheme::RSA_PKCS1_SHA1, scheme::ECDSA_SHA1_LEGACY, scheme::ED448, uint16_t{0x0904},
          uint16_t{0x0905}, uint16_t{0x0906}, uint16_t{0x0000}, uint16_t{0xffff}}) {
        EXPECT_TRUE(verify::algorithms_for(absent).empty()) << absent;
    }
}

TEST(AlgorithmRecords, LookupIsByExactDerAndBothPkcs1FormsShareOneAlgorithm) {
    namespace id = verify::alg_id;
    // SHA-256 with PKCS1 padding may be written with or without the NULL parameter. Each spelling
    // has its own record because lookup compares bytes, while the verification behind both is the
    // same object, which the address comparison below checks.
    const auto* with_null = verify::find_record(id::RSA_ENCRYPTION, id::RSA_PKCS1_SHA256);
    const auto* without = verify::find_record(id::RSA_ENCRYPTION, id::RSA_PKCS1_SHA256_ABSENT_PARAMS);
    ASSERT_NE(with_null, nullptr);
    ASSERT_NE(without, nullptr);
    EXPECT_NE(with_null, without);
    EXPECT_EQ(&with_null->verification_alg(), &without->verification_alg());
    // The record without parameters is number 17; its counterpart with the NULL is number 14, the
    // one that scheme 0x0401 lists.
    EXPECT_EQ(record_number(without), 17);
    // Pairs that are not records: a key of the wrong kind, a curve with another curve's parameters,
    // PSS with salt 20, a trailing byte.
    EXPECT_EQ(verify::find_record(id::ECDSA_P256, id::RSA_PKCS1_SHA256), nullptr);
    EXPECT_EQ(verify::find_record(id::RSA_ENCRYPTION, id::ED25519), nullptr);
    // The salt length is the last byte of the identifier, so changing it from 32 to 20 keeps the
    // DER well formed and alters nothing else. The lookup must still find no record.
    Bytes pss20(id::RSA_PSS_SHA256.begin(), id::RSA_PSS_SHA256.end());
    pss20.back() = 20;
    EXPECT_EQ(verify::find_record(id::RSA_ENCRYPTION, pss20), nullptr);
    // A known identifier with one extra byte shows that a matching prefix is not enough.
    Bytes longer(id::ECDSA_SHA256.begin(), id::ECDSA_SHA256.end());
    longer.push_back(0);
    EXPECT_EQ(verify::find_record(id::ECDSA_P256, longer), nullptr);
}

// The texts are compared in full, so a change of spacing, field order or name in the debug output
// fails here. The loop at the end expects fips() to be false for every record in verify::all.
TEST(AlgorithmRecords, DebugFormsAndFipsFlag) {
    namespace debug = orv_kestro_types::debug;
    EXPECT_EQ(debug::to_string(sig::ECDSA_P384_SHA256_ASN1),
              "EcdsaVerificationAlgorithm { id: ECDSA_P384, digest: SHA256, sig_format: ASN1 }");
    EXPECT_EQ(debug::to_string(sig::ECDSA_P521_SHA512_FIXED),
              "EcdsaVerificationAlgorithm { id: ECDSA_P521, digest: SHA512, sig_format: Fixed }");
    EXPECT_EQ(debug::to_string(sig::RSA_PSS_2048_8192_SHA384), "{ RSA_PSS_2048_8192_SHA384 }");
    EXPECT_EQ(debug::to_string(sig::ED25519), "EdDSAParameters");
    for (const auto* record : verify::all) EXPECT_FALSE(record->fips());
}

// ---- Wycheproof

enum class KeyForm { EcPoint, Spki, RsaAsn, Ed25519Raw };

// One vector file, the algorithm its curve, digest and padding belong to, and the form in which
// its keys are passed. valid_refused comes last with a default, so an ordinary entry needs three
// values.
struct WycheproofFile {
    const char* file;
    const sig::VerificationAlgorithm* algorithm;
    KeyForm key_form;
    // The file's parameters are outside the algorithm (PSS salt 0): its valid signatures must fail.
    bool valid_refused = false;
};

// Picks the JSON field that holds the wanted key encoding. The EC point and the raw Ed25519 key
// sit inside the "publicKey" object, while the two DER forms are strings directly in the group. A
// group holds one key, shared by its tests.
Bytes wycheproof_key(const nlohmann::json& group, KeyForm form) {
    switch (form) {
        case KeyForm::EcPoint:
            return orv_lc::test::from_hex(group["publicKey"]["uncompressed"].get<std::string>());
        case KeyForm::Spki:
            return orv_lc::test::from_hex(group["publicKeyDer"].get<std::string>());
        case KeyForm::RsaAsn:
            return orv_lc::test::from_hex(group["publicKeyAsn"].get<std::string>());
        case KeyForm::Ed25519Raw:
            return orv_lc::test::from_hex(group["publicKey"]["pk"].get<std::string>());
    }
    // Reached just for a value outside the enumerators, since every case above returns.
    return {};
}

// ECDSA and RSA algorithms expose the digest they are bound to. Any other kind, such as Ed25519,
// gives null, and the caller then skips the check over a digest computed beforehand.
const digest::DigestAlgorithm* digest_of(const sig::VerificationAlgorithm* algorithm) {
    if (const auto* e = dynamic_cast<const sig::EcdsaVerificationAlgorithm*>(algorithm)) return &e->digest();
    if (const auto* r = dynamic_cast<const sig::RsaVerificationParameters*>(algorithm)) return &r->digest();
    return nullptr;
}

class VerifyWycheproof : public ::testing::TestWithParam<WycheproofFile> {};

// Runs once for each file in the suites below. A vector that is marked neither "valid" nor
// "invalid" may go either way, but its answer must still be the same over the message and over its
// digest.
TEST_P(VerifyWycheproof, AgreesWithEveryVector) {
    const WycheproofFile& param = GetParam();
    const digest::DigestAlgorithm* md = digest_of(param.algorithm);
    std::size_t valid = 0;
    std::size_t ran =
        orv_lc::test::for_each_wycheproof_test(param.file, [&](const auto& group, const auto& t) {
            // A file holds many vectors, so the trace adds the file name and the test id to each
            // failure.
            SCOPED_TRACE(::testing::Message() << param.file << " tcId " << t["tcId"].template get<int>());
            Bytes key = wycheproof_key(group, param.key_form);
            Bytes msg = orv_lc::test::from_hex(t["msg"].template get<std::string>());
            Bytes signature = orv_lc::test::from_hex(t["sig"].template get<std::string>());
            std::string result = t["result"].template get<std::string>();
            bool ok = param.algorithm->verify_sig(key, msg, signature).has_value();
            // For a file outside the algorithm's parameters the valid vectors are the telling
            // ones: the signature is correct, yet it must be refused. They are counted as valid
            // too, so the check after the loop applies here as well.
            if (param.valid_refused) {
                if (result == "valid") {
                    EXPECT_FALSE(ok);
                    ++valid;
                }
            } else if (result == "valid") {
                EXPECT_TRUE(ok);
                ++valid;
            } else if (result == "invalid") {
                EXPECT_FALSE(ok);
            }
            // Over the digest computed beforehand the answer is the same.
            if (md != nullptr) {
                // Hashing here and passing the digest in must give the answer that hashing inside
                // verify_sig gave, whether that was acceptance or refusal.
                auto d = digest::digest(*md, msg);
                EXPECT_EQ(param.algorithm->verify_digest_sig(key, d, signature).has_value(), ok);
            }
        });
    // Guards against an empty pass: ran shows that the file delivered tests, and valid that at
    // least one correct signature was among them. Without the second check, a file with no valid
    // vectors would prove little.
    EXPECT_GT(ran, 0u);
    EXPECT_GT(valid, 0u);
}

// The p1363 files carry r and s as two halves of fixed width and go with the FIXED algorithms; the
// others carry a DER SEQUENCE and go with the ASN1 ones. Both bare points and SubjectPublicKeyInfo
// keys occur in each group.
INSTANTIATE_TEST_SUITE_P(
    Ecdsa, VerifyWycheproof,
    ::testing::Values(
        WycheproofFile{"ecdsa_secp256r1_sha256_test.json", &sig::ECDSA_P256_SHA256_ASN1, KeyForm::EcPoint},
        WycheproofFile{"ecdsa_secp256r1_sha512_test.json", &sig::ECDSA_P256_SHA512_ASN1, KeyForm::Spki},
        WycheproofFile{"ecdsa_secp384r1_sha256_test.json", &sig::ECDSA_P384_SHA256_ASN1, KeyForm::EcPoint},
        WycheproofFile{"ecdsa_secp384r1_sha384_test.json", &sig::ECDSA_P384_SHA384_ASN1, KeyForm::Spki},
        WycheproofFile{"ecdsa_secp384r1_sha512_test.json", &sig::ECDSA_P384_SHA512_ASN1, KeyForm::EcPoint},
        WycheproofFile{"ecdsa_secp521r1_sha512_test.json", &sig::ECDSA_P521_SHA512_ASN1, KeyForm::Spki},
        WycheproofFile{"ecdsa_secp256r1_sha256_p1363_test.json", &sig::ECDSA_P256_SHA256_FIXED,
                       KeyForm::EcPoint},
        WycheproofFile{"ecdsa_secp256r1_sha512_p1363_test.json", &sig::ECDSA_P256_SHA512_FIXED,
                       KeyForm::EcPoint},
        WycheproofFile{"ecdsa_secp384r1_sha384_p1363_test.json", &sig::ECDSA_P384_SHA384_FIXED,
                       KeyForm::Spki},
        WycheproofFile{"ecdsa_secp384r1_sha512_p1363_test.json", &sig::ECDSA_P384_SHA512_FIXED,
                       KeyForm::EcPoint},
        WycheproofFile{"ecdsa_secp521r1_sha512_p1363_test.json", &sig::ECDSA_P521_SHA512_FIXED,
                       KeyForm::EcPoint}));

// Ed25519 has no separate digest algorithm, so digest_of returns null here and the vectors are
// checked over the message alone.
INSTANTIATE_TEST_SUITE_P(Ed25519, VerifyWycheproof,
                         ::testing::Values(WycheproofFile{"ed25519_test.json", &sig::ED25519,
                                                          KeyForm::Ed25519Raw}));

// One algorithm per digest covers moduli from 2048 to 8192 bits, so four key sizes share three
// algorithms. The key form alternates from entry to entry, which gives every size and every digest
// both a bare RSAPublicKey and a SubjectPublicKeyInfo.
INSTANTIATE_TEST_SUITE_P(RsaPkcs1, VerifyWycheproof,
                         ::testing::Values(WycheproofFile{"rsa_signature_2048_sha256_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA256, KeyForm::RsaAsn},
                                           WycheproofFile{"rsa_signature_2048_sha384_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA384, KeyForm::Spki},
                                           WycheproofFile{"rsa_signature_2048_sha512_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA512, KeyForm::RsaAsn},
                                           WycheproofFile{"rsa_signature_3072_sha256_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA256, KeyForm::Spki},
                                           WycheproofFile{"rsa_signature_3072_sha384_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA384, KeyForm::RsaAsn},
                                           WycheproofFile{"rsa_signature_3072_sha512_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA512, KeyForm::Spki},
                                           WycheproofFile{"rsa_signature_4096_sha256_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA256, KeyForm::RsaAsn},
                                           WycheproofFile{"rsa_signature_4096_sha384_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA384, KeyForm::Spki},
                                           WycheproofFile{"rsa_signature_4096_sha512_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA512, KeyForm::RsaAsn},
                                           WycheproofFile{"rsa_signature_8192_sha256_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA256, KeyForm::Spki},
                                           WycheproofFile{"rsa_signature_8192_sha384_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA384, KeyForm::RsaAsn},
                                           WycheproofFile{"rsa_signature_8192_sha512_test.json",
                                                          &sig::RSA_PKCS1_2048_8192_SHA512, KeyForm::Spki}));

// The last number in a file name is the salt length. 32, 48 and 64 equal the digest length in
// bytes, as the algorithms require. The final file has salt 0, so its entry sets valid_refused and
// its correct signatures must fail.
INSTANTIATE_TEST_SUITE_P(RsaPss, VerifyWycheproof,
                         ::testing::Values(WycheproofFile{"rsa_pss_2048_sha256_mgf1_32_test.json",
                                                          &sig::RSA_PSS_2048_8192_SHA256, KeyForm::RsaAsn},
                                           WycheproofFile{"rsa_pss_2048_sha384_mgf1_48_test.json",
                                                          &sig::RSA_PSS_2048_8192_SHA384, KeyForm::Spki},
                                           WycheproofFile{"rsa_pss_3072_sha256_mgf1_32_test.json",
                                                          &sig::RSA_PSS_2048_8192_SHA256, KeyForm::RsaAsn},
                                           WycheproofFile{"rsa_pss_4096_sha256_mgf1_32_test.json",
                                                          &sig::RSA_PSS_2048_8192_SHA256, KeyForm::Spki},
                                           WycheproofFile{"rsa_pss_4096_sha384_mgf1_48_test.json",
                                                          &sig::RSA_PSS_2048_8192_SHA384, KeyForm::RsaAsn},
                                           WycheproofFile{"rsa_pss_4096_sha512_mgf1_64_test.json",
                                                          &sig::RSA_PSS_2048_8192_SHA512, KeyForm::Spki},
                                           WycheproofFile{"rsa_pss_2048_sha256_mgf1_0_test.json",
                                                          &sig::RSA_PSS_2048_8192_SHA256, KeyForm::RsaAsn,
                                                          true}));

// ---- edge cases, signed by OpenSSL's default provider

EVP_PKEY* reference_key(const char* type, const char* param) {
    // Makes a new key that the caller must free. param is the modulus size in bits for RSA, the
    // curve name for EC and unused for other types. EVP_PKEY_Q_keygen is variadic and reads a
    // size_t for RSA, so the cast has to give exactly that type.
    if (std::string(type) == "RSA")
        return EVP_PKEY_Q_keygen(reference_context(), nullptr, "RSA", static_cast<size_t>(std::stoul(param)));
    if (std::string(type) == "EC") return EVP_PKEY_Q_keygen(reference_context(), nullptr, "EC", param);
    return EVP_PKEY_Q_keygen(reference_context(), nullptr, type);
}

// A signature over `msg`; `pss_salt` >= 0 switches RSA to PSS with that salt length.
Bytes reference_sign(EVP_PKEY* key, const char* md, std::span<const uint8_t> msg, int pss_salt = -1) {
    // One-shot signing through EVP_DigestSign serves all key types here, including Ed25519, which
    // has no update step. For Ed25519 md is null because the scheme does its own hashing.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // pctx is filled in by this call and belongs to ctx, so it can be adjusted afterwards but must
    // not be freed on its own.
    EXPECT_EQ(EVP_DigestSignInit_ex(ctx, &pctx, md, reference_context(), nullptr, key, nullptr), 1);
    // Padding and salt length must be set between the init and the signing. With the default of -1
    // nothing is changed, and a plain RSA key signs with PKCS1 padding.
    if (pss_salt >= 0) {
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_salt);
    }
    std::size_t len = 0;
    // A null output buffer asks for the largest possible length, which sizes the vector for the
    // real call.
    EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()), 1);
    Bytes out(len);
    EXPECT_EQ(EVP_DigestSign(ctx, out.data(), &len, msg.data(), msg.size()), 1);
    // The second call stores the actual length. A DER ECDSA signature varies with the size of r
    // and s and is often shorter than the maximum, so unused bytes at the end must be cut off or
    // they would count as trailing data.
    out.resize(len);
    EVP_MD_CTX_free(ctx);
    return out;
}

// Encodes the public half as a SubjectPublicKeyInfo, which names the key type beside the key
// itself. As in contents_of, libcrypto allocates the buffer and the vector takes a copy.
Bytes spki_of(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

// The BIT STRING contents of the SubjectPublicKeyInfo: the RSAPublicKey, the point, the raw key.
Bytes bare_key_of(EVP_PKEY* key) {
    // Goes through the SubjectPublicKeyInfo so that one path works for every key type.
    X509_PUBKEY* pub = nullptr;
    Bytes spki = spki_of(key);
    // d2i moves the pointer it is given past the bytes it has read, so it gets a separate
    // variable.
    const unsigned char* p = spki.data();
    pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    const unsigned char* bits = nullptr;
    int len = 0;
    // bits points into pub and is not a copy, so the bytes have to be taken out before pub is
    // freed.
    X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, pub);
    Bytes out(bits, bits + len);
    X509_PUBKEY_free(pub);
    return out;
}

// The point format is a setting on the key itself, so it is switched to compressed, read, and
// switched back. Without the last step a later spki_of or bare_key_of on the same key would also
// produce a compressed point.
Bytes compressed_point(EVP_PKEY* key) {
    std::size_t len = 0;
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed");
    // The call without a buffer reports the length. For P-256 that is 33 bytes: one tag byte and
    // the 32-byte x coordinate.
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &len);
    Bytes out(len);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &len);
    EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed");
    return out;
}

// Takes the numbers that record_number gives, so n must lie between 1 and verify::all.size();
// there is no check.
const verify::AlgorithmRecord* record(int n) { return verify::all[n - 1]; }

// Covers both sides of the lower limit, 2047 and 2048 bits, and shows that the encoding of a key
// does not change the answer, while padding, digest and salt length do.
TEST(VerifyEdges, RsaKeySizeBoundsAndKeyForms) {
    auto msg = bytes_of("key size bounds");
    EVP_PKEY* k2047 = reference_key("RSA", "2047");
    EVP_PKEY* k2048 = reference_key("RSA", "2048");
    ASSERT_NE(k2047, nullptr);
    ASSERT_NE(k2048, nullptr);
    Bytes s2047 = reference_sign(k2047, "SHA256", msg);
    Bytes s2048 = reference_sign(k2048, "SHA256", msg);
    Bytes pss2048 = reference_sign(k2048, "SHA256", msg, 32);
    // 2047 bits fails under every RSA record, as a bare key and as a SubjectPublicKeyInfo.
    for (int n = 11; n <= 19; ++n) {
        // s2047 is a correct PKCS1 signature with SHA-256. Records 14 and 17 accept just such a
        // signature from the 2048-bit key below, so under these two the refusal comes from the key
        // size.
        EXPECT_FALSE(record(n)->verify_signature(bare_key_of(k2047), msg, s2047)) << n;
        EXPECT_FALSE(record(n)->verify_signature(spki_of(k2047), msg, s2047)) << n;
    }
    // 2048 bits: the bare RSAPublicKey, the rsaEncryption SPKI and an id-RSASSA-PSS SPKI verify alike.
    EVP_PKEY_CTX* pss_gen = EVP_PKEY_CTX_new_from_name(reference_context(), "RSA-PSS", nullptr);
    EVP_PKEY* pss_key = nullptr;
    // A key generated under the name RSA-PSS is encoded with the id-RSASSA-PSS OID where a plain
    // RSA key has rsaEncryption, so it gives the third key form.
    ASSERT_EQ(EVP_PKEY_keygen_init(pss_gen), 1);
    EVP_PKEY_CTX_set_rsa_keygen_bits(pss_gen, 2048);
    ASSERT_EQ(EVP_PKEY_keygen(pss_gen, &pss_key), 1);
    EVP_PKEY_CTX_free(pss_gen);
    Bytes pss_key_sig = reference_sign(pss_key, "SHA256", msg, 32);
    const Bytes pss_spki = spki_of(pss_key);
    // Index 16 is the last byte of the algorithm OID: 4 bytes of outer header, 2 of inner header,
    // 2 of OID header and 8 OID bytes come before it. id-RSASSA-PSS ends in 0x0a and rsaEncryption
    // in 0x01, so this proves that the intended key type was made.
    ASSERT_EQ(pss_spki[4 + 2 + 8 + 2], 0x0a) << "not an id-RSASSA-PSS key: " << hex(pss_spki);
    for (const Bytes& key : {bare_key_of(k2048), spki_of(k2048)}) {
        EXPECT_TRUE(record(14)->verify_signature(key, msg, s2048));
        EXPECT_TRUE(record(17)->verify_signature(key, msg, s2048));
        EXPECT_TRUE(record(11)->verify_signature(key, msg, pss2048));
        // The refusals change one thing at a time: a PKCS1 signature under a PSS record, a PSS
        // signature under a PKCS1 record, and then the right padding with another digest.
        EXPECT_FALSE(record(11)->verify_signature(key, msg, s2048));
        EXPECT_FALSE(record(14)->verify_signature(key, msg, pss2048));
        EXPECT_FALSE(record(15)->verify_signature(key, msg, s2048));
    }
    EXPECT_TRUE(record(11)->verify_signature(pss_spki, msg, pss_key_sig));
    // The bare RSAPublicKey holds just modulus and exponent, so the PSS marking of the key is lost
    // and it verifies like any RSA key.
    EXPECT_TRUE(record(11)->verify_signature(bare_key_of(pss_key), msg, pss_key_sig));
    // A PSS signature with salt 20 is not a record's.
    EXPECT_FALSE(
        record(11)->verify_signature(bare_key_of(k2048), msg, reference_sign(k2048, "SHA256", msg, 20)));
    // Trailing bytes after an RSAPublicKey or garbage are refused.
    Bytes trailing = bare_key_of(k2048);
    // The RSAPublicKey in front of the extra byte is complete and would parse by itself, so the
    // refusal shows that the whole input has to be used up. The parser is also called directly
    // below to show that it is the one refusing.
    trailing.push_back(0);
    EXPECT_FALSE(record(14)->verify_signature(trailing, msg, s2048));
    EXPECT_FALSE(record(14)->verify_signature(bytes_of("not a key"), msg, s2048));
    EXPECT_FALSE(sig::parse_rsa_public_key(trailing));
    EVP_PKEY_free(pss_key);
    EVP_PKEY_free(k2047);
    EVP_PKEY_free(k2048);
}

TEST(VerifyEdges, EcKeyFormsAndCurves) {
    auto msg = bytes_of("ec key forms");
    EVP_PKEY* p256 = reference_key("EC", "P-256");
    Bytes signature = reference_sign(p256, "SHA256", msg);
    // Uncompressed form: the tag byte 0x04 and two coordinates of 32 bytes, 65 in all.
    Bytes point = bare_key_of(p256);
    ASSERT_EQ(point.size(), 65u);
    EXPECT_TRUE(record(1)->verify_signature(point, msg, signature));
    EXPECT_TRUE(record(1)->verify_signature(compressed_point(p256), msg, signature));
    // The SPKI passes the first-byte check only through the verification algorithm itself.
    EXPECT_TRUE(sig::ECDSA_P256_SHA256_ASN1.verify_sig(spki_of(p256), msg, signature));
    // Refused before parsing: empty, or a first byte outside 02/03/04.
    Bytes wrong_tag = point;
    // The tag alone changes and the coordinates stay valid, so the refusal is due to the first
    // byte.
    wrong_tag[0] = 0x05;
    EXPECT_FALSE(record(1)->verify_signature({}, msg, signature));
    EXPECT_FALSE(record(1)->verify_signature(wrong_tag, msg, signature));
    // A P-256 key under a P-384 record, and the wrong digest.
    EXPECT_FALSE(record(4)->verify_signature(point, msg, signature));
    // Here the SubjectPublicKeyInfo itself names P-256, so the curve is known to be wrong before
    // the signature matters. Record 2 on the next line accepts the key but expects another digest.
    EXPECT_FALSE(sig::ECDSA_P384_SHA256_ASN1.verify_sig(spki_of(p256), msg, signature));
    EXPECT_FALSE(record(2)->verify_signature(point, msg, signature));
    // A secp256k1 key has no record, and the parser for P-256 refuses it.
    EVP_PKEY* k1 = reference_key("EC", "secp256k1");
    // A secp256k1 point is also 65 bytes long with the same tag, so its length cannot give it
    // away. The SubjectPublicKeyInfo does name the curve, and for that form the exact error is
    // checked too.
    EXPECT_FALSE(sig::parse_ec_public_key(bare_key_of(k1), 415));
    EXPECT_EQ(sig::parse_ec_public_key(spki_of(k1), 415).error(), orv_lc_rs::KeyError::wrong_algorithm());
    // A point off the curve.
    Bytes off = point;
    // Byte 64 is the last of y. Flipping its lowest bit keeps the length, the tag and x, but the
    // pair no longer satisfies the curve equation.
    off[64] ^= 1;
    EXPECT_FALSE(record(1)->verify_signature(off, msg, signature));
    EVP_PKEY_free(k1);
    EVP_PKEY_free(p256);
}

TEST(VerifyEdges, FixedSignatureLengthsAndConversion) {
    // r = 1, s = 2 in 32 bytes each.
    Bytes fixed(64, 0);
    // Both halves are big-endian, so the lowest byte of r is at index 31 and that of s at 63.
    fixed[31] = 1;
    fixed[63] = 2;
    auto der = sig::ecdsa_fixed_to_der(fixed, 32);
    ASSERT_TRUE(der);
    // The padding zeros disappear in DER: 30 06 opens a SEQUENCE of six bytes, then 02 01 01 is r
    // = 1 and 02 01 02 is s = 2.
    EXPECT_EQ(hex(*der), "3006020101020102");
    // With a width of 32 the input must be exactly 64 bytes. The cases are empty, one short, one
    // over and twice the length.
    for (std::size_t len : {0u, 63u, 65u, 128u}) {
        EXPECT_FALSE(sig::ecdsa_fixed_to_der(Bytes(len, 1), 32)) << len;
    }
    auto msg = bytes_of("fixed form");
    EVP_PKEY* p384 = reference_key("EC", "P-384");
    Bytes asn1 = reference_sign(p384, "SHA384", msg);
    ECDSA_SIG* parsed = nullptr;
    const unsigned char* p = asn1.data();
    parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(asn1.size()));
    // P-384 needs 48 bytes for each number, so the fixed form has 96.
    Bytes as_fixed(96);
    // BN_bn2binpad fills with zeros on the left up to the full width. r or s can have leading zero
    // bytes, and without the padding such a value would be shorter and its bytes would land in the
    // wrong places. Both numbers belong to parsed, which is therefore freed afterwards.
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), as_fixed.data(), 48);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), as_fixed.data() + 48, 48);
    ECDSA_SIG_free(parsed);
    Bytes key = bare_key_of(p384);
    EXPECT_TRUE(sig::ECDSA_P384_SHA384_FIXED.verify_sig(key, msg, as_fixed));
    // The same r and s in DER must not pass as the fixed form, nor may the fixed form with one
    // byte added.
    EXPECT_FALSE(sig::ECDSA_P384_SHA384_FIXED.verify_sig(key, msg, asn1));
    as_fixed.push_back(0);
    EXPECT_FALSE(sig::ECDSA_P384_SHA384_FIXED.verify_sig(key, msg, as_fixed));
    EVP_PKEY_free(p384);
}

TEST(VerifyEdges, Ed25519RawAndSpkiAndDigestPaths) {
    auto msg = bytes_of("ed25519 message");
    EVP_PKEY* ed = reference_key("ED25519", nullptr);
    Bytes signature = reference_sign(ed, nullptr, msg);
    Bytes raw = bare_key_of(ed);
    Bytes spki = spki_of(ed);
    // The SubjectPublicKeyInfo puts 12 bytes before the 32 of the raw key: a 2-byte outer header,
    // 7 for the algorithm and 3 for the BIT STRING header with its count of unused bits.
    ASSERT_EQ(raw.size(), 32u);
    ASSERT_EQ(spki.size(), 44u);
    EXPECT_TRUE(record(10)->verify_signature(raw, msg, signature));
    EXPECT_TRUE(record(10)->verify_signature(spki, msg, signature));
    // One byte short of the 32 that a raw key needs.
    EXPECT_FALSE(record(10)->verify_signature(Bytes(raw.begin(), raw.end() - 1), msg, signature));
    EXPECT_FALSE(record(10)->verify_signature(raw, bytes_of("other message"), signature));
    // Ed25519 signs the message: a digest never verifies.
    EXPECT_FALSE(sig::ED25519.verify_digest_sig(raw, digest::digest(digest::SHA512, msg), signature));
    // An X25519 SubjectPublicKeyInfo is not an Ed25519 key.
    EVP_PKEY* x = reference_key("X25519", nullptr);
    // An X25519 SubjectPublicKeyInfo has the same 44 bytes of layout and a 32-byte key, and just
    // its OID differs. The parser therefore has to look at the algorithm and not at the length
    // alone.
    EXPECT_FALSE(sig::parse_ed25519_public_key(spki_of(x)));
    EVP_PKEY_free(x);
    EVP_PKEY_free(ed);
}

// Key, message and signature are good in both halves of the test, so the digest algorithm is the
// one thing that can turn acceptance into refusal.
TEST(VerifyEdges, DigestOfAnotherAlgorithmIsRefused) {
    auto msg = bytes_of("digest mismatch");
    EVP_PKEY* p256 = reference_key("EC", "P-256");
    Bytes signature = reference_sign(p256, "SHA256", msg);
    Bytes key = bare_key_of(p256);
    EXPECT_TRUE(
        sig::ECDSA_P256_SHA256_ASN1.verify_digest_sig(key, digest::digest(digest::SHA256, msg), signature));
    EXPECT_FALSE(
        sig::ECDSA_P256_SHA256_ASN1.verify_digest_sig(key, digest::digest(digest::SHA384, msg), signature));
    // The RSA key is borrowed from rsa_identity() and is not freed here, unlike p256, which this
    // test made itself.
    EVP_PKEY* rsa = orv_lc_rs::testing::rsa_identity().key;
    Bytes rsa_sig = reference_sign(rsa, "SHA384", msg);
    Bytes rsa_key = bare_key_of(rsa);
    EXPECT_TRUE(sig::RSA_PKCS1_2048_8192_SHA384.verify_digest_sig(
        rsa_key, digest::digest(digest::SHA384, msg), rsa_sig));
    // The RSA case goes the other way in size: the refused digest is longer than the expected one
    // here too, 64 bytes against 48, as SHA-384 was against SHA-256 above.
    EXPECT_FALSE(sig::RSA_PKCS1_2048_8192_SHA384.verify_digest_sig(
        rsa_key, digest::digest(digest::SHA512, msg), rsa_sig));
    EVP_PKEY_free(p256);
}

}  // namespace
