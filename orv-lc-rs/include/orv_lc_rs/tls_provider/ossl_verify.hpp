// The certificate rule libssl's path validation runs with in our library context: a certificate is
// admitted only when the AlgorithmIdentifier pair (its issuer's key, its own signature) is one of
// the provider's algorithm records, compared as DER bytes. No OpenSSL header is included here.
#pragma once

struct x509_st;            // OpenSSL's X509
struct x509_store_ctx_st;  // X509_STORE_CTX

namespace orv_lc_rs::tls_provider::ossl {

/// A verify callback (SSL_CTX_set_verify, X509_STORE_CTX_set_verify_cb). A failure reported by
/// libcrypto stays a failure. A certificate whose pair is not a record fails with
/// X509_V_ERR_CERT_SIGNATURE_FAILURE. A self-signed anchor's own signature is not looked at.
int certificate_verify_callback(int preverify_ok, x509_store_ctx_st* ctx);

/// True when the pair (issuer's public-key AlgorithmIdentifier, certificate's signature
/// AlgorithmIdentifier) equals the identifiers of one of the provider's algorithm records.
bool certificate_signature_is_record(const x509_st* certificate, const x509_st* issuer);

}  // namespace orv_lc_rs::tls_provider::ossl
