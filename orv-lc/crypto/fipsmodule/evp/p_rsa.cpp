// The RSA and RSA-PSS key-operation methods: per-context settings, the generic operations mapped
// onto the RSA operations, and the RSA controls with their text forms.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fipsmodule/rsa/internal.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "internal/mem.hpp"
#include "internal/thread.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Reasons of library 6 raised by the RSA methods.
constexpr int kRsaEvpInvalidPadding = 109;
constexpr int kRsaEvpKeySizeTooSmall = 112;
constexpr int kRsaEvpInvalidMgf1Md = 113;
constexpr int kRsaEvpInvalidOaepSetting = 115;
constexpr int kRsaEvpInvalidSaltLen = 116;
constexpr int kRsaEvpBadValue = 124;
constexpr int kRsaEvpUnknownPadding = 143;
constexpr int kRsaEvpValueMissing = 144;
constexpr int kRsaEvpDigestRestricted = 500;
constexpr int kRsaEvpSaltTooLong = 501;

RSA_OP_DATA* rsa_op_data(EVP_KEY_OP_CTX* ctx) { return static_cast<RSA_OP_DATA*>(ctx->data); }

RSA* rsa_op_key(EVP_KEY_OP_CTX* ctx) { return static_cast<RSA*>(ctx->key->key); }

// Upper bound on one RSA block for the context's key, called k below. It reads ctx->key, so it
// must not be used where a context may have no key, as in key generation.
size_t rsa_op_k(EVP_KEY_OP_CTX* ctx) {
  return static_cast<size_t>(evp_pkey_max_output_size(ctx->key));
}

// Goes by the method table, not the key, because both tables share most of the functions below and
// those need to know which one they serve.
bool rsa_op_is_pss(const EVP_KEY_OP_CTX* ctx) { return ctx->method->id == kEvpPkeyRsaPss; }

int rsa_keyop_init(EVP_KEY_OP_CTX* ctx) {
  auto* data = static_cast<RSA_OP_DATA*>(mem_alloc_zeroed(sizeof(RSA_OP_DATA)));
  if (data == nullptr) return 0;
  data->key_bits = 2048;
  data->padding = rsa_op_is_pss(ctx) ? kRsaPkcs1PssPadding : kRsaPkcs1Padding;
  data->salt_length = kRsaPssSaltLenAuto;
  // -1 marks a context with no key restrictions; rsa_keyop_ctrl tests for exactly this value.
  // rsa_pss_keyop_start replaces it when the key carries PSS parameters.
  data->min_salt_length = -1;
  ctx->data = data;
  return 1;
}

// Gives dst its own exponent and label, since each context frees its own in rsa_keyop_cleanup,
// while the digest pointers are shared. Scratch is not copied; rsa_keyop_scratch makes it when
// needed. On failure dst keeps its partly filled data, which rsa_keyop_cleanup can release.
int rsa_keyop_copy(EVP_KEY_OP_CTX* dst, EVP_KEY_OP_CTX* src) {
  if (!rsa_keyop_init(dst)) return 0;
  RSA_OP_DATA* to = rsa_op_data(dst);
  const RSA_OP_DATA* from = rsa_op_data(src);
  to->key_bits = from->key_bits;
  if (from->public_exponent != nullptr) {
    to->public_exponent = bn_duplicate(from->public_exponent);
    if (to->public_exponent == nullptr) return 0;
  }
  to->padding = from->padding;
  to->digest = from->digest;
  to->mgf1_digest = from->mgf1_digest;
  to->salt_length = from->salt_length;
  if (from->oaep_label != nullptr) {
    // An empty label is copied as an empty label: a fresh block, nothing read from the source's.
    mem_free(to->oaep_label);
    // One zeroed byte stands in for the empty label so that the pointer is non-null: a null here
    // means the allocation failed, and a null label in the source means none was set.
    to->oaep_label = static_cast<uint8_t*>(
        from->oaep_label_len == 0 ? mem_alloc_zeroed(1)
                                  : mem_duplicate(from->oaep_label, from->oaep_label_len));
    if (to->oaep_label == nullptr) return 0;
    to->oaep_label_len = from->oaep_label_len;
  }
  return 1;
}

