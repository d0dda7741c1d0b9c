// The DSA row of the key-encoding tables and the DSA key-operation method.
#include <cstring>

#include "dsa/internal.hpp"
#include "evp_extra/ctrl_text.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"
#include "orv_lc/evp.h"

namespace orv_lc {

namespace {

// Reads and writes DSA keys as DER, compares and copies their parts, and runs parameter
// generation, key generation, signing and verification on them. The codec functions work on the
// DSA object in key->key; the decoders build a fresh DSA and hand it to the key only as their last
// step. The key-operation functions share a DSA_KEYOP_DATA in ctx->data, which init creates, the
// control calls change, and paramgen, sign and verify read. Text controls are turned into the
// numeric commands that dsa_keyop_ctrl handles.
constexpr uint8_t kDsaOid[] = {0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01};
constexpr int kEvpInvalidDigestLength = 133;

const DSA* dsa_of(const EVP_PKEY* key) { return static_cast<const DSA*>(key->key); }

// Writes a SEQUENCE of the DSA object identifier and, if asked, p, q and g. Without parameters the
// field is left out altogether; no NULL takes its place. The flush closes the open children, so
// the caller can go on appending to out.
bool dsa_write_algorithm(CBB* out, const DSA* dsa, bool with_params) {
  CBB algorithm, oid;
  return cbb_open_asn1_element(out, &algorithm, ORV_LC_ASN1_SEQUENCE) &&
         cbb_open_asn1_element(&algorithm, &oid, ORV_LC_ASN1_OBJECT) &&
         cbb_append_bytes(&oid, kDsaOid, sizeof(kDsaOid)) &&
         (!with_params || dsa_params_write(&algorithm, dsa)) && cbb_flush(out);
}

// A null dsa counts as having no parameters, so callers may pass the result of dsa_of() unchecked.
bool dsa_all_parameters(const DSA* dsa) {
  return dsa != nullptr && dsa->p != nullptr && dsa->q != nullptr && dsa->g != nullptr;
}

DSA_KEYOP_DATA* dsa_data(EVP_KEY_OP_CTX* ctx) { return static_cast<DSA_KEYOP_DATA*>(ctx->data); }

// Digests that kSetDigest accepts for signing and verifying. The list is wider than the one for
// parameter generation, which takes only SHA-1, SHA-224 and SHA-256.
bool dsa_sign_digest_allowed(int nid) {
  switch (nid) {
    case 64:   // SHA-1
    case 672:  // SHA-256
    case 673:  // SHA-384
    case 674:  // SHA-512
    case 675:  // SHA-224
    case 965:  // SHA3-224
    case 966:  // SHA3-256
    case 967:  // SHA3-384
    case 968:  // SHA3-512
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- key-encoding slots

int dsa_codec_decode_public(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* key_bits) {
  DSA* dsa = nullptr;
  // Empty parameters are accepted for a public key. The result then holds y alone, and
  // dsa_codec_parameters_missing reports 1 until p, q and g are copied in from another key.
  if (cbs_remaining(params) == 0) {
    dsa = dsa_key_create();
    if (dsa == nullptr) return 0;
  } else {
    dsa = dsa_params_parse(params);
    // Bytes left over after the parameters are an error as well, so dsa can be non-null on this
    // path and has to be released.
    if (dsa == nullptr || cbs_remaining(params) != 0) {
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
      dsa_key_release(dsa);
      return 0;
    }
  }
  dsa->pub_key = bn_allocate();
  // The key bits must be exactly one INTEGER, y. Since pub_key already belongs to dsa, releasing
  // dsa on failure covers the half-read number too.
  if (dsa->pub_key == nullptr || !bn_parse_der_integer(key_bits, dsa->pub_key) ||
      cbs_remaining(key_bits) != 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    dsa_key_release(dsa);
    return 0;
  }
  ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(key, dsa);
  return 1;
}

int dsa_codec_encode_public(CBB* out, const EVP_PKEY* key) {
  const DSA* dsa = dsa_of(key);
  CBB spki, bits;
  // The parameters are written only if p, q and g are all present; a key lacking one of them is
  // encoded with none. The zero byte in front of y is the BIT STRING's count of unused bits.
  if (dsa == nullptr || dsa->pub_key == nullptr ||
      !cbb_open_asn1_element(out, &spki, ORV_LC_ASN1_SEQUENCE) ||
      !dsa_write_algorithm(&spki, dsa, dsa_all_parameters(dsa)) ||
      !cbb_open_asn1_element(&spki, &bits, ORV_LC_ASN1_BITSTRING) || !cbb_append_byte(&bits, 0) ||
      !bn_marshal_der_integer(&bits, dsa->pub_key) || !cbb_flush(out)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kEncodeError);
    return 0;
  }
  return 1;
}

// Compares y only; the parameters have their own comparison below. A missing y gives 0, even when
// both keys lack it.
int dsa_codec_compare_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DSA *x = dsa_of(a), *y = dsa_of(b);
  if (x == nullptr || y == nullptr || x->pub_key == nullptr || y->pub_key == nullptr) return 0;
  return ORV_LC_SYMBOL(BN_cmp)(x->pub_key, y->pub_key) == 0;
}

int dsa_codec_decode_private(EVP_PKEY* key, CBS_VIEW*, CBS_VIEW* params, CBS_VIEW* private_key,
                             CBS_VIEW* public_key) {
  // The private encoding supplies x and the parameters, and y is computed from them further down,
  // so a separately supplied public key is refused.
  if (public_key != nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    return 0;
  }
  // There is no branch for empty parameters here, unlike in dsa_codec_decode_public: y cannot be
  // computed without p and g.
  DSA* dsa = dsa_params_parse(params);
  if (dsa == nullptr || cbs_remaining(params) != 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    dsa_key_release(dsa);
    return 0;
  }
  BN_CTX* ctx = nullptr;
  dsa->priv_key = bn_allocate();
  dsa->pub_key = bn_allocate();
  if (dsa->priv_key == nullptr || dsa->pub_key == nullptr ||
      !bn_parse_der_integer(private_key, dsa->priv_key) || cbs_remaining(private_key) != 0) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    dsa_key_release(dsa);
    return 0;
  }
  // The check sees x alone; y follows from it.
  bn_release(dsa->pub_key);
  // Cleared at once, so that neither the check nor a release on its failure path meets the freed
  // number.
  dsa->pub_key = nullptr;
  if (!dsa_params_check(dsa)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kDecodeError);
    dsa_key_release(dsa);
    return 0;
  }
  dsa->pub_key = bn_allocate();
  ctx = bn_ctx_create();
  // Computes y = g^x mod p; with p = 23, g = 4 and x = 3 that is 64 mod 23 = 18. The exponent is
  // the secret x, hence the constant-time routine. It needs the Montgomery values for p, which are
  // kept in dsa->mont_p for later use.
  if (dsa->pub_key == nullptr || ctx == nullptr ||
      !bn_mont_params_cached(&dsa->mont_p, &dsa->lock, dsa->p, ctx) ||
      !ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(dsa->pub_key, dsa->g, dsa->priv_key, dsa->p, ctx,
                                                dsa->mont_p)) {
    // ctx may still be null here, if its own creation was what failed; BN_CTX_free accepts that.
    ORV_LC_SYMBOL(BN_CTX_free)(ctx);
    dsa_key_release(dsa);
    return 0;
  }
  ORV_LC_SYMBOL(BN_CTX_free)(ctx);
  ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(key, dsa);
  return 1;
}

