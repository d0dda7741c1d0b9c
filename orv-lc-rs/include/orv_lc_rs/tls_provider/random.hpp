// The provider's random source: draws from ORV-LC's generator through `fill_random`.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/tls_provider/error.hpp"

namespace orv_lc_rs::tls_provider {

struct OrvLcRs {
    /// Fills the whole buffer; a generator failure is the failed-to-get-random-bytes error.
    std::expected<void, TlsError> fill(std::span<uint8_t> out) const;
    bool fips() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("OrvLcRs"); }
};

inline constexpr OrvLcRs kRandomSource{};

}  // namespace orv_lc_rs::tls_provider
