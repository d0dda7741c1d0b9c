// The provider's random source and key provider, one stateless object: random bytes from ORV-LC's
// generator through `fill_random`, private keys through `load_private_key` (sign.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/tls_provider/error.hpp"

namespace orv_lc_rs::tls_provider {

struct PrivateKeyDer;
class SigningKey;

struct OrvLcRs {
    /// Fills the whole buffer; a generator failure is the failed-to-get-random-bytes error.
    std::expected<void, TlsError> fill(std::span<uint8_t> out) const;
    /// The key provider's loader: exactly `load_private_key` of sign.hpp, whose header callers
    /// include.
    std::expected<std::shared_ptr<SigningKey>, TlsError> load_private_key(PrivateKeyDer key) const;
    bool fips() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("OrvLcRs"); }
};

inline constexpr OrvLcRs kRandomSource{};

}  // namespace orv_lc_rs::tls_provider
