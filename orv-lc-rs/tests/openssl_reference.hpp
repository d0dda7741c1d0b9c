// OpenSSL's own algorithms as the tests' independent reference: the default provider in a library
// context of its own (the process's default context holds only "null" once ours is built), and
// self-signed certificates made there for in-process TLS endpoints.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace orv_lc_rs::testing {

inline OSSL_LIB_CTX* reference_context() {
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        return c;
    }();
    return ctx;
}

struct KeyAndCertificate {
    EVP_PKEY* key;
    X509* certificate;
};

// A self-signed certificate for "localhost" over the key, signed with SHA-256.
inline X509* self_signed(EVP_PKEY* key) {
    X509* cert = X509_new_ex(reference_context(), nullptr);
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit_ex(md, nullptr, "SHA256", reference_context(), nullptr, key, nullptr);
    X509_sign_ctx(cert, md);
    EVP_MD_CTX_free(md);
    return cert;
}

inline const KeyAndCertificate& ecdsa_identity() {
    static KeyAndCertificate identity = [] {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(reference_context(), nullptr, "EC", "P-256");
        return KeyAndCertificate{key, self_signed(key)};
    }();
    return identity;
}

inline const KeyAndCertificate& rsa_identity() {
    static KeyAndCertificate identity = [] {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(reference_context(), nullptr, "RSA", static_cast<size_t>(2048));
        return KeyAndCertificate{key, self_signed(key)};
    }();
    return identity;
}

}  // namespace orv_lc_rs::testing
