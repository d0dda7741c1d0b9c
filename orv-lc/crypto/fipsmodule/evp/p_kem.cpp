// The KEM key-operation method: key generation (random and from a seed), encapsulation (random
// and from a seed) and decapsulation over the parameter set's KEM_METHOD, and the KEM key objects.
#include <cstring>

#include "fipsmodule/kem/internal.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Drives key encapsulation through a parameter set, which supplies both the buffer sizes and the
// algorithm's function table. An operation first finds its set, from the context or else from the
// context's key, then answers size queries or checks lengths, and only then calls the algorithm.
// Key objects hold a record with the set and the public and secret halves, either of which may be
// absent. The codec functions at the end move such records to and from DER and raw bytes, and rely
// on the set for every expected length.
constexpr int kKemReasonMissingArgument = 67;
constexpr int kKemReasonInvalidSeedLength = 133;
constexpr int kKemReasonInvalidLength = 137;

// The type is checked before the cast because the key pointer is untyped; a key of another
// algorithm yields null instead of a misread record.
KEM_KEY_DATA* kem_record_of(const EVP_PKEY* key) {
  if (key == nullptr || key->type != kEvpPkeyKem) return nullptr;
  return static_cast<KEM_KEY_DATA*>(key->key);
}

// The set of the operation: the context's choice, else its key's; NULL with (6, 124) or (6, 126).
const KEM_PARAMS* kem_op_params(const EVP_KEY_OP_CTX* ctx) {
  // The context's choice comes first. It can be set only on a context without a key, so the two
  // sources do not compete through kem_keygen_ctx_set_params.
  auto* data = static_cast<const KEM_OP_DATA*>(ctx->data);
  if (data->params != nullptr) return data->params;
  if (ctx->key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoParametersSet);
    return nullptr;
  }
  const KEM_KEY_DATA* record = kem_record_of(ctx->key);
  if (record == nullptr || record->params == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotInitialized);
    return nullptr;
  }
  return record->params;
}

// The other helpers dereference ctx->data straight away, so each operation slot calls this first.
bool kem_ctx_ready(const EVP_KEY_OP_CTX* ctx) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, 67);
    return false;
  }
  return true;
}

// The context key's record with the half the operation needs; NULL with (6, 126) or (6, 120).
const KEM_KEY_DATA* kem_checked_key(const EVP_KEY_OP_CTX* ctx, bool need_secret) {
  const KEM_KEY_DATA* record = kem_record_of(ctx->key);
  if (record == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotInitialized);
    return nullptr;
  }
  // The half is chosen by the operation: encapsulation needs the public key, decapsulation the
  // secret one. A record holding just the other half is refused.
  if ((need_secret ? record->secret_key : record->public_key) == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kNoKeySet);
    return nullptr;
  }
  return record;
}

int kem_op_init(EVP_KEY_OP_CTX* ctx) {
  ctx->data = mem_alloc_zeroed(sizeof(KEM_OP_DATA));
  return ctx->data != nullptr;
}

void kem_op_cleanup(EVP_KEY_OP_CTX* ctx) {
  // Only the block is freed; the parameter set it points to is borrowed.
  mem_free(ctx->data);
  ctx->data = nullptr;
}

// Generates into a new record through `generate` and hands it to pkey; pkey is unchanged on failure.
template <typename Generate>
int kem_generate_into(const KEM_PARAMS* params, EVP_PKEY* pkey, Generate generate) {
  KEM_KEY_DATA* record = kem_key_new();
  if (record == nullptr || !kem_key_init(record, params)) {
    kem_key_free(record);
    return 0;
  }
  // The lengths start as the capacities of the two buffers and are passed by pointer to the
  // generator. They are locals, since the record's sizes follow from its parameter set.
  size_t pk_len = params->public_key_len, sk_len = params->secret_key_len;
  if (!generate(record->public_key, &pk_len, record->secret_key, &sk_len) ||
      !evp_pkey_assign_by_type(pkey, kEvpPkeyKem, record)) {
    kem_key_free(record);
    return 0;
  }
  return 1;
}

int kem_keyop_keygen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* pkey) {
  if (!kem_ctx_ready(ctx)) return 0;
  const KEM_PARAMS* params = kem_op_params(ctx);
  if (params == nullptr) return 0;
  // The algorithm's random generator already has the signature that the helper expects, so it is
  // passed as it is.
  return kem_generate_into(params, pkey, params->method->keygen);
}

