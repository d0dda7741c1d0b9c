/*
 * Builds AEAD contexts of the C library, keeps them in owning handles, and seals or opens data
 * with them. An algorithm table entry carries the function that turns raw key bytes into a handle,
 * and aead_context_key_new calls it. TLS record keys take a separate route, which picks a
 * protocol-specific method and fixes the direction at creation. The seal and open functions borrow
 * a handle and take the nonce by value, so their copy is wiped once the call is over. Failures
 * come back as a bare Unspecified that carries no reason.
 */
#include "orv_lc_rs/aead.hpp"

#include <limits>

#include "orv_lc/mem.h"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::aead {

namespace {

constexpr uint64_t kNoInputLimit = std::numeric_limits<uint64_t>::max();

// Allocates, zeroes and initialises a C context; nothing is left behind on failure.
std::expected<AeadContextHandle, Unspecified> new_context(const orv_lc::EVP_AEAD* description,
                                                          AeadVariant variant, std::span<const uint8_t> key,
                                                          std::size_t tag_len, const int* direction) {
    // The memory comes from the C library's own allocator because the pointer is later handed to
    // aead_ctx_free, either below on failure or by the handle that owns it.
    auto* ctx =
        static_cast<orv_lc::EVP_AEAD_CTX*>(ORV_LC_SYMBOL(OPENSSL_malloc)(sizeof(orv_lc::EVP_AEAD_CTX)));
    if (ctx == nullptr) return std::unexpected(Unspecified{});
    // Zeroing comes before init so that the failure branch gives aead_ctx_free a context in a
    // defined state, even if init stopped before writing to it.
    orv_lc::aead_ctx_zero_init(ctx);
    // The direction is a pointer because 0 is a real direction (kOpen); null is what selects the
    // init without a direction.
    int ok = direction == nullptr ? orv_lc::aead_ctx_init(ctx, description, key.data(), key.size(), tag_len)
                                  : orv_lc::aead_ctx_init_with_direction(ctx, description, key.data(),
                                                                         key.size(), tag_len, *direction);
    if (ok != 1) {
        orv_lc::aead_ctx_free(ctx);
        return std::unexpected(Unspecified{});
    }
    // From here the handle owns ctx, and the variant only records which method it was built with.
    return AeadContextHandle(ctx, variant);
}

// The algorithm kind and the key length must both match before a method is chosen. An Aes128Gcm
// spec with a 32-byte key is refused, and so is ChaCha20Poly1305 with a key of any length, because
// neither branch covers it. Both refusals happen before a context is allocated.
std::expected<TlsRecordKey, Unspecified> tls_record_key(const AeadAlgorithmSpec& algorithm,
                                                        TlsRecordProtocol protocol,
                                                        std::span<const uint8_t> key, int direction) {
    const orv_lc::EVP_AEAD* description = nullptr;
    AeadVariant variant{};
    // A protocol value other than Tls12 gets the TLS 1.3 methods, so a new protocol added to the
    // enum would silently land there.
    bool tls12 = protocol == TlsRecordProtocol::Tls12;
    if (algorithm.kind == AeadKind::Aes128Gcm && key.size() == 16) {
        description = tls12 ? orv_lc::aead_method_aes128_gcm_tls12() : orv_lc::aead_method_aes128_gcm_tls13();
        variant = tls12 ? AeadVariant::Aes128GcmTls12 : AeadVariant::Aes128GcmTls13;
    } else if (algorithm.kind == AeadKind::Aes256Gcm && key.size() == 32) {
        description = tls12 ? orv_lc::aead_method_aes256_gcm_tls12() : orv_lc::aead_method_aes256_gcm_tls13();
        variant = tls12 ? AeadVariant::Aes256GcmTls12 : AeadVariant::Aes256GcmTls13;
    } else {
        return std::unexpected(Unspecified{});
    }
    // The address of the by-value parameter is enough, since new_context reads it during the call
    // and does not keep it.
    auto handle = new_context(description, variant, key, kTagLen, &direction);
    if (!handle) return std::unexpected(handle.error());
    return TlsRecordKey(std::move(*handle), algorithm, protocol);
}

// These two values go to the C library unchanged as its direction argument, so they have to agree
// with its numbering.
constexpr int kOpen = 0;
constexpr int kSeal = 1;

}  // namespace