void rsa_keyop_cleanup(EVP_KEY_OP_CTX* ctx) {
  RSA_OP_DATA* data = rsa_op_data(ctx);
  if (data == nullptr) return;
  bn_release(data->public_exponent);
  mem_free(data->oaep_label);
  mem_free(data->scratch);
  mem_free(data);
  ctx->data = nullptr;
}

// Allocates k bytes on first use and keeps them for later calls on the same context. Callers use
// it as a block of exactly k bytes, and its contents last only until the next operation that uses
// it.
int rsa_keyop_scratch(EVP_KEY_OP_CTX* ctx) {
  RSA_OP_DATA* data = rsa_op_data(ctx);
  if (data->scratch == nullptr) {
    data->scratch = static_cast<uint8_t*>(mem_alloc(rsa_op_k(ctx)));
  }
  return data->scratch != nullptr;
}

int rsa_keyop_keygen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* pkey) {
  RSA_OP_DATA* data = rsa_op_data(ctx);
  // The default exponent 65537 is stored in the context, so later generations reuse it and cleanup
  // frees it. When validated_build_query() is true, an unset exponent stays null and is passed to
  // rsa_generate_key_with_e that way.
  if (!validated_build_query() && data->public_exponent == nullptr) {
    data->public_exponent = bn_allocate();
    if (data->public_exponent == nullptr || !bn_set_u64(data->public_exponent, 65537)) {
      // The field is cleared after the release so that rsa_keyop_cleanup does not free the same
      // number again.
      bn_release(data->public_exponent);
      data->public_exponent = nullptr;
      return 0;
    }
  }
  RSA* rsa = rsa_key_create_default();
  if (rsa == nullptr) return 0;
  BN_PROGRESS_CALLBACK* progress = nullptr;
  // The progress object is made only when the context has a callback; otherwise the generator gets
  // null. It is freed below whether or not generation worked.
  if (ctx->generation_callback != nullptr) {
    progress = bn_progress_create();
    if (progress == nullptr) {
      rsa_key_release(rsa);
      return 0;
    }
    evp_op_ctx_generation_forwarder(progress, ctx);
  }
  int ok = rsa_generate_key_with_e(rsa, data->key_bits, data->public_exponent, progress);
  // For RSA-PSS the context's digest, MGF1 digest and salt length are built into the key's
  // parameters before the key is assigned. Those parameters are what rsa_pss_keyop_start later
  // reads as restrictions.
  if (ok && rsa_op_is_pss(ctx)) {
    ok = rsa_pss_params_build(data->digest, data->mgf1_digest, data->salt_length,
                              &rsa->pss_params) &&
         evp_pkey_assign_by_type(pkey, kEvpPkeyRsaPss, rsa);
  } else if (ok) {
    ok = ORV_LC_SYMBOL(EVP_PKEY_assign_RSA)(pkey, rsa);
  }
  bn_progress_free(progress);
  // Ownership passes to pkey only when the assignment succeeds, so a failure in generation,
  // parameter building or assignment leaves the key to be released here.
  if (!ok) rsa_key_release(rsa);
  return ok;
}

// The start of every operation that writes one modulus-sized block: with no output buffer the
// call only asks for the size, which is answered (-1); a buffer shorter than k fails (0); else 1.
int rsa_output_room(size_t k, const uint8_t* out, size_t* out_len) {
  if (out == nullptr) {
    *out_len = k;
    return -1;
  }
  if (*out_len < k) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  return 1;
}

