// ML-DSA parameter records (built once on first use), key records and the raw-key setters.
#include <cstring>

#include "fipsmodule/mldsa/internal.hpp"
#include "fipsmodule/pqdsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"

namespace orv_lc {

namespace {

// Builds the parameter and hook records of the three sets and manages the key records that point
// at them. A lookup by nid fills the matching record on first use; a key record must be given such
// a record before a raw setter will accept it. The setters check lengths against the record, and
// the two seed and private-key routes that derive a key pair work in temporary buffers and swap
// them into the key only after every step has succeeded. Error paths can therefore return at once,
// because the temporaries release themselves.
constexpr uint8_t kMldsa44Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
constexpr uint8_t kMldsa65Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
constexpr uint8_t kMldsa87Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13};

// One parameter record and hook record per set, each filled by its own once-initialiser.
#define ORV_LC_PQDSA_SET(N)                                                  \
  PQDSA_METHOD g_pqdsa_method_mldsa##N;                                      \
  OnceFlag g_pqdsa_method_mldsa##N##_once = ORV_LC_ONCE_INIT;                \
  void pqdsa_method_mldsa##N##_init() {                                      \
    g_pqdsa_method_mldsa##N = {mldsa##N##_method_keygen,                     \
                               mldsa##N##_method_keygen_from_seed,           \
                               mldsa##N##_method_sign,                       \
                               mldsa##N##_method_sign_mu,                    \
                               mldsa##N##_method_verify,                     \
                               mldsa##N##_method_verify_mu,                  \
                               mldsa##N##_method_public_from_private};       \
  }                                                                          \
  PQDSA_PARAMS g_pqdsa_params_mldsa##N;                                      \
  OnceFlag g_pqdsa_params_mldsa##N##_once = ORV_LC_ONCE_INIT;                \
  void pqdsa_params_mldsa##N##_init() {                                      \
    run_once(&g_pqdsa_method_mldsa##N##_once, pqdsa_method_mldsa##N##_init); \
    g_pqdsa_params_mldsa##N = {kNidMldsa##N,                                 \
                               kMldsa##N##Oid,                               \
                               sizeof(kMldsa##N##Oid),                       \
                               "MLDSA" #N,                                   \
                               kMldsa##N##Sizes.public_key_len,              \
                               kMldsa##N##Sizes.private_key_len,             \
                               kMldsa##N##Sizes.signature_len,               \
                               MLDSA_SEED_BYTES,                             \
                               MLDSA_RND_BYTES,                              \
                               &g_pqdsa_method_mldsa##N};                    \
  }

// The number is pasted into every name, so 44 yields g_pqdsa_params_mldsa44 with the name string
// "MLDSA44". The parameter initialiser first runs the hook initialiser under its own flag, so a
// published record always points at filled hooks.
ORV_LC_PQDSA_SET(44)
ORV_LC_PQDSA_SET(65)
ORV_LC_PQDSA_SET(87)

#undef ORV_LC_PQDSA_SET

int pqdsa_error(int reason) {
  // Queues the reason and returns 0, which lets a caller fail with a single return statement.
  ORV_LC_PUT_ERROR(err_lib::kEvp, reason);
  return 0;
}

// The new buffers of a setter; freed (wiped) unless handed to the key.
struct PqdsaBuffers {
  uint8_t* public_key = nullptr;
  uint8_t* private_key = nullptr;
  uint8_t* seed = nullptr;
  ~PqdsaBuffers() {
    mem_free(public_key);
    mem_free(private_key);
    mem_free(seed);
  }
};

// Installs the buffers (NULL ones included) in place of the key's, which are released.
void pqdsa_install(PQDSA_KEY* key, PqdsaBuffers* b) {
  // The old buffers must go before their pointers are overwritten, or they would be leaked.
  mem_free(key->public_key);
  mem_free(key->private_key);
  mem_free(key->seed);
  key->public_key = b->public_key;
  key->private_key = b->private_key;
  // A NULL seed is copied too, so a key imported without a seed cannot keep the seed of its
  // predecessor.
  key->seed = b->seed;
  // Ownership has passed to the key; without this reset the destructor of b would free buffers the
  // key now uses.
  b->public_key = b->private_key = b->seed = nullptr;
}

// Shared precondition of the raw setters: the key must already have a set, since every length
// check and hook comes from it. A refusal here queues no error.
bool pqdsa_ready(const PQDSA_KEY* key, CBS_VIEW* reader) {
  return key != nullptr && key->params != nullptr && reader != nullptr;
}

}  // namespace

