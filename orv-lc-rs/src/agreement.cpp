/*
 * Generates private keys, exports public keys and computes shared secrets for ECDH on the NIST
 * curves and for X25519. KeyObject holds a counted reference to a C key, so a private key and the
 * public key computed from it can share one object. agree turns the peer's bytes into a KeyObject,
 * first as a SubjectPublicKeyInfo structure and then as a bare key, and passes both keys to
 * derive_shared_secret. X25519 and the NIST curves take separate branches, since only the latter
 * have an EC_KEY with a group and a point.
 */
#include "orv_lc_rs/agreement.hpp"

#include "fipsmodule/ec/internal.hpp"
#include "internal/bytestring.hpp"
#include "internal/err.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_lc/curve25519.h"
#include "orv_lc/ec.h"
#include "orv_lc/evp.h"
#include "orv_lc_rs/lib.hpp"

namespace orv_lc_rs::agreement {

namespace {

// Releases a key-operation context on every path.
struct OpCtx {
    // May be null when the library could not create the context; callers test it, and so does the
    // destructor.
    orv_lc::EVP_KEY_OP_CTX* ctx;
    ~OpCtx() {
        if (ctx != nullptr) orv_lc::evp_op_ctx_release(ctx);
    }
};

// Failures below leave reasons on the C library's error queue; nothing reads them, so they are
// dropped before returning.
template <class T>
T cleared(T result) {
    // The argument is already built when the queue is cleared, so callers can wrap the whole
    // return value in one expression.
    orv_lc::err_clear_queue();
    return result;
}

}  // namespace

// Null is a normal state: a default-constructed or moved-from object owns nothing.
KeyObject::~KeyObject() {
    if (key_ != nullptr) orv_lc::evp_pkey_release(key_);
}

// The copy points to the same C key and takes a reference of its own. If that failed and the
// program went on, two owners would release a single reference, hence the fatal stop.
KeyObject::KeyObject(const KeyObject& other) : key_(other.key_) {
    if (key_ != nullptr && orv_lc::evp_pkey_add_ref(key_) != 1)
        orv_kestro_types::fatal("key object reference count refused a reference");
}

// Drops the reference held so far, then takes over the source's without touching the count.
// Without the self check, a self-assignment would release the key and then lose the pointer.
KeyObject& KeyObject::operator=(KeyObject&& other) noexcept {
    if (this != &other) {
        if (key_ != nullptr) orv_lc::evp_pkey_release(key_);
        key_ = other.key_;
        other.key_ = nullptr;
    }
    return *this;
}

// agreement_algorithm_for_curve is the inverse of this mapping, and agree goes through both, so a
// new algorithm has to be added to each switch.
int curve_id(AgreementAlgorithm algorithm) {
    switch (algorithm) {
        case AgreementAlgorithm::EcdhP256:
            return kCurveP256;
        case AgreementAlgorithm::EcdhP384:
            return kCurveP384;
        case AgreementAlgorithm::EcdhP521:
            return kCurveP521;
        case AgreementAlgorithm::X25519:
            return kCurveX25519;
    }
    // Reached only if the enum holds a value without a case above, such as one made by a cast.
    orv_kestro_types::fatal("unknown agreement algorithm");
}

// The EC lengths are those of uncompressed points: one format byte plus two coordinates. P-256
// gives 1 + 2 * 32 = 65, P-384 gives 1 + 2 * 48 = 97 and P-521 gives 1 + 2 * 66 = 133. An X25519
// key is a single 32-byte value.
std::size_t public_key_len(AgreementAlgorithm algorithm) {
    switch (algorithm) {
        case AgreementAlgorithm::EcdhP256:
            return 65;
        case AgreementAlgorithm::EcdhP384:
            return 97;
        case AgreementAlgorithm::EcdhP521:
            return 133;
        case AgreementAlgorithm::X25519:
            return 32;
    }
    orv_kestro_types::fatal("unknown agreement algorithm");
}

// An ECDH secret is one coordinate, as wide as the field. For P-521 the 521 bits round up to 66
// bytes.
std::size_t shared_secret_len(AgreementAlgorithm algorithm) {
    switch (algorithm) {
        case AgreementAlgorithm::EcdhP256:
            return 32;
        case AgreementAlgorithm::EcdhP384:
            return 48;
        case AgreementAlgorithm::EcdhP521:
            return 66;
        case AgreementAlgorithm::X25519:
            return 32;
    }
    orv_kestro_types::fatal("unknown agreement algorithm");
}

AgreementAlgorithm agreement_algorithm_for_curve(int id) {
    switch (id) {
        case kCurveP256:
            return AgreementAlgorithm::EcdhP256;
        case kCurveP384:
            return AgreementAlgorithm::EcdhP384;
        case kCurveP521:
            return AgreementAlgorithm::EcdhP521;
        case kCurveX25519:
            return AgreementAlgorithm::X25519;
        default:
            orv_kestro_types::fatal("agreement curve id outside the algorithm table");
    }
}

std::expected<AgreementPrivateKey, Unspecified> generate_agreement_key(AgreementAlgorithm algorithm) {
    bool x25519 = algorithm == AgreementAlgorithm::X25519;
    OpCtx op{orv_lc::evp_op_ctx_for_type(x25519 ? orv_lc::kEvpPkeyX25519 : orv_lc::kEvpPkeyEc, nullptr)};
    if (op.ctx == nullptr) return cleared(std::unexpected(Unspecified{}));
    if (orv_lc::evp_pkey_keygen_start(op.ctx) != 1) return cleared(std::unexpected(Unspecified{}));
    // The curve is a parameter of the key generation just started, so this has to come after the
    // start call. X25519 is a key type of its own and has no curve to set.
    if (!x25519 && orv_lc::ec_ctx_set_named_curve(op.ctx, curve_id(algorithm)) != 1)
        return cleared(std::unexpected(Unspecified{}));
    orv_lc::EVP_PKEY* raw = nullptr;
    if (orv_lc::evp_pkey_keygen_run(op.ctx, &raw) != 1 || raw == nullptr) {
        // Covers a failed run that still produced a key, which no KeyObject owns yet.
        if (raw != nullptr) orv_lc::evp_pkey_release(raw);
        return cleared(std::unexpected(Unspecified{}));
    }
    return AgreementPrivateKey(algorithm, KeyObject(raw));
}

std::expected<AgreementPublicKey, Unspecified> compute_public_key(const AgreementPrivateKey& key) {
    std::array<uint8_t, kMaxPublicKeyLen> buffer{};
    std::size_t length = 0;
    if (key.algorithm() == AgreementAlgorithm::X25519) {
        // length goes in as the buffer's capacity and comes back as the number of bytes written;
        // anything but 32 counts as a failure.
        length = buffer.size();
        if (orv_lc::evp_pkey_raw_public_bytes(key.key().get(), buffer.data(), &length) != 1 || length != 32)
            return cleared(std::unexpected(Unspecified{}));
    } else {
        orv_lc::EC_KEY* ec = orv_lc::evp_pkey_get_ec_key(key.key().get());
        if (ec == nullptr) return cleared(std::unexpected(Unspecified{}));
        const orv_lc::EC_GROUP* group = orv_lc::ec_key_group(ec);
        const orv_lc::EC_POINT* point = orv_lc::ec_key_public_point(ec);
        if (group == nullptr || point == nullptr) return cleared(std::unexpected(Unspecified{}));
        CBB cbb;
        // The writer is bound to the fixed array and cannot grow, so a point that does not fit
        // makes the marshalling fail instead of overrunning.
        if (orv_lc::cbb_init_fixed_buffer(&cbb, buffer.data(), buffer.size()) != 1)
            return cleared(std::unexpected(Unspecified{}));
        uint8_t* out = nullptr;
        // The finished output lies in buffer itself, so only length is used afterwards and out
        // needs no release.
        bool ok =
            orv_lc::ec_point_marshal_to_cbb(&cbb, group, point, orv_lc::kEcPointUncompressed, nullptr) == 1 &&
            orv_lc::cbb_take_output(&cbb, &out, &length) == 1;
        // Runs before ok is tested, so that both outcomes pass through it.
        orv_lc::cbb_cleanup(&cbb);
        if (!ok) return cleared(std::unexpected(Unspecified{}));
    }
    // The public key holds its own reference on the same key object.
    return AgreementPublicKey(key.algorithm(), KeyObject(key.key()), buffer, length);
}

std::expected<KeyObject, KeyError> key_from_spki_of_type(std::span<const uint8_t> der, int key_type) {
    CBS_VIEW view{der.data(), der.size()};
    orv_lc::EVP_PKEY* raw = orv_lc::evp_parse_spki(&view);
    if (raw == nullptr) return cleared(std::unexpected(KeyError::invalid_encoding()));
    // Ownership is taken before the type check, so the return for a wrong type releases the parsed
    // key.
    KeyObject key(raw);
    if (orv_lc::evp_pkey_type_id(raw) != key_type) return std::unexpected(KeyError::wrong_algorithm());
    return key;
}

std::expected<KeyObject, KeyError> x25519_key_from_raw(std::span<const uint8_t> raw) {
    if (raw.size() != orv_lc::X25519_KEY_LEN) return std::unexpected(KeyError::invalid_encoding());
    orv_lc::EVP_PKEY* key = orv_lc::evp_pkey_from_raw_public(orv_lc::kEvpPkeyX25519, raw.data(), raw.size());
    if (key == nullptr) return cleared(std::unexpected(KeyError::invalid_encoding()));
    return KeyObject(key);
}

// Builds a key from an encoded point in steps whose errors differ: bytes that do not decode to a
// point are invalid_encoding, while a point that decodes but fails the key check is
// inconsistent_components. Failed allocations give unexpected_error.
std::expected<KeyObject, KeyError> ec_key_from_point(std::span<const uint8_t> bytes, int id) {
    const orv_lc::EC_GROUP* group = orv_lc::ec_group_by_nid(id);
    if (group == nullptr) return cleared(std::unexpected(KeyError::unspecified()));
    orv_lc::EC_POINT* point = orv_lc::ec_point_new(group);
    if (point == nullptr) return cleared(std::unexpected(KeyError::unexpected_error()));
    // Frees the point on every return after this, success included, so the EC key must hold a copy
    // of the point and not this pointer.
    struct PointGuard {
        orv_lc::EC_POINT* p;
        ~PointGuard() { orv_lc::ec_point_free(p); }
    } point_guard{point};
    if (orv_lc::ec_point_from_octets(group, point, bytes.data(), bytes.size(), nullptr) != 1)
        return cleared(std::unexpected(KeyError::invalid_encoding()));
    orv_lc::EC_KEY* ec = orv_lc::ec_key_new();
    if (ec == nullptr) return cleared(std::unexpected(KeyError::unexpected_error()));
    if (orv_lc::ec_key_set_group(ec, group) != 1 || orv_lc::ec_key_set_public_point(ec, point) != 1 ||
        orv_lc::ec_key_check(ec) != 1) {
        orv_lc::ec_key_free(ec);
        return cleared(std::unexpected(KeyError::inconsistent_components()));
    }
    orv_lc::EVP_PKEY* key = orv_lc::evp_pkey_allocate();
    if (key == nullptr) {
        orv_lc::ec_key_free(ec);
        return cleared(std::unexpected(KeyError::unexpected_error()));
    }
    // Until this call succeeds ec still belongs to this function, so the failure branch frees both
    // objects. After success key owns ec, and releasing key is enough.
    if (orv_lc::evp_pkey_assign_by_type(key, orv_lc::kEvpPkeyEc, ec) != 1) {
        orv_lc::ec_key_free(ec);
        orv_lc::evp_pkey_release(key);
        return cleared(std::unexpected(KeyError::unexpected_error()));
    }
    return KeyObject(key);
}

std::expected<void, KeyError> ec_key_curve_matches(const KeyObject& key, int id) {
    orv_lc::EC_KEY* ec = orv_lc::evp_pkey_get_ec_key(key.get());
    // A key of another type has no EC part, which ends in unexpected_error; an EC key on a
    // different curve gives wrong_algorithm.
    const orv_lc::EC_GROUP* group = ec == nullptr ? nullptr : orv_lc::ec_key_group(ec);
    if (group == nullptr) return cleared(std::unexpected(KeyError::unexpected_error()));
    if (orv_lc::ec_group_curve_nid(group) != id) return std::unexpected(KeyError::wrong_algorithm());
    return {};
}

// Both keys must be of the same kind, which agree has checked by this point. The library is asked
// twice: first with a null output for the size, then with a buffer of that size.
std::expected<std::vector<uint8_t>, Unspecified> derive_shared_secret(const KeyObject& own,
                                                                      const KeyObject& peer) {
    OpCtx op{orv_lc::evp_op_ctx_for_key(own.get(), nullptr)};
    if (op.ctx == nullptr || orv_lc::evp_pkey_derive_start(op.ctx) != 1 ||
        orv_lc::evp_pkey_derive_peer(op.ctx, peer.get()) != 1)
        return cleared(std::unexpected(Unspecified{}));
    std::size_t len = 0;
    if (orv_lc::evp_pkey_derive_run(op.ctx, nullptr, &len) != 1)
        return cleared(std::unexpected(Unspecified{}));
    std::vector<uint8_t> secret(len);
    // A null output pointer would turn the second call into another size query, and data() of an
    // empty vector may be null, so a zero length gets a dummy byte to point at.
    uint8_t empty = 0;
    if (orv_lc::evp_pkey_derive_run(op.ctx, len == 0 ? &empty : secret.data(), &len) != 1) {
        // A refused result (an all-zero X25519 output) may have been written out already.
        wipe_bytes(secret.data(), secret.size());
        return cleared(std::unexpected(Unspecified{}));
    }
    // The second call may report fewer bytes than the first one announced.
    secret.resize(len);
    return secret;
}

std::expected<std::vector<uint8_t>, Unspecified> agree(const AgreementPrivateKey& key,
                                                       AgreementAlgorithm peer_algorithm,
                                                       std::span<const uint8_t> peer) {
    if (peer.empty()) return std::unexpected(Unspecified{});
    std::vector<uint8_t> copy(peer.begin(), peer.end());
    int id = curve_id(peer_algorithm);
    KeyObject peer_key;
    if (peer_algorithm == AgreementAlgorithm::X25519) {
        // The curve id is passed as the key type, so this relies on it being equal to the
        // library's type id for X25519.
        auto parsed = key_from_spki_of_type(copy, kCurveX25519);
        // Whatever made the first parse fail, the same bytes get a second try as a bare key, which
        // must have the exact X25519 length.
        if (!parsed) parsed = x25519_key_from_raw(copy);
        if (!parsed) return std::unexpected(Unspecified{});
        peer_key = std::move(*parsed);
    } else {
        auto parsed = key_from_spki_of_type(copy, kKeyTypeEc);
        if (parsed) {
            orv_lc::EC_KEY* ec = orv_lc::evp_pkey_get_ec_key(parsed->get());
            // Parsing has only established that this is an EC key. Its curve still has to be the
            // requested one and the key has to pass the library's check. A failure here is final,
            // with no retry as a bare point.
            if (ec == nullptr || !ec_key_curve_matches(*parsed, id) || orv_lc::ec_key_check(ec) != 1)
                return cleared(std::unexpected(Unspecified{}));
        } else {
            parsed = ec_key_from_point(copy, id);
            if (!parsed) return std::unexpected(Unspecified{});
        }
        peer_key = std::move(*parsed);
    }
    // Mapping the id back yields peer_algorithm, so this demands that both sides use the same
    // algorithm. A P-384 peer offered to a P-256 key stops here, before any derivation.
    if (agreement_algorithm_for_curve(id) != key.algorithm()) return std::unexpected(Unspecified{});
    return derive_shared_secret(key.key(), peer_key);
}

}  // namespace orv_lc_rs::agreement
