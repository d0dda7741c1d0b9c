/*
 * Provides ML-KEM-768 and its hybrid with X25519 as TLS key exchanges. The initiator calls
 * start(), sends the share and passes the reply to complete(); the responder does its whole part
 * in start_and_complete(). ML-KEM isn't symmetric: the initiator's share is an encapsulation key
 * and the responder's is a ciphertext, so the two differ in length. A hybrid runs both components
 * and joins their shares, and likewise their secrets, in the order its Layout gives. An exchange
 * can be completed once, and a second attempt is fatal. The known-answer functions at the end run
 * the same join and split code with given keys.
 */
#include "orv_lc_rs/tls_provider/kem.hpp"

#include <algorithm>
#include <optional>

#include "orv_kestro_types/error.hpp"
#include "orv_lc/evp.h"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::tls_provider {

// Must stay above X25519MLKEM768, which is built from it: objects in one file are initialised in
// order of definition.
const MlKem MLKEM768(kem::ML_KEM_768, kMlKem768);
// With these lengths a client share is 1184 + 32 = 1216 bytes and a server share 1088 + 32 = 1120,
// the ML-KEM part first in both.
const Hybrid X25519MLKEM768(X25519, MLKEM768, kX25519MlKem768,
                            Layout{.classical_share_len = 32,
                                   .post_quantum_client_share_len = 1184,
                                   .post_quantum_server_share_len = 1088,
                                   .post_quantum_first = true});

