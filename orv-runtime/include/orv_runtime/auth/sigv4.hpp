// The "sigv4" auth scheme and its request signer.
#pragma once

#include <expected>

#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_kestro_runtime_api/client/deferred_signer.hpp"
#include "orv_runtime/auth.hpp"
#include "orv_sigv4/chunk_signing.hpp"
#include "orv_sigv4/event_stream.hpp"

namespace orv_runtime::auth::sigv4 {

namespace api = orv_kestro_runtime_api;

inline constexpr std::string_view kSchemeId = "sigv4";
inline api::client::auth::AuthSchemeId scheme_id() {
    return api::client::auth::AuthSchemeId::from_static(kSchemeId);
}

/// Where the signer hands the chunk signer of the request (a bag value; whoever streams the body
/// holds the receiving end).
using ChunkSignerSender = api::client::deferred_signer::DeferredSignerSender<
    std::unique_ptr<orv_sigv4::chunk_signing::ChunkSigner>>;
/// Where the signer hands the event-stream signer of the request (a bag value).
using MessageSignerSender = api::client::deferred_signer::DeferredSignerSender<
    std::unique_ptr<orv_sigv4::event_stream::MessageSigner>>;

class SigV4Signer final : public api::client::auth::Sign {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("SigV4Signer"); }
    api::client::Fallible sign_http_request(
        api::http::Request& request, const Identity& identity,
        api::client::auth::AuthSchemeEndpointConfig endpoint_config,
        const api::client::runtime_components::RuntimeComponents& components,
        const ConfigBag& cfg) const override;

    /// The parameters of one signing: borrow identity, region and name from the arguments.
    static std::expected<orv_sigv4::http_request::SigningParams, OperationSigningError> signing_params(
        const SigningSettings& settings, const Identity& identity, const SigV4OperationSigningConfig& config,
        orv_sigv4::sign::v4::SystemTime time);
};

/// Prints SigV4AuthScheme { signer: SigV4Signer }.
class SigV4AuthScheme final : public api::client::auth::AuthScheme {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("SigV4AuthScheme").field("signer", signer_).finish();
    }
    api::client::auth::AuthSchemeId scheme_id() const override { return sigv4::scheme_id(); }
    const api::client::auth::Sign& signer() const override { return signer_; }

private:
    SigV4Signer signer_;
};

}  // namespace orv_runtime::auth::sigv4
