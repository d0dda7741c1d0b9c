// Helpers shared by the digest tests.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orv_lc/digest.h"
#include "vectors.hpp"

namespace orv_lc::test {

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Whole-message digest through a digest context, fed in one update.
std::vector<uint8_t> digest_of(const EVP_MD* md, const std::vector<uint8_t>& msg);

// Whether this processor (CPUID itself, not the library's possibly overridden capability words)
// can run the named SHA kernel ("nohw", "ssse3", "avx", "avx2", "shani").
bool cpu_can_run(const std::string& kernel);

// Random bytes from a fixed-seed generator.
std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t len);

// Splits `len` into pieces at random points (some empty), for feeding updates.
std::vector<size_t> random_split(std::mt19937_64& rng, size_t len);

}  // namespace orv_lc::test