// Called with a null seed it reports the required length; otherwise the seed must have exactly
// that length, neither shorter nor longer. The same seed and set are meant to reproduce the same
// key pair.
int kem_keyop_keygen_deterministic(EVP_KEY_OP_CTX* ctx, EVP_PKEY* pkey, const uint8_t* seed,
                                   size_t* seed_len) {
  if (!kem_ctx_ready(ctx)) return 0;
  const KEM_PARAMS* params = kem_op_params(ctx);
  if (params == nullptr) return 0;
  if (seed_len == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kKemReasonMissingArgument);
    return 0;
  }
  if (seed == nullptr) {
    *seed_len = params->keygen_seed_len;
    return 1;
  }
  if (*seed_len != params->keygen_seed_len) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kKemReasonInvalidSeedLength);
    return 0;
  }
  return kem_generate_into(
      params, pkey, [&](uint8_t* pk, size_t* pk_len, uint8_t* sk, size_t* sk_len) {
        return params->method->keygen_deterministic(pk, pk_len, sk, sk_len, seed);
      });
}

int kem_keyop_encapsulate(EVP_KEY_OP_CTX* ctx, uint8_t* ciphertext, size_t* ciphertext_len,
                          uint8_t* secret, size_t* secret_len) {
  // The data block is checked as in the other slots.
  if (!kem_ctx_ready(ctx)) return 0;
  const KEM_PARAMS* params = kem_op_params(ctx);
  if (params == nullptr) return 0;
  // Both outputs null means a size query. It needs just a parameter set, so it can succeed before
  // a public key is present.
  if (ciphertext == nullptr && secret == nullptr) {
    *ciphertext_len = params->ciphertext_len;
    *secret_len = params->shared_secret_len;
    return 1;
  }
  // Just one null output is an error rather than a partial query, because ciphertext and secret
  // are produced together.
  if (ciphertext == nullptr || secret == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kMissingParameters);
    return 0;
  }
  if (*ciphertext_len < params->ciphertext_len || *secret_len < params->shared_secret_len) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  const KEM_KEY_DATA* record = kem_checked_key(ctx, false);
  if (record == nullptr) return 0;
  // Working on local copies keeps the caller's lengths unchanged if encapsulation fails.
  size_t ct_len = *ciphertext_len, ss_len = *secret_len;
  if (!params->method->encaps(ciphertext, &ct_len, secret, &ss_len, record->public_key)) return 0;
  *ciphertext_len = ct_len;
  *secret_len = ss_len;
  return 1;
}

int kem_keyop_encapsulate_deterministic(EVP_KEY_OP_CTX* ctx, uint8_t* ciphertext,
                                        size_t* ciphertext_len, uint8_t* secret, size_t* secret_len,
                                        const uint8_t* seed, size_t* seed_len) {
  if (!kem_ctx_ready(ctx)) return 0;
  const KEM_PARAMS* params = kem_op_params(ctx);
  if (params == nullptr) return 0;
  // The length pointers are checked first, since both the query and the capacity checks below
  // dereference them.
  if (ciphertext_len == nullptr || secret_len == nullptr || seed_len == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kKemReasonMissingArgument);
    return 0;
  }
  // A size query requires all three buffers to be null; a mix of null and non-null ones is
  // rejected next.
  if (ciphertext == nullptr && secret == nullptr && seed == nullptr) {
    *ciphertext_len = params->ciphertext_len;
    *secret_len = params->shared_secret_len;
    *seed_len = params->encaps_seed_len;
    return 1;
  }
  if (ciphertext == nullptr || secret == nullptr || seed == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kMissingParameters);
    return 0;
  }
  if (*ciphertext_len < params->ciphertext_len || *secret_len < params->shared_secret_len) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  // Output buffers may be larger than needed, but the seed length must match exactly, as the
  // algorithm receives the seed without a length.
  if (*seed_len != params->encaps_seed_len) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kKemReasonInvalidSeedLength);
    return 0;
  }
  const KEM_KEY_DATA* record = kem_checked_key(ctx, false);
  if (record == nullptr) return 0;
  size_t ct_len = *ciphertext_len, ss_len = *secret_len;
  if (!params->method->encaps_deterministic(ciphertext, &ct_len, secret, &ss_len,
                                            record->public_key, seed)) {
    return 0;
  }
  *ciphertext_len = ct_len;
  *secret_len = ss_len;
  return 1;
}

