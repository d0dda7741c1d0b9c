// Digest descriptions (SHA-256, SHA-384, SHA-512) and running digests over ORV-LC's digest
// contexts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc/digest.h"
#include "orv_lc_rs/error.hpp"

namespace orv_lc_rs::digest {

/// One byte naming a digest of the C library.
enum class DigestAlgorithmId : uint8_t {
    SHA1 = 0,
    SHA224 = 1,
    SHA256 = 2,
    SHA384 = 3,
    SHA512 = 4,
    SHA512_256 = 5,
    SHA3_256 = 6,
    SHA3_384 = 7,
    SHA3_512 = 8,
};

std::string_view id_name(DigestAlgorithmId id);
inline void debug_fmt(orv_kestro_types::debug::Formatter& f, DigestAlgorithmId id) {
    f.write_str(id_name(id));
}

inline constexpr std::size_t kMaxOutputLen = 64;

/// A constant description of one digest. Descriptions compare by id.
struct DigestAlgorithm {
    void (*one_shot)(const uint8_t* data, std::size_t len, uint8_t* out);
    std::size_t output_len;
    std::size_t chaining_len;
    std::size_t block_len;
    uint64_t max_input_len;
    DigestAlgorithmId id;

    bool operator==(const DigestAlgorithm& other) const { return id == other.id; }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(id_name(id)); }
};

extern const DigestAlgorithm SHA256;
extern const DigestAlgorithm SHA384;
extern const DigestAlgorithm SHA512;

/// The C library's digest description for an id.
const orv_lc::EVP_MD* digest_for_id(DigestAlgorithmId id);

/// Sole owner of one C digest context; cleaned up when released.
class DigestContext {
public:
    DigestContext() noexcept;
    ~DigestContext();
    DigestContext(DigestContext&& other) noexcept;
    DigestContext& operator=(DigestContext&& other) noexcept;
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;

    /// An independent copy; std::bad_alloc when there is no memory for the copy's state.
    DigestContext duplicate() const;

    orv_lc::EVP_MD_CTX* get() noexcept { return &ctx_; }
    const orv_lc::EVP_MD_CTX* get() const noexcept { return &ctx_; }

private:
    orv_lc::EVP_MD_CTX ctx_;
};

/// A digest result: always the algorithm's output length in use.
struct DigestOutput {
    const DigestAlgorithm* algorithm;
    std::array<uint8_t, kMaxOutputLen> value;
    std::size_t len;

    std::span<const uint8_t> as_bytes() const { return {value.data(), len}; }
};

/// A running digest: the algorithm, its C context and the number of bytes fed.
class DigestStream {
public:
    /// Starts a stream; `Unspecified` when the C library cannot start it (it has no memory for the
    /// stream's state: every algorithm of the table starts otherwise).
    static std::expected<DigestStream, Unspecified> create(const DigestAlgorithm& algorithm);

    /// Feeds bytes; an overflowing count or a C failure is fatal ("digest update failed").
    void update(std::span<const uint8_t> data);
    /// The digest of everything fed; the stream is spent afterwards.
    DigestOutput finish() &&;
    /// An independent stream in the same state.
    DigestStream duplicate() const;

    const DigestAlgorithm& algorithm() const { return *algorithm_; }
    uint64_t count() const { return count_; }

private:
    DigestStream(const DigestAlgorithm& algorithm, DigestContext ctx, uint64_t count)
        : algorithm_(&algorithm), ctx_(std::move(ctx)), count_(count) {}
    const DigestAlgorithm* algorithm_;
    DigestContext ctx_;
    uint64_t count_;
};

/// new, one update, finish; a stream that cannot start (no memory for it) throws std::bad_alloc.
DigestOutput digest(const DigestAlgorithm& algorithm, std::span<const uint8_t> data);

}  // namespace orv_lc_rs::digest
