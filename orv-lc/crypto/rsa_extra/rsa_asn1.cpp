// DER forms of RSA keys (RSAPublicKey, RSAPrivateKey) and of the RSASSA-PSS parameters, and the
// RSA and RSA-PSS key-encoding slots built on them.
#include <initializer_list>
#include <iterator>
#include <cstring>

#include "fipsmodule/rsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// Stores the new number in *out before parsing, so a failed parse still leaves it there, and the
// readers drop it by releasing the whole key. *out must be null on entry, otherwise the earlier
// number would be lost.
int rsa_parse_integer(CBS_VIEW* cbs, BN_VALUE** out) {
  ORV_LC_ASSERT(*out == nullptr);
  *out = bn_allocate();
  return *out != nullptr && bn_parse_der_integer(cbs, *out);
}

// A null number stands for a component the key does not have. It is reported as kValueMissing, not
// written as zero.
int rsa_marshal_integer(CBB* cbb, const BN_VALUE* bn) {
  if (bn == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kValueMissing);
    return 0;
  }
  return bn_marshal_der_integer(cbb, bn);
}

// The array has a fixed nine bytes and shorter OIDs are zero-filled, so oid_len decides how many
// of them count.
struct RsaPssOidRow {
  int32_t nid;
  uint8_t oid[9];
  uint8_t oid_len;
};

// Each NID here needs a case in rsa_pss_md_for_nid; without one, parameters would parse but then
// fail in rsa_pss_params_get.
constexpr RsaPssOidRow kRsaPssDigestOids[] = {
    {64, {0x2b, 0x0e, 0x03, 0x02, 0x1a}, 5},
    {675, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04}, 9},
    {672, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, 9},
    {673, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, 9},
    {674, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, 9},
};
// Kept apart from the digest rows so that a digest OID is not accepted as a mask function, or the
// reverse.
constexpr RsaPssOidRow kRsaPssMgfOids[] = {
    {911, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x08}, 9},
};

// The caller owns the result, which is null if the allocation failed.
RSA_PSS_NID* rsa_pss_nid_new(int32_t nid) {
  auto* r = static_cast<RSA_PSS_NID*>(mem_alloc(sizeof(RSA_PSS_NID)));
  if (r != nullptr) r->nid = nid;
  return r;
}

// The two nested records go first because their pointers are stored in mgf itself.
void rsa_pss_mgf_free(RSA_PSS_MGF* mgf) {
  if (mgf == nullptr) return;
  mem_free(mgf->mgf);
  mem_free(mgf->digest);
  mem_free(mgf);
}

// On a match, *out receives a newly allocated record that the caller must free. A failed
// allocation also returns 0, but without the unknown-algorithm error.
int rsa_pss_digest_from_oid(CBS_VIEW* oid, const RsaPssOidRow* table, size_t rows,
                            RSA_PSS_NID** out) {
  for (size_t i = 0; i < rows; i++) {
    // The length is compared first, so memcmp stays within the input and an OID that merely begins
    // with a row's bytes does not match.
    if (cbs_remaining(oid) == table[i].oid_len &&
        std::memcmp(cbs_cursor(oid), table[i].oid, table[i].oid_len) == 0) {
      *out = rsa_pss_nid_new(table[i].nid);
      return *out != nullptr;
    }
  }
  RSA_PUT_ERROR(rsa_reason::kModulusTooLarge);  // (4, 128): unknown algorithm
  return 0;
}

// AlgorithmIdentifier: OID, optional NULL, nothing else.
int rsa_pss_read_algorithm(CBS_VIEW* cbs, RSA_PSS_NID** out) {
  CBS_VIEW alg, oid, null_value;
  // Takes just the SEQUENCE from cbs; whatever follows it is left for the caller to check.
  if (!cbs_get_asn1(cbs, &alg, ORV_LC_ASN1_SEQUENCE) ||
      !cbs_get_asn1(&alg, &oid, ORV_LC_ASN1_OBJECT)) {
    return 0;
  }
  // Absent parameters and an empty NULL (05 00) are both accepted. A NULL with content, another
  // type, or bytes after the NULL are refused.
  if (cbs_remaining(&alg) != 0 && (!cbs_get_asn1(&alg, &null_value, ORV_LC_ASN1_NULL) ||
                                   cbs_remaining(&null_value) != 0 || cbs_remaining(&alg) != 0)) {
    return 0;
  }
  return rsa_pss_digest_from_oid(&oid, kRsaPssDigestOids, std::size(kRsaPssDigestOids), out);
}

