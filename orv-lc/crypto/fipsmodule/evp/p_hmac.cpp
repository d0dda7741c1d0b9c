// The HMAC key-operation method: HMAC key records, key generation from the bytes given by command
// 4118, and the per-context HMAC that digest signing keys and runs.
#include <cstring>

#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Longest key accepted by command 4118 and the text controls.
constexpr size_t kHmacMaxKeyText = 32767;

// Zeroed memory gives an empty key and no digest; the HMAC state gets its own initialiser before
// the data is attached to the context.
int hmac_keyop_init(EVP_KEY_OP_CTX* ctx) {
  auto* data = static_cast<HMAC_KEYOP_DATA*>(mem_alloc_zeroed(sizeof(HMAC_KEYOP_DATA)));
  if (data == nullptr) return 0;
  hmac_ctx_zero_init(&data->hmac);
  ctx->data = data;
  return 1;
}

void hmac_keyop_cleanup(EVP_KEY_OP_CTX* ctx) {
  auto* data = static_cast<HMAC_KEYOP_DATA*>(ctx->data);
  if (data == nullptr) return;
  // The key bytes are a separate allocation owned by the record embedded in the data, so they go
  // first, while the pointer to them can still be read.
  mem_free(data->key_bytes.key);
  mem_free(data);  // the allocator wipes the HMAC states with the block
  ctx->data = nullptr;
}

// Makes a deep copy of the key and the HMAC state but shares the digest pointer. The data is
// attached to dst only at the end, so each failure path must release what was built up to then.
int hmac_keyop_copy(EVP_KEY_OP_CTX* dst, EVP_KEY_OP_CTX* src) {
  const auto* from = static_cast<const HMAC_KEYOP_DATA*>(src->data);
  auto* data = static_cast<HMAC_KEYOP_DATA*>(mem_alloc_zeroed(sizeof(HMAC_KEYOP_DATA)));
  if (data == nullptr) return 0;
  hmac_ctx_zero_init(&data->hmac);
  data->digest = from->digest;
  // An empty source key needs no work, as the zeroed record is already empty. If the duplication
  // fails, no key bytes are attached yet and freeing the block is enough.
  if (from->key_bytes.key != nullptr &&
      !hmac_key_record_set(&data->key_bytes, from->key_bytes.key, from->key_bytes.key_len)) {
    mem_free(data);
    return 0;
  }
  if (!hmac_ctx_copy(&data->hmac, &from->hmac)) {
    mem_free(data->key_bytes.key);
    mem_free(data);
    return 0;
  }
  dst->data = data;
  return 1;
}

// Turns the bytes stored by the key control into a key object. The new record gets its own copy,
// so the key does not depend on the context's lifetime. Without a stored key the result is a valid
// record of length 0.
int hmac_keyop_keygen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* key) {
  if (key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  const auto* data = static_cast<const HMAC_KEYOP_DATA*>(ctx->data);
  if (data == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotInitialized);
    return 0;
  }
  HMAC_KEY* record = hmac_key_record_new();
  if (record == nullptr) return 0;
  EVP_BYTE_SPAN span = {data->key_bytes.key, data->key_bytes.key_len};
  if (!hmac_key_set_bytes(record, &span) || !evp_pkey_assign_by_type(key, kEvpPkeyHmac, record)) {
    // A record the key object took over is released with it.
    if (key->key != record) hmac_key_record_free(record);
    return 0;
  }
  return 1;
}

int hmac_keyop_ctrl(EVP_KEY_OP_CTX* ctx, int command, int arg, void* ptr) {
  auto* data = static_cast<HMAC_KEYOP_DATA*>(ctx->data);
  switch (command) {
    case evp_ctrl::kSetDigest:
      // Stored without a type check, and a null pointer simply clears the choice.
      data->digest = static_cast<const EVP_MD*>(ptr);
      return 1;
    case evp_ctrl::kHmacKey: {
      // The conversion makes a negative length huge, so it fails the limit too: -1 becomes
      // 4294967295. Both cases return -2 and leave the stored key as it was.
      auto len = static_cast<unsigned>(arg);
      if (len > kHmacMaxKeyText) return -2;
      return hmac_key_record_set(&data->key_bytes, static_cast<const uint8_t*>(ptr), len);
    }
    default:
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
      return -2;
  }
}

