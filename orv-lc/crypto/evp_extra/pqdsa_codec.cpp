// The PQDSA (ML-DSA) key-encoding slots: SubjectPublicKeyInfo, PKCS #8 in its seed, expanded and
// seed-with-expanded forms, raw keys, comparison, sizes and release.
#include <cstring>

#include "fipsmodule/pqdsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Converts ML-DSA keys between key objects and their DER or raw forms. Both decoders first let
// pqdsa_codec_choose_set turn the object identifier into a parameter set and give the key an empty
// record, then fill that record from the key bytes. The encoders and getters go the other way,
// taking lengths from record->params. Most failures go through pqdsa_codec_error, which queues a
// reason and returns 0. The tag is the context-specific [0] that marks a bare seed, and is used
// for both reading and writing.
constexpr uint32_t kPqdsaTagSeed = ORV_LC_ASN1_CONTEXT_SPECIFIC | 0;

int pqdsa_codec_error(int reason) {
  ORV_LC_PUT_ERROR(err_lib::kEvp, reason);
  return 0;
}

// The type is checked before the cast, because key->key points to a different structure for other
// key types.
PQDSA_KEY* pqdsa_codec_record(const EVP_PKEY* key) {
  if (key == nullptr || key->type != kEvpPkeyPqdsa) return nullptr;
  return static_cast<PQDSA_KEY*>(key->key);
}

// Walks the NIDs from kNidMldsa44 to kNidMldsa87, which therefore have to be consecutive and each
// have a parameter set. The lengths are compared first, so memcmp reads no more than oid holds.
const PQDSA_PARAMS* pqdsa_params_by_oid(const CBS_VIEW* oid) {
  for (int nid = kNidMldsa44; nid <= kNidMldsa87; nid++) {
    const PQDSA_PARAMS* p = pqdsa_params_by_nid(nid);
    if (cbs_remaining(oid) == p->oid_len && std::memcmp(cbs_cursor(oid), p->oid, p->oid_len) == 0) {
      return p;
    }
  }
  return nullptr;
}

// Empty parameters and a known set: the key object becomes an empty ML-DSA key of that set.
PQDSA_KEY* pqdsa_codec_choose_set(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params) {
  const PQDSA_PARAMS* p = oid != nullptr ? pqdsa_params_by_oid(oid) : nullptr;
  // The parameters must be absent altogether; even an encoded NULL leaves bytes in params and is
  // refused.
  if (params == nullptr || cbs_remaining(params) != 0 || p == nullptr) {
    pqdsa_codec_error(evp_reason::kDecodeError);
    return nullptr;
  }
  if (!evp_pkey_pqdsa_set_params(key, p->nid)) return nullptr;
  return static_cast<PQDSA_KEY*>(key->key);
}

int pqdsa_codec_write_algorithm(CBB* out, const PQDSA_PARAMS* p) {
  CBB alg, oid;
  return cbb_add_child(out, &alg, ORV_LC_ASN1_SEQUENCE) &&
         cbb_add_child(&alg, &oid, ORV_LC_ASN1_OBJECT) &&
         cbb_append_bytes(&oid, p->oid, p->oid_len) && cbb_flush(out);
}

// A null out asks for the length only. Otherwise *out_len is the capacity on entry and the number
// of bytes written on return; a short buffer leaves both untouched.
int pqdsa_codec_copy_out(const uint8_t* bytes, size_t len, uint8_t* out, size_t* out_len) {
  if (out == nullptr) {
    *out_len = len;
    return 1;
  }
  if (*out_len < len) return pqdsa_codec_error(evp_reason::kBufferTooSmall);
  std::memcpy(out, bytes, len);
  *out_len = len;
  return 1;
}

}  // namespace

int pqdsa_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits) {
  PQDSA_KEY* record = pqdsa_codec_choose_set(key, oid, params);
  if (record == nullptr) return 0;
  return pqdsa_key_set_public_raw(record, key_bits);
}

int pqdsa_codec_encode_public(CBB* out, const EVP_PKEY* key) {
  const PQDSA_KEY* record = pqdsa_codec_record(key);
  if (record == nullptr || record->public_key == nullptr) {
    return pqdsa_codec_error(evp_reason::kOperationNotSupported);
  }
  CBB spki, bits;
  // The zero byte ahead of the key is the BIT STRING's count of unused bits.
  if (!cbb_add_child(out, &spki, ORV_LC_ASN1_SEQUENCE) ||
      !pqdsa_codec_write_algorithm(&spki, record->params) ||
      !cbb_add_child(&spki, &bits, ORV_LC_ASN1_BITSTRING) || !cbb_append_byte(&bits, 0) ||
      !cbb_append_bytes(&bits, record->public_key, record->params->public_key_len) ||
      !cbb_flush(out)) {
    return pqdsa_codec_error(evp_reason::kEncodeError);
  }
  return 1;
}

