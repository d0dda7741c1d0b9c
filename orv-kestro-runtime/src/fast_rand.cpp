#include "orv_kestro_runtime/fast_rand.hpp"

#include <cstdint>
#include <random>

namespace orv_kestro_runtime::fast_rand {
namespace {

// xoshiro256+ : plenty for jitter, one multiply-free step per draw.
struct Xoshiro {
    std::uint64_t s[4];
    Xoshiro() {
        std::random_device rd;
        std::uint64_t seed = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        for (auto& word : s) {  // splitmix64 spreads the seed over the state
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t next() {
        const std::uint64_t result = s[0] + s[3];
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
};

Xoshiro& thread_generator() noexcept {
    thread_local Xoshiro generator;
    return generator;
}

}  // namespace

double next_fraction() noexcept {
    // The top 53 bits make an exact double in [0, 1).
    return static_cast<double>(thread_generator().next() >> 11) * 0x1.0p-53;
}

std::uint64_t next_u64() noexcept { return thread_generator().next(); }

}  // namespace orv_kestro_runtime::fast_rand
