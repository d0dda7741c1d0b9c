/*
 * Points a serialized request at an endpoint and sets that endpoint's headers on it.
 * orchestrate_endpoint takes the resolver params from the config bag, adds the identity, has the
 * resolver finalize and resolve them, and hands the result to apply_endpoint; an endpoint already
 * chosen by the auth step goes to apply_endpoint straight from try_attempt. Both routes need the
 * request to be in the context, so they run after serialization and before the request is taken
 * for sending. Ordinary failures come back as BoxError values, while a missing request or missing
 * params ends in fatal.
 */
#include "orv_kestro_runtime/client/orchestrator/endpoints.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "orv_kestro_runtime/client/orchestrator/http.hpp"
#include "orv_kestro_types/header_map.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::orchestrator::endpoints {

namespace {

constexpr std::string_view kEndpointsTarget = "orv_kestro_runtime::client::orchestrator::endpoints";
using orv_kestro_runtime_api::http::HttpError;
using orv_kestro_runtime_api::http::Uri;

// A header value may hold tab, visible ASCII and any byte from 0x80; other control bytes are refused.
bool valid_header_value(std::string_view value) {
    // The unsigned type matters: where plain char is signed, a byte such as 0xC3 would compare as
    // negative, fall below 0x20 and be refused. An empty value passes.
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
    }
    return true;
}

// The endpoint's URL with the prefix between "://" and the host.
std::expected<std::string, BoxError> effective_url(const Endpoint& endpoint, const EndpointPrefix* prefix) {
    // Without a prefix the URL is passed on unparsed, which leaves it to set_endpoint in
    // apply_endpoint to accept or refuse it.
    if (prefix == nullptr) return endpoint.url();
    auto uri = Uri::parse(endpoint.url());
    if (!uri) return std::unexpected(std::make_unique<orv_kestro_runtime_api::http::UriError>(uri.error()));
    std::string path_and_query;
    if (uri->scheme().empty() && !uri->authority().empty()) {
        path_and_query = "";
    } else {
        path_and_query = uri->path_and_query();
        if (path_and_query.empty()) path_and_query = "/";
    }
    // The prefix is joined to the authority with no separator, so it must bring its own dot if one
    // is wanted: "acct." before "svc:8443" gives "acct.svc:8443", and "acct" would give
    // "acctsvc:8443".
    return std::string(uri->scheme()) + "://" + prefix->prefix + std::string(uri->authority()) +
           path_and_query;
}

// The request as an endpoint error names it. The request of an operation whose output is sensitive
// may carry a secret in its body (a web-identity token), and the error reaches logs: its body is
// shown as the redaction notice unless LOG_SENSITIVE_BODIES is "true" in any case.
std::string request_text(const orv_kestro_runtime_api::http::Request& request, const ConfigBag& cfg) {
    if (cfg.load<http::SensitiveOutput>() != nullptr) {
        const char* shown = std::getenv("LOG_SENSITIVE_BODIES");
        const std::string_view value = shown != nullptr ? shown : "";
        // The size test has to come first, because this form of std::equal reads as many
        // characters of the literal as value holds. "TRUE" and "True" pass; "1" and "true " do
        // not.
        const bool allowed = value.size() == 4 && std::equal(value.begin(), value.end(), "true",
                                                             [](unsigned char a, unsigned char b) {
                                                                 // Only the variable's character is lowered, since
                                                                 // the literal is lower case already; taking it as
                                                                 // unsigned char keeps tolower defined for bytes from
                                                                 // 0x80.
                                                                 return std::tolower(a) == b;
                                                             });
        if (!allowed) {
            return "Request { method: " + std::string(request.method()) +
                   ", uri: " + std::string(request.uri().as_string()) +
                   ", body: ** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true }";
        }
    }
    return request.debug();
}

}  // namespace

