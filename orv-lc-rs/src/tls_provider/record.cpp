/*
 * Encrypts and decrypts TLS 1.3 and TLS 1.2 records, and builds the objects that do so from raw
 * traffic keys. The suite objects near the end check key and IV lengths, wipe the caller's key
 * bytes and return an encrypter or decrypter. Each of those combines its IV with the caller's
 * sequence number into a nonce, forms the additional data for its protocol version and calls the
 * AEAD. They keep no sequence counter, so the caller must pass a fresh number for each record
 * sealed under a key. Outgoing records get a new buffer with room for the header in front, while
 * incoming ones are decrypted in place and returned as views.
 */
#include "orv_lc_rs/tls_provider/record.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "orv_kestro_types/error.hpp"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::tls_provider {

namespace {

using aead::kTagLen;

// The length is that of the whole encrypted body, including the inner type byte and the tag. A
// 100-byte message gives 100 + 1 + 16 = 117 = 0x0075, so the last two bytes are 0x00 and 0x75.
// Only the low 16 bits are encoded, so the length must stay below 65536.
std::array<uint8_t, 5> tls13_additional_data(std::size_t payload_len) {
    return {kApplicationData, 0x03, 0x03, static_cast<uint8_t>(payload_len >> 8),
            static_cast<uint8_t>(payload_len)};
}

// The key `key` built from `bytes`, which are wiped either way. Building a key of the length the
// suite fixes fails only for memory the C library cannot get: std::bad_alloc, which the provider's
// entry turns into its failure value, so that the handshake or the record fails. Any other length
// is a fault in the code that chose the suite's key.
template <class Key>
Key take_key(std::expected<Key, Unspecified> key, AeadKeyBytes& bytes,
             const aead::AeadAlgorithmSpec& algorithm) {
    const bool fixed_length = bytes.len == algorithm.key_len;
    // `key` was already built when the arguments were evaluated, so the raw bytes are no longer
    // needed here. Wiping ahead of the checks covers the fatal, the throwing and the normal path
    // at once.
    wipe_bytes(bytes.bytes.data(), bytes.bytes.size());
    if (!key) {
        if (!fixed_length) orv_kestro_types::fatal("Unspecified");
        throw std::bad_alloc();
    }
    return std::move(*key);
}

// Used where an IV length is wrong before any key has been built. take_key never runs on that
// path, so the bytes have to be wiped here.
[[noreturn]] void bad_iv(AeadKeyBytes& bytes) {
    wipe_bytes(bytes.bytes.data(), bytes.bytes.size());
    orv_kestro_types::fatal("Unspecified");
}

}  // namespace

// Does not reject odd lengths: a longer key is cut to the capacity of the array and a shorter one
// keeps its own length in `len`. A mismatch with the suite shows up later, when a key is built
// from used().
AeadKeyBytes AeadKeyBytes::from(std::span<const uint8_t> key) {
    AeadKeyBytes bytes;
    bytes.len = std::min(key.size(), bytes.bytes.size());
    std::memcpy(bytes.bytes.data(), key.data(), bytes.len);
    return bytes;
}

// XORs the sequence number big-endian into the last eight IV bytes; sequence 258 = 0x0102 changes
// nonce[10] by 0x01 and nonce[11] by 0x02. The first four bytes stay as given, which TLS 1.2 GCM
// relies on because they are the salt that the peer adds for itself.
aead::AeadNonce record_nonce(const Iv& iv, uint64_t seq) {
    Iv nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
    aead::AeadNonce result(nonce);
    wipe_bytes(nonce.data(), nonce.size());
    return result;
}

// The key variant holds either kind of key, and both offer handle(). The lambda spells out its
// reference return type, since a deduced one would return the handle by value. The reference is
// valid only as long as `key` lives.
const aead::AeadContextHandle& handle_of(const Tls13Key& key) {
    return std::visit([](const auto& k) -> const aead::AeadContextHandle& { return k.handle(); }, key);
}

