// DER forms of EC keys: ECParameters (named curve, or explicit prime-field parameters that must
// describe a built-in curve), ECPrivateKey and a point written into a byte builder.
#include <cstring>

#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// Reads and writes the DER forms of EC keys. Parsing a private key hands any parameters field to
// the parameters parser, which accepts a curve OID or spelled-out prime-field values; either way
// the result is a group from the built-in list, so no curve is ever built from input. The public
// point is then read or computed, and the finished key is checked before it is returned. Parsers
// advance the caller's view past what they read and leave trailing bytes for the caller to judge.
// Writers append to a caller-owned builder, which may hold partial output after a failure.
constexpr uint32_t kParametersTag = ORV_LC_ASN1_CONSTRUCTED | ORV_LC_ASN1_CONTEXT_SPECIFIC | 0;
constexpr uint32_t kPublicKeyTag = ORV_LC_ASN1_CONSTRUCTED | ORV_LC_ASN1_CONTEXT_SPECIFIC | 1;
// 1.2.840.10045.1.1
constexpr uint8_t kPrimeFieldOid[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x01, 0x01};

// Views into the caller's input, not copies: they are usable only while the parsed buffer lives.
struct ExplicitParameters {
  CBS_VIEW prime, a, b, base_x, base_y, order;
};

// Checks structure only and fills the views in out; whether the values describe a known curve is
// decided by ec_parameters_parse_der. On failure out may be partly filled.
int parse_explicit_parameters(CBS_VIEW* in, ExplicitParameters* out) {
  CBS_VIEW params, field_id, field_type, curve, base, cofactor, seed;
  int has_seed;
  uint64_t version;
  int has_cofactor;
  if (!cbs_get_asn1(in, &params, ORV_LC_ASN1_SEQUENCE) || !cbs_read_asn1_u64(&params, &version) ||
      version != 1 || !cbs_get_asn1(&params, &field_id, ORV_LC_ASN1_SEQUENCE) ||
      !cbs_get_asn1(&field_id, &field_type, ORV_LC_ASN1_OBJECT) ||
      !cbs_equals_bytes(&field_type, kPrimeFieldOid, sizeof(kPrimeFieldOid)) ||
      !cbs_get_asn1(&field_id, &out->prime, ORV_LC_ASN1_INTEGER) ||
      !cbs_is_nonneg_integer(&out->prime) || cbs_remaining(&field_id) != 0 ||
      !cbs_get_asn1(&params, &curve, ORV_LC_ASN1_SEQUENCE) ||
      !cbs_get_asn1(&curve, &out->a, ORV_LC_ASN1_OCTETSTRING) ||
      !cbs_get_asn1(&curve, &out->b, ORV_LC_ASN1_OCTETSTRING) ||
      // The seed, when present, is ignored.
      !cbs_read_optional_element(&curve, &seed, &has_seed, ORV_LC_ASN1_BITSTRING) ||
      cbs_remaining(&curve) != 0 || !cbs_get_asn1(&params, &base, ORV_LC_ASN1_OCTETSTRING) ||
      !cbs_get_asn1(&params, &out->order, ORV_LC_ASN1_INTEGER) ||
      !cbs_is_nonneg_integer(&out->order) ||
      !cbs_read_optional_element(&params, &cofactor, &has_cofactor, ORV_LC_ASN1_INTEGER) ||
      cbs_remaining(&params) != 0) {
    EC_PUT_ERROR(ec_reason::kDecodeError);
    return 0;
  }
  // The cofactor field is optional, so its absence is accepted; when present it must be the single
  // byte 1.
  if (has_cofactor) {
    // Every built-in curve has cofactor one.
    if (cbs_remaining(&cofactor) != 1 || cbs_cursor(&cofactor)[0] != 1) {
      EC_PUT_ERROR(ec_reason::kUnknownGroup);
      return 0;
    }
  }
  // The base point is one form byte followed by X and Y at equal width. With 65 bytes, the form
  // byte is consumed, 64 remain, and each coordinate gets 32.
  uint8_t form;
  if (!cbs_read_byte(&base, &form) || form != kEcPointUncompressed) {
    EC_PUT_ERROR(ec_reason::kInvalidForm);
    return 0;
  }
  if (cbs_remaining(&base) % 2 != 0) {
    EC_PUT_ERROR(ec_reason::kDecodeError);
    return 0;
  }
  size_t half = cbs_remaining(&base) / 2;
  cbs_init_span(&out->base_x, cbs_cursor(&base), half);
  cbs_init_span(&out->base_y, cbs_cursor(&base) + half, half);
  return 1;
}

