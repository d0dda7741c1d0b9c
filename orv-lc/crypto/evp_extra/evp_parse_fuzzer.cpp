// Feeds arbitrary bytes to the SubjectPublicKeyInfo and PKCS #8 parsers. Whenever a parse succeeds
// and the key's table can encode the key again, the encoding must parse back to the same key: public
// keys never differing (compare_public) and equal raw key bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "orv_lc/evp.h"

namespace {

using namespace orv_lc;

void check(bool condition) {
  if (!condition) std::abort();
}

// The raw bytes a getter gives, or nothing when the slot is absent or refuses.
bool raw_bytes(int (*get)(const EVP_PKEY*, uint8_t*, size_t*), const EVP_PKEY* key,
               std::vector<uint8_t>* out) {
  size_t len = 0;
  if (get == nullptr || !get(key, nullptr, &len)) return false;
  out->resize(len);
  if (!get(key, out->data(), &len)) return false;
  out->resize(len);
  return true;
}

void check_same_raw(int (*get)(const EVP_PKEY*, uint8_t*, size_t*), const EVP_PKEY* a,
                    const EVP_PKEY* b) {
  std::vector<uint8_t> x, y;
  // A re-read key may hold less than the original (a private key read from a form that carries no
  // public half); what both hold must be equal.
  if (raw_bytes(get, a, &x) && raw_bytes(get, b, &y)) check(x == y);
}

void round_trip(EVP_PKEY* key, bool private_key) {
  const EVP_KEY_CODEC* codec = key->codec;
  check(codec != nullptr && key->type == codec->id);
  int (*encode)(CBB*, const EVP_PKEY*) = private_key ? codec->encode_private : codec->encode_public;
  if (encode == nullptr) return;
  CBB cbb;
  check(cbb_init_growable(&cbb, 64));
  if (encode(&cbb, key)) {
    CBS_VIEW again;
    cbs_init_span(&again, cbb_data(&cbb), cbb_len(&cbb));
    EVP_PKEY* reparsed = private_key ? evp_parse_pkcs8(&again) : evp_parse_spki(&again);
    check(reparsed != nullptr && cbs_remaining(&again) == 0);
    check(reparsed->type == key->type);
    // -2 means "not comparable": one side holds no public key, as a private key read from a form
    // that carries none (the expanded ML-KEM key) does. Differing public keys (0) always fail.
    if (codec->compare_public != nullptr) check(codec->compare_public(key, reparsed) != 0);
    check_same_raw(codec->get_raw_public, key, reparsed);
    if (private_key) check_same_raw(codec->get_raw_private, key, reparsed);
    evp_pkey_release(reparsed);
  }
  cbb_cleanup(&cbb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool private_key : {false, true}) {
    CBS_VIEW in;
    cbs_init_span(&in, data, size);
    EVP_PKEY* key = private_key ? evp_parse_pkcs8(&in) : evp_parse_spki(&in);
    if (key != nullptr) {
      round_trip(key, private_key);
      evp_pkey_release(key);
    }
  }
  err_clear_queue();
  return 0;
}
