// The EC key-encoding table: SubjectPublicKeyInfo and PKCS #8 forms of EC keys and the key-object
// queries on them.
#include "fipsmodule/ec/ec_key.hpp"
#include "evp_extra/ec_codec.hpp"

#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"

namespace orv_lc {

namespace {

// 1.2.840.10045.2.1
constexpr uint8_t kEcPublicKeyOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};

// The key slot is untyped, so the cast holds only for key objects bound to the EC table. It may
// give null, as a key object can have its type set before any key is attached; callers that go on
// to read fields test for that first.
const EC_KEY* codec_ec_key(const EVP_PKEY* key) { return static_cast<const EC_KEY*>(key->key); }

void put_decode_error() { ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError); }
void put_encode_error() { ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kEncodeError); }

// The parameters view must hold exactly one ECParameters.
const EC_GROUP* parse_parameters(CBS_VIEW* params, int* form) {
  // The parse moves the view past what it reads, so bytes left over mean something follows the
  // parameters. Callers may read form only after a non-null return.
  const EC_GROUP* group = ec_parameters_parse_der(params, form);
  if (group == nullptr || cbs_remaining(params) != 0) {
    put_decode_error();
    return nullptr;
  }
  return group;
}

// Writes the SEQUENCE holding the OID and the curve, which both encoders need. The closing flush
// of out completes the nested children, so the caller can open its next element straight after.
int write_algorithm(CBB* out, const EC_GROUP* group) {
  CBB algorithm, oid;
  return cbb_add_child(out, &algorithm, ORV_LC_ASN1_SEQUENCE) &&
         cbb_add_child(&algorithm, &oid, ORV_LC_ASN1_OBJECT) &&
         cbb_append_bytes(&oid, kEcPublicKeyOid, sizeof(kEcPublicKeyOid)) &&
         ec_named_curve_marshal_der(&algorithm, group) && cbb_flush(out);
}

}  // namespace

int ec_codec_decode_public(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* key_bits) {
  int form;
  const EC_GROUP* group = parse_parameters(params, &form);
  if (group == nullptr) return 0;
  EC_KEY* ec = ec_key_new();
  // Set to null before the first goto, because the fail label hands it to ec_point_free even when
  // no point was made.
  EC_POINT* point = nullptr;
  if (ec == nullptr || !ec_key_set_group(ec, group)) goto fail;
  ec->explicit_parameters = form == 2;
  point = ec_point_new(group);
  // evp_parse_spki has already taken the unused-bits byte, so what is left in key_bits is exactly
  // the encoded point.
  if (point == nullptr ||
      !ec_point_from_octets(group, point, cbs_cursor(key_bits), cbs_remaining(key_bits), nullptr) ||
      !ec_key_set_public_point(ec, point)) {
    put_decode_error();
    goto fail;
  }
  // Setting the public point leaves this one owned here, so it is freed on success as well as on
  // failure.
  ec_point_free(point);
  return ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(key, ec);

fail:
  ec_point_free(point);
  ec_key_free(ec);
  return 0;
}

int ec_codec_encode_public(CBB* out, const EVP_PKEY* key) {
  const EC_KEY* ec = codec_ec_key(key);
  CBB spki, bits;
  if (ec == nullptr || ec->group == nullptr || ec->pub_key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kMissingParameters);
    return 0;
  }
  // The zero byte opening the BIT STRING is its count of unused bits, and evp_parse_spki refuses
  // any other value. The point is written uncompressed whatever form it was read in: on P-256 that
  // is 65 bytes, making 66 bytes of BIT STRING contents.
  if (!cbb_add_child(out, &spki, ORV_LC_ASN1_SEQUENCE) || !write_algorithm(&spki, ec->group) ||
      !cbb_add_child(&spki, &bits, ORV_LC_ASN1_BITSTRING) || !cbb_append_byte(&bits, 0) ||
      !ec_point_marshal_to_cbb(&bits, ec->group, ec->pub_key, kEcPointUncompressed, nullptr) ||
      !cbb_flush(out)) {
    put_encode_error();
    return 0;
  }
  return 1;
}

int ec_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  const EC_KEY* ka = codec_ec_key(a);
  const EC_KEY* kb = codec_ec_key(b);
  if (ka == nullptr || kb == nullptr || ka->group == nullptr || ka->pub_key == nullptr ||
      kb->pub_key == nullptr) {
    return -2;
  }
  // The point comparison gives 0 for equal, so the result is turned round: 0 becomes 1, a positive
  // value 0, and a negative one, an error, -2.
  int r = ec_point_compare(ka->group, ka->pub_key, kb->pub_key, nullptr);
  if (r < 0) return -2;
  return r == 0 ? 1 : 0;
}

