// A small, fast, non-cryptographic random source per thread, for back-off and cache jitter. Not for
// anything secret.
#pragma once

#include <functional>

namespace orv_kestro_runtime::fast_rand {

/// A uniform fraction in [0, 1) from the calling thread's generator (seeded once per thread).
double next_fraction() noexcept;

/// Where jitter comes from: a function returning fractions in [0, 1). Tests substitute their own.
using FractionSource = std::function<double()>;

}  // namespace orv_kestro_runtime::fast_rand