// Here the length is that of the plaintext, unlike in TLS 1.3. Sequence 1 with 300 bytes = 0x012c
// sets ad[7] = 0x01, ad[11] = 0x01 and ad[12] = 0x2c. The sequence number is not part of the
// record, so a replayed or reordered record fails authentication.
std::array<uint8_t, 13> tls12_additional_data(uint64_t seq, ContentType type, ProtocolVersion version,
                                              std::size_t length) {
    std::array<uint8_t, 13> ad{};
    for (int i = 0; i < 8; ++i) ad[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    ad[8] = type;
    ad[9] = static_cast<uint8_t>(version >> 8);
    ad[10] = static_cast<uint8_t>(version);
    ad[11] = static_cast<uint8_t>(length >> 8);
    ad[12] = static_cast<uint8_t>(length);
    return ad;
}

// The buffer is laid out as header room, message, real content type, tag. The record goes out
// marked as application data of TLS 1.2, so the true type is visible only after decryption.
std::expected<OutboundOpaqueRecord, TlsError> Tls13RecordEncrypter::encrypt_record(
    const OutboundPlainRecord& record, uint64_t seq) {
    std::size_t n = record.payload.size();
    std::vector<uint8_t> buffer;
    // The final size is reserved up front so that the appends below do not reallocate and leave
    // copies of the plaintext in freed memory.
    buffer.reserve(kHeaderRoom + n + 1 + kTagLen);
    buffer.resize(kHeaderRoom);
    buffer.insert(buffer.end(), record.payload.begin(), record.payload.end());
    buffer.push_back(record.type);
    // The additional data has to state the sealed size before sealing, so the type byte and the
    // tag are counted in advance.
    auto ad = tls13_additional_data(n + 1 + kTagLen);
    // The offset keeps the header room out of the encryption; only the bytes behind it are sealed.
    if (!aead::seal_with_trailing_tag(handle_of(key_), record_nonce(iv_, seq), ad, buffer, kHeaderRoom)) {
        return std::unexpected(TlsError::encrypt_error());
    }
    return OutboundOpaqueRecord{kApplicationData, kTls12, std::move(buffer)};
}

// Opens the record in place, then searches backwards for the content type, which sits behind the
// message and in front of optional zero padding. The returned payload is a view into the record's
// memory.
std::expected<InboundPlainRecord, TlsError> Tls13RecordDecrypter::decrypt_record(InboundOpaqueRecord record,
                                                                                 uint64_t seq) {
    std::size_t m = record.payload.size();
    if (m < kTagLen) return std::unexpected(TlsError::decrypt_error());
    auto ad = tls13_additional_data(m);
    auto opened = aead::open_with_trailing_tag(handle_of(key_), record_nonce(iv_, seq), ad, record.payload);
    if (!opened) return std::unexpected(TlsError::decrypt_error());
    std::span<uint8_t> inner = *opened;
    // The limit applies to the message, type byte and padding together, so padding cannot be used
    // to exceed it.
    if (inner.size() > kMaxTls13InnerPlaintext)
        return std::unexpected(TlsError::peer_sent_oversized_record());
    std::size_t end = inner.size();
    while (end > 0 && inner[end - 1] == 0) --end;
    // An inner text that is empty or all zeros has no content type. This check also keeps
    // inner[end - 1] below from reading before the start.
    if (end == 0) {
        return std::unexpected(TlsError::peer_misbehaved(TlsError::Misbehaviour::IllegalTlsInnerPlaintext));
    }
    // For the inner bytes 68 69 16 00 00 the scan stops at end = 3, so the type is 0x16 and the
    // payload is the first 2 bytes.
    return InboundPlainRecord{inner[end - 1], kTls13, inner.first(end - 1)};
}

// Expects the caller to have laid out `payload` as explicit nonce, plaintext, tag, with the first
// and last parts still to be filled. With an 8-byte nonce and a 16-byte tag, 124 bytes carry 100
// bytes of text.
std::expected<void, TlsError> Tls12GcmRecordEncrypter::seal_in_place(uint64_t seq, ContentType type,
                                                                     ProtocolVersion version,
                                                                     std::span<uint8_t> payload) {
    if (payload.size() < kTls12GcmExplicitNonceLen + kTagLen)
        return std::unexpected(TlsError::encrypt_error());
    std::size_t n = payload.size() - kTls12GcmExplicitNonceLen - kTagLen;
    aead::AeadNonce nonce = record_nonce(iv_, seq);
    // The last eight nonce bytes are sent in the clear because the receiver builds its nonce from
    // them. They have to be copied before the nonce is moved into the seal call.
    std::memcpy(payload.data(), nonce.bytes().data() + 4, kTls12GcmExplicitNonceLen);
    auto ad = tls12_additional_data(seq, type, version, n);
    auto text = payload.subspan(kTls12GcmExplicitNonceLen, n);
    // Input and output are the same span, so the text is encrypted where it lies.
    auto tag = aead::seal_to(key_.handle(), std::move(nonce), ad, text, text);
    if (!tag) {
        // After a failure the buffer may hold plaintext or half-finished output, so all of it is
        // cleared before the error is returned.
        wipe_bytes(payload);
        return std::unexpected(TlsError::encrypt_error());
    }
    std::memcpy(payload.data() + kTls12GcmExplicitNonceLen + n, tag->value.data(), kTagLen);
    return {};
}

std::expected<OutboundOpaqueRecord, TlsError> Tls12GcmRecordEncrypter::encrypt_record(
    const OutboundPlainRecord& record, uint64_t seq) {
    std::size_t n = record.payload.size();
    std::vector<uint8_t> buffer(kHeaderRoom + kTls12GcmExplicitNonceLen + n + kTagLen);
    // An empty payload may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0)
        std::memcpy(buffer.data() + kHeaderRoom + kTls12GcmExplicitNonceLen, record.payload.data(), n);
    auto sealed = seal_in_place(seq, record.type, record.version, std::span(buffer).subspan(kHeaderRoom));
    if (!sealed) return std::unexpected(sealed.error());
    return OutboundOpaqueRecord{record.type, record.version, std::move(buffer)};
}

// Only the 4-byte salt is stored, as the other eight nonce bytes arrive with each record.
Tls12GcmRecordDecrypter::Tls12GcmRecordDecrypter(aead::TlsRecordKey key, std::span<const uint8_t, 4> salt)
    : key_(std::move(key)) {
    std::copy(salt.begin(), salt.end(), salt_.begin());
}

// The nonce is the stored salt followed by the eight bytes at the front of the payload. The
// sequence number plays no part in it and enters only through the additional data.
std::expected<std::span<uint8_t>, TlsError> Tls12GcmRecordDecrypter::open_in_place(
    uint64_t seq, ContentType type, ProtocolVersion version, std::span<uint8_t> payload) {
    std::size_t m = payload.size();
    // Must come before the subtraction below, which is unsigned and would wrap to a huge length
    // for a short record.
    if (m < kTls12GcmExplicitNonceLen + kTagLen) return std::unexpected(TlsError::decrypt_error());
    Iv nonce{};
    std::memcpy(nonce.data(), salt_.data(), 4);
    std::memcpy(nonce.data() + 4, payload.data(), kTls12GcmExplicitNonceLen);
    auto ad = tls12_additional_data(seq, type, version, m - kTls12GcmExplicitNonceLen - kTagLen);
    auto opened = aead::open_with_trailing_tag(key_.handle(), aead::AeadNonce(nonce), ad,
                                               payload.subspan(kTls12GcmExplicitNonceLen));
    if (!opened) return std::unexpected(TlsError::decrypt_error());
    // The size is checked after authentication, so this error is reported only for a record that
    // the holder of the key really sealed.
    if (opened->size() > kMaxPlaintext) return std::unexpected(TlsError::peer_sent_oversized_record());
    return *opened;
}

std::expected<InboundPlainRecord, TlsError> Tls12GcmRecordDecrypter::decrypt_record(
    InboundOpaqueRecord record, uint64_t seq) {
    // TLS 1.2 has no inner content type, so the outer type and version are authenticated as
    // additional data and returned unchanged.
    auto plain = open_in_place(seq, record.type, record.version, record.payload);
    if (!plain) return std::unexpected(plain.error());
    return InboundPlainRecord{record.type, record.version, *plain};
}

// No nonce travels with the record, so the layout is just plaintext followed by tag. Both sides
// compute the nonce from the full IV and the sequence number.
std::expected<void, TlsError> Tls12ChaChaRecordEncrypter::seal_in_place(uint64_t seq, ContentType type,
                                                                        ProtocolVersion version,
                                                                        std::span<uint8_t> payload) {
    if (payload.size() < kTagLen) return std::unexpected(TlsError::encrypt_error());
    std::size_t n = payload.size() - kTagLen;
    auto ad = tls12_additional_data(seq, type, version, n);
    auto text = payload.first(n);
    auto tag = aead::seal_to(key_.handle(), record_nonce(iv_, seq), ad, text, text);
    if (!tag) {
        wipe_bytes(payload);
        return std::unexpected(TlsError::encrypt_error());
    }
    std::memcpy(payload.data() + n, tag->value.data(), kTagLen);
    return {};
}

std::expected<OutboundOpaqueRecord, TlsError> Tls12ChaChaRecordEncrypter::encrypt_record(
    const OutboundPlainRecord& record, uint64_t seq) {
    std::size_t n = record.payload.size();
    std::vector<uint8_t> buffer;
    buffer.reserve(kHeaderRoom + n + kTagLen);
    buffer.resize(kHeaderRoom);
    buffer.insert(buffer.end(), record.payload.begin(), record.payload.end());
    // Takes `n` without the tag, because TLS 1.2 authenticates the plaintext length.
    auto ad = tls12_additional_data(seq, record.type, record.version, n);
    if (!aead::seal_with_trailing_tag(key_.handle(), record_nonce(iv_, seq), ad, buffer, kHeaderRoom)) {
        return std::unexpected(TlsError::encrypt_error());
    }
    return OutboundOpaqueRecord{record.type, record.version, std::move(buffer)};
}

std::expected<std::span<uint8_t>, TlsError> Tls12ChaChaRecordDecrypter::open_in_place(
    uint64_t seq, ContentType type, ProtocolVersion version, std::span<uint8_t> payload) {
    std::size_t m = payload.size();
    if (m < kTagLen) return std::unexpected(TlsError::decrypt_error());
    // The tag is subtracted to get back the plaintext length the sender authenticated: 116 bytes
    // received means 100 here. The length check above keeps this from wrapping.
    auto ad = tls12_additional_data(seq, type, version, m - kTagLen);
    auto opened = aead::open_with_trailing_tag(key_.handle(), record_nonce(iv_, seq), ad, payload);
    if (!opened) return std::unexpected(TlsError::decrypt_error());
    if (opened->size() > kMaxPlaintext) return std::unexpected(TlsError::peer_sent_oversized_record());
    return *opened;
}

std::expected<InboundPlainRecord, TlsError> Tls12ChaChaRecordDecrypter::decrypt_record(
    InboundOpaqueRecord record, uint64_t seq) {
    auto plain = open_in_place(seq, record.type, record.version, record.payload);
    if (!plain) return std::unexpected(plain.error());
    return InboundPlainRecord{record.type, record.version, *plain};
}

// Only addresses are stored, so these objects do not depend on the algorithm specs having been
// initialised first.
const Tls13Aead TLS13_AES_128_GCM{&aead::AES_128_GCM};
const Tls13Aead TLS13_AES_256_GCM{&aead::AES_256_GCM};
const Tls13Aead TLS13_CHACHA20_POLY1305{&aead::CHACHA20_POLY1305};
const Tls12Aead TLS12_AES_128_GCM{&aead::AES_128_GCM};
const Tls12Aead TLS12_AES_256_GCM{&aead::AES_256_GCM};
const Tls12Aead TLS12_CHACHA20_POLY1305{&aead::CHACHA20_POLY1305};

namespace {

// The ChaCha20-Poly1305 key is the same for both directions, so `sealing` matters only for
// AES-GCM, whose record keys are made for one direction. In each case take_key wipes the raw
// bytes.
Tls13Key tls13_key(const aead::AeadAlgorithmSpec& algorithm, AeadKeyBytes& key, bool sealing) {
    if (algorithm.kind == aead::AeadKind::ChaCha20Poly1305) {
        return take_key(aead::aead_context_key_new(algorithm, key.used()), key, algorithm);
    }
    auto built =
        sealing ? aead::tls_record_key_for_sealing(algorithm, aead::TlsRecordProtocol::Tls13, key.used())
                : aead::tls_record_key_for_opening(algorithm, aead::TlsRecordProtocol::Tls13, key.used());
    return take_key(std::move(built), key, algorithm);
}

}  // namespace

std::unique_ptr<Tls13RecordEncrypter> Tls13Aead::make_encrypter(AeadKeyBytes& key, const Iv& iv) const {
    return std::make_unique<Tls13RecordEncrypter>(tls13_key(*algorithm_, key, true), iv);
}

std::unique_ptr<Tls13RecordDecrypter> Tls13Aead::make_decrypter(AeadKeyBytes& key, const Iv& iv) const {
    return std::make_unique<Tls13RecordDecrypter>(tls13_key(*algorithm_, key, false), iv);
}

// Copies the key, so it has to be called before make_encrypter or make_decrypter wipes the same
// bytes. The copy is a live secret in an ordinary vector that the caller now has to look after.
ExportedTrafficKeys Tls13Aead::export_traffic_keys(const AeadKeyBytes& key, const Iv& iv) const {
    auto used = key.used();
    return ExportedTrafficKeys{algorithm_->kind, std::vector<uint8_t>(used.begin(), used.end()), iv};
}

// A ChaCha20-Poly1305 suite reports false whatever state the library is in.
bool Tls13Aead::is_validated() const {
    return algorithm_->kind != aead::AeadKind::ChaCha20Poly1305 && orv_lc_rs::is_validated();
}

// For GCM the 12-byte IV is put together from the 4-byte salt and the 8-byte explicit nonce, and
// the record sequence is later XORed into the latter part. ChaCha20-Poly1305 takes all 12 bytes
// from `write_iv` and must get an empty explicit nonce. Wrong lengths are fatal, since they come
// from the key block split and not from the peer.
std::unique_ptr<RecordEncrypter> Tls12Aead::make_encrypter(AeadKeyBytes& key,
                                                           std::span<const uint8_t> write_iv,
                                                           std::span<const uint8_t> explicit_nonce) const {
    Iv iv{};
    if (is_gcm()) {
        if (write_iv.size() != 4 || explicit_nonce.size() != kTls12GcmExplicitNonceLen) bad_iv(key);
        std::memcpy(iv.data(), write_iv.data(), 4);
        std::memcpy(iv.data() + 4, explicit_nonce.data(), kTls12GcmExplicitNonceLen);
        auto sealing = take_key(
            aead::tls_record_key_for_sealing(*algorithm_, aead::TlsRecordProtocol::Tls13, key.used()), key,
            *algorithm_);
        return std::make_unique<Tls12GcmRecordEncrypter>(std::move(sealing), iv);
    }
    if (write_iv.size() != iv.size() || !explicit_nonce.empty()) bad_iv(key);
    std::memcpy(iv.data(), write_iv.data(), iv.size());
    return std::make_unique<Tls12ChaChaRecordEncrypter>(
        take_key(aead::aead_context_key_new(*algorithm_, key.used()), key, *algorithm_), iv);
}

std::unique_ptr<RecordDecrypter> Tls12Aead::make_decrypter(AeadKeyBytes& key,
                                                           std::span<const uint8_t> read_iv) const {
    if (is_gcm()) {
        // Only the salt is expected, because the decrypter reads the explicit part from each
        // record.
        if (read_iv.size() != 4) bad_iv(key);
        auto opening = take_key(
            aead::tls_record_key_for_opening(*algorithm_, aead::TlsRecordProtocol::Tls12, key.used()), key,
            *algorithm_);
        return std::make_unique<Tls12GcmRecordDecrypter>(std::move(opening), read_iv.first<4>());
    }
    if (read_iv.size() != aead::kNonceLen) bad_iv(key);
    Iv iv{};
    std::memcpy(iv.data(), read_iv.data(), iv.size());
    return std::make_unique<Tls12ChaChaRecordDecrypter>(
        take_key(aead::aead_context_key_new(*algorithm_, key.used()), key, *algorithm_), iv);
}

// Tells the caller how to cut the key block. The sizes must agree with the checks in
// make_encrypter and make_decrypter: 4 and 8 bytes for GCM, 12 and 0 for ChaCha20-Poly1305. A
// change on one side alone would end in bad_iv.
KeyBlockLayout Tls12Aead::key_block_layout() const {
    if (is_gcm()) return KeyBlockLayout{algorithm_->key_len, 4, kTls12GcmExplicitNonceLen};
    return KeyBlockLayout{algorithm_->key_len, aead::kNonceLen, 0};
}

// Builds the IV the same way as make_encrypter, so the exported pair matches what the encrypter
// uses. Like the TLS 1.3 version, it must run before the key bytes are wiped.
ExportedTrafficKeys Tls12Aead::export_traffic_keys(const AeadKeyBytes& key, std::span<const uint8_t> iv,
                                                   std::span<const uint8_t> explicit_nonce) const {
    auto used = key.used();
    ExportedTrafficKeys keys{algorithm_->kind, std::vector<uint8_t>(used.begin(), used.end()), {}};
    if (is_gcm()) {
        // For GCM the exported kind follows from the number of key bytes, 16 or 32; another length
        // is fatal.
        if (used.size() == 16) {
            keys.kind = aead::AeadKind::Aes128Gcm;
        } else if (used.size() == 32) {
            keys.kind = aead::AeadKind::Aes256Gcm;
        } else {
            orv_kestro_types::fatal("Unspecified");
        }
        if (iv.size() != 4 || explicit_nonce.size() != kTls12GcmExplicitNonceLen)
            orv_kestro_types::fatal("Unspecified");
        std::memcpy(keys.iv.data(), iv.data(), 4);
        std::memcpy(keys.iv.data() + 4, explicit_nonce.data(), kTls12GcmExplicitNonceLen);
    } else {
        if (iv.size() != aead::kNonceLen) orv_kestro_types::fatal("Unspecified");
        std::memcpy(keys.iv.data(), iv.data(), iv.size());
    }
    return keys;
}

bool Tls12Aead::is_validated() const { return is_gcm() && orv_lc_rs::is_validated(); }

}  // namespace orv_lc_rs::tls_provider
