/*
 * Pairs the algorithm identifiers carried in certificates with the routines that check signatures
 * made under them. Constant DER bytes back the identifier spans, the spans fill one table of
 * records, and two indexes point back into that table: a flat list searched by key and signature
 * identifier, and a list searched by TLS signature scheme. A caller takes records from either
 * lookup and asks one to verify, which screens EC key encodings before handing over to the
 * underlying algorithm. The tables have static storage, so the records handed out live as long as
 * the program.
 */
#include "orv_lc_rs/tls_provider/verify.hpp"

#include <algorithm>

#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::tls_provider::verify {

namespace {

namespace sig = orv_lc_rs::signature;

// OID 1.2.840.10045.2.1 (id-ecPublicKey) and the three named curves.
constexpr uint8_t kEcP256[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                               0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
constexpr uint8_t kEcP384[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02,
                               0x01, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kEcP521[] = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02,
                               0x01, 0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23};
// ecdsa-with-SHA256/384/512, no parameters.
constexpr uint8_t kEcdsaSha256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
constexpr uint8_t kEcdsaSha384[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};
constexpr uint8_t kEcdsaSha512[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x04};
// id-Ed25519, both key and signature identifier.
constexpr uint8_t kEd25519[] = {0x06, 0x03, 0x2b, 0x65, 0x70};
// rsaEncryption, NULL.
constexpr uint8_t kRsaEncryption[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                      0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};

// id-RSASSA-PSS with RSASSA-PSS-params: hash [0] and MGF1 [1] over the same digest (each with
// explicit NULL parameters), salt length [2] equal to the digest length, no trailer field.
#define ORV_PSS_ID(hash_last, salt)                                                                         \
    {                                                                                                       \
        0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a, 0x30, 0x34, 0xa0, 0x0f, 0x30,     \
            0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, hash_last, 0x05, 0x00, 0xa1,  \
            0x1c, 0x30, 0x1a, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08, 0x30, 0x0d, \
            0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, hash_last, 0x05, 0x00, 0xa2, 0x03,  \
            0x02, 0x01, salt                                                                                \
    }
// The macro's fixed DER lengths hold only while the salt fits one INTEGER byte below 0x80, as 32,
// 48 and 64 do. The parameter SEQUENCE length 0x34 is 52: 17 bytes for [0], 30 for [1] and 5 for
// [2]. One hash_last argument fills both digest slots, so the message hash and the MGF1 hash
// cannot differ.
constexpr uint8_t kRsaPssSha256[] = ORV_PSS_ID(0x01, 32);
constexpr uint8_t kRsaPssSha384[] = ORV_PSS_ID(0x02, 48);
constexpr uint8_t kRsaPssSha512[] = ORV_PSS_ID(0x03, 64);
#undef ORV_PSS_ID

// sha{256,384,512}WithRSAEncryption with NULL parameters, and the same OIDs alone.
constexpr uint8_t kRsaPkcs1Sha256[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                       0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
constexpr uint8_t kRsaPkcs1Sha384[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                       0x0d, 0x01, 0x01, 0x0c, 0x05, 0x00};
constexpr uint8_t kRsaPkcs1Sha512[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                       0x0d, 0x01, 0x01, 0x0d, 0x05, 0x00};

}  // namespace

namespace alg_id {
// These spans start at the OID tag 0x06: the outer SEQUENCE header of an AlgorithmIdentifier is
// not part of them, so whatever is compared with them must have it stripped too. They only view
// the arrays above.
const std::span<const uint8_t> ECDSA_P256{kEcP256};
const std::span<const uint8_t> ECDSA_P384{kEcP384};
const std::span<const uint8_t> ECDSA_P521{kEcP521};
const std::span<const uint8_t> ECDSA_SHA256{kEcdsaSha256};
const std::span<const uint8_t> ECDSA_SHA384{kEcdsaSha384};
const std::span<const uint8_t> ECDSA_SHA512{kEcdsaSha512};
const std::span<const uint8_t> ED25519{kEd25519};
const std::span<const uint8_t> RSA_ENCRYPTION{kRsaEncryption};
const std::span<const uint8_t> RSA_PSS_SHA256{kRsaPssSha256};
const std::span<const uint8_t> RSA_PSS_SHA384{kRsaPssSha384};
const std::span<const uint8_t> RSA_PSS_SHA512{kRsaPssSha512};
const std::span<const uint8_t> RSA_PKCS1_SHA256{kRsaPkcs1Sha256};
const std::span<const uint8_t> RSA_PKCS1_SHA384{kRsaPkcs1Sha384};
const std::span<const uint8_t> RSA_PKCS1_SHA512{kRsaPkcs1Sha512};
// The first 11 bytes are the OID alone: tag, length and 9 content bytes. That cuts the trailing 05
// 00 (NULL) from the 13-byte form, for certificates that leave the parameters out.
const std::span<const uint8_t> RSA_PKCS1_SHA256_ABSENT_PARAMS{kRsaPkcs1Sha256, 11};
const std::span<const uint8_t> RSA_PKCS1_SHA384_ABSENT_PARAMS{kRsaPkcs1Sha384, 11};
const std::span<const uint8_t> RSA_PKCS1_SHA512_ABSENT_PARAMS{kRsaPkcs1Sha512, 11};
}  // namespace alg_id

namespace {

using namespace alg_id;

// Position matters here: rec(n) and the tables below refer to records by number, so a record
// inserted anywhere but at the end shifts every later number. ECDSA lists all nine pairings of
// curve and hash because a certificate may be signed with a hash that does not match the curve.
// The last three records reuse the verifiers of records 14 to 16 and differ only in the signature
// identifier.
const AlgorithmRecord kRecords[] = {
    {ECDSA_P256, ECDSA_SHA256, sig::ECDSA_P256_SHA256_ASN1, true},
    {ECDSA_P256, ECDSA_SHA384, sig::ECDSA_P256_SHA384_ASN1, true},
    {ECDSA_P256, ECDSA_SHA512, sig::ECDSA_P256_SHA512_ASN1, true},
    {ECDSA_P384, ECDSA_SHA256, sig::ECDSA_P384_SHA256_ASN1, true},
    {ECDSA_P384, ECDSA_SHA384, sig::ECDSA_P384_SHA384_ASN1, true},
    {ECDSA_P384, ECDSA_SHA512, sig::ECDSA_P384_SHA512_ASN1, true},
    {ECDSA_P521, ECDSA_SHA256, sig::ECDSA_P521_SHA256_ASN1, true},
    {ECDSA_P521, ECDSA_SHA384, sig::ECDSA_P521_SHA384_ASN1, true},
    {ECDSA_P521, ECDSA_SHA512, sig::ECDSA_P521_SHA512_ASN1, true},
    {alg_id::ED25519, alg_id::ED25519, sig::ED25519, true},
    {RSA_ENCRYPTION, alg_id::RSA_PSS_SHA256, sig::RSA_PSS_2048_8192_SHA256, true},
    {RSA_ENCRYPTION, alg_id::RSA_PSS_SHA384, sig::RSA_PSS_2048_8192_SHA384, true},
    {RSA_ENCRYPTION, alg_id::RSA_PSS_SHA512, sig::RSA_PSS_2048_8192_SHA512, true},
    {RSA_ENCRYPTION, RSA_PKCS1_SHA256, sig::RSA_PKCS1_2048_8192_SHA256, true},
    {RSA_ENCRYPTION, RSA_PKCS1_SHA384, sig::RSA_PKCS1_2048_8192_SHA384, true},
    {RSA_ENCRYPTION, RSA_PKCS1_SHA512, sig::RSA_PKCS1_2048_8192_SHA512, true},
    {RSA_ENCRYPTION, RSA_PKCS1_SHA256_ABSENT_PARAMS, sig::RSA_PKCS1_2048_8192_SHA256, true},
    {RSA_ENCRYPTION, RSA_PKCS1_SHA384_ABSENT_PARAMS, sig::RSA_PKCS1_2048_8192_SHA384, true},
    {RSA_ENCRYPTION, RSA_PKCS1_SHA512_ABSENT_PARAMS, sig::RSA_PKCS1_2048_8192_SHA512, true},
};

// Record n of the provider's numbering (from 1).
constexpr const AlgorithmRecord* rec(int n) { return &kRecords[n - 1]; }

// For each ECDSA scheme the record whose curve matches the scheme's name comes first, here rec(5)
// for P-384 with SHA-384, followed by the other curves with the same hash. TLS 1.3 binds the
// scheme to the curve, so only the first entry fits it; TLS 1.2 does not, so the rest fit there.
const AlgorithmRecord* const kEcdsaP384Sha384[] = {rec(5), rec(2), rec(8)};
const AlgorithmRecord* const kEcdsaP256Sha256[] = {rec(1), rec(4), rec(7)};
const AlgorithmRecord* const kEcdsaP521Sha512[] = {rec(9), rec(6), rec(3)};
const AlgorithmRecord* const kEd25519Records[] = {rec(10)};
const AlgorithmRecord* const kPssSha512[] = {rec(13)};
const AlgorithmRecord* const kPssSha384[] = {rec(12)};
const AlgorithmRecord* const kPssSha256[] = {rec(11)};
// The PKCS#1 lists name only the records with NULL parameters. Records 17 to 19 would add nothing
// to a lookup by scheme, as their verifiers are the same; they are reached through `all`.
const AlgorithmRecord* const kPkcs1Sha512[] = {rec(16)};
const AlgorithmRecord* const kPkcs1Sha384[] = {rec(15)};
const AlgorithmRecord* const kPkcs1Sha256[] = {rec(14)};

// Compares the whole identifier, curve OID included, so an EC key on a curve other than these
// three is not recognised.
bool is_ec_key_id(std::span<const uint8_t> id) {
    auto same = [&](std::span<const uint8_t> other) { return std::ranges::equal(id, other); };
    return same(ECDSA_P256) || same(ECDSA_P384) || same(ECDSA_P521);
}

}  // namespace

// The size must equal the number of records listed: with fewer initialisers the array would end in
// null pointers, which find_record dereferences.
const std::array<const AlgorithmRecord*, 19> all = {
    rec(1),  rec(2),  rec(3),  rec(4),  rec(5),  rec(6),  rec(7),  rec(8),  rec(9),  rec(10),
    rec(11), rec(12), rec(13), rec(14), rec(15), rec(16), rec(17), rec(18), rec(19),
};

const std::array<SchemeAlgorithms, 10> mapping = {{
    {scheme::ECDSA_NISTP384_SHA384, kEcdsaP384Sha384},
    {scheme::ECDSA_NISTP256_SHA256, kEcdsaP256Sha256},
    {scheme::ECDSA_NISTP521_SHA512, kEcdsaP521Sha512},
    {scheme::ED25519, kEd25519Records},
    {scheme::RSA_PSS_SHA512, kPssSha512},
    {scheme::RSA_PSS_SHA384, kPssSha384},
    {scheme::RSA_PSS_SHA256, kPssSha256},
    {scheme::RSA_PKCS1_SHA512, kPkcs1Sha512},
    {scheme::RSA_PKCS1_SHA384, kPkcs1Sha384},
    {scheme::RSA_PKCS1_SHA256, kPkcs1Sha256},
}};

// Prints the verification algorithm alone; the two identifiers do not appear, so records 14 and 17
// print alike.
void AlgorithmRecord::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("AlgorithmRecord")
        .field_with("verification_alg", [&](auto& g) { verification_alg_->debug_fmt(g); })
        .finish();
}

// Takes the bare public key, not a SubjectPublicKeyInfo: for EC keys the first byte must be the
// point format. A refused key encoding and a failed check both give InvalidSignature, so the
// caller cannot tell them apart.
std::expected<void, InvalidSignature> AlgorithmRecord::verify_signature(
    std::span<const uint8_t> public_key, std::span<const uint8_t> message,
    std::span<const uint8_t> signature) const {
    // Only compressed (0x02, 0x03) and uncompressed (0x04) points go on; a hybrid point starting
    // with 0x06, for instance, is refused here. The empty test must come first, since
    // public_key[0] is read after it. RSA and Ed25519 keys skip this check.
    if (is_ec_key_id(*public_key_alg_id_) &&
        (public_key.empty() || (public_key[0] != 0x02 && public_key[0] != 0x03 && public_key[0] != 0x04)))
        return std::unexpected(InvalidSignature{});
    if (!verification_alg_->verify_sig(public_key, message, signature))
        return std::unexpected(InvalidSignature{});
    return {};
}

// Both the record's own flag and the validated state of the library are needed; either one alone
// gives false.
bool AlgorithmRecord::fips() const { return fips_submission_ && is_validated(); }

// An unknown scheme gives an empty span rather than an error, so the caller must treat "no
// algorithms" as unsupported.
std::span<const AlgorithmRecord* const> algorithms_for(SignatureScheme code) {
    for (const SchemeAlgorithms& entry : mapping) {
        if (entry.scheme == code) return entry.algorithms;
    }
    return {};
}

// Matches both identifiers byte for byte, length included, so the 13-byte and 11-byte forms of one
// RSA OID find different records. No two records share a pair, so the search order does not affect
// the result. Returns null when the pair is not in the table.
const AlgorithmRecord* find_record(std::span<const uint8_t> public_key_alg_id,
                                   std::span<const uint8_t> signature_alg_id) {
    for (const AlgorithmRecord* record : all) {
        if (std::ranges::equal(record->public_key_alg_id(), public_key_alg_id) &&
            std::ranges::equal(record->signature_alg_id(), signature_alg_id))
            return record;
    }
    return nullptr;
}

}  // namespace orv_lc_rs::tls_provider::verify