bool der_integer_matches_cbs(const CBS_VIEW* cbs, const BN_VALUE* bn) {
  return ec_der_integer_matches(cbs_cursor(cbs), cbs_remaining(cbs), bn) != 0;
}

}  // namespace

// Consumes one OID and looks it up by its encoded bytes. The returned group belongs to the
// built-in list, so the caller has nothing to free.
const EC_GROUP* ec_named_curve_parse_der(CBS_VIEW* cbs) {
  CBS_VIEW oid;
  if (!cbs_get_asn1(cbs, &oid, ORV_LC_ASN1_OBJECT)) {
    EC_PUT_ERROR(ec_reason::kDecodeError);
    return nullptr;
  }
  const EcGroupGetter* list = ec_builtin_group_list();
  for (size_t i = 0; i < kEcBuiltinCurveCount; i++) {
    const EC_GROUP* group = list[i]();
    if (cbs_equals_bytes(&oid, group->oid, group->oid_len)) return group;
  }
  EC_PUT_ERROR(ec_reason::kUnknownGroup);
  return nullptr;
}

// A group without an OID has no named form and is refused before anything is written.
int ec_named_curve_marshal_der(CBB* cbb, const EC_GROUP* group) {
  if (group->oid_len == 0) {
    EC_PUT_ERROR(ec_reason::kUnknownGroup);
    return 0;
  }
  CBB child;
  return cbb_add_child(cbb, &child, ORV_LC_ASN1_OBJECT) &&
         cbb_append_bytes(&child, group->oid, group->oid_len) && cbb_flush(cbb);
}

// Compares by value, not by encoding, so one routine serves both INTEGERs with a sign byte and
// fixed-width octet strings. For 00 00 05 the loop leaves one byte, and bn is written into one
// byte and compared with 05.
int ec_der_integer_matches(const uint8_t* bytes, size_t len, const BN_VALUE* bn) {
  while (len > 0 && bytes[0] == 0) {
    bytes++;
    len--;
  }
  // Bounds len before it is used as a length into buf.
  if (len > EC_MAX_BYTES) return 0;
  uint8_t buf[EC_MAX_BYTES];
  // A bn that cannot be written in len bytes is simply a mismatch, so its error is dropped. This
  // empties the thread's whole queue, including errors queued earlier.
  if (!bn_to_be_bytes_fixed(buf, len, bn)) {
    err_clear_queue();
    return 0;
  }
  return ct_bytes_differ(buf, bytes, len) == 0;
}

// Sets out_form to 1 for a named curve, 2 for explicit parameters and 0 on failure. The caller
// needs it because the returned group is the same built-in object in both successful cases.
const EC_GROUP* ec_parameters_parse_der(CBS_VIEW* cbs, int* out_form) {
  if (out_form == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return nullptr;
  }
  *out_form = 0;
  // The next tag picks the branch: a SEQUENCE means explicit parameters, and anything else goes to
  // the OID parser, which rejects a wrong tag.
  if (!cbs_next_tag_is(cbs, ORV_LC_ASN1_SEQUENCE)) {
    const EC_GROUP* group = ec_named_curve_parse_der(cbs);
    if (group != nullptr) *out_form = 1;
    return group;
  }
  ExplicitParameters params;
  if (!parse_explicit_parameters(cbs, &params)) return nullptr;
  BN_VALUE* p = bn_allocate();
  BN_VALUE* a = bn_allocate();
  BN_VALUE* b = bn_allocate();
  BN_VALUE* x = bn_allocate();
  BN_VALUE* y = bn_allocate();
  const EC_GROUP* ret = nullptr;
  if (p != nullptr && a != nullptr && b != nullptr && x != nullptr && y != nullptr) {
    const EcGroupGetter* list = ec_builtin_group_list();
    const EC_GROUP* group = nullptr;
    // The order only selects a candidate curve. The prime, both coefficients and the generator
    // must still match below, otherwise input could borrow a known order for different parameters.
    for (size_t i = 0; i < kEcBuiltinCurveCount; i++) {
      if (der_integer_matches_cbs(&params.order, &list[i]()->order.N)) {
        group = list[i]();
        break;
      }
    }
    if (group == nullptr) {
      EC_PUT_ERROR(ec_reason::kUnknownGroup);
    } else if (ec_group_get_curve(group, p, a, b) &&
               ec_point_get_affine_coordinates(group, ec_group_generator(group), x, y)) {
      if (der_integer_matches_cbs(&params.prime, p) && der_integer_matches_cbs(&params.a, a) &&
          der_integer_matches_cbs(&params.b, b) && der_integer_matches_cbs(&params.base_x, x) &&
          der_integer_matches_cbs(&params.base_y, y)) {
        *out_form = 2;
        ret = group;
      } else {
        EC_PUT_ERROR(ec_reason::kUnknownGroup);
      }
    }
  }
  bn_release(p);
  bn_release(a);
  bn_release(b);
  bn_release(x);
  bn_release(y);
  return ret;
}