// The number after the constructor function is the key length in bytes, and it repeats the length
// that function checks: 16 here, 32 for the next two. Change both together.
const AeadAlgorithmSpec AES_128_GCM{aes128_gcm_context_new, 16, kNoInputLimit, AeadKind::Aes128Gcm};
const AeadAlgorithmSpec AES_256_GCM{aes256_gcm_context_new, 32, kNoInputLimit, AeadKind::Aes256Gcm};
const AeadAlgorithmSpec CHACHA20_POLY1305{chacha20_poly1305_context_new, 32, kNoInputLimit,
                                          AeadKind::ChaCha20Poly1305};

// A handle that was moved from by assignment holds null, so this call also runs with a null
// pointer.
AeadContextHandle::~AeadContextHandle() { orv_lc::aead_ctx_free(ctx_); }

// The old context is freed before the new one is taken over, which is why self-assignment has to
// be excluded: it would free the context and then keep using it. The source is left with null, so
// one handle owns the context.
AeadContextHandle& AeadContextHandle::operator=(AeadContextHandle&& other) noexcept {
    if (this != &other) {
        orv_lc::aead_ctx_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
        variant_ = other.variant_;
    }
    return *this;
}

// The length is checked here so that a wrong key is refused before any allocation. The tag length
// is not checked here; it goes on to the C library's init.
std::expected<AeadContextHandle, Unspecified> aes128_gcm_context_new(std::span<const uint8_t> key,
                                                                     std::size_t tag_len) {
    if (key.size() != 16) return std::unexpected(Unspecified{});
    return new_context(orv_lc::aead_method_aes128_gcm(), AeadVariant::Aes128Gcm, key, tag_len, nullptr);
}

std::expected<AeadContextHandle, Unspecified> aes256_gcm_context_new(std::span<const uint8_t> key,
                                                                     std::size_t tag_len) {
    if (key.size() != 32) return std::unexpected(Unspecified{});
    return new_context(orv_lc::aead_method_aes256_gcm(), AeadVariant::Aes256Gcm, key, tag_len, nullptr);
}

std::expected<AeadContextHandle, Unspecified> chacha20_poly1305_context_new(std::span<const uint8_t> key,
                                                                            std::size_t tag_len) {
    if (key.size() != 32) return std::unexpected(Unspecified{});
    return new_context(orv_lc::aead_method_chacha20_poly1305(), AeadVariant::ChaCha20Poly1305, key, tag_len,
                       nullptr);
}

// The spec's own function checks the key length, so a wrong length surfaces here as its error. The
// context is created with the full tag length kTagLen, which the seal and open functions below
// count on.
std::expected<AeadContextKey, Unspecified> aead_context_key_new(const AeadAlgorithmSpec& algorithm,
                                                                std::span<const uint8_t> key) {
    auto handle = algorithm.new_context(key, kTagLen);
    if (!handle) return std::unexpected(handle.error());
    return AeadContextKey(std::move(*handle), algorithm);
}

// The context is set up for opening at creation; a connection that also sends needs a second key
// from tls_record_key_for_sealing.
std::expected<TlsRecordKey, Unspecified> tls_record_key_for_opening(const AeadAlgorithmSpec& algorithm,
                                                                    TlsRecordProtocol protocol,
                                                                    std::span<const uint8_t> key) {
    return tls_record_key(algorithm, protocol, key, kOpen);
}

std::expected<TlsRecordKey, Unspecified> tls_record_key_for_sealing(const AeadAlgorithmSpec& algorithm,
                                                                    TlsRecordProtocol protocol,
                                                                    std::span<const uint8_t> key) {
    return tls_record_key(algorithm, protocol, key, kSeal);
}

AeadNonce::~AeadNonce() { wipe_bytes(bytes_.data(), bytes_.size()); }

// Copies the bytes and then wipes the source, so a nonce passed along by move does not leave a
// second copy behind.
AeadNonce::AeadNonce(AeadNonce&& other) noexcept : bytes_(other.bytes_) {
    wipe_bytes(other.bytes_.data(), other.bytes_.size());
}

// The view covers the length the seal call reported, not the whole array, and it points into the
// tag, so the tag must outlive it.
std::span<const uint8_t> aead_tag_bytes(const AeadTag& tag) { return {tag.value.data(), tag.len}; }

