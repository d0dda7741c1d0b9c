// The DER form of ECDSA signatures (ECDSA-Sig-Value) and the bound on its size.
#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

// Converts ECDSA signatures between DER and an r, s pair, and bounds the encoded size. The view
// and builder functions handle a signature inside a larger structure, while the buffer functions
// wrap them, with the parser also refusing trailing bytes. Parsing checks only the encoding, not r
// and s against a group order. A returned signature belongs to the caller.
ECDSA_SIGNATURE* ecdsa_signature_parse_cbs(CBS_VIEW* cbs) {
  ECDSA_SIGNATURE* sig = ecdsa_signature_new();
  if (sig == nullptr) return nullptr;
  CBS_VIEW child;
  if (!cbs_get_asn1(cbs, &child, ORV_LC_ASN1_SEQUENCE) || !bn_parse_der_integer(&child, sig->r) ||
      !bn_parse_der_integer(&child, sig->s) || cbs_remaining(&child) != 0) {
    ECDSA_PUT_ERROR(ecdsa_reason::kBadSignature);
    ecdsa_signature_free(sig);
    return nullptr;
  }
  return sig;
}

ECDSA_SIGNATURE* ecdsa_signature_parse_der(const uint8_t* in, size_t len) {
  CBS_VIEW cbs;
  cbs_init_span(&cbs, in, len);
  ECDSA_SIGNATURE* sig = ecdsa_signature_parse_cbs(&cbs);
  if (sig == nullptr || cbs_remaining(&cbs) != 0) {
    ECDSA_PUT_ERROR(ecdsa_reason::kBadSignature);
    ecdsa_signature_free(sig);
    return nullptr;
  }
  return sig;
}

int ecdsa_signature_marshal_cbb(CBB* cbb, const ECDSA_SIGNATURE* sig) {
  CBB child;
  if (!cbb_add_child(cbb, &child, ORV_LC_ASN1_SEQUENCE) ||
      !bn_marshal_der_integer(&child, sig->r) || !bn_marshal_der_integer(&child, sig->s) ||
      !cbb_flush(cbb)) {
    ECDSA_PUT_ERROR(ecdsa_reason::kEncodeError);
    return 0;
  }
  return 1;
}

int ecdsa_signature_marshal_der(uint8_t** out, size_t* out_len, const ECDSA_SIGNATURE* sig) {
  CBB cbb;
  // Cleared first so that cbb_cleanup is valid even when initialisation itself fails.
  cbb_clear_struct(&cbb);
  if (!cbb_init_growable(&cbb, 0) || !ecdsa_signature_marshal_cbb(&cbb, sig) ||
      !cbb_take_output(&cbb, out, out_len)) {
    ECDSA_PUT_ERROR(ecdsa_reason::kEncodeError);
    cbb_cleanup(&cbb);
    return 0;
  }
  return 1;
}

namespace {
// Size of a DER length field for contents of `len` bytes.
size_t der_len_len(size_t len) {
  // Short form: lengths below 128 fit in one byte. Otherwise one leading byte is followed by the
  // length's own bytes, so 138 takes 2 and 256 takes 3.
  if (len < 0x80) return 1;
  size_t ret = 1;
  while (len > 0) {
    ret++;
    len >>= 8;
  }
  return ret;
}
}  // namespace

// Returns 0 on overflow. For a 32-byte order each INTEGER takes at most 1 + 1 + 33 = 35 bytes, the
// pair 70, and the whole 72. For 66 bytes they are 69 and 138, and the longer length field makes
// 141.
size_t ecdsa_max_der_size(size_t order_len) {
  // One INTEGER with a possible leading zero byte.
  size_t integer_len = 1 /* tag */ + der_len_len(order_len + 1) + order_len + 1;
  if (order_len + 1 < order_len || integer_len < order_len) return 0;
  size_t value_len = 2 * integer_len;
  if (value_len < integer_len) return 0;
  size_t ret = 1 + der_len_len(value_len) + value_len;
  if (ret < value_len) return 0;
  return ret;
}

// Returns 0 when there is no key or no group, the same value that signals overflow.
size_t ecdsa_max_signature_size(const EC_KEY* key) {
  if (key == nullptr || key->group == nullptr) return 0;
  return ecdsa_max_der_size(BN_num_bytes(&key->group->order.N));
}

}  // namespace orv_lc