// With expected set, embedded parameters may be absent but must name the same curve when present.
// With expected null, they are the only source of the group and so are required. The caller owns
// the returned key.
EC_KEY* ec_private_key_parse_der(CBS_VIEW* cbs, const EC_GROUP* expected) {
  CBS_VIEW seq, private_key;
  uint64_t version;
  if (!cbs_get_asn1(cbs, &seq, ORV_LC_ASN1_SEQUENCE) || !cbs_read_asn1_u64(&seq, &version) ||
      version != 1 || !cbs_get_asn1(&seq, &private_key, ORV_LC_ASN1_OCTETSTRING)) {
    EC_PUT_ERROR(ec_reason::kDecodeError);
    return nullptr;
  }
  const EC_GROUP* group = expected;
  int form = 0;
  if (cbs_next_tag_is(&seq, kParametersTag)) {
    CBS_VIEW child;
    if (!cbs_get_asn1(&seq, &child, kParametersTag)) {
      EC_PUT_ERROR(ec_reason::kDecodeError);
      return nullptr;
    }
    const EC_GROUP* parsed = ec_parameters_parse_der(&child, &form);
    if (parsed == nullptr || form == 0) return nullptr;
    if (expected != nullptr && ec_group_compare(expected, parsed, nullptr) != 0) {
      EC_PUT_ERROR(ec_reason::kGroupMismatch);
      return nullptr;
    }
    // When both are given, the caller's group object is kept rather than the equal one just
    // parsed.
    if (expected == nullptr) group = parsed;
    if (cbs_remaining(&child) != 0) {
      EC_PUT_ERROR(ec_reason::kDecodeError);
      return nullptr;
    }
  }
  if (group == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingParameters);
    return nullptr;
  }
  EC_KEY* key = ec_key_new();
  // Declared ahead of the first goto because C++ does not allow a jump past an initialisation into
  // its scope.
  BN_VALUE* priv = nullptr;
  bool ok = false;
  if (key == nullptr || !ec_key_set_group(key, group)) goto done;
  // Records that the curve came in explicit form; form stays 0 when the field was absent and the
  // group came from expected.
  key->explicit_parameters = form == 2;
  priv = ORV_LC_SYMBOL(BN_bin2bn)(cbs_cursor(&private_key), cbs_remaining(&private_key), nullptr);
  key->pub_key = ec_point_new(group);
  if (priv == nullptr || key->pub_key == nullptr || !ec_key_set_private_value(key, priv)) {
    goto done;
  }
  if (cbs_next_tag_is(&seq, kPublicKeyTag)) {
    CBS_VIEW child, bits;
    uint8_t unused;
    // The first byte of a BIT STRING counts unused bits. A point is whole bytes, so that count
    // must be 0 and at least one byte must follow.
    if (!cbs_get_asn1(&seq, &child, kPublicKeyTag) ||
        !cbs_get_asn1(&child, &bits, ORV_LC_ASN1_BITSTRING) || !cbs_read_byte(&bits, &unused) ||
        unused != 0 || cbs_remaining(&bits) == 0 ||
        !ec_point_from_octets(group, key->pub_key, cbs_cursor(&bits), cbs_remaining(&bits),
                              nullptr) ||
        cbs_remaining(&child) != 0) {
      EC_PUT_ERROR(ec_reason::kDecodeError);
      goto done;
    }
    // Clearing the low bit strips the Y parity from a compressed point: 02 and 03 both give 2,
    // while 04 stays 4. Writing the key later reuses this form.
    key->conversion_form = cbs_cursor(&bits)[0] & ~1u;
  } else {
    // No public key was supplied, so it is computed as the scalar times the generator, which needs
    // the private value set above. The flag records the omission, so that writing with the key's
    // own flags leaves the field out again.
    if (!ec_point_mul_scalar_base(group, &key->pub_key->raw, &key->priv_key->scalar)) goto done;
    key->encoding_flags |= EC_ENCODING_NO_PUBLIC_KEY;
  }
  if (cbs_remaining(&seq) != 0) {
    EC_PUT_ERROR(ec_reason::kDecodeError);
    goto done;
  }
  // Runs last because it needs the group, the private value and the public point in place.
  ok = ec_key_check(key);