int rsa_keyop_sign(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
                   size_t digest_len) {
  const size_t k = rsa_op_k(ctx);
  // A size query (-1) counts as success for the caller and a short buffer (0) as failure. Past
  // this line sig has room for k bytes.
  if (const int room = rsa_output_room(k, sig, sig_len); room <= 0) return room == 0 ? 0 : 1;
  RSA_OP_DATA* data = rsa_op_data(ctx);
  RSA* rsa = rsa_op_key(ctx);
  // Without a digest the input is not treated as a hash: it goes straight to the private-key
  // operation under the chosen padding.
  if (data->digest == nullptr) {
    return rsa_private_op_dispatch(rsa, sig_len, sig, *sig_len, digest, digest_len, data->padding);
  }
  if (data->padding == kRsaPkcs1Padding) {
    // rsa_sign_pkcs1 reports the length through an unsigned, not a size_t, hence the local that is
    // copied to *sig_len only after success.
    unsigned len = 0;
    if (!rsa_sign_pkcs1(evp_md_type_id(data->digest), digest, digest_len, sig, &len, rsa)) {
      return 0;
    }
    *sig_len = len;
    return 1;
  }
  if (data->padding == kRsaPkcs1PssPadding) {
    return rsa_sign_pss(rsa, sig_len, sig, *sig_len, digest, digest_len, data->digest,
                        data->mgf1_digest, data->salt_length);
  }
  return 0;
}

// With a digest set, the padding picks the PKCS #1 or PSS verifier and other modes fail. With
// none, the block is recovered from the signature into scratch and compared with the caller's
// bytes.
int rsa_keyop_verify(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
                     size_t digest_len) {
  RSA_OP_DATA* data = rsa_op_data(ctx);
  RSA* rsa = rsa_op_key(ctx);
  if (data->digest != nullptr) {
    if (data->padding == kRsaPkcs1Padding) {
      return rsa_verify_pkcs1_entry(evp_md_type_id(data->digest), digest, digest_len, sig, sig_len,
                                    rsa);
    }
    if (data->padding == kRsaPkcs1PssPadding) {
      // A restricted key's minimum salt length binds verification too: a recovered salt shorter
      // than the key's parameters allow is refused.
      return rsa_verify_pss_min(rsa, digest, digest_len, data->digest, data->mgf1_digest,
                                data->salt_length, data->min_salt_length, sig, sig_len);
    }
    return 0;
  }
  const size_t k = rsa_op_k(ctx);
  if (!rsa_keyop_scratch(ctx)) return 0;
  size_t len = 0;
  if (!rsa_public_op_entry(rsa, &len, data->scratch, k, sig, sig_len, data->padding)) return 0;
  // The length test must come first: it keeps the comparison from reading past the end of digest
  // when the recovered block is longer.
  return len == digest_len && ct_bytes_differ(data->scratch, digest, len) == 0 ? 1 : 0;
}

// Recovers signed data from a signature. Without a digest, out receives whatever the padding mode
// leaves; with one, only PKCS #1 padding is accepted and out receives just the hash, after the
// digest's prefix has been matched.
int rsa_keyop_verify_recover(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* sig,
                             size_t sig_len) {
  const size_t k = rsa_op_k(ctx);
  if (const int room = rsa_output_room(k, out, out_len); room <= 0) return room == 0 ? 0 : 1;
  RSA_OP_DATA* data = rsa_op_data(ctx);
  RSA* rsa = rsa_op_key(ctx);
  if (data->digest == nullptr) {
    return rsa_public_op_entry(rsa, out_len, out, *out_len, sig, sig_len, data->padding);
  }
  if (data->padding != kRsaPkcs1Padding) return 0;
  const size_t hlen = evp_md_output_size(data->digest);
  if (!rsa_keyop_scratch(ctx)) return 0;
  // A placeholder hash: RSA_add_pkcs1_prefix needs hash bytes to build the encoding, but only the
  // prefix in front of them is compared below, so their values do not matter.
  static const uint8_t kZeros[EVP_MAX_MD_SIZE] = {};
  uint8_t* info = nullptr;
  size_t info_len = 0;
  int alloced = 0;
  if (!ORV_LC_SYMBOL(RSA_add_pkcs1_prefix)(&info, &info_len, &alloced, evp_md_type_id(data->digest),
                                           kZeros, hlen)) {
    return 0;
  }
  int ok = 0;
  size_t len = 0;
  // Total length and prefix must both match. With SHA-256 the encoding is 19 prefix bytes plus a
  // 32-byte hash, 51 in all: the first 19 are compared and the last 32 are copied out.
  if (rsa_public_op_entry(rsa, &len, data->scratch, k, sig, sig_len, kRsaPkcs1Padding) &&
      len == info_len && ct_bytes_differ(data->scratch, info, len - hlen) == 0) {
    std::memcpy(out, data->scratch + len - hlen, hlen);
    *out_len = hlen;
    ok = 1;
  }
  // info is freed only when alloced says the prefix call allocated it, and this is reached on a
  // mismatch as well as on success.
  if (alloced) mem_free(info);
  return ok;
}

