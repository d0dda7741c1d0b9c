/*
 * Computes the signatures for a body sent in chunks, each one covering the signature before it.
 * The free functions build a string to sign from an algorithm label, the time, the scope, the
 * previous signature and the hashes, then sign it with a key derived from the credentials.
 * SigV4ChunkSigner keeps the running signature and replaces it on each call, so chunks must be
 * signed in sending order and the trailer after the last chunk.
 */
#include "orv_sigv4/chunk_signing.hpp"

#include <algorithm>

#include "orv_credential_types/credentials.hpp"
#include "orv_sigv4/sign/v4.hpp"

namespace orv_sigv4::chunk_signing {
namespace {

namespace v4 = sign::v4;
using orv_credential_types::Credentials;

// The reference points into the identity that params borrows, so it must not outlive that
// identity.
const Credentials& credentials_of(const SigningParams& params) {
    const auto* creds = params.identity->data<Credentials>();
    // A chunk signer is only ever made from credentials.
    if (creds == nullptr) orv_kestro_types::fatal("identity must contain credentials");
    return *creds;
}

// Joins label, date-time, scope, previous signature and hashes with newlines, with none at the
// end. The scope line has the form YYYYMMDD/region/name/orv4_request.
std::string chunk_string_to_sign(std::string_view algorithm, const SigningParams& params,
                                 std::string_view previous_signature, std::string_view hashes) {
    std::string out(algorithm);
    out.push_back('\n');
    out.append(v4::format_date_time(params.time)).push_back('\n');
    out.append(v4::format_date(params.time))
        .append("/")
        .append(params.region)
        .append("/")
        .append(params.name);
    out.append("/orv4_request\n");
    out.append(previous_signature).push_back('\n');
    out.append(hashes);
    return out;
}

// The key is derived again on each call from the same params.time that dates the scope line, so
// key and text agree on the day.
std::string sign_string(const SigningParams& params, std::string_view string_to_sign) {
    const auto key = v4::generate_signing_key(credentials_of(params).secret_access_key(), params.time,
                                              params.region, params.name);
    return v4::calculate_signature(key, string_to_sign);
}

/// Length of a Unicode white-space character at the start (or end) of the text, or 0.
std::size_t white_space_at(std::string_view s, bool at_end) {
    static constexpr std::string_view kMultiByte[] = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
        "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    if (s.empty()) return 0;
    const char c = at_end ? s.back() : s.front();
    // The range runs from tab to carriage return. Bytes of 0x80 and above fail it whether char is
    // signed or not, and so reach the table.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (const auto ws : kMultiByte) {
        if (at_end ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
    }
    return 0;
}

// Shrinks a view into the caller's text without copying; inner white space stays, and a text of
// white space alone becomes empty.
std::string_view trim_unicode(std::string_view s) {
    while (const std::size_t n = white_space_at(s, false)) s.remove_prefix(n);
    while (const std::size_t n = white_space_at(s, true)) s.remove_suffix(n);
    return s;
}

}  // namespace

std::string canonical_trailer_headers(const orv_kestro_runtime_api::http::Headers& trailers) {
    // Names in the header map are already lower case.
    auto pairs = trailers.iter();
    // Stability keeps repeated names in the order iter() gave: b:1, a:2, b:3 becomes a:2, b:1,
    // b:3.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [name, value] : pairs)
        out.append(name).append(":").append(trim_unicode(value)).append("\n");
    return out;
}

std::string sign_chunk_payload(const SigningParams& params, std::string_view previous_signature,
                               std::string_view chunk) {
    // The hash of the empty text always comes first, so an empty chunk gives the same hash twice.
    const std::string hashes = v4::sha256_hex_string("") + "\n" + v4::sha256_hex_string(chunk);
    return sign_string(params,
                       chunk_string_to_sign("ORV4-HMAC-SHA256-PAYLOAD", params, previous_signature, hashes));
}

std::string sign_chunk_trailer(const SigningParams& params, std::string_view previous_signature,
                               const orv_kestro_runtime_api::http::Headers& trailers) {
    // Without trailers this is the hash of the empty text. Only one hash line follows the previous
    // signature here, against two for a chunk.
    const std::string hash = v4::sha256_hex_string(canonical_trailer_headers(trailers));
    return sign_string(params,
                       chunk_string_to_sign("ORV4-HMAC-SHA256-TRAILER", params, previous_signature, hash));
}

SigV4ChunkSigner::SigV4ChunkSigner(std::string seed_signature, Identity identity, std::string signing_region,
                                   std::string signing_name, orv_kestro_async::time::SharedTimeSource time,
                                   SigningSettings signing_settings)
    : running_signature_(std::move(seed_signature)),
      identity_(std::move(identity)),
      signing_region_(std::move(signing_region)),
      signing_name_(std::move(signing_name)),
      time_(std::move(time)),
      signing_settings_(std::move(signing_settings)) {}

void SigV4ChunkSigner::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("SigV4ChunkSigner")
        .field("running_signature", running_signature_)
        .field("identity", identity_)
        .field("signing_region", signing_region_)
        .field("signing_name", signing_name_)
        .field("time", time_)
        .field("signing_settings", signing_settings_)
        .finish();
}

// The result borrows the identity, region and name from this signer, so it must not outlive it.
SigningParams SigV4ChunkSigner::params() const {
    return SigningParams{&identity_, signing_region_, signing_name_, time_.now(), signing_settings_};
}

std::string SigV4ChunkSigner::sign_chunk(std::string_view chunk) {
    // The old signature is read in full before the assignment replaces it. With seed S, the first
    // chunk signs over S and gives A, and the second signs over A.
    running_signature_ = sign_chunk_payload(params(), running_signature_, chunk);
    return running_signature_;
}

std::string SigV4ChunkSigner::sign_trailer(const orv_kestro_runtime_api::http::Headers& trailers) {
    running_signature_ = sign_chunk_trailer(params(), running_signature_, trailers);
    return running_signature_;
}

}  // namespace orv_sigv4::chunk_signing
