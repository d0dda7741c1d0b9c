// Library status and randomness: the validated-mode query, random fill, the crypto interface's
// random source and the wipe every secret buffer goes through before release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/error.hpp"

namespace orv_lc_rs {

inline constexpr std::string_view kFipsModeNotEnabled = "FIPS mode not enabled!";

/// Success when the C library runs as a validated module; otherwise "FIPS mode not enabled!".
/// ORV-LC has no validated build, so the answer is always the error.
std::expected<void, std::string_view> validated_mode_status();

/// True exactly when `validated_mode_status` succeeds.
inline bool is_validated() { return validated_mode_status().has_value(); }

/// Fills the whole span from ORV-LC's random generator.
std::expected<void, Unspecified> fill_random(std::span<uint8_t> out);

/// The crypto interface's random source; it has no state.
struct SystemRandom {
    std::expected<void, Unspecified> fill(std::span<uint8_t> out) const { return fill_random(out); }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("SystemRandom").field(std::monostate{}).finish();
    }
};

/// Overwrites the bytes with zeros; never removed by the optimiser.
void wipe_bytes(void* data, std::size_t size) noexcept;
inline void wipe_bytes(std::span<uint8_t> bytes) noexcept { wipe_bytes(bytes.data(), bytes.size()); }

}  // namespace orv_lc_rs