int rsa_keyop_encrypt(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* in,
                      size_t in_len) {
  const size_t k = rsa_op_k(ctx);
  if (const int room = rsa_output_room(k, out, out_len); room <= 0) return room == 0 ? 0 : 1;
  RSA_OP_DATA* data = rsa_op_data(ctx);
  RSA* rsa = rsa_op_key(ctx);
  // OAEP is done in two steps here so that the context's label and digests apply: pad into a full
  // k-byte block in scratch, then encrypt that block with no further padding. Other modes leave
  // the padding to rsa_encrypt_with_padding.
  if (data->padding != kRsaPkcs1OaepPadding) {
    return rsa_encrypt_with_padding(rsa, out_len, out, *out_len, in, in_len, data->padding);
  }
  if (!rsa_keyop_scratch(ctx)) return 0;
  return rsa_pad_oaep(data->scratch, k, in, in_len, data->oaep_label, data->oaep_label_len,
                      data->digest, data->mgf1_digest) &&
         rsa_encrypt_with_padding(rsa, out_len, out, *out_len, data->scratch, k, kRsaNoPadding);
}

int rsa_keyop_decrypt(EVP_KEY_OP_CTX* ctx, uint8_t* out, size_t* out_len, const uint8_t* in,
                      size_t in_len) {
  const size_t k = rsa_op_k(ctx);
  if (const int room = rsa_output_room(k, out, out_len); room <= 0) return room == 0 ? 0 : 1;
  RSA_OP_DATA* data = rsa_op_data(ctx);
  RSA* rsa = rsa_op_key(ctx);
  if (data->padding != kRsaPkcs1OaepPadding) {
    // k is passed as the room in out, not *out_len; rsa_output_room has already made sure that
    // *out_len is at least k.
    return rsa_decrypt_with_padding(rsa, out_len, out, k, in, in_len, data->padding);
  }
  if (!rsa_keyop_scratch(ctx)) return 0;
  size_t len = 0;
  // The reverse of the OAEP path in rsa_keyop_encrypt: a raw decryption into scratch, then
  // rsa_unpad_oaep with the same label and digests. Both sides must have set the same values for
  // the unpadding to succeed.
  return rsa_decrypt_with_padding(rsa, &len, data->scratch, k, in, in_len, kRsaNoPadding) &&
         rsa_unpad_oaep(out, out_len, k, data->scratch, len, data->oaep_label, data->oaep_label_len,
                        data->digest, data->mgf1_digest);
}

// Start hook of PSS signing and verifying: copies the key's parameters into the context, replacing
// the defaults set by rsa_keyop_init. From then on rsa_keyop_ctrl holds the caller to them. A key
// without parameters leaves the context unrestricted.
int rsa_pss_keyop_start(EVP_KEY_OP_CTX* ctx) {
  if (ctx->method->id != kEvpPkeyRsaPss || ctx->key == nullptr || ctx->key->key == nullptr) {
    return 0;
  }
  RSA* rsa = rsa_op_key(ctx);
  if (rsa->pss_params == nullptr) return 1;
  const EVP_MD* md = nullptr;
  const EVP_MD* mgf1_md = nullptr;
  int salt = 0;
  if (!rsa_pss_params_get(rsa->pss_params, &md, &mgf1_md, &salt)) return 0;
  // PSS needs room for the hash, the salt and two more bytes. A 2048-bit key (k = 256) with
  // SHA-256 allows 256 - 32 - 2 = 222 bytes of salt.
  long max_salt = static_cast<long>(rsa_op_k(ctx)) - static_cast<long>(evp_md_output_size(md)) - 2;
  // The encoded message is one bit shorter than the modulus, so a modulus one bit over a byte
  // boundary loses a whole byte. For 2049 bits k is 257, giving 223, and this brings it back to
  // 222.
  if ((rsa_modulus_bits(rsa) & 7) == 1) max_salt--;
  if (salt > max_salt) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpSaltTooLong);
    return 0;
  }
  RSA_OP_DATA* data = rsa_op_data(ctx);
  data->digest = md;
  data->mgf1_digest = mgf1_md;
  data->salt_length = salt;
  // The key's salt length serves as both the current setting and the floor. A later control may
  // change the setting, while the floor stays and is handed to rsa_verify_pss_min.
  data->min_salt_length = salt;
  return 1;
}

