/*
 * Generates KEM keys, encapsulates to a public key and decapsulates with the private one. Two
 * templates hold the shared steps of generation and encapsulation; the public functions pass in
 * the C call, either the randomized one or the deterministic one for tests. A sender encapsulates
 * to get a ciphertext and a shared secret, and the private key's holder recovers the secret from
 * the ciphertext. Buffers start at the algorithm's sizes and are trimmed to the length the library
 * reports.
 */
#include "orv_lc_rs/kem.hpp"

#include "internal/err.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_lc/evp.h"
#include "orv_lc/kem.h"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::kem {

namespace {

// Releases a key-operation context on every path.
struct KemOpCtx {
    orv_lc::EVP_KEY_OP_CTX* ctx;
    ~KemOpCtx() {
        if (ctx != nullptr) orv_lc::evp_op_ctx_release(ctx);
    }
};

// The C library's failures leave reasons on its error queue that nothing here reads.
template <class T>
T kem_cleared(T result) {
    orv_lc::err_clear_queue();
    return result;
}

std::unexpected<Unspecified> kem_failed() { return kem_cleared(std::unexpected(Unspecified{})); }

// Key generation on a fresh context for the KEM key type, bound to the algorithm's set; `run`
// performs the generation itself.
template <class Run>
std::expected<KemPrivateKey, Unspecified> kem_generate_with(const KemAlgorithm& algorithm, Run run) {
    // A context made for a key type knows no parameter set yet, so the set has to be chosen after
    // the start call and before run.
    KemOpCtx op{orv_lc::evp_op_ctx_for_type(orv_lc::kEvpPkeyKem, nullptr)};
    if (op.ctx == nullptr || orv_lc::evp_pkey_keygen_start(op.ctx) != 1 ||
        orv_lc::kem_keygen_ctx_set_params(op.ctx, algorithm.c_set_id()) != 1)
        return kem_failed();
    orv_lc::EVP_PKEY* raw = nullptr;
    if (run(op.ctx, &raw) != 1 || raw == nullptr) {
        // No KeyObject owns raw at this point, so a key left behind by a failed run is released by
        // hand.
        if (raw != nullptr) orv_lc::evp_pkey_release(raw);
        return kem_failed();
    }
    return KemPrivateKey(algorithm, agreement::KeyObject(raw));
}

// Encapsulation into zero-filled buffers of the algorithm's sizes; `run` calls the C library.
template <class Run>
std::expected<Encapsulated, Unspecified> kem_encapsulate_with(const KemPublicKey& key, Run run) {
    const KemAlgorithm& alg = key.algorithm();
    Encapsulated out{std::vector<uint8_t>(alg.ciphertext_len), std::vector<uint8_t>(alg.shared_secret_len)};
    KemOpCtx op{orv_lc::evp_op_ctx_for_key(key.key().get(), nullptr)};
    // Both lengths enter as capacities and return as written sizes. A size above the capacity is
    // treated as a failure, so the resizes below can only shrink.
    std::size_t ct_len = out.ciphertext.size();
    std::size_t ss_len = out.shared_secret.size();
    if (op.ctx == nullptr ||
        run(op.ctx, out.ciphertext.data(), &ct_len, out.shared_secret.data(), &ss_len) != 1 ||
        ct_len > out.ciphertext.size() || ss_len > out.shared_secret.size()) {
        // A failed run may have written part of the secret already. The ciphertext is meant to be
        // sent openly and is not wiped.
        wipe_buffer(out.shared_secret);
        return kem_failed();
    }
    out.ciphertext.resize(ct_len);
    out.shared_secret.resize(ss_len);
    return out;
}

}  // namespace

std::string_view KemAlgorithm::name() const {
    // Ids 0 to 2 are the known sets; any other value is a broken table entry and stops the
    // program.
    switch (id) {
        case 0:
            return "MlKem512";
        case 1:
            return "MlKem768";
        case 2:
            return "MlKem1024";
        default:
            orv_kestro_types::fatal("KEM algorithm id outside the parameter sets");
    }
}

void wipe_buffer(std::vector<uint8_t>& buffer) noexcept {
    wipe_bytes(buffer.data(), buffer.size());
    // clear() keeps the allocation, so the second wipe covers the whole capacity, including old
    // bytes that an earlier shrink left beyond the size. With size 32 and capacity 48, the first
    // wipe covers 32 bytes and the second all 48.
    std::size_t capacity = buffer.capacity();
    buffer.clear();
    wipe_bytes(buffer.data(), capacity);
}

