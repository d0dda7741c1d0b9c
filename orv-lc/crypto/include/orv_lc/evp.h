// Key objects (EVP_PKEY), the key-encoding tables each algorithm plugs into (EVP_KEY_CODEC), the
// SubjectPublicKeyInfo and PKCS #8 parsers, key-operation contexts (EVP_KEY_OP_CTX) with their
// method tables (EVP_KEY_OP_METHOD), and digest signing and verification.
//
// A C++ header: the record types live in namespace orv_lc so that it can be included beside
// another libcrypto's headers. Only the three assignment entry points are exported, under the link
// prefix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"
#include "orv_lc/bytestring.h"
#include "orv_lc/digest.h"
#include "orv_lc/hmac.h"

namespace orv_lc {

struct RSA;     // RSA key record
struct DSA;     // DSA key record
struct DH;      // Diffie-Hellman key record
struct EC_KEY;  // elliptic-curve key
struct BN_PROGRESS_CALLBACK;
struct EVP_PKEY;

// Key type ids (object-table NIDs).
inline constexpr int kEvpPkeyNone = 0;
inline constexpr int kEvpPkeyRsa = 6;
inline constexpr int kEvpPkeyDh = 28;
inline constexpr int kEvpPkeyDsa = 116;
inline constexpr int kEvpPkeyEc = 408;
inline constexpr int kEvpPkeyHmac = 855;
inline constexpr int kEvpPkeyRsaPss = 912;
inline constexpr int kEvpPkeyX25519 = 948;
inline constexpr int kEvpPkeyEd25519 = 949;
inline constexpr int kEvpPkeyHkdf = 969;
inline constexpr int kEvpPkeyKem = 970;
inline constexpr int kEvpPkeyPqdsa = 993;
inline constexpr int kEvpPkeyEd25519ph = 997;

// Reasons of library 6 (key objects and key operations).
namespace evp_reason {
inline constexpr int kBufferTooSmall = 100;
inline constexpr int kCommandNotSupported = 101;
inline constexpr int kDecodeError = 102;
inline constexpr int kDifferentKeyTypes = 103;
inline constexpr int kDifferentParameters = 104;
inline constexpr int kEncodeError = 105;
inline constexpr int kExpectingAnEcKey = 106;
inline constexpr int kExpectingAnRsaKey = 107;
inline constexpr int kInvalidCurve = 109;
inline constexpr int kInvalidDigestType = 111;
inline constexpr int kInvalidOperation = 114;
inline constexpr int kKeysNotSet = 117;
inline constexpr int kMissingParameters = 118;
inline constexpr int kNoDefaultDigest = 119;
inline constexpr int kNoKeySet = 120;
inline constexpr int kNoOperationSet = 123;
inline constexpr int kNoParametersSet = 124;
inline constexpr int kOperationNotSupported = 125;
inline constexpr int kOperationNotInitialized = 126;
inline constexpr int kUnsupportedAlgorithm = 128;
inline constexpr int kNotAPrivateKey = 130;
}  // namespace evp_reason

// ---- key-encoding tables

// One static, read-only table per algorithm. A null slot means "not supported".
struct EVP_KEY_CODEC {
  int32_t id;  // key type id stored into key objects bound to this table
  uint8_t oid[11];
  uint8_t oid_len;  // 0: no encoding OID
  const char* name;
  const char* description;

