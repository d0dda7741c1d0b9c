// Key objects: creation, reference counting, type selection and binding, assignment, typed getters,
// raw public keys, sizes and domain parameters.
#include "internal/base.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Frees through the codec, so it must run while the codec still matches the stored algorithm key.
// Callers therefore call it before they change codec or type. Clearing the pointer keeps a later
// call from meeting the freed key.
void evp_free_algorithm_key(EVP_PKEY* key) {
  if (key->codec != nullptr && key->codec->free_key != nullptr) key->codec->free_key(key);
  key->key = nullptr;
}

// Binds the table of one of the four assignable types (whose table the build always has) and
// stores the algorithm key.
int evp_assign_builtin(EVP_PKEY* key, int type_id, void* algorithm_key) {
  const EVP_KEY_CODEC* meth = evp_codec_for_type(type_id);
  ORV_LC_ASSERT(meth != NULL);
  // Binding first frees what the key held and then sets the new type. A null `algorithm_key` gives
  // 0, but by then the old contents are gone and the new type stays. On success the key object
  // owns the algorithm key and frees it through the codec.
  evp_pkey_bind_codec(key, meth);
  key->key = algorithm_key;
  return algorithm_key != nullptr ? 1 : 0;
}

}  // namespace

// The zeroed memory leaves codec and algorithm key null until a type is bound. The caller owns the
// single reference and gives it up with evp_pkey_release.
EVP_PKEY* evp_pkey_allocate() {
  auto* key = static_cast<EVP_PKEY*>(mem_alloc_zeroed(sizeof(EVP_PKEY)));
  if (key == nullptr) return nullptr;
  key->references = 1;
  return key;
}

void evp_pkey_release(EVP_PKEY* key) {
  if (key == nullptr) return;
  // Only the call that drops the last reference goes on; earlier ones leave the object to its
  // other holders.
  if (!refcount_decrement(&key->references)) return;
  // Must come before the codec is cleared, since the codec supplies the function that frees the
  // algorithm key.
  evp_free_algorithm_key(key);
  key->type = kEvpPkeyNone;
  key->codec = nullptr;
  mem_free(key);
}

int evp_pkey_add_ref(EVP_PKEY* key) {
  refcount_increment(&key->references);
  return 1;
}

int32_t evp_pkey_type_id(const EVP_PKEY* key) { return key->type; }

int evp_pkey_bit_length(const EVP_PKEY* key) {
  // A null key, an untyped key and a codec without this slot all give 0, so 0 means that no size
  // is known.
  if (key == nullptr || key->codec == nullptr || key->codec->bits == nullptr) return 0;
  return key->codec->bits(key);
}

int evp_pkey_max_output_size(const EVP_PKEY* key) {
  if (key == nullptr || key->codec == nullptr || key->codec->max_output_size == nullptr) return 0;
  return key->codec->max_output_size(key);
}

// A codec without this slot answers 0, the same as a key whose parameters are complete. Unlike the
// size getters, this needs a non-null key.
int evp_pkey_parameters_missing(const EVP_PKEY* key) {
  if (key->codec == nullptr || key->codec->parameters_missing == nullptr) return 0;
  return key->codec->parameters_missing(key);
}

void evp_pkey_bind_codec(EVP_PKEY* key, const EVP_KEY_CODEC* codec) {
  // The old algorithm key has to go while the old codec is still in place. `codec` must not be
  // null, since its id becomes the key's type.
  evp_free_algorithm_key(key);
  key->codec = codec;
  key->type = codec->id;
}

int evp_pkey_select_type(EVP_PKEY* key, int type_id) {
  // Happens before the lookup, so an unknown type still costs a filled key its contents and leaves
  // it untyped. A key with no algorithm key keeps its former type in that case.
  if (key != nullptr && key->key != nullptr) {
    evp_free_algorithm_key(key);
    key->type = kEvpPkeyNone;
    key->codec = nullptr;
  }
  const EVP_KEY_CODEC* codec = evp_codec_for_type(type_id);
  if (codec == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    err_add_formatted_data("algorithm %d", type_id);
    return 0;
  }
  // With a null key the call only tells whether the type is known.
  if (key != nullptr) evp_pkey_bind_codec(key, codec);
  return 1;
}

int evp_pkey_assign_by_type(EVP_PKEY* key, int type_id, void* algorithm_key) {
  switch (type_id) {
    case kEvpPkeyRsa:
      return ORV_LC_SYMBOL(EVP_PKEY_assign_RSA)(key, static_cast<RSA*>(algorithm_key));
    case kEvpPkeyDh:
      return evp_pkey_assign_dh(key, static_cast<DH*>(algorithm_key));
    case kEvpPkeyDsa:
      return ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(key, static_cast<DSA*>(algorithm_key));
    case kEvpPkeyEc:
      return ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(key, static_cast<EC_KEY*>(algorithm_key));
    // Other types bind their codec through the lookup, which can fail. A null `algorithm_key`
    // returns 0 but leaves the new type bound.
    default:
      if (!evp_pkey_select_type(key, type_id)) return 0;
      key->key = algorithm_key;
      return algorithm_key != nullptr ? 1 : 0;
  }
}