// Handles every RSA control for both tables. Integers arrive in p1; p2 is an input pointer, an
// output location or a value to take over, depending on the command. It returns 1 on success and 0
// on refusal, and a refused command leaves the stored settings as they were.
int rsa_keyop_ctrl(EVP_KEY_OP_CTX* ctx, int command, int p1, void* p2) {
  RSA_OP_DATA* data = rsa_op_data(ctx);
  const bool restricted = rsa_op_is_pss(ctx) && data->min_salt_length != -1;
  switch (command) {
    case evp_ctrl::kSetDigest: {
      const auto* md = static_cast<const EVP_MD*>(p2);
      // No padding and a digest exclude each other. kSetPadding makes the matching check, so the
      // rule holds whichever is set first.
      if (data->padding == kRsaNoPadding && md != nullptr) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidOaepSetting);
        return 0;
      }
      // A restricted key fixes the digest, so this can only set the same one again. Type ids are
      // compared, not pointers, so another object for the same digest is accepted; null is
      // refused, as it would lift the restriction.
      if (restricted && (md == nullptr || data->digest == nullptr ||
                         evp_md_type_id(md) != evp_md_type_id(data->digest))) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpDigestRestricted);
        return 0;
      }
      data->digest = md;
      return 1;
    }
    case evp_ctrl::kGetDigest:
      *static_cast<const EVP_MD**>(p2) = data->digest;
      return 1;
    case rsa_ctrl::kSetPadding: {
      const int mode = p1;
      bool ok = mode == kRsaPkcs1Padding || mode == kRsaNoPadding || mode == kRsaPkcs1OaepPadding ||
                mode == kRsaPkcs1PssPadding;
      if (ok && mode == kRsaNoPadding && data->digest != nullptr) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidOaepSetting);
        ok = false;
      } else if (ok && mode == kRsaPkcs1PssPadding) {
        // PSS makes sense only for signing and verifying, and OAEP below only for encrypting and
        // decrypting. Either mode fills in SHA-1 when no digest was chosen, so a caller wanting
        // another digest must set it; one set earlier is kept.
        ok = (ctx->operation & (evp_op::kSign | evp_op::kVerify)) != 0;
        if (ok && data->digest == nullptr) data->digest = digest_sha1();
      } else if (ok && mode == kRsaPkcs1OaepPadding) {
        ok = (ctx->operation & (evp_op::kEncrypt | evp_op::kDecrypt)) != 0 && !rsa_op_is_pss(ctx);
        if (ok && data->digest == nullptr) data->digest = digest_sha1();
      } else if (ok && rsa_op_is_pss(ctx)) {
        ok = false;
      }
      if (!ok) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidPadding);
        return 0;
      }
      data->padding = mode;
      return 1;
    }
    case rsa_ctrl::kGetPadding:
      *static_cast<int*>(p2) = data->padding;
      return 1;
    case rsa_ctrl::kSetPssSaltLen:
    case rsa_ctrl::kGetPssSaltLen:
      if (data->padding != kRsaPkcs1PssPadding) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidSaltLen);
        return 0;
      }
      if (command == rsa_ctrl::kGetPssSaltLen) {
        *static_cast<int*>(p2) = data->salt_length;
        return 1;
      }
      if (p1 < kRsaPssSaltLenAuto) return 0;
      if (restricted && p1 != kRsaPssSaltLenAuto) {
        // The symbolic "digest" length is turned into bytes before it is held against the floor.
        // With a floor of 32 and SHA-256 it counts as 32 and passes, while an explicit 20 is
        // refused.
        const long effective =
            p1 == kRsaPssSaltLenDigest ? static_cast<long>(evp_md_output_size(data->digest)) : p1;
        if (effective < data->min_salt_length) {
          ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidSaltLen);
          return 0;
        }
      }
      data->salt_length = p1;
      return 1;
    case rsa_ctrl::kSetKeygenBits:
      if (p1 < 256) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpKeySizeTooSmall);
        return 0;
      }
      data->key_bits = p1;
      return 1;
    case rsa_ctrl::kSetKeygenPubexp:
      if (p2 == nullptr) return 0;
      bn_release(data->public_exponent);
      // Takes ownership of the number on success, releasing the one held before. On a refusal the
      // caller still owns it, which is why rsa_ctx_ctrl_str releases its number when the call
      // fails.
      data->public_exponent = static_cast<BN_VALUE*>(p2);
      return 1;
    case rsa_ctrl::kSetOaepMd:
    case rsa_ctrl::kGetOaepMd:
      if (data->padding != kRsaPkcs1OaepPadding) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidOaepSetting);
        return 0;
      }
      if (command == rsa_ctrl::kGetOaepMd) {
        *static_cast<const EVP_MD**>(p2) = data->digest;
      } else {
        // OAEP has no digest field of its own: this is the same field that kSetDigest and
        // kGetDigest use, so a change through either is seen by both.
        data->digest = static_cast<const EVP_MD*>(p2);
      }
      return 1;
    case rsa_ctrl::kSetMgf1Md:
    case rsa_ctrl::kGetMgf1Md:
      if (data->padding != kRsaPkcs1OaepPadding && data->padding != kRsaPkcs1PssPadding) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidMgf1Md);
        return 0;
      }
      if (command == rsa_ctrl::kGetMgf1Md) {
        *static_cast<const EVP_MD**>(p2) =
            data->mgf1_digest != nullptr ? data->mgf1_digest : data->digest;
        return 1;
      }
      // Same rule as for the main digest: a restricted key accepts only the MGF1 digest it already
      // names, matched by type id.
      if (restricted) {
        const auto* md = static_cast<const EVP_MD*>(p2);
        if (md == nullptr || data->mgf1_digest == nullptr ||
            evp_md_type_id(md) != evp_md_type_id(data->mgf1_digest)) {
          ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidMgf1Md);
          return 0;
        }
      }
      data->mgf1_digest = static_cast<const EVP_MD*>(p2);
      return 1;
    case rsa_ctrl::kSetOaepLabel: {
      if (data->padding != kRsaPkcs1OaepPadding) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidOaepSetting);
        return 0;
      }
      const auto* span = static_cast<const EVP_BYTE_SPAN*>(p2);
      // The context takes over the label's memory and frees the previous label, so the caller must
      // not free the bytes after success. They have to come from the allocator that mem_free
      // belongs to.
      mem_free(data->oaep_label);
      data->oaep_label = const_cast<uint8_t*>(span->data);
      data->oaep_label_len = span->len;
      return 1;
    }
    case rsa_ctrl::kGetOaepLabel:
      if (data->padding != kRsaPkcs1OaepPadding) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpInvalidOaepSetting);
        return 0;
      }
      // Hands out a view of the context's own label, not a copy. It stops being valid once the
      // label is replaced or the context is cleaned up.
      cbs_init_span(static_cast<CBS_VIEW*>(p2), data->oaep_label, data->oaep_label_len);
      return 1;
    default:
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
      return 0;
  }
}

