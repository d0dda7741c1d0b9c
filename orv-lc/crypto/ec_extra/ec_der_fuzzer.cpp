// ECParameters and ECPrivateKey parsing: no crash or leak; a parsed private key writes back in a
// form that parses to the same key.
#include <cstdlib>
#include <cstring>

#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ec/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"

// Feeds the same bytes to the parameters parser and then to the private key parser. A key that
// parses is written with its own encoding flags and parsed again; a failure to write or reparse,
// or a different point or private value, aborts so that the fuzzer records it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv_lc;
  CBS_VIEW cbs;
  cbs_init_span(&cbs, data, size);
  int form;
  (void)ec_parameters_parse_der(&cbs, &form);
  // The first parse moved the view forward, so it is reset to the start of the input.
  cbs_init_span(&cbs, data, size);
  EC_KEY* key = ec_private_key_parse_der(&cbs, nullptr);
  if (key != nullptr) {
    CBB cbb;
    cbb_clear_struct(&cbb);
    uint8_t* der = nullptr;
    size_t der_len = 0;
    if (!cbb_init_growable(&cbb, 0) ||
        !ec_private_key_marshal_der(&cbb, key, ec_key_encoding_flags(key)) ||
        !cbb_take_output(&cbb, &der, &der_len)) {
      std::abort();
    }
    CBS_VIEW again;
    cbs_init_span(&again, der, der_len);
    EC_KEY* back = ec_private_key_parse_der(&again, nullptr);
    if (back == nullptr ||
        ec_point_compare(key->group, key->pub_key, back->pub_key, nullptr) != 0 ||
        ORV_LC_SYMBOL(BN_cmp)(ec_key_private_value(key), ec_key_private_value(back)) != 0) {
      std::abort();
    }
    ec_key_free(back);
    mem_free(der);
    ec_key_free(key);
  }
  // Rejected inputs leave errors queued; clearing them keeps one run from affecting the next.
  err_clear_queue();
  return 0;
}