int kem_keyop_decapsulate(EVP_KEY_OP_CTX* ctx, uint8_t* secret, size_t* secret_len,
                          const uint8_t* ciphertext, size_t ciphertext_len) {
  // The data block is checked as in the other slots.
  if (!kem_ctx_ready(ctx)) return 0;
  const KEM_PARAMS* params = kem_op_params(ctx);
  if (params == nullptr) return 0;
  // The query needs neither a ciphertext nor a secret key, only a parameter set.
  if (secret == nullptr) {
    *secret_len = params->shared_secret_len;
    return 1;
  }
  // The ciphertext must have the set's exact length because decaps gets no length for it, while
  // the secret buffer may be larger. Both failures give the same reason code.
  if (ciphertext_len != params->ciphertext_len || *secret_len < params->shared_secret_len) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kKemReasonInvalidLength);
    return 0;
  }
  const KEM_KEY_DATA* record = kem_checked_key(ctx, true);
  if (record == nullptr) return 0;
  size_t ss_len = *secret_len;
  if (!params->method->decaps(secret, &ss_len, ciphertext, record->secret_key)) return 0;
  *secret_len = ss_len;
  return 1;
}

EVP_KEY_OP_METHOD kem_build_method() {
  // Value initialisation leaves the slots not named below null.
  EVP_KEY_OP_METHOD m{};
  m.id = kEvpPkeyKem;
  m.init = kem_op_init;
  m.cleanup = kem_op_cleanup;
  m.keygen = kem_keyop_keygen;
  m.keygen_deterministic = kem_keyop_keygen_deterministic;
  m.encapsulate_deterministic = kem_keyop_encapsulate_deterministic;
  m.encapsulate = kem_keyop_encapsulate;
  m.decapsulate = kem_keyop_decapsulate;
  return m;
}

}  // namespace

const EVP_KEY_OP_METHOD* evp_op_method_kem() {
  // A function-local static is initialised once even with concurrent callers, so this table needs
  // no separate once flag.
  static const EVP_KEY_OP_METHOD table = kem_build_method();
  return &table;
}

// Turns pkey into a KEM key that knows its set but has been given no key bytes. The set is looked
// up first, so an unknown nid fails before pkey is changed. The new record belongs to pkey
// afterwards.
int evp_pkey_kem_set_params(EVP_PKEY* pkey, int nid) {
  const KEM_PARAMS* params = kem_params_by_nid(nid);
  if (params == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    return 0;
  }
  if (!evp_pkey_select_type(pkey, kEvpPkeyKem)) return 0;
  KEM_KEY_DATA* record = kem_key_new();
  if (record == nullptr) return 0;
  record->params = params;
  pkey->key = record;
  return 1;
}

const EVP_KEY_CODEC* kem_key_encoding_method_by_nid(int nid) {
  // The range test relies on the ML-KEM ids being consecutive, as does the loop in
  // kem_params_by_oid.
  return nid >= kNidMlkem512 && nid <= kNidMlkem1024 ? evp_codec_for_type(kEvpPkeyKem) : nullptr;
}

// The caller owns the returned key. Once the object is allocated, each failure path releases it,
// along with a record already attached to it.
EVP_PKEY* kem_public_key_from_raw(int nid, const uint8_t* bytes, size_t len) {
  if (bytes == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kKemReasonMissingArgument);
    return nullptr;
  }
  EVP_PKEY* pkey = evp_pkey_allocate();
  if (pkey == nullptr) return nullptr;
  if (!evp_pkey_kem_set_params(pkey, nid) || pkey->key == nullptr) {
    evp_pkey_release(pkey);
    return nullptr;
  }
  auto* record = static_cast<KEM_KEY_DATA*>(pkey->key);
  // kem_key_copy_public takes no length, so this comparison is what keeps it from reading past the
  // caller's bytes.
  if (len != record->params->public_key_len) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kKemReasonInvalidLength);
    evp_pkey_release(pkey);
    return nullptr;
  }
  if (!kem_key_copy_public(record, bytes)) {
    evp_pkey_release(pkey);
    return nullptr;
  }
  return pkey;
}

int kem_keygen_ctx_set_params(EVP_KEY_OP_CTX* ctx, int nid) {
  if (ctx == nullptr || ctx->data == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kKemReasonMissingArgument);
    return 0;
  }
  // A context with a key already has a set through that key, so a separate choice is refused.
  if (ctx->key != nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidOperation);
    return 0;
  }
  const KEM_PARAMS* params = kem_params_by_nid(nid);
  if (params == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kUnsupportedAlgorithm);
    return 0;
  }
  static_cast<KEM_OP_DATA*>(ctx->data)->params = params;
  return 1;
}

