/*
 * Rewrites a request URI so that it targets a resolved endpoint, and renders the errors of that
 * step as text. The work runs in one direction: prefix and endpoint authority are joined and
 * checked, the scheme is required, the two paths are merged, and a new URI is built from the
 * parts. Each stage can return early with its own error kind, and the request is assigned only
 * after the last one succeeds.
 */
#include "orv_kestro_http/endpoint.hpp"

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http::endpoint {
namespace {

// The text as a bare authority (host and optional port), or the parser's complaint.
std::expected<std::string, UriError> parse_authority(std::string_view text) {
    // The general parser also accepts text with a scheme, path or query, so the result must be an
    // authority equal to the whole input. "example.com:8080" can pass, while "example.com/v1"
    // cannot.
    auto parsed = Uri::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->scheme().empty() || parsed->authority() != text || !parsed->path().empty() ||
        parsed->query()) {
        return std::unexpected(UriError(orv_kestro_runtime_api::http::UriErrorKind::InvalidAuthority));
    }
    return std::string(parsed->authority());
}

}  // namespace

std::string ResolveEndpointError::debug() const {
    std::string out =
        "ResolveEndpointError { message: " + orv_kestro_types::debug::quoted(message_) + ", source: ";
    out += source_ ? "Some(" + source_->debug() + ")" : std::string("None");
    return out + " }";
}

std::string InvalidEndpointError::display() const {
    switch (kind_) {
        case Kind::EndpointMustHaveScheme:
            return "endpoint must contain a valid scheme";
        case Kind::FailedToConstructAuthority:
            return "endpoint must contain a valid authority";
        case Kind::FailedToConstructUri:
            return "failed to construct URI";
    }
    return {};
}

std::string InvalidEndpointError::debug() const {
    std::string kind;
    switch (kind_) {
        case Kind::EndpointMustHaveScheme:
            kind = "EndpointMustHaveScheme";
            break;
        case Kind::FailedToConstructAuthority:
            // Dereferencing the optional source relies on the private constructor: the factories
            // for this kind and the next one both supply a source.
            kind = "FailedToConstructAuthority { authority: " + orv_kestro_types::debug::quoted(authority_) +
                   ", source: " + source_->debug() + " }";
            break;
        case Kind::FailedToConstructUri:
            kind = "FailedToConstructUri { source: " + source_->debug() + " }";
            break;
    }
    return "InvalidEndpointError { kind: " + kind + " }";
}

std::expected<void, InvalidEndpointError> apply_endpoint(Uri& request_uri, const Uri& endpoint,
                                                         const std::optional<EndpointPrefix>& prefix) {
    // No separator is inserted, so the prefix brings its own dot: "data." and "example.com" give
    // "data.example.com".
    const std::string authority_text =
        prefix ? prefix->prefix + std::string(endpoint.authority()) : std::string(endpoint.authority());
    auto authority = parse_authority(authority_text);
    if (!authority) {
        return std::unexpected(
            InvalidEndpointError::failed_to_construct_authority(authority_text, authority.error()));
    }
    if (endpoint.scheme().empty()) return std::unexpected(InvalidEndpointError::endpoint_must_have_scheme());
    if (const auto query = endpoint.query()) {
        ORV_WARN("orv_kestro_http::endpoint",
                 "query specified in endpoint will be ignored during endpoint resolution",
                 orv_kestro_types::tracing::field("query", *query));
    }
    std::string_view base = endpoint.path().empty() ? std::string_view("/") : endpoint.path();
    // One slash is dropped from each side of the joint and one is put back: "/v1/" and
    // "/items?x=1" become "/v1/items?x=1", and two empty paths become "/".
    if (base.ends_with('/')) base.remove_suffix(1);
    std::string request_path = request_uri.path_and_query();
    std::string_view rest = request_path.empty() ? std::string_view("/") : std::string_view(request_path);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    std::string path = std::string(base) + "/" + std::string(rest);

    auto built = Uri::from_parts(endpoint.scheme(), *authority, path);
    if (!built) return std::unexpected(InvalidEndpointError::failed_to_construct_uri(built.error()));
    // This is the only write to the request, so any new check that can fail belongs above it.
    request_uri = *std::move(built);
    return {};
}

}  // namespace orv_kestro_http::endpoint
