// The constant tables of the AVX2 ML-KEM routines, computed at compile time from their rules.
#include "fipsmodule/mlkem/avx2/internal.hpp"

namespace orv_lc {

namespace {

constexpr int32_t kAvx2TablesQ = 3329;

constexpr unsigned avx2_tables_bitrev7(unsigned i) {
  unsigned r = 0;
  for (unsigned b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// 17^BitRev7(i) 2^16 mod q, as the representative in [-1664, 1664].
constexpr int16_t avx2_tables_zeta(unsigned i) {
  uint32_t r = 1;
  for (unsigned e = 0; e < avx2_tables_bitrev7(i); e++) r = r * 17 % kAvx2TablesQ;
  r = r * 65536u % kAvx2TablesQ;
  int32_t v = static_cast<int32_t>(r);
  return static_cast<int16_t>(v > kAvx2TablesQ / 2 ? v - kAvx2TablesQ : v);
}

// c (-3327) mod 2^16 as a signed value: the low product stored beside a constant.
constexpr int16_t avx2_tables_low(int32_t c) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(c * -3327) & 0xffffu));
}

struct MlkemAvx2Constants {
  int16_t v[768];
  constexpr MlkemAvx2Constants() : v() {
    auto fill = [&](size_t at, int32_t value) {
      for (size_t l = 0; l < 16; l++) v[at + l] = static_cast<int16_t>(value);
    };
    fill(kMlkemAvx2Modulus, kAvx2TablesQ);
    fill(kMlkemAvx2Qinv, -3327);
    fill(kMlkemAvx2Barrett, 20159);
    fill(kMlkemAvx2InvScaleLow, avx2_tables_low(1441));
    fill(kMlkemAvx2InvScale, 1441);
    fill(kMlkemAvx2MontLow, avx2_tables_low(1353));
    fill(kMlkemAvx2Mont, 1353);
    fill(kMlkemAvx2Mask12, 4095);
    // Bytes 14, 15, 12, 13, ..., 0, 1 in each 128-bit half, two to an entry.
    for (size_t half = 0; half < 2; half++) {
      for (size_t e = 0; e < 8; e++) {
        v[kMlkemAvx2LaneReverse + 8 * half + e] =
            static_cast<int16_t>((14 - 2 * e) | ((15 - 2 * e) << 8));
      }
    }
    // Eight 32-bit indices 7 down to 0.
    for (size_t e = 0; e < 8; e++) {
      v[kMlkemAvx2Reverse32 + 2 * e] = static_cast<int16_t>(7 - e);
      v[kMlkemAvx2Reverse32 + 2 * e + 1] = 0;
    }
    // Header: four low products of zeta_1, four zeta_1, eight zeros.
    for (size_t l = 0; l < 4; l++) {
      v[kMlkemAvx2TransformZetas + l] = avx2_tables_low(avx2_tables_zeta(1));
      v[kMlkemAvx2TransformZetas + 4 + l] = avx2_tables_zeta(1);
    }
    // Per half: layers 64, 32, 16, 8, 4 and the two vectors of layer 2, each as a low-product
    // vector then its value vector, in the lane layout the forward transform has at that layer.
    for (unsigned h = 0; h < 2; h++) {
      size_t base = kMlkemAvx2TransformZetas + 16 + 224 * h;
      for (unsigned layer = 0; layer < 7; layer++) {
        for (unsigned l = 0; l < 16; l++) {
          unsigned index = 0;
          switch (layer) {
            case 0:
              index = 2 + h;
              break;
            case 1:
              index = 4 + 2 * h + l / 8;
              break;
            case 2:
              index = 8 + 4 * h + l / 4;
              break;
            case 3:
              index = 16 + 8 * h + l / 2;
              break;
            case 4:
              index = 32 + 16 * h + l;
              break;
            case 5:
              index = 64 + 32 * h + 2 * l;
              break;
            default:
              index = 65 + 32 * h + 2 * l;
              break;
          }
          v[base + 32 * layer + l] = avx2_tables_low(avx2_tables_zeta(index));
          v[base + 32 * layer + 16 + l] = avx2_tables_zeta(index);
        }
      }
    }
    fill(kMlkemAvx2Unused32, 32);
    for (unsigned l = 0; l < 16; l++) {
      const unsigned pair[4] = {64 + 2 * l, 65 + 2 * l, 96 + 2 * l, 97 + 2 * l};
      for (unsigned m = 0; m < 4; m++) {
        v[kMlkemAvx2PairZetas + 16 * m + l] = avx2_tables_zeta(pair[m]);
        v[kMlkemAvx2PairZetasLow + 16 * m + l] = avx2_tables_low(avx2_tables_zeta(pair[m]));
      }
    }
  }
};

alignas(32) constexpr MlkemAvx2Constants kMlkemAvx2ConstantsValue;
static_assert(avx2_tables_zeta(1) == -758 && avx2_tables_zeta(64) == -1103);
static_assert(avx2_tables_low(1441) == -10079 && avx2_tables_low(1353) == 20553);
static_assert(avx2_tables_low(-758) == 31498 && avx2_tables_low(avx2_tables_zeta(2)) == 14745);

struct MlkemRejectShuffle {
  uint8_t v[256][16];
  constexpr MlkemRejectShuffle() : v() {
    for (unsigned m = 0; m < 256; m++) {
      unsigned n = 0;
      for (unsigned i = 0; i < 8; i++) {
        if ((m >> i) & 1) {
          v[m][n++] = static_cast<uint8_t>(2 * i);
          v[m][n++] = static_cast<uint8_t>(2 * i + 1);
        }
      }
      while (n < 16) v[m][n++] = 0xff;
    }
  }
};

alignas(32) constexpr MlkemRejectShuffle kMlkemRejectShuffleValue;

}  // namespace

const int16_t (&mlkem_avx2_constants)[768] = kMlkemAvx2ConstantsValue.v;
const uint8_t (&mlkem_reject_shuffle_table)[256][16] = kMlkemRejectShuffleValue.v;

}  // namespace orv_lc