// Text form of the controls: parses value, then calls the typed setter, so the checks in
// rsa_keyop_ctrl still apply. An unknown name or a value that does not parse gives -2, and a null
// value gives 0.
int rsa_ctx_ctrl_str(EVP_KEY_OP_CTX* ctx, const char* name, const char* value) {
  if (value == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpValueMissing);
    return 0;
  }
  if (std::strcmp(name, "rsa_padding_mode") == 0) {
    int mode;
    if (std::strcmp(value, "pkcs1") == 0) {
      mode = kRsaPkcs1Padding;
    } else if (std::strcmp(value, "none") == 0) {
      mode = kRsaNoPadding;
    } else if (std::strcmp(value, "oeap") == 0 || std::strcmp(value, "oaep") == 0) {
      mode = kRsaPkcs1OaepPadding;
    } else if (std::strcmp(value, "pss") == 0) {
      mode = kRsaPkcs1PssPadding;
    } else {
      ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpUnknownPadding);
      return -2;
    }
    return rsa_ctx_set_padding(ctx, mode);
  }
  if (std::strcmp(name, "rsa_pss_saltlen") == 0) {
    long len;
    // "-1" has to be matched as text, because the numeric branch refuses negative numbers.
    if (std::strcmp(value, "digest") == 0 || std::strcmp(value, "-1") == 0) {
      len = kRsaPssSaltLenDigest;
    } else {
      char* end = nullptr;
      len = std::strtol(value, &end, 10);
      // The cast covers both bounds in one test: a negative such as -5 becomes a huge unsigned
      // value and fails, while 32 passes. Anything accepted fits the int passed on below.
      if (end == value || static_cast<unsigned long>(len) > 2147483647UL) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpBadValue);
        return -2;
      }
    }
    return rsa_ctx_set_pss_salt_len(ctx, static_cast<int>(len));
  }
  if (std::strcmp(name, "rsa_keygen_bits") == 0) {
    char* end = nullptr;
    const long bits = std::strtol(value, &end, 10);
    // This only makes sure the number is positive and fits an int. The minimum size is enforced by
    // the control, so "128" parses here and is then refused by kSetKeygenBits for being under 256.
    if (end == value || bits < 1 || bits > 2147483647L) {
      ORV_LC_PUT_ERROR(err_lib::kEvp, kRsaEvpBadValue);
      return -2;
    }
    return rsa_ctx_set_keygen_bits(ctx, static_cast<int>(bits));
  }
  if (std::strcmp(name, "rsa_keygen_pubexp") == 0) {
    BN_VALUE* e = nullptr;
    if (!bn_parse_number_text(&e, value)) {
      bn_release(e);
      return -2;
    }
    const int ok = rsa_ctx_set_keygen_pubexp(ctx, e);
    // The context owns e only if the setter succeeded; on any other result it has to be released
    // here.
    if (ok <= 0) bn_release(e);
    return ok;
  }
  if (std::strcmp(name, "rsa_mgf1_md") == 0) {
    return evp_op_ctx_set_digest_by_name(ctx, 248, rsa_ctrl::kSetMgf1Md, value);
  }
  if (std::strcmp(name, "rsa_oaep_md") == 0) {
    return evp_op_ctx_set_digest_by_name(ctx, 192, rsa_ctrl::kSetOaepMd, value);
  }
  if (std::strcmp(name, "rsa_oaep_label") == 0) {
    size_t len = 0;
    uint8_t* bytes = hex_string_to_bytes(value, &len);
    if (bytes == nullptr) return 0;
    const int ok = rsa_ctx_set_oaep_label(ctx, bytes, len);
    // The decoded label follows the same ownership rule as the exponent: kept by the context on
    // success, freed here otherwise.
    if (ok <= 0) mem_free(bytes);
    return ok;
  }
  return -2;
}

