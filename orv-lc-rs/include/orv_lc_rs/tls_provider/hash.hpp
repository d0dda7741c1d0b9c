// The provider's hash objects (SHA-256 and SHA-384) and running transcript hashes.
#pragma once

#include <cstdint>
#include <span>

#include "orv_lc_rs/digest.hpp"

namespace orv_lc_rs::tls_provider {

/// A running hash owned by the TLS client.
class TlsHashContext {
public:
    explicit TlsHashContext(digest::DigestStream stream) : stream_(std::move(stream)) {}

    /// The digest of everything fed so far, computed on a copy; the context continues.
    digest::DigestOutput finish_copy() const { return stream_.duplicate().finish(); }
    TlsHashContext duplicate() const { return TlsHashContext(stream_.duplicate()); }
    digest::DigestOutput finish() && { return std::move(stream_).finish(); }
    void update(std::span<const uint8_t> data) { stream_.update(data); }

private:
    digest::DigestStream stream_;
};

struct TlsHash {
    const digest::DigestAlgorithm* algorithm;
    uint8_t hash_code;  // the TLS HashAlgorithm registry value

    TlsHashContext begin() const;
    digest::DigestOutput hash_all(std::span<const uint8_t> data) const {
        return digest::digest(*algorithm, data);
    }
    std::size_t output_length() const { return algorithm->output_len; }
    uint8_t tls_hash_code() const { return hash_code; }
    bool is_validated() const;
};

extern const TlsHash TLS_HASH_SHA256;
extern const TlsHash TLS_HASH_SHA384;

}  // namespace orv_lc_rs::tls_provider
