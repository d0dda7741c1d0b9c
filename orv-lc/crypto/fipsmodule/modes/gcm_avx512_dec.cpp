// The AVX-512 AES-GCM decryption update: the encryption's paths with the direction set to decrypt,
// so GHASH runs over the ciphertext as loaded (a ragged last group zero-padded by its masked load)
// and the carry-in hashes the ciphertext bytes themselves.
#pragma GCC diagnostic push
// GCC 12 warns about the undefined pass-through operand of some AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include "fipsmodule/modes/gcm_avx512.hpp"
#include "fipsmodule/modes/internal.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

template <int Nr>
ORV_GCM512_TARGET void gcm512_decrypt(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx,
                                      uint32_t* partial, const uint8_t* in, uint64_t len,
                                      uint8_t* out, uint8_t* frame) {
  using namespace gcm512;
  crypt_update<Nr, false>(key, ctx, partial, in, len, out, reinterpret_cast<CryptFrame*>(frame));
}

}  // namespace

ORV_GCM512_TARGET void gcm_avx512_decrypt_update_frame(const AES_KEY_SCHEDULE* key,
                                                       GCM128_CONTEXT* ctx, uint32_t* partial,
                                                       const uint8_t* in, uint64_t len,
                                                       uint8_t* out, uint8_t* frame) {
  switch (key->round_count) {
    case 9:
      gcm512_decrypt<9>(key, ctx, partial, in, len, out, frame);
      break;
    case 11:
      gcm512_decrypt<11>(key, ctx, partial, in, len, out, frame);
      break;
    case 13:
      gcm512_decrypt<13>(key, ctx, partial, in, len, out, frame);
      break;
    default:
      break;  // no AES key size: nothing is written
  }
  _mm256_zeroupper();
  if (len > 256) mem_wipe(frame, gcm512::kPowerAreaBytes);
}

void gcm_avx512_decrypt_update(const AES_KEY_SCHEDULE* key, GCM128_CONTEXT* ctx, uint32_t* partial,
                               const uint8_t* in, uint64_t len, uint8_t* out) {
  gcm512::CryptFrame frame;
  gcm_avx512_decrypt_update_frame(key, ctx, partial, in, len, out, frame.powers);
}

}  // namespace orv_lc
#pragma GCC diagnostic pop
