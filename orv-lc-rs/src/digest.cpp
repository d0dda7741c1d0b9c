/*
 * Computes message digests through the C library, either in one go or as a stream. A
 * DigestAlgorithm describes a hash, and digest_for_id maps its id to the library's method.
 * DigestStream combines that description with a DigestContext and a running byte count. A stream
 * is created, updated any number of times, and consumed by finish; duplicate forks it midway, so a
 * shared prefix is hashed once. Errors that cannot be reported to the caller end in fatal.
 */
#include "orv_lc_rs/digest.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "internal/err.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_lc_rs::digest {

namespace {

// out must have room for the full digest, 32 bytes here; the null after it means the written
// length is not reported.
void sha256_oneshot(const uint8_t* data, std::size_t len, uint8_t* out) {
    orv_lc::evp_digest_oneshot(data, len, out, nullptr, orv_lc::digest_sha256(), nullptr);
}
void sha384_oneshot(const uint8_t* data, std::size_t len, uint8_t* out) {
    orv_lc::evp_digest_oneshot(data, len, out, nullptr, orv_lc::digest_sha384(), nullptr);
}
void sha512_oneshot(const uint8_t* data, std::size_t len, uint8_t* out) {
    orv_lc::evp_digest_oneshot(data, len, out, nullptr, orv_lc::digest_sha512(), nullptr);
}

constexpr uint64_t kNoInputLimit = std::numeric_limits<uint64_t>::max();

}  // namespace

// The three sizes are output, internal state and block, in bytes. SHA-384 runs on the 64-byte
// SHA-512 state and cuts the result to 48, which is why its first two numbers differ.
const DigestAlgorithm SHA256{sha256_oneshot, 32, 32, 64, kNoInputLimit, DigestAlgorithmId::SHA256};
const DigestAlgorithm SHA384{sha384_oneshot, 48, 64, 128, kNoInputLimit, DigestAlgorithmId::SHA384};
const DigestAlgorithm SHA512{sha512_oneshot, 64, 64, 128, kNoInputLimit, DigestAlgorithmId::SHA512};

std::string_view id_name(DigestAlgorithmId id) {
    switch (id) {
        case DigestAlgorithmId::SHA1:
            return "SHA1";
        case DigestAlgorithmId::SHA224:
            return "SHA224";
        case DigestAlgorithmId::SHA256:
            return "SHA256";
        case DigestAlgorithmId::SHA384:
            return "SHA384";
        case DigestAlgorithmId::SHA512:
            return "SHA512";
        case DigestAlgorithmId::SHA512_256:
            return "SHA512_256";
        case DigestAlgorithmId::SHA3_256:
            return "SHA3_256";
        case DigestAlgorithmId::SHA3_384:
            return "SHA3_384";
        case DigestAlgorithmId::SHA3_512:
            return "SHA3_512";
    }
    return "?";
}

const orv_lc::EVP_MD* digest_for_id(DigestAlgorithmId id) {
    const orv_lc::EVP_MD* md = nullptr;
    switch (id) {
        case DigestAlgorithmId::SHA1:
            md = orv_lc::digest_sha1();
            break;
        case DigestAlgorithmId::SHA224:
            md = orv_lc::digest_sha224();
            break;
        case DigestAlgorithmId::SHA256:
            md = orv_lc::digest_sha256();
            break;
        case DigestAlgorithmId::SHA384:
            md = orv_lc::digest_sha384();
            break;
        case DigestAlgorithmId::SHA512:
            md = orv_lc::digest_sha512();
            break;
        case DigestAlgorithmId::SHA512_256:
            md = orv_lc::digest_sha512_256();
            break;
        case DigestAlgorithmId::SHA3_256:
            md = orv_lc::digest_sha3_256();
            break;
        case DigestAlgorithmId::SHA3_384:
            md = orv_lc::digest_sha3_384();
            break;
        case DigestAlgorithmId::SHA3_512:
            md = orv_lc::digest_sha3_512();
            break;
    }
    // Stops both for an id outside the switch and for a digest the library does not offer, so
    // callers can use the result without a null check.
    if (md == nullptr) orv_kestro_types::fatal("Digest algorithm not found: " + std::string(id_name(id)));
    return md;
}

