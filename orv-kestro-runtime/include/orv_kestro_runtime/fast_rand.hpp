// A small, fast, non-cryptographic random source per thread, for back-off and cache jitter. Not for
// anything secret.
#pragma once

#include <cstdint>
#include <functional>

namespace orv_kestro_runtime::fast_rand {

/// A uniform fraction in [0, 1) from the calling thread's generator (seeded once per thread).
double next_fraction() noexcept;

/// A 64-bit output of the calling thread's generator.
std::uint64_t next_u64() noexcept;

/// A small generator with one 64-bit state (wyrand), for holders that keep their own sequence.
class Rng {
public:
    explicit constexpr Rng(std::uint64_t state) noexcept : state_(state) {}
    /// A generator whose state is drawn from the calling thread's generator.
    static Rng from_thread() noexcept { return Rng(fast_rand::next_u64()); }
    std::uint64_t next_u64() noexcept {
        state_ += 0xa0761d6478bd642fULL;
        const unsigned __int128 t = static_cast<unsigned __int128>(state_) * (state_ ^ 0xe7037ed1a0b428dbULL);
        return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
    }

private:
    std::uint64_t state_;
};

/// Where jitter comes from: a function returning fractions in [0, 1). Tests substitute their own.
using FractionSource = std::function<double()>;

}  // namespace orv_kestro_runtime::fast_rand