// The null result for other NIDs is how rsa_pss_params_get recognises a digest it cannot use.
const EVP_MD* rsa_pss_md_for_nid(int nid) {
  switch (nid) {
    case 64:
      return digest_sha1();
    case 672:
      return digest_sha256();
    case 673:
      return digest_sha384();
    case 674:
      return digest_sha512();
    case 675:
      return digest_sha224();
    default:
      return nullptr;
  }
}

// Tags 0 to 3 wrap the hash, mask function, salt length and trailer in that order. Each is an
// outer wrapper, so the parser opens it first and then reads the value inside.
constexpr uint32_t kRsaPssTag0 = ORV_LC_ASN1_CONTEXT_SPECIFIC | ORV_LC_ASN1_CONSTRUCTED | 0;
constexpr uint32_t kRsaPssTag1 = ORV_LC_ASN1_CONTEXT_SPECIFIC | ORV_LC_ASN1_CONSTRUCTED | 1;
constexpr uint32_t kRsaPssTag2 = ORV_LC_ASN1_CONTEXT_SPECIFIC | ORV_LC_ASN1_CONSTRUCTED | 2;
constexpr uint32_t kRsaPssTag3 = ORV_LC_ASN1_CONTEXT_SPECIFIC | ORV_LC_ASN1_CONSTRUCTED | 3;

// ---- key-encoding slots ------------------------------------------------------------------------

RSA* rsa_codec_key(const EVP_PKEY* key) { return static_cast<RSA*>(key->key); }

// Shared by the four decode slots: is_private picks the key structure and pss decides whether
// params is read at all. The key object is assigned last, once parameters and key have both been
// decoded.
int rsa_codec_decode_common(EVP_PKEY* key, CBS_VIEW* params, CBS_VIEW* key_bits, bool is_private,
                            bool pss) {
  RSA_PSS_PARAMS* pss_params = nullptr;
  // Parameters come before the key, so a failure here has no RSA object to release. Empty
  // parameters succeed and leave pss_params null.
  if (pss && !rsa_pss_params_parse(params, &pss_params)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    return 0;
  }
  RSA* rsa = is_private ? rsa_private_key_read(key_bits) : rsa_public_key_read(key_bits);
  // A well-formed key followed by extra bytes is also refused. pss_params is not yet attached to
  // the key, so it has to be freed separately here.
  if (rsa == nullptr || cbs_remaining(key_bits) != 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    rsa_key_release(rsa);
    rsa_pss_params_free(pss_params);
    return 0;
  }
  // The RSA object carries the parameters from here on, which is why the failure path below
  // releases only rsa.
  rsa->pss_params = pss_params;
  if (!evp_pkey_assign_by_type(key, pss ? kEvpPkeyRsaPss : kEvpPkeyRsa, rsa)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    rsa_key_release(rsa);
    return 0;
  }
  return 1;
}

}  // namespace

int rsa_codec_decode_public(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* key_bits) {
  return rsa_codec_decode_common(key, params, key_bits, false, false);
}

// Writes SEQUENCE { SEQUENCE { OID, NULL }, BIT STRING }, with the RSAPublicKey inside the bit
// string. The zero byte ahead of the key is the bit string's count of unused bits, zero because
// the key fills whole bytes. The first step that fails stops the chain, so out may hold a partial
// encoding when 0 is returned.
int rsa_codec_encode_public(CBB* out, const EVP_PKEY* key) {
  static const uint8_t kOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  CBB spki, algorithm, oid, null_value, key_bits;
  if (!cbb_add_child(out, &spki, ORV_LC_ASN1_SEQUENCE) ||
      !cbb_add_child(&spki, &algorithm, ORV_LC_ASN1_SEQUENCE) ||
      !cbb_add_child(&algorithm, &oid, ORV_LC_ASN1_OBJECT) ||
      !cbb_append_bytes(&oid, kOid, sizeof(kOid)) ||
      !cbb_add_child(&algorithm, &null_value, ORV_LC_ASN1_NULL) ||
      !cbb_add_child(&spki, &key_bits, ORV_LC_ASN1_BITSTRING) || !cbb_append_byte(&key_bits, 0) ||
      !rsa_public_key_write(&key_bits, rsa_codec_key(key)) || !cbb_flush(out)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kEncodeError);
    return 0;
  }
  return 1;
}

