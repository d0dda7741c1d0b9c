// ECDH: the affine x coordinate of the private scalar times a validated peer point.
#include <cstring>

#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

int ecdh_compute_shared_x(uint8_t* out, size_t* out_len, const EC_POINT* peer, const EC_KEY* key) {
  if (key->priv_key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEcdh, ecdh_reason::kNoPrivateValue);
    return 0;
  }
  const EC_GROUP* group = key->group;
  if (ec_group_compare(group, peer->group, nullptr) != 0) {
    EC_PUT_ERROR(ec_reason::kIncompatibleObjects);
    return 0;
  }
  // The peer point must be a valid public key: finite, on the curve, coordinates below p.
  EC_KEY* check = ec_key_new();
  if (check == nullptr) return 0;
  int ret = 0;
  EC_JACOBIAN_POINT shared;
  if (!ec_key_set_group(check, group) || !ec_key_set_public_point(check, peer) ||
      !ec_key_check_full(check)) {
    EC_PUT_ERROR(ec_reason::kPublicKeyValidationFailed);
  } else if (!ec_point_mul_scalar(group, &shared, &peer->raw, &key->priv_key->scalar) ||
             !ec_get_x_coordinate_as_bytes(group, out, out_len, *out_len, &shared)) {
    ORV_LC_PUT_ERROR(err_lib::kEcdh, ecdh_reason::kPointArithmeticFailure);
  } else {
    ret = 1;
  }
  mem_wipe(&shared, sizeof(shared));
  ec_key_free(check);
  return ret;
}

}  // namespace orv_lc
