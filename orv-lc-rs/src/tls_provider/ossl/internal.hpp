// Shared pieces of the OpenSSL provider bridge: the algorithm tables each operation serves, name
// lookups and parameter helpers. Only the bridge's own sources include this header.
#pragma once

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "orv_kestro_types/c_callback.hpp"
#include "orv_lc_rs/digest.hpp"
#include "orv_lc_rs/tls_provider/sign.hpp"

namespace orv_lc_rs::tls_provider::ossl {

// Every function of a dispatch table is entered through c_callback: what it throws (memory that
// runs out) ends at its frame, and the call returns the provider interface's failure value (zero,
// or null; a function without a result just returns). ORV_DISPATCH_FN(fn) is that entry as the
// table's void (*)(); a macro, so that the entry stays a constant the tables are initialised with
// before anything runs (behind a function call they would be initialised at run time).
using orv_kestro_types::c_callback;
#define ORV_DISPATCH_FN(...) reinterpret_cast<void (*)()>(::orv_kestro_types::c_callback<__VA_ARGS__>)

// The property every algorithm of ours carries.
inline constexpr const char* kProperties = "provider=orv-lc-rs";

// Algorithm tables, one per operation; provider_query_operation hands them to libcrypto. A new
// operation adds a table here and a case in provider.cpp.
const OSSL_ALGORITHM* digest_algorithms();
const OSSL_ALGORITHM* mac_algorithms();
const OSSL_ALGORITHM* kdf_algorithms();
const OSSL_ALGORITHM* cipher_algorithms();
const OSSL_ALGORITHM* rand_algorithms();
const OSSL_ALGORITHM* keymgmt_algorithms();
const OSSL_ALGORITHM* keyexch_algorithms();
const OSSL_ALGORITHM* kem_algorithms();

// KEYMGMT "X25519MLKEM768" (kem.cpp), listed with the other key managers.
extern const OSSL_DISPATCH kHybridKeymgmt[];

// The curve id and encoded public point of a key of the "EC" KEYMGMT; false for a key without them.
bool ec_public_point(const void* keydata, int& curve_id, std::span<const uint8_t>& point);

// The signing key imported into a key of the "EC" KEYMGMT, or null.
const SigningKey* ec_signing_key(const void* keydata);
// A signing key from an imported EC private scalar (a BIGNUM parameter) on the curve with the
// public point, loaded through the key provider; null when it does not load.
std::shared_ptr<SigningKey> ec_signing_key_from(const OSSL_PARAM& private_scalar, int curve_id,
                                                std::span<const uint8_t> point);

// SIGNATURE, and the "RSA" and "ED25519" KEYMGMTs it works with.
const OSSL_ALGORITHM* signature_algorithms();
const OSSL_ALGORITHM* signature_keymgmt_algorithms();

// KEYMGMT "HMAC" (raw keys) and SIGNATURE "HMAC" (the MAC as a signature), in mac.cpp.
const OSSL_ALGORITHM* mac_keymgmt_algorithms();
const OSSL_ALGORITHM* mac_signature_algorithms();

// The TLS-GROUP capability: one call of `cb` per group, in the provider record's order.
int kx_group_capabilities(OSSL_CALLBACK* cb, void* arg);

// SHA-1, for libcrypto's certificate code (fingerprints) only.
extern const digest::DigestAlgorithm kSha1;

// A digest of ours by any of the names libcrypto may use for it (case-insensitive), or null.
const digest::DigestAlgorithm* digest_by_name(std::string_view name);

// Bytes that held secrets: wiped when replaced or released.
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer() { clear(); }
    SecretBuffer(const SecretBuffer& other) : bytes_(other.bytes_), set_(other.set_) {}
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    void assign(std::span<const uint8_t> bytes);
    void append(std::span<const uint8_t> bytes);
    void clear();
    bool is_set() const { return set_; }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    bool set_ = false;
};

// The bytes of an octet-string parameter (empty for a null pointer with size 0); false when the
// parameter is of another type.
bool octets_of(const OSSL_PARAM& param, std::span<const uint8_t>& out);
// The text of a UTF-8 string parameter.
bool text_of(const OSSL_PARAM& param, std::string_view& out);

}  // namespace orv_lc_rs::tls_provider::ossl