// Writes version 0, the algorithm with its parameters, and x as an INTEGER wrapped in an OCTET
// STRING. The parameters are not optional here, and y is not stored because
// dsa_codec_decode_private recomputes it.
int dsa_codec_encode_private(CBB* out, const EVP_PKEY* key) {
  const DSA* dsa = dsa_of(key);
  if (dsa == nullptr || dsa->priv_key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kMissingParameters);
    return 0;
  }
  CBB info, octets;
  if (!cbb_open_asn1_element(out, &info, ORV_LC_ASN1_SEQUENCE) || !cbb_write_der_u64(&info, 0) ||
      !dsa_write_algorithm(&info, dsa, true) ||
      !cbb_open_asn1_element(&info, &octets, ORV_LC_ASN1_OCTETSTRING) ||
      !bn_marshal_der_integer(&octets, dsa->priv_key) || !cbb_flush(out)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kEncodeError);
    return 0;
  }
  return 1;
}

// An upper bound, not an exact length: DER integers shrink and grow with their values.
int dsa_codec_max_output_size(const EVP_PKEY* key) {
  const DSA* dsa = dsa_of(key);
  return dsa == nullptr ? 0 : static_cast<int>(dsa_signature_max_size(dsa));
}

// The size of a DSA key is the bit length of p, so a 2048-bit p gives 2048 whatever the size of q.
int dsa_codec_bits(const EVP_PKEY* key) {
  const DSA* dsa = dsa_of(key);
  if (dsa == nullptr || dsa->p == nullptr) return 0;
  return static_cast<int>(ORV_LC_SYMBOL(BN_num_bits)(dsa->p));
}

