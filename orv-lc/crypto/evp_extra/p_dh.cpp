// The DH row of the key-encoding tables and the DH key-operation method.
#include <cstring>

#include "evp_extra/ctrl_text.hpp"
#include "fipsmodule/bn/internal.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"
#include "orv_lc/dh.h"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Contents of the OID only; the encoder adds the tag and length by opening an OBJECT element
// around them.
constexpr uint8_t kDhOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x03, 0x01};

const DH* dh_of(const EVP_PKEY* key) { return static_cast<const DH*>(key->key); }

// Only p and g are required. The subgroup order q is optional, so its absence does not count as
// missing parameters.
bool dh_has_parameters(const DH* dh) {
  return dh != nullptr && dh->p != nullptr && dh->g != nullptr;
}

DH_KEYOP_DATA* dh_data(EVP_KEY_OP_CTX* ctx) { return static_cast<DH_KEYOP_DATA*>(ctx->data); }

}  // namespace

// ---- key-encoding slots

int dh_codec_decode_public(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* key_bits) {
  // Empty parameters are refused before any parsing, as a DH public value has no meaning without
  // its group.
  if (key == nullptr || params == nullptr || key_bits == nullptr || cbs_remaining(params) == 0 ||
      cbs_remaining(key_bits) == 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    return 0;
  }
  DH* dh = dh_params_parse(params);
  if (dh == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    return 0;
  }
  int flags = 0;
  // The number is stored in dh at once, so releasing dh on failure covers it too.
  dh->pub_key = bn_allocate();
  // The check reports in two ways, by its return value and through flags, so the value is accepted
  // only when the call succeeds and flags is still 0. It needs the parameters parsed above.
  if (dh->pub_key == nullptr || !bn_parse_der_integer(key_bits, dh->pub_key) ||
      !dh_check_public_value(dh, dh->pub_key, &flags) || flags != 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    dh_key_release(dh);
    return 0;
  }
  evp_pkey_assign_dh(key, dh);
  return 1;
}

int dh_codec_encode_public(CBB* out, const EVP_PKEY* key) {
  const DH* dh = dh_of(key);
  CBB spki, algorithm, oid, bits;
  // The public value goes in as a DER INTEGER behind the unused-bits byte: for a value of 5 the
  // BIT STRING is 03 04 00 02 01 05. The algorithm part must be complete before the BIT STRING is
  // opened, as both are children of spki.
  if (dh == nullptr || dh->pub_key == nullptr ||
      !cbb_open_asn1_element(out, &spki, ORV_LC_ASN1_SEQUENCE) ||
      !cbb_open_asn1_element(&spki, &algorithm, ORV_LC_ASN1_SEQUENCE) ||
      !cbb_open_asn1_element(&algorithm, &oid, ORV_LC_ASN1_OBJECT) ||
      !cbb_append_bytes(&oid, kDhOid, sizeof(kDhOid)) || !dh_params_write(&algorithm, dh) ||
      !cbb_open_asn1_element(&spki, &bits, ORV_LC_ASN1_BITSTRING) || !cbb_append_byte(&bits, 0) ||
      !bn_marshal_der_integer(&bits, dh->pub_key) || !cbb_flush(out)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kEncodeError);
    return 0;
  }
  return 1;
}

int dh_codec_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DH *x = dh_of(a), *y = dh_of(b);
  if (!dh_has_parameters(x) || !dh_has_parameters(y)) return -2;
  // Only p and g decide; a differing or absent q does not make the parameters unequal.
  return ORV_LC_SYMBOL(BN_cmp)(x->p, y->p) == 0 && ORV_LC_SYMBOL(BN_cmp)(x->g, y->g) == 0;
}

int dh_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  // Any result but 1 ends as 0 here, so keys without parameters or without a public value give 0,
  // where the EC slot gives -2.
  if (dh_codec_compare_parameters(a, b) != 1) return 0;
  const DH *x = dh_of(a), *y = dh_of(b);
  if (x->pub_key == nullptr || y->pub_key == nullptr) return 0;
  return ORV_LC_SYMBOL(BN_cmp)(x->pub_key, y->pub_key) == 0;
}

int dh_codec_max_output_size(const EVP_PKEY* key) {
  const DH* dh = dh_of(key);
  // The size of a shared secret buffer, in bytes: a 2048-bit prime gives 256 here and 2048 from
  // dh_codec_bits.
  return dh == nullptr ? 0 : DH_size(dh);
}

