// Big numbers as DER INTEGERs (non-negative only).
#include "fipsmodule/bn/internal.hpp"
#include "internal/bytestring.hpp"

namespace orv_lc {

namespace {
constexpr uint32_t kDerInteger = 2;
}  // namespace

int bn_parse_der_integer(CBS_VIEW* cbs, BN_VALUE* ret) {
  CBS_VIEW child;
  int negative = 0;
  if (!cbs_get_asn1(cbs, &child, kDerInteger) || !cbs_check_asn1_integer(&child, &negative)) {
    BN_PUT_ERROR(BN_R_BAD_ENCODING);
    return 0;
  }
  if (negative) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  return ORV_LC_SYMBOL(BN_bin2bn)(cbs_cursor(&child), cbs_remaining(&child), ret) != nullptr;
}

int bn_marshal_der_integer(CBB* cbb, const BN_VALUE* bn) {
  if (bn->neg) {
    BN_PUT_ERROR(BN_R_NEGATIVE_NUMBER);
    return 0;
  }
  CBB child;
  // A value whose top bit would read as a sign (and zero) gets a leading 0x00.
  if (!cbb_open_asn1_element(cbb, &child, kDerInteger) ||
      ((ORV_LC_SYMBOL(BN_num_bits)(bn) % 8) == 0 && !cbb_append_byte(&child, 0x00)) ||
      !bn_write_padded_to_cbb(&child, BN_num_bytes(bn), bn) || !cbb_flush(cbb)) {
    BN_PUT_ERROR(BN_R_ENCODE_ERROR);
    return 0;
  }
  return 1;
}

}  // namespace orv_lc
