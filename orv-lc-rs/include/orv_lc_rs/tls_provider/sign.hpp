// Private-key loading and signing keys of the TLS provider, and the small DER writer their public
// keys are built with.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orv_lc_rs::tls_provider {

/// One DER element: `tag`, the definite length of `a` followed by `b`, then `a`, then `b`.
std::vector<uint8_t> der_wrap(uint8_t tag, std::span<const uint8_t> a, std::span<const uint8_t> b = {});

/// A SubjectPublicKeyInfo from the AlgorithmIdentifier contents and the key bytes.
std::vector<uint8_t> spki_from_public_key(std::span<const uint8_t> algorithm_identifier_body,
                                          std::span<const uint8_t> public_key);

}  // namespace orv_lc_rs::tls_provider