int dh_codec_bits(const EVP_PKEY* key) {
  const DH* dh = dh_of(key);
  return dh == nullptr ? 0 : static_cast<int>(dh_prime_bits(dh));
}

int dh_codec_parameters_missing(const EVP_PKEY* key) { return !dh_has_parameters(dh_of(key)); }

int dh_codec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  const DH* src = dh_of(from);
  auto* dst = static_cast<DH*>(to->key);
  if (!dh_has_parameters(src)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kMissingParameters);
    return 0;
  }
  // The target must already hold a DH object, as none is created here; dh_keyop_keygen attaches
  // one before it asks for the copy.
  if (dst == nullptr) return 0;
  // The target gets copies of its own, so the two keys can be freed independently.
  BN_VALUE* p = bn_duplicate(dh_get_prime(src));
  BN_VALUE* q =
      dh_get_subgroup_order(src) == nullptr ? nullptr : bn_duplicate(dh_get_subgroup_order(src));
  BN_VALUE* g = bn_duplicate(dh_get_generator(src));
  // A null q is an error only if the source has one, which tells a failed copy from an absent q.
  // When dh_set_parameters fails, the three numbers still belong to this function and are
  // released; after success they belong to dst.
  if (p == nullptr || g == nullptr || (q == nullptr && src->q != nullptr) ||
      !dh_set_parameters(dst, p, q, g)) {
    bn_release(p);
    bn_release(q);
    bn_release(g);
    return 0;
  }
  return 1;
}

void dh_codec_free_key(EVP_PKEY* key) {
  dh_key_release(static_cast<DH*>(key->key));
  // Cleared so that the key object does not keep a pointer to the released DH.
  key->key = nullptr;
}

// ---- key-operation method

namespace {

// Sets the values parameter generation uses when no control changes them. The memory starts
// zeroed, so pad is off until it is asked for.
int dh_keyop_init(EVP_KEY_OP_CTX* ctx) {
  auto* data = static_cast<DH_KEYOP_DATA*>(mem_alloc_zeroed(sizeof(DH_KEYOP_DATA)));
  if (data == nullptr) return 0;
  data->prime_len = 2048;
  data->generator = 2;
  ctx->data = data;
  return 1;
}

int dh_keyop_copy(EVP_KEY_OP_CTX* dst, EVP_KEY_OP_CTX* src) {
  // Gives dst a record of its own, so each context's cleanup frees a separate block.
  if (!dh_keyop_init(dst)) return 0;
  const DH_KEYOP_DATA* from = dh_data(src);
  if (from != nullptr) dh_data(dst)->pad = from->pad;
  return 1;
}

void dh_keyop_cleanup(EVP_KEY_OP_CTX* ctx) {
  mem_free(ctx->data);
  ctx->data = nullptr;
}

int dh_keyop_keygen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* key) {
  DH* dh = dh_key_create();
  if (dh == nullptr) return 0;
  // The DH is attached before the parameters are copied, because the copy writes into the object
  // that key already holds. From here key owns dh, so the later failures return without releasing
  // it.
  if (!evp_pkey_assign_dh(key, dh)) {
    dh_key_release(dh);
    return 0;
  }
  if (ctx->key != nullptr && !evp_pkey_copy_parameters(key, ctx->key)) return 0;
  return dh_make_key_pair(dh);
}

int dh_keyop_paramgen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* key) {
  DH_KEYOP_DATA* data = dh_data(ctx);
  DH* dh = dh_key_create();
  if (dh == nullptr) return 0;
  BN_PROGRESS_CALLBACK* progress = nullptr;
  // The progress object exists only when the context has a callback; otherwise the generator is
  // given null.
  if (ctx->generation_callback != nullptr) {
    progress = bn_progress_create();
    if (progress == nullptr) {
      dh_key_release(dh);
      return 0;
    }
    evp_op_ctx_progress_setup(progress, ctx);
  }
  // Both settings come from the context data, so controls must be applied before this call. On
  // success dh passes to key and on failure it is released here, while progress is freed either
  // way.
  int ok = dh_generate_parameters(dh, data->prime_len, data->generator, progress);
  if (ok) {
    evp_pkey_assign_dh(key, dh);
  } else {
    dh_key_release(dh);
  }
  bn_progress_free(progress);
  return ok;
}

