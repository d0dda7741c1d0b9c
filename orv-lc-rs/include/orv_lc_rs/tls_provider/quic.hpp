// QUIC packet and header protection keys of the TLS 1.3 suites (RFC 9001 section 5).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "orv_lc/aes.h"
#include "orv_lc_rs/aead.hpp"
#include "orv_lc_rs/tls_provider/error.hpp"
#include "orv_lc_rs/tls_provider/record.hpp"

namespace orv_lc_rs::tls_provider {

inline constexpr std::size_t kQuicSampleLen = 16;

/// A header-protection cipher: AES-128, AES-256 or ChaCha20.
struct QuicHeaderAlgorithm {
    enum class Cipher : uint8_t { Aes128, Aes256, ChaCha20 };
    Cipher cipher;
    std::size_t key_len;
};

extern const QuicHeaderAlgorithm QUIC_HEADER_AES_128;
extern const QuicHeaderAlgorithm QUIC_HEADER_AES_256;
extern const QuicHeaderAlgorithm QUIC_HEADER_CHACHA20;

class QuicHeaderKey {
public:
    QuicHeaderKey(const QuicHeaderAlgorithm& algorithm, std::span<const uint8_t> key);
    ~QuicHeaderKey();
    QuicHeaderKey(QuicHeaderKey&& other) noexcept;
    QuicHeaderKey(const QuicHeaderKey&) = delete;
    QuicHeaderKey& operator=(const QuicHeaderKey&) = delete;

    /// Masks the first byte and the packet number of a packet about to be sent.
    std::expected<void, TlsError> protect(std::span<const uint8_t> sample, uint8_t& first,
                                          std::span<uint8_t> packet_number) const;
    /// Removes the mask from a received packet.
    std::expected<void, TlsError> unprotect(std::span<const uint8_t> sample, uint8_t& first,
                                            std::span<uint8_t> packet_number) const;
    std::size_t sample_length() const { return kQuicSampleLen; }

private:
    std::expected<void, TlsError> apply_mask(std::span<const uint8_t> sample, uint8_t& first,
                                             std::span<uint8_t> packet_number, bool masked) const;
    const QuicHeaderAlgorithm* algorithm_;
    orv_lc::AES_KEY_SCHEDULE encrypt_schedule_{};
    orv_lc::AES_KEY_SCHEDULE decrypt_schedule_{};
    std::array<uint8_t, 32> chacha_key_{};
};

class QuicPacketKey {
public:
    QuicPacketKey(aead::AeadContextKey key, uint64_t confidentiality_limit, uint64_t integrity_limit,
                  const Iv& iv)
        : key_(std::move(key)),
          confidentiality_limit_(confidentiality_limit),
          integrity_limit_(integrity_limit),
          iv_(iv) {}

    /// Seals the payload in place with the header as additional data and returns the tag.
    std::expected<aead::AeadTag, TlsError> seal(uint64_t packet_number, std::span<const uint8_t> header,
                                                std::span<uint8_t> payload) const;
    std::expected<aead::AeadTag, TlsError> seal_for_path(uint32_t path_id, uint64_t packet_number,
                                                         std::span<const uint8_t> header,
                                                         std::span<uint8_t> payload) const;
    /// Opens the payload (ciphertext then tag) in place; the plaintext is all but its last 16 bytes.
    std::expected<std::span<uint8_t>, TlsError> open(uint64_t packet_number, std::span<const uint8_t> header,
                                                     std::span<uint8_t> payload) const;
    std::expected<std::span<uint8_t>, TlsError> open_for_path(uint32_t path_id, uint64_t packet_number,
                                                              std::span<const uint8_t> header,
                                                              std::span<uint8_t> payload) const;
    std::size_t tag_length() const { return aead::kTagLen; }
    uint64_t confidentiality_limit() const { return confidentiality_limit_; }
    uint64_t integrity_limit() const { return integrity_limit_; }

private:
    aead::AeadContextKey key_;
    uint64_t confidentiality_limit_;
    uint64_t integrity_limit_;
    Iv iv_;
};

struct QuicSuiteKeys {
    const aead::AeadAlgorithmSpec* packet_algorithm;
    const QuicHeaderAlgorithm* header_algorithm;
    uint64_t confidentiality_limit;
    uint64_t integrity_limit;

    /// The packet key; the caller's key buffer is overwritten with zeros afterwards.
    QuicPacketKey packet_key(AeadKeyBytes& key, const Iv& iv) const;
    /// The header key; the caller's key buffer is overwritten with zeros afterwards.
    QuicHeaderKey header_key(AeadKeyBytes& key) const;
    std::size_t key_length() const { return packet_algorithm->key_len; }
    bool is_validated() const;
};

extern const QuicSuiteKeys QUIC_AES_256_GCM_SHA384;
extern const QuicSuiteKeys QUIC_AES_128_GCM_SHA256;
extern const QuicSuiteKeys QUIC_CHACHA20_POLY1305_SHA256;

}  // namespace orv_lc_rs::tls_provider