// Zeroing makes the destructor's cleanup valid even if no digest was ever started on this context.
DigestContext::DigestContext() noexcept { orv_lc::evp_md_ctx_zero_init(&ctx_); }

DigestContext::~DigestContext() { ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx_); }

// The C context is a plain value without pointers into itself, so moving is a byte copy that
// leaves the source zeroed.
DigestContext::DigestContext(DigestContext&& other) noexcept : ctx_(other.ctx_) {
    orv_lc::evp_md_ctx_zero_init(&other.ctx_);
}

DigestContext& DigestContext::operator=(DigestContext&& other) noexcept {
    if (this != &other) {
        // The state held so far has to be released before it is overwritten. Zeroing the source
        // afterwards keeps two destructors from releasing the same state.
        ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(&ctx_);
        ctx_ = other.ctx_;
        orv_lc::evp_md_ctx_zero_init(&other.ctx_);
    }
    return *this;
}

// The copy of a started context fails only for the memory of the copy's state.
DigestContext DigestContext::duplicate() const {
    DigestContext copy;
    if (orv_lc::digest_ctx_copy(&copy.ctx_, &ctx_) != 1) {
        orv_lc::err_clear_queue();
        throw std::bad_alloc();
    }
    return copy;
}

std::expected<DigestStream, Unspecified> DigestStream::create(const DigestAlgorithm& algorithm) {
    const orv_lc::EVP_MD* md = digest_for_id(algorithm.id);
    DigestContext ctx;
    if (ORV_LC_SYMBOL(EVP_DigestInit_ex)(ctx.get(), md, nullptr) != 1) return std::unexpected(Unspecified{});
    return DigestStream(algorithm, std::move(ctx), 0);
}

void DigestStream::update(std::span<const uint8_t> data) {
    uint64_t count = 0;
    // Both tests run before count_ or the hash state changes. With kNoInputLimit the second cannot
    // trigger, so only wrap-around stops the stream: a count of 2^64 - 10 plus 16 bytes would wrap
    // to 6.
    if (__builtin_add_overflow(count_, static_cast<uint64_t>(data.size()), &count) ||
        count > algorithm_->max_input_len) {
        orv_kestro_types::fatal("digest update failed");
    }
    count_ = count;
    if (orv_lc::digest_update(ctx_.get(), data.data(), data.size()) != 1) {
        orv_kestro_types::fatal("digest update failed");
    }
}

DigestOutput DigestStream::finish() && {
    // The length comes from the algorithm's description, so output_len has to match what the
    // method writes.
    DigestOutput out{algorithm_, {}, algorithm_->output_len};
    int ok = orv_lc::digest_final_and_cleanup(ctx_.get(), out.value.data(), nullptr);
    // Cleanup precedes the result check, so the state is gone before a possible fatal stop.
    ORV_LC_SYMBOL(EVP_MD_CTX_cleanup)(ctx_.get());
    if (ok != 1) orv_kestro_types::fatal("EVP_DigestFinal failed");
    return out;
}

// The byte count is copied with the state, so the input limit applies to prefix and continuation
// together.
DigestStream DigestStream::duplicate() const { return DigestStream(*algorithm_, ctx_.duplicate(), count_); }

DigestOutput digest(const DigestAlgorithm& algorithm, std::span<const uint8_t> data) {
    auto stream = DigestStream::create(algorithm);
    if (!stream) throw std::bad_alloc();  // see DigestStream::create
    stream->update(data);
    // finish is callable only on an rvalue, which marks the stream as used up.
    return std::move(*stream).finish();
}

}  // namespace orv_lc_rs::digest
