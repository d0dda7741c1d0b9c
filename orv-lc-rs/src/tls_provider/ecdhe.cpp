/*
 * Runs elliptic-curve Diffie-Hellman over X25519, P-256 and P-384 as TLS key exchanges. A group's
 * start() makes a new private key and its public share and passes them, with the group's share
 * check, to an EcdheKeyExchange, whose complete() turns the peer's share into the secret. A side
 * that already holds the peer's share gets both steps at once from start_and_complete().
 */
#include "orv_lc_rs/tls_provider/ecdhe.hpp"

#include "orv_kestro_types/error.hpp"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::tls_provider {

namespace {

bool x25519_share_ok(std::span<const uint8_t> share) { return share.size() == 32; }
// Tests just the leading byte that marks an uncompressed point, not the length or the coordinates.
// The empty test has to come first, as share[0] of an empty span is undefined.
bool uncompressed_point_share_ok(std::span<const uint8_t> share) {
    return !share.empty() && share[0] == 0x04;
}

}  // namespace

// With false as its last argument this group's fips() is false whatever is_validated() returns.
const EcdheGroup X25519("X25519", agreement::AgreementAlgorithm::X25519, x25519_share_ok, kX25519, false);
const EcdheGroup SECP256R1("secp256r1", agreement::AgreementAlgorithm::EcdhP256, uncompressed_point_share_ok,
                           kSecp256r1, true);
const EcdheGroup SECP384R1("secp384r1", agreement::AgreementAlgorithm::EcdhP384, uncompressed_point_share_ok,
                           kSecp384r1, true);

std::expected<SharedSecret, TlsError> EphemeralKeyExchange::complete_hybrid_component(
    std::span<const uint8_t>) {
    orv_kestro_types::fatal("complete_hybrid_component called on an exchange that is not hybrid");
}

bool EcdheGroup::fips() const { return fips_allowed_ && is_validated(); }

std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> EcdheGroup::start() const {
    auto private_key = agreement::generate_agreement_key(algorithm_);
    if (!private_key) return std::unexpected(TlsError::failed_to_get_random_bytes());
    auto public_key = agreement::compute_public_key(*private_key);
    if (!public_key) return std::unexpected(TlsError::failed_to_get_random_bytes());
    return std::make_unique<EcdheKeyExchange>(std::move(*private_key), std::move(*public_key), check_, name_);
}

std::expected<CompletedExchange, TlsError> EcdheGroup::start_and_complete(
    std::span<const uint8_t> peer_share) const {
    auto exchange = start();
    if (!exchange) return std::unexpected(exchange.error());
    NamedGroup group = (*exchange)->group();
    auto own = (*exchange)->pub_key();
    // Copied before complete() so that the result doesn't depend on the exchange, which is
    // destroyed on return.
    std::vector<uint8_t> share(own.begin(), own.end());
    auto secret = (*exchange)->complete(peer_share);
    if (!secret) return std::unexpected(secret.error());
    return CompletedExchange{group, std::move(share), std::move(*secret)};
}

std::expected<SharedSecret, TlsError> EcdheKeyExchange::complete(std::span<const uint8_t> peer_share) {
    auto invalid = TlsError::peer_misbehaved(TlsError::Misbehaviour::InvalidKeyShare);
    if (!check_(peer_share)) return std::unexpected(invalid);
    auto secret = agreement::agree(private_key_, private_key_.algorithm(), peer_share);
    // A failed agreement gives the same error as a failed share check.
    if (!secret) return std::unexpected(invalid);
    SharedSecret result(std::move(*secret));
    return result;
}

}  // namespace orv_lc_rs::tls_provider