// The result points to static storage, so keys may hold it without owning it. Each call goes
// through run_once, which makes concurrent first requests wait for one initialisation.
const PQDSA_PARAMS* pqdsa_params_by_nid(int nid) {
  switch (nid) {
    case kNidMldsa44:
      run_once(&g_pqdsa_params_mldsa44_once, pqdsa_params_mldsa44_init);
      return &g_pqdsa_params_mldsa44;
    case kNidMldsa65:
      run_once(&g_pqdsa_params_mldsa65_once, pqdsa_params_mldsa65_init);
      return &g_pqdsa_params_mldsa65;
    case kNidMldsa87:
      run_once(&g_pqdsa_params_mldsa87_once, pqdsa_params_mldsa87_init);
      return &g_pqdsa_params_mldsa87;
    default:
      return nullptr;
  }
}

// Zeroed memory gives a record with no set and no buffers; the raw setters refuse it until params
// is filled in.
PQDSA_KEY* pqdsa_key_new() { return static_cast<PQDSA_KEY*>(mem_alloc_zeroed(sizeof(PQDSA_KEY))); }

// Gives the key zero-filled buffers of the set's sizes. The existing buffers are released first,
// so the record must come from pqdsa_key_new or otherwise hold valid or NULL pointers, and its old
// material is lost even if allocation then fails.
int pqdsa_key_init(PQDSA_KEY* key, const PQDSA_PARAMS* params) {
  if (key == nullptr || params == nullptr) return 0;
  mem_free(key->public_key);
  mem_free(key->private_key);
  mem_free(key->seed);
  key->params = params;
  key->public_key = static_cast<uint8_t*>(mem_alloc_zeroed(params->public_key_len));
  key->private_key = static_cast<uint8_t*>(mem_alloc_zeroed(params->private_key_len));
  key->seed = static_cast<uint8_t*>(mem_alloc_zeroed(params->keygen_seed_len));
  if (key->public_key == nullptr || key->private_key == nullptr || key->seed == nullptr) {
    // One failed allocation undoes all three. Clearing params as well makes pqdsa_ready reject the
    // key afterwards.
    mem_free(key->public_key);
    mem_free(key->private_key);
    mem_free(key->seed);
    key->public_key = key->private_key = key->seed = nullptr;
    key->params = nullptr;
    return 0;
  }
  return 1;
}

void pqdsa_key_free(PQDSA_KEY* key) {
  if (key == nullptr) return;
  // The parameter record is static, so the pointer is dropped and not freed.
  key->params = nullptr;
  mem_free(key->public_key);
  mem_free(key->private_key);
  mem_free(key->seed);
  mem_free(key);
}

const PQDSA_PARAMS* pqdsa_key_get0_params(const PQDSA_KEY* key) {
  return key != nullptr ? key->params : nullptr;
}

// Only the length is checked here, not the content of the key. A wrong length is refused before
// the old public key is touched, and the reader is not advanced.
int pqdsa_key_set_public_raw(PQDSA_KEY* key, CBS_VIEW* reader) {
  if (!pqdsa_ready(key, reader)) return 0;
  if (cbs_remaining(reader) != key->params->public_key_len) {
    return pqdsa_error(pqdsa_reason::kInvalidLength);
  }
  // The old key goes first: a copy that cannot be allocated leaves the key without a public key.
  mem_free(key->public_key);
  key->public_key = static_cast<uint8_t*>(mem_duplicate(cbs_cursor(reader), cbs_remaining(reader)));
  return key->public_key != nullptr;
}

// Expands the seed into a full key pair and keeps a copy of the seed beside it. The key changes
// only at the final install.
int pqdsa_key_set_private_from_seed(PQDSA_KEY* key, CBS_VIEW* reader) {
  if (!pqdsa_ready(key, reader)) return 0;
  const PQDSA_PARAMS* p = key->params;
  if (cbs_remaining(reader) != p->keygen_seed_len) {
    return pqdsa_error(pqdsa_reason::kInvalidLength);
  }
  PqdsaBuffers b;
  b.public_key = static_cast<uint8_t*>(mem_alloc(p->public_key_len));
  b.private_key = static_cast<uint8_t*>(mem_alloc(p->private_key_len));
  b.seed = static_cast<uint8_t*>(mem_alloc(p->keygen_seed_len));
  if (b.public_key == nullptr || b.private_key == nullptr || b.seed == nullptr) return 0;
  // Key generation reads the seed at the cursor without consuming it, so it has to run before
  // cbs_read_into, which copies the seed and moves the reader past it.
  if (!p->method->keygen_from_seed(b.public_key, b.private_key, cbs_cursor(reader)) ||
      !cbs_read_into(reader, b.seed, p->keygen_seed_len)) {
    return pqdsa_error(evp_reason::kDecodeError);
  }
  pqdsa_install(key, &b);
  return 1;
}

