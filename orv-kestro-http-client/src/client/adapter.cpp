/*
 * Carries one SDK request through an HTTP/1.x exchange and turns whatever comes back into the
 * connector's result. Adapter::call hands copies of its members to the coroutine send, which
 * converts the request, adds proxy credentials, awaits send_native and converts the response.
 * send_native returns transport errors unclassified and send classifies them, so a bad request, a
 * failed exchange and an unreadable response are reported differently. The adapter itself is not
 * changed by a call; the request's data moves from one step to the next.
 */
#include "adapter.hpp"

#include "orv_kestro_http_client/client/connection.hpp"
#include "orv_kestro_http_client/client/error.hpp"
#include "orv_kestro_http_client/timeout.hpp"
#include "orv_kestro_runtime_api/client/connection.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::client::adapter {

namespace {

constexpr std::string_view kAdapterTarget = "orv_kestro_http_client::client::adapter";
using orv_kestro_runtime_api::client::http_client::ConnectorResult;
using orv_kestro_runtime_api::client::result::ConnectorError;
using orv_kestro_runtime_api::http::HttpError;
using orv_kestro_runtime_api::http::NativeResponse;
using orv_kestro_runtime_api::http::Request;
using orv_kestro_runtime_api::http::Response;
using orv_kestro_types::BoxError;

// Adds "proxy-authorization" to a plain "http" request whose proxy carries Basic credentials.
void add_proxy_authorization(orv_kestro_runtime_api::http::NativeRequest& request,
                             const proxy::ProxyMatcher* matcher) {
    // An https request gets its credentials in the CONNECT head when the tunnel is opened, not in
    // its own headers.
    if (request.uri.scheme() != "http") return;
    // A value already present on the request wins and is not overwritten.
    if (request.headers.contains("proxy-authorization")) return;
    if (matcher == nullptr) return;
    const std::optional<proxy::ProxyIntercept> via = matcher->intercept(request.uri);
    if (!via || via->basic_auth() == nullptr) return;
    auto value = orv_kestro_types::RawHeaderValue::from_bytes(std::string(via->basic_auth()->expose()));
    auto name = orv_kestro_types::HeaderName::parse("proxy-authorization");
    if (!value || !name) return;
    // The flag has to be set before the value is moved into the header map.
    value->set_sensitive(true);
    request.headers.insert(std::move(*name), std::move(*value));
    ORV_DEBUG(kAdapterTarget, "added proxy authentication header for " + request.uri.without_user_info());
}

boost::asio::awaitable<ConnectorResult> send(http1::Client client, std::optional<Adapter::Limit> read_timeout,
                                             std::shared_ptr<const proxy::ProxyMatcher> matcher,
                                             Request request) {
    auto native = std::move(request).try_into_http1x();
    // Nothing has been sent at this point, so the failure is reported as a user error.
    if (!native)
        co_return std::unexpected(
            ConnectorError::user(std::make_unique<HttpError>(std::move(native.error()))));
    add_proxy_authorization(*native, matcher.get());

    // Needs the credentials already in place, because the request is moved away here.
    auto sent = co_await send_native(std::move(client), std::move(read_timeout), std::move(*native));
    if (!sent) co_return std::unexpected(error::classify_transport_error(std::move(sent.error())));
    auto response = Response::try_from_http1x(std::move(*sent));
    if (!response) {
        co_return std::unexpected(
            ConnectorError::other(std::make_unique<HttpError>(std::move(response.error())), std::nullopt));
    }
    co_return std::move(*response);
}

}  // namespace

boost::asio::awaitable<std::expected<NativeResponse, BoxError>> send_native(
    http1::Client client, std::optional<Adapter::Limit> read_timeout,
    orv_kestro_runtime_api::http::NativeRequest native) {
    // The request takes one copy of the handle and the retriever another, so the retriever can
    // still be called after this coroutine has ended.
    const connection::CaptureHandle handle;
    native.extensions.insert(connection::CaptureMarker{handle});
    if (const auto* capture =
            native.extensions.get<orv_kestro_runtime_api::client::connection::CaptureKestroConnection>()) {
        // Metadata is extracted when the retriever is called, not here, where no connection has
        // been chosen yet.
        capture->set_connection_retriever(
            [handle] { return connection::extract_connection_metadata(handle); });
    }

    // The null error is a placeholder that both branches below overwrite.
    std::expected<NativeResponse, BoxError> sent = std::unexpected(nullptr);
    if (read_timeout) {
        // Two results are nested: the outer one fails on a time-out, the inner one holds the
        // transport's own outcome.
        auto outcome = co_await timeout::read_timeout_wrapper(client.send(std::move(native)),
                                                              read_timeout->first, read_timeout->second);
        if (outcome) {
            sent = std::move(*outcome);
        } else {
            sent = std::unexpected(std::make_unique<timeout::HttpTimeoutError>(outcome.error()));
        }
    } else {
        sent = co_await client.send(std::move(native));
    }
    co_return sent;
}

void Adapter::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("Adapter")
        .field("client", std::string_view("** pooled HTTP/1.1 client **"))
        .field("proxy_matcher", proxy_matcher_ != nullptr)
        .finish();
}

boost::asio::awaitable<ConnectorResult> Adapter::call(Request request) const {
    // send takes its parameters by value, so the returned awaitable does not depend on this
    // adapter staying alive.
    return send(client_, read_timeout_, proxy_matcher_, std::move(request));
}

}  // namespace orv_kestro_http_client::client::adapter
