// DHParameter DER and parameter generation.
#include <initializer_list>
#include "fipsmodule/bn/internal.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "orv_lc/dh.h"

namespace orv_lc {

namespace {
// Reads and writes DH parameters as a DER SEQUENCE of p, g and an optional private-value length,
// and generates a fresh p for a chosen generator. Parsing builds a new key that the caller owns
// and gets back only after dh_check_parameters accepts it; writing leaves out a zero length, so an
// absent field survives a round trip.
constexpr int kDhMaxGenerationBits = 10000;
}  // namespace

DH* dh_params_parse(CBS_VIEW* cbs) {
  DH* dh = dh_key_create();
  if (dh == nullptr) return nullptr;
  CBS_VIEW child;
  bool ok = cbs_get_asn1(cbs, &child, ORV_LC_ASN1_SEQUENCE) != 0;
  for (BN_VALUE** field : {&dh->p, &dh->g}) {
    if (!ok) break;
    ORV_LC_ASSERT(*field == nullptr);
    *field = bn_allocate();
    ok = *field != nullptr && bn_parse_der_integer(&child, *field);
  }
  // The length is read only if bytes remain after g, and it must fit the 32-bit priv_length field.
  if (ok && cbs_remaining(&child) != 0) {
    uint64_t length = 0;
    ok = cbs_read_asn1_u64(&child, &length) && length <= 0xffffffffu;
    if (ok) dh->priv_length = static_cast<uint32_t>(length);
  }
  // Bytes left inside the SEQUENCE are an error; bytes after it stay in cbs for the caller.
  if (!ok || cbs_remaining(&child) != 0 || !dh_check_parameters(dh)) {
    ORV_LC_PUT_ERROR(err_lib::kDh, dh_reason::kDecodeError);
    dh_key_release(dh);
    return nullptr;
  }
  return dh;
}

int dh_params_write(CBB* cbb, const DH* dh) {
  if (dh->p == nullptr || dh->g == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kDh, dh_reason::kMissingValue);
    ORV_LC_PUT_ERROR(err_lib::kDh, dh_reason::kEncodeError);
    return 0;
  }
  CBB child;
  if (!cbb_open_asn1_element(cbb, &child, ORV_LC_ASN1_SEQUENCE) ||
      !bn_marshal_der_integer(&child, dh->p) || !bn_marshal_der_integer(&child, dh->g) ||
      (dh->priv_length != 0 && !cbb_write_der_u64(&child, dh->priv_length)) || !cbb_flush(cbb)) {
    ORV_LC_PUT_ERROR(err_lib::kDh, dh_reason::kEncodeError);
    return 0;
  }
  return 1;
}

int dh_generate_parameters(DH* dh, int bits, int generator, BN_PROGRESS_CALLBACK* progress) {
  if (bits < 1 || bits > kDhMaxGenerationBits) {
    ORV_LC_PUT_ERROR(err_lib::kDh, dh_reason::kModulusTooLarge);
    return 0;
  }
  if (dh->p == nullptr) dh->p = bn_allocate();
  if (dh->g == nullptr) dh->g = bn_allocate();
  if (dh->p == nullptr || dh->g == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kDh, dh_reason::kBnError);
    return 0;
  }
  if (generator < 2) {
    ORV_LC_PUT_ERROR(err_lib::kDh, dh_reason::kBadGenerator);
    return 0;
  }
  // p = 11 mod 24 for generator 2 and p = 3 mod 10 for generator 5: g is then a quadratic
  // non-residue and generates the whole group.
  uint64_t add = 2, rem = 1;
  // For example, p = 11 fits the first case, and the powers of 2 modulo 11 run through all ten
  // nonzero residues. Other generators only ask for an odd p.
  if (generator == 2) {
    add = 24;
    rem = 11;
  } else if (generator == 5) {
    add = 10;
    rem = 3;
  }
  BN_VALUE* add_bn = bn_allocate();
  BN_VALUE* rem_bn = bn_allocate();
  bool ok = add_bn != nullptr && rem_bn != nullptr && bn_set_u64(add_bn, add) &&
            bn_set_u64(rem_bn, rem) &&
            bn_generate_prime(dh->p, bits, 1, add_bn, rem_bn, progress) &&
            bn_progress_call(progress, 3, 0) && bn_set_u64(dh->g, static_cast<uint64_t>(generator));
  bn_release(add_bn);
  bn_release(rem_bn);
  // The cached Montgomery values belong to the old p, and p may have been overwritten even on
  // failure, so they are dropped on both paths.
  bn_mont_params_release(dh->mont_p);
  dh->mont_p = nullptr;
  if (!ok) {
    ORV_LC_PUT_ERROR(err_lib::kDh, dh_reason::kBnError);
    return 0;
  }
  return 1;
}

}  // namespace orv_lc
