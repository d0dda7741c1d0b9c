// SubjectPublicKeyInfo (RFC 5280) and PKCS #8 PrivateKeyInfo (RFC 5958) parsing: the outer
// structure and the choice of the algorithm's table; the key itself is decoded by the table.
#include <cstring>

#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/obj.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// NIDs reached through the object table rather than a table's own OID bytes.
constexpr int kNidRsaX500 = 19;  // 2.5.8.1.1
// Both ranges include their ends, and each leads to a single table: 988, 989 and 990 all select
// the KEM one.
constexpr int kNidMlkemFirst = 988;
constexpr int kNidMlkemLast = 990;
constexpr int kNidMldsaFirst = 994;
constexpr int kNidMldsaLast = 996;

// Neither tag has the constructed bit, so [0] matches the byte 0x80 but not 0xa0.
constexpr uint32_t kTagAttributes = ORV_LC_ASN1_CONTEXT_SPECIFIC | 0;
constexpr uint32_t kTagPublicKey = ORV_LC_ASN1_CONTEXT_SPECIFIC | 1;

// A key object bound to `codec`, or NULL (the allocator reports its own error).
EVP_PKEY* evp_new_bound_key(const EVP_KEY_CODEC* codec) {
  EVP_PKEY* key = evp_pkey_allocate();
  if (key != nullptr) evp_pkey_bind_codec(key, codec);
  return key;
}

}  // namespace

// Takes the OID off the front of algorithm and leaves the view at the parameters, ready for the
// table's decoder. A null result queues no error; the parsers choose the reason themselves.
const EVP_KEY_CODEC* evp_codec_for_algorithm(CBS_VIEW* algorithm, CBS_VIEW* out_oid) {
  if (!cbs_get_asn1(algorithm, out_oid, ORV_LC_ASN1_OBJECT)) return nullptr;
  const EVP_KEY_CODEC* const* list = evp_key_codec_list();
  for (size_t i = 0; i < kEvpKeyCodecCount; ++i) {
    const EVP_KEY_CODEC* codec = list[i];
    // Lengths are compared first, so memcmp never reads past the shorter OID. A table with an
    // empty OID matches only an empty OID element, without calling memcmp.
    if (codec->oid_len == cbs_remaining(out_oid) &&
        (codec->oid_len == 0 ||
         std::memcmp(codec->oid, cbs_cursor(out_oid), codec->oid_len) == 0)) {
      return codec;
    }
  }
  // Reached only when no table lists these exact bytes. For example 2.5.8.1.1 maps to NID 19 and
  // so to the RSA table.
  int nid = obj_oid_bytes_to_nid(out_oid);
  if (nid == kNidRsaX500) return evp_codec_for_type(kEvpPkeyRsa);
  if (nid >= kNidMldsaFirst && nid <= kNidMldsaLast) return evp_codec_for_type(kEvpPkeyPqdsa);
  if (nid >= kNidMlkemFirst && nid <= kNidMlkemLast) return evp_codec_for_type(kEvpPkeyKem);
  return nullptr;
}

EVP_PKEY* evp_parse_spki(CBS_VIEW* in) {
  CBS_VIEW spki, algorithm, key_bits, oid;
  uint8_t unused_bits;
  // Nothing may follow the BIT STRING inside the SEQUENCE, but bytes after the SEQUENCE stay in
  // the input view for the caller.
  if (!cbs_get_asn1(in, &spki, ORV_LC_ASN1_SEQUENCE) ||
      !cbs_get_asn1(&spki, &algorithm, ORV_LC_ASN1_SEQUENCE) ||
      !cbs_get_asn1(&spki, &key_bits, ORV_LC_ASN1_BITSTRING) || cbs_remaining(&spki) != 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    return nullptr;
  }
  const EVP_KEY_CODEC* codec = evp_codec_for_algorithm(&algorithm, &oid);
  if (codec == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    return nullptr;
  }
  // This comes after the choice of table, so an unknown OID together with a bad unused-bits byte
  // reports the unsupported algorithm. Reading the byte also leaves key_bits at the key itself.
  if (!cbs_read_byte(&key_bits, &unused_bits) || unused_bits != 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    return nullptr;
  }
  if (codec->decode_public == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    return nullptr;
  }
  EVP_PKEY* key = evp_new_bound_key(codec);
  if (key == nullptr) return nullptr;
  // The decoder reports its own failure, so only the half-built key is dropped here.
  if (!codec->decode_public(key, &oid, &algorithm, &key_bits)) {
    evp_pkey_release(key);
    return nullptr;
  }
  return key;
}

EVP_PKEY* evp_parse_pkcs8(CBS_VIEW* in) {
  CBS_VIEW info, algorithm, private_key, oid;
  uint64_t version;
  // Only versions 0 and 1 pass. The version is read as unsigned, so a negative INTEGER such as 02
  // 01 ff fails the read.
  if (!cbs_get_asn1(in, &info, ORV_LC_ASN1_SEQUENCE) || !cbs_read_asn1_u64(&info, &version) ||
      version > 1 || !cbs_get_asn1(&info, &algorithm, ORV_LC_ASN1_SEQUENCE) ||
      !cbs_get_asn1(&info, &private_key, ORV_LC_ASN1_OCTETSTRING)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    return nullptr;
  }
  const EVP_KEY_CODEC* codec = evp_codec_for_algorithm(&algorithm, &oid);
  if (codec == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    return nullptr;
  }
  // Attributes are stepped over and their contents discarded, which brings the view to a possible
  // public key.
  if (cbs_next_tag_is(&info, kTagAttributes) && !cbs_get_asn1(&info, nullptr, kTagAttributes)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    return nullptr;
  }
  CBS_VIEW public_key;
  bool has_public = false;
  // The public key field needs version 1, though version 1 does not need the field.
  if (cbs_next_tag_is(&info, kTagPublicKey)) {
    if (version != 1 || !cbs_get_asn1(&info, &public_key, kTagPublicKey)) {
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
      return nullptr;
    }
    has_public = true;
  }
  // Anything further inside the structure is ignored.
  if (codec->decode_private == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    return nullptr;
  }
  EVP_PKEY* key = evp_new_bound_key(codec);
  if (key == nullptr) return nullptr;
  // The public_key view is unset unless the field was read, so the decoder gets null in its place.
  if (!codec->decode_private(key, &oid, &algorithm, &private_key,
                             has_public ? &public_key : nullptr)) {
    evp_pkey_release(key);
    return nullptr;
  }
  return key;
}

}  // namespace orv_lc
