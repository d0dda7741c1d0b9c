// Random payloads and sequence numbers for every record decrypter. Input: one byte choosing the
// decrypter (low bits) and whether the payload is first sealed by the matching encrypter (so that
// the paths after a good tag are reached), 8 bytes of sequence number, one byte of content type,
// one byte naming a position to flip (0 leaves the record intact), then the payload. Checks that
// nothing crashes or leaks, that an intact sealed record opens to what was sealed, and that a
// refused record leaves no plaintext behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orv_lc_rs/tls_provider/record.hpp"

namespace {

using namespace orv_lc_rs::tls_provider;

constexpr Iv kFuzzIv = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb};

AeadKeyBytes fuzz_key(std::size_t len) {
    std::vector<uint8_t> key(len);
    for (std::size_t i = 0; i < len; ++i) key[i] = static_cast<uint8_t>(i * 13 + 5);
    return AeadKeyBytes::from(key);
}

struct Pair {
    std::unique_ptr<RecordEncrypter> encrypter;
    std::unique_ptr<RecordDecrypter> decrypter;
    bool tls13;
};

Pair make_pair(unsigned which) {
    static const Tls13Aead* const tls13[] = {&TLS13_AES_128_GCM, &TLS13_AES_256_GCM,
                                             &TLS13_CHACHA20_POLY1305};
    static const Tls12Aead* const tls12[] = {&TLS12_AES_128_GCM, &TLS12_AES_256_GCM,
                                             &TLS12_CHACHA20_POLY1305};
    if (which < 3) {
        const Tls13Aead& aead = *tls13[which];
        auto a = fuzz_key(aead.aead_key_length()), b = fuzz_key(aead.aead_key_length());
        return {aead.make_encrypter(a, kFuzzIv), aead.make_decrypter(b, kFuzzIv), true};
    }
    const Tls12Aead& aead = *tls12[which - 3];
    KeyBlockLayout layout = aead.key_block_layout();
    auto a = fuzz_key(layout.key_len), b = fuzz_key(layout.key_len);
    std::span<const uint8_t> iv(kFuzzIv.data(), layout.fixed_iv_len);
    std::span<const uint8_t> explicit_nonce(kFuzzIv.data() + 4, layout.explicit_nonce_len);
    return {aead.make_encrypter(a, iv, explicit_nonce), aead.make_decrypter(b, iv), false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 11) return 0;
    unsigned which = (data[0] & 0x7f) % 6;
    bool seal_first = (data[0] & 0x80) != 0;
    uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = seq << 8 | data[1 + i];
    ContentType type = data[9];
    uint8_t flip = data[10];
    std::vector<uint8_t> input(data + 11, data + size);

    Pair pair = make_pair(which);
    const ProtocolVersion version = kTls12;
    std::vector<uint8_t> payload = input;
    if (seal_first) {
        if (input.size() > kMaxPlaintext) return 0;
        auto sealed = pair.encrypter->encrypt_record({type, version, input}, seq);
        if (!sealed) std::abort();  // a fresh encrypter takes any first sequence number
        payload.assign(sealed->payload.begin() + kHeaderRoom, sealed->payload.end());
        if (payload.size() != pair.encrypter->encrypted_record_length(input.size())) std::abort();
    }
    if (flip != 0 && !payload.empty()) payload[flip % payload.size()] ^= 0x01;

    ContentType outer = pair.tls13 ? kApplicationData : type;
    auto plain = pair.decrypter->decrypt_record({outer, version, payload}, seq);
    if (seal_first && flip == 0) {
        // What was sealed comes back. (A TLS 1.3 record sealed with type 0 is read as padding, so
        // its type and length are not what went in.)
        if (!(pair.tls13 && type == 0) &&
            (!plain || plain->type != type || plain->payload.size() != input.size() ||
             (!input.empty() && std::memcmp(plain->payload.data(), input.data(), input.size()) != 0))) {
            std::abort();
        }
    } else if (seal_first && !plain) {
        // A sealed record with one flipped bit fails to open, and the opened area holds zeros.
        std::size_t start = which == 3 || which == 4 ? kTls12GcmExplicitNonceLen : 0;
        for (std::size_t i = start; i + 16 < payload.size(); ++i) {
            if (payload[i] != 0) std::abort();
        }
    } else if (seal_first) {
        std::abort();  // a flipped bit must not open
    }
    return 0;
}