// Encrypts buffer[start..] in place and appends the tag; bytes before start stay as they are, as a
// record header would. start must not exceed buffer.size(), or n wraps around. With 25 bytes and
// start 5, n is 20, the buffer grows by kTagLen, and the C call may write 20 + kTagLen bytes from
// offset 5. On failure the buffer keeps its enlarged size.
std::expected<void, Unspecified> seal_with_trailing_tag(const AeadContextHandle& key, AeadNonce nonce,
                                                        std::span<const uint8_t> ad,
                                                        std::vector<uint8_t>& buffer, std::size_t start) {
    std::size_t n = buffer.size() - start;
    buffer.resize(buffer.size() + kTagLen);
    // Taken after the resize, which may move the storage and leave an earlier pointer dangling.
    uint8_t* in_out = buffer.data() + start;
    std::size_t out_len = 0;
    if (orv_lc::aead_ctx_seal(key.get(), in_out, &out_len, n + kTagLen, nonce.bytes().data(), kNonceLen,
                              in_out, n, ad.data(), ad.size()) != 1) {
        return std::unexpected(Unspecified{});
    }
    return {};
}

// Passes the same span as input and output, so seal_to encrypts in place and its size comparison
// holds by construction.
std::expected<AeadTag, Unspecified> seal_with_detached_tag(const AeadContextHandle& key, AeadNonce nonce,
                                                           std::span<const uint8_t> ad,
                                                           std::span<uint8_t> in_out) {
    return seal_to(key, std::move(nonce), ad, in_out, in_out);
}

std::expected<std::span<uint8_t>, Unspecified> open_with_trailing_tag(const AeadContextHandle& key,
                                                                      AeadNonce nonce,
                                                                      std::span<const uint8_t> ad,
                                                                      std::span<uint8_t> in_out) {
    // Input shorter than a tag gives 0 instead of a wrapped subtraction. The C call still receives
    // the real input size and has to refuse it.
    std::size_t plain_len = in_out.size() >= kTagLen ? in_out.size() - kTagLen : 0;
    std::size_t out_len = 0;
    if (ORV_LC_SYMBOL(EVP_AEAD_CTX_open)(key.get(), in_out.data(), &out_len, plain_len, nonce.bytes().data(),
                                         kNonceLen, in_out.data(), in_out.size(), ad.data(),
                                         ad.size()) != 1) {
        return std::unexpected(Unspecified{});
    }
    // The result is a view of the front of the caller's buffer, with the tag cut off; no bytes are
    // copied.
    return in_out.first(plain_len);
}

std::expected<AeadTag, Unspecified> seal_to(const AeadContextHandle& key, AeadNonce nonce,
                                            std::span<const uint8_t> ad, std::span<const uint8_t> in,
                                            std::span<uint8_t> out) {
    AeadTag tag;
    // The scatter call is given no capacity for the ciphertext, so the sizes have to be compared
    // here to keep it from writing past out.
    if (out.size() != in.size()) return std::unexpected(Unspecified{});
    // The null pointer and 0 mean there is no extra input to encrypt behind the main text, so the
    // tag buffer receives the tag alone.
    if (orv_lc::aead_ctx_seal_scatter(key.get(), out.data(), tag.value.data(), &tag.len, kTagLen,
                                      nonce.bytes().data(), kNonceLen, in.data(), in.size(), nullptr, 0,
                                      ad.data(), ad.size()) != 1) {
        return std::unexpected(Unspecified{});
    }
    return tag;
}

std::expected<void, Unspecified> open_to(const AeadContextHandle& key, AeadNonce nonce,
                                         std::span<const uint8_t> ad, std::span<const uint8_t> in,
                                         std::span<const uint8_t> tag, std::span<uint8_t> out) {
    // As in seal_to, the C call learns the input size but not the size of out, so this comparison
    // is what bounds the write. The tag's length is passed on as the caller gave it.
    if (out.size() != in.size()) return std::unexpected(Unspecified{});
    if (orv_lc::aead_ctx_open_gather(key.get(), out.data(), nonce.bytes().data(), kNonceLen, in.data(),
                                     in.size(), tag.data(), tag.size(), ad.data(), ad.size()) != 1) {
        return std::unexpected(Unspecified{});
    }
    return {};
}

}  // namespace orv_lc_rs::aead
