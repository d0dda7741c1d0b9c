// The HKDF key-operation method (RFC 5869): derivation driven by controls on a context made for
// type 969 alone.
#include <cstring>

#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "orv_lc/evp.h"
#include "orv_lc/hkdf.h"

namespace orv_lc {

namespace {

// Runs HKDF as a key-derivation operation whose inputs are collected one control at a time. Each
// setter and each string option becomes a control on the context, and the control handler stores
// the value in the per-context data that derivation reads at the end. Key and salt are replaced by
// a later setting, whereas info accumulates. Digest and key must be set before derivation; salt
// and info may stay empty.
constexpr size_t kHkdfMaxText = 32767;

// Owns the key, the salt and the info builder, which cleanup releases. Starting from zeroed
// memory, a null buffer with length 0 means not set.
struct HKDF_KEYOP_DATA {
  int32_t mode;
  const EVP_MD* digest;  // shared, not owned
  uint8_t* key;          // for mode 2 the pseudorandom key
  size_t key_len;
  uint8_t* salt;
  size_t salt_len;
  CBB info;  // growable; each command 4114 appends
};

int hkdf_keyop_init(EVP_KEY_OP_CTX* ctx) {
  auto* data = static_cast<HKDF_KEYOP_DATA*>(mem_alloc_zeroed(sizeof(HKDF_KEYOP_DATA)));
  if (data == nullptr) return 0;
  // The builder must exist before the data is attached, since cleanup and the info control both
  // assume an initialised one.
  if (!cbb_init_growable(&data->info, 0)) {
    mem_free(data);
    return 0;
  }
  ctx->data = data;
  return 1;
}

void hkdf_keyop_cleanup(EVP_KEY_OP_CTX* ctx) {
  auto* data = static_cast<HKDF_KEYOP_DATA*>(ctx->data);
  if (data == nullptr) return;
  mem_free(data->key);
  mem_free(data->salt);
  cbb_cleanup(&data->info);
  mem_free(data);
  ctx->data = nullptr;
}

// The new data is attached to `dst` before its fields are copied. A failed duplication does not
// run the method's cleanup on `dst`, so a copy that fails part way releases what it attached.
int hkdf_keyop_copy(EVP_KEY_OP_CTX* dst, EVP_KEY_OP_CTX* src) {
  const auto* from = static_cast<const HKDF_KEYOP_DATA*>(src->data);
  auto* data = static_cast<HKDF_KEYOP_DATA*>(mem_alloc_zeroed(sizeof(HKDF_KEYOP_DATA)));
  if (data == nullptr) return 0;
  if (!cbb_init_growable(&data->info, 0)) {
    mem_free(data);
    return 0;
  }
  dst->data = data;
  data->mode = from->mode;
  data->digest = from->digest;
  bool ok = true;
  // Each length is written only after its buffer has been duplicated, so the new data never claims
  // bytes it lacks. An empty source field keeps the zeroed pointer and length.
  if (from->key_len != 0) {
    data->key = static_cast<uint8_t*>(mem_duplicate(from->key, from->key_len));
    ok = data->key != nullptr;
    if (ok) data->key_len = from->key_len;
  }
  if (ok && from->salt_len != 0) {
    data->salt = static_cast<uint8_t*>(mem_duplicate(from->salt, from->salt_len));
    ok = data->salt != nullptr;
    if (ok) data->salt_len = from->salt_len;
  }
  // The new context gets its own builder holding the info gathered so far; later additions to one
  // context do not show in the other.
  ok = ok && cbb_append_bytes(&data->info, cbb_data(&from->info), cbb_len(&from->info));
  if (!ok) {
    hkdf_keyop_cleanup(dst);
    return 0;
  }
  return 1;
}

// The digest and key checks come before the size query, so even asking for a length needs both to
// be set.
int hkdf_keyop_derive(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len) {
  auto* data = static_cast<HKDF_KEYOP_DATA*>(ctx->data);
  if (data->digest == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kMissingParameters);
    return 0;
  }
  size_t md_size = evp_md_output_size(data->digest);
  if (md_size == 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidOperation);
    return 0;
  }
  // An empty key counts as no key, including one set explicitly with length 0.
  if (data->key_len == 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoKeySet);
    return 0;
  }
  if (out == nullptr) {
    // Only extraction has a natural output size, that of the digest: 32 bytes for SHA-256. In the
    // other modes the caller chooses the length, so the query succeeds and leaves *out_len
    // untouched.
    if (data->mode == kHkdfModeExtractOnly) *out_len = md_size;
    return 1;
  }
  switch (data->mode) {
    case kHkdfModeExtractOnly:
      if (*out_len < md_size) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
        return 0;
      }
      // The info is not used in this mode, and out_len is passed by pointer so that the callee can
      // report the length.
      return ORV_LC_SYMBOL(HKDF_extract)(out, out_len, data->digest, data->key, data->key_len,
                                         data->salt, data->salt_len);
    case kHkdfModeExpandOnly:
      // The stored key serves directly as the pseudorandom key and the salt is ignored. Here
      // *out_len is the exact number of bytes requested.
      return hkdf_expand(out, *out_len, data->digest, data->key, data->key_len,
                         cbb_data(&data->info), cbb_len(&data->info));
    case kHkdfModeExtractAndExpand:
      return hkdf(out, *out_len, data->digest, data->key, data->key_len, data->salt, data->salt_len,
                  cbb_data(&data->info), cbb_len(&data->info));
    default:
      ORV_LC_PUT_ERROR(err_lib::kEvp, err_reason::kInternalError);
      return 0;
  }
}

