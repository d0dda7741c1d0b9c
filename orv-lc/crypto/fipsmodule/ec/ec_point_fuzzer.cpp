// Point octets on every built-in curve: decoding never crashes, and a decoded uncompressed point
// encodes back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "internal/err.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv_lc;
  if (size == 0) return 0;
  const EC_GROUP* groups[] = {ec_group_p224(), ec_group_p256(), ec_group_p384(), ec_group_p521(),
                              ec_group_secp256k1()};
  const EC_GROUP* g = groups[data[0] % 5];
  data++;
  size--;
  EC_POINT* p = ec_point_new(g);
  if (p == nullptr) std::abort();
  if (ec_point_from_octets(g, p, data, size, nullptr)) {
    if (!ec_point_is_on_curve(g, p)) std::abort();
    if (size > 0 && data[0] == 0x04) {
      uint8_t out[1 + 2 * EC_MAX_BYTES];
      size_t len = ec_point_to_octets(g, p, kEcPointUncompressed, out, sizeof(out), nullptr);
      if (len != size || std::memcmp(out, data, size) != 0) std::abort();
    }
  }
  ec_point_free(p);
  err_clear_queue();
  return 0;
}