// Returns 1 for equal keys, the opposite sense of BN_cmp, where 0 means equal. Private components
// and PSS parameters play no part in the result.
int rsa_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  const RSA* x = rsa_codec_key(a);
  const RSA* y = rsa_codec_key(b);
  return ORV_LC_SYMBOL(BN_cmp)(x->n, y->n) == 0 && ORV_LC_SYMBOL(BN_cmp)(x->e, y->e) == 0 ? 1 : 0;
}

int rsa_codec_decode_private(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* private_key,
                             CBS_VIEW* public_key) {
  CBS_VIEW null_value;
  // The algorithm parameters must be exactly one empty NULL, and a separately supplied public key
  // is refused. This consumes params, which the common decoder does not read when pss is false.
  if (public_key != nullptr || !cbs_get_asn1(params, &null_value, ORV_LC_ASN1_NULL) ||
      cbs_remaining(&null_value) != 0 || cbs_remaining(params) != 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    return 0;
  }
  return rsa_codec_decode_common(key, params, private_key, true, false);
}

// Writes version 0, the algorithm identifier and an OCTET STRING holding the RSAPrivateKey. Unlike
// the bit string in the public form, an octet string needs no leading count byte.
int rsa_codec_encode_private(CBB* out, const EVP_PKEY* key) {
  static const uint8_t kOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  CBB info, algorithm, oid, null_value, private_key;
  if (!cbb_add_child(out, &info, ORV_LC_ASN1_SEQUENCE) || !cbb_add_asn1_integer(&info, 0) ||
      !cbb_add_child(&info, &algorithm, ORV_LC_ASN1_SEQUENCE) ||
      !cbb_add_child(&algorithm, &oid, ORV_LC_ASN1_OBJECT) ||
      !cbb_append_bytes(&oid, kOid, sizeof(kOid)) ||
      !cbb_add_child(&algorithm, &null_value, ORV_LC_ASN1_NULL) ||
      !cbb_add_child(&info, &private_key, ORV_LC_ASN1_OCTETSTRING) ||
      !rsa_private_key_write(&private_key, rsa_codec_key(key)) || !cbb_flush(out)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kEncodeError);
    return 0;
  }
  return 1;
}

int rsa_codec_is_opaque(const EVP_PKEY* key) { return rsa_is_opaque(rsa_codec_key(key)); }

// The modulus length in bytes bounds the output of one RSA operation: 256 for a 2048-bit key.
int rsa_codec_max_output_size(const EVP_PKEY* key) {
  return static_cast<int>(ORV_LC_SYMBOL(RSA_size)(rsa_codec_key(key)));
}

int rsa_codec_bits(const EVP_PKEY* key) {
  return static_cast<int>(rsa_modulus_bits(rsa_codec_key(key)));
}

// The pointer is cleared so that the EVP_PKEY does not keep referring to a released key.
void rsa_codec_free_key(EVP_PKEY* key) {
  rsa_key_release(rsa_codec_key(key));
  key->key = nullptr;
}

int rsa_pss_codec_decode_public(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* key_bits) {
  return rsa_codec_decode_common(key, params, key_bits, false, true);
}

// Here params is a PSS parameter SEQUENCE or empty, so the NULL that rsa_codec_decode_private
// demands would be refused by the PSS parser.
int rsa_pss_codec_decode_private(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* private_key,
                                 CBS_VIEW*) {
  return rsa_codec_decode_common(key, params, private_key, true, true);
}

// ---- DER -----------------------------------------------------------------------------------------

