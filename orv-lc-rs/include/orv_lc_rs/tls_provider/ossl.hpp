// The library context through which OpenSSL's libssl runs all its cryptography on this package.
// No OpenSSL header is included here: callers that use the context include them themselves.
#pragma once

#include <expected>

#include "orv_lc_rs/tls_provider/error.hpp"

struct ossl_lib_ctx_st;      // OpenSSL's OSSL_LIB_CTX
struct ossl_core_handle_st;  // OSSL_CORE_HANDLE
struct ossl_dispatch_st;     // OSSL_DISPATCH
struct ssl_ctx_st;           // SSL_CTX

namespace orv_lc_rs::tls_provider {
struct TlsProviderRecord;
}

namespace orv_lc_rs::tls_provider::ossl {

/// The name our provider is registered under, and its property ("provider=orv-lc-rs").
inline constexpr const char* kProviderName = "orv-lc-rs";
/// The random generator's algorithm name, installed as the context's DRBG and seed source.
inline constexpr const char* kRandName = "ORV-LC-RAND";

/// A library context of our own holding OpenSSL's "base" provider and ours, with our random
/// generator installed. Built once per process; the same step loads "null" into OpenSSL's default
/// context, so that nothing falls back to OpenSSL's own algorithms. Never released. A set-up that
/// libcrypto cannot complete (memory it could not get: every step's inputs are constants it takes)
/// throws std::bad_alloc, and the next call tries again.
ossl_lib_ctx_st* tls_library_context();

/// The provider's entry (an OSSL_provider_init_fn), for registering it with OSSL_PROVIDER_add_builtin
/// in another library context, for instance beside OpenSSL's default provider in a test.
int provider_init(const ossl_core_handle_st* handle, const ossl_dispatch_st* in, const ossl_dispatch_st** out,
                  void** provctx);

enum class SslRole { Client, Server };

/// A libssl context in `tls_library_context()` that offers exactly the record: its TLS 1.3 suites,
/// its TLS 1.2 suites as the cipher list, its groups and the signature schemes, each in the
/// record's order; TLS 1.2 at least and no renegotiation. A client verifies the server's chain
/// (the caller adds trust anchors and the name to check). The server role (for tests and
/// benchmarks) seals no session tickets (TLS 1.3 tickets name sessions of its own cache) and signs
/// only with the schemes its loaded keys produce. The caller owns the context (SSL_CTX_free). A
/// record entry libssl has no name for, or a record that leaves a list empty, is a general error,
/// decided from the record alone; libssl takes every name the record can give it, so a context or
/// list that libssl refuses (memory it could not get, whatever its error queue says) throws
/// std::bad_alloc.
std::expected<ssl_ctx_st*, TlsError> ssl_ctx_for(const TlsProviderRecord& record, SslRole role);

}  // namespace orv_lc_rs::tls_provider::ossl
