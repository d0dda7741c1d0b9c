// TLS 1.3 and TLS 1.2 record protection: the AEAD algorithm objects the suites refer to and the
// record encrypters and decrypters they make (RFC 8446 section 5, RFC 5246 section 6.2.3.3,
// RFC 5288, RFC 7905).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "orv_lc_rs/aead.hpp"
#include "orv_lc_rs/tls_provider/error.hpp"
#include "orv_lc_rs/tls_provider/kx.hpp"

namespace orv_lc_rs::tls_provider {

/// RFC 8446 section 5.1 content types; any other code passes through unchanged.
using ContentType = uint8_t;
inline constexpr ContentType kChangeCipherSpec = 20;
inline constexpr ContentType kAlert = 21;
inline constexpr ContentType kHandshake = 22;
inline constexpr ContentType kApplicationData = 23;
inline constexpr ContentType kHeartbeat = 24;

inline constexpr std::size_t kHeaderRoom = 5;
inline constexpr std::size_t kMaxPlaintext = 16384;            // 2^14
inline constexpr std::size_t kMaxTls13InnerPlaintext = 16385;  // 2^14 + 1
inline constexpr std::size_t kTls12GcmExplicitNonceLen = 8;

/// Key bytes as the TLS client hands them: a 32-byte buffer and the used length. Building an
/// encrypter or decrypter overwrites all 32 bytes with zeros.
struct AeadKeyBytes {
    std::array<uint8_t, aead::kMaxKeyLen> bytes{};
    std::size_t len = 0;

    static AeadKeyBytes from(std::span<const uint8_t> key);
    std::span<const uint8_t> used() const { return {bytes.data(), len}; }
};

using Iv = std::array<uint8_t, aead::kNonceLen>;

struct OutboundPlainRecord {
    ContentType type;
    ProtocolVersion version;
    std::span<const uint8_t> payload;
};

/// A protected record: `payload` starts with 5 bytes left for the record header.
struct OutboundOpaqueRecord {
    ContentType type;
    ProtocolVersion version;
    std::vector<uint8_t> payload;
};

/// A received protected record; decryption works in place in `payload`.
struct InboundOpaqueRecord {
    ContentType type;
    ProtocolVersion version;
    std::span<uint8_t> payload;
};

/// A decrypted record: a slice of the received payload.
struct InboundPlainRecord {
    ContentType type;
    ProtocolVersion version;
    std::span<const uint8_t> payload;
};

class RecordEncrypter {
public:
    virtual ~RecordEncrypter() = default;
    /// Protects one record at a sequence number; any failed seal is the encryption-failure error.
    virtual std::expected<OutboundOpaqueRecord, TlsError> encrypt_record(const OutboundPlainRecord& record,
                                                                         uint64_t seq) = 0;
    /// The protected payload length without the header room.
    virtual std::size_t encrypted_record_length(std::size_t plaintext_len) const = 0;
};

class RecordDecrypter {
public:
    virtual ~RecordDecrypter() = default;
    virtual std::expected<InboundPlainRecord, TlsError> decrypt_record(InboundOpaqueRecord record,
                                                                       uint64_t seq) = 0;
};

/// The IV XOR the sequence number in its last 8 bytes (RFC 8446 section 5.3).
aead::AeadNonce record_nonce(const Iv& iv, uint64_t seq);

/// The key of a TLS 1.3 record direction: a TLS 1.3 record key for AES-GCM, a general key for
/// ChaCha20-Poly1305.
using Tls13Key = std::variant<aead::TlsRecordKey, aead::AeadContextKey>;
const aead::AeadContextHandle& handle_of(const Tls13Key& key);

class Tls13RecordEncrypter final : public RecordEncrypter {
public:
    Tls13RecordEncrypter(Tls13Key key, const Iv& iv) : key_(std::move(key)), iv_(iv) {}
    std::expected<OutboundOpaqueRecord, TlsError> encrypt_record(const OutboundPlainRecord& record,
                                                                 uint64_t seq) override;
    std::size_t encrypted_record_length(std::size_t plaintext_len) const override {
        return plaintext_len + 17;
    }

private:
    Tls13Key key_;
    Iv iv_;
};

class Tls13RecordDecrypter final : public RecordDecrypter {
public:
    Tls13RecordDecrypter(Tls13Key key, const Iv& iv) : key_(std::move(key)), iv_(iv) {}
    std::expected<InboundPlainRecord, TlsError> decrypt_record(InboundOpaqueRecord record,
                                                               uint64_t seq) override;

private:
    Tls13Key key_;
    Iv iv_;
};

/// TLS 1.2 additional data: sequence number, type, version and plaintext length.
std::array<uint8_t, 13> tls12_additional_data(uint64_t seq, ContentType type, ProtocolVersion version,
                                              std::size_t length);

class Tls12GcmRecordEncrypter final : public RecordEncrypter {
public:
    /// `key` is a sealing key built for TLS 1.3: the explicit nonces are the key block's 8 bytes XOR
    /// the sequence number, which only the masked-counter rule accepts.
    Tls12GcmRecordEncrypter(aead::TlsRecordKey key, const Iv& iv) : key_(std::move(key)), iv_(iv) {}
    std::expected<OutboundOpaqueRecord, TlsError> encrypt_record(const OutboundPlainRecord& record,
                                                                 uint64_t seq) override;
    std::size_t encrypted_record_length(std::size_t plaintext_len) const override {
        return plaintext_len + 24;
    }
    /// Protects in place: `payload` is 8 bytes of room for the explicit nonce, the plaintext, then 16
    /// bytes of room for the tag.
    std::expected<void, TlsError> seal_in_place(uint64_t seq, ContentType type, ProtocolVersion version,
                                                std::span<uint8_t> payload);

private:
    aead::TlsRecordKey key_;
    Iv iv_;
};

class Tls12GcmRecordDecrypter final : public RecordDecrypter {
public:
    Tls12GcmRecordDecrypter(aead::TlsRecordKey key, std::span<const uint8_t, 4> salt);
    std::expected<InboundPlainRecord, TlsError> decrypt_record(InboundOpaqueRecord record,
                                                               uint64_t seq) override;
    /// Opens explicit nonce, ciphertext and tag in place; the plaintext is the bytes after the
    /// explicit nonce.
    std::expected<std::span<uint8_t>, TlsError> open_in_place(uint64_t seq, ContentType type,
                                                              ProtocolVersion version,
                                                              std::span<uint8_t> payload);

private:
    aead::TlsRecordKey key_;
    std::array<uint8_t, 4> salt_;
};

class Tls12ChaChaRecordEncrypter final : public RecordEncrypter {
public:
    Tls12ChaChaRecordEncrypter(aead::AeadContextKey key, const Iv& iv) : key_(std::move(key)), iv_(iv) {}
    std::expected<OutboundOpaqueRecord, TlsError> encrypt_record(const OutboundPlainRecord& record,
                                                                 uint64_t seq) override;
    std::size_t encrypted_record_length(std::size_t plaintext_len) const override {
        return plaintext_len + 16;
    }
    /// Protects in place: `payload` is the plaintext followed by 16 bytes of room for the tag.
    std::expected<void, TlsError> seal_in_place(uint64_t seq, ContentType type, ProtocolVersion version,
                                                std::span<uint8_t> payload);

private:
    aead::AeadContextKey key_;
    Iv iv_;
};

class Tls12ChaChaRecordDecrypter final : public RecordDecrypter {
public:
    Tls12ChaChaRecordDecrypter(aead::AeadContextKey key, const Iv& iv) : key_(std::move(key)), iv_(iv) {}
    std::expected<InboundPlainRecord, TlsError> decrypt_record(InboundOpaqueRecord record,
                                                               uint64_t seq) override;
    std::expected<std::span<uint8_t>, TlsError> open_in_place(uint64_t seq, ContentType type,
                                                              ProtocolVersion version,
                                                              std::span<uint8_t> payload);

private:
    aead::AeadContextKey key_;
    Iv iv_;
};

/// Traffic keys handed out for use outside the record layer.
struct ExportedTrafficKeys {
    aead::AeadKind kind;
    std::vector<uint8_t> key;
    Iv iv;
};

/// The TLS 1.3 AEAD objects: AES-GCM (TLS 1.3 record keys) and ChaCha20-Poly1305 (general keys).
class Tls13Aead {
public:
    explicit constexpr Tls13Aead(const aead::AeadAlgorithmSpec* algorithm) : algorithm_(algorithm) {}