std::expected<void, BoxError> apply_endpoint(const Endpoint& endpoint, OrchestratorContext& ctx,
                                             const ConfigBag& cfg) {
    const EndpointPrefix* prefix = cfg.load<EndpointPrefix>();
    ORV_DEBUG(kEndpointsTarget, "will apply endpoint " + orv_kestro_types::debug::to_string(endpoint),
              orv_kestro_types::tracing::field(
                  "endpoint_prefix", prefix ? std::optional<EndpointPrefix>(*prefix) : std::nullopt));
    auto* request = ctx.request_mut();
    if (request == nullptr) orv_kestro_types::fatal("set during serialization");
    auto url = effective_url(endpoint, prefix);
    if (!url) return std::unexpected(std::move(url.error()));
    if (auto applied = request->uri().set_endpoint(*url); !applied) {
        return std::unexpected(std::make_unique<ResolveEndpointError>(
            std::move(ResolveEndpointError("failed to apply endpoint `" + *url + "` to request `" +
                                           request_text(*request, cfg) + "`"))
                .with_source(std::make_unique<HttpError>(std::move(applied.error())))));
    }
    // Endpoint headers replace what the request holds: the old values are removed once per entry,
    // then each new value is appended, so two values under one name both stay. An entry with no
    // values just drops the header. An error part-way leaves the URI and the earlier headers
    // changed, so the caller must give up the attempt, as try_attempt does by halting.
    for (const auto& [name, values] : endpoint.headers()) {
        request->headers().remove(name);
        for (const std::string& value : values) {
            auto parsed = orv_kestro_types::HeaderName::parse(name);
            if (!parsed) {
                return std::unexpected(std::make_unique<ResolveEndpointError>(
                    ResolveEndpointError("invalid header name")
                        .with_source(
                            std::make_unique<orv_kestro_types::InvalidHeaderNameError>(parsed.error()))));
            }
            // Tested before append so that a control byte such as CR or LF is reported with this
            // message; append can still refuse a value itself, which is handled below.
            if (!valid_header_value(value)) {
                return std::unexpected(std::make_unique<ResolveEndpointError>(
                    ResolveEndpointError("invalid header value")
                        .with_source(std::make_unique<HttpError>(HttpError::invalid_header_value(
                            orv_kestro_types::box_message("header value contains a control byte"))))));
            }
            auto appended = request->headers().append(name, value);
            if (!appended) {
                return std::unexpected(std::make_unique<ResolveEndpointError>(
                    ResolveEndpointError("invalid header value")
                        .with_source(std::make_unique<HttpError>(std::move(appended.error())))));
            }
        }
    }
    return {};
}

boost::asio::awaitable<std::expected<void, BoxError>> orchestrate_endpoint(Identity identity,
                                                                           OrchestratorContext& ctx,
                                                                           const RuntimeComponents& rc,
                                                                           ConfigBag& cfg) {
    ORV_TRACE(kEndpointsTarget, "orchestrating endpoint resolution");
    auto* params = cfg.interceptor_state().load_mut<EndpointResolverParams>();
    if (params == nullptr)
        orv_kestro_types::fatal("endpoint resolver params must be set in the interceptor state");
    // The identity must be among the params before they are finalized and resolved. It is this
    // coroutine's own parameter, so moving from it leaves the caller's identity intact for
    // signing.
    params->set_property(std::move(identity));
    const auto resolver = rc.endpoint_resolver();
    // Comes before resolve_endpoint, which reads the same stored params; on an error nothing is
    // resolved and the request is left as it was.
    if (auto finalized = resolver.finalize_params(*params); !finalized)
        co_return std::unexpected(std::move(finalized.error()));
    ORV_DEBUG(kEndpointsTarget, "resolving endpoint",
              orv_kestro_types::tracing::field("endpoint_params", *params));
    auto endpoint = co_await resolver.resolve_endpoint(*params);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    if (auto applied = apply_endpoint(*endpoint, ctx, cfg); !applied)
        co_return std::unexpected(std::move(applied.error()));
    // Stored last because the move gives away the local endpoint that apply_endpoint reads. If
    // applying fails, this endpoint never reaches the bag.
    cfg.interceptor_state().put(std::move(*endpoint));
    co_return std::expected<void, BoxError>();
}

// Ignores the params: each call builds an endpoint from the fixed endpoint_, with nothing but the
// URL set.
boost::asio::awaitable<std::expected<Endpoint, BoxError>> StaticUriEndpointResolver::resolve_endpoint(
    const EndpointResolverParams&) const {
    co_return Endpoint::builder().url(endpoint_).build();
}

}  // namespace orv_kestro_runtime::client::orchestrator::endpoints
