// HKDF (RFC 5869) over ORV-LC: salts, pseudorandom keys and expansion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "orv_lc_rs/digest.hpp"
#include "orv_lc_rs/error.hpp"

namespace orv_lc_rs::hkdf {

/// A heap copy of secret bytes, overwritten with zeros when released.
class SecretBytes {
public:
    explicit SecretBytes(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    ~SecretBytes();
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

/// The info of one expansion as the pieces that are joined in order.
using InfoPieces = std::span<const std::span<const uint8_t>>;

inline constexpr std::size_t kMaxPrkLen = 64;
inline constexpr std::size_t kInlineInfoLen = 80;

class Prk;

/// An HKDF salt: the digest HKDF runs over and a shared, immutable copy of the salt.
class HkdfSalt {
public:
    HkdfSalt(const digest::DigestAlgorithm& algorithm, std::span<const uint8_t> salt);
    /// A pseudorandom key holding a copy of the secret and a share of the salt; nothing is computed
    /// until it is expanded.
    Prk extract(std::span<const uint8_t> secret) const;

private:
    const digest::DigestAlgorithm* algorithm_;
    std::shared_ptr<const SecretBytes> salt_;
};

/// An HKDF pseudorandom key, either the extract inputs (every expansion runs extract and expand
/// inside the C library) or the key bytes themselves.
class Prk {
public:
    /// The direct form; more than 64 bytes is fatal ("Prk length limit exceeded.").
    static Prk from_bytes(const digest::DigestAlgorithm& algorithm, std::span<const uint8_t> key);

    ~Prk();
    Prk(Prk&& other) noexcept;
    Prk& operator=(Prk&&) = delete;
    Prk(const Prk&) = delete;
    Prk& operator=(const Prk&) = delete;

    /// Fills `out` with `len` bytes of HKDF output over the joined info pieces; `Unspecified` when
    /// `out` is not `len` bytes long or the C library fails (more than 255 blocks).
    std::expected<void, Unspecified> expand(InfoPieces info, std::size_t len, std::span<uint8_t> out) const;

    const digest::DigestAlgorithm& algorithm() const { return *algorithm_; }

private:
    friend class HkdfSalt;
    Prk(const digest::DigestAlgorithm& algorithm, std::shared_ptr<const SecretBytes> secret,
        std::shared_ptr<const SecretBytes> salt)
        : algorithm_(&algorithm), secret_(std::move(secret)), salt_(std::move(salt)) {}
    explicit Prk(const digest::DigestAlgorithm& algorithm) : algorithm_(&algorithm) {}

    const digest::DigestAlgorithm* algorithm_;
    // Extract-and-expand form (both set).
    std::shared_ptr<const SecretBytes> secret_;
    std::shared_ptr<const SecretBytes> salt_;
    // Direct form.
    std::array<uint8_t, kMaxPrkLen> key_{};
    std::size_t key_len_ = 0;
};

}  // namespace orv_lc_rs::hkdf