// Replaces an owned buffer by a copy of the span's bytes.
int hkdf_replace_bytes(uint8_t** buffer, size_t* len, const EVP_BYTE_SPAN* span) {
  // The copy is taken before the old buffer is released, so a failed allocation keeps the previous
  // value, and a span that points into the old buffer still works. An empty or null span clears
  // the field.
  uint8_t* copy = nullptr;
  if (span != nullptr && span->len != 0) {
    copy = static_cast<uint8_t*>(mem_duplicate(span->data, span->len));
    if (copy == nullptr) return 0;
  }
  mem_free(*buffer);
  *buffer = copy;
  *len = copy != nullptr ? span->len : 0;
  return 1;
}

int hkdf_keyop_ctrl(EVP_KEY_OP_CTX* ctx, int command, int arg, void* ptr) {
  auto* data = static_cast<HKDF_KEYOP_DATA*>(ctx->data);
  const auto* span = static_cast<const EVP_BYTE_SPAN*>(ptr);
  switch (command) {
    case evp_ctrl::kHkdfMode:
      // The cast lets one comparison reject both ends of the range: -1 becomes 4294967295 and
      // fails like any value that is too large.
      if (static_cast<unsigned>(arg) > kHkdfModeExpandOnly) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidOperation);
        return 0;
      }
      data->mode = arg;
      return 1;
    case evp_ctrl::kHkdfDigest: {
      const auto* md = static_cast<const EVP_MD*>(ptr);
      if (md == nullptr || evp_md_output_size(md) == 0) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidOperation);
        return 0;
      }
      // Just the pointer is kept, so the digest object has to outlive the context.
      data->digest = md;
      return 1;
    }
    case evp_ctrl::kHkdfKey:
      return hkdf_replace_bytes(&data->key, &data->key_len, span);
    case evp_ctrl::kHkdfSalt:
      return hkdf_replace_bytes(&data->salt, &data->salt_len, span);
    case evp_ctrl::kHkdfInfo:
      // An empty addition is a successful no-op. Otherwise bytes are joined without a separator:
      // adding "ab" and then "cd" gives the same info as adding "abcd" once.
      if (span == nullptr || span->len == 0) return 1;
      return cbb_append_bytes(&data->info, span->data, span->len);
    default:
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
      return 0;
  }
}

// The span lives on this stack frame, which suffices because the handler copies the bytes before
// returning.
int hkdf_byte_control(EVP_KEY_OP_CTX* ctx, int command, const uint8_t* bytes, size_t len) {
  EVP_BYTE_SPAN span = {bytes, len};
  return evp_op_ctx_control(ctx, kEvpPkeyHkdf, evp_op::kDerive, command, 0, &span);
}

int hkdf_text_control(EVP_KEY_OP_CTX* ctx, int command, const char* value) {
  return hkdf_byte_control(ctx, command, reinterpret_cast<const uint8_t*>(value),
                           string_length_bounded(value, kHkdfMaxText));
}

int hkdf_hex_control(EVP_KEY_OP_CTX* ctx, int command, const char* value) {
  // The decoded bytes are a temporary owned here; they are freed whether or not the control
  // succeeded, as the context holds its own copy.
  size_t len = 0;
  uint8_t* bytes = hex_string_to_bytes(value, &len);
  if (bytes == nullptr) return 0;
  int result = hkdf_byte_control(ctx, command, bytes, len);
  mem_free(bytes);
  return result;
}