namespace {

using orv_kestro_types::debug::Formatter;
using orv_kestro_types::debug::Raw;

TlsError invalid_key_share() { return TlsError::peer_misbehaved(TlsError::Misbehaviour::InvalidKeyShare); }

std::string_view kem_group_text(NamedGroup group) {
    switch (group) {
        case kMlKem768:
            return "MLKEM768";
        case kX25519MlKem768:
            return "X25519MLKEM768";
        default:
            orv_kestro_types::fatal("KEM group code point outside the provider's groups");
    }
}

// ---- ML-KEM component

// A started exchange around a new decapsulation key, or the general errors of a failed start.
std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> mlkem_exchange_of(
    std::expected<kem::KemPrivateKey, Unspecified> generated, NamedGroup group) {
    if (!generated) return std::unexpected(TlsError::general("key generation failed"));
    auto private_key = std::make_unique<kem::KemPrivateKey>(std::move(*generated));
    std::optional<std::vector<uint8_t>> bytes;
    // Failing to derive the public key and failing to read its bytes both leave bytes empty, and
    // so end in the same error below.
    if (auto public_key = kem::kem_public_key_of(*private_key)) {
        if (auto read = kem::kem_public_key_bytes(*public_key)) bytes.emplace(std::move(*read));
    }
    if (!bytes) return std::unexpected(TlsError::general("encaps failed"));
    // The exchange gets its own copy of the share, after which the buffer that was read is wiped.
    std::vector<uint8_t> own_share(*bytes);
    kem::wipe_buffer(*bytes);
    return std::make_unique<MlKemKeyExchange>(std::move(private_key), std::move(own_share), group);
}

using Encapsulate = std::expected<kem::Encapsulated, Unspecified> (*)(const kem::KemPublicKey&,
                                                                      std::span<const uint8_t>);

// The responder's side: encapsulate to the initiator's key; every failure is invalid key share.
std::expected<CompletedExchange, TlsError> mlkem_respond(const MlKem& group,
                                                         std::span<const uint8_t> client_share,
                                                         Encapsulate encapsulate,
                                                         std::span<const uint8_t> message) {
    const kem::KemAlgorithm& alg = group.algorithm();
    // The length is checked before the bytes are parsed as a key.
    if (client_share.size() != alg.encapsulation_key_len) return std::unexpected(invalid_key_share());
    auto public_key = kem::kem_public_key_from_bytes(alg, client_share);
    if (!public_key) return std::unexpected(invalid_key_share());
    auto encapsulated = encapsulate(*public_key, message);
    if (!encapsulated) return std::unexpected(invalid_key_share());
    // The result has to be built before the two wipes below, which erase the buffers it is made
    // from.
    CompletedExchange out{group.name(), encapsulated->ciphertext, SharedSecret(encapsulated->shared_secret)};
    kem::wipe_buffer(encapsulated->shared_secret);
    kem::wipe_buffer(encapsulated->ciphertext);
    return out;
}

// Ignores the message, which is a parameter only so that the function fits Encapsulate. The
// known-answer path passes an encapsulation that does use it.
std::expected<kem::Encapsulated, Unspecified> encapsulate_fresh(const kem::KemPublicKey& key,
                                                                std::span<const uint8_t>) {
    return kem::kem_encapsulate(key);
}

// ---- hybrid

// Two parts in layout order.
std::vector<uint8_t> hybrid_join(const Layout& layout, std::span<const uint8_t> post_quantum,
                                 std::span<const uint8_t> classical) {
    std::vector<uint8_t> out;
    // Reserving the full length means neither insert reallocates. This function also joins
    // secrets, and a reallocation would leave an unwiped partial copy in freed memory.
    out.reserve(post_quantum.size() + classical.size());
    auto first = layout.post_quantum_first ? post_quantum : classical;
    auto second = layout.post_quantum_first ? classical : post_quantum;
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// Both spans are views into the received share, so they must not be used after its bytes are gone.
struct HybridParts {
    std::span<const uint8_t> post_quantum;
    std::span<const uint8_t> classical;
};

// A received share cut into its parts, the post-quantum part being `post_quantum_len` bytes; none
// when the share's length is not exactly both parts'.
std::optional<HybridParts> hybrid_split(const Layout& layout, std::span<const uint8_t> share,
                                        std::size_t post_quantum_len) {
    // The exact match makes the cuts below stay in range. A 1216-byte client share with
    // post_quantum_len 1184 gives bytes 0 to 1183 to ML-KEM and the last 32 to X25519; 1215 or
    // 1217 bytes give none.
    if (share.size() != layout.classical_share_len + post_quantum_len) return std::nullopt;
    if (layout.post_quantum_first)
        return HybridParts{share.first(post_quantum_len), share.subspan(post_quantum_len)};
    return HybridParts{share.subspan(layout.classical_share_len), share.first(layout.classical_share_len)};
}

using StartResult = std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError>;

// Joins two started component exchanges; the first error is returned unchanged (a started classical
// exchange is released with the result).
StartResult hybrid_start_of(const Hybrid& group, StartResult classical, StartResult post_quantum) {
    if (!classical) return std::unexpected(classical.error());
    if (!post_quantum) return std::unexpected(post_quantum.error());
    // Joined while both components are still held here, as the next statement moves them into the
    // new exchange.
    std::vector<uint8_t> share =
        hybrid_join(group.layout(), (*post_quantum)->pub_key(), (*classical)->pub_key());
    return std::make_unique<HybridKeyExchange>(std::move(share), group.layout(), std::move(*classical),
                                               std::move(*post_quantum), group.name());
}

using CompleteResult = std::expected<CompletedExchange, TlsError>;

// Takes the two component responders as callables, so that the real and the known-answer paths
// share the splitting, the order and the error handling. Each receives its part of the client
// share and returns its own share and secret.
template <class Classical, class PostQuantum>
CompleteResult hybrid_respond(const Hybrid& group, std::span<const uint8_t> client_share, Classical classical,
                              PostQuantum post_quantum) {
    const Layout& layout = group.layout();
    // The responder receives a client share, so the client length applies;
    // HybridKeyExchange::complete() uses the server length.
    auto parts = hybrid_split(layout, client_share, layout.post_quantum_client_share_len);
    if (!parts) return std::unexpected(invalid_key_share());
    // The classical part goes first, and if it fails no encapsulation is done.
    CompleteResult classical_done = classical(parts->classical);
    if (!classical_done) return std::unexpected(classical_done.error());
    CompleteResult post_quantum_done = post_quantum(parts->post_quantum);
    if (!post_quantum_done) return std::unexpected(post_quantum_done.error());
    std::vector<uint8_t> share = hybrid_join(layout, post_quantum_done->pub_key, classical_done->pub_key);
    // The secrets are joined in the same order as the shares. Both peers must use the same order
    // or they derive different keys.
    SharedSecret secret(
        hybrid_join(layout, post_quantum_done->secret.secret_bytes(), classical_done->secret.secret_bytes()));
    // The component secrets are wiped as their results are released.
    return CompletedExchange{group.name(), std::move(share), std::move(secret)};
}

// An X25519 exchange over a given private key (known answers only).
StartResult x25519_exchange_from_private(std::span<const uint8_t> private_key) {
    auto failed = std::unexpected(TlsError::failed_to_get_random_bytes());
    if (private_key.size() != 32) return failed;
    const orv_lc::EVP_KEY_CODEC* codec = orv_lc::evp_codec_for_type(orv_lc::kEvpPkeyX25519);
    orv_lc::EVP_PKEY* raw = orv_lc::evp_pkey_allocate();
    if (codec == nullptr || raw == nullptr) {
        // Either lookup or allocation may have failed, so a key that was allocated without a codec
        // is released by hand.
        if (raw != nullptr) orv_lc::evp_pkey_release(raw);
        return failed;
    }
    orv_lc::evp_pkey_bind_codec(raw, codec);
    // From here on the key object holds raw, which is why the later early returns don't release
    // it.
    agreement::KeyObject key(raw);
    if (codec->set_raw_private(raw, private_key.data(), private_key.size(), nullptr, 0) != 1) return failed;
    agreement::AgreementPrivateKey agreement_key(agreement::AgreementAlgorithm::X25519, std::move(key));
    auto public_key = agreement::compute_public_key(agreement_key);
    if (!public_key) return failed;
    // The same 32-byte rule that the X25519 group applies, repeated because that function is local
    // to its own file.
    ShareCheck check = [](std::span<const uint8_t> share) { return share.size() == 32; };
    return std::make_unique<EcdheKeyExchange>(std::move(agreement_key), std::move(*public_key), check,
                                              kX25519);
}

}  // namespace

// ---- MlKem

void MlKem::debug_fmt(Formatter& f) const {
    f.debug_struct("MlKem").field("alg", *alg_).field("group", Raw{kem_group_text(group_)}).finish();
}

bool MlKem::fips() const { return is_validated(); }

std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> MlKem::start() const {
    return mlkem_exchange_of(kem::kem_generate_private_key(*alg_), group_);
}

// The peer's share is its encapsulation key, and the pub_key returned is the ciphertext to send
// back.
std::expected<CompletedExchange, TlsError> MlKem::start_and_complete(
    std::span<const uint8_t> peer_share) const {
    return mlkem_respond(*this, peer_share, encapsulate_fresh, {});
}

// Takes the responder's ciphertext. The private key is dropped before the result is checked, so a
// failed decapsulation uses up the exchange as well, and another call is fatal.
std::expected<SharedSecret, TlsError> MlKemKeyExchange::complete(std::span<const uint8_t> ciphertext) {
    if (!private_key_) orv_kestro_types::fatal("ML-KEM exchange completed twice");
    auto secret = kem::kem_decapsulate(*private_key_, ciphertext);
    // The decapsulation key serves one decapsulation only.
    private_key_.reset();
    if (!secret) return std::unexpected(invalid_key_share());
    // Made from the secret before the buffer is wiped; the two steps can't be swapped.
    SharedSecret out(*secret);
    kem::wipe_buffer(*secret);
    return out;
}

// ---- Layout and Hybrid

void Layout::debug_fmt(Formatter& f) const {
    f.debug_struct("Layout")
        .field("classical_share_len", classical_share_len)
        .field("post_quantum_client_share_len", post_quantum_client_share_len)
        .field("post_quantum_server_share_len", post_quantum_server_share_len)
        .field("post_quantum_first", post_quantum_first)
        .finish();
}

void Hybrid::debug_fmt(Formatter& f) const {
    f.debug_struct("Hybrid")
        .field("classical", *classical_)
        .field("post_quantum", *post_quantum_)
        .field("name", Raw{kem_group_text(name_)})
        .field("layout", layout_)
        .finish();
}

// The component placed first in the layout decides. X25519MLKEM768 puts ML-KEM first, so it
// answers as MLKEM768 does, although X25519 by itself reports false.
bool Hybrid::fips() const { return layout_.post_quantum_first ? post_quantum_->fips() : classical_->fips(); }

std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> Hybrid::start() const {
    StartResult classical = classical_->start();
    // Returning here saves generating an ML-KEM key when the classical start has already failed.
    if (!classical) return std::unexpected(classical.error());
    return hybrid_start_of(*this, std::move(classical), post_quantum_->start());
}

std::expected<CompletedExchange, TlsError> Hybrid::start_and_complete(
    std::span<const uint8_t> peer_share) const {
    return hybrid_respond(
        *this, peer_share,
        [&](std::span<const uint8_t> part) { return classical_->start_and_complete(part); },
        [&](std::span<const uint8_t> part) { return post_quantum_->start_and_complete(part); });
}

std::expected<SharedSecret, TlsError> HybridKeyExchange::complete(std::span<const uint8_t> peer_share) {
    // Both members are also empty after complete_hybrid_component(), so calling one completion
    // after the other is fatal too.
    if (!classical_ || !post_quantum_) orv_kestro_types::fatal("hybrid exchange completed twice");
    // Both components and the combined share are released on every path.
    std::unique_ptr<EphemeralKeyExchange> classical = std::move(classical_);
    std::unique_ptr<EphemeralKeyExchange> post_quantum = std::move(post_quantum_);
    release_share();
    // The initiator receives a server share: for X25519MLKEM768 it must be 1088 + 32 = 1120 bytes,
    // the ciphertext first. Any other length is an invalid key share, and the exchange is used up
    // all the same.
    auto parts = hybrid_split(layout_, peer_share, layout_.post_quantum_server_share_len);
    if (!parts) return std::unexpected(invalid_key_share());
    auto classical_secret = classical->complete(parts->classical);
    if (!classical_secret) return std::unexpected(classical_secret.error());
    auto post_quantum_secret = post_quantum->complete(parts->post_quantum);
    if (!post_quantum_secret) return std::unexpected(post_quantum_secret.error());
    // Both components have to succeed before there is a secret. The order matches the one in
    // hybrid_respond().
    return SharedSecret(
        hybrid_join(layout_, post_quantum_secret->secret_bytes(), classical_secret->secret_bytes()));
}

// Offers the classical half under its own group, for X25519MLKEM768 kX25519 with a 32-byte share.
// There is none once the exchange has been completed either way.
std::optional<HybridComponent> HybridKeyExchange::hybrid_component() const {
    if (!classical_) return std::nullopt;
    return HybridComponent{classical_->group(), classical_->pub_key()};
}

// Completes with the classical half alone. The peer's share is that component's whole share, so it
// isn't split, and the secret returned is the classical one with nothing joined to it.
std::expected<SharedSecret, TlsError> HybridKeyExchange::complete_hybrid_component(
    std::span<const uint8_t> peer_share) {
    if (!classical_) orv_kestro_types::fatal("hybrid exchange completed twice");
    std::unique_ptr<EphemeralKeyExchange> classical = std::move(classical_);
    // The ML-KEM half is dropped unused, which also makes a later complete() fatal.
    post_quantum_.reset();
    release_share();
    return classical->complete(peer_share);
}

// ---- known answers

std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> hybrid_start_from_keys_for_testing(
    std::span<const uint8_t> mlkem_seed, std::span<const uint8_t> x25519_private_key) {
    const Hybrid& group = X25519MLKEM768;
    StartResult classical = x25519_exchange_from_private(x25519_private_key);
    if (!classical) return std::unexpected(classical.error());
    // From here the path is the one Hybrid::start() takes; just the sources of the two private
    // keys differ.
    return hybrid_start_of(group, std::move(classical),
                           mlkem_exchange_of(kem::kem_private_key_from_seed_for_testing(
                                                 group.post_quantum().algorithm(), mlkem_seed),
                                             group.post_quantum().name()));
}

// Plays the responder with a given X25519 key and ML-KEM message in place of random ones, so the
// same inputs give the same share and secret.
std::expected<CompletedExchange, TlsError> hybrid_start_and_complete_from_keys_for_testing(
    std::span<const uint8_t> client_share, std::span<const uint8_t> mlkem_message,
    std::span<const uint8_t> x25519_private_key) {
    const Hybrid& group = X25519MLKEM768;
    return hybrid_respond(
        group, client_share,
        [&](std::span<const uint8_t> part) -> CompleteResult {
            StartResult exchange = x25519_exchange_from_private(x25519_private_key);
            if (!exchange) return std::unexpected(exchange.error());
            // The share is copied out because the exchange ends with this lambda, while the result
            // goes on to hybrid_respond().
            std::vector<uint8_t> share((*exchange)->pub_key().begin(), (*exchange)->pub_key().end());
            auto secret = (*exchange)->complete(part);
            if (!secret) return std::unexpected(secret.error());
            return CompletedExchange{kX25519, std::move(share), std::move(*secret)};
        },
        [&](std::span<const uint8_t> part) {
            return mlkem_respond(group.post_quantum(), part, kem::kem_encapsulate_with_message_for_testing,
                                 mlkem_message);
        });
}

}  // namespace orv_lc_rs::tls_provider
