// The X25519 key-operation method: key generation and derivation of the shared secret.
#include "evp_extra/p_x25519.hpp"

#include "fipsmodule/evp/p_curve25519.hpp"
#include "internal/base.hpp"
#include "internal/mem.hpp"
#include "orv_lc/curve25519.h"

namespace orv_lc {

namespace {

// Generates X25519 key pairs and derives a shared secret from an own private key and a peer's
// public key. Both functions work on X25519_KEY records held in key->key; the method keeps no data
// of its own in the context, so it has no init or cleanup and its copy just reports success.
constexpr int kEvpInvalidPeerKey = 134;

int x25519_keyop_copy(EVP_KEY_OP_CTX*, EVP_KEY_OP_CTX*) { return 1; }

int x25519_keyop_keygen(EVP_KEY_OP_CTX*, EVP_PKEY* key) {
  auto* record = static_cast<X25519_KEY*>(mem_alloc_zeroed(sizeof(X25519_KEY)));
  if (record == nullptr) return 0;
  // The record is attached to key only after this succeeds, so on failure it is still owned here
  // and must be freed.
  if (x25519_generate_private(record->public_key, record->private_key) != 1) {
    mem_free(record);
    return 0;
  }
  evp_pkey_bind_codec(key, evp_codec_for_type(kEvpPkeyX25519));
  record->has_private = 1;
  key->key = record;
  return 1;
}

int x25519_keyop_derive(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len) {
  if (ctx->key == nullptr || ctx->peer_key == nullptr || ctx->key->key == nullptr ||
      ctx->peer_key->key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kKeysNotSet);
    return 0;
  }
  const auto* own = static_cast<const X25519_KEY*>(ctx->key->key);
  const auto* peer = static_cast<const X25519_KEY*>(ctx->peer_key->key);
  if (!own->has_private) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNotAPrivateKey);
    return 0;
  }
  // The keys are checked before this size query, so even asking for the length needs both of them.
  if (out == nullptr) {
    *out_len = X25519_KEY_LEN;
    return 1;
  }
  if (*out_len < X25519_KEY_LEN) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  // Fails when the result is all zero, as a peer key of 32 zero bytes produces.
  if (!x25519_shared_secret(out, own->private_key, peer->public_key)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kEvpInvalidPeerKey);
    return 0;
  }
  *out_len = X25519_KEY_LEN;
  return 1;
}

int x25519_keyop_ctrl(EVP_KEY_OP_CTX*, int command, int, void*) {
  // Nothing needs storing for a peer key: derive reads it from ctx->peer_key.
  if (command == evp_ctrl::kPeerKey) return 1;
  ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
  return 0;
}

}  // namespace

const EVP_KEY_OP_METHOD kX25519KeyOpMethod = {
    kEvpPkeyX25519,
    nullptr,  // init
    x25519_keyop_copy,
    nullptr,  // cleanup
    x25519_keyop_keygen,
    nullptr,  // sign_start
    nullptr,  // sign
    nullptr,  // sign_message
    nullptr,  // verify_start
    nullptr,  // verify
    nullptr,  // verify_message
    nullptr,  // verify_recover
    nullptr,  // encrypt
    nullptr,  // decrypt
    x25519_keyop_derive,
    nullptr,  // paramgen
    x25519_keyop_ctrl,
};

}  // namespace orv_lc