// Text options use the characters of the value as bytes, while their hex forms decode it first:
// "key" with "6162" sets four bytes, "hexkey" with "6162" sets the two bytes of "ab". An unknown
// name gives -2; a null value or unknown mode gives 0.
int hkdf_keyop_ctrl_str(EVP_KEY_OP_CTX* ctx, const char* name, const char* value) {
  if (value == nullptr) return 0;
  if (std::strcmp(name, "mode") == 0) {
    int mode;
    if (std::strcmp(value, "EXTRACT_AND_EXPAND") == 0) {
      mode = kHkdfModeExtractAndExpand;
    } else if (std::strcmp(value, "EXTRACT_ONLY") == 0) {
      mode = kHkdfModeExtractOnly;
    } else if (std::strcmp(value, "EXPAND_ONLY") == 0) {
      mode = kHkdfModeExpandOnly;
    } else {
      return 0;
    }
    return hkdf_ctx_set_mode(ctx, mode);
  }
  if (std::strcmp(name, "md") == 0) {
    return evp_op_ctx_set_digest_by_name(ctx, evp_op::kDerive, evp_ctrl::kHkdfDigest, value);
  }
  if (std::strcmp(name, "salt") == 0) return hkdf_text_control(ctx, evp_ctrl::kHkdfSalt, value);
  if (std::strcmp(name, "hexsalt") == 0) return hkdf_hex_control(ctx, evp_ctrl::kHkdfSalt, value);
  if (std::strcmp(name, "key") == 0) return hkdf_text_control(ctx, evp_ctrl::kHkdfKey, value);
  if (std::strcmp(name, "hexkey") == 0) return hkdf_hex_control(ctx, evp_ctrl::kHkdfKey, value);
  if (std::strcmp(name, "info") == 0) return hkdf_text_control(ctx, evp_ctrl::kHkdfInfo, value);
  if (std::strcmp(name, "hexinfo") == 0) return hkdf_hex_control(ctx, evp_ctrl::kHkdfInfo, value);
  return -2;
}

EVP_KEY_OP_METHOD g_hkdf_keyop_method;
OnceFlag g_hkdf_keyop_once = ORV_LC_ONCE_INIT;

void hkdf_keyop_table_init() {
  g_hkdf_keyop_method.id = kEvpPkeyHkdf;
  g_hkdf_keyop_method.init = hkdf_keyop_init;
  g_hkdf_keyop_method.copy = hkdf_keyop_copy;
  g_hkdf_keyop_method.cleanup = hkdf_keyop_cleanup;
  g_hkdf_keyop_method.derive = hkdf_keyop_derive;
  g_hkdf_keyop_method.ctrl = hkdf_keyop_ctrl;
  g_hkdf_keyop_method.ctrl_str = hkdf_keyop_ctrl_str;
}

}  // namespace

const EVP_KEY_OP_METHOD* evp_op_method_hkdf() {
  run_once(&g_hkdf_keyop_once, hkdf_keyop_table_init);
  return &g_hkdf_keyop_method;
}

int hkdf_ctx_set_mode(EVP_KEY_OP_CTX* ctx, int mode) {
  return evp_op_ctx_control(ctx, kEvpPkeyHkdf, evp_op::kDerive, evp_ctrl::kHkdfMode, mode, nullptr);
}

// Replaces the current key. For the expand-only mode this must already be the pseudorandom key,
// because no extraction is run on it.
int hkdf_ctx_set_key(EVP_KEY_OP_CTX* ctx, const uint8_t* key, size_t len) {
  return hkdf_byte_control(ctx, evp_ctrl::kHkdfKey, key, len);
}

int hkdf_ctx_set_salt(EVP_KEY_OP_CTX* ctx, const uint8_t* salt, size_t len) {
  return hkdf_byte_control(ctx, evp_ctrl::kHkdfSalt, salt, len);
}

// Appends to the info set so far, so the order of calls matters, and there is no control that
// empties it again.
int hkdf_ctx_add_info(EVP_KEY_OP_CTX* ctx, const uint8_t* info, size_t len) {
  return hkdf_byte_control(ctx, evp_ctrl::kHkdfInfo, info, len);
}

}  // namespace orv_lc