    std::unique_ptr<Tls13RecordEncrypter> make_encrypter(AeadKeyBytes& key, const Iv& iv) const;
    std::unique_ptr<Tls13RecordDecrypter> make_decrypter(AeadKeyBytes& key, const Iv& iv) const;
    std::size_t aead_key_length() const { return algorithm_->key_len; }
    ExportedTrafficKeys export_traffic_keys(const AeadKeyBytes& key, const Iv& iv) const;
    bool is_validated() const;
    const aead::AeadAlgorithmSpec& algorithm() const { return *algorithm_; }

private:
    const aead::AeadAlgorithmSpec* algorithm_;
};

/// Key length, fixed IV length and explicit nonce length of a TLS 1.2 key block.
struct KeyBlockLayout {
    std::size_t key_len;
    std::size_t fixed_iv_len;
    std::size_t explicit_nonce_len;
    bool operator==(const KeyBlockLayout&) const = default;
};

class Tls12Aead {
public:
    explicit constexpr Tls12Aead(const aead::AeadAlgorithmSpec* algorithm) : algorithm_(algorithm) {}

    /// AES-GCM: a 4-byte write IV and the 8 explicit-nonce bytes; ChaCha20-Poly1305: a 12-byte IV
    /// and nothing. Other lengths are a broken invariant.
    std::unique_ptr<RecordEncrypter> make_encrypter(AeadKeyBytes& key, std::span<const uint8_t> write_iv,
                                                    std::span<const uint8_t> explicit_nonce) const;
    std::unique_ptr<RecordDecrypter> make_decrypter(AeadKeyBytes& key,
                                                    std::span<const uint8_t> read_iv) const;
    KeyBlockLayout key_block_layout() const;
    ExportedTrafficKeys export_traffic_keys(const AeadKeyBytes& key, std::span<const uint8_t> iv,
                                            std::span<const uint8_t> explicit_nonce) const;
    bool is_validated() const;
    bool is_gcm() const { return algorithm_->kind != aead::AeadKind::ChaCha20Poly1305; }
    const aead::AeadAlgorithmSpec& algorithm() const { return *algorithm_; }

private:
    const aead::AeadAlgorithmSpec* algorithm_;
};

extern const Tls13Aead TLS13_AES_128_GCM;
extern const Tls13Aead TLS13_AES_256_GCM;
extern const Tls13Aead TLS13_CHACHA20_POLY1305;
extern const Tls12Aead TLS12_AES_128_GCM;
extern const Tls12Aead TLS12_AES_256_GCM;
extern const Tls12Aead TLS12_CHACHA20_POLY1305;

}  // namespace orv_lc_rs::tls_provider
