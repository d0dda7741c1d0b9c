/*
 * Starts TLS transcript hashes, fills buffers with random bytes and keeps shared secrets from
 * staying in memory after use.
 */
#include "orv_lc_rs/tls_provider/hash.hpp"

#include <new>

#include "orv_lc_rs/lib.hpp"
#include "orv_lc_rs/tls_provider/kx.hpp"
#include "orv_lc_rs/tls_provider/random.hpp"

namespace orv_lc_rs::tls_provider {

const TlsHash TLS_HASH_SHA256{&digest::SHA256, 4};
const TlsHash TLS_HASH_SHA384{&digest::SHA384, 5};

TlsHashContext TlsHash::begin() const {
    auto stream = digest::DigestStream::create(*algorithm);
    if (!stream) throw std::bad_alloc();  // a stream of a known algorithm lacks only memory to start
    return TlsHashContext(std::move(*stream));
}

bool TlsHash::is_validated() const { return orv_lc_rs::is_validated(); }

SharedSecret::~SharedSecret() { wipe_bytes(buffer_.data(), buffer_.size()); }

// Takes over the buffer together with its offset, which must stay paired. Clearing the source
// leaves it empty, so its destructor wipes nothing and the bytes are wiped once, by the new owner.
SharedSecret::SharedSecret(SharedSecret&& other) noexcept
    : buffer_(std::move(other.buffer_)), offset_(other.offset_) {
    other.buffer_.clear();
}

std::expected<void, TlsError> OrvLcRs::fill(std::span<uint8_t> out) const {
    if (!fill_random(out)) return std::unexpected(TlsError::failed_to_get_random_bytes());
    return {};
}

bool OrvLcRs::fips() const { return orv_lc_rs::is_validated(); }

}  // namespace orv_lc_rs::tls_provider
