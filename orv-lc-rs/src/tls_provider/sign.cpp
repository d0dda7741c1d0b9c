#include "orv_lc_rs/tls_provider/sign.hpp"

namespace orv_lc_rs::tls_provider {

std::vector<uint8_t> der_wrap(uint8_t tag, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const std::size_t len = a.size() + b.size();
    std::vector<uint8_t> out;
    out.reserve(len + 10);
    out.push_back(tag);
    if (len <= 127) {
        out.push_back(static_cast<uint8_t>(len));
    } else {
        uint8_t n = 0;
        for (std::size_t rest = len; rest != 0; rest >>= 8) ++n;
        out.push_back(static_cast<uint8_t>(0x80 + n));
        for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
    }
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

std::vector<uint8_t> spki_from_public_key(std::span<const uint8_t> algorithm_identifier_body,
                                          std::span<const uint8_t> public_key) {
    const uint8_t no_unused_bits[] = {0x00};
    std::vector<uint8_t> algorithm = der_wrap(0x30, algorithm_identifier_body);
    std::vector<uint8_t> bits = der_wrap(0x03, no_unused_bits, public_key);
    algorithm.insert(algorithm.end(), bits.begin(), bits.end());
    return der_wrap(0x30, algorithm);
}

}  // namespace orv_lc_rs::tls_provider