int dsa_codec_parameters_missing(const EVP_PKEY* key) { return !dsa_all_parameters(dsa_of(key)); }

int dsa_codec_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
  const DSA* src = dsa_of(from);
  auto* dst = static_cast<DSA*>(to->key);
  if (!dsa_all_parameters(src) || dst == nullptr) return 0;
  // All three copies are made before anything in dst is released. A failed allocation therefore
  // leaves dst as it was, and copying a key onto itself works.
  BN_VALUE* p = bn_duplicate(src->p);
  BN_VALUE* q = bn_duplicate(src->q);
  BN_VALUE* g = bn_duplicate(src->g);
  if (p == nullptr || q == nullptr || g == nullptr) {
    bn_release(p);
    bn_release(q);
    bn_release(g);
    return 0;
  }
  bn_release(dst->p);
  bn_release(dst->q);
  bn_release(dst->g);
  dst->p = p;
  dst->q = q;
  dst->g = g;
  // The cached Montgomery values were derived from the old p and q and would give wrong results
  // with the new ones. Null makes the next user build them again.
  bn_mont_params_release(dst->mont_p);
  bn_mont_params_release(dst->mont_q);
  dst->mont_p = dst->mont_q = nullptr;
  return 1;
}

// Keys with incomplete parameters never compare equal, not even to each other.
int dsa_codec_compare_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
  const DSA *x = dsa_of(a), *y = dsa_of(b);
  if (!dsa_all_parameters(x) || !dsa_all_parameters(y)) return 0;
  return ORV_LC_SYMBOL(BN_cmp)(x->p, y->p) == 0 && ORV_LC_SYMBOL(BN_cmp)(x->q, y->q) == 0 &&
         ORV_LC_SYMBOL(BN_cmp)(x->g, y->g) == 0;
}

void dsa_codec_free_key(EVP_PKEY* key) {
  dsa_key_release(static_cast<DSA*>(key->key));
  key->key = nullptr;
}

// ---- key-operation method

namespace {

// Defaults to a 2048-bit p and a 256-bit q. The zeroed block leaves both digest pointers null,
// which means that paramgen picks a digest from qbits and that sign and verify skip their length
// check.
int dsa_keyop_init(EVP_KEY_OP_CTX* ctx) {
  auto* data = static_cast<DSA_KEYOP_DATA*>(mem_alloc_zeroed(sizeof(DSA_KEYOP_DATA)));
  if (data == nullptr) return 0;
  data->nbits = 2048;
  data->qbits = 256;
  ctx->data = data;
  return 1;
}

// The destination gets a block of its own, so each context can be cleaned up separately. The
// digest pointers inside are copied as pointers, and both contexts then refer to the same EVP_MD.
int dsa_keyop_copy(EVP_KEY_OP_CTX* dst, EVP_KEY_OP_CTX* src) {
  if (!dsa_keyop_init(dst)) return 0;
  const DSA_KEYOP_DATA* from = dsa_data(src);
  if (from == nullptr) return 0;
  *dsa_data(dst) = *from;
  return 1;
}

void dsa_keyop_cleanup(EVP_KEY_OP_CTX* ctx) {
  mem_free(ctx->data);
  ctx->data = nullptr;
}

int dsa_keyop_paramgen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* key) {
  DSA_KEYOP_DATA* data = dsa_data(ctx);
  if (data == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  // A digest set by the caller wins, and qbits is consulted only without one. The default qbits of
  // 256 leads to SHA-256, 224 to SHA-224 and 160 to SHA-1.
  const EVP_MD* md = data->paramgen_digest;
  if (md == nullptr) {
    switch (data->qbits) {
      case 224:
        md = digest_sha224();
        break;
      case 256:
        md = digest_sha256();
        break;
      case 160:
        md = digest_sha1();
        break;
      default:
        ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidOperation);
        return 0;
    }
  }
  // Stays null unless the context has a generation callback, in which case progress reports are
  // routed to it.
  BN_PROGRESS_CALLBACK* progress = nullptr;
  if (ctx->generation_callback != nullptr) {
    progress = bn_progress_create();
    if (progress == nullptr) return 0;
    evp_op_ctx_progress_setup(progress, ctx);
  }
  int ok = 0;
  DSA* dsa = dsa_key_create();
  if (dsa != nullptr &&
      dsa_make_parameters(dsa, static_cast<unsigned>(data->nbits), md, progress)) {
    ok = ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(key, dsa);
    // The key owns the object now. Clearing the pointer keeps the common release below from
    // freeing it; on failure that release still gets the object.
    if (ok) dsa = nullptr;
  }
  dsa_key_release(dsa);
  bn_progress_free(progress);
  return ok;
}

