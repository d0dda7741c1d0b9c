// The AES entry points: each chooses an implementation from the capability words at every call.
#include "fipsmodule/aes/internal.hpp"

namespace orv_lc {

namespace {
// Null until an entry point first notes a choice on this thread. It points at string literals, so
// nothing is freed.
thread_local const char* t_aes_last_impl = nullptr;
// Indexed by the numeric value of AesImpl, so the order here must follow the enumerators.
constexpr const char* kAesImplNames[3] = {"hw", "vperm", "nohw"};
}  // namespace

const char* aes_last_impl() { return t_aes_last_impl; }
void aes_note_impl(AesImpl impl) { t_aes_last_impl = kAesImplNames[static_cast<int>(impl)]; }

int aes_expand_encrypt_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule) {
  // The size is checked before the choice, so a refused size leaves the recorded name as it was.
  // It also outranks the null check: a null key with 129 bits gives -2, not -1.
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  const AesImpl impl = aes_choose_impl();
  aes_note_impl(impl);
  // Refused here so that the answer does not depend on the implementation chosen.
  if (key == nullptr || schedule == nullptr) return -1;
  switch (impl) {
    case AesImpl::kHw:
      return aes_hw_expand_encrypt_key(key, bits, schedule);
    case AesImpl::kVperm:
      return aes_vperm_expand_encrypt_key(key, bits, schedule);
    case AesImpl::kNohw:
      break;
  }
  return aes_nohw_expand_key(key, bits, schedule);
}

int aes_expand_decrypt_key(const uint8_t* key, uint32_t bits, AES_KEY_SCHEDULE* schedule) {
  if (bits != 128 && bits != 192 && bits != 256) return -2;
  const AesImpl impl = aes_choose_impl();
  aes_note_impl(impl);
  // Refused here so that the answer does not depend on the implementation chosen.
  if (key == nullptr || schedule == nullptr) return -1;
  switch (impl) {
    case AesImpl::kHw:
      return aes_hw_expand_decrypt_key(key, bits, schedule);
    case AesImpl::kVperm:
      return aes_vperm_expand_decrypt_key(key, bits, schedule);
    case AesImpl::kNohw:
      break;
  }
  // The same expansion as for encryption: the bit-sliced code keeps the forward round keys and its
  // decryption walks them from last to first.
  return aes_nohw_expand_key(key, bits, schedule);
}

// The schedule must come from the same implementation that is chosen here, since the layouts
// differ: for a 128-bit key the hardware code stores a round count of 9 and the bit-sliced code
// 10.
void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const AES_KEY_SCHEDULE* schedule) {
  const AesImpl impl = aes_choose_impl();
  aes_note_impl(impl);
  switch (impl) {
    case AesImpl::kHw:
      return aes_hw_encrypt_block(in, out, schedule);
    case AesImpl::kVperm:
      return aes_vperm_encrypt_block(in, out, schedule);
    case AesImpl::kNohw:
      break;
  }
  aes_nohw_encrypt_block(in, out, schedule);
}

void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const AES_KEY_SCHEDULE* schedule) {
  const AesImpl impl = aes_choose_impl();
  aes_note_impl(impl);
  switch (impl) {
    case AesImpl::kHw:
      return aes_hw_decrypt_block(in, out, schedule);
    case AesImpl::kVperm:
      return aes_vperm_decrypt_block(in, out, schedule);
    case AesImpl::kNohw:
      break;
  }
  aes_nohw_decrypt_block(in, out, schedule);
}

}  // namespace orv_lc
