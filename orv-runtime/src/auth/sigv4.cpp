/*
 * Signs an outgoing HTTP request with SigV4 and hands follow-up signers to senders found in the
 * config bag. sign_http_request checks the identity, resolves the signing configuration, takes one
 * timestamp, builds parameters through signing_params, picks what to sign as the body, signs, and
 * applies the result to the request. The chunk and message signers start from the fresh signature,
 * so they can be built only after signing has succeeded. Errors return early, before the signing
 * output is applied; a sender that refuses its signer is fatal instead.
 */
#include "orv_runtime/auth/sigv4.hpp"

#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_runtime::auth::sigv4 {
namespace {

constexpr std::string_view kSigV4Target = "orv_runtime::auth::sigv4";
namespace hr = orv_sigv4::http_request;
namespace tracing = orv_kestro_types::tracing;
using orv_credential_types::Credentials;

// Moves a concrete error into a unique_ptr of its own type, so that the different error types met
// while signing fit the one Fallible result.
api::client::Fallible fail(auto error) {
    return std::unexpected(std::make_unique<decltype(error)>(std::move(error)));
}

}  // namespace

std::expected<hr::SigningParams, OperationSigningError> SigV4Signer::signing_params(
    const SigningSettings& settings, const Identity& identity, const SigV4OperationSigningConfig& config,
    orv_sigv4::sign::v4::SystemTime time) {
    const auto* creds = identity.data<Credentials>();
    if (creds == nullptr) return std::unexpected(OperationSigningError::wrong_identity_type(identity));
    // Both the requested lifetime and the credentials' expiry must be known for this comparison.
    // Credentials that expire at 12:10, used at 12:00 with an `expires_in` of 15 minutes, give
    // 12:10 < 12:15 and so a warning; signing still goes on.
    if (settings.expires_in && creds->expiry() &&
        *creds->expiry() <
            time + std::chrono::duration_cast<std::chrono::system_clock::duration>(*settings.expires_in)) {
        ORV_WARN(kSigV4Target,
                 "Presigned request will expire before the given `expires_in` duration because the "
                 "credentials used "
                 "to sign it will expire first.");
    }
    if (!config.region) return std::unexpected(OperationSigningError::missing_signing_region());
    if (!config.name) return std::unexpected(OperationSigningError::missing_signing_name());
    // The params are given a pointer to `identity`, not a copy, so the identity has to outlive
    // them.
    return hr::SigningParams{&identity, config.region->value, config.name->value, time, settings};
}

api::client::Fallible SigV4Signer::sign_http_request(
    api::http::Request& request, const Identity& identity,
    api::client::auth::AuthSchemeEndpointConfig endpoint_config,
    const api::client::runtime_components::RuntimeComponents& components, const ConfigBag& cfg) const {
    // Tested ahead of the configuration, so that a wrong identity type is the error reported even
    // when the region or name is missing too.
    if (identity.data<Credentials>() == nullptr)
        return fail(OperationSigningError::wrong_identity_type(identity));
    auto config = resolve_operation_signing_config(endpoint_config.as_document(), cfg);
    if (!config) return fail(std::move(config.error()));

    // Read once, so that the request signature and the chunk signer below work from the same
    // instant.
    const auto time = components.time_source().value_or(orv_kestro_async::time::default_time_source()).now();
    SigningSettings settings = signing_settings_for(*config);
    // The hook has to run before signing_params, which takes the settings with the token name
    // already in them. Its error is passed on as it is, without fail().
    if (const auto* hook = cfg.load<SessionTokenNameHook>()) {
        auto name = (*hook->hook)(settings, cfg);
        if (!name) return std::unexpected(std::move(name.error()));
        settings.session_token_name_override = *name;
    }

    auto params = signing_params(settings, identity, *config, time);
    if (!params) return fail(std::move(params.error()));

    // Three sources in rising priority: the request body, the payload override of the signing
    // options, and a PayloadOverride in the config bag, which replaces either. A body that is not
    // held in memory as bytes cannot be read here, so it goes in as an unsigned payload.
    std::optional<SignableBody> body = config->signing_options.payload_override;
    if (!body) {
        if (const auto* bytes = request.body().bytes()) {
            body = SignableBody::bytes(std::string(bytes->view()));
        } else {
            body = SignableBody::unsigned_payload();
        }
    }
    if (const auto* forced = cfg.load<PayloadOverride>()) {
        ORV_TRACE(kSigV4Target, "payload signing was overridden, now set to " +
                                    orv_kestro_types::debug::to_string(*forced));
        body = forced->to_signable_body();
    }

    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : request.headers().iter()) headers.emplace_back(name, value);
    auto signable = hr::SignableRequest::create(request.method(), request.uri().as_string(),
                                                std::move(headers), *std::move(body));
    if (!signable) return fail(std::move(signable.error()));
    auto signed_ = hr::sign(*std::move(signable), *params);
    if (!signed_) return fail(std::move(signed_.error()));

    // Chained signers start from this request's signature.
    if (const auto* sender = cfg.load<ChunkSignerSender>()) {
        // The request's time is frozen for the chunk signer, while the message signer further down
        // gets the running time source.
        auto chunk_signer = std::make_unique<orv_sigv4::chunk_signing::SigV4ChunkSigner>(
            signed_->signature, identity, std::string(params->region), std::string(params->name),
            orv_kestro_async::time::SharedTimeSource(orv_kestro_async::time::StaticTimeSource(time)),
            settings);
        if (!sender->send(std::move(chunk_signer))) orv_kestro_types::fatal("failed to send deferred signer");
    }
    if (const auto* sender = cfg.load<MessageSignerSender>()) {
        auto message_signer = std::make_unique<orv_sigv4::event_stream::SigV4MessageSigner>(
            signed_->signature, identity, std::string(params->region), std::string(params->name),
            components.time_source().value_or(orv_kestro_async::time::default_time_source()));
        if (!sender->send(std::move(message_signer)))
            orv_kestro_types::fatal("failed to send deferred signer");
    }

    return apply_signing_output(signed_->additions, request);
}

}  // namespace orv_runtime::auth::sigv4