  int (*decode_public)(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* key_bits);
  int (*encode_public)(CBB* out, const EVP_PKEY* key);
  int (*compare_public)(const EVP_PKEY* a, const EVP_PKEY* b);
  int (*decode_private)(EVP_PKEY* key, CBS_VIEW* oid, CBS_VIEW* params, CBS_VIEW* private_key,
                        CBS_VIEW* public_key);
  int (*encode_private)(CBB* out, const EVP_PKEY* key);
  int (*encode_private_with_public)(CBB* out, const EVP_PKEY* key);
  int (*set_raw_private)(EVP_PKEY* key, const uint8_t* bytes, size_t len, const uint8_t* pub,
                         size_t pub_len);
  int (*set_raw_public)(EVP_PKEY* key, const uint8_t* bytes, size_t len);
  int (*get_raw_private)(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
  int (*get_raw_public)(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
  int (*is_opaque)(const EVP_PKEY* key);
  int (*max_output_size)(const EVP_PKEY* key);
  int (*bits)(const EVP_PKEY* key);
  int (*parameters_missing)(const EVP_PKEY* key);
  int (*copy_parameters)(EVP_PKEY* to, const EVP_PKEY* from);
  int (*compare_parameters)(const EVP_PKEY* a, const EVP_PKEY* b);
  void (*free_key)(EVP_PKEY* key);
};

inline constexpr size_t kEvpKeyCodecCount = 11;

// The eleven tables in search order: RSA, RSA-PSS, EC, DSA, ED25519, X25519, PQ DSA, KEM, HMAC,
// DH, ED25519ph.
const EVP_KEY_CODEC* const* evp_key_codec_list();
// The table serving `type_id`, or NULL.
const EVP_KEY_CODEC* evp_codec_for_type(int type_id);
// Reads the OBJECT IDENTIFIER at the front of an AlgorithmIdentifier's contents (the parameters stay
// in the view), sets `out_oid` to its contents and returns the table it selects, or NULL.
const EVP_KEY_CODEC* evp_codec_for_algorithm(CBS_VIEW* algorithm, CBS_VIEW* out_oid);

// DER SubjectPublicKeyInfo and PKCS #8 PrivateKeyInfo (version 0 or 1). A new key object (one
// reference, the caller's) or NULL; the view is advanced past the structure.
EVP_PKEY* evp_parse_spki(CBS_VIEW* in);
EVP_PKEY* evp_parse_pkcs8(CBS_VIEW* in);

// ---- key objects

// A key object (one heap block, owned through its reference count). Whenever `codec` is set,
// `type` equals its id and `key` is read only through it.
struct EVP_PKEY {
  uint32_t references;
  int32_t type;
  void* key;
  const EVP_KEY_CODEC* codec;
};

EVP_PKEY* evp_pkey_allocate();
void evp_pkey_release(EVP_PKEY* key);
int evp_pkey_add_ref(EVP_PKEY* key);
int32_t evp_pkey_type_id(const EVP_PKEY* key);
int evp_pkey_bit_length(const EVP_PKEY* key);
int evp_pkey_max_output_size(const EVP_PKEY* key);
int evp_pkey_parameters_missing(const EVP_PKEY* key);
void evp_pkey_bind_codec(EVP_PKEY* key, const EVP_KEY_CODEC* codec);
int evp_pkey_select_type(EVP_PKEY* key, int type_id);
int evp_pkey_assign_by_type(EVP_PKEY* key, int type_id, void* algorithm_key);
RSA* evp_pkey_get_rsa_key(const EVP_PKEY* key);
EC_KEY* evp_pkey_get_ec_key(const EVP_PKEY* key);
// Binds the key object to the EC codec (type 408) holding the EC key, and takes a reference of its
// own: the caller keeps its reference and releases it when done. A NULL EC key leaves the object
// typed 408 without a key and returns 0.
int evp_pkey_set_ec_key_shared(EVP_PKEY* pkey, EC_KEY* key);
EVP_PKEY* evp_pkey_from_raw_public(int type_id, const uint8_t* bytes, size_t len);
// The same with the engine argument the crypto interface passes (always NULL; ignored).
inline EVP_PKEY* evp_pkey_from_raw_public(int type_id, ENGINE*, const uint8_t* bytes, size_t len) {
  return evp_pkey_from_raw_public(type_id, bytes, len);
}
int evp_pkey_raw_public_bytes(const EVP_PKEY* key, uint8_t* out, size_t* out_len);
int evp_pkey_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
int evp_pkey_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);
// Binds the DH table and stores the DH key (ownership passes); 1 when the key is non-NULL.
int evp_pkey_assign_dh(EVP_PKEY* key, DH* dh);

// ---- key-operation contexts

struct EVP_KEY_OP_CTX;

// Operation codes: a bit set, so that a control names the operations it is valid for as a mask.
namespace evp_op {
inline constexpr int kNone = 0;
inline constexpr int kKeygen = 4;
inline constexpr int kSign = 8;
inline constexpr int kVerify = 16;
inline constexpr int kVerifyRecover = 32;
inline constexpr int kEncrypt = 64;
inline constexpr int kDecrypt = 128;
inline constexpr int kDerive = 256;
inline constexpr int kParamgen = 512;
inline constexpr int kSignatureMask = kSign | kVerify | kVerifyRecover;  // 56
}  // namespace evp_op

// Control commands.
namespace evp_ctrl {
inline constexpr int kSetDigest = 1;
inline constexpr int kGetDigest = 2;
inline constexpr int kPeerKey = 3;  // also the Ed25519ph context string
inline constexpr int kGetContextString = 4;
inline constexpr int kEcParamgenCurve = 4109;
inline constexpr int kHkdfMode = 4110;
inline constexpr int kHkdfDigest = 4111;
inline constexpr int kHkdfKey = 4112;
inline constexpr int kHkdfSalt = 4113;
inline constexpr int kHkdfInfo = 4114;
inline constexpr int kHmacKey = 4118;
}  // namespace evp_ctrl

// HKDF modes (command 4110).
inline constexpr int kHkdfModeExtractAndExpand = 0;
inline constexpr int kHkdfModeExtractOnly = 1;
inline constexpr int kHkdfModeExpandOnly = 2;

// The pointer argument of the byte controls.
struct EVP_BYTE_SPAN {
  const uint8_t* data;
  size_t len;
};

// A method table: the type id, then 21 optional slots. Read-only once built.
struct EVP_KEY_OP_METHOD {
  int32_t id;
  int (*init)(EVP_KEY_OP_CTX* ctx);
  int (*copy)(EVP_KEY_OP_CTX* dst, EVP_KEY_OP_CTX* src);
  void (*cleanup)(EVP_KEY_OP_CTX* ctx);
  int (*keygen)(EVP_KEY_OP_CTX* ctx, EVP_PKEY* key);
  int (*sign_start)(EVP_KEY_OP_CTX* ctx);
  int (*sign)(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
              size_t digest_len);
  int (*sign_message)(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                      size_t msg_len);
  int (*verify_start)(EVP_KEY_OP_CTX* ctx);
  int (*verify)(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
                size_t digest_len);
  int (*verify_message)(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* msg,
                        size_t msg_len);
  int (*verify_recover)(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* sig,
                        size_t sig_len);
  int (*encrypt)(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* in,
                 size_t in_len);
  int (*decrypt)(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* in,
                 size_t in_len);
  int (*derive)(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len);
  int (*paramgen)(EVP_KEY_OP_CTX* ctx, EVP_PKEY* key);
  int (*ctrl)(EVP_KEY_OP_CTX* ctx, int command, int arg, void* ptr);
  int (*ctrl_str)(EVP_KEY_OP_CTX* ctx, const char* name, const char* value);
  int (*keygen_deterministic)(EVP_KEY_OP_CTX* ctx, EVP_PKEY* key, const uint8_t* seed,
                              size_t* seed_len);
  int (*encapsulate_deterministic)(EVP_KEY_OP_CTX* ctx, uint8_t* ciphertext, size_t* ciphertext_len,
                                   uint8_t* secret, size_t* secret_len, const uint8_t* seed,
                                   size_t* seed_len);
  int (*encapsulate)(EVP_KEY_OP_CTX* ctx, uint8_t* ciphertext, size_t* ciphertext_len,
                     uint8_t* secret, size_t* secret_len);
  int (*decapsulate)(EVP_KEY_OP_CTX* ctx, uint8_t* secret, size_t* secret_len,
                     const uint8_t* ciphertext, size_t ciphertext_len);
};

// One zeroed heap block, owned by its creator; one thread at a time.
struct EVP_KEY_OP_CTX {
  const EVP_KEY_OP_METHOD* method;
  ENGINE* engine;
  EVP_PKEY* key;       // one reference held; NULL for a context made for a type id
  EVP_PKEY* peer_key;  // one reference held; NULL until set
  int32_t operation;
  void* data;  // the method's per-context data
  int (*generation_callback)(EVP_KEY_OP_CTX* ctx);
  int32_t generation_info[2];
};

// The nine built tables, each filled once on first call, and the three constant ones.
inline constexpr size_t kEvpBuiltMethodCount = 9;
inline constexpr size_t kEvpStaticMethodCount = 3;
const EVP_KEY_OP_METHOD* evp_op_method_rsa();
const EVP_KEY_OP_METHOD* evp_op_method_rsa_pss();
const EVP_KEY_OP_METHOD* evp_op_method_ec();
const EVP_KEY_OP_METHOD* evp_op_method_hkdf();
const EVP_KEY_OP_METHOD* evp_op_method_hmac();
const EVP_KEY_OP_METHOD* evp_op_method_ed25519();
const EVP_KEY_OP_METHOD* evp_op_method_kem();
const EVP_KEY_OP_METHOD* evp_op_method_pqdsa();
const EVP_KEY_OP_METHOD* evp_op_method_ed25519ph();
// X25519, DH and DSA, in that order.
const EVP_KEY_OP_METHOD* const* evp_static_keyop_list();
// The once-initialiser of the list of the nine built tables.
void evp_op_method_list_build();

EVP_KEY_OP_CTX* evp_op_ctx_create(EVP_PKEY* key, ENGINE* engine, int type_id);
EVP_KEY_OP_CTX* evp_op_ctx_for_key(EVP_PKEY* key, ENGINE* engine);
EVP_KEY_OP_CTX* evp_op_ctx_for_type(int type_id, ENGINE* engine);
EVP_KEY_OP_CTX* evp_op_ctx_duplicate(EVP_KEY_OP_CTX* ctx);
void evp_op_ctx_release(EVP_KEY_OP_CTX* ctx);
int evp_op_ctx_control(EVP_KEY_OP_CTX* ctx, int key_type, int operation_mask, int command, int arg,
                       void* ptr);
int evp_op_ctx_set_digest(EVP_KEY_OP_CTX* ctx, const EVP_MD* md);
int evp_op_ctx_set_digest_by_name(EVP_KEY_OP_CTX* ctx, int operation_mask, int command,
                                  const char* name);

int evp_pkey_keygen_start(EVP_KEY_OP_CTX* ctx);
int evp_pkey_keygen_run(EVP_KEY_OP_CTX* ctx, EVP_PKEY** key);
int evp_pkey_sign_start(EVP_KEY_OP_CTX* ctx);
int evp_pkey_sign_run(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
                      size_t digest_len);
int evp_pkey_verify_start(EVP_KEY_OP_CTX* ctx);
int evp_pkey_verify_run(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len,
                        const uint8_t* digest, size_t digest_len);
int evp_pkey_derive_start(EVP_KEY_OP_CTX* ctx);
int evp_pkey_derive_peer(EVP_KEY_OP_CTX* ctx, EVP_PKEY* peer);
int evp_pkey_derive_run(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len);
int evp_pkey_kem_encapsulate(EVP_KEY_OP_CTX* ctx, uint8_t* ciphertext, size_t* ciphertext_len,
                             uint8_t* secret, size_t* secret_len);
int evp_pkey_kem_decapsulate(EVP_KEY_OP_CTX* ctx, uint8_t* secret, size_t* secret_len,
                             const uint8_t* ciphertext, size_t ciphertext_len);

// Wires a progress record so that each event (two integers) is stored in the context's
// generation_info and the context's generation_callback is called with the context.
void evp_op_ctx_generation_forwarder(BN_PROGRESS_CALLBACK* progress, EVP_KEY_OP_CTX* ctx);
// The name the generation code of the DSA and DH methods uses for it.
inline void evp_op_ctx_progress_setup(BN_PROGRESS_CALLBACK* progress, EVP_KEY_OP_CTX* ctx) {
  evp_op_ctx_generation_forwarder(progress, ctx);
}

// ---- HKDF and HMAC methods

// Byte-span wrappers over commands 4110 to 4114 (key type 969, derivation).
int hkdf_ctx_set_mode(EVP_KEY_OP_CTX* ctx, int mode);
int hkdf_ctx_set_key(EVP_KEY_OP_CTX* ctx, const uint8_t* key, size_t len);
int hkdf_ctx_set_salt(EVP_KEY_OP_CTX* ctx, const uint8_t* salt, size_t len);
int hkdf_ctx_add_info(EVP_KEY_OP_CTX* ctx, const uint8_t* info, size_t len);

// What an HMAC key object's `key` points to (library-allocated). An empty record (NULL, 0) is a
// valid, empty key.
struct HMAC_KEY {
  uint8_t* key;
  size_t key_len;
};

// The per-context data of an HMAC method context.
struct HMAC_KEYOP_DATA {
  const EVP_MD* digest;  // set by command 1; keys `hmac` when digest signing starts
  HMAC_CTX hmac;         // keyed and run by digest signing
  HMAC_KEY key_bytes;    // the key given by command 4118, for key generation
};

// A new, empty record, or NULL.
HMAC_KEY* hmac_key_record_new();
// Replaces the record's bytes by a copy (NULL bytes or length 0 empty it); 0 when the copy cannot
// be allocated, the record unchanged. A NULL record returns 0.
int hmac_key_record_set(HMAC_KEY* record, const uint8_t* bytes, size_t len);
// hmac_key_record_set from a span; a NULL record or span fails with (14, 67).
int hmac_key_set_bytes(HMAC_KEY* record, const EVP_BYTE_SPAN* span);
// Frees the bytes and the record (NULL allowed).
void hmac_key_record_free(HMAC_KEY* record);

// ---- digest signing

int evp_digest_sign_setup(EVP_MD_CTX* ctx, EVP_KEY_OP_CTX** out, const EVP_MD* md, ENGINE* engine,
                          EVP_PKEY* key);
int evp_digest_verify_setup(EVP_MD_CTX* ctx, EVP_KEY_OP_CTX** out, const EVP_MD* md, ENGINE* engine,
                            EVP_PKEY* key);
int evp_digest_sign_update(EVP_MD_CTX* ctx, const void* data, size_t len);
int evp_digest_verify_update(EVP_MD_CTX* ctx, const void* data, size_t len);
int evp_digest_sign_final(EVP_MD_CTX* ctx, uint8_t* sig, size_t* sig_len);
int evp_digest_verify_final(EVP_MD_CTX* ctx, const uint8_t* sig, size_t sig_len);
int evp_digest_sign_oneshot(EVP_MD_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* msg,
                            size_t msg_len);
int evp_digest_verify_oneshot(EVP_MD_CTX* ctx, const uint8_t* sig, size_t sig_len,
                              const uint8_t* msg, size_t msg_len);
int evp_md_ctx_is_hmac_signing(const EVP_MD_CTX* ctx);
int hmac_sign_update_hook(EVP_MD_CTX* ctx, const void* data, size_t len);

}  // namespace orv_lc

extern "C" {
// Bind the RSA (6), DSA (116) or EC (408) table and store the algorithm key; the key object takes
// over the caller's reference. 1 when the algorithm key is non-NULL.
ORV_LC_EXPORT int ORV_LC_SYMBOL(EVP_PKEY_assign_RSA)(orv_lc::EVP_PKEY* key, orv_lc::RSA* rsa);
ORV_LC_EXPORT int ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(orv_lc::EVP_PKEY* key, orv_lc::DSA* dsa);
ORV_LC_EXPORT int ORV_LC_SYMBOL(EVP_PKEY_assign_EC_KEY)(orv_lc::EVP_PKEY* key,
                                                        orv_lc::EC_KEY* ec_key);
}