EVP_KEY_OP_METHOD g_rsa_keyop_method;
EVP_KEY_OP_METHOD g_rsa_pss_keyop_method;
OnceFlag g_rsa_keyop_once = ORV_LC_ONCE_INIT;
OnceFlag g_rsa_pss_keyop_once = ORV_LC_ONCE_INIT;

// Writes directly into the global, which starts zeroed, so slots not assigned stay null. It sets
// no start hooks, since only the PSS table needs to load restrictions from the key.
void rsa_keyop_table_init() {
  EVP_KEY_OP_METHOD& m = g_rsa_keyop_method;
  m.id = kEvpPkeyRsa;
  m.init = rsa_keyop_init;
  m.copy = rsa_keyop_copy;
  m.cleanup = rsa_keyop_cleanup;
  m.keygen = rsa_keyop_keygen;
  m.sign = rsa_keyop_sign;
  m.verify = rsa_keyop_verify;
  m.verify_recover = rsa_keyop_verify_recover;
  m.encrypt = rsa_keyop_encrypt;
  m.decrypt = rsa_keyop_decrypt;
  m.ctrl = rsa_keyop_ctrl;
  m.ctrl_str = rsa_ctx_ctrl_str;
}

// Shares the setup, key generation, signing and control functions with the plain RSA table, but
// leaves recover, encrypt and decrypt null and adds rsa_pss_keyop_start ahead of signing and
// verifying.
void rsa_pss_keyop_table_init() {
  EVP_KEY_OP_METHOD& m = g_rsa_pss_keyop_method;
  m.id = kEvpPkeyRsaPss;
  m.init = rsa_keyop_init;
  m.copy = rsa_keyop_copy;
  m.cleanup = rsa_keyop_cleanup;
  m.keygen = rsa_keyop_keygen;
  m.sign_start = rsa_pss_keyop_start;
  m.sign = rsa_keyop_sign;
  m.verify_start = rsa_pss_keyop_start;
  m.verify = rsa_keyop_verify;
  m.ctrl = rsa_keyop_ctrl;
  m.ctrl_str = rsa_ctx_ctrl_str;
}

}  // namespace

