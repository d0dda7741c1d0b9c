// OpenSSL's own primality check, as an independent reference for generated primes (test only; kept
// in its own unit so that OpenSSL's names stay apart from the library's).
#include <openssl/bn.h>

#include <cstdint>
#include <vector>

namespace orv_lc::bn_test {

int openssl_check_prime(const std::vector<uint8_t>& big_endian) {
  ::BIGNUM* n = ::BN_bin2bn(big_endian.data(), static_cast<int>(big_endian.size()), nullptr);
  ::BN_CTX* ctx = ::BN_CTX_new();
  const int r = n != nullptr && ctx != nullptr ? ::BN_check_prime(n, ctx, nullptr) : -1;
  ::BN_CTX_free(ctx);
  ::BN_free(n);
  return r;
}

}  // namespace orv_lc::bn_test
