// The EC key-operation table: per-context data, key and parameter generation, the controls, and
// ECDSA signing, verification and ECDH derivation in the layer's calling convention.
#include <cstring>

#include "fipsmodule/ec/ec_key.hpp"
#include "fipsmodule/ecdsa/internal.hpp"
#include "internal/mem.hpp"
#include "internal/obj.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Puts EC keys behind the generic key-operation table: signing, verification and derivation read
// the context's key, while parameter and key generation build a new key on a chosen curve. The
// per-context record holds the digest and the curve picked through the controls; both pointers are
// borrowed, so cleanup frees just the record. Init has to run before copy, the controls or either
// generation, because these read that record. A curve chosen by number or by name ends in the same
// control branch, which stores the group that generation later uses.
struct EC_KEYOP_DATA {
  const EVP_MD* digest;
  const EC_GROUP* paramgen_group;
};

EC_KEY* ctx_ec_key(const EVP_KEY_OP_CTX* ctx) {
  return ctx->key != nullptr ? evp_pkey_get_ec_key(ctx->key) : nullptr;
}

int ec_keyop_init(EVP_KEY_OP_CTX* ctx) {
  auto* data = static_cast<EC_KEYOP_DATA*>(mem_alloc_zeroed(sizeof(EC_KEYOP_DATA)));
  if (data == nullptr) return 0;
  ctx->data = data;
  return 1;
}

// A flat copy is enough because the record owns neither pointer; both contexts then share the same
// digest and group objects. dst->data is set only once the allocation has succeeded.
int ec_keyop_copy(EVP_KEY_OP_CTX* dst, EVP_KEY_OP_CTX* src) {
  auto* data = static_cast<EC_KEYOP_DATA*>(mem_alloc(sizeof(EC_KEYOP_DATA)));
  if (data == nullptr) return 0;
  std::memcpy(data, src->data, sizeof(EC_KEYOP_DATA));
  dst->data = data;
  return 1;
}

void ec_keyop_cleanup(EVP_KEY_OP_CTX* ctx) {
  mem_free(ctx->data);
  ctx->data = nullptr;
}

int ec_keyop_sign(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
                  size_t digest_len) {
  const EC_KEY* key = ctx_ec_key(ctx);
  if (key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoKeySet);
    return 0;
  }
  // A DER signature varies in length, so the size query and the capacity check both use the
  // maximum. On P-256 that is 72 bytes: a 71-byte buffer is refused even when the signature would
  // have come out at 70.
  size_t max = ecdsa_max_signature_size(key);
  if (sig == nullptr) {
    *sig_len = max;
    return 1;
  }
  if (*sig_len < max) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  uint32_t len;
  if (!ecdsa_sign_der(0, digest, digest_len, sig, *sig_len, &len, key)) return 0;
  *sig_len = len;
  return 1;
}

int ec_keyop_verify(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
                    size_t digest_len) {
  const EC_KEY* key = ctx_ec_key(ctx);
  if (key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoKeySet);
    return 0;
  }
  return ecdsa_verify_der(0, digest, digest_len, sig, sig_len, key);
}

// With a null out this is a size query, rounding the field size up to whole bytes: 521 bits give
// (521 + 7) / 8 = 66. Otherwise *out_len is the capacity on entry and the number of bytes written
// on return.
int ec_keyop_derive(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len) {
  const EC_KEY* key = ctx_ec_key(ctx);
  const EC_KEY* peer = ctx->peer_key != nullptr ? evp_pkey_get_ec_key(ctx->peer_key) : nullptr;
  // A peer key without a public point cannot be derived with either.
  if (key == nullptr || peer == nullptr || peer->pub_key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kKeysNotSet);
    return 0;
  }
  if (out == nullptr) {
    *out_len = (ec_group_field_bits(key->group) + 7) / 8;
    return 1;
  }
  uint8_t buf[EC_MAX_BYTES];
  size_t len = sizeof(buf);
  if (!ecdh_compute_shared_x(buf, &len, peer->pub_key, key)) return 0;
  // The shorter length wins. With a 32-byte secret, a capacity of 100 is reduced to 32, while a
  // request for 16 stays at 16 and yields the first 16 bytes.
  if (len < *out_len) *out_len = len;
  std::memcpy(out, buf, *out_len);
  // The stack buffer holds the whole secret even if the caller took only part of it, so all of it
  // is wiped.
  mem_wipe(buf, sizeof(buf));
  return 1;
}