namespace {

// Returns 0 so that a caller can report an error and fail in one return statement.
int kem_codec_error(int reason) {
  ORV_LC_PUT_ERROR(err_lib::kEvp, reason);
  return 0;
}

// The set named by an algorithm OID's contents, or NULL.
const KEM_PARAMS* kem_params_by_oid(const CBS_VIEW* oid) {
  for (int nid = kNidMlkem512; nid <= kNidMlkem1024; nid++) {
    const KEM_PARAMS* p = kem_params_by_nid(nid);
    // The length is compared first, which keeps memcmp within the input. Each id in the range must
    // have a set, because the result is dereferenced directly.
    if (cbs_remaining(oid) == p->oid_len && std::memcmp(cbs_cursor(oid), p->oid, p->oid_len) == 0) {
      return p;
    }
  }
  return nullptr;
}

// Empty parameters and a known set: the key object becomes an empty KEM key of that set.
KEM_KEY_DATA* kem_codec_choose_set(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params) {
  const KEM_PARAMS* p = oid != nullptr ? kem_params_by_oid(oid) : nullptr;
  // The algorithm parameters must be absent altogether: even an explicit ASN.1 NULL, the two bytes
  // 05 00, leaves something remaining and is rejected.
  if (cbs_remaining(params) != 0 || p == nullptr) {
    kem_codec_error(evp_reason::kDecodeError);
    return nullptr;
  }
  if (!evp_pkey_kem_set_params(key, p->nid)) return nullptr;
  return static_cast<KEM_KEY_DATA*>(key->key);
}

// Writes a sequence that holds the OID and no parameters, the form kem_codec_choose_set demands.
// The final flush closes the child builders, so the caller can go on adding elements after it.
int kem_codec_write_algorithm(CBB* out, const KEM_PARAMS* p) {
  CBB alg, oid;
  return cbb_add_child(out, &alg, ORV_LC_ASN1_SEQUENCE) &&
         cbb_add_child(&alg, &oid, ORV_LC_ASN1_OBJECT) &&
         cbb_append_bytes(&oid, p->oid, p->oid_len) && cbb_flush(out);
}

int kem_codec_get_raw(const EVP_PKEY* key, uint8_t* out, size_t* out_len, bool secret) {
  const KEM_KEY_DATA* record = kem_record_of(key);
  if (record == nullptr || record->params == nullptr) {
    return kem_codec_error(evp_reason::kNoParametersSet);
  }
  const uint8_t* bytes = secret ? record->secret_key : record->public_key;
  size_t len = secret ? record->params->secret_key_len : record->params->public_key_len;
  // The length comes from the set, so a query succeeds even when that half of the key is absent;
  // the missing half is reported only when bytes are requested.
  if (out == nullptr) {
    *out_len = len;
    return 1;
  }
  if (*out_len < len) return kem_codec_error(evp_reason::kBufferTooSmall);
  if (bytes == nullptr) return kem_codec_error(evp_reason::kNoKeySet);
  std::memcpy(out, bytes, len);
  *out_len = len;
  return 1;
}

}  // namespace

int kem_codec_decode_public(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits) {
  KEM_KEY_DATA* record = kem_codec_choose_set(key, oid, params);
  if (record == nullptr) return 0;
  // This length excludes the leading unused-bits byte of a BIT STRING, so the caller must have
  // removed it already.
  if (cbs_remaining(key_bits) != record->params->public_key_len) {
    return kem_codec_error(kKemReasonInvalidLength);
  }
  return kem_key_copy_public(record, cbs_cursor(key_bits));
}

int kem_codec_encode_public(CBB* out, const EVP_PKEY* key) {
  const KEM_KEY_DATA* record = kem_record_of(key);
  if (record == nullptr || record->public_key == nullptr) {
    return kem_codec_error(evp_reason::kOperationNotSupported);
  }
  CBB spki, bits;
  // The single 0 byte before the key is the BIT STRING's count of unused bits. The contents are
  // therefore one byte longer than the public key.
  if (!cbb_add_child(out, &spki, ORV_LC_ASN1_SEQUENCE) ||
      !kem_codec_write_algorithm(&spki, record->params) ||
      !cbb_add_child(&spki, &bits, ORV_LC_ASN1_BITSTRING) || !cbb_append_byte(&bits, 0) ||
      !cbb_append_bytes(&bits, record->public_key, record->params->public_key_len) ||
      !cbb_flush(out)) {
    return kem_codec_error(evp_reason::kEncodeError);
  }
  return 1;
}

