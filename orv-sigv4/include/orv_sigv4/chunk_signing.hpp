// Signatures of a body sent as signed chunks (and its trailing headers): each chunk's string to
// sign holds the previous signature, so the chain starts at the request's own signature.
#pragma once

#include <string>
#include <string_view>

#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_sigv4/http_request/canonical_request.hpp"

namespace orv_sigv4::chunk_signing {

using http_request::SigningParams;
using http_request::SigningSettings;
using orv_kestro_runtime_api::client::identity::Identity;

/// The signature of one chunk after `previous_signature`.
std::string sign_chunk_payload(const SigningParams& params, std::string_view previous_signature,
                               std::string_view chunk);
/// The signature of the trailing headers after `previous_signature`.
std::string sign_chunk_trailer(const SigningParams& params, std::string_view previous_signature,
                               const orv_kestro_runtime_api::http::Headers& trailers);
/// "name:value\n" per trailing header value, sorted stably by name, values trimmed.
std::string canonical_trailer_headers(const orv_kestro_runtime_api::http::Headers& trailers);

/// Signs the chunks of one body in order. Belongs to one body at a time.
class ChunkSigner {
public:
    virtual ~ChunkSigner() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual std::string sign_chunk(std::string_view chunk) = 0;
    virtual std::string sign_trailer(const orv_kestro_runtime_api::http::Headers& trailers) = 0;
};

/// Carries the chain from the request's signature; `time` is fixed at the request's signing time.
class SigV4ChunkSigner final : public ChunkSigner {
public:
    SigV4ChunkSigner(std::string seed_signature, Identity identity, std::string signing_region,
                     std::string signing_name, orv_kestro_async::time::SharedTimeSource time,
                     SigningSettings signing_settings);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::string sign_chunk(std::string_view chunk) override;
    std::string sign_trailer(const orv_kestro_runtime_api::http::Headers& trailers) override;
    const std::string& running_signature() const noexcept { return running_signature_; }

private:
    SigningParams params() const;
    std::string running_signature_;
    Identity identity_;
    std::string signing_region_;
    std::string signing_name_;
    orv_kestro_async::time::SharedTimeSource time_;
    SigningSettings signing_settings_;
};

}  // namespace orv_sigv4::chunk_signing