// Both forms end in the key control, which copies the bytes, so the decoded hex buffer can be
// freed straight afterwards. An unknown option gives -2 and a null value 0.
int hmac_keyop_ctrl_str(EVP_KEY_OP_CTX* ctx, const char* name, const char* value) {
  if (value == nullptr) return 0;
  if (std::strcmp(name, "key") == 0) {
    size_t len = string_length_bounded(value, kHmacMaxKeyText);
    return evp_op_ctx_control(ctx, kEvpPkeyHmac, evp_op::kKeygen, evp_ctrl::kHmacKey,
                              static_cast<int>(len), const_cast<char*>(value));
  }
  if (std::strcmp(name, "hexkey") == 0) {
    size_t len = 0;
    uint8_t* bytes = hex_string_to_bytes(value, &len);
    if (bytes == nullptr) return 0;
    int result = evp_op_ctx_control(ctx, kEvpPkeyHmac, evp_op::kKeygen, evp_ctrl::kHmacKey,
                                    static_cast<int>(len), bytes);
    mem_free(bytes);
    return result;
  }
  return -2;
}

EVP_KEY_OP_METHOD g_hmac_keyop_method;
OnceFlag g_hmac_keyop_once = ORV_LC_ONCE_INIT;

void hmac_keyop_table_init() {
  g_hmac_keyop_method.id = kEvpPkeyHmac;
  g_hmac_keyop_method.init = hmac_keyop_init;
  g_hmac_keyop_method.copy = hmac_keyop_copy;
  g_hmac_keyop_method.cleanup = hmac_keyop_cleanup;
  g_hmac_keyop_method.keygen = hmac_keyop_keygen;
  g_hmac_keyop_method.ctrl = hmac_keyop_ctrl;
  g_hmac_keyop_method.ctrl_str = hmac_keyop_ctrl_str;
}

}  // namespace

const EVP_KEY_OP_METHOD* evp_op_method_hmac() {
  run_once(&g_hmac_keyop_once, hmac_keyop_table_init);
  return &g_hmac_keyop_method;
}

HMAC_KEY* hmac_key_record_new() {
  return static_cast<HMAC_KEY*>(mem_alloc_zeroed(sizeof(HMAC_KEY)));
}

// The record owns its bytes, and this is where they are replaced. Duplicating before freeing keeps
// the old key if memory runs out. A null pointer or a zero length empties the record and counts as
// success.
int hmac_key_record_set(HMAC_KEY* record, const uint8_t* bytes, size_t len) {
  if (record == nullptr) return 0;
  if (bytes != nullptr && len != 0) {
    auto* copy = static_cast<uint8_t*>(mem_duplicate(bytes, len));
    if (copy == nullptr) return 0;
    mem_free(record->key);
    record->key = copy;
    record->key_len = len;
    return 1;
  }
  // Emptying releases the old bytes too, so that a second, empty key leaks nothing.
  mem_free(record->key);
  record->key = nullptr;
  record->key_len = 0;
  return 1;
}

// Adds an error report for missing arguments on top of hmac_key_record_set; a span that is present
// but empty is accepted and clears the key.
int hmac_key_set_bytes(HMAC_KEY* record, const EVP_BYTE_SPAN* span) {
  if (record == nullptr || span == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  return hmac_key_record_set(record, span->data, span->len);
}

// Frees the key bytes together with the record, so a record that a key object has taken over must
// not be passed here as well.
void hmac_key_record_free(HMAC_KEY* record) {
  if (record == nullptr) return;
  mem_free(record->key);
  mem_free(record);
}

}  // namespace orv_lc