int kem_codec_decode_private(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* private_key,
                             CBS_VIEW*) {
  KEM_KEY_DATA* record = kem_codec_choose_set(key, oid, params);
  if (record == nullptr) return 0;
  const KEM_PARAMS* p = record->params;
  // One element: a primitive [0] holding the seed, or an OCTET STRING holding the expanded key.
  CBS_VIEW element;
  uint32_t tag = 0;
  size_t header = 0;
  // Nothing may follow the element, and its tag decides which form of the key is read.
  if (!cbs_read_der_element(private_key, &element, &tag, &header) ||
      cbs_remaining(private_key) != 0 ||
      (tag != (ORV_LC_ASN1_CONTEXT_SPECIFIC | 0) && tag != ORV_LC_ASN1_OCTETSTRING)) {
    return kem_codec_error(evp_reason::kDecodeError);
  }
  // The element still includes its tag and length bytes, so they are skipped and subtracted. With
  // 64 content bytes the DER header takes 2, the element is 66 long, and 66 - 2 leaves 64.
  const uint8_t* bytes = cbs_cursor(&element) + header;
  size_t len = cbs_remaining(&element) - header;
  if (tag == ORV_LC_ASN1_OCTETSTRING) {
    // Each form has its own exact length, checked before the bytes are handed on; for the expanded
    // key this matters because kem_key_copy_secret takes no length.
    if (len != p->secret_key_len) return kem_codec_error(kKemReasonInvalidLength);
    return kem_key_copy_secret(record, bytes);
  }
  if (len != p->keygen_seed_len) return kem_codec_error(kKemReasonInvalidLength);
  return kem_key_set_raw(record, bytes, len);
  return kem_codec_error(evp_reason::kDecodeError);
}

int kem_codec_encode_private(CBB* out, const EVP_PKEY* key) {
  const KEM_KEY_DATA* record = kem_record_of(key);
  if (record == nullptr || record->secret_key == nullptr) {
    return kem_codec_error(evp_reason::kNotAPrivateKey);
  }
  // The expanded secret key is what gets written, even if the key was once read from a seed. It
  // sits in two nested OCTET STRINGs: the outer is the private-key field, and the inner is the
  // element that kem_codec_decode_private parses.
  CBB info, outer, inner;
  if (!cbb_add_child(out, &info, ORV_LC_ASN1_SEQUENCE) || !cbb_add_asn1_integer(&info, 0) ||
      !kem_codec_write_algorithm(&info, record->params) ||
      !cbb_add_child(&info, &outer, ORV_LC_ASN1_OCTETSTRING) ||
      !cbb_add_child(&outer, &inner, ORV_LC_ASN1_OCTETSTRING) ||
      !cbb_append_bytes(&inner, record->secret_key, record->params->secret_key_len) ||
      !cbb_flush(out)) {
    return kem_codec_error(evp_reason::kEncodeError);
  }
  return 1;
}

int kem_codec_get_raw_public(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  return kem_codec_get_raw(key, out, out_len, false);
}

int kem_codec_get_raw_private(const EVP_PKEY* key, uint8_t* out, size_t* out_len) {
  return kem_codec_get_raw(key, out, out_len, true);
}

// Returns 1 for equal, 0 for different and -2 when no comparison is possible. Different sets
// already give 0, before a missing public key is looked at.
int kem_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  const KEM_KEY_DATA* x = kem_record_of(a);
  const KEM_KEY_DATA* y = kem_record_of(b);
  if (x == nullptr || y == nullptr || x->params == nullptr || y->params == nullptr) return -2;
  // Sets are compared by address, which requires that a set be represented by one shared object.
  // Equal sets also mean equal key lengths, so one length serves the memcmp.
  if (x->params != y->params) return 0;
  if (x->public_key == nullptr || y->public_key == nullptr) return -2;
  return std::memcmp(x->public_key, y->public_key, x->params->public_key_len) == 0;
}

// Needs no key bytes, so two keys that have only had their set chosen can be compared. A missing
// record or set gives -2.
int kem_codec_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  const KEM_KEY_DATA* x = kem_record_of(a);
  const KEM_KEY_DATA* y = kem_record_of(b);
  if (x == nullptr || y == nullptr || x->params == nullptr || y->params == nullptr) return -2;
  return x->params == y->params;
}

void kem_codec_free_key(EVP_PKEY* key) {
  if (key == nullptr) return;
  kem_key_free(static_cast<KEM_KEY_DATA*>(key->key));
  // Clearing the pointer keeps a second call from freeing the same record again.
  key->key = nullptr;
}

}  // namespace orv_lc
