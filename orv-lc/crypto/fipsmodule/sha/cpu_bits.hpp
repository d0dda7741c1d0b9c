// The capability bits the digest kernel choice tests (word, bit as the capability words hold them).
#pragma once

#include "internal/base.hpp"

namespace orv_lc {

inline bool cap_bit(int word, int bit) { return (cpu_word(word) >> bit) & 1u; }
inline bool cap_intel() { return cap_bit(0, 30); }
inline bool cap_ssse3() { return cap_bit(1, 9); }
inline bool cap_avx() { return cap_bit(1, 28); }
inline bool cap_bmi1() { return cap_bit(2, 3); }
inline bool cap_avx2() { return cap_bit(2, 5); }
inline bool cap_bmi2() { return cap_bit(2, 8); }
inline bool cap_shani() { return cap_bit(2, 29); }

}  // namespace orv_lc
