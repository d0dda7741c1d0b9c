// OpenSSL's libcrypto as a reference for the DSA and DH tests (test only).
#include "dsa/openssl_ref.hpp"

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace orv_lc::ref {

namespace {

// Wraps OpenSSL's DSA, DH and number calls behind functions that take and return big-endian byte
// vectors, so no OpenSSL type reaches the tests. Each function builds its objects afresh, makes
// one calculation, copies the result out and frees everything; nothing is kept between calls.
// to_bn gives a new BIGNUM that the caller owns until a set0 call hands it to a DSA or DH, after
// which freeing that object frees the number too. Failures are reported through the return value,
// as an empty vector, false or OpenSSL's own code.
BIGNUM* to_bn(const Bytes& b) { return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr); }

// The result has no leading zeros, so it can be shorter than the modulus it belongs to, and zero
// gives an empty vector.
Bytes from_bn(const BIGNUM* bn) {
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// y and x may be null, and a key with neither has just its parameters. The caller frees the DSA,
// and the numbers go with it.
DSA* make_dsa(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes* y, const Bytes* x) {
  DSA* dsa = DSA_new();
  DSA_set0_pqg(dsa, to_bn(p), to_bn(q), to_bn(g));
  if (y != nullptr || x != nullptr) {
    DSA_set0_key(dsa, y != nullptr ? to_bn(*y) : nullptr, x != nullptr ? to_bn(*x) : nullptr);
  }
  return dsa;
}

// With out null, an i2d function allocates the buffer itself and stores its address there, so the
// bytes are copied and the buffer is released with OPENSSL_free. A length of zero or less gives an
// empty vector.
template <typename T, typename F>
Bytes der_of(T* object, F encode) {
  unsigned char* out = nullptr;
  int len = encode(object, &out);
  Bytes der;
  if (len > 0) der.assign(out, out + len);
  OPENSSL_free(out);
  return der;
}

}  // namespace

// Passes on OpenSSL's result: 1 for a probable prime, 0 for a composite and -1 for an error.
// Compare with 1, since -1 would count as true.
int is_prime(const Bytes& n) {
  BIGNUM* bn = to_bn(n);
  BN_CTX* ctx = BN_CTX_new();
  int r = BN_check_prime(bn, ctx, nullptr);
  BN_CTX_free(ctx);
  BN_free(bn);
  return r;
}

Bytes mod_exp(const Bytes& g, const Bytes& e, const Bytes& m) {
  BIGNUM *a = to_bn(g), *b = to_bn(e), *c = to_bn(m), *r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(r, a, b, c, ctx);
  Bytes out = from_bn(r);
  BN_CTX_free(ctx);
  for (BIGNUM* v : {a, b, c, r}) BN_free(v);
  return out;
}

// Tells whether q divides a - 1. With q = 3, a = 7 leaves 6 mod 3 = 0 and gives true; a = 8 leaves
// 1 and gives false.
bool divides_minus_one(const Bytes& q, const Bytes& a) {
  BIGNUM *bq = to_bn(q), *ba = to_bn(a), *rem = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_sub_word(ba, 1);
  BN_mod(rem, ba, bq, ctx);
  bool ok = BN_is_zero(rem);
  BN_CTX_free(ctx);
  for (BIGNUM* v : {bq, ba, rem}) BN_free(v);
  return ok;
}

Bytes dsa_sign(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& x,
               const Bytes& digest) {
  DSA* dsa = make_dsa(p, q, g, nullptr, &x);
  // OpenSSL wants the public value beside the private one.
  BIGNUM* y = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(y, DSA_get0_g(dsa), DSA_get0_priv_key(dsa), DSA_get0_p(dsa), ctx);
  // The null leaves the private value already set in place. y now belongs to dsa, so it has no
  // BN_free of its own.
  DSA_set0_key(dsa, y, nullptr);
  BN_CTX_free(ctx);
  // DSA_size is the upper bound for the DER form. The vector is cut to the length really written,
  // or to nothing when signing fails.
  Bytes sig(static_cast<size_t>(DSA_size(dsa)));
  unsigned int len = 0;
  if (DSA_sign(0, digest.data(), static_cast<int>(digest.size()), sig.data(), &len, dsa) != 1) {
    len = 0;
  }
  sig.resize(len);
  DSA_free(dsa);
  return sig;
}

// Returns 1 for a valid signature, 0 for an invalid one and -1 for an error, such as DER that
// cannot be decoded.
int dsa_verify(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& y, const Bytes& digest,
               const Bytes& sig) {
  DSA* dsa = make_dsa(p, q, g, &y, nullptr);
  int r = DSA_verify(0, digest.data(), static_cast<int>(digest.size()), sig.data(),
                     static_cast<int>(sig.size()), dsa);
  DSA_free(dsa);
  return r;
}

// On failure *x and *y keep their old contents. The get0 pointers still belong to dsa, so the
// bytes are copied before DSA_free.
bool dsa_generate_key(const Bytes& p, const Bytes& q, const Bytes& g, Bytes* x, Bytes* y) {
  DSA* dsa = make_dsa(p, q, g, nullptr, nullptr);
  bool ok = DSA_generate_key(dsa) == 1;
  if (ok) {
    *x = from_bn(DSA_get0_priv_key(dsa));
    *y = from_bn(DSA_get0_pub_key(dsa));
  }
  DSA_free(dsa);
  return ok;
}

Bytes dsa_params_der(const Bytes& p, const Bytes& q, const Bytes& g) {
  DSA* dsa = make_dsa(p, q, g, nullptr, nullptr);
  Bytes der = der_of(dsa, [](DSA* d, unsigned char** out) { return i2d_DSAparams(d, out); });
  DSA_free(dsa);
  return der;
}

Bytes dsa_spki_der(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& y) {
  DSA* dsa = make_dsa(p, q, g, &y, nullptr);
  Bytes der = der_of(dsa, [](DSA* d, unsigned char** out) { return i2d_DSA_PUBKEY(d, out); });
  DSA_free(dsa);
  return der;
}

Bytes dsa_pkcs8_der(const Bytes& p, const Bytes& q, const Bytes& g, const Bytes& x,
                    const Bytes& y) {
  EVP_PKEY* pkey = EVP_PKEY_new();
  // The assignment hands the DSA to pkey, and EVP_PKEY_free releases both. p8 is a separate object
  // and needs its own free.
  EVP_PKEY_assign_DSA(pkey, make_dsa(p, q, g, &y, &x));
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  Bytes der = der_of(p8, [](PKCS8_PRIV_KEY_INFO* i, unsigned char** out) {
    return i2d_PKCS8_PRIV_KEY_INFO(i, out);
  });
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(pkey);
  return der;
}

bool dh_generate_key(const Bytes& p, const Bytes& g, Bytes* x, Bytes* y) {
  DH* dh = DH_new();
  // The null is the optional subgroup order q, which the callers do not supply.
  DH_set0_pqg(dh, to_bn(p), nullptr, to_bn(g));
  bool ok = DH_generate_key(dh) == 1;
  if (ok) {
    *x = from_bn(DH_get0_priv_key(dh));
    *y = from_bn(DH_get0_pub_key(dh));
  }
  DH_free(dh);
  return ok;
}

// Derives the shared secret from x and the peer's public value. When padded is set the result has
// the full length of p; otherwise leading zero bytes are dropped, so the two forms differ for a
// secret with a zero top byte. A failure gives an empty vector.
Bytes dh_compute(const Bytes& p, const Bytes& g, const Bytes& x, const Bytes& peer, bool padded) {
  DH* dh = DH_new();
  DH_set0_pqg(dh, to_bn(p), nullptr, to_bn(g));
  BIGNUM* y = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* priv = to_bn(x);
  BN_mod_exp(y, DH_get0_g(dh), priv, DH_get0_p(dh), ctx);
  // dh takes y and priv here, after their last direct use. pub is never handed over, so it is
  // freed separately below.
  DH_set0_key(dh, y, priv);
  BN_CTX_free(ctx);
  BIGNUM* pub = to_bn(peer);
  Bytes out(static_cast<size_t>(DH_size(dh)));
  int len =
      padded ? DH_compute_key_padded(out.data(), pub, dh) : DH_compute_key(out.data(), pub, dh);
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  BN_free(pub);
  DH_free(dh);
  return out;
}

Bytes dh_params_der(const Bytes& p, const Bytes& g, long length) {
  DH* dh = DH_new();
  DH_set0_pqg(dh, to_bn(p), nullptr, to_bn(g));
  // A length of 0 means none: the optional private value length is then left out of the encoding
  // and not written as zero.
  if (length != 0) DH_set_length(dh, length);
  Bytes der = der_of(dh, [](DH* d, unsigned char** out) { return i2d_DHparams(d, out); });
  DH_free(dh);
  return der;
}

}  // namespace orv_lc::ref
