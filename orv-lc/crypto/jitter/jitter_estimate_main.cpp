// Prints the SP 800-90B §6.3.1 most-common-value min-entropy estimate of the jitter collector's raw
// samples (100,000 by default, or the count given), beside the credit the collector takes. Exits 1
// when the estimate is below the credit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "jitter/jitter.hpp"

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  if (n < 2) return 2;
  std::vector<uint64_t> samples(n);
  orv_lc::jitter_raw_samples(samples.data(), n);
  std::sort(samples.begin(), samples.end());
  size_t most = 0;
  for (size_t i = 0; i < n;) {
    size_t j = i;
    while (j < n && samples[j] == samples[i]) ++j;
    most = std::max(most, j - i);
    i = j;
  }
  const double p = static_cast<double>(most) / static_cast<double>(n);
  const double pu =
      std::min(1.0, p + 2.576 * std::sqrt(p * (1.0 - p) / static_cast<double>(n - 1)));
  const double h = -std::log2(pu);
  std::printf(
      "samples: %zu\nmost-common-value estimate: %.3f bits/sample\ncredit: %.3f bits/sample\n", n,
      h, orv_lc::kJitterCreditPerSample);
  return h >= orv_lc::kJitterCreditPerSample ? 0 : 1;
}