RSA* rsa_public_key_read(CBS_VIEW* cbs) {
  RSA* key = rsa_key_create_default();
  if (key == nullptr) return nullptr;
  CBS_VIEW child;
  // The modulus comes before the exponent in the encoding, so the order of these reads matters.
  // Bytes left inside the SEQUENCE are an error, while bytes after it stay in cbs for the caller
  // to judge.
  if (!cbs_get_asn1(cbs, &child, ORV_LC_ASN1_SEQUENCE) || !rsa_parse_integer(&child, &key->n) ||
      !rsa_parse_integer(&child, &key->e) || cbs_remaining(&child) != 0) {
    RSA_PUT_ERROR(rsa_reason::kBadEncoding);
    rsa_key_release(key);
    return nullptr;
  }
  // Parsing proves only that the encoding is well formed; this checks the numbers themselves
  // before the key is handed out.
  if (!rsa_key_consistency_check(key)) {
    RSA_PUT_ERROR(rsa_reason::kBadRsaParameters);
    rsa_key_release(key);
    return nullptr;
  }
  return key;
}

// Wraps rsa_public_key_read for a complete buffer, adding the requirement that the key uses up all
// len bytes.
RSA* rsa_public_key_from_der(const uint8_t* der, size_t len) {
  CBS_VIEW cbs;
  cbs_init_span(&cbs, der, len);
  RSA* key = rsa_public_key_read(&cbs);
  if (key == nullptr || cbs_remaining(&cbs) != 0) {
    RSA_PUT_ERROR(rsa_reason::kBadEncoding);
    rsa_key_release(key);
    return nullptr;
  }
  return key;
}

// Appends to the caller's builder, which lets the same code serve as a stand-alone key and as the
// content of the bit string in rsa_codec_encode_public.
int rsa_public_key_write(CBB* cbb, const RSA* key) {
  CBB child;
  if (!cbb_add_child(cbb, &child, ORV_LC_ASN1_SEQUENCE) || !rsa_marshal_integer(&child, key->n) ||
      !rsa_marshal_integer(&child, key->e) || !cbb_flush(cbb)) {
    RSA_PUT_ERROR(rsa_reason::kEncodeError);
    return 0;
  }
  return 1;
}

// On success the encoded buffer passes to the caller through out and out_len; on failure the
// builder is cleaned up here.
int rsa_public_key_to_der(uint8_t** out, size_t* out_len, const RSA* key) {
  CBB cbb;
  if (!cbb_init_growable(&cbb, 0) || !rsa_public_key_write(&cbb, key) ||
      !cbb_take_output(&cbb, out, out_len)) {
    RSA_PUT_ERROR(rsa_reason::kEncodeError);
    cbb_cleanup(&cbb);
    return 0;
  }
  return 1;
}

