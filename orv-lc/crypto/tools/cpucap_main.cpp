// Prints this process's CPU capability words (after any OPENSSL_ia32cap override), in the form the
// override reads back, then one word per line.
#include <cstdio>

#include "internal/base.hpp"

int main() {
  using orv_lc::cpu_word;
  std::printf("OPENSSL_ia32cap=0x%08x%08x:0x%08x%08x\n", cpu_word(1), cpu_word(0), cpu_word(3),
              cpu_word(2));
  for (int i = 0; i < 4; ++i) std::printf("word %d: 0x%08x\n", i, cpu_word(i));
  return 0;
}
