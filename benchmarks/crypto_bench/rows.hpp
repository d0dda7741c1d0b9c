// How an area's file adds its rows to crypto_bench: it defines a function that registers its
// benchmarks and names one AreaRows object after itself (kDigestRows, kBnRows, ...), so that every
// *_bench.cpp can share one compilation unit with the others.
#pragma once

namespace crypto_bench {

struct AreaRows {
    explicit AreaRows(void (*register_rows)()) { register_rows(); }
};

}  // namespace crypto_bench