RSA* rsa_private_key_read(CBS_VIEW* cbs) {
  RSA* key = rsa_key_create_default();
  if (key == nullptr) return nullptr;
  CBS_VIEW child;
  uint64_t version = 0;
  if (!cbs_get_asn1(cbs, &child, ORV_LC_ASN1_SEQUENCE) || !cbs_read_asn1_u64(&child, &version)) {
    RSA_PUT_ERROR(rsa_reason::kBadEncoding);
    rsa_key_release(key);
    return nullptr;
  }
  // Version 0 is the two-prime form, the one layout read below. Version 1, used for keys with more
  // than two primes, gets its own reason, kBadVersion.
  if (version != 0) {
    RSA_PUT_ERROR(rsa_reason::kBadVersion);
    rsa_key_release(key);
    return nullptr;
  }
  // The eight numbers follow the order of the encoding. If one fails, those already read are
  // dropped together with the key.
  if (!rsa_parse_integer(&child, &key->n) || !rsa_parse_integer(&child, &key->e) ||
      !rsa_parse_integer(&child, &key->d) || !rsa_parse_integer(&child, &key->p) ||
      !rsa_parse_integer(&child, &key->q) || !rsa_parse_integer(&child, &key->dmp1) ||
      !rsa_parse_integer(&child, &key->dmq1) || !rsa_parse_integer(&child, &key->iqmp)) {
    rsa_key_release(key);
    return nullptr;
  }
  if (cbs_remaining(&child) != 0) {
    RSA_PUT_ERROR(rsa_reason::kBadEncoding);
    rsa_key_release(key);
    return nullptr;
  }
  // Recognises a key for which only n and d are known. The encoding cannot leave fields out, so
  // the others arrive as zero: with n = 3233, d = 2753 and six zeros this branch is taken, while e
  // = 17 would skip it and leave the remaining zeros in place.
  if (!ORV_LC_SYMBOL(BN_is_zero)(key->d) && !ORV_LC_SYMBOL(BN_is_zero)(key->n) &&
      ORV_LC_SYMBOL(BN_is_zero)(key->e) && ORV_LC_SYMBOL(BN_is_zero)(key->iqmp) &&
      ORV_LC_SYMBOL(BN_is_zero)(key->p) && ORV_LC_SYMBOL(BN_is_zero)(key->q) &&
      ORV_LC_SYMBOL(BN_is_zero)(key->dmp1) && ORV_LC_SYMBOL(BN_is_zero)(key->dmq1)) {
    // Turns the placeholder zeros into null, the mark for a missing component. The loop works on
    // the addresses of the fields so that the key's own pointers are cleared after the release.
    for (BN_VALUE** v : {&key->e, &key->iqmp, &key->p, &key->q, &key->dmp1, &key->dmq1}) {
      bn_release(*v);
      *v = nullptr;
    }
    key->flags |= kRsaFlagNoPublicExponent;
  }
  // Must follow the step above, so that the check sees missing components and the flag instead of
  // zeros.
  if (!rsa_key_consistency_check(key)) {
    RSA_PUT_ERROR(rsa_reason::kBadRsaParameters);
    rsa_key_release(key);
    return nullptr;
  }
  return key;
}

// Mirrors the field order of rsa_private_key_read and writes version 0. All eight numbers must be
// present: a key with a null e, for instance, fails with kValueMissing followed by kEncodeError.
int rsa_private_key_write(CBB* cbb, const RSA* key) {
  CBB child;
  if (!cbb_add_child(cbb, &child, ORV_LC_ASN1_SEQUENCE) || !cbb_add_asn1_integer(&child, 0) ||
      !rsa_marshal_integer(&child, key->n) || !rsa_marshal_integer(&child, key->e) ||
      !rsa_marshal_integer(&child, key->d) || !rsa_marshal_integer(&child, key->p) ||
      !rsa_marshal_integer(&child, key->q) || !rsa_marshal_integer(&child, key->dmp1) ||
      !rsa_marshal_integer(&child, key->dmq1) || !rsa_marshal_integer(&child, key->iqmp) ||
      !cbb_flush(cbb)) {
    RSA_PUT_ERROR(rsa_reason::kEncodeError);
    return 0;
  }
  return 1;
}

// ---- PSS parameters ------------------------------------------------------------------------------

void rsa_pss_params_free(RSA_PSS_PARAMS* params) {
  if (params == nullptr) return;
  mem_free(params->hash_algorithm);
  rsa_pss_mgf_free(params->mask_gen_algorithm);
  mem_free(params->salt_length);
  mem_free(params->trailer_field);
  mem_free(params);
}