int ec_keyop_ctrl(EVP_KEY_OP_CTX* ctx, int command, int arg, void* ptr) {
  auto* data = static_cast<EC_KEYOP_DATA*>(ctx->data);
  switch (command) {
    case evp_ctrl::kSetDigest: {
      int nid = evp_md_type_id(static_cast<const EVP_MD*>(ptr));
      // The type id must be one of those listed; a refused digest leaves the earlier choice in
      // place.
      switch (nid) {
        case 64:
        case 675:
        case 672:
        case 673:
        case 674:
        case 978:
        case 962:
        case 965:
        case 966:
        case 967:
        case 968:
          data->digest = static_cast<const EVP_MD*>(ptr);
          return 1;
        default:
          ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidDigestType);
          return 0;
      }
    }
    case evp_ctrl::kGetDigest:
      *static_cast<const EVP_MD**>(ptr) = data->digest;
      return 1;
    case evp_ctrl::kPeerKey:
      // Nothing is stored here because derivation reads the peer from ctx->peer_key.
      return 1;
    case evp_ctrl::kEcParamgenCurve: {
      const EC_GROUP* group = ec_group_by_nid(arg);
      if (group == nullptr) return 0;
      data->paramgen_group = group;
      return 1;
    }
    default:
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
      return 0;
  }
}

// Returns -2 for a name or value it does not recognise, which keeps that case apart from 0, a
// recognised setting that failed.
int ec_keyop_ctrl_str(EVP_KEY_OP_CTX* ctx, const char* name, const char* value) {
  if (name != nullptr && value != nullptr && std::strcmp(name, "ec_paramgen_curve") == 0) {
    // Three lookups are tried in turn, and 0 means not found: curve name, then object short name,
    // then long name.
    int nid = ec_curve_nid_from_name(value);
    if (nid == 0) nid = obj_short_name_to_nid(value);
    if (nid == 0) nid = obj_long_name_to_nid(value);
    if (nid == 0) {
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidCurve);
      return 0;
    }
    return ec_ctx_set_named_curve(ctx, nid);
  }
  if (name != nullptr && value != nullptr && std::strcmp(name, "ec_param_enc") == 0 &&
      std::strcmp(value, "named_curve") == 0) {
    // Accepted without any effect on the context; another value for this name falls through to -2.
    return 1;
  }
  return -2;
}

int ec_keyop_paramgen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* pkey) {
  auto* data = static_cast<EC_KEYOP_DATA*>(ctx->data);
  if (data->paramgen_group == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoParametersSet);
    return 0;
  }
  EC_KEY* key = ec_key_new();
  // The resulting key carries a group but no key pair; it serves as a parameter holder from which
  // keygen can take its curve.
  if (key == nullptr || !ec_key_set_group(key, data->paramgen_group)) {
    ec_key_free(key);
    return 0;
  }
  return ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(pkey, key);
}

int ec_keyop_keygen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* pkey) {
  auto* data = static_cast<EC_KEYOP_DATA*>(ctx->data);
  // A curve set by control takes precedence; the group of the context's own key is just the
  // fallback.
  const EC_GROUP* group = data->paramgen_group;
  if (group == nullptr) {
    const EC_KEY* own = ctx_ec_key(ctx);
    if (own != nullptr) group = own->group;
  }
  if (group == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoParametersSet);
    return 0;
  }
  EC_KEY* key = ec_key_new();
  if (key == nullptr || !ec_key_set_group(key, group) || !ec_key_generate_unchecked(key)) {
    ec_key_free(key);
    return 0;
  }
  return ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(pkey, key);
}

EVP_KEY_OP_METHOD g_ec_keyop_method;
OnceFlag g_ec_keyop_method_once = ORV_LC_ONCE_INIT;

// Slots not assigned here stay null, since the table has static storage and starts zeroed.
void ec_keyop_method_init() {
  EVP_KEY_OP_METHOD* m = &g_ec_keyop_method;
  m->id = kEvpPkeyEc;
  m->init = ec_keyop_init;
  m->copy = ec_keyop_copy;
  m->cleanup = ec_keyop_cleanup;
  m->keygen = ec_keyop_keygen;
  m->sign = ec_keyop_sign;
  m->verify = ec_keyop_verify;
  m->derive = ec_keyop_derive;
  m->paramgen = ec_keyop_paramgen;
  m->ctrl = ec_keyop_ctrl;
  m->ctrl_str = ec_keyop_ctrl_str;
}

}  // namespace

// The nid travels as the integer argument and reaches the curve branch of ec_keyop_ctrl. The
// operation mask names parameter and key generation, the two operations that read the stored
// group.
int ec_ctx_set_named_curve(EVP_KEY_OP_CTX* ctx, int nid) {
  return evp_op_ctx_control(ctx, kEvpPkeyEc, evp_op::kParamgen | evp_op::kKeygen,
                            evp_ctrl::kEcParamgenCurve, nid, nullptr);
}

const EVP_KEY_OP_METHOD* evp_op_method_ec() {
  run_once(&g_ec_keyop_method_once, ec_keyop_method_init);
  return &g_ec_keyop_method;
}

}  // namespace orv_lc
