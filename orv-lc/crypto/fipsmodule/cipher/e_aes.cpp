// The AES key set-up for counter-mode users (the GCM AEADs and the random generator): one call
// expands the key and hands out the chosen implementation's block and counter-mode routines.
#include "fipsmodule/aes/internal.hpp"

extern "C" orv_lc::aes_ctr32_fn ORV_LC_SYMBOL(aes_ctr_set_key)(orv_lc::AES_KEY_SCHEDULE* schedule,
                                                               orv_lc::GCM128_KEY* gcm_key,
                                                               orv_lc::aes_block_fn* block_out,
                                                               const uint8_t* key,
                                                               size_t key_bytes) {
  using namespace orv_lc;
  ORV_LC_ASSERT(key_bytes == 128 / 8 || key_bytes == 192 / 8 || key_bytes == 256 / 8);
  const uint32_t bits = static_cast<uint32_t>(8 * key_bytes);
  // The GHASH key set-up joins here with the GCM mode; until then no caller passes a key record.
  (void)gcm_key;
  const AesImpl impl = aes_choose_impl();
  aes_note_impl(impl);
  switch (impl) {
    case AesImpl::kHw:
      aes_hw_expand_encrypt_key(key, bits, schedule);
      if (block_out != nullptr) *block_out = aes_hw_encrypt_block;
      return aes_hw_ctr32_blocks;
    case AesImpl::kVperm:
      aes_vperm_expand_encrypt_key(key, bits, schedule);
      if (block_out != nullptr) *block_out = aes_vperm_encrypt_block;
      return aes_vperm_ctr32_blocks;
    case AesImpl::kNohw:
      break;
  }
  aes_nohw_expand_key(key, bits, schedule);
  if (block_out != nullptr) *block_out = aes_nohw_encrypt_block;
  return aes_nohw_ctr32_blocks;
}