int dsa_keyop_keygen(EVP_KEY_OP_CTX* ctx, EVP_PKEY* key) {
  // The context's key is the source of p, q and g, so key generation cannot start without one.
  if (ctx->key == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  DSA* dsa = dsa_key_create();
  if (dsa == nullptr) return 0;
  // The new object is attached first because the parameters are copied from key to key. From then
  // on it belongs to key, so a failure in the last line must not release it here.
  if (!ORV_LC_SYMBOL(EVP_PKEY_assign_DSA)(key, dsa)) {
    dsa_key_release(dsa);
    return 0;
  }
  return evp_pkey_copy_parameters(key, ctx->key) && dsa_make_key_pair(dsa);
}

int dsa_keyop_sign(EVP_KEY_OP_CTX* ctx, uint8_t* sig, size_t* sig_len, const uint8_t* digest,
                   size_t digest_len) {
  const DSA* dsa = ctx->key == nullptr ? nullptr : dsa_of(ctx->key);
  DSA_KEYOP_DATA* data = dsa_data(ctx);
  if (dsa == nullptr || data == nullptr || sig_len == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  size_t max = dsa_signature_max_size(dsa);
  // A null sig is a size query: it reports the upper bound and signs nothing.
  if (sig == nullptr) {
    *sig_len = max;
    return 1;
  }
  // The buffer must hold the longest possible signature, even if the actual one would be shorter.
  // With a 256-bit q the DER form takes up to 72 bytes: 2 for the outer header and twice 2 + 33
  // for the integers.
  if (*sig_len < max) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kBufferTooSmall);
    return 0;
  }
  // With a configured digest the input must have its exact length, for example 32 bytes for
  // SHA-256. Without one, any length goes through to the signing routine.
  if (data->sign_digest != nullptr && digest_len != evp_md_output_size(data->sign_digest)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kEvpInvalidDigestLength);
    return 0;
  }
  DSA_SIGNATURE* s = dsa_sign_digest(digest, digest_len, dsa);
  if (s == nullptr) return 0;
  CBB cbb;
  int ok = 0;
  // digest_len is just the starting capacity, since the buffer grows as needed. The length
  // comparison keeps the copy inside the caller's buffer, and *sig_len then shrinks to the real
  // length.
  if (cbb_init_growable(&cbb, digest_len) && dsa_signature_write(&cbb, s) &&
      cbb_len(&cbb) <= *sig_len) {
    std::memcpy(sig, cbb_data(&cbb), cbb_len(&cbb));
    *sig_len = cbb_len(&cbb);
    ok = 1;
  }
  cbb_cleanup(&cbb);
  dsa_signature_release(s);
  return ok;
}

int dsa_keyop_verify(EVP_KEY_OP_CTX* ctx, const uint8_t* sig, size_t sig_len, const uint8_t* digest,
                     size_t digest_len) {
  const DSA* dsa = ctx->key == nullptr ? nullptr : dsa_of(ctx->key);
  DSA_KEYOP_DATA* data = dsa_data(ctx);
  if (dsa == nullptr || data == nullptr || digest == nullptr) {
    ORV_LC_PUT_ERROR(err_lib::kGeneral, err_reason::kMissingArgument);
    return 0;
  }
  if (data->sign_digest != nullptr && digest_len != evp_md_output_size(data->sign_digest)) {
    ORV_LC_PUT_ERROR(err_lib::kEvp, kEvpInvalidDigestLength);
    return 0;
  }
  CBS_VIEW cbs;
  cbs_init_span(&cbs, sig, sig_len);
  DSA_SIGNATURE* s = dsa_signature_parse(&cbs);
  if (s == nullptr) return 0;
  // Bytes after the signature make it invalid. Comparing with 1 turns every other result of the
  // verification into 0.
  int ok = cbs_remaining(&cbs) == 0 && dsa_verify_digest(digest, digest_len, s, dsa) == 1;
  dsa_signature_release(s);
  return ok;
}

