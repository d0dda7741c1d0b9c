// DSA: the key record, the parameter check, DER forms, parameter and key generation, signing and
// verification of a digest.
#include <initializer_list>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "dsa/internal.hpp"
#include "fipsmodule/bn/valgrind_ct.hpp"
#include "internal/base.hpp"
#include "internal/bytestring.hpp"
#include "internal/mem.hpp"

namespace orv_lc {

namespace {

// Implements DSA over the bignum layer: a reference-counted key record, its DER forms, signing,
// verification and generation. dsa_params_check is the gate: parameter parsing, signing,
// verification and key-pair generation run it before going on, and later steps rely on the limits
// it sets, such as q being a whole number of bytes. The Montgomery contexts for p and q are built
// on first use, kept in the key, and dropped when generation replaces the parameters. Signing
// keeps secrets at fixed widths and uses constant-time exponentiation, while verification uses a
// faster table method on public values.
constexpr int kDsaMaxModulusBits = 10000;
constexpr int kDsaSignAttempts = 33;
constexpr int kDsaPrimeChecks = 50;
constexpr int kDsaMaxCounter = 4096;

void dsa_error(int reason, const char* file, unsigned line) {
  err_push_error(err_lib::kDsa, reason, file, line);
}
#define DSA_PUT_ERROR(reason) dsa_error((reason), __FILE__, __LINE__)

struct DsaCtxFree {
  void operator()(BN_CTX* ctx) const { ORV_LC_SYMBOL(BN_CTX_free)(ctx); }
};

bool dsa_is_positive(const BN_VALUE* v) {
  return !BN_is_negative(v) && !ORV_LC_SYMBOL(BN_is_zero)(v);
}

// 1 when the secret x lies in [1, q), decided without branching on x beyond its public width.
bool dsa_private_in_range(const BN_VALUE* x, const BN_VALUE* q) {
  if (BN_is_negative(x)) return false;
  size_t w = static_cast<size_t>(q->width);
  if (static_cast<size_t>(x->width) > w) {
    // Words above q's width must all be zero.
    BN_ULONG high = 0;
    // ORing the words gives one yes-or-no answer, so timing does not show which high word was set.
    for (size_t i = w; i < static_cast<size_t>(x->width); ++i) high |= x->d[i];
    bn_declassify(&high, sizeof(high));
    if (high != 0) return false;
  }
  // x is copied into a zero-filled buffer so that the comparison runs over q's full w words even
  // when x has fewer.
  BN_ULONG words[BN_SMALL_MAX_WORDS] = {};
  if (w > BN_SMALL_MAX_WORDS) return false;  // q has at most 256 bits
  size_t n = static_cast<size_t>(x->width) < w ? static_cast<size_t>(x->width) : w;
  if (n != 0) std::memcpy(words, x->d, n * sizeof(BN_ULONG));
  int in_range = ORV_LC_SYMBOL(bn_in_range_words)(words, 1, q->d, w);
  mem_wipe(words, sizeof(words));
  bn_declassify(&in_range, sizeof(in_range));
  return in_range != 0;
}

// The Montgomery contexts of p and q, each created once under the key's lock.
bool dsa_mont_p(const DSA* dsa, BN_CTX* ctx) {
  // Filling the cache changes the struct but not the key's value, so callers may pass a const key.
  // The cached context is tied to the current p and must be dropped whenever p is replaced.
  auto* key = const_cast<DSA*>(dsa);
  return bn_mont_params_cached(&key->mont_p, &key->lock, dsa->p, ctx) != 0;
}
bool dsa_mont_q(const DSA* dsa, BN_CTX* ctx) {
  auto* key = const_cast<DSA*>(dsa);
  return bn_mont_params_cached(&key->mont_q, &key->lock, dsa->q, ctx) != 0;
}

// Big-endian increment of an n-byte value, wrapping.
void dsa_seed_increment(uint8_t* v, size_t n) {
  // The carry moves left only while a byte wraps to zero: 00 ff becomes 01 00, and ff ff becomes
  // 00 00.
  for (size_t i = n; i-- > 0;) {
    if (++v[i] != 0) break;
  }
}

bool dsa_hash(const EVP_MD* md, const uint8_t* in, size_t len, uint8_t* out) {
  unsigned int size = 0;
  return evp_digest_oneshot(in, len, out, &size, md, nullptr) != 0;
}

// Size of a DER length field: one octet below 128, otherwise one count octet plus the length's own
// bytes. For 300 the loop runs twice and the result is 3.
size_t dsa_der_length_octets(size_t len) {
  if (len < 128) return 1;
  size_t n = 1;
  while (len != 0) {
    ++n;
    len >>= 8;
  }
  return n;
}

// g^e1 * y^e2 mod p for public exponents, with the squarings shared: each exponent is cut into
// sliding windows of up to 5 bits over a table of its base's odd powers, and one pass from the top
// bit squares once per bit and multiplies wherever a window of either exponent ends. All values
// are held in Montgomery form at the modulus' width.
constexpr int kDsaWindowBits = 5;
// A window starts and ends with a set bit, so its value is odd and at most 31, leaving 16 table
// entries.
constexpr int kDsaTableSize = 1 << (kDsaWindowBits - 1);

// For each bit position of `e`, the table index + 1 of the window ending there (0: none).
void dsa_window_ends(const BN_VALUE* e, int bits, std::vector<uint8_t>* ends) {
  // bits must be at least the bit length of e, since the indexes written below are bit positions
  // in e.
  ends->assign(static_cast<size_t>(bits), 0);
  int i = static_cast<int>(ORV_LC_SYMBOL(BN_num_bits)(e)) - 1;
  while (i >= 0) {
    if (!BN_is_bit_set(e, i)) {
      --i;
      continue;
    }
    // Take up to five bits down from i, then raise j to the lowest set bit. For e = 44, binary
    // 101100, i = 5 gives j = 2 and value 11, stored as ends[2] = 6; the pass multiplies by
    // table[5] = base^11 there, and the two squarings left make base^44.
    int j = i - kDsaWindowBits + 1;
    if (j < 0) j = 0;
    while (!BN_is_bit_set(e, j)) ++j;
    unsigned value = 0;
    for (int k = i; k >= j; --k) value = (value << 1) | static_cast<unsigned>(BN_is_bit_set(e, k));
    (*ends)[static_cast<size_t>(j)] = static_cast<uint8_t>((value >> 1) + 1);
    i = j - 1;
  }
}

// Fills table[i] with base^(2i + 1) by multiplying repeatedly by the square of base. The caller
// must have a ctx frame open, as the square is taken from it.
bool dsa_odd_powers(BN_VALUE* table[kDsaTableSize], const BN_VALUE* base, size_t w,
                    const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  BN_VALUE* square = bn_ctx_take(ctx);
  if (square == nullptr || !bn_to_mont(table[0], base, mont, ctx) ||
      !bn_resize_width(table[0], w) ||
      !ORV_LC_SYMBOL(BN_mod_mul_montgomery)(square, table[0], table[0], mont, ctx) ||
      !bn_resize_width(square, w)) {
    return false;
  }
  for (int i = 1; i < kDsaTableSize; ++i) {
    if (!ORV_LC_SYMBOL(BN_mod_mul_montgomery)(table[i], table[i - 1], square, mont, ctx) ||
        !bn_resize_width(table[i], w)) {
      return false;
    }
  }
  return true;
}

bool dsa_mod_exp2(BN_VALUE* out, const BN_VALUE* g, const BN_VALUE* e1, const BN_VALUE* y,
                  const BN_VALUE* e2, const BN_MONT_PARAMS* mont, BN_CTX* ctx) {
  const size_t w = static_cast<size_t>(mont->N.width);
  int bits = static_cast<int>(ORV_LC_SYMBOL(BN_num_bits)(e1));
  int bits2 = static_cast<int>(ORV_LC_SYMBOL(BN_num_bits)(e2));
  if (bits2 > bits) bits = bits2;
  std::vector<uint8_t> ends1, ends2;
  dsa_window_ends(e1, bits, &ends1);
  dsa_window_ends(e2, bits, &ends2);
  bool ok = false;
  bn_ctx_begin_frame(ctx);
  BN_VALUE *tg[kDsaTableSize], *ty[kDsaTableSize];
  bool taken = true;
  for (int i = 0; i < kDsaTableSize; ++i) {
    tg[i] = bn_ctx_take(ctx);
    ty[i] = bn_ctx_take(ctx);
    taken = taken && tg[i] != nullptr && ty[i] != nullptr;
  }
  BN_VALUE* acc = bn_ctx_take(ctx);
  BN_VALUE* next = bn_ctx_take(ctx);
  if (taken && next != nullptr && dsa_odd_powers(tg, g, w, mont, ctx) &&
      dsa_odd_powers(ty, y, w, mont, ctx) && bn_one_to_mont(acc, mont, ctx) &&
      bn_resize_width(acc, w)) {
    // With both exponents zero the loop does not run and the result is 1.
    ok = true;
    bool started = false;
    for (int i = bits - 1; i >= 0 && ok; --i) {
      // Squaring is skipped while acc is still one, before the first window has been multiplied
      // in.
      if (started) {
        ok = ORV_LC_SYMBOL(BN_mod_mul_montgomery)(next, acc, acc, mont, ctx) &&
             bn_resize_width(next, w);
        std::swap(acc, next);
      }
      for (auto [ends, table] : {std::pair{&ends1, tg}, {&ends2, ty}}) {
        uint8_t index = (*ends)[static_cast<size_t>(i)];
        if (!ok || index == 0) continue;
        ok = ORV_LC_SYMBOL(BN_mod_mul_montgomery)(next, acc, table[index - 1], mont, ctx) &&
             bn_resize_width(next, w);
        std::swap(acc, next);
        started = true;
      }
    }
    ok = ok && bn_from_mont(out, acc, mont, ctx);
  }
  bn_ctx_end_frame(ctx);
  return ok;
}

}  // namespace

// ---- key record

DSA* dsa_key_create() {
  // Zeroed memory makes the number and context pointers null, which dsa_params_parse asserts
  // before it fills them in.
  auto* dsa = static_cast<DSA*>(mem_alloc_zeroed(sizeof(DSA)));
  if (dsa == nullptr) return nullptr;
  dsa->references = 1;
  rwlock_init(&dsa->lock);
  ex_data_init(&dsa->ex_data);
  return dsa;
}

void dsa_key_release(DSA* dsa) {
  if (dsa == nullptr || !refcount_decrement(&dsa->references)) return;
  ex_data_free(&g_ex_data_class_dsa, dsa, &dsa->ex_data);
  for (BN_VALUE* v : {dsa->p, dsa->q, dsa->g, dsa->pub_key, dsa->priv_key}) bn_release(v);
  bn_mont_params_release(dsa->mont_p);
  bn_mont_params_release(dsa->mont_q);
  rwlock_destroy(&dsa->lock);
  mem_free(dsa);
}

// Tests presence, sign, oddness, ordering and size, and pushes the error for whatever fails, so
// callers just return. pub_key and priv_key are checked only when set.
int dsa_params_check(const DSA* dsa) {
  const BN_VALUE *p = dsa->p, *q = dsa->q, *g = dsa->g;
  if (p == nullptr || q == nullptr || g == nullptr) {
    DSA_PUT_ERROR(dsa_reason::kMissingParameters);
    return 0;
  }
  if (!dsa_is_positive(p) || !BN_is_odd(p) || !dsa_is_positive(q) || !BN_is_odd(q) ||
      ORV_LC_SYMBOL(BN_cmp)(q, p) >= 0 || !dsa_is_positive(g) || ORV_LC_SYMBOL(BN_cmp)(g, p) >= 0) {
    DSA_PUT_ERROR(dsa_reason::kInvalidParameters);
    return 0;
  }
  unsigned qbits = ORV_LC_SYMBOL(BN_num_bits)(q);
  // These three sizes are multiples of 8, which lets signing and verification cut a digest to q by
  // whole bytes.
  if (qbits != 160 && qbits != 224 && qbits != 256) {
    DSA_PUT_ERROR(dsa_reason::kBadQValue);
    return 0;
  }
  if (ORV_LC_SYMBOL(BN_num_bits)(p) > kDsaMaxModulusBits) {
    DSA_PUT_ERROR(dsa_reason::kModulusTooLarge);
    return 0;
  }
  if ((dsa->pub_key != nullptr &&
       (!dsa_is_positive(dsa->pub_key) || ORV_LC_SYMBOL(BN_cmp)(dsa->pub_key, p) >= 0)) ||
      (dsa->priv_key != nullptr && !dsa_private_in_range(dsa->priv_key, q))) {
    DSA_PUT_ERROR(dsa_reason::kInvalidParameters);
    return 0;
  }
  return 1;
}

// ---- DER

DSA* dsa_params_parse(CBS_VIEW* cbs) {
  DSA* dsa = dsa_key_create();
  if (dsa == nullptr) return nullptr;
  CBS_VIEW child;
  bool ok = cbs_get_asn1(cbs, &child, ORV_LC_ASN1_SEQUENCE) != 0;
  for (BN_VALUE** field : {&dsa->p, &dsa->q, &dsa->g}) {
    if (!ok) break;
    ORV_LC_ASSERT(*field == nullptr);
    *field = bn_allocate();
    ok = *field != nullptr && bn_parse_der_integer(&child, *field);
  }
  if (!ok || cbs_remaining(&child) != 0) {
    DSA_PUT_ERROR(dsa_reason::kDecodeError);
    dsa_key_release(dsa);
    return nullptr;
  }
  // The check has pushed its own error, so no decode error is added.
  if (!dsa_params_check(dsa)) {
    dsa_key_release(dsa);
    return nullptr;
  }
  return dsa;
}

int dsa_params_write(CBB* cbb, const DSA* dsa) {
  if (dsa->p == nullptr || dsa->q == nullptr || dsa->g == nullptr) {
    DSA_PUT_ERROR(dsa_reason::kMissingValue);
    DSA_PUT_ERROR(dsa_reason::kEncodeError);
    return 0;
  }
  CBB child;
  if (!cbb_open_asn1_element(cbb, &child, ORV_LC_ASN1_SEQUENCE) ||
      !bn_marshal_der_integer(&child, dsa->p) || !bn_marshal_der_integer(&child, dsa->q) ||
      !bn_marshal_der_integer(&child, dsa->g) || !cbb_flush(cbb)) {
    DSA_PUT_ERROR(dsa_reason::kEncodeError);
    return 0;
  }
  return 1;
}

DSA_SIGNATURE* dsa_signature_create() {
  return static_cast<DSA_SIGNATURE*>(mem_alloc_zeroed(sizeof(DSA_SIGNATURE)));
}

void dsa_signature_release(DSA_SIGNATURE* sig) {
  if (sig == nullptr) return;
  bn_release(sig->r);
  bn_release(sig->s);
  mem_free(sig);
}

// Reads the two integers without judging their range; verification does that against q. The caller
// owns the result.
DSA_SIGNATURE* dsa_signature_parse(CBS_VIEW* cbs) {
  DSA_SIGNATURE* sig = dsa_signature_create();
  if (sig == nullptr) return nullptr;
  CBS_VIEW child;
  sig->r = bn_allocate();
  sig->s = bn_allocate();
  if (sig->r == nullptr || sig->s == nullptr || !cbs_get_asn1(cbs, &child, ORV_LC_ASN1_SEQUENCE) ||
      !bn_parse_der_integer(&child, sig->r) || !bn_parse_der_integer(&child, sig->s) ||
      cbs_remaining(&child) != 0) {
    DSA_PUT_ERROR(dsa_reason::kDecodeError);
    dsa_signature_release(sig);
    return nullptr;
  }
  return sig;
}

int dsa_signature_write(CBB* cbb, const DSA_SIGNATURE* sig) {
  if (sig->r == nullptr || sig->s == nullptr) {
    DSA_PUT_ERROR(dsa_reason::kMissingValue);
    DSA_PUT_ERROR(dsa_reason::kEncodeError);
    return 0;
  }
  CBB child;
  if (!cbb_open_asn1_element(cbb, &child, ORV_LC_ASN1_SEQUENCE) ||
      !bn_marshal_der_integer(&child, sig->r) || !bn_marshal_der_integer(&child, sig->s) ||
      !cbb_flush(cbb)) {
    DSA_PUT_ERROR(dsa_reason::kEncodeError);
    return 0;
  }
  return 1;
}

size_t dsa_signature_max_size(const DSA* dsa) {
  if (dsa->q == nullptr) return 0;
  // The extra byte is the zero DER puts before an integer whose top bit is set. For a 256-bit q:
  // 32 + 1 = 33, with tag and length 35, two of them 70, and the SEQUENCE 72.
  size_t integer = BN_num_bytes(dsa->q) + 1;
  integer += 1 + dsa_der_length_octets(integer);
  size_t contents = 2 * integer;
  return 1 + dsa_der_length_octets(contents) + contents;
}

// ---- signing and verification

DSA_SIGNATURE* dsa_sign_digest(const uint8_t* digest, size_t digest_len, const DSA* dsa) {
  if (!dsa_params_check(dsa)) return nullptr;
  if (dsa->priv_key == nullptr) {
    DSA_PUT_ERROR(dsa_reason::kMissingParameters);
    return nullptr;
  }
  std::unique_ptr<BN_CTX, DsaCtxFree> ctx(bn_ctx_create());
  if (ctx == nullptr) {
    DSA_PUT_ERROR(dsa_reason::kBnError);
    return nullptr;
  }
  BN_CTX* c = ctx.get();
  const BN_VALUE* q = dsa->q;
  // Secret values are kept at q's width in words, so their lengths tell nothing about their size.
  const size_t w = static_cast<size_t>(q->width);
  const unsigned qbits = ORV_LC_SYMBOL(BN_num_bits)(q);
  DSA_SIGNATURE* sig = nullptr;
  bn_ctx_begin_frame(c);
  BN_VALUE* k = bn_ctx_take(c);
  BN_VALUE* kinv = bn_ctx_take(c);
  BN_VALUE* gk = bn_ctx_take(c);
  BN_VALUE* m = bn_ctx_take(c);
  BN_VALUE* xr = bn_ctx_take(c);
  BN_VALUE* tmp = bn_ctx_take(c);
  BN_VALUE* r = bn_allocate();
  BN_VALUE* s = bn_allocate();
  bool failed = k == nullptr || kinv == nullptr || gk == nullptr || m == nullptr || xr == nullptr ||
                tmp == nullptr || r == nullptr || s == nullptr;
  const BN_VALUE* x = failed ? nullptr : bn_resized_from_ctx(dsa->priv_key, w, c);
  failed = failed || x == nullptr;
  for (int attempt = 0; !failed; ++attempt) {
    if (attempt == kDsaSignAttempts) {
      DSA_PUT_ERROR(dsa_reason::kTooManyIterations);
      failed = true;
      break;
    }
    // r = (g^k mod p) mod q and kinv = k^-1 mod q, with k secret.
    if (!bn_rand_in_range(k, 1, q) || !dsa_mont_p(dsa, c) || !dsa_mont_q(dsa, c) ||
        !ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(gk, dsa->g, k, dsa->p, c, dsa->mont_p) ||
        !ORV_LC_SYMBOL(bn_div_consttime)(nullptr, r, gk, q, qbits, c) ||
        !bn_mod_inverse_secret_prime(kinv, k, q, c, dsa->mont_q)) {
      DSA_PUT_ERROR(dsa_reason::kBnError);
      failed = true;
      break;
    }
    bn_declassify(r->d, sizeof(BN_ULONG) * static_cast<size_t>(r->width));
    // m: the digest cut to q's byte length, reduced once modulo q (q has a whole number of bytes,
    // so m < 2q).
    size_t take = digest_len;
    // A 64-byte digest with a 256-bit q keeps its first 32 bytes; a 20-byte digest is used whole.
    if (take > BN_num_bytes(q)) take = BN_num_bytes(q);
    if (ORV_LC_SYMBOL(BN_bin2bn)(digest, take, m) == nullptr || !bn_resize_width(m, w) ||
        !bn_grow_words(tmp, w) || !bn_resize_width(kinv, w)) {
      DSA_PUT_ERROR(dsa_reason::kBnError);
      failed = true;
      break;
    }
    // Subtracts q at most once; the carry word is 0 because m fits in w words, and tmp is scratch.
    ORV_LC_SYMBOL(bn_reduce_once_in_place)(m->d, 0, q->d, tmp->d, w);
    // s = kinv (m + x r) mod q, the products in Montgomery form: x * (r R) R^-1 = x r, and
    // (m + x r) * (kinv R) R^-1.
    if (!bn_to_mont(tmp, r, dsa->mont_q, c) ||
        !ORV_LC_SYMBOL(BN_mod_mul_montgomery)(xr, x, tmp, dsa->mont_q, c) ||
        !bn_mod_add_reduced(s, xr, m, q, c) || !bn_to_mont(tmp, kinv, dsa->mont_q, c) ||
        !ORV_LC_SYMBOL(BN_mod_mul_montgomery)(xr, s, tmp, dsa->mont_q, c) ||
        bn_copy_value(s, xr) == nullptr) {
      DSA_PUT_ERROR(dsa_reason::kBnError);
      failed = true;
      break;
    }
    bn_declassify(s->d, sizeof(BN_ULONG) * static_cast<size_t>(s->width));
    // Verification refuses a zero r or s, so either one sends the loop back for a new k.
    if (!ORV_LC_SYMBOL(BN_is_zero)(r) && !ORV_LC_SYMBOL(BN_is_zero)(s)) break;
  }
  if (!failed) {
    sig = dsa_signature_create();
    if (sig == nullptr) {
      DSA_PUT_ERROR(dsa_reason::kBnError);
    } else {
      bn_trim_width(r);
      bn_trim_width(s);
      // Ownership passes to sig; the null assignments keep the releases below from freeing the
      // numbers.
      sig->r = r;
      sig->s = s;
      r = s = nullptr;
    }
  }
  // k or its inverse together with the signature gives away the private key, as x = (s k - m) / r
  // mod q. The wipe covers dmax words, the allocated capacity, not just the current width.
  if (k != nullptr) mem_wipe(k->d, sizeof(BN_ULONG) * static_cast<size_t>(k->dmax));
  if (kinv != nullptr) mem_wipe(kinv->d, sizeof(BN_ULONG) * static_cast<size_t>(kinv->dmax));
  bn_ctx_end_frame(c);
  bn_release(r);
  bn_release(s);
  return sig;
}

// Separates a failed computation, return 0, from a finished one, return 1 with the verdict in
// out_valid. It computes w = s^-1, u1 = m w and u2 = r w modulo q, and accepts when (g^u1 y^u2 mod
// p) mod q equals r.
int dsa_verify_digest_checked(int* out_valid, const uint8_t* digest, size_t digest_len,
                              const DSA_SIGNATURE* sig, const DSA* dsa) {
  *out_valid = 0;
  if (!dsa_params_check(dsa)) return 0;
  if (dsa->pub_key == nullptr) {
    DSA_PUT_ERROR(dsa_reason::kMissingParameters);
    return 0;
  }
  const BN_VALUE* q = dsa->q;
  // A value outside [1, q) makes the signature invalid rather than an error, so the call succeeds
  // with out_valid still 0.
  if (ORV_LC_SYMBOL(BN_is_zero)(sig->r) || BN_is_negative(sig->r) ||
      ORV_LC_SYMBOL(BN_ucmp)(sig->r, q) >= 0 || ORV_LC_SYMBOL(BN_is_zero)(sig->s) ||
      BN_is_negative(sig->s) || ORV_LC_SYMBOL(BN_ucmp)(sig->s, q) >= 0) {
    return 1;
  }
  std::unique_ptr<BN_CTX, DsaCtxFree> ctx(bn_ctx_create());
  if (ctx == nullptr) {
    DSA_PUT_ERROR(dsa_reason::kBnError);
    return 0;
  }
  BN_CTX* c = ctx.get();
  int ok = 0;
  bn_ctx_begin_frame(c);
  BN_VALUE* w = bn_ctx_take(c);
  BN_VALUE* m = bn_ctx_take(c);
  BN_VALUE* u1 = bn_ctx_take(c);
  BN_VALUE* u2 = bn_ctx_take(c);
  BN_VALUE* t = bn_ctx_take(c);
  BN_VALUE* v = bn_ctx_take(c);
  size_t take = digest_len;
  size_t qbytes = ORV_LC_SYMBOL(BN_num_bits)(q) / 8;
  if (take > qbytes) take = qbytes;
  if (v == nullptr || !dsa_mont_q(dsa, c) || !dsa_mont_p(dsa, c) ||
      !bn_mod_inverse_prime(w, sig->s, q, c, dsa->mont_q) ||
      ORV_LC_SYMBOL(BN_bin2bn)(digest, take, m) == nullptr || !bn_mod_mul_plain(u1, m, w, q, c) ||
      !bn_mod_mul_plain(u2, sig->r, w, q, c) ||
      !dsa_mod_exp2(t, dsa->g, u1, dsa->pub_key, u2, dsa->mont_p, c) ||
      !bn_mod_nonneg(v, t, q, c)) {
    DSA_PUT_ERROR(dsa_reason::kBnError);
  } else {
    *out_valid = ORV_LC_SYMBOL(BN_ucmp)(v, sig->r) == 0;
    ok = 1;
  }
  bn_ctx_end_frame(c);
  return ok;
}

// Returns 1 for valid, 0 for invalid and -1 for an error; callers must compare with 1, as -1 also
// counts as true.
int dsa_verify_digest(const uint8_t* digest, size_t digest_len, const DSA_SIGNATURE* sig,
                      const DSA* dsa) {
  int valid = 0;
  if (!dsa_verify_digest_checked(&valid, digest, digest_len, sig, dsa)) return -1;
  return valid;
}

// ---- generation

int dsa_make_key_pair(DSA* dsa) {
  if (!dsa_params_check(dsa)) return 0;
  std::unique_ptr<BN_CTX, DsaCtxFree> ctx(bn_ctx_create());
  BN_VALUE* x = bn_allocate();
  BN_VALUE* y = bn_allocate();
  if (ctx == nullptr || x == nullptr || y == nullptr || !bn_rand_in_range(x, 1, dsa->q) ||
      !dsa_mont_p(dsa, ctx.get()) ||
      !ORV_LC_SYMBOL(BN_mod_exp_mont_consttime)(y, dsa->g, x, dsa->p, ctx.get(), dsa->mont_p)) {
    DSA_PUT_ERROR(dsa_reason::kBnError);
    bn_release(x);
    bn_release(y);
    return 0;
  }
  // The old pair is released only once the new one is complete, so a failure leaves it in place.
  bn_release(dsa->priv_key);
  bn_release(dsa->pub_key);
  dsa->priv_key = x;
  dsa->pub_key = y;
  return 1;
}

// Returns 1 when parameters were installed, 0 when this seed leads to no suitable q or p and
// another may be tried, and -1 on an error or a stop by the callback. seed must hold as many bytes
// as the digest outputs.
int dsa_make_parameters_from_seed(DSA* dsa, unsigned bits, const EVP_MD* digest,
                                  const uint8_t* seed, BN_PROGRESS_CALLBACK* progress,
                                  int* out_counter, unsigned long* out_h) {
  if (bits > kDsaMaxModulusBits) {
    DSA_PUT_ERROR(dsa_reason::kInvalidParameters);
    return -1;
  }
  // Raises bits to at least 512 and rounds up to a multiple of 64: 1000 becomes 1024.
  const unsigned L = ((bits < 512 ? 512 : bits) + 63) / 64 * 64;
  const size_t n = evp_md_output_size(digest);
  // k + 1 digests must cover the low L - 1 bits of X: for L = 1024, k = 6 and seven 20-byte
  // digests give 1120 bits.
  const size_t k = (L - 1) / 160;
  uint8_t u[EVP_MAX_MD_SIZE], h1[EVP_MAX_MD_SIZE], v[EVP_MAX_MD_SIZE];
  std::unique_ptr<BN_CTX, DsaCtxFree> ctx(bn_ctx_create());
  std::unique_ptr<uint8_t, MemFree> w_bytes(static_cast<uint8_t*>(mem_alloc((k + 1) * n)));
  if (ctx == nullptr || w_bytes == nullptr) return -1;
  BN_CTX* c = ctx.get();
  int result = -1;
  bn_ctx_begin_frame(c);
  BN_VALUE* q = bn_ctx_take(c);
  BN_VALUE* q2 = bn_ctx_take(c);
  BN_VALUE* X = bn_ctx_take(c);
  BN_VALUE* rem = bn_ctx_take(c);
  BN_VALUE* p = bn_ctx_take(c);
  BN_VALUE* e = bn_ctx_take(c);
  BN_VALUE* g = bn_ctx_take(c);
  BN_VALUE* h = bn_ctx_take(c);
  BN_MONT_PARAMS* mont = nullptr;
  int counter = 0;
  // Runs once; a break goes to the shared cleanup with result still -1 unless it was set just
  // before.
  do {
    if (h == nullptr) break;
    // q from U = H(seed) xor H(seed + 1), with its top and bottom bits set.
    std::memcpy(v, seed, n);
    dsa_seed_increment(v, n);
    if (!dsa_hash(digest, seed, n, u) || !dsa_hash(digest, v, n, h1)) break;
    for (size_t i = 0; i < n; ++i) u[i] ^= h1[i];
    u[0] |= 0x80;
    u[n - 1] |= 1;
    if (ORV_LC_SYMBOL(BN_bin2bn)(u, n, q) == nullptr) break;
    int prime = bn_is_prime(q, kDsaPrimeChecks, c, 1, nullptr);
    if (prime < 0) break;
    if (prime == 0) {
      result = 0;
      break;
    }
    if (!bn_progress_call(progress, 2, 0) || !bn_progress_call(progress, 3, 0)) break;
    if (!bn_shift_left_one(q2, q)) break;
    // p from W = sum of H(v_j) 2^(8 n j), v running on from seed + 2.
    bool found = false, failed = false;
    // v is not reset between rounds, so each candidate hashes fresh values: with k = 6 the first
    // round uses seed + 2 to seed + 8 and the second starts at seed + 9.
    for (counter = 0; counter < kDsaMaxCounter; ++counter) {
      for (size_t j = 0; j <= k; ++j) {
        dsa_seed_increment(v, n);
        // W is big-endian, so the digest for j = 0 goes last in the buffer, as the least
        // significant block.
        if (!dsa_hash(digest, v, n, w_bytes.get() + (k - j) * n)) {
          failed = true;
          break;
        }
      }
      // X gets bit L - 1 set, then is lowered to a value that is 1 modulo 2q. With q = 11 and X =
      // 100, rem is 12, then 11, and p = 89 = 4 * 22 + 1.
      if (failed || ORV_LC_SYMBOL(BN_bin2bn)(w_bytes.get(), (k + 1) * n, X) == nullptr ||
          !bn_truncate_bits(X, static_cast<int>(L - 1)) ||
          !bn_set_bit(X, static_cast<int>(L - 1)) || !bn_mod_nonneg(rem, X, q2, c) ||
          !bn_sub_u64(rem, 1) || !bn_sub_signed(p, X, rem)) {
        failed = true;
        break;
      }
      // The subtraction can take p below L bits; such a candidate uses up a counter step without a
      // primality test.
      if (ORV_LC_SYMBOL(BN_num_bits)(p) >= L) {
        int p_prime = bn_is_prime(p, kDsaPrimeChecks, c, 1, nullptr);
        if (p_prime < 0) {
          failed = true;
          break;
        }
        if (p_prime == 1) {
          found = true;
          break;
        }
      }
      if (!bn_progress_call(progress, 0, counter + 1)) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    if (!found) {
      result = 0;
      break;
    }
    if (!bn_progress_call(progress, 2, 1)) break;
    // g = h^((p - 1) / q) mod p for the first h from 2 on that does not give 1.
    mont = bn_mont_params_for_modulus_vartime(p, c);
    if (mont == nullptr || bn_copy_value(rem, p) == nullptr || !bn_sub_u64(rem, 1) ||
        !bn_divide(e, nullptr, rem, q, c) || !bn_set_u64(h, 2)) {
      break;
    }
    bool ok = true;
    for (;;) {
      if (!ORV_LC_SYMBOL(BN_mod_exp_mont)(g, h, e, p, c, mont)) {
        ok = false;
        break;
      }
      // Since g^q = h^(p - 1) = 1 and q is prime, a g other than 1 has order exactly q. With p =
      // 89 and q = 11, e is 8 and h = 2 gives g = 256 mod 89 = 78.
      if (!bn_is_one(g)) break;
      if (!bn_add_u64(h, 1)) {
        ok = false;
        break;
      }
    }
    if (!ok || !bn_progress_call(progress, 3, 1)) break;
    // p, q and g belong to the ctx frame, so the key gets copies, made before the old values are
    // released.
    BN_VALUE* new_p = bn_duplicate(p);
    BN_VALUE* new_q = bn_duplicate(q);
    BN_VALUE* new_g = bn_duplicate(g);
    if (new_p == nullptr || new_q == nullptr || new_g == nullptr) {
      bn_release(new_p);
      bn_release(new_q);
      bn_release(new_g);
      break;
    }
    bn_release(dsa->p);
    bn_release(dsa->q);
    bn_release(dsa->g);
    dsa->p = new_p;
    dsa->q = new_q;
    dsa->g = new_g;
    // Contexts cached for the old p and q would give wrong results with the new ones.
    bn_mont_params_release(dsa->mont_p);
    bn_mont_params_release(dsa->mont_q);
    dsa->mont_p = dsa->mont_q = nullptr;
    if (out_counter != nullptr) *out_counter = counter;
    if (out_h != nullptr) *out_h = static_cast<unsigned long>(h->d[0]);
    result = 1;
  } while (false);
  bn_mont_params_release(mont);
  bn_ctx_end_frame(c);
  return result;
}

int dsa_make_parameters(DSA* dsa, unsigned bits, const EVP_MD* digest,
                        BN_PROGRESS_CALLBACK* progress) {
  if (bits > kDsaMaxModulusBits) {
    DSA_PUT_ERROR(dsa_reason::kInvalidParameters);
    return 0;
  }
  const size_t n = evp_md_output_size(digest);
  uint8_t seed[EVP_MAX_MD_SIZE];
  // Draws seeds until one works; there is no limit on attempts, but the progress callback can stop
  // the loop by returning 0.
  for (int attempt = 0;; ++attempt) {
    if (!bn_progress_call(progress, 0, attempt)) return 0;
    if (!bn_random_bytes(seed, n, nullptr)) return 0;
    int r = dsa_make_parameters_from_seed(dsa, bits, digest, seed, progress, nullptr, nullptr);
    if (r != 0) return r == 1 ? 1 : 0;
  }
}

}  // namespace orv_lc
