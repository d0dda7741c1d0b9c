// Authenticated encryption with associated data over ORV-LC's AEAD contexts: the three algorithm
// descriptions, general keys, TLS record keys (whose C descriptions enforce the record-nonce rules)
// and in-place seal and open with a 12-byte nonce and a 16-byte tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "orv_lc/aead.h"
#include "orv_lc_rs/error.hpp"

namespace orv_lc_rs::aead {

inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kMaxKeyLen = 32;

enum class AeadKind : uint8_t { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };

/// Which C description a context was initialised with.
enum class AeadVariant : uint8_t {
    Aes128Gcm,
    Aes256Gcm,
    Aes128GcmTls12,
    Aes256GcmTls12,
    Aes128GcmTls13,
    Aes256GcmTls13,
    ChaCha20Poly1305,
};

/// Exclusive owner of one C AEAD context (allocated with the library allocator).
class AeadContextHandle {
public:
    AeadContextHandle(orv_lc::EVP_AEAD_CTX* ctx, AeadVariant variant) noexcept
        : ctx_(ctx), variant_(variant) {}
    ~AeadContextHandle();
    AeadContextHandle(AeadContextHandle&& other) noexcept
        : ctx_(std::exchange(other.ctx_, nullptr)), variant_(other.variant_) {}
    AeadContextHandle& operator=(AeadContextHandle&& other) noexcept;
    AeadContextHandle(const AeadContextHandle&) = delete;
    AeadContextHandle& operator=(const AeadContextHandle&) = delete;

    const orv_lc::EVP_AEAD_CTX* get() const noexcept { return ctx_; }
    AeadVariant variant() const noexcept { return variant_; }

private:
    orv_lc::EVP_AEAD_CTX* ctx_;
    AeadVariant variant_;
};

/// A static description of one algorithm.
struct AeadAlgorithmSpec {
    std::expected<AeadContextHandle, Unspecified> (*new_context)(std::span<const uint8_t> key,
                                                                 std::size_t tag_len);
    std::size_t key_len;
    uint64_t max_input_len;
    AeadKind kind;
};

extern const AeadAlgorithmSpec AES_128_GCM;
extern const AeadAlgorithmSpec AES_256_GCM;
extern const AeadAlgorithmSpec CHACHA20_POLY1305;

std::expected<AeadContextHandle, Unspecified> aes128_gcm_context_new(std::span<const uint8_t> key,
                                                                     std::size_t tag_len);
std::expected<AeadContextHandle, Unspecified> aes256_gcm_context_new(std::span<const uint8_t> key,
                                                                     std::size_t tag_len);
std::expected<AeadContextHandle, Unspecified> chacha20_poly1305_context_new(std::span<const uint8_t> key,
                                                                            std::size_t tag_len);

/// A general-purpose key over one of the plain variants.
class AeadContextKey {
public:
    AeadContextKey(AeadContextHandle handle, const AeadAlgorithmSpec& algorithm)
        : handle_(std::move(handle)), algorithm_(&algorithm) {}
    const AeadContextHandle& handle() const { return handle_; }
    const AeadAlgorithmSpec& algorithm() const { return *algorithm_; }

private:
    AeadContextHandle handle_;
    const AeadAlgorithmSpec* algorithm_;
};

std::expected<AeadContextKey, Unspecified> aead_context_key_new(const AeadAlgorithmSpec& algorithm,
                                                                std::span<const uint8_t> key);

enum class TlsRecordProtocol : uint8_t { Tls12, Tls13 };

/// A key for one direction of one TLS record stream. A sealing key accepts each record counter
/// once, in strictly increasing order (TLS 1.2: the explicit counter; TLS 1.3: the counter under
/// the mask that the first seal brings).
class TlsRecordKey {
public:
    TlsRecordKey(AeadContextHandle handle, const AeadAlgorithmSpec& algorithm, TlsRecordProtocol protocol)
        : handle_(std::move(handle)), algorithm_(&algorithm), protocol_(protocol) {}
    const AeadContextHandle& handle() const { return handle_; }
    const AeadAlgorithmSpec& algorithm() const { return *algorithm_; }
    TlsRecordProtocol protocol() const { return protocol_; }

private:
    AeadContextHandle handle_;
    const AeadAlgorithmSpec* algorithm_;
    TlsRecordProtocol protocol_;
};

std::expected<TlsRecordKey, Unspecified> tls_record_key_for_opening(const AeadAlgorithmSpec& algorithm,
                                                                    TlsRecordProtocol protocol,
                                                                    std::span<const uint8_t> key);
std::expected<TlsRecordKey, Unspecified> tls_record_key_for_sealing(const AeadAlgorithmSpec& algorithm,
                                                                    TlsRecordProtocol protocol,
                                                                    std::span<const uint8_t> key);

/// Exactly 12 bytes, overwritten with zeros when the operation it was given to ends.
class AeadNonce {
public:
    explicit AeadNonce(const std::array<uint8_t, kNonceLen>& bytes) : bytes_(bytes) {}
    ~AeadNonce();
    AeadNonce(const AeadNonce&) = delete;
    AeadNonce& operator=(const AeadNonce&) = delete;
    AeadNonce(AeadNonce&& other) noexcept;
    const std::array<uint8_t, kNonceLen>& bytes() const { return bytes_; }

private:
    std::array<uint8_t, kNonceLen> bytes_;
};

struct AeadTag {
    std::array<uint8_t, kTagLen> value{};
    std::size_t len = 0;
};

/// The valid prefix of a tag.
std::span<const uint8_t> aead_tag_bytes(const AeadTag& tag);

/// Encrypts `buffer[start..]` in place and appends the 16-byte tag.
std::expected<void, Unspecified> seal_with_trailing_tag(const AeadContextHandle& key, AeadNonce nonce,
                                                        std::span<const uint8_t> ad,
                                                        std::vector<uint8_t>& buffer, std::size_t start = 0);
/// Encrypts in place and returns the tag separately.
std::expected<AeadTag, Unspecified> seal_with_detached_tag(const AeadContextHandle& key, AeadNonce nonce,
                                                           std::span<const uint8_t> ad,
                                                           std::span<uint8_t> in_out);
/// The buffer holds ciphertext then the tag; on success the plaintext is its first size - 16 bytes.
/// On failure those bytes are zero.
std::expected<std::span<uint8_t>, Unspecified> open_with_trailing_tag(const AeadContextHandle& key,
                                                                      AeadNonce nonce,
                                                                      std::span<const uint8_t> ad,
                                                                      std::span<uint8_t> in_out);

/// Encrypts `in` into `out` (the same bytes or disjoint ones, of equal length) and returns the tag.
std::expected<AeadTag, Unspecified> seal_to(const AeadContextHandle& key, AeadNonce nonce,
                                            std::span<const uint8_t> ad, std::span<const uint8_t> in,
                                            std::span<uint8_t> out);
/// Decrypts `in` into `out` (the same bytes or disjoint ones, of equal length) against a separate
/// tag; on failure `out` is zero.
std::expected<void, Unspecified> open_to(const AeadContextHandle& key, AeadNonce nonce,
                                         std::span<const uint8_t> ad, std::span<const uint8_t> in,
                                         std::span<const uint8_t> tag, std::span<uint8_t> out);

}  // namespace orv_lc_rs::aead