// Returns 1 when the setting was stored, 0 for a refused argument or unknown command, and -2 for
// an out-of-range size or the peer-key command. A refused value leaves the previous setting in
// place.
int dsa_keyop_ctrl(EVP_KEY_OP_CTX* ctx, int command, int value, void* pointer) {
  DSA_KEYOP_DATA* data = dsa_data(ctx);
  switch (command) {
    case evp_ctrl::kSetDigest: {
      const auto* md = static_cast<const EVP_MD*>(pointer);
      if (md == nullptr) return 0;
      if (!dsa_sign_digest_allowed(evp_md_type_id(md))) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidDigestType);
        return 0;
      }
      data->sign_digest = md;
      return 1;
    }
    case evp_ctrl::kGetDigest:
      if (pointer == nullptr) return 0;
      *static_cast<const EVP_MD**>(pointer) = data->sign_digest;
      return 1;
    case evp_ctrl::kPeerKey:
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kOperationNotSupported);
      return -2;
    case evp_ctrl::kDsaParamgenBits:
      if (value < 512) return -2;
      data->nbits = value;
      return 1;
    case evp_ctrl::kDsaParamgenQBits:
      if (value != 160 && value != 224 && value != 256) return -2;
      data->qbits = value;
      return 1;
    case evp_ctrl::kDsaParamgenMd: {
      const auto* md = static_cast<const EVP_MD*>(pointer);
      if (md == nullptr) return 0;
      // Compares addresses, not digest types, so md has to be the very object that one of these
      // three functions returns.
      if (md != digest_sha1() && md != digest_sha256() && md != digest_sha224()) {
        ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidDigestType);
        return 0;
      }
      data->paramgen_digest = md;
      return 1;
    }
    default:
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kCommandNotSupported);
      return 0;
  }
}

// For example, "dsa_paramgen_bits" with "3072" ends up as dsa_ctx_set_paramgen_bits(ctx, 3072). An
// unknown name returns -2 and queues no error.
int dsa_keyop_ctrl_str(EVP_KEY_OP_CTX* ctx, const char* name, const char* value) {
  if (std::strcmp(name, "dsa_paramgen_bits") == 0 ||
      std::strcmp(name, "dsa_paramgen_q_bits") == 0) {
    int number = 0;
    if (!evp_ctrl_text_to_int(value, &number)) {
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidOperation);
      return 0;
    }
    return std::strcmp(name, "dsa_paramgen_bits") == 0 ? dsa_ctx_set_paramgen_bits(ctx, number)
                                                       : dsa_ctx_set_paramgen_q_bits(ctx, number);
  }
  if (std::strcmp(name, "dsa_paramgen_md") == 0) {
    const EVP_MD* md = value == nullptr ? nullptr : digest_by_name(value);
    if (md == nullptr) {
      ORV_LC_PUT_ERROR(err_lib::kEvp, evp_reason::kInvalidDigestType);
      return 0;
    }
    return dsa_ctx_set_paramgen_md(ctx, md);
  }
  return -2;
}

}  // namespace

// Like the two setters after it, this folds each result other than 1 into 0. A size of 256 is
// refused with -2 by dsa_keyop_ctrl, and the caller sees 0.
int dsa_ctx_set_paramgen_bits(EVP_KEY_OP_CTX* ctx, int bits) {
  return evp_op_ctx_control(ctx, kEvpPkeyDsa, evp_op::kParamgen, evp_ctrl::kDsaParamgenBits, bits,
                            nullptr) == 1;
}

int dsa_ctx_set_paramgen_q_bits(EVP_KEY_OP_CTX* ctx, int qbits) {
  return evp_op_ctx_control(ctx, kEvpPkeyDsa, evp_op::kParamgen, evp_ctrl::kDsaParamgenQBits, qbits,
                            nullptr) == 1;
}

int dsa_ctx_set_paramgen_md(EVP_KEY_OP_CTX* ctx, const EVP_MD* md) {
  // The cast is needed only because control pointers are non-const; dsa_keyop_ctrl turns it back
  // into a const EVP_MD and does not write through it.
  return evp_op_ctx_control(ctx, kEvpPkeyDsa, evp_op::kParamgen, evp_ctrl::kDsaParamgenMd, 0,
                            const_cast<EVP_MD*>(md)) == 1;
}

// The entries are matched to the fields by position, so the null slots have to stay. They mark
// operations that this method does not provide.
const EVP_KEY_OP_METHOD kDsaKeyOpMethod = {
    kEvpPkeyDsa,
    dsa_keyop_init,
    dsa_keyop_copy,
    dsa_keyop_cleanup,
    dsa_keyop_keygen,
    nullptr,  // sign_start
    dsa_keyop_sign,
    nullptr,  // sign_message
    nullptr,  // verify_start
    dsa_keyop_verify,
    nullptr,  // verify_message
    nullptr,  // verify_recover
    nullptr,  // encrypt
    nullptr,  // decrypt
    nullptr,  // derive
    dsa_keyop_paramgen,
    dsa_keyop_ctrl,
    dsa_keyop_ctrl_str,
};

}  // namespace orv_lc