int ec_codec_decode_private(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* private_key,
                            CBS_VIEW* public_key) {
  // A public key in the outer PKCS #8 structure is refused for EC keys.
  if (public_key != nullptr) {
    put_decode_error();
    return 0;
  }
  int form;
  const EC_GROUP* group = parse_parameters(params, &form);
  if (group == nullptr) return 0;
  // The group comes from the algorithm parameters and is handed to the inner parser, since the
  // private key structure may leave its own out.
  EC_KEY* ec = ec_private_key_parse_der(private_key, group);
  // Leftover bytes fail the decode even when a key was built, which is why ec is released here.
  if (ec == nullptr || cbs_remaining(private_key) != 0) {
    put_decode_error();
    ec_key_free(ec);
    return 0;
  }
  ec->explicit_parameters = form == 2;
  return ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(key, ec);
}

int ec_codec_encode_private(CBB* out, const EVP_PKEY* key) {
  const EC_KEY* ec = codec_ec_key(key);
  if (ec == nullptr || ec->group == nullptr || ec->priv_key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNotAPrivateKey);
    return 0;
  }
  CBB pkcs8, private_key;
  // Version 0 goes with the absence of an outer public key. The curve is already in the algorithm
  // part, so the flag keeps it from being repeated inside the OCTET STRING; it is added for this
  // call only and the key's own flags stay as they are.
  if (!cbb_add_child(out, &pkcs8, ORV_LC_ASN1_SEQUENCE) ||
      !cbb_write_asn1_u64(&pkcs8, 0, ORV_LC_ASN1_INTEGER) || !write_algorithm(&pkcs8, ec->group) ||
      !cbb_add_child(&pkcs8, &private_key, ORV_LC_ASN1_OCTETSTRING) ||
      !ec_private_key_marshal_der(&private_key, ec,
                                  ec->encoding_flags | EC_ENCODING_NO_PARAMETERS) ||
      !cbb_flush(out)) {
    put_encode_error();
    return 0;
  }
  return 1;
}

int ec_codec_is_opaque(const EVP_PKEY* key) {
  const EC_KEY* ec = codec_ec_key(key);
  return ec != nullptr && ec_key_is_opaque(ec);
}

int ec_codec_max_output_size(const EVP_PKEY* key) {
  return static_cast<int>(ecdsa_max_signature_size(codec_ec_key(key)));
}

int ec_codec_bits(const EVP_PKEY* key) {
  const EC_KEY* ec = codec_ec_key(key);
  if (ec == nullptr || ec->group == nullptr) {
    // A missing group counts as 0 bits rather than an error, and clearing the queue also drops
    // records from earlier calls.
    err_clear_queue();
    return 0;
  }
  // The size is that of the group order, not of the field.
  return static_cast<int>(ec_group_order_bits(ec->group));
}

int ec_codec_parameters_missing(const EVP_PKEY* key) {
  const EC_KEY* ec = codec_ec_key(key);
  return ec == nullptr || ec->group == nullptr;
}

int ec_codec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  const EC_KEY* src = codec_ec_key(from);
  if (src == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoKeySet);
    return 0;
  }
  if (src->group == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kMissingParameters);
    return 0;
  }
  auto* dst = static_cast<EC_KEY*>(to->key);
  // Both source checks come first, so their failure leaves the target untouched. A target without
  // a key gets an empty one, which stays attached to it even if setting the group then fails.
  if (dst == nullptr) {
    dst = ec_key_new();
    if (dst == nullptr) return 0;
    to->key = dst;
  }
  return ec_key_set_group(dst, src->group);
}

int ec_codec_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  const EC_KEY* ka = codec_ec_key(a);
  const EC_KEY* kb = codec_ec_key(b);
  if (ka == nullptr || kb == nullptr || ka->group == nullptr || kb->group == nullptr) return -2;
  // Turns the group comparison round, so that 1 means the same group and 0 a different one.
  return ec_group_compare(ka->group, kb->group, nullptr) == 0 ? 1 : 0;
}

void ec_codec_free_key(EVP_PKEY* key) {
  ec_key_free(static_cast<EC_KEY*>(key->key));
  key->key = nullptr;
}

}  // namespace orv_lc