// Each field is optional but must appear in ascending tag order. Empty input returns 1 without
// touching *out, so callers set it to null beforehand. An empty SEQUENCE is different: it produces
// a record whose four pointers are null, meaning all defaults.
int rsa_pss_params_parse(CBS_VIEW* in, RSA_PSS_PARAMS** out) {
  if (cbs_remaining(in) == 0) return 1;
  CBS_VIEW seq;
  if (!cbs_get_asn1(in, &seq, ORV_LC_ASN1_SEQUENCE) || cbs_remaining(in) != 0) return 0;
  RSA_PSS_NID* hash = nullptr;
  RSA_PSS_MGF* mgf = nullptr;
  int64_t* salt = nullptr;
  int64_t* trailer = nullptr;
  // Until the final record exists, the four locals own what has been parsed, and each later error
  // leaves through here to free them. Reason 0 adds no error of its own.
  auto fail = [&](int reason) {
    if (reason != 0) RSA_PUT_ERROR(reason);
    mem_free(hash);
    rsa_pss_mgf_free(mgf);
    mem_free(salt);
    mem_free(trailer);
    return 0;
  };
  CBS_VIEW field;
  if (cbs_next_tag_is(&seq, kRsaPssTag0)) {
    if (!cbs_get_asn1(&seq, &field, kRsaPssTag0) || !rsa_pss_read_algorithm(&field, &hash) ||
        cbs_remaining(&field) != 0) {
      return fail(rsa_reason::kBadFixedHeaderDecrypt);
    }
  }
  if (cbs_next_tag_is(&seq, kRsaPssTag1)) {
    CBS_VIEW alg, oid;
    // Zeroed because mgf and digest are filled one after the other, and fail may run while one of
    // them is still unset.
    mgf = static_cast<RSA_PSS_MGF*>(mem_alloc_zeroed(sizeof(RSA_PSS_MGF)));
    if (mgf == nullptr || !cbs_get_asn1(&seq, &field, kRsaPssTag1) ||
        !cbs_get_asn1(&field, &alg, ORV_LC_ASN1_SEQUENCE) || cbs_remaining(&field) != 0 ||
        !cbs_get_asn1(&alg, &oid, ORV_LC_ASN1_OBJECT) ||
        !rsa_pss_digest_from_oid(&oid, kRsaPssMgfOids, std::size(kRsaPssMgfOids), &mgf->mgf) ||
        !rsa_pss_read_algorithm(&alg, &mgf->digest) || cbs_remaining(&alg) != 0) {
      return fail(rsa_reason::kBadFixedHeaderDecrypt);
    }
  }
  if (cbs_next_tag_is(&seq, kRsaPssTag2)) {
    // Read as a signed value so that a negative length is reported as kInvalidPssSaltLen and not
    // as an encoding error.
    int64_t v = 0;
    if (!cbs_get_asn1(&seq, &field, kRsaPssTag2) || !cbs_read_asn1_i64(&field, &v) ||
        cbs_remaining(&field) != 0) {
      return fail(rsa_reason::kBadFixedHeaderDecrypt);
    }
    if (v < 0) return fail(rsa_reason::kInvalidPssSaltLen);
    salt = static_cast<int64_t*>(mem_alloc(sizeof(int64_t)));
    if (salt == nullptr) return fail(0);
    *salt = v;
  }
  if (cbs_next_tag_is(&seq, kRsaPssTag3)) {
    uint64_t v = 0;
    if (!cbs_get_asn1(&seq, &field, kRsaPssTag3) || !cbs_read_asn1_u64(&field, &v) ||
        cbs_remaining(&field) != 0) {
      return fail(rsa_reason::kBadFixedHeaderDecrypt);
    }
    // 1 is the sole accepted trailer value; an explicit 1 is stored even though it equals the
    // default.
    if (v != 1) return fail(rsa_reason::kInvalidPssTrailer);
    trailer = static_cast<int64_t*>(mem_alloc(sizeof(int64_t)));
    if (trailer == nullptr) return fail(0);
    *trailer = 1;
  }
  // Catches unknown, repeated and misplaced fields. With tag 2 ahead of tag 0, the tag 0 test has
  // already passed by and the field is still unread here.
  if (cbs_remaining(&seq) != 0) return fail(0);
  auto* params = static_cast<RSA_PSS_PARAMS*>(mem_alloc_zeroed(sizeof(RSA_PSS_PARAMS)));
  if (params == nullptr) return fail(0);
  // Ownership moves from the locals to params; nothing after this point can fail.
  params->hash_algorithm = hash;
  params->mask_gen_algorithm = mgf;
  params->salt_length = salt;
  params->trailer_field = trailer;
  *out = params;
  return 1;
}

