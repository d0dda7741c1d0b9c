/*
 * Derives TLS key material: HKDF for TLS 1.3 and the PRF for TLS 1.2. In TLS 1.3 an extract step
 * yields a TlsHkdfExpander, which holds the pseudorandom key and expands it into output; TLS 1.2
 * writes straight to the caller's buffer. Both can take a key exchange by ownership, complete it
 * for their TLS version and release it before using the secret. Working copies of derived bytes
 * are wiped, and failures the caller can't act on end in fatal().
 */
#include "orv_lc_rs/tls_provider/hkdf.hpp"

#include <cstring>
#include <vector>

#include "orv_kestro_types/error.hpp"
#include "orv_lc/hkdf.h"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::tls_provider {

namespace {

// Sized for the longest digest, so that hash_len_zeros() can cut a prefix for any algorithm, such
// as 32 bytes for SHA-256 or 48 for SHA-384.
constexpr std::array<uint8_t, digest::kMaxOutputLen> kZeros{};

std::span<const uint8_t> hash_len_zeros(const digest::DigestAlgorithm& algorithm) {
    return std::span(kZeros).first(algorithm.output_len);
}

// An absent salt is replaced by hash-length zeros, while a salt that is present but empty is
// passed on as it is.
std::unique_ptr<TlsHkdfExpander> extract(const digest::DigestAlgorithm& algorithm,
                                         std::optional<std::span<const uint8_t>> salt,
                                         std::span<const uint8_t> secret) {
    hkdf::HkdfSalt salt_handle(algorithm, salt ? *salt : hash_len_zeros(algorithm));
    return std::make_unique<TlsHkdfExpander>(salt_handle.extract(secret), algorithm);
}

// The PRF secret: a heap copy for one derivation, wiped when released.
class PrfSecret {
public:
    PrfSecret(digest::DigestAlgorithmId id, std::span<const uint8_t> secret) : id_(id), secret_(secret) {}
    digest::DigestAlgorithmId id() const { return id_; }
    std::span<const uint8_t> bytes() const { return secret_.bytes(); }

private:
    digest::DigestAlgorithmId id_;
    hkdf::SecretBytes secret_;
};

}  // namespace

const TlsHkdf TLS13_HKDF_SHA256{&digest::SHA256, &digest::SHA256};
const TlsHkdf TLS13_HKDF_SHA384{&digest::SHA384, &digest::SHA384};
const TlsPrf TLS12_PRF_SHA256{digest::DigestAlgorithmId::SHA256};
const TlsPrf TLS12_PRF_SHA384{digest::DigestAlgorithmId::SHA384};

std::expected<void, OutputLengthError> TlsHkdfExpander::expand_into(hkdf::InfoPieces info,
                                                                    std::span<uint8_t> out) const {
    // HKDF numbers its output blocks with one byte, which caps the output at 255 blocks. For
    // SHA-256 that is 255 * 32 = 8160 bytes, so a request for 8161 is refused here.
    if (out.size() > 255 * prk_.algorithm().output_len) return std::unexpected(OutputLengthError{});
    if (!prk_.expand(info, out.size(), out)) return std::unexpected(OutputLengthError{});
    return {};
}

OkmBlock TlsHkdfExpander::expand_full(hkdf::InfoPieces info) const {
    OkmBlock block;
    // Exactly one digest length is asked for, far below the limit in expand_into(), so a failure
    // here is fatal instead of being returned.
    block.len = algorithm_->output_len;
    if (!prk_.expand(info, block.len, std::span(block.value).first(block.len)))
        orv_kestro_types::fatal("Unspecified");
    return block;
}

std::unique_ptr<TlsHkdfExpander> TlsHkdf::extract_zero_secret(
    std::optional<std::span<const uint8_t>> salt) const {
    return extract(*hkdf_algorithm, salt, hash_len_zeros(*hkdf_algorithm));
}