int pqdsa_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params,
                               CBS_VIEW* private_key, CBS_VIEW*) {
  PQDSA_KEY* record = pqdsa_codec_choose_set(key, oid, params);
  if (record == nullptr) return 0;
  // One element: a primitive [0] holding the seed, an OCTET STRING holding the expanded key, or a
  // SEQUENCE of the two.
  CBS_VIEW element;
  uint32_t tag = 0;
  size_t header = 0;
  // The element is read with its header, whose tag selects the form; advancing by header then
  // leaves only the contents. Nothing may follow the element in private_key.
  if (!cbs_read_der_element(private_key, &element, &tag, &header) ||
      cbs_remaining(private_key) != 0 || !cbs_advance(&element, header)) {
    return pqdsa_codec_error(evp_reason::kDecodeError);
  }
  switch (tag) {
    case kPqdsaTagSeed:
      return pqdsa_key_set_private_from_seed(record, &element);
    case ORV_LC_ASN1_OCTETSTRING:
      return pqdsa_key_set_private_raw(record, &element);
    case ORV_LC_ASN1_SEQUENCE: {
      // The order is fixed: seed first, then the expanded key, with nothing after them. Both are
      // handed over in a single call.
      CBS_VIEW seed, expanded;
      if (!cbs_get_asn1(&element, &seed, ORV_LC_ASN1_OCTETSTRING) ||
          !cbs_get_asn1(&element, &expanded, ORV_LC_ASN1_OCTETSTRING) ||
          cbs_remaining(&element) != 0) {
        return pqdsa_codec_error(evp_reason::kDecodeError);
      }
      return pqdsa_key_set_seed_and_private(record, &seed, &expanded);
    }
    default:
      return pqdsa_codec_error(evp_reason::kDecodeError);
  }
}

int pqdsa_codec_encode_private(CBB* out, const EVP_PKEY* key) {
  const PQDSA_KEY* record = pqdsa_codec_record(key);
  // Only the seed form is written, so a key that holds just the expanded private key cannot be
  // encoded here and gets the same error as a public one.
  if (record == nullptr || record->seed == nullptr) {
    return pqdsa_codec_error(evp_reason::kNotAPrivateKey);
  }
  CBB info, outer, inner;
  // The seed sits in a [0] element inside the OCTET STRING, which is the form that
  // pqdsa_codec_decode_private reads through its kPqdsaTagSeed case.
  if (!cbb_add_child(out, &info, ORV_LC_ASN1_SEQUENCE) || !cbb_add_asn1_integer(&info, 0) ||
      !pqdsa_codec_write_algorithm(&info, record->params) ||
      !cbb_add_child(&info, &outer, ORV_LC_ASN1_OCTETSTRING) ||
      !cbb_add_child(&outer, &inner, kPqdsaTagSeed) ||
      !cbb_append_bytes(&inner, record->seed, record->params->keygen_seed_len) || !cbb_flush(out)) {
    return pqdsa_codec_error(evp_reason::kEncodeError);
  }
  return 1;
}

int pqdsa_codec_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  if (key == nullptr || out_len == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  const PQDSA_KEY* record = pqdsa_codec_record(key);
  if (record == nullptr || record->params == nullptr) {
    return pqdsa_codec_error(evp_reason::kNoParametersSet);
  }
  // This is the expanded key, not the seed; unlike the encoder above, it does not need the seed to
  // be present.
  if (record->private_key == nullptr) return pqdsa_codec_error(evp_reason::kNotAPrivateKey);
  return pqdsa_codec_copy_out(record->private_key, record->params->private_key_len, out, out_len);
}

int pqdsa_codec_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  const PQDSA_KEY* record = pqdsa_codec_record(key);
  if (record == nullptr || record->params == nullptr) {
    return pqdsa_codec_error(evp_reason::kNoParametersSet);
  }
  if (record->public_key == nullptr) return pqdsa_codec_error(evp_reason::kOperationNotSupported);
  return pqdsa_codec_copy_out(record->public_key, record->params->public_key_len, out, out_len);
}

int pqdsa_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  const PQDSA_KEY* x = pqdsa_codec_record(a);
  const PQDSA_KEY* y = pqdsa_codec_record(b);
  // Returns 1 for equal, 0 for different and -2 when no comparison is possible. Callers must not
  // treat the result as a plain boolean, since -2 counts as true.
  if (x == nullptr || y == nullptr || x->params == nullptr || y->params == nullptr) return -2;
  // Keys of different sets differ (their public keys are not even of one length).
  if (x->params != y->params) return 0;
  if (x->public_key == nullptr || y->public_key == nullptr) return -2;
  return std::memcmp(x->public_key, y->public_key, x->params->public_key_len) == 0;
}

int pqdsa_codec_max_output_size(const EVP_PKEY* key) {
  const PQDSA_PARAMS* p = pqdsa_key_get0_params(pqdsa_codec_record(key));
  if (p == nullptr) return pqdsa_codec_error(evp_reason::kNoParametersSet);
  return static_cast<int>(p->signature_len);
}

int pqdsa_codec_bits(const EVP_PKEY* key) {
  const PQDSA_PARAMS* p = pqdsa_key_get0_params(pqdsa_codec_record(key));
  if (p == nullptr) return pqdsa_codec_error(evp_reason::kNoParametersSet);
  // Counts the bits of the encoded public key: the 1312 bytes of ML-DSA-44 give 10496.
  return static_cast<int>(8 * p->public_key_len);
}

void pqdsa_codec_free_key(EVP_PKEY* key) {
  if (key == nullptr) return;
  pqdsa_key_free(static_cast<PQDSA_KEY*>(key->key));
  // Cleared so that the key object does not keep a pointer to the freed record.
  key->key = nullptr;
}

}  // namespace orv_lc