// Fills in the defaults for null fields: SHA-1 for both digests, a salt of 20 bytes and trailer 1.
// Outputs are meaningful only when 1 is returned.
int rsa_pss_params_get(const RSA_PSS_PARAMS* params, const EVP_MD** out_md,
                       const EVP_MD** out_mgf1_md, int* out_salt_len) {
  if (params == nullptr || out_md == nullptr || out_mgf1_md == nullptr || out_salt_len == nullptr) {
    return 0;
  }
  *out_md = params->hash_algorithm == nullptr ? digest_sha1()
                                              : rsa_pss_md_for_nid(params->hash_algorithm->nid);
  if (*out_md == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kModulusTooLarge);
    return 0;
  }
  const RSA_PSS_MGF* mgf = params->mask_gen_algorithm;
  *out_mgf1_md = mgf == nullptr || mgf->digest == nullptr ? digest_sha1()
                                                          : rsa_pss_md_for_nid(mgf->digest->nid);
  // The first digest is withdrawn as well, so the caller is not left with half of the pair.
  if (*out_mgf1_md == nullptr) {
    RSA_PUT_ERROR(rsa_reason::kModulusTooLarge);
    *out_md = nullptr;
    return 0;
  }
  // The stored length is 64 bits wide and the output is an int, so the upper bound is tested
  // before the cast.
  if (params->salt_length == nullptr) {
    *out_salt_len = 20;
  } else if (*params->salt_length < 0 || *params->salt_length > INT32_MAX) {
    RSA_PUT_ERROR(rsa_reason::kInvalidPssSaltLen);
    return 0;
  } else {
    *out_salt_len = static_cast<int>(*params->salt_length);
  }
  if (params->trailer_field != nullptr && *params->trailer_field != 1) {
    RSA_PUT_ERROR(rsa_reason::kInvalidPssTrailer);
    return 0;
  }
  return 1;
}

int rsa_pss_params_build(const EVP_MD* md, const EVP_MD* mgf1_md, int salt_len,
                         RSA_PSS_PARAMS** out) {
  // With nothing specified there is no record to build: the call succeeds and leaves *out as it
  // was, matching how the parser treats empty input.
  if (md == nullptr && mgf1_md == nullptr && salt_len == kRsaPssSaltLenAuto) return 1;
  auto* params = static_cast<RSA_PSS_PARAMS*>(mem_alloc_zeroed(sizeof(RSA_PSS_PARAMS)));
  if (params == nullptr) return 0;
  // Accepts the four SHA-2 NIDs and maps others to 0. SHA-1 (64) does not reach it, because both
  // callers filter it out first.
  auto sha2_nid = [](const EVP_MD* m) {
    const int nid = evp_md_type_id(m);
    return nid == 675 || nid == 672 || nid == 673 || nid == 674 ? nid : 0;
  };
  // A null or SHA-1 digest leaves the field null, which rsa_pss_params_get reads back as SHA-1.
  if (md != nullptr && evp_md_type_id(md) != 64) {
    const int nid = sha2_nid(md);
    if (nid == 0) {
      RSA_PUT_ERROR(rsa_reason::kModulusTooLarge);
      rsa_pss_params_free(params);
      return 0;
    }
    params->hash_algorithm = rsa_pss_nid_new(nid);
    if (params->hash_algorithm == nullptr) {
      rsa_pss_params_free(params);
      return 0;
    }
  }
  // Same rule as for the hash: the record is created only when the mask digest differs from the
  // SHA-1 default.
  if (mgf1_md != nullptr && evp_md_type_id(mgf1_md) != 64) {
    const int nid = sha2_nid(mgf1_md);
    if (nid == 0) {
      RSA_PUT_ERROR(rsa_reason::kModulusTooLarge);
      rsa_pss_params_free(params);
      return 0;
    }
    params->mask_gen_algorithm = static_cast<RSA_PSS_MGF*>(mem_alloc_zeroed(sizeof(RSA_PSS_MGF)));
    if (params->mask_gen_algorithm == nullptr ||
        (params->mask_gen_algorithm->digest = rsa_pss_nid_new(nid)) == nullptr) {
      rsa_pss_params_free(params);
      return 0;
    }
  }
  if (salt_len < 0) {
    rsa_pss_params_free(params);
    return 0;
  }
  // The default of 20 is expressed by a null pointer. Other lengths are stored, so 32 gets a value
  // and so does 0.
  if (salt_len != 20) {
    params->salt_length = static_cast<int64_t*>(mem_alloc(sizeof(int64_t)));
    if (params->salt_length == nullptr) {
      rsa_pss_params_free(params);
      return 0;
    }
    *params->salt_length = salt_len;
  }
  *out = params;
  return 1;
}

}  // namespace orv_lc
