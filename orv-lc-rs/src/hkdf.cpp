/*
 * Derives keys with HKDF. HkdfSalt::extract does no hashing; it stores secret and salt in a Prk,
 * and expand later runs both steps in one call. A Prk made by from_bytes holds a finished key
 * instead, so expand runs only the second step. Key material is wiped when its holder is
 * destroyed.
 */
#include "orv_lc_rs/hkdf.hpp"

#include <cstring>

#include "orv_kestro_types/error.hpp"
#include "orv_lc/hkdf.h"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::hkdf {

SecretBytes::~SecretBytes() { wipe_bytes(bytes_.data(), bytes_.size()); }

HkdfSalt::HkdfSalt(const digest::DigestAlgorithm& algorithm, std::span<const uint8_t> salt)
    : algorithm_(&algorithm), salt_(std::make_shared<const SecretBytes>(salt)) {}

// In TLS 1.3 the salt of one stage is the previous stage's secret, so the salt copy is wiped on
// release like the secret copy.
Prk HkdfSalt::extract(std::span<const uint8_t> secret) const {
    // The secret is copied while the salt is shared, so the Prk stays usable after the HkdfSalt is
    // gone.
    return Prk(*algorithm_, std::make_shared<const SecretBytes>(secret), salt_);
}

Prk Prk::from_bytes(const digest::DigestAlgorithm& algorithm, std::span<const uint8_t> key) {
    // Longer keys would overrun the fixed array, so this stops the program and does not return an
    // error.
    if (key.size() > kMaxPrkLen) orv_kestro_types::fatal("Prk length limit exceeded.");
    Prk prk(algorithm);
    std::memcpy(prk.key_.data(), key.data(), key.size());
    prk.key_len_ = key.size();
    return prk;
}

Prk::~Prk() { wipe_bytes(key_.data(), key_.size()); }

Prk::Prk(Prk&& other) noexcept
    : algorithm_(other.algorithm_),
      secret_(std::move(other.secret_)),
      salt_(std::move(other.salt_)),
      key_(other.key_),
      key_len_(other.key_len_) {
    wipe_bytes(other.key_.data(), other.key_.size());
    other.key_len_ = 0;
}

std::expected<void, Unspecified> Prk::expand(InfoPieces info, std::size_t len, std::span<uint8_t> out) const {
    if (out.size() != len) return std::unexpected(Unspecified{});

    std::size_t info_len = 0;
    for (auto piece : info) info_len += piece.size();
    std::array<uint8_t, kInlineInfoLen> inline_info{};
    std::vector<uint8_t> heap_info;
    uint8_t* joined = inline_info.data();
    // Short infos are joined on the stack; only longer ones cost an allocation.
    if (info_len > kInlineInfoLen) {
        heap_info.resize(info_len);
        joined = heap_info.data();
    }
    std::size_t at = 0;
    for (auto piece : info) {
        // An empty piece may have a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!piece.empty()) std::memcpy(joined + at, piece.data(), piece.size());
        at += piece.size();
    }

    const orv_lc::EVP_MD* md = digest::digest_for_id(algorithm_->id);
    int ok = 0;
    // A set secret_ marks a Prk from extract, which also set salt_.
    if (secret_) {
        auto secret = secret_->bytes();
        auto salt = salt_->bytes();
        ok = orv_lc::hkdf(out.data(), len, md, secret.data(), secret.size(), salt.data(), salt.size(), joined,
                          info_len);
    } else {
        ok = orv_lc::hkdf_expand(out.data(), len, md, key_.data(), key_len_, joined, info_len);
    }
    if (ok != 1) return std::unexpected(Unspecified{});
    return {};
}

}  // namespace orv_lc_rs::hkdf
