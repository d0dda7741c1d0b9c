// ECDSA signature DER: no crash or leak; an accepted signature re-encodes to the same bytes.
#include <cstdlib>
#include <cstring>

#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv_lc;
  ECDSA_SIGNATURE* sig = ecdsa_signature_parse_der(data, size);
  if (sig != nullptr) {
    uint8_t* der = nullptr;
    size_t len = 0;
    if (!ecdsa_signature_marshal_der(&der, &len, sig) || len != size ||
        std::memcmp(der, data, size) != 0) {
      std::abort();
    }
    mem_free(der);
    ecdsa_signature_free(sig);
  }
  err_clear_queue();
  return 0;
}