// Derives the public key from the private one, so the two stored halves belong together. The
// reader is left where it was.
int pqdsa_key_set_private_raw(PQDSA_KEY* key, CBS_VIEW* reader) {
  if (!pqdsa_ready(key, reader)) return 0;
  const PQDSA_PARAMS* p = key->params;
  if (cbs_remaining(reader) != p->private_key_len) {
    return pqdsa_error(pqdsa_reason::kInvalidLength);
  }
  PqdsaBuffers b;
  b.private_key = static_cast<uint8_t*>(mem_duplicate(cbs_cursor(reader), p->private_key_len));
  b.public_key = static_cast<uint8_t*>(mem_alloc(p->public_key_len));
  if (b.public_key == nullptr || b.private_key == nullptr) return 0;
  if (!p->method->public_from_private(b.public_key, b.private_key)) {
    return pqdsa_error(evp_reason::kDecodeError);
  }
  // b.seed was never set, so the key ends up without a seed.
  pqdsa_install(key, &b);
  return 1;
}

// Accepts a seed and a private key only if they agree: both are reduced to a public key, by
// separate routes, and the results must match. Neither reader is advanced.
int pqdsa_key_set_seed_and_private(PQDSA_KEY* key, CBS_VIEW* seed, CBS_VIEW* private_key) {
  if (!pqdsa_ready(key, seed) || private_key == nullptr) return 0;
  const PQDSA_PARAMS* p = key->params;
  if (cbs_remaining(seed) != p->keygen_seed_len ||
      cbs_remaining(private_key) != p->private_key_len) {
    return pqdsa_error(pqdsa_reason::kInvalidLength);
  }
  // Holds the pair expanded from the seed, needed only for the comparison and released on every
  // return path.
  PqdsaBuffers scratch;
  scratch.public_key = static_cast<uint8_t*>(mem_alloc(p->public_key_len));
  scratch.private_key = static_cast<uint8_t*>(mem_alloc(p->private_key_len));
  PqdsaBuffers b;
  b.public_key = static_cast<uint8_t*>(mem_alloc(p->public_key_len));
  if (scratch.public_key == nullptr || scratch.private_key == nullptr || b.public_key == nullptr) {
    return 0;
  }
  // The order matters: each hook fills one side of the comparison, and a failing hook stops the
  // chain before unfilled bytes are compared. A mismatch is reported like a malformed key.
  if (!p->method->keygen_from_seed(scratch.public_key, scratch.private_key, cbs_cursor(seed)) ||
      !p->method->public_from_private(b.public_key, cbs_cursor(private_key)) ||
      ct_bytes_differ(scratch.public_key, b.public_key, p->public_key_len) != 0) {
    return pqdsa_error(evp_reason::kDecodeError);
  }
  // The key stores the caller's private key bytes, not the expanded ones, and they are copied only
  // once the check has passed.
  b.private_key = static_cast<uint8_t*>(mem_duplicate(cbs_cursor(private_key), p->private_key_len));
  b.seed = static_cast<uint8_t*>(mem_duplicate(cbs_cursor(seed), p->keygen_seed_len));
  if (b.private_key == nullptr || b.seed == nullptr) return 0;
  pqdsa_install(key, &b);
  return 1;
}

int evp_pkey_pqdsa_set_params(EVP_PKEY* pkey, int nid) {
  const PQDSA_PARAMS* params = pqdsa_params_by_nid(nid);
  // The set is looked up before the key object is touched, so an unsupported nid leaves pkey as it
  // was.
  if (params == nullptr) return pqdsa_error(evp_reason::kUnsupportedAlgorithm);
  if (pkey == nullptr) return 0;
  const EVP_KEY_CODEC* codec = evp_codec_for_type(kEvpPkeyPqdsa);
  if (codec == nullptr) return 0;
  evp_pkey_bind_codec(pkey, codec);
  PQDSA_KEY* record = pqdsa_key_new();
  if (record == nullptr) return 0;
  // Only the set is recorded; the three buffers stay NULL until a setter or key generation
  // supplies material.
  record->params = params;
  pkey->key = record;
  return 1;
}

}  // namespace orv_lc
