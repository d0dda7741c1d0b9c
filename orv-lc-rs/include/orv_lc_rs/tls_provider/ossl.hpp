// The library context through which OpenSSL's libssl runs all its cryptography on this package.
// No OpenSSL header is included here: callers that use the context include them themselves.
#pragma once

struct ossl_lib_ctx_st;  // OpenSSL's OSSL_LIB_CTX

namespace orv_lc_rs::tls_provider::ossl {

/// The name our provider is registered under, and its property ("provider=orv-lc-rs").
inline constexpr const char* kProviderName = "orv-lc-rs";
/// The random generator's algorithm name, installed as the context's DRBG and seed source.
inline constexpr const char* kRandName = "ORV-LC-RAND";

/// A library context of our own holding OpenSSL's "base" provider and ours, with our random
/// generator installed. Built once per process; the same step loads "null" into OpenSSL's default
/// context, so that nothing falls back to OpenSSL's own algorithms. Never released.
ossl_lib_ctx_st* tls_library_context();

}  // namespace orv_lc_rs::tls_provider::ossl
