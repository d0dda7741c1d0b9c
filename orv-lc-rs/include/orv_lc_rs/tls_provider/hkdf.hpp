// Key derivation for the TLS client: the HKDF object of each TLS 1.3 suite (the RFC 8446 key
// schedule drives it) and the TLS 1.2 PRF object of each TLS 1.2 suite.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "orv_lc_rs/digest.hpp"
#include "orv_lc_rs/hkdf.hpp"
#include "orv_lc_rs/hmac.hpp"
#include "orv_lc_rs/tls_provider/kx.hpp"

namespace orv_lc_rs::tls_provider {

/// The TLS client's output-length error: an expansion asked for more than 255 blocks.
struct OutputLengthError {
    bool operator==(const OutputLengthError&) const = default;
};

/// A block of at most 64 bytes (an expanded key block or an HMAC tag).
struct OkmBlock {
    std::array<uint8_t, digest::kMaxOutputLen> value{};
    std::size_t len = 0;

    std::span<const uint8_t> as_bytes() const { return {value.data(), len}; }
};

/// What an extraction yields: a pseudorandom key the key schedule may expand any number of times.
class TlsHkdfExpander {
public:
    TlsHkdfExpander(hkdf::Prk prk, const digest::DigestAlgorithm& algorithm)
        : prk_(std::move(prk)), algorithm_(&algorithm) {}

    /// Fills `out` with HKDF-Expand over the joined info pieces (for Expand-Label, the pieces of
    /// the HkdfLabel structure).
    std::expected<void, OutputLengthError> expand_into(hkdf::InfoPieces info, std::span<uint8_t> out) const;
    /// Exactly one digest output of expansion.
    OkmBlock expand_full(hkdf::InfoPieces info) const;
    std::size_t output_length() const { return algorithm_->output_len; }

private:
    hkdf::Prk prk_;
    const digest::DigestAlgorithm* algorithm_;
};

struct TlsHkdf {
    const digest::DigestAlgorithm* hkdf_algorithm;
    const digest::DigestAlgorithm* hmac_algorithm;

    /// HKDF-Extract(salt, hash-length zero bytes); an absent salt is hash-length zero bytes.
    std::unique_ptr<TlsHkdfExpander> extract_zero_secret(std::optional<std::span<const uint8_t>> salt) const;
    /// HKDF-Extract(salt, secret); an absent salt is hash-length zero bytes.
    std::unique_ptr<TlsHkdfExpander> extract_secret(std::optional<std::span<const uint8_t>> salt,
                                                    std::span<const uint8_t> secret) const;
    /// Completes the exchange for TLS 1.3 and extracts from its shared secret; the exchange's error
    /// comes back unchanged.
    std::expected<std::unique_ptr<TlsHkdfExpander>, TlsError> extract_kx_secret(
        std::optional<std::span<const uint8_t>> salt, std::unique_ptr<EphemeralKeyExchange> kx,
        std::span<const uint8_t> peer_share) const;
    /// An expander straight from a pseudorandom key of at most 64 bytes.
    std::unique_ptr<TlsHkdfExpander> expander_from_prk(std::span<const uint8_t> prk) const;
    /// HMAC of the message under a key of at most 64 bytes.
    OkmBlock sign_hmac(std::span<const uint8_t> key, std::span<const uint8_t> message) const;
    bool is_validated() const;
};

extern const TlsHkdf TLS13_HKDF_SHA256;
extern const TlsHkdf TLS13_HKDF_SHA384;

struct TlsPrf {
    digest::DigestAlgorithmId id;

    /// Completes the exchange for TLS 1.2 and fills the 48 bytes with PRF(shared secret, label,
    /// seed); on a failing exchange the output is untouched and its error comes back unchanged.
    std::expected<void, TlsError> derive_from_kx(std::span<uint8_t, 48> out,
                                                 std::unique_ptr<EphemeralKeyExchange> kx,
                                                 std::span<const uint8_t> peer_share,
                                                 std::span<const uint8_t> label,
                                                 std::span<const uint8_t> seed) const;
    /// Fills `out` with PRF(secret, label, seed). An empty secret or output is a broken invariant.
    void derive_from_secret(std::span<uint8_t> out, std::span<const uint8_t> secret,
                            std::span<const uint8_t> label, std::span<const uint8_t> seed) const;
    bool is_validated() const;
};

extern const TlsPrf TLS12_PRF_SHA256;
extern const TlsPrf TLS12_PRF_SHA384;

}  // namespace orv_lc_rs::tls_provider
