// OpenSSL as an independent reference for the differential tests, behind byte-only calls (its
// headers cannot share a translation unit with ours). Keys are PKCS #8 DER; digests are SHA-256.
#pragma once

#include <cstdint>
#include <vector>

namespace orv_lc::rsa_ossl {

using Bytes = std::vector<uint8_t>;

// EVP_PKEY_check of the key.
bool check_private_key(const Bytes& pkcs8);
// An empty result on failure. salt: OpenSSL's salt-length codes (-1 digest, -2 maximum/recover).
Bytes sign(const Bytes& pkcs8, bool pss, int salt, const Bytes& msg);
bool verify(const Bytes& pkcs8, bool pss, int salt, const Bytes& sig, const Bytes& msg);
Bytes oaep_encrypt(const Bytes& pkcs8, const Bytes& label, const Bytes& msg);
Bytes oaep_decrypt(const Bytes& pkcs8, const Bytes& label, const Bytes& ct);

}  // namespace orv_lc::rsa_ossl
