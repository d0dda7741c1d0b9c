/*
 * Builds the per-suite QUIC keys and uses them to encrypt packets and to hide their headers. A
 * suite object holds pointers to its two algorithms plus its usage limits, and turns raw key bytes
 * into a packet key or a header key, wiping the caller's bytes on the way. Packet keys derive a
 * nonce from the IV, path id and packet number, then seal or open the payload in place. Header
 * keys derive a mask from a ciphertext sample and XOR it over the first byte and the packet
 * number. A sender therefore seals before it protects the header, and a receiver unprotects the
 * header before it opens the payload.
 */
#include "orv_lc_rs/tls_provider/quic.hpp"

#include <algorithm>
#include <cstring>

#include "orv_kestro_types/error.hpp"
#include "orv_lc/chacha.h"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::tls_provider {

namespace {

// All bits set, so no 64-bit packet count can exceed it.
constexpr uint64_t kNoLimit = ~uint64_t{0};

// The path id is XORed big-endian into the first four IV bytes and the packet number into the last
// eight. Path 1 with packet 0x0102 flips nonce[3] by 0x01, nonce[10] by 0x01 and nonce[11] by
// 0x02. Path 0 leaves the first four bytes as they are, which is why seal and open can pass 0 for
// a connection with one path. A pair of path id and packet number must not be sealed twice under
// one key, since that would repeat the nonce.
aead::AeadNonce quic_nonce(const Iv& iv, uint32_t path_id, uint64_t packet_number) {
    Iv nonce = iv;
    for (int i = 0; i < 4; ++i) nonce[i] ^= static_cast<uint8_t>(path_id >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(packet_number >> (56 - 8 * i));
    aead::AeadNonce result(nonce);
    // The local copy goes only after the result has been built from it; the other order would
    // build the nonce from wiped bytes.
    wipe_bytes(nonce.data(), nonce.size());
    return result;
}

}  // namespace

const QuicHeaderAlgorithm QUIC_HEADER_AES_128{QuicHeaderAlgorithm::Cipher::Aes128, 16};
const QuicHeaderAlgorithm QUIC_HEADER_AES_256{QuicHeaderAlgorithm::Cipher::Aes256, 32};
const QuicHeaderAlgorithm QUIC_HEADER_CHACHA20{QuicHeaderAlgorithm::Cipher::ChaCha20, 32};

// The two numbers are the confidentiality limit, here 2^23 = 8388608, and the integrity limit.
// They are only handed on to the packet key by packet_key; nothing here counts packets against
// them, so the user of the key has to.
const QuicSuiteKeys QUIC_AES_256_GCM_SHA384{&aead::AES_256_GCM, &QUIC_HEADER_AES_256, uint64_t{1} << 23,
                                            uint64_t{1} << 52};
const QuicSuiteKeys QUIC_AES_128_GCM_SHA256{&aead::AES_128_GCM, &QUIC_HEADER_AES_128, uint64_t{1} << 23,
                                            uint64_t{1} << 52};
const QuicSuiteKeys QUIC_CHACHA20_POLY1305_SHA256{&aead::CHACHA20_POLY1305, &QUIC_HEADER_CHACHA20, kNoLimit,
                                                  uint64_t{1} << 36};

// A key of the wrong length is fatal rather than an error value, because the length is fixed by
// the suite and not by anything a peer sends. The check also bounds the copy into the ChaCha20 key
// array below.
QuicHeaderKey::QuicHeaderKey(const QuicHeaderAlgorithm& algorithm, std::span<const uint8_t> key)
    : algorithm_(&algorithm) {
    if (key.size() != algorithm.key_len) orv_kestro_types::fatal("Unspecified");
    if (algorithm.cipher == QuicHeaderAlgorithm::Cipher::ChaCha20) {
        std::memcpy(chacha_key_.data(), key.data(), key.size());
        return;
    }
    // The AES key setup takes its size in bits, so 16 bytes become 128 and 32 bytes become 256.
    auto bits = static_cast<uint32_t>(key.size() * 8);
    if (orv_lc::aes_expand_encrypt_key(key.data(), bits, &encrypt_schedule_) != 0 ||
        orv_lc::aes_expand_decrypt_key(key.data(), bits, &decrypt_schedule_) != 0) {
        orv_kestro_types::fatal("Unspecified");
    }
}

QuicHeaderKey::~QuicHeaderKey() {
    wipe_bytes(&encrypt_schedule_, sizeof(encrypt_schedule_));
    wipe_bytes(&decrypt_schedule_, sizeof(decrypt_schedule_));
    wipe_bytes(chacha_key_.data(), chacha_key_.size());
}

// The schedules are plain data, so a move is a copy followed by wiping the source, which leaves
// one live copy of the secret. The source keeps its algorithm pointer but no longer its key, and
// must not be used for masking afterwards.
QuicHeaderKey::QuicHeaderKey(QuicHeaderKey&& other) noexcept
    : algorithm_(other.algorithm_),
      encrypt_schedule_(other.encrypt_schedule_),
      decrypt_schedule_(other.decrypt_schedule_),
      chacha_key_(other.chacha_key_) {
    wipe_bytes(&other.encrypt_schedule_, sizeof(other.encrypt_schedule_));
    wipe_bytes(&other.decrypt_schedule_, sizeof(other.decrypt_schedule_));
    wipe_bytes(other.chacha_key_.data(), other.chacha_key_.size());
}

// Shared by both directions, since XOR with the same mask undoes itself. What differs is when the
// packet number length can be read: `masked` says that the first byte still carries the mask and
// has to be cleared before its low two bits mean anything. Both error returns come before the
// first write to the header, so a failed call leaves it unchanged.
std::expected<void, TlsError> QuicHeaderKey::apply_mask(std::span<const uint8_t> sample, uint8_t& first,
                                                        std::span<uint8_t> packet_number, bool masked) const {
    if (sample.size() != kQuicSampleLen)
        return std::unexpected(TlsError::general("sample of invalid length"));
    std::array<uint8_t, 16> mask{};
    if (algorithm_->cipher == QuicHeaderAlgorithm::Cipher::ChaCha20) {
        // The first four sample bytes form the block counter in little-endian order and the rest
        // serves as the nonce. Sample bytes 01 02 00 00 give counter 0x0201 = 513.
        uint32_t counter = uint32_t{sample[0]} | uint32_t{sample[1]} << 8 | uint32_t{sample[2]} << 16 |
                           uint32_t{sample[3]} << 24;
        // Encrypting zeros yields the bare keystream, which is the mask.
        const std::array<uint8_t, 16> zeros{};
        ORV_LC_SYMBOL(CRYPTO_chacha_20)
        (mask.data(), zeros.data(), mask.size(), chacha_key_.data(), sample.data() + 4, counter);
    } else {
        // The mask comes from the forward cipher for protect and unprotect alike, so both sides
        // arrive at the same bytes.
        ORV_LC_SYMBOL(AES_ecb_encrypt)(sample.data(), mask.data(), &encrypt_schedule_, orv_lc::AES_ENCRYPT);
    }
    if (packet_number.size() > 4) return std::unexpected(TlsError::general("packet number too long"));

    // The top bit marks a long header, where four low bits are masked; a short header has five.
    // That top bit is never masked itself, so the choice comes out the same before and after
    // masking.
    uint8_t bits = (first & 0x80) != 0 ? 0x0f : 0x1f;
    // Example for unprotect: first byte 0x5a with mask[0] = 0x19 is a short header, 0x5a ^ 0x19 =
    // 0x43, and the low bits 3 give a packet number of 4 bytes.
    uint8_t unprotected_first = masked ? static_cast<uint8_t>(first ^ (mask[0] & bits)) : first;
    std::size_t pn_len = (unprotected_first & 0x03) + 1;
    first ^= mask[0] & bits;
    // The caller may pass up to four bytes because the real length is unknown before unmasking.
    // Only the bytes that belong to the packet number are changed; those after it are payload and
    // must stay as they are for the AEAD.
    std::size_t count = std::min(pn_len, packet_number.size());
    for (std::size_t i = 0; i < count; ++i) packet_number[i] ^= mask[1 + i];
    return {};
}

std::expected<void, TlsError> QuicHeaderKey::protect(std::span<const uint8_t> sample, uint8_t& first,
                                                     std::span<uint8_t> packet_number) const {
    return apply_mask(sample, first, packet_number, false);
}

std::expected<void, TlsError> QuicHeaderKey::unprotect(std::span<const uint8_t> sample, uint8_t& first,
                                                       std::span<uint8_t> packet_number) const {
    return apply_mask(sample, first, packet_number, true);
}

std::expected<aead::AeadTag, TlsError> QuicPacketKey::seal(uint64_t packet_number,
                                                           std::span<const uint8_t> header,
                                                           std::span<uint8_t> payload) const {
    return seal_for_path(0, packet_number, header, payload);
}

// The payload is overwritten with its ciphertext and the tag is returned apart, so the caller has
// to place it behind the payload. The header is authenticated but not encrypted, so it must be
// final, yet still without its mask, when this runs.
std::expected<aead::AeadTag, TlsError> QuicPacketKey::seal_for_path(uint32_t path_id, uint64_t packet_number,
                                                                    std::span<const uint8_t> header,
                                                                    std::span<uint8_t> payload) const {
    auto tag =
        aead::seal_with_detached_tag(key_.handle(), quic_nonce(iv_, path_id, packet_number), header, payload);
    if (!tag) return std::unexpected(TlsError::encrypt_error());
    return *tag;
}

std::expected<std::span<uint8_t>, TlsError> QuicPacketKey::open(uint64_t packet_number,
                                                                std::span<const uint8_t> header,
                                                                std::span<uint8_t> payload) const {
    return open_for_path(0, packet_number, header, payload);
}

// Expects the tag at the end of `payload`. A packet too short for a tag and one that fails
// authentication give the same error. The returned span owns no memory, so the packet buffer has
// to outlive its use.
std::expected<std::span<uint8_t>, TlsError> QuicPacketKey::open_for_path(uint32_t path_id,
                                                                         uint64_t packet_number,
                                                                         std::span<const uint8_t> header,
                                                                         std::span<uint8_t> payload) const {
    aead::AeadNonce nonce = quic_nonce(iv_, path_id, packet_number);
    if (payload.size() < aead::kTagLen) return std::unexpected(TlsError::decrypt_error());
    auto plain = aead::open_with_trailing_tag(key_.handle(), std::move(nonce), header, payload);
    if (!plain) return std::unexpected(TlsError::decrypt_error());
    return *plain;
}

// The key bytes are wiped before the result is checked, so they are gone on the fatal path too.
// The caller cannot build a second key from the same object.
QuicPacketKey QuicSuiteKeys::packet_key(AeadKeyBytes& key, const Iv& iv) const {
    auto built = aead::aead_context_key_new(*packet_algorithm, key.used());
    wipe_bytes(key.bytes.data(), key.bytes.size());
    if (!built) orv_kestro_types::fatal("Unspecified");
    return QuicPacketKey(std::move(*built), confidentiality_limit, integrity_limit, iv);
}

QuicHeaderKey QuicSuiteKeys::header_key(AeadKeyBytes& key) const {
    // QuicHeaderKey's constructor would refuse this length as well, but it sees only a read-only
    // span and could not wipe the caller's bytes before ending the process.
    if (key.len != header_algorithm->key_len) {
        wipe_bytes(key.bytes.data(), key.bytes.size());
        orv_kestro_types::fatal("Unspecified");
    }
    QuicHeaderKey header(*header_algorithm, key.used());
    wipe_bytes(key.bytes.data(), key.bytes.size());
    return header;
}

bool QuicSuiteKeys::is_validated() const { return orv_lc_rs::is_validated(); }

}  // namespace orv_lc_rs::tls_provider
