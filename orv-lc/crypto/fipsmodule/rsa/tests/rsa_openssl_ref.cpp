/*
 * Runs single RSA operations through OpenSSL's EVP interface, as the reference side of the
 * differential tests. Every public function decodes the DER private key anew, sets up a context,
 * performs one operation and frees the context, so no state passes between calls. Signing and
 * verification share one padding helper and the two OAEP directions another, and SHA-256 is used
 * throughout. Failures come back as false or as an empty byte vector.
 */
#include "fipsmodule/rsa/tests/rsa_openssl_ref.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace orv_lc::rsa_ossl {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key load(const Bytes& der) {
  // The decoder advances the pointer it is given, so it gets a local copy.
  const uint8_t* p = der.data();
  return Key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

bool set_padding(EVP_PKEY_CTX* pctx, bool pss, int salt) {
  if (!pss) return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  // The padding must be set first: OpenSSL refuses a salt length unless the mode is already PSS.
  // For PKCS #1 v1.5 the salt argument is ignored.
  return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1;
}

bool oaep_setup(EVP_PKEY_CTX* ctx, const Bytes& label) {
  // The set0 call takes ownership of the label and frees it with the context, so it needs a heap
  // copy made by OpenSSL's allocator and not the caller's buffer.
  auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())) == 1;
}

}  // namespace

bool check_private_key(const Bytes& pkcs8) {
  Key key = load(pkcs8);
  if (key == nullptr) return false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // Zero and negative results both mean that the key was not accepted.
  const bool ok = EVP_PKEY_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Bytes sign(const Bytes& pkcs8, bool pss, int salt, const Bytes& msg) {
  Key key = load(pkcs8);
  if (key == nullptr) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // 1024 bytes hold a signature for moduli up to 8192 bits. The length goes in as the capacity and
  // comes back as the bytes written.
  Bytes sig(1024);
  size_t len = sig.size();
  // The order matters: the init call supplies pctx, which the padding helper then configures. It
  // belongs to ctx and is freed with it.
  const bool ok = EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
                  set_padding(pctx, pss, salt) &&
                  EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  sig.resize(len);
  return sig;
}

bool verify(const Bytes& pkcs8, bool pss, int salt, const Bytes& sig, const Bytes& msg) {
  Key key = load(pkcs8);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // A signature mismatch and an internal error both end as false.
  const bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_sha256(), nullptr, key.get()) == 1 &&
                  set_padding(pctx, pss, salt) &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Bytes oaep_encrypt(const Bytes& pkcs8, const Bytes& label, const Bytes& msg) {
  Key key = load(pkcs8);
  if (key == nullptr) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  Bytes out(1024);
  size_t len = out.size();
  // The operation has to be initialised before the OAEP settings, which OpenSSL accepts only on an
  // encryption or decryption context.
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && oaep_setup(ctx, label) &&
                  EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(len);
  return out;
}

Bytes oaep_decrypt(const Bytes& pkcs8, const Bytes& label, const Bytes& ct) {
  Key key = load(pkcs8);
  if (key == nullptr) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  Bytes out(1024);
  size_t len = out.size();
  const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && oaep_setup(ctx, label) &&
                  EVP_PKEY_decrypt(ctx, out.data(), &len, ct.data(), ct.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  // OAEP plaintext is shorter than the modulus, so the buffer is cut to the length reported.
  out.resize(len);
  return out;
}

}  // namespace orv_lc::rsa_ossl