// Fills the table on the first call and returns the same pointer each time. The table must be
// reached through this function, as before the first call it is still empty.
const EVP_KEY_OP_METHOD* evp_op_method_rsa() {
  run_once(&g_rsa_keyop_once, rsa_keyop_table_init);
  return &g_rsa_keyop_method;
}

const EVP_KEY_OP_METHOD* evp_op_method_rsa_pss() {
  run_once(&g_rsa_pss_keyop_once, rsa_pss_keyop_table_init);
  return &g_rsa_pss_keyop_method;
}

int rsa_ctx_ctrl(EVP_KEY_OP_CTX* ctx, int operation_mask, int command, int p1, void* p2) {
  // Refuses a context of another algorithm before a command number could be read by the wrong
  // method. A null context or method is not judged here and goes on to evp_op_ctx_control.
  if (ctx != nullptr && ctx->method != nullptr && ctx->method->id != kEvpPkeyRsa &&
      ctx->method->id != kEvpPkeyRsaPss) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
    return 0;
  }
  return evp_op_ctx_control(ctx, -1, operation_mask, command, p1, p2);
}

int rsa_ctx_set_padding(EVP_KEY_OP_CTX* ctx, int mode) {
  // The mask of -1 has every bit set, so no operation is ruled out at this point; kSetPadding
  // decides by itself which modes fit the context's operation.
  return rsa_ctx_ctrl(ctx, -1, rsa_ctrl::kSetPadding, mode, nullptr);
}

int rsa_ctx_set_pss_salt_len(EVP_KEY_OP_CTX* ctx, int len) {
  return rsa_ctx_ctrl(ctx, evp_op::kSign | evp_op::kVerify, rsa_ctrl::kSetPssSaltLen, len, nullptr);
}

int rsa_ctx_set_keygen_bits(EVP_KEY_OP_CTX* ctx, int bits) {
  return rsa_ctx_ctrl(ctx, evp_op::kKeygen, rsa_ctrl::kSetKeygenBits, bits, nullptr);
}

int rsa_ctx_set_keygen_pubexp(EVP_KEY_OP_CTX* ctx, BN_VALUE* e) {
  return rsa_ctx_ctrl(ctx, evp_op::kKeygen, rsa_ctrl::kSetKeygenPubexp, 0, e);
}

int rsa_ctx_set_oaep_label(EVP_KEY_OP_CTX* ctx, uint8_t* label, size_t len) {
  // The span may live on the stack because kSetOaepLabel copies the pointer and length out of it.
  // Only the label bytes pass to the context, and only on success. Naming kEvpPkeyRsa here, not
  // going through rsa_ctx_ctrl, ties the call to plain RSA, the type that has encryption slots.
  EVP_BYTE_SPAN span{label, len};
  return evp_op_ctx_control(ctx, kEvpPkeyRsa, evp_op::kEncrypt | evp_op::kDecrypt,
                            rsa_ctrl::kSetOaepLabel, 0, &span);
}

}  // namespace orv_lc