std::expected<KemPrivateKey, Unspecified> kem_generate_private_key(const KemAlgorithm& algorithm) {
    return kem_generate_with(algorithm, [](orv_lc::EVP_KEY_OP_CTX* ctx, orv_lc::EVP_PKEY** out) {
        return orv_lc::evp_pkey_keygen_run(ctx, out);
    });
}

std::expected<KemPrivateKey, Unspecified> kem_private_key_from_seed_for_testing(
    const KemAlgorithm& algorithm, std::span<const uint8_t> seed) {
    // The lambda captures the seed by reference, which works because kem_generate_with calls it
    // before returning. The same seed is meant to give the same key.
    return kem_generate_with(algorithm, [&](orv_lc::EVP_KEY_OP_CTX* ctx, orv_lc::EVP_PKEY** out) {
        return orv_lc::evp_pkey_keygen_from_seed_for_testing(ctx, out, seed.data(), seed.size());
    });
}

std::expected<KemPublicKey, Unspecified> kem_public_key_of(const KemPrivateKey& key) {
    // The copy takes one more reference on the same key object.
    KemPublicKey public_key(key.algorithm(), agreement::KeyObject(key.key()));
    // The export serves as a test that the key has a public half that can be read. The bytes are
    // dropped, and the returned key shares the private key's object.
    auto bytes = kem_public_key_bytes(public_key);
    if (!bytes) return std::unexpected(bytes.error());
    wipe_buffer(*bytes);
    return public_key;
}

std::expected<std::vector<uint8_t>, Unspecified> kem_public_key_bytes(const KemPublicKey& key) {
    std::vector<uint8_t> out(key.algorithm().encapsulation_key_len);
    std::size_t len = out.size();
    if (orv_lc::evp_pkey_raw_public_bytes(key.key().get(), out.data(), &len) != 1 || len > out.size())
        return kem_failed();
    out.resize(len);
    return out;
}

std::expected<KemPublicKey, Unspecified> kem_public_key_from_bytes(const KemAlgorithm& algorithm,
                                                                   std::span<const uint8_t> bytes) {
    // Each parameter set has one exact key length, so bytes for another set are refused before the
    // library sees them.
    if (bytes.size() != algorithm.encapsulation_key_len) return std::unexpected(Unspecified{});
    orv_lc::EVP_PKEY* raw = orv_lc::kem_public_key_from_raw(algorithm.c_set_id(), bytes.data(), bytes.size());
    if (raw == nullptr) return kem_failed();
    return KemPublicKey(algorithm, agreement::KeyObject(raw));
}

std::expected<void, Unspecified> kem_check_public_key(const KemPublicKey& key) {
    if (orv_lc::kem_check_public_key(key.key().get()) != 1) return std::unexpected(Unspecified{});
    return {};
}

std::expected<Encapsulated, Unspecified> kem_encapsulate(const KemPublicKey& key) {
    return kem_encapsulate_with(key, [](orv_lc::EVP_KEY_OP_CTX* ctx, uint8_t* ct, std::size_t* ct_len,
                                        uint8_t* ss, std::size_t* ss_len) {
        return orv_lc::evp_pkey_kem_encapsulate(ctx, ct, ct_len, ss, ss_len);
    });
}

std::expected<Encapsulated, Unspecified> kem_encapsulate_with_message_for_testing(
    const KemPublicKey& key, std::span<const uint8_t> message) {
    return kem_encapsulate_with(key, [&](orv_lc::EVP_KEY_OP_CTX* ctx, uint8_t* ct, std::size_t* ct_len,
                                         uint8_t* ss, std::size_t* ss_len) {
        return orv_lc::evp_pkey_kem_encapsulate_with_message_for_testing(ctx, ct, ct_len, ss, ss_len,
                                                                         message.data(), message.size());
    });
}

// In ML-KEM a tampered ciphertext of the right length yields an unrelated secret and no error.
// Success here therefore does not prove that both sides hold the same secret; that shows only when
// it is used.
std::expected<std::vector<uint8_t>, Unspecified> kem_decapsulate(const KemPrivateKey& key,
                                                                 std::span<const uint8_t> ciphertext) {
    std::vector<uint8_t> secret(key.algorithm().shared_secret_len);
    KemOpCtx op{orv_lc::evp_op_ctx_for_key(key.key().get(), nullptr)};
    std::size_t len = secret.size();
    if (op.ctx == nullptr ||
        orv_lc::evp_pkey_kem_decapsulate(op.ctx, secret.data(), &len, ciphertext.data(), ciphertext.size()) !=
            1 ||
        len > secret.size()) {
        // The buffer may hold part of a secret when the call fails or reports an impossible
        // length.
        wipe_buffer(secret);
        return kem_failed();
    }
    secret.resize(len);
    return secret;
}

}  // namespace orv_lc_rs::kem
