// DER pieces for the certificate tests, and the BER forms libssl also reads (long-form lengths
// where the short form fits, indefinite lengths), written byte by byte so that a test says exactly
// which encoding it means.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orv_kestro_http_client::test::der {

inline std::string length(std::size_t n) {
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    std::string digits;
    for (; n != 0; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xff));
    return static_cast<char>(0x80 | digits.size()) + digits;
}

inline std::string tlv(unsigned char tag, std::string_view contents) {
    return static_cast<char>(tag) + length(contents.size()) + std::string(contents);
}

/// The length in five bytes (0x84 and four): BER, not DER, for any element of less than 16 MiB.
inline std::string tlv_long(unsigned char tag, std::string_view contents) {
    const std::size_t n = contents.size();
    return std::string{
               static_cast<char>(tag), '\x84', '\0', static_cast<char>(n >> 16), static_cast<char>(n >> 8),
               static_cast<char>(n)} +
           std::string(contents);
}

/// An indefinite length, closed by the end-of-contents octets.
inline std::string tlv_indefinite(unsigned char tag, std::string_view contents) {
    return std::string{static_cast<char>(tag), '\x80'} + std::string(contents) + std::string(2, '\0');
}

inline std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (const auto part : parts) out += part;
    return out;
}

inline std::string seq(std::initializer_list<std::string_view> parts) { return tlv(0x30, cat(parts)); }

// Names: attributes, RDNs of them in the order given (a SET written out of order is not DER), and
// Names of RDNs.
inline const std::string kCommonName("\x55\x04\x03", 3);
inline const std::string kOrganization("\x55\x04\x0a", 3);
inline constexpr unsigned char kUtf8 = 0x0c, kPrintable = 0x13, kT61 = 0x14, kIa5 = 0x16, kVisible = 0x1a,
                               kUniversal = 0x1c, kBmp = 0x1e, kNumeric = 0x12;

inline std::string attribute(const std::string& oid, unsigned char tag, std::string_view value) {
    return seq({tlv(0x06, oid), tlv(tag, value)});
}
inline std::string rdn(std::initializer_list<std::string_view> attributes) {
    return tlv(0x31, cat(attributes));
}
inline std::string name(std::initializer_list<std::string_view> rdns) { return tlv(0x30, cat(rdns)); }
/// A Name of one RDN holding a common name.
inline std::string cn(unsigned char tag, std::string_view value) {
    return name({rdn({attribute(kCommonName, tag, value)})});
}

}  // namespace orv_kestro_http_client::test::der
