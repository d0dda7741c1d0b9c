// Key encapsulation over ORV-LC's KEM key objects: ML-KEM-768 key pairs, encapsulation to a peer's
// encapsulation key and decapsulation of a ciphertext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/agreement.hpp"
#include "orv_lc_rs/error.hpp"

namespace orv_lc_rs::kem {

/// A KEM parameter set: its sizes and the id that selects the C library's set (object id 988 + id).
struct KemAlgorithm {
    uint64_t decapsulation_key_len;
    uint64_t encapsulation_key_len;
    uint64_t ciphertext_len;
    uint64_t shared_secret_len;
    uint8_t id;

    /// The C library's parameter-set id.
    int c_set_id() const { return 988 + id; }
    /// "MlKem512", "MlKem768" or "MlKem1024".
    std::string_view name() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(name()); }
};

inline constexpr KemAlgorithm ML_KEM_768{2400, 1184, 1088, 32, 1};

/// A decapsulation key: the algorithm and the C key object holding both halves.
class KemPrivateKey {
public:
    KemPrivateKey(const KemAlgorithm& algorithm, agreement::KeyObject key)
        : algorithm_(&algorithm), key_(std::move(key)) {}
    const KemAlgorithm& algorithm() const { return *algorithm_; }
    const agreement::KeyObject& key() const { return key_; }

private:
    const KemAlgorithm* algorithm_;
    agreement::KeyObject key_;
};

/// An encapsulation key: the algorithm and a C key object holding a public key.
class KemPublicKey {
public:
    KemPublicKey(const KemAlgorithm& algorithm, agreement::KeyObject key)
        : algorithm_(&algorithm), key_(std::move(key)) {}
    const KemAlgorithm& algorithm() const { return *algorithm_; }
    const agreement::KeyObject& key() const { return key_; }

private:
    const KemAlgorithm* algorithm_;
    agreement::KeyObject key_;
};

/// The result of an encapsulation.
struct Encapsulated {
    std::vector<uint8_t> ciphertext;
    std::vector<uint8_t> shared_secret;
};

std::expected<KemPrivateKey, Unspecified> kem_generate_private_key(const KemAlgorithm& algorithm);
/// The public half, sharing the private key's C key object; its key bytes are read once to prove
/// them readable.
std::expected<KemPublicKey, Unspecified> kem_public_key_of(const KemPrivateKey& key);
/// The raw encapsulation key, at most the algorithm's encapsulation-key length.
std::expected<std::vector<uint8_t>, Unspecified> kem_public_key_bytes(const KemPublicKey& key);
/// A peer's encapsulation key from exactly the algorithm's encapsulation-key length of bytes.
std::expected<KemPublicKey, Unspecified> kem_public_key_from_bytes(const KemAlgorithm& algorithm,
                                                                   std::span<const uint8_t> bytes);
/// Success when the encapsulation key passes FIPS 203's input check (every coefficient below q).
std::expected<void, Unspecified> kem_check_public_key(const KemPublicKey& key);
/// A fresh ciphertext and the shared secret it carries. Fails for an unsound encapsulation key.
std::expected<Encapsulated, Unspecified> kem_encapsulate(const KemPublicKey& key);
/// The shared secret of a ciphertext of exactly the algorithm's ciphertext length. A forged
/// ciphertext of that length still gives a secret (implicit rejection), an unrelated one.
std::expected<std::vector<uint8_t>, Unspecified> kem_decapsulate(const KemPrivateKey& key,
                                                                 std::span<const uint8_t> ciphertext);

/// Overwrites an owned buffer's contents, then empties it and overwrites its whole capacity.
void wipe_buffer(std::vector<uint8_t>& buffer) noexcept;

// Known-answer entry points: tests only. Key generation from a 64-byte seed d || z, and
// encapsulation with the 32-byte message m given instead of drawn.
std::expected<KemPrivateKey, Unspecified> kem_private_key_from_seed_for_testing(
    const KemAlgorithm& algorithm, std::span<const uint8_t> seed);
std::expected<Encapsulated, Unspecified> kem_encapsulate_with_message_for_testing(
    const KemPublicKey& key, std::span<const uint8_t> message);

}  // namespace orv_lc_rs::kem