int pkey_dh_derive(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len) {
  // The types are tested before dh_of is used on either key, since its cast is right only for DH
  // keys. The peer must also carry a public value.
  if (ctx->key == nullptr || ctx->peer_key == nullptr || ctx->key->type != kEvpPkeyDh ||
      ctx->peer_key->type != kEvpPkeyDh || ctx->key->key == nullptr ||
      ctx->peer_key->key == nullptr || dh_of(ctx->peer_key)->pub_key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kKeysNotSet);
    return 0;
  }
  const DH* dh = dh_of(ctx->key);
  const size_t size = static_cast<size_t>(DH_size(dh));
  // With no output buffer this is a size query: it reports the largest length and derives nothing.
  if (out == nullptr) {
    *out_len = size;
    return 1;
  }
  // The buffer must hold the full prime length even when the secret turns out shorter.
  if (*out_len < size) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  const BN_VALUE* peer = dh_of(ctx->peer_key)->pub_key;
  // The padded form keeps leading zero bytes and the minimal one drops them. With a 256-byte
  // prime, a secret whose top byte is zero takes 256 bytes padded and 255 minimal, so out_len is
  // set from the result.
  int ret = dh_data(ctx)->pad ? dh_shared_secret_padded_entry(out, peer, dh)
                              : dh_shared_secret_minimal(out, peer, dh);
  if (ret < 0) return 0;
  ORV_LC_ASSERT(static_cast<size_t>(ret) <= size);
  *out_len = static_cast<size_t>(ret);
  return 1;
}

int dh_keyop_ctrl(EVP_KEY_OP_CTX* ctx, int command, int value, void*) {
  DH_KEYOP_DATA* data = dh_data(ctx);
  switch (command) {
    // Accepts a peer key with nothing to store, as derive reads it from the context.
    case evp_ctrl::kPeerKey:
      return 1;
    case evp_ctrl::kDhPad:
      data->pad = value;
      return 1;
    case evp_ctrl::kDhParamgenPrimeLen:
      // A value out of range gives -2 and leaves the setting unchanged: 255 is refused, 256
      // accepted. An unknown command gives 0 with an error record instead.
      if (value < 256) return -2;
      data->prime_len = value;
      return 1;
    case evp_ctrl::kDhParamgenGenerator:
      if (value < 2) return -2;
      data->generator = value;
      return 1;
    default:
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
      return 0;
  }
}

// Turns a name and a decimal text into a numeric control, with the mask naming the operation it
// belongs to. So "dh_pad" with "1" becomes kDhPad with value 1 under derive. An unknown name gives
// -2 without an error record.
int dh_keyop_ctrl_str(EVP_KEY_OP_CTX* ctx, const char* name, const char* value) {
  int command = 0, mask = 0;
  if (std::strcmp(name, "dh_paramgen_prime_len") == 0) {
    command = evp_ctrl::kDhParamgenPrimeLen;
    mask = evp_op::kParamgen;
  } else if (std::strcmp(name, "dh_paramgen_generator") == 0) {
    command = evp_ctrl::kDhParamgenGenerator;
    mask = evp_op::kParamgen;
  } else if (std::strcmp(name, "dh_pad") == 0) {
    command = evp_ctrl::kDhPad;
    mask = evp_op::kDerive;
  } else {
    return -2;
  }
  int number = 0;
  // Text such as "-1" or "abc" fails here, while "2048x" is read as 2048. Range limits are left to
  // dh_keyop_ctrl.
  if (!evp_ctrl_text_to_int(value, &number)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidOperation);
    return 0;
  }
  // Goes through the general control entry rather than straight to dh_keyop_ctrl, so that the key
  // type and operation mask are passed along.
  return evp_op_ctx_control(ctx, kEvpPkeyDh, mask, command, number, nullptr);
}

}  // namespace

// The entries are positional, so their order must follow the struct. The null slots are operations
// DH does not offer; key agreement and the generation of keys and parameters are what it provides.
const EVP_KEY_OP_METHOD kDhKeyOpMethod = {
    kEvpPkeyDh,     dh_keyop_init,     dh_keyop_copy, dh_keyop_cleanup,  dh_keyop_keygen,
    nullptr,  // sign_start
    nullptr,  // sign
    nullptr,  // sign_message
    nullptr,  // verify_start
    nullptr,  // verify
    nullptr,  // verify_message
    nullptr,  // verify_recover
    nullptr,  // encrypt
    nullptr,  // decrypt
    pkey_dh_derive, dh_keyop_paramgen, dh_keyop_ctrl, dh_keyop_ctrl_str,
};

}  // namespace orv_lc
