// The single-block ECB entry point.
#include "fipsmodule/aes/internal.hpp"

// Passes a single block to aes_encrypt_block when enc equals AES_ENCRYPT and otherwise to
// aes_decrypt_block, after asserting the pointers and the direction.
extern "C" void ORV_LC_SYMBOL(AES_ecb_encrypt)(const uint8_t* in, uint8_t* out,
                                               const orv_lc::AES_KEY_SCHEDULE* key, int enc) {
  using namespace orv_lc;
  ORV_LC_ASSERT(in && out && key);
  ORV_LC_ASSERT((AES_ENCRYPT == enc) || (AES_DECRYPT == enc));
  if (enc == AES_ENCRYPT) {
    aes_encrypt_block(in, out, key);
  } else {
    aes_decrypt_block(in, out, key);
  }
}