int evp_pkey_assign_dh(EVP_PKEY* key, DH* dh) { return evp_assign_builtin(key, kEvpPkeyDh, dh); }

RSA* evp_pkey_get_rsa_key(const EVP_PKEY* key) {
  // RSA and RSA-PSS keys are both handed out as an RSA object. The result is borrowed: no
  // reference is taken, and it lives only as long as the key object keeps it.
  if (key->type != kEvpPkeyRsa && key->type != kEvpPkeyRsaPss) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kExpectingAnRsaKey);
    return nullptr;
  }
  return static_cast<RSA*>(key->key);
}

EC_KEY* evp_pkey_get_ec_key(const EVP_PKEY* key) {
  if (key->type != kEvpPkeyEc) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kExpectingAnEcKey);
    return nullptr;
  }
  return static_cast<EC_KEY*>(key->key);
}

EVP_PKEY* evp_pkey_from_raw_public(int type_id, const uint8_t* bytes, size_t len) {
  // Only these three types are accepted, whatever slots other codecs may have.
  if (type_id != kEvpPkeyEd25519 && type_id != kEvpPkeyEd25519ph && type_id != kEvpPkeyX25519) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    return nullptr;
  }
  const EVP_KEY_CODEC* codec = evp_codec_for_type(type_id);
  EVP_PKEY* key = evp_pkey_allocate();
  if (key == nullptr) return nullptr;
  // The codec is bound before the bytes are stored, so releasing the key on a later failure can
  // free through the right codec.
  evp_pkey_bind_codec(key, codec);
  if (codec->set_raw_public == nullptr) {
    // The algorithm's raw-key slots are not in this build.
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    evp_pkey_release(key);
    return nullptr;
  }
  // The slot judges the length and the bytes. A refusal discards the half-made key, so the caller
  // gets either a complete key or null.
  if (!codec->set_raw_public(key, bytes, len)) {
    evp_pkey_release(key);
    return nullptr;
  }
  return key;
}

int evp_pkey_raw_public_bytes(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  if (key == nullptr || key->codec == nullptr || key->codec->get_raw_public == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  return key->codec->get_raw_public(key, out, out_len);
}

// Gives -1 for different types and -2 when the codec cannot compare; otherwise the codec's answer
// is returned, where callers read 1 as equal and 0 as different.
int evp_pkey_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  if (a->type != b->type) return -1;
  if (a->codec == nullptr || a->codec->compare_parameters == nullptr) return -2;
  return a->codec->compare_parameters(a, b);
}

int evp_pkey_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  // An untyped target takes the source's codec and type. That binding stays even if a later step
  // fails.
  if (to->type == kEvpPkeyNone) {
    if (from->codec != nullptr) evp_pkey_bind_codec(to, from->codec);
  } else if (to->type != from->type) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDifferentKeyTypes);
    return 0;
  }
  if (evp_pkey_parameters_missing(from)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kMissingParameters);
    return 0;
  }
  // Parameters already present are not overwritten: the call succeeds only if they equal the
  // source's. The test is for exactly 1 because -1 and -2 are non-zero too and would otherwise
  // pass as a match.
  if (!evp_pkey_parameters_missing(to)) {
    if (evp_pkey_compare_parameters(to, from) == 1) return 1;
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDifferentParameters);
    return 0;
  }
  if (from->codec == nullptr || from->codec->copy_parameters == nullptr) return 0;
  return from->codec->copy_parameters(to, from);
}

}  // namespace orv_lc

// Hands `rsa` over to the key object on success, after freeing what the key held.
// evp_pkey_assign_by_type also comes through here for RSA.
int ORV_LC_SYMBOL(EVP_PKEY_assign_RSA)(orv_lc::EVP_PKEY* key, orv_lc::RSA* rsa) {
  return orv_lc::evp_assign_builtin(key, orv_lc::kEvpPkeyRsa, rsa);
}

int ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(orv_lc::EVP_PKEY* key, orv_lc::DSA* dsa) {
  return orv_lc::evp_assign_builtin(key, orv_lc::kEvpPkeyDsa, dsa);
}

int ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(orv_lc::EVP_PKEY* key, orv_lc::EC_KEY* ec_key) {
  return orv_lc::evp_assign_builtin(key, orv_lc::kEvpPkeyEc, ec_key);
}