done:
  bn_release(priv);
  if (!ok) {
    ec_key_free(key);
    return nullptr;
  }
  return key;
}

// The first call, with no buffer, only measures; the second writes straight into the space
// reserved in the builder and must produce exactly that length.
int ec_point_marshal_to_cbb(CBB* cbb, const EC_GROUP* group, const EC_POINT* point, int form,
                            BN_CTX*) {
  size_t len = ec_point_to_octets(group, point, form, nullptr, 0, nullptr);
  uint8_t* p;
  return len != 0 && cbb_append_space(cbb, &p, len) &&
         ec_point_to_octets(group, point, form, p, len, nullptr) == len;
}

// The flags argument alone decides which optional fields are left out; the key's stored encoding
// flags are not consulted here.
int ec_private_key_marshal_der(CBB* cbb, const EC_KEY* key, uint32_t flags) {
  if (key == nullptr || key->group == nullptr || key->priv_key == nullptr) {
    EC_PUT_ERROR(ec_reason::kMissingArgument);
    return 0;
  }
  CBB seq, priv, child, bits;
  // The private value is padded to the byte length of the group order, so its width does not
  // reveal leading zeros. With a 32-byte order, the value 1 becomes 31 zero bytes and then 01.
  if (!cbb_add_child(cbb, &seq, ORV_LC_ASN1_SEQUENCE) ||
      !cbb_write_asn1_u64(&seq, 1, ORV_LC_ASN1_INTEGER) ||
      !cbb_add_child(&seq, &priv, ORV_LC_ASN1_OCTETSTRING) ||
      !bn_write_padded_to_cbb(&priv, BN_num_bytes(&key->group->order.N),
                              ec_key_private_value(key))) {
    EC_PUT_ERROR(ec_reason::kEncodeError);
    return 0;
  }
  if (!(flags & EC_ENCODING_NO_PARAMETERS)) {
    // The curve is written by OID even if the key was parsed from explicit parameters. Flushing
    // seq closes child, which lets the public key block reuse it.
    if (!cbb_add_child(&seq, &child, kParametersTag) ||
        !ec_named_curve_marshal_der(&child, key->group) || !cbb_flush(&seq)) {
      EC_PUT_ERROR(ec_reason::kEncodeError);
      return 0;
    }
  }
  if (!(flags & EC_ENCODING_NO_PUBLIC_KEY) && key->pub_key != nullptr) {
    // The zero byte is the BIT STRING's count of unused bits, which the parser above requires.
    if (!cbb_add_child(&seq, &child, kPublicKeyTag) ||
        !cbb_add_child(&child, &bits, ORV_LC_ASN1_BITSTRING) || !cbb_append_byte(&bits, 0) ||
        !ec_point_marshal_to_cbb(&bits, key->group, key->pub_key,
                                 static_cast<int>(key->conversion_form), nullptr) ||
        !cbb_flush(&seq)) {
      EC_PUT_ERROR(ec_reason::kEncodeError);
      return 0;
    }
  }
  if (!cbb_flush(cbb)) {
    EC_PUT_ERROR(ec_reason::kEncodeError);
    return 0;
  }
  return 1;
}

}  // namespace orv_lc