std::unique_ptr<TlsHkdfExpander> TlsHkdf::extract_secret(std::optional<std::span<const uint8_t>> salt,
                                                         std::span<const uint8_t> secret) const {
    return extract(*hkdf_algorithm, salt, secret);
}

std::expected<std::unique_ptr<TlsHkdfExpander>, TlsError> TlsHkdf::extract_kx_secret(
    std::optional<std::span<const uint8_t>> salt, std::unique_ptr<EphemeralKeyExchange> kx,
    std::span<const uint8_t> peer_share) const {
    auto secret = kx->complete_for_tls_version(peer_share, kTls13);
    // Released before the result is looked at, so the exchange is gone on the error path too.
    kx.reset();
    if (!secret) return std::unexpected(std::move(secret.error()));
    return extract(*hkdf_algorithm, salt, secret->secret_bytes());
}

std::unique_ptr<TlsHkdfExpander> TlsHkdf::expander_from_prk(std::span<const uint8_t> prk) const {
    return std::make_unique<TlsHkdfExpander>(hkdf::Prk::from_bytes(*hkdf_algorithm, prk), *hkdf_algorithm);
}

OkmBlock TlsHkdf::sign_hmac(std::span<const uint8_t> key, std::span<const uint8_t> message) const {
    auto hmac_key = hmac::HmacKey::create(*hmac_algorithm, key);
    if (!hmac_key) orv_kestro_types::fatal("Unable to create HmacContext");
    hmac::HmacTag tag = hmac_key->sign(message);
    OkmBlock block;
    std::memcpy(block.value.data(), tag.value.data(), tag.len);
    block.len = tag.len;
    // The whole array is wiped, not just the first tag.len bytes, once the tag has been copied
    // into the block.
    wipe_bytes(tag.value.data(), tag.value.size());
    return block;
}

bool TlsHkdf::is_validated() const { return orv_lc_rs::is_validated(); }

void TlsPrf::derive_from_secret(std::span<uint8_t> out, std::span<const uint8_t> secret,
                                std::span<const uint8_t> label, std::span<const uint8_t> seed) const {
    if (secret.empty() || out.empty()) orv_kestro_types::fatal("Unspecified");
    // The output is built in a separate buffer, so out is written only after the PRF has
    // succeeded.
    std::vector<uint8_t> derived(out.size());
    int ok = 0;
    {
        // The inner scope ends the life of this copy of the secret before the result is checked,
        // so it is already wiped if fatal() follows.
        PrfSecret prf_secret(id, secret);
        auto bytes = prf_secret.bytes();
        ok = orv_lc::tls_prf_compute(digest::digest_for_id(prf_secret.id()), derived.data(), derived.size(),
                                     bytes.data(), bytes.size(), label.data(), label.size(), seed.data(),
                                     seed.size(), nullptr, 0);
    }
    if (ok != 1) {
        wipe_bytes(derived.data(), derived.size());
        orv_kestro_types::fatal("Unspecified");
    }
    std::memcpy(out.data(), derived.data(), out.size());
    wipe_bytes(derived.data(), derived.size());
}

std::expected<void, TlsError> TlsPrf::derive_from_kx(std::span<uint8_t, 48> out,
                                                     std::unique_ptr<EphemeralKeyExchange> kx,
                                                     std::span<const uint8_t> peer_share,
                                                     std::span<const uint8_t> label,
                                                     std::span<const uint8_t> seed) const {
    // If the exchange fails, its error is returned and out is left untouched. On success the
    // secret must not be empty, since derive_from_secret() treats that as fatal.
    auto secret = kx->complete_for_tls_version(peer_share, kTls12);
    kx.reset();
    if (!secret) return std::unexpected(std::move(secret.error()));
    derive_from_secret(out, secret->secret_bytes(), label, seed);
    return {};
}

bool TlsPrf::is_validated() const { return orv_lc_rs::is_validated(); }

}  // namespace orv_lc_rs::tls_provider
