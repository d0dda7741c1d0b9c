// The AES key set-up for counter-mode users (the GCM AEADs and the random generator): one call
// expands the key and hands out the chosen implementation's block and counter-mode routines.
#include <cstring>

#include "fipsmodule/aes/internal.hpp"
#include "fipsmodule/cipher/internal.hpp"

namespace orv_lc {

// Derives the GHASH key as GCM defines it, by encrypting a zero block, so the schedule must
// already be expanded for the same block routine. ghash_select picks the multiplication form and
// reports it in ghash_form.
void aes_gcm_key_setup(GCM128_KEY* gcm_key, const AES_KEY_SCHEDULE* schedule, aes_block_fn block,
                       int aesni) {
  std::memset(gcm_key, 0, sizeof *gcm_key);
  gcm_key->block = block;
  uint8_t h[16] = {0};
  block(h, h, schedule);
  int wide = 0;
  ghash_select(&gcm_key->mul, &gcm_key->hash_blocks, gcm_key->hash_key_table, &wide,
               &gcm_key->ghash_form, h);
  // The bulk path needs both a wide GHASH form and the hardware AES routines; either one alone
  // leaves it off.
  gcm_key->bulk_enabled = (wide != 0 && aesni == 1) ? 1 : 0;
}

// Same set-up as aes_gcm_key_setup, but the caller dictates the GHASH form, which is then recorded
// here.
void aes_gcm_key_setup_form(GCM128_KEY* gcm_key, const AES_KEY_SCHEDULE* schedule,
                            aes_block_fn block, int aesni, GhashForm form) {
  std::memset(gcm_key, 0, sizeof *gcm_key);
  gcm_key->block = block;
  uint8_t h[16] = {0};
  block(h, h, schedule);
  int wide = 0;
  ghash_build(form, &gcm_key->mul, &gcm_key->hash_blocks, gcm_key->hash_key_table, &wide, h);
  gcm_key->ghash_form = form;
  gcm_key->bulk_enabled = (wide != 0 && aesni == 1) ? 1 : 0;
}

}  // namespace orv_lc

// Expands the key and returns the counter-mode routine of the chosen implementation. Both
// block_out and gcm_key may be null when the caller has no use for them. Each path takes
// expansion, block and counter routines from one implementation, so a schedule is never paired
// with another's code.
extern "C" orv_lc::aes_ctr32_fn ORV_LC_SYMBOL(aes_ctr_set_key)(orv_lc::AES_KEY_SCHEDULE* schedule,
                                                               orv_lc::GCM128_KEY* gcm_key,
                                                               orv_lc::aes_block_fn* block_out,
                                                               const uint8_t* key,
                                                               size_t key_bytes) {
  using namespace orv_lc;
  ORV_LC_ASSERT(key_bytes == 128 / 8 || key_bytes == 192 / 8 || key_bytes == 256 / 8);
  const uint32_t bits = static_cast<uint32_t>(8 * key_bytes);
  const AesImpl impl = aes_choose_impl();
  aes_note_impl(impl);
  switch (impl) {
    case AesImpl::kHw:
      // Expansion comes first because the GCM set-up below encrypts with the schedule.
      aes_hw_expand_encrypt_key(key, bits, schedule);
      if (block_out != nullptr) *block_out = aes_hw_encrypt_block;
      if (gcm_key != nullptr) aes_gcm_key_setup(gcm_key, schedule, aes_hw_encrypt_block, 1);
      return aes_hw_ctr32_blocks;
    case AesImpl::kVperm:
      aes_vperm_expand_encrypt_key(key, bits, schedule);
      if (block_out != nullptr) *block_out = aes_vperm_encrypt_block;
      if (gcm_key != nullptr) aes_gcm_key_setup(gcm_key, schedule, aes_vperm_encrypt_block, 0);
      return aes_vperm_ctr32_blocks;
    // Leaves the switch for the portable code below, which also gives the function a return on
    // every path.
    case AesImpl::kNohw:
      break;
  }
  aes_nohw_expand_key(key, bits, schedule);
  if (block_out != nullptr) *block_out = aes_nohw_encrypt_block;
  if (gcm_key != nullptr) aes_gcm_key_setup(gcm_key, schedule, aes_nohw_encrypt_block, 0);
  return aes_nohw_ctr32_blocks;
}
